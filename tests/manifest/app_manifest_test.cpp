/*
 * Checks the application manifest that build_app_context builds from the fixture page table: the
 * product identity, the single main window, the bridge and security switches, the page table and
 * command grant it carries, the updater feed with its minisign key, and the bundled icons with the
 * raw window icon. Every test reads one shared manifest through manifest(), so no test may change
 * it, and each expectation is a fixed value of that build.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "fixture_page_table.h"
#include "lumra/core/text/base64.h"
#include "lumra/manifest/app_manifest.h"
#include "page_files.h"

namespace lumra::manifest {
namespace {

// Built on the first call and kept for the rest of the run. The function-local static makes the
// build happen once, even if tests ran on several threads, and every test gets a reference to the
// same object.
const AppManifest& manifest() {
  static const AppManifest built = build_app_context(fixture_page_table());
  return built;
}

TEST(AppManifest, NamesTheProductAndItsVersion) {
  const ProductIdentity& identity = manifest().identity;
  EXPECT_EQ(identity.product_name, "Lumra");
  EXPECT_EQ(identity.version, "0.1.2");
  // The extra parentheses keep the comma inside the braced SemanticVersion from splitting the
  // macro's arguments. The same holds for the LogicalSize checks below.
  EXPECT_EQ(identity.package_version, (SemanticVersion{0, 1, 2}));
  EXPECT_EQ(identity.identifier, "chat.lumra.desktop");
  EXPECT_EQ(identity.package_name, "Lumra");
  EXPECT_EQ(identity.package_authors, "");
  EXPECT_EQ(identity.package_description, "Lumra Chat Desktop (Windows & Ubuntu) built on the lumra-core library");
  EXPECT_EQ(identity.code_package_name, "lumra-desktop");
}

TEST(AppManifest, OpensOneResizableMainWindowOnTheStartPage) {
  ASSERT_EQ(manifest().windows.size(), 1u);
  const WindowConfig& main = manifest().windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Lumra Chat \xE2\x80\x94 Velkor");
  EXPECT_EQ(main.size, (LogicalSize{1120, 760}));
  EXPECT_EQ(main.min_size, (LogicalSize{380, 540}));
  // Neither a maximum size nor a fixed position is set, so both optionals stay empty.
  EXPECT_FALSE(main.max_size.has_value());
  EXPECT_FALSE(main.position.has_value());
  EXPECT_TRUE(main.create && main.visible && main.focus && main.decorations);
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
  EXPECT_FALSE(main.center || main.fullscreen || main.maximized || main.always_on_top || main.skip_taskbar);
  EXPECT_FALSE(main.incognito || main.javascript_disabled || main.zoom_hotkeys_enabled);

  // Its start address is served from the table under "/index.html".
  const PageResponse start = resolve_page_request(manifest().pages, app_page_url(main.url));
  EXPECT_EQ(start.status, 200);
  // The served body must match the fixture file byte for byte, compared as the vectors read_bytes
  // returns.
  EXPECT_EQ(start.body, testing::read_bytes(LUMRA_FIXTURE_PAGES_DIR "/index.html"));
}

TEST(AppManifest, InjectsTheBridgeEverywhereAndRelaxesNothing) {
  EXPECT_TRUE(manifest().app.global_bridge_injection);
  // Expected to be unset rather than holding an identifier.
  EXPECT_FALSE(manifest().app.gtk_application_id);
  EXPECT_FALSE(manifest().security.freeze_prototype);
  EXPECT_FALSE(manifest().security.isolation_frame);
  EXPECT_FALSE(manifest().security.local_file_protocol);
  // std::array deduces its element type and size from the four values. ranges::equal then requires
  // these scripts in this exact order, with none added.
  const std::array expected_scripts{PageScript::CoreBridge, PageScript::DialogPlugin, PageScript::NotificationPlugin,
                                    PageScript::UpdaterPlugin};
  EXPECT_TRUE(std::ranges::equal(manifest().global_api_scripts, expected_scripts));
}

TEST(AppManifest, CarriesThePageTableAndTheGrant) {
  // Comparing the data() pointers checks that the manifest's table and grant view the same storage
  // as fixture_page_table() and app_capability(), not equal copies.
  EXPECT_EQ(manifest().pages.list().data(), fixture_page_table().list().data());
  EXPECT_EQ(manifest().capability.allowed_commands.data(), app_capability().allowed_commands.data());
  EXPECT_FALSE(manifest().capability.app_commands_declared);
}

TEST(AppManifest, ReadsUpdatesFromOneHttpsFeed) {
  const UpdaterFeedConfig& updater = manifest().plugins.updater;
  ASSERT_EQ(updater.endpoints.size(), 1u);
  const std::string_view feed = updater.endpoints.front();
  // Only the scheme and the tail of the single endpoint are pinned, so the host between them is
  // not checked here.
  EXPECT_TRUE(feed.starts_with("https://")) << feed;
  EXPECT_TRUE(feed.ends_with("/dl/latest.json")) << feed;
}

// The key is the base64 of a minisign public-key file: an untrusted comment line and a
// key line, whose own base64 holds "Ed", the 8-byte key id and the 32-byte key.
TEST(AppManifest, VerifiesUpdatesWithAMinisignPublicKey) {
  const std::string_view pubkey = manifest().plugins.updater.pubkey;
  // 152 base64 characters are 38 groups of four, so the decoded file text is at most 114 bytes.
  ASSERT_EQ(pubkey.size(), 152u);
  const std::optional<core::Bytes> file = core::base64_decode(pubkey);
  ASSERT_TRUE(file.has_value());
  const std::string text(file->begin(), file->end());
  ASSERT_TRUE(text.ends_with('\n'));
  const std::size_t first_end = text.find('\n');
  // first_end is the first newline. Adding the offset of the next newline after it, plus one each
  // time, must land on the text's size, which puts the second newline at the very end.
  ASSERT_EQ(first_end + 1 + text.substr(first_end + 1).find('\n') + 1, text.size()) << "exactly two lines";
  EXPECT_TRUE(text.starts_with("untrusted comment: ")) << text;

  // Starts just after the first newline and drops the final one: the length size - first_end - 2
  // leaves out the first line with its newline and the trailing newline.
  const std::string key_line = text.substr(first_end + 1, text.size() - first_end - 2);
  const std::optional<core::Bytes> key = core::base64_decode(key_line);
  ASSERT_TRUE(key.has_value()) << key_line;
  // Only the length and the two tag bytes are checked; the key id and the key bytes themselves are
  // not compared.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

TEST(AppManifest, ShipsTheBadgeAsIconsAndAsRawWindowIconPixels) {
  const std::array expected_icons{std::string_view("icons/32x32.png"), std::string_view("icons/128x128.png"),
                                  std::string_view("icons/icon.ico")};
  EXPECT_TRUE(std::ranges::equal(manifest().bundle.icons, expected_icons));
  for (const std::string_view icon : manifest().bundle.icons) {
    // Each listed icon must exist under the source tree with some content. read_bytes returns an
    // empty vector when the file cannot be opened, so a missing icon fails here.
    EXPECT_FALSE(testing::read_bytes(std::string(LUMRA_SOURCE_DIR "/") + std::string(icon)).empty()) << icon;
  }

  const RgbaImage& icon = manifest().default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes (RGBA) = 4096.
  ASSERT_EQ(icon.pixels.size(), 4096u);
  // Byte offset of pixel (x, y) in row-major order. For example, (31, 31) gives (31·32 + 31)·4 =
  // 4092, the last four bytes; byte 3 of each pixel is alpha.
  const auto pixel = [&icon](std::size_t x, std::size_t y) { return icon.pixels.subspan((y * 32 + x) * 4, 4); };
  for (const auto& [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}}) {
    EXPECT_EQ(pixel(x, y)[3], 0) << "corner " << x << "," << y << " is transparent";
  }
  std::size_t teal = 0;
  std::size_t white = 0;
  for (std::size_t i = 0; i < icon.pixels.size(); i += 4) {
    const auto p = icon.pixels.subspan(i, 4);
    // Only fully opaque pixels are sorted by colour, so partly transparent edge pixels count as
    // neither teal nor white.
    if (p[3] != 255) continue;
    // Each comparison yields a bool, which adds 0 or 1 to the count.
    teal += p[0] == 11 && p[1] == 122 && p[2] == 122;
    white += p[0] == 255 && p[1] == 255 && p[2] == 255;
  }
  // More than 512 of the 1024 pixels must be exactly the opaque badge colour.
  EXPECT_GT(teal, 32u * 32u / 2) << "mostly the badge colour";
  EXPECT_GT(white, 0u) << "with white marks";
}

}  // namespace
}  // namespace lumra::manifest
