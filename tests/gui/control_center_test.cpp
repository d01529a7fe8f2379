// The control center in the real program: opened from the tray, driven by clicks in its
// own web view, answered by the program's commands (a loopback bootstrap service, the
// throwaway keyring, a notification server on the private bus).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "lumra/core/crypto/random.h"
#include "lumra/core/text/base64.h"
#include "notification_server.h"
#include "services/keystore/keystore.h"
#include "services/vault/names.h"
#include "support/bootstrap_service.h"
#include "support/folder_contents.h"
#include "support/sealed_vault_file.h"
#include "support/signed_envelope.h"
#include "support/stand_in_opener.h"
#include "support/throwaway_keyring.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;

// The page address the control window must reach before any test touches its DOM;
// open_control_center waits for it so no script runs against a blank or half-loaded view.
constexpr const char* kPage = "lumra://localhost/control-center.html";

// The control window that the tray's "control" item opens, once its page has loaded.
shell::WebViewWindow* open_control_center(DesktopHarness& desktop) {
  // Fires the tray item by id as a user click would; the window appears asynchronously, so the
  // loop below polls the app's window registry instead of reading it once.
  desktop.tray().events.menu("control");
  shell::WebViewWindow* control = nullptr;
  const bool opened = wait_until([&] {
    control = desktop.app().window("control");
    return control != nullptr;
  });
  // Short-circuit order matters: *control is dereferenced only when a window was found, so a
  // window that never appears returns nullptr instead of crashing, and callers ASSERT_NE on it.
  if (!opened || !wait_for_page(*control, kPage)) return nullptr;
  return control;
}

// The value of a script expression in the page, as JSON text.
std::string page_value(shell::WebViewWindow& window, const std::string& expression) {
  // The expression is pasted after "return", so it must be a single expression, not statements;
  // run_js hands back its value serialized, which is why page_shows compares it with Json::dump()
  // text.
  return run_js(window.web_view(), "return " + expression + ";");
}

// Waits until the expression has the value; on a timeout the last value is in the failure.
::testing::AssertionResult page_shows(shell::WebViewWindow& window, const std::string& expression,
                                      const Json& value) {
  // Keeps the last polled text so that a timeout reports what the page actually showed.
  std::string seen;
  // The comparison is on serialized text: Json::dump() of false is false and of "x" is "x" in
  // quotes, so the page must yield the exact JSON type; a number 4 never matches a string "4".
  if (wait_until([&] { return (seen = page_value(window, expression)) == value.dump(); })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << expression << " is " << seen << ", not " << value.dump();
}

// The selector goes through Json::dump() so any quotes in it form a valid script string; a missing
// element makes querySelector return null, the script throws, the result is not "true" and the
// failure names the selector.
void click(shell::WebViewWindow& window, const std::string& selector) {
  EXPECT_EQ(run_js(window.web_view(),
                   "document.querySelector(" + Json(selector).dump() + ").click(); return true;"),
            "true")
      << selector;
}

// These builders return script text, not values; the id is pasted inside single quotes unescaped,
// so ids must contain no quote.
std::string text_of(const std::string& id) {
  return "document.getElementById('" + id + "').textContent";
}
// One string per child element in DOM order, so a multi-line panel compares against a Json array
// of its lines.
std::string lines_of(const std::string& id) {
  return "Array.from(document.getElementById('" + id + "').children, line => line.textContent)";
}
// The page marks failure states with the 'err' class, so tests check it next to the text.
std::string has_error(const std::string& id) {
  return "document.getElementById('" + id + "').classList.contains('err')";
}

// The settings pin this signer's public key, so only envelopes signed by it verify, and the cache
// path sits under cache_home so each test starts without a cached configuration.
services::BootstrapClientSettings settings_for(const BootstrapService& service,
                                               const TestSigner& signer,
                                               const TempDir& cache_home) {
  // The loopback service has no certificate.
  return {service.url(),
          signer.public_key_b64url(),
          "LumraDesktop/0.1.2",
          12s,
          services::bootstrap_cache_path(cache_home.path().c_str()),
          {.allow_plain_http = true}};
}

// One window goes through three outcomes in order: a live success, a server failure answered from
// the cache that the success filled, and a foreign signature refused despite that good cache; the
// cache step depends on the first.
TEST(ControlCenter, TrayOpensItAndItShowsVerifiedCachedAndBlockedConfigurations) {
  // The refusal step later signs with TestSigner(4), which must differ from this signer.
  const TestSigner signer(3);
  BootstrapService service(signed_envelope(signer, valid_client_config().dump()).dump());
  TempDir cache_home;
  DesktopHarness desktop(commands::command_table(), settings_for(service, signer, cache_home));
  desktop.run([&] {
    shell::WebViewWindow* control = open_control_center(desktop);
    ASSERT_NE(control, nullptr);
    const std::string key = signer.public_key_b64url();
    // Expected shortening of the pinned key: its first 10 characters, an ellipsis, its last 6; a
    // 43-character key shows as 17 characters.
    const std::string short_key = key.substr(0, 10) + "\u2026" + key.substr(key.size() - 6);

    EXPECT_TRUE(page_shows(*control, text_of("top-pill"), "Ed25519 Verified \u2713 (Live)"));
    EXPECT_TRUE(page_shows(
        *control, lines_of("api-info"),
        Json::array({"Chat: https://chat.lumra.chat", "WS: wss://chat.lumra.chat/ws",
                     "Key ghim: " + short_key,
                     "Giới hạn .lumra: 1024.00 MB · Phiên bản: v0.1.2 (mới nhất: v0.1.2)"})));
    EXPECT_TRUE(
        page_shows(*control, lines_of("floor-badges"),
                   Json::array({"Velkor ✓", ".lumra v1 ✓", "Relay-Only IP ✓", "Zero-IP ✓"})));
    EXPECT_TRUE(page_shows(
        *control, text_of("status-bar"),
        "Sẵn sàng! Chữ ký Ed25519, Zero-IP và Sàn bảo mật bất biến đã được nhân native xác minh."));
    // The chat button is enabled only while a configuration is verified; the refusal below
    // disables it again.
    EXPECT_TRUE(page_shows(*control, "document.getElementById('btn-open-chat').disabled", false));

    // The service fails: the last accepted configuration comes from the cache.
    service.status = 500;
    // Reverify runs the bootstrap fetch again and picks up the service's changed status; the pill
    // text is how the test learns which source answered.
    click(*control, "#btn-reverify");
    EXPECT_TRUE(page_shows(*control, text_of("top-pill"), "Ed25519 Verified \u2713 (Cache)"));

    // A configuration signed by another key is refused, whatever the cache holds.
    service.body = signed_envelope(TestSigner(4), valid_client_config().dump()).dump();
    // Back to 200 so the refusal comes from the signature check rather than the transport; with
    // 500 the cache would simply answer again.
    service.status = 200;
    click(*control, "#btn-reverify");
    EXPECT_TRUE(page_shows(*control, text_of("top-pill"), "CHẶN BẢO MẬT ✕"));
    EXPECT_TRUE(page_shows(*control, has_error("top-pill"), true));
    EXPECT_TRUE(page_shows(*control, has_error("status-bar"), true));
    EXPECT_TRUE(page_shows(
        *control, text_of("status-bar") + ".startsWith('ĐÃ CHẶN KẾT NỐI: SECURITY REJECTED: ')",
        true));
    // On refusal api-info holds a single message instead of lines, so its whole textContent is
    // compared.
    EXPECT_TRUE(page_shows(*control, text_of("api-info"),
                           "Cấu hình API v1 không hợp lệ hoặc bị can thiệp. Ứng dụng từ chối mở "
                           "kết nối không an toàn."));
    // The badges of the earlier success stay; the chat cannot be opened.
    EXPECT_TRUE(page_shows(*control, "document.querySelectorAll('.badge').length", 4));
    EXPECT_TRUE(page_shows(*control, "document.getElementById('btn-open-chat').disabled", true));

    // A second "control" only brings the one window forward.
    desktop.tray().events.menu("control");
    // The same pointer shows the window was brought forward and not created anew.
    EXPECT_EQ(desktop.app().window("control"), control);
  });
}

// Uses the real command table without bootstrap settings; the drive panel reflects the home
// directory the harness made.
TEST(ControlCenter, ShowsTheLinuxDriveListsTheVaultAndOpensTheFolder) {
  DesktopHarness desktop(commands::command_table());
  desktop.run([&] {
    shell::WebViewWindow* control = open_control_center(desktop);
    ASSERT_NE(control, nullptr);
    // Built from desktop.home(), so the expected strings contain this run's temporary home path.
    const std::string root = (desktop.home() / "Lumra").string();
    EXPECT_TRUE(page_shows(
        *control, lines_of("drive-info"),
        Json::array({"Trạng thái: Sẵn sàng (" + root + ")",
                     "Hệ điều hành: linux · Native Core v0.1.2",
                     "Kéo thả file vào DropToEncrypt/ để tự mã hóa AES-256-GCM sang Vault/."})));
    EXPECT_TRUE(
        page_shows(*control, text_of("drive-card-title"), "💾 Thư mục Lumra (~/Lumra) & Vault"));
    EXPECT_TRUE(page_shows(*control, text_of("btn-open-drive"), "📂 Mở thư mục Lumra (~/Lumra)"));
    EXPECT_TRUE(
        page_shows(*control, "document.title", "Lumra Desktop — Zero-Trust API v1 & ~/Lumra"));
    // The mount and unmount buttons stay in the DOM but are hidden by style, so the computed
    // display is checked rather than their presence.
    EXPECT_TRUE(page_shows(
        *control, "getComputedStyle(document.getElementById('btn-mount')).display", "none"));
    EXPECT_TRUE(page_shows(
        *control, "getComputedStyle(document.getElementById('btn-unmount')).display", "none"));
    EXPECT_TRUE(page_shows(*control, text_of("vault-list"), "Vault/ chưa có tệp .lumra nào."));

    // Sizes around the unit steps, without writing a megabyte.
    for (const auto& [name, size] :
         std::vector<std::pair<std::string, off_t>>{{"a.lumra", 0},
                                                    {"b.lumra", 1023},
                                                    {"c.lumra", 1024},
                                                    {"d.lumra", 1048575},
                                                    {"e.lumra", 1048576}}) {
      // Relies on the program having made Vault under root; if it has not, open fails and
      // ASSERT_GE stops the test.
      const int fd = ::open((fs::path(root) / "Vault" / name).c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      // ftruncate grows the empty new file to the wanted length without writing data, so the
      // megabyte-sized entries cost no writes.
      ASSERT_EQ(::ftruncate(fd, size), 0);
      ::close(fd);
    }
    // The reverify click is what makes the page fetch the vault listing again after the files
    // appear.
    click(*control, "#btn-reverify");
    // Worked steps: 1023 stays in bytes, 1024 becomes 1.0 KB, 1048575 is 1023.999 KB rounded to
    // 1024.0 KB with one decimal, and only 1048576 switches to MB with two decimals; the unit
    // follows the raw byte count, not the rounded value.
    EXPECT_TRUE(page_shows(
        *control, "Array.from(document.querySelectorAll('.vault-name'), n => n.textContent)",
        Json::array({"🔒 a.lumra (0 B)", "🔒 b.lumra (1023 B)", "🔒 c.lumra (1.0 KB)",
                     "🔒 d.lumra (1024.0 KB)", "🔒 e.lumra (1.00 MB)"})));

    // Created before the click so the launch is recorded; it reports whether it ran and with which
    // arguments.
    const StandInOpener opener;
    click(*control, "#btn-open-drive");
    ASSERT_TRUE(wait_until([&] { return opener.ran(); }));
    // Exactly one argument, the drive root, no flags.
    EXPECT_EQ(opener.arguments(), std::vector<std::string>{root});

    // The stay button only changes the status text; the window remains open.
    click(*control, "#btn-stay");
    EXPECT_TRUE(
        page_shows(*control, text_of("status-bar"),
                   "Đang ở chế độ Control Center. Bấm \"Mở Lumra Chat\" khi bạn sẵn sàng."));
  });
}

// Answers that carry markup where the page shows values: it must show them as text and
// run none of it.
constexpr const char* kMarkup = "<img src=x onerror=\"window.ran=1\">";

// Every string the page shows is seeded with kMarkup, even a feature key name, so any HTML parsing
// would create an image whose failing load sets window.ran.
Result<Json, std::string> fetch_with_markup(const shell::Invocation&) {
  Json config = valid_client_config();
  config["endpoints"]["chatOrigin"] = std::string("https://a.example/") + kMarkup;
  config["endpoints"]["wsUrl"] = std::string("wss://b.example/") + kMarkup;
  config["versions"]["desktopLatest"] = kMarkup;
  config["features"][kMarkup] = true;
  // Shaped as a live bootstrap answer; the key is markup plus ten digits, so the shortened form
  // shows the markup's first 10 characters, an ellipsis and 456789.
  return Json{
      {"source", "live"},
      {"appVersion", kMarkup},
      {"verified", {{"config", config}, {"publicKeyB64url", std::string(kMarkup) + "0123456789"}}}};
}

// The notes start with a plain line so the test sees the newline kept and the markup after it.
Result<Json, std::string> update_with_markup(const shell::Invocation&) {
  return Json{{"available", true},
              {"currentVersion", "0.1.2"},
              {"latestVersion", kMarkup},
              {"notes", std::string("line one\n") + kMarkup}};
}

// The drive path lands inside the ready status line and the version inside the native core line.
Result<Json, std::string> desktop_info_with_markup(const shell::Invocation&) {
  return Json{
      {"os", kMarkup}, {"version", kMarkup}, {"driveMounted", true}, {"drivePath", kMarkup}};
}

// A single one-byte entry, expected as "(1 B)".
Result<Json, std::string> vault_with_markup(const shell::Invocation&) {
  return Json::array({{{"name", kMarkup}, {"sizeBytes", 1}}});
}

// The error text itself is markup; the page prints it after its failure prefix.
Result<Json, std::string> decrypt_failing_with_markup(const shell::Invocation&) {
  return unexpected(std::string(kMarkup));
}

// This table takes the place of the real command table for the test; each name maps to one handler
// above.
constexpr commands::CommandRow kMarkupCommands[] = {
    {"lumra_fetch_bootstrap", commands::Runs::Inline, fetch_with_markup},
    {"lumra_check_update", commands::Runs::Inline, update_with_markup},
    {"lumra_desktop_info", commands::Runs::Inline, desktop_info_with_markup},
    {"lumra_list_vault", commands::Runs::Inline, vault_with_markup},
    {"lumra_decrypt_vault_file", commands::Runs::Inline, decrypt_failing_with_markup},
};

TEST(ControlCenter, MarkupInAnswersIsShownAsTextAndRunsNothing) {
  DesktopHarness desktop(kMarkupCommands);
  desktop.run([&] {
    shell::WebViewWindow* control = open_control_center(desktop);
    ASSERT_NE(control, nullptr);
    const std::string markup = kMarkup;
    EXPECT_TRUE(page_shows(
        *control, lines_of("api-info"),
        Json::array({"Chat: https://a.example/" + markup, "WS: wss://b.example/" + markup,
                     "Key ghim: " + markup.substr(0, 10) + "…456789",
                     "Giới hạn .lumra: 1024.00 MB · Phiên bản: v" + markup + " (mới nhất: v" +
                         markup + ")"})));
    EXPECT_TRUE(page_shows(
        *control, lines_of("drive-info"),
        Json::array({"Trạng thái: Sẵn sàng (" + markup + ")",
                     "Hệ điều hành: " + markup + " · Native Core v" + markup,
                     "Kéo thả file vào DropToEncrypt/ để tự mã hóa AES-256-GCM sang Vault/."})));
    EXPECT_TRUE(page_shows(*control, "document.querySelector('.vault-name').textContent",
                           "🔒 " + markup + " (1 B)"));

    click(*control, "#btn-check-update");
    // The banner's textContent joins its heading, the install button's label and the notes with no
    // separators, hence the run-together expected string.
    EXPECT_TRUE(page_shows(*control, text_of("update-banner"),
                           "⬆️ Đã có phiên bản mới: v" + markup +
                               " (hiện tại: v0.1.2)Cập nhật & Khởi động lại" + "line one\n" +
                               markup));
    // The only vault row's button, so this triggers the failing decrypt.
    click(*control, ".vault-row button");
    EXPECT_TRUE(page_shows(*control, text_of("vault-status"), "✕ Giải mã thất bại: " + markup));

    // Give a parsed image the time to fail loading and run its handler.
    const gint64 settle_until = g_get_monotonic_time() + G_USEC_PER_SEC / 2;
    // The predicate ignores the page and turns true only as time passes, so its result is not
    // checked.
    wait_until([&] { return g_get_monotonic_time() > settle_until; });
    // Zero img elements means no markup was parsed; page_value returns JSON text, so undefined is
    // compared in quotes.
    EXPECT_EQ(page_value(*control, "document.querySelectorAll('img').length"), "0");
    EXPECT_EQ(page_value(*control, "typeof window.ran"), "\"undefined\"");
  });
}

// What the update commands answer next, set by the test between clicks.
struct UpdateScript {
  // Atomics let command handlers read values the test body sets between clicks without a data
  // race, whichever thread runs them.
  std::atomic<int> check{
      0};  // 0: available with notes, 1: available without, 2: up to date, 3: fails
  // When true, the install command fails with an error instead of answering.
  std::atomic<bool> install_fails{false};
};

// One function-local static for the whole process, built on first use; nothing resets it, so this
// test starts from the defaults only because no earlier code changed them.
UpdateScript& update_script() {
  static UpdateScript script;
  return script;
}

// Case mapping: 3 fails before building an answer; otherwise available unless 2; notes stay null
// except for 0, so 1 gives an available update with no notes element on the page.
Result<Json, std::string> scripted_check(const shell::Invocation&) {
  const int check = update_script().check;
  if (check == 3) return unexpected(std::string("update feed unreachable"));
  Json result{{"available", check != 2},
              {"currentVersion", "0.1.2"},
              {"latestVersion", "0.2.0"},
              {"notes", nullptr}};
  if (check == 0) result["notes"] = "Fixes\n  - one";
  return result;
}

Result<Json, std::string> scripted_install(const shell::Invocation&) {
  if (update_script().install_fails) return unexpected(std::string("update signature mismatch"));
  // Success answers with the string already_up_to_date, which the page shows as the up-to-date
  // message.
  return Json("already_up_to_date");
}

constexpr commands::CommandRow kUpdateCommands[] = {
    {"lumra_check_update", commands::Runs::Spawned, scripted_check},
    {"lumra_install_update", commands::Runs::Spawned, scripted_install},
};

// Steps run in order on one banner, each changing the script before its click so the next handler
// call sees the new case.
TEST(ControlCenter, UpdateBannerChecksInstallsAndReportsFailures) {
  DesktopHarness desktop(kUpdateCommands);
  desktop.run([&] {
    shell::WebViewWindow* control = open_control_center(desktop);
    ASSERT_NE(control, nullptr);
    const std::string banner_shown =
        "document.getElementById('update-banner').classList.contains('show')";
    const std::string check_enabled = "!document.getElementById('btn-check-update').disabled";
    EXPECT_TRUE(page_shows(*control, banner_shown, false));

    click(*control, "#btn-check-update");
    // Optional chaining makes a missing notes element yield undefined instead of throwing, so
    // polling keeps going until the notes appear.
    EXPECT_TRUE(page_shows(*control, "document.querySelector('.update-notes')?.textContent",
                           "Fixes\n  - one"));
    EXPECT_TRUE(page_shows(*control,
                           "document.querySelector('.update-banner-row > div').textContent",
                           "⬆️ Đã có phiên bản mới: v0.2.0 (hiện tại: v0.1.2)"));
    // The check button is enabled again once the check has answered.
    EXPECT_TRUE(page_shows(*control, check_enabled, true));
    // The update vanished between check and install.
    click(*control, "#btn-install-update");
    EXPECT_TRUE(
        page_shows(*control, text_of("update-banner"), "Bạn đang dùng phiên bản mới nhất."));
    EXPECT_TRUE(page_shows(*control, check_enabled, true));

    update_script().check = 2;
    click(*control, "#btn-check-update");
    EXPECT_TRUE(page_shows(*control, text_of("update-banner"),
                           "✓ Bạn đang dùng phiên bản mới nhất (v0.1.2)."));

    update_script().check = 3;
    click(*control, "#btn-check-update");
    EXPECT_TRUE(page_shows(*control, text_of("update-banner"),
                           "Không kiểm tra được cập nhật: update feed unreachable"));
    // A failed check is marked as an error, not just worded as one.
    EXPECT_TRUE(page_shows(*control, has_error("update-banner"), true));

    update_script().check = 1;
    update_script().install_fails = true;
    click(*control, "#btn-check-update");
    EXPECT_TRUE(
        page_shows(*control, "document.getElementById('btn-install-update') !== null", true));
    // The next successful check clears the error mark left by the failed one.
    EXPECT_TRUE(page_shows(*control, has_error("update-banner"), false));
    // Case 1 gives an install button but no notes element.
    EXPECT_TRUE(page_shows(*control, "document.querySelectorAll('.update-notes').length", 0));
    click(*control, "#btn-install-update");
    EXPECT_TRUE(page_shows(*control, text_of("update-banner"),
                           "Cập nhật thất bại: update signature mismatch"));
    EXPECT_TRUE(page_shows(*control, has_error("update-banner"), true));
    // Even after a failed install the check button is usable again.
    EXPECT_TRUE(page_shows(*control, check_enabled, true));
  });
}

// Adds nothing, so the tests get that fixture's setup and teardown under their own suite name.
class ControlCenterVault : public ThrowawayKeyringTest {};

// Three sealed files: good with its key stored, missing with no key, wrong with an unrelated
// random key.
TEST_F(ControlCenterVault, DecryptsIntoInboxWithTheKeyringKeyAndReportsAMissingOrWrongKey) {
  DesktopHarness desktop(commands::command_table());
  const fs::path root = desktop.home() / "Lumra";
  const fs::path vault = root / "Vault";
  const fs::path inbox = root / "Inbox";
  // Made before the run so files sealed now are listed when the page first loads.
  fs::create_directories(vault);
  fs::create_directories(inbox);

  // 20 bytes of text plus 70000 gives 70020 bytes; 70020 / 1024 is about 68.38, shown as 68.4 KB.
  const std::string plaintext = "the decrypted bytes\n" + std::string(70000, 'z');
  // Unique names keep keyring accounts apart from those of other runs.
  const std::string good = unique("good") + ".lumra";
  const std::string missing = unique("missing") + ".lumra";
  const std::string wrong = unique("wrong") + ".lumra";
  // Whatever seal_vault_file returns becomes the stored key for good's account, and
  // remove_afterwards marks the account for deletion; the missing file's result is discarded, so
  // it has no key.
  ASSERT_TRUE(services::keystore_set(remove_afterwards(services::vault_key_account(good)),
                                     seal_vault_file(vault / good, plaintext, "report.txt")));
  (void)seal_vault_file(vault / missing, "other", "other.txt");
  (void)seal_vault_file(vault / wrong, "other", "other.txt");
  // A random 32-byte key lets decryption start but fail at authentication.
  ASSERT_TRUE(services::keystore_set(remove_afterwards(services::vault_key_account(wrong)),
                                     core::base64url_encode(core::random_bytes(32))));

  desktop.run([&] {
    shell::WebViewWindow* control = open_control_center(desktop);
    ASSERT_NE(control, nullptr);
    // Three rows confirm the listing before any click.
    ASSERT_TRUE(page_shows(*control, "document.querySelectorAll('.vault-row').length", 3));
    // Matches a row by its name title starting with the file name and " ("; the JSON-encoded
    // prefix is a valid script string, and names share no such prefix since each is unique.
    const auto decrypt_button = [](const std::string& name) {
      return "Array.from(document.querySelectorAll('.vault-row')).find(row => "
             "row.querySelector('.vault-name').title"
             ".startsWith(" +
             Json(name + " (").dump() + ")).querySelector('button')";
    };
    // The comma expression clicks and then yields true, so a missing row shows up as a failed
    // check.
    const auto click_decrypt = [&](const std::string& name) {
      EXPECT_EQ(page_value(*control, "(" + decrypt_button(name) + ".click(), true)"), "true");
    };

    click_decrypt(good);
    EXPECT_TRUE(page_shows(*control, text_of("vault-status"),
                           "✓ Đã giải mã → Inbox: report.txt (68.4 KB)"));
    EXPECT_TRUE(page_shows(*control, has_error("vault-status"), false));
    // After success the row's button is enabled again.
    EXPECT_TRUE(page_shows(*control, decrypt_button(good) + ".disabled", false));
    // The whole 70020-byte content must arrive, not just its first line.
    EXPECT_EQ(read_file(inbox / "report.txt"), plaintext);

    // With no key stored, the error names the file whose account is empty.
    click_decrypt(missing);
    EXPECT_TRUE(
        page_shows(*control, text_of("vault-status"),
                   "✕ Giải mã thất bại: missing encryption key in OS keyring for " + missing));
    EXPECT_TRUE(page_shows(*control, has_error("vault-status"), true));
    click_decrypt(wrong);
    EXPECT_TRUE(
        page_shows(*control, text_of("vault-status"),
                   "✕ Giải mã thất bại: decrypt failed: inner header authentication failed"));
    // A failed decrypt also re-enables the row's button.
    EXPECT_TRUE(page_shows(*control, decrypt_button(wrong) + ".disabled", false));
    // Nothing but the one decrypted file, not even a hidden temporary one.
    EXPECT_EQ(names_in(inbox), std::vector<std::string>{"report.txt"});

    // A second decryption of the same file takes the next free name.
    click_decrypt(good);
    // report.txt already exists from the first decryption, so " (1)" goes before the extension.
    EXPECT_TRUE(page_shows(*control, text_of("vault-status"),
                           "✓ Đã giải mã → Inbox: report (1).txt (68.4 KB)"));
    EXPECT_EQ(read_file(inbox / "report (1).txt"), plaintext);
  });
}

TEST(ControlCenter, NotifyReachesTheNotificationServerAndFocusRaisesTheMainWindow) {
  DesktopHarness desktop(commands::command_table());
  desktop.run([&] {
    // Made inside the run, and owned() is awaited before opening the window, so the first
    // notification has a receiver.
    NotificationServer server;
    ASSERT_TRUE(wait_until([&] { return server.owned(); }));
    shell::WebViewWindow* control = open_control_center(desktop);
    ASSERT_NE(control, nullptr);
    WebKitWebView* page = control->web_view();

    // The body's markup passes through as plain text.
    EXPECT_EQ(invoke_from_page(page, "lumra_notify",
                               "{title: 'Vault', body: 'report.txt <b>sealed</b>'}"),
              R"({"ok":true,"value":null})");
    ASSERT_TRUE(wait_until([&] { return server.received().size() == 1; }));
    // The server records each notification as its app name, title and body joined by bars.
    EXPECT_EQ(server.received()[0], "Lumra|Vault|report.txt <b>sealed</b>");
    // A call without body is refused before anything is sent, with the error naming the missing
    // key.
    EXPECT_EQ(
        invoke_from_page(page, "lumra_notify", "{title: 'only a title'}"),
        R"({"ok":false,"error":"invalid args `body` for command `lumra_notify`: command lumra_notify missing required key body"})");

    // Closed to the tray, the main window comes back at the control center's call.
    shell::WebViewWindow& main = desktop.main_window();
    // Closing sends the window to the tray, so the main reference stays valid and visibility is
    // what changes.
    gtk_window_close(main.gtk_window());
    ASSERT_TRUE(wait_until([&] { return !main.is_visible(); }));
    // The focus command shows the hidden main window again without closing the control window.
    EXPECT_EQ(invoke_from_page(page, "lumra_focus_window", "{}"), R"({"ok":true,"value":null})");
    EXPECT_TRUE(wait_until([&] { return main.is_visible(); }));
    EXPECT_TRUE(control->is_visible());
    // Only the server's one notification arrived: the refused call showed nothing.
    EXPECT_EQ(server.received().size(), 1u);
  });
}

}  // namespace
}  // namespace lumra::testing_support
