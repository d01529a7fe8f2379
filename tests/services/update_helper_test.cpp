// The update of a system package end to end: the updater hands the download to the install
// helper through a stand-in pkexec, and the helper has real apt and dpkg (under fakeroot)
// install into a throwaway root that holds an older version of the package.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumra/core/engine/live_temporaries.h"
#include "lumra/core/text/os_error.h"
#include "services/process/spawn.h"
#include "services/update/privileged_install.h"
#include "services/update/updater.h"
#include "support/content.h"
#include "support/folder_contents.h"
#include "support/minisign_signer.h"
#include "support/run_program.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/update_feed.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::HelperExit;

constexpr std::string_view kPackage = LUMRA_PACKAGE_NAME;

// A Debian package of the program at `version`, whose executable holds `program`; without
// a program, a package of that name with no files. A `postinst` is the body of a script that
// configures it, and fails its configuration when it fails.
std::string debian_package(const fs::path& folder, const std::string& version,
                           const std::string& program, const std::string& depends = {},
                           std::string_view name = kPackage, const std::string& postinst = {}) {
  const fs::path tree = folder / ("tree-" + std::string(name) + "-" + version);
  fs::remove_all(tree);
  fs::create_directories(tree / "DEBIAN");
  std::string control = "Package: " + std::string(name) + "\nVersion: " + version +
                        "\nArchitecture: all\nMaintainer: Lumra tests <tests@lumra.chat>\n"
                        "Description: update test package\n";
  if (!depends.empty()) control += "Depends: " + depends + "\n";
  write_file(tree / "DEBIAN/control", control);
  if (!program.empty()) {
    fs::create_directories(tree / "usr/bin");
    write_file(tree / "usr/bin/lumra-desktop", program);
  }
  if (!postinst.empty()) {
    write_file(tree / "DEBIAN/postinst", "#!/bin/sh\n" + postinst + "\n");
    fs::permissions(tree / "DEBIAN/postinst", fs::perms(0755));
  }
  const fs::path deb = folder / (std::string(name) + "-" + version + ".deb");
  fs::remove(deb);
  if (!run_program({"dpkg-deb", "--root-owner-group", "--build", tree.string(), deb.string()}))
    throw std::runtime_error("dpkg-deb could not build " + version);
  return read_file(deb);
}

// A package of the program whose control file dpkg cannot read: a field without its colon.
std::string malformed_debian_package(const fs::path& folder) {
  const fs::path tree = folder / "tree-malformed";
  fs::create_directories(tree / "DEBIAN");
  write_file(tree / "DEBIAN/control", "Package: " + std::string(kPackage) +
                                          "\nVersion 0.2.0\nArchitecture: all\n"
                                          "Maintainer: Lumra tests <tests@lumra.chat>\n"
                                          "Description: update test package\n");
  const fs::path deb = folder / "malformed.deb";
  if (!run_program({"dpkg-deb", "--nocheck", "--root-owner-group", "--build", tree.string(),
                    deb.string()})) {
    throw std::runtime_error("dpkg-deb could not build the malformed package");
  }
  return read_file(deb);
}

// A root with empty dpkg and apt databases of its own, which apt reaches through APT_CONFIG
// and the helper through LUMRA_TEST_ROOT; the stand-in pkexec is first on PATH, beside the
// system folders dpkg looks for its own helpers in. The root has no shell, so a package's
// scripts run outside it, with the machine's.
class ThrowawayRoot {
 public:
  ThrowawayRoot()
      : apt_config_("APT_CONFIG", (root() / "apt.conf").string()),
        test_root_("LUMRA_TEST_ROOT", root().string()),
        path_("PATH", bin().string() + ":/usr/sbin:/sbin:" + std::getenv("PATH")) {
    for (const char* folder :
         {"var/lib/dpkg/info", "var/lib/dpkg/updates", "etc/apt/apt.conf.d",
          "etc/apt/preferences.d", "etc/apt/sources.list.d", "var/cache/apt/archives/partial",
          "var/lib/apt/lists/partial", "var/log/apt", "var/tmp"}) {
      fs::create_directories(root() / folder);
    }
    fs::create_directories(bin());
    for (const char* file :
         {"var/lib/dpkg/status", "var/lib/dpkg/available", "etc/apt/sources.list"})
      write_file(root() / file, "");
    const std::string r = root().string();
    write_file(root() / "apt.conf",
               "Dir \"" + r + "/\";\nDir::State::status \"" + r +
                   "/var/lib/dpkg/status\";\nDir::Bin::dpkg \"/usr/bin/dpkg\";\n"
                   "DPkg::Options { \"--root=" +
                   r + "\"; \"--log=/dev/null\"; \"--force-script-chrootless\"; };\n");
  }

  [[nodiscard]] fs::path root() const { return folder_.path() / "root"; }
  [[nodiscard]] fs::path bin() const { return folder_.path() / "bin"; }
  [[nodiscard]] fs::path control() const { return folder_.path(); }

  // dpkg's word on a package: "install ok installed 0.1.2".
  [[nodiscard]] std::string status(std::string_view package = kPackage) const {
    return run_program({"dpkg-query", "--admindir=" + (root() / "var/lib/dpkg").string(), "-W",
                        "-f=${Status} ${Version}", std::string(package)})
        .value_or("not installed");
  }
  [[nodiscard]] std::string program() const { return read_file(root() / "usr/bin/lumra-desktop"); }

  void install_directly(const fs::path& deb) const {
    if (!run_program({"fakeroot", "apt-get", "install", "--yes", "--quiet", deb.string()}))
      throw std::runtime_error("cannot install " + deb.string() + " into the throwaway root");
  }

  // The program before its update: 0.1.2, whose executable holds "old program".
  void install_old_version(const fs::path& work) const {
    write_file(work / "old.deb", debian_package(work, "0.1.2", "old program"));
    install_directly(work / "old.deb");
  }

  // A script in place of the package manager (fakeroot, which the helper runs apt under);
  // gives its path.
  fs::path replace_package_manager(const std::string& script) const {
    const fs::path stand_in = bin() / "fakeroot";
    write_file(stand_in, "#!/bin/sh\n" + script);
    fs::permissions(stand_in, fs::perms::owner_all);
    return stand_in;
  }

 private:
  TempDir folder_;
  ScopedEnvironmentVariable apt_config_;
  ScopedEnvironmentVariable test_root_;
  ScopedEnvironmentVariable path_;
};

// A stand-in for the desktop's privilege prompt: it runs nothing but the helper, tells the
// test that it is showing ("prompting"), waits until the test lets it go on ("go"), then
// runs the helper as this same user, naming that user as pkexec does.
void write_stand_in_pkexec(const ThrowawayRoot& root) {
  const fs::path script = root.bin() / "pkexec";
  const std::string control = root.control().string();
  write_file(script, "#!/bin/sh\n[ \"$1\" = '" + std::string(LUMRA_UPDATE_HELPER_PROBE) +
                         "' ] || exit 99\n: > '" + control + "/prompting'\nwhile [ ! -e '" +
                         control +
                         "/go' ]; do sleep 0.05; done\nPKEXEC_UID=$(id -u) exec \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
}

bool wait_for(const fs::path& path) {
  for (int i = 0; i < 1200 && !fs::exists(path); ++i) std::this_thread::sleep_for(50ms);
  return fs::exists(path);
}

TEST(UpdateHelper, InstallsOnlyTheVerifiedCopyAndLeavesTheOldVersionOnAnyFailure) {
  struct Case {
    const char* name;
    const char* depends;           // of the new version
    bool rewritten_during_prompt;  // another process of the user changes the download
    const char* expected_error;    // how the error starts; none: installed
    const char* expected_reason;   // what it names
    std::string_view package = kPackage;
    const char* version = "0.2.0";  // of the package the feed offers as 0.2.0
    bool malformed = false;         // its control file cannot be read
    // In place of apt: what a package manager that fails says, without an ending newline.
    const char* package_manager_says = nullptr;
  };
  const Case cases[] = {
      {"update", "", false, nullptr, ""},
      {"rewritten_during_prompt", "", true,
       "the package changed after its download: the package's signature does not verify", ""},
      {"new_dependency_installed", "lumra-test-dependency", false, nullptr, ""},
      {"new_dependency_missing", "lumra-missing-dependency", false,
       "the package manager could not install the update: ",
       "lumra-desktop : Depends: lumra-missing-dependency but it is not installable"},
      {"another_package", "", false,
       "the package is not a newer version of this program: the package is lumra-other, not "
       "lumra-desktop",
       "", "lumra-other"},
      {"same_version", "", false,
       "the package is not a newer version of this program: lumra-desktop 0.1.2 is installed "
       "already",
       "", kPackage, "0.1.2"},
      {"lower_version", "", false,
       "the package is not a newer version of this program: lumra-desktop 0.1.0 is older than "
       "the installed 0.1.2",
       "", kPackage, "0.1.0"},
      {.name = "malformed_control",
       .depends = "",
       .rewritten_during_prompt = false,
       .expected_error = "the package is not a newer version of this program: dpkg-deb failed "
                         "with exit status 2: dpkg-deb: error: parsing file '",
       .expected_reason = "/control' near line 1 package 'lumra-desktop': field name 'Version' "
                          "must be followed by colon",
       .malformed = true},
      {.name = "output_without_newline",
       .depends = "",
       .rewritten_during_prompt = false,
       .expected_error = "the package manager could not install the update: E: the reason",
       .expected_reason = "",
       .package_manager_says = "Reading package lists...\nE: the reason"},
  };
  const MinisignSigner signer(LUMRA_UPDATE_HELPER_KEYS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThrowawayRoot root;
    write_stand_in_pkexec(root);
    const TempDir work;
    const TempDir downloads;
    root.install_old_version(work.path());
    if (std::string_view(c.depends) == "lumra-test-dependency") {
      write_file(work.path() / "dependency.deb",
                 debian_package(work.path(), "1.0", "", "", "lumra-test-dependency"));
      root.install_directly(work.path() / "dependency.deb");
    }
    ASSERT_EQ(root.status(), "install ok installed 0.1.2");

    UpdateFeed feed;
    feed.package =
        c.malformed ? malformed_debian_package(work.path())
                    : debian_package(work.path(), c.version, "new program", c.depends, c.package);
    if (c.package_manager_says != nullptr) {
      root.replace_package_manager("printf '%s' '" + std::string(c.package_manager_says) +
                                   "'\nexit 100\n");
    }
    feed.offer("0.2.0", signer.signature_file(feed.package), feed.package.size());
    services::UpdaterSettings settings;
    settings.endpoints = {feed.feed_url()};
    settings.pubkey = signer.public_key_base64();
    settings.current_version = "0.1.2";
    settings.target = {services::PackageKind::Deb, {}};
    settings.download_parent = downloads.path();
    settings.install_helper = LUMRA_UPDATE_HELPER_PROBE;
    settings.trust = {.allow_plain_http = true};
    const services::Updater updater = services::Updater::create(settings).value();
    const services::UpdateOffer offer = updater.check().value().value();

    std::optional<Result<void, std::string>> installed;
    std::thread installing([&] {
      installed.emplace(updater.download_and_install(
          offer, [](std::uint64_t, std::optional<std::uint64_t>) {}, [] {}));
    });
    const bool prompted = wait_for(root.control() / "prompting");
    if (prompted && c.rewritten_during_prompt) {
      // The same name and size, other bytes: what dpkg would have read had it been given the
      // user's file.
      const std::vector<std::string> folders = names_in(downloads.path());
      ASSERT_EQ(folders.size(), 1u);
      write_file(downloads.path() / folders[0] / "package",
                 debian_package(work.path(), "0.2.0", "tampered program", c.depends));
    }
    write_file(root.control() / "go", "");
    installing.join();
    ASSERT_TRUE(prompted);
    ASSERT_TRUE(installed);
    if (c.expected_error == nullptr) {
      ASSERT_TRUE(*installed) << installed->error();
      EXPECT_EQ(root.status(), "install ok installed 0.2.0");
      EXPECT_EQ(root.program(), "new program");
    } else {
      ASSERT_FALSE(*installed);
      EXPECT_THAT(installed->error(), ::testing::StartsWith(c.expected_error));
      EXPECT_THAT(installed->error(), ::testing::HasSubstr(c.expected_reason));
      EXPECT_EQ(root.status(), "install ok installed 0.1.2");
      EXPECT_EQ(root.status("lumra-other"), "not installed");
      EXPECT_EQ(root.program(), "old program");
    }
    // The helper's copy and the download are gone either way.
    EXPECT_TRUE(fs::is_empty(root.root() / "var/tmp"));
    EXPECT_TRUE(fs::is_empty(downloads.path()));
  }
}

// Run as root, the helper takes nothing from its caller but the path of a package, reads it
// only as a regular file reached without a link, and installs it only when it verifies with
// the key compiled into the helper.
TEST(UpdateHelper, RefusesWhatItWasNotMadeToInstall) {
  const ThrowawayRoot root;
  const TempDir work;
  const MinisignSigner signer(LUMRA_UPDATE_HELPER_KEYS);
  const MinisignSigner other_signer;
  const std::string package = debian_package(work.path(), "0.2.0", "new program");
  const auto place = [&](const std::string& name, const std::string& signature) {
    write_file(work.path() / name, package);
    write_file(work.path() / (name + ".minisig"), signature);
    return (work.path() / name).string();
  };
  const std::string signed_package = place("signed", signer.signature_file(package));
  const std::string other_key = place("other-key", other_signer.signature_file(package));
  fs::create_symlink(signed_package, work.path() / "link");
  fs::copy_file(signed_package + ".minisig", work.path() / "link.minisig");
  place("no-signature", "");
  fs::remove(work.path() / "no-signature.minisig");

  struct Case {
    std::vector<std::string> arguments;
    HelperExit expected;
  };
  const std::string helper = LUMRA_UPDATE_HELPER_PROBE;
  const Case cases[] = {
      {{helper}, HelperExit::Refused},
      {{helper, "--help"}, HelperExit::Refused},
      {{helper, "-i"}, HelperExit::Refused},
      {{helper, "signed"}, HelperExit::Refused},
      {{helper, signed_package, signed_package}, HelperExit::Refused},
      {{helper, ""}, HelperExit::Refused},
      {{helper, (work.path() / "link").string()}, HelperExit::Unreadable},
      {{helper, work.path().string()}, HelperExit::Unreadable},
      {{helper, (work.path() / "no-signature").string()}, HelperExit::Unreadable},
      {{helper, other_key}, HelperExit::NotVerified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const auto status = services::run_and_wait(c.arguments);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, static_cast<int>(c.expected));
  }
  // Started through pkexec by a user who cannot read the package, the helper cannot either:
  // it opens the user's files with that user's rights alone. Only root can run it so.
  if (::geteuid() == 0) {
    fs::permissions(work.path(), fs::perms::owner_all);
    const ScopedEnvironmentVariable caller("PKEXEC_UID", "65534");
    const auto status = services::run_and_wait({helper, signed_package});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, static_cast<int>(HelperExit::Unreadable));
  }
  {
    // A helper whose own key cannot be read says so, whatever it is given.
    const ScopedEnvironmentVariable broken_key("LUMRA_TEST_HELPER_KEY", "not a key");
    const auto status = services::run_and_wait({helper, signed_package});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, static_cast<int>(HelperExit::BrokenKey));
  }
  // It updates the program; it does not install it where it is not installed.
  const auto not_installed = services::run_and_wait({helper, signed_package});
  ASSERT_TRUE(not_installed) << not_installed.error();
  EXPECT_EQ(*not_installed, static_cast<int>(HelperExit::NotAnUpdate));
  EXPECT_EQ(root.status(), "not installed");
  EXPECT_TRUE(fs::is_empty(root.root() / "var/tmp"));
  // The one that verifies installs over an older version.
  root.install_old_version(work.path());
  const auto status = services::run_and_wait({helper, signed_package});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(root.status(), "install ok installed 0.2.0");
  EXPECT_TRUE(fs::is_empty(root.root() / "var/tmp"));
}

// A helper killed while the package manager runs leaves its folder with the whole copy in
// it; the next run removes it, and passes by the folder of a helper still running.
TEST(UpdateHelper, NextRunRemovesTheFolderOfAKilledHelper) {
  const ThrowawayRoot root;
  const TempDir work;
  const MinisignSigner signer(LUMRA_UPDATE_HELPER_KEYS);
  root.install_old_version(work.path());
  const std::string package = debian_package(work.path(), "0.2.0", "new program");
  write_file(work.path() / "new.deb", package);
  write_file(work.path() / "new.deb.minisig", signer.signature_file(package));
  const std::string helper = LUMRA_UPDATE_HELPER_PROBE;
  const fs::path var_tmp = root.root() / "var/tmp";
  auto running = core::TemporaryFolder::make_in(var_tmp, "lumra-update-");
  ASSERT_TRUE(running);

  // A package manager that holds on until the test lets it go.
  const fs::path control = root.control();
  const fs::path stand_in = root.replace_package_manager(
      ": > '" + control.string() + "/installing'\nwhile [ ! -e '" + control.string() +
      "/go' ]; do sleep 0.05; done\nrm '" + control.string() + "/installing'\nexit 1\n");
  const auto killed = services::spawn_detached({helper, (work.path() / "new.deb").string()});
  ASSERT_TRUE(killed) << killed.error();
  const bool installing = wait_for(control / "installing");
  ::kill(*killed, SIGKILL);
  write_file(control / "go", "");
  ASSERT_TRUE(installing);
  for (int i = 0; i < 1200 && fs::exists(control / "installing"); ++i)
    std::this_thread::sleep_for(50ms);
  fs::remove(stand_in);
  ASSERT_EQ(names_in(var_tmp).size(), 2u);

  const auto status = services::run_and_wait({helper, (work.path() / "new.deb").string()});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(root.status(), "install ok installed 0.2.0");
  EXPECT_EQ(names_in(var_tmp), std::vector<std::string>{running->path().filename().string()});
}

// A version whose configuration failed is in place but not installed: the helper does not take
// it for installed when a package manager ends well leaving it so, and installs it when it is
// offered again, or a newer one, though no older one.
TEST(UpdateHelper, OnlyAVersionDpkgHasInstalledCountsAsInstalled) {
  const ThrowawayRoot root;
  const TempDir work;
  const MinisignSigner signer(LUMRA_UPDATE_HELPER_KEYS);
  root.install_old_version(work.path());
  // The new version's configuration succeeds only once the test allows it.
  const fs::path configurable = root.control() / "configurable";
  const auto offer = [&](const std::string& version) {
    const std::string package = debian_package(work.path(), version, "new program", "", kPackage,
                                               "[ -e '" + configurable.string() + "' ]");
    const fs::path path = work.path() / "update.deb";
    write_file(path, package);
    write_file(work.path() / "update.deb.minisig", signer.signature_file(package));
    auto finished = services::run_and_capture({LUMRA_UPDATE_HELPER_PROBE, path.string()}, 1 << 16,
                                              services::Captured::OutputAndErrors);
    if (!finished) throw std::runtime_error(finished.error());
    return std::pair{finished->status,
                     services::helper_failure_text(finished->status, finished->output)};
  };

  // A package manager that reports success whatever apt did.
  const fs::path stand_in = root.replace_package_manager("/usr/bin/fakeroot \"$@\"\nexit 0\n");
  EXPECT_EQ(offer("0.1.5"),
            std::pair(static_cast<int>(HelperExit::InstallerFailed),
                      std::string("the package manager could not install the update: the package "
                                  "manager ended without installing lumra-desktop 0.1.5")));
  EXPECT_EQ(root.status(), "install ok half-configured 0.1.5");
  fs::remove(stand_in);

  EXPECT_EQ(offer("0.1.4"),
            std::pair(static_cast<int>(HelperExit::NotAnUpdate),
                      std::string("the package is not a newer version of this program: "
                                  "lumra-desktop 0.1.4 is older than the half-configured 0.1.5")));
  EXPECT_EQ(root.status(), "install ok half-configured 0.1.5");
  write_file(configurable, "");
  EXPECT_EQ(offer("0.1.5").first, 0);
  EXPECT_EQ(root.status(), "install ok installed 0.1.5");
  EXPECT_EQ(root.program(), "new program");
  EXPECT_TRUE(fs::is_empty(root.root() / "var/tmp"));
}

// An rpm package `name` at `version`, whose executable holds its name and version.
std::string rpm_package(const fs::path& folder, const std::string& name,
                        const std::string& version) {
  const fs::path spec = folder / (name + "-" + version + ".spec");
  write_file(spec, "Name: " + name + "\nVersion: " + version +
                       "\nRelease: 1\nSummary: update test package\nLicense: none\n"
                       "BuildArch: noarch\nAutoReqProv: no\n%description\nupdate test package\n"
                       "%install\nmkdir -p %{buildroot}/usr/bin\necho '" +
                       name + " " + version +
                       "' > %{buildroot}/usr/bin/lumra-desktop\n"
                       "%files\n/usr/bin/lumra-desktop\n");
  const fs::path out = folder / "rpms";
  if (!run_program({"rpmbuild", "--quiet", "--define", "_topdir " + (folder / "top").string(),
                    "--define", "_rpmdir " + out.string(), "--define",
                    "_tmppath " + folder.string(), "--define", "_build_id_links none", "-bb",
                    spec.string()})) {
    throw std::runtime_error("rpmbuild could not build " + name + " " + version);
  }
  return read_file(out / "noarch" / (name + "-" + version + "-1.noarch.rpm"));
}

// On rpm systems the helper installs only this program's package, and rpm itself refuses
// the installed version or an older one, in words the error passes on.
TEST(UpdateHelper, InstallsOnlyANewerVersionOfTheProgramsRpmPackage) {
  if (::geteuid() != 0 || !run_program({"rpmbuild", "--version"}))
    GTEST_SKIP() << "installing into an rpm root needs root and rpmbuild";
  const ThrowawayRoot root;
  const ScopedEnvironmentVariable kind("LUMRA_TEST_PACKAGE_KIND", "rpm");
  const TempDir work;
  const MinisignSigner signer(LUMRA_UPDATE_HELPER_KEYS);
  const std::string rpm_root = root.root().string();
  ASSERT_TRUE(run_program({"rpm", "--root", rpm_root, "--initdb"}));
  write_file(work.path() / "old.rpm", rpm_package(work.path(), std::string(kPackage), "0.1.2"));
  ASSERT_TRUE(
      run_program({"rpm", "--root", rpm_root, "--upgrade", (work.path() / "old.rpm").string()}));
  const auto installed = [&](std::string_view package) {
    return run_program({"rpm", "--root", rpm_root, "--query", "--queryformat", "%{VERSION}",
                        std::string(package)})
        .value_or("not installed");
  };

  struct Case {
    const char* name;
    const char* version;
    HelperExit expected;
    std::string text;  // what the error says
  };
  const std::string not_an_update = "the package is not a newer version of this program: ";
  const std::string refused = "the package manager could not install the update: package ";
  const Case cases[] = {
      {"lumra-other", "0.2.0", HelperExit::NotAnUpdate,
       not_an_update + "the package is lumra-other, not lumra-desktop"},
      {LUMRA_PACKAGE_NAME, "0.1.2", HelperExit::InstallerFailed,
       refused + "lumra-desktop-0.1.2-1.noarch is already installed"},
      {LUMRA_PACKAGE_NAME, "0.1.0", HelperExit::InstallerFailed,
       refused +
           "lumra-desktop-0.1.2-1.noarch (which is newer than lumra-desktop-0.1.0-1.noarch) is "
           "already installed"},
      {LUMRA_PACKAGE_NAME, "0.2.0", HelperExit::Installed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.version);
    const std::string package = rpm_package(work.path(), c.name, c.version);
    const fs::path path = work.path() / "update.rpm";
    write_file(path, package);
    write_file(work.path() / "update.rpm.minisig", signer.signature_file(package));
    const auto finished = services::run_and_capture({LUMRA_UPDATE_HELPER_PROBE, path.string()},
                                                    1 << 16, services::Captured::OutputAndErrors);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->status, static_cast<int>(c.expected)) << finished->output;
    if (c.expected != HelperExit::Installed) {
      EXPECT_EQ(services::helper_failure_text(finished->status, finished->output), c.text);
      EXPECT_EQ(installed(kPackage), "0.1.2");
    }
    EXPECT_EQ(installed("lumra-other"), "not installed");
    EXPECT_TRUE(fs::is_empty(root.root() / "var/tmp"));
  }
  EXPECT_EQ(installed(kPackage), "0.2.0");
  EXPECT_EQ(read_file(root.root() / "usr/bin/lumra-desktop"), "lumra-desktop 0.2.0\n");
}

// A full disk where the copy goes is a failed write, named as one; nothing is left.
TEST(UpdateHelper, FullWorkFolderIsAWriteFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const ThrowawayRoot root;
  const TempDir work;
  const MinisignSigner signer(LUMRA_UPDATE_HELPER_KEYS);
  root.install_old_version(work.path());
  // Random bytes do not compress: the package is larger than the file system.
  const std::vector<std::uint8_t> random = random_content(256 * 1024, 37);
  const std::string program(random.begin(), random.end());
  const std::string package = debian_package(work.path(), "0.2.0", program);
  write_file(work.path() / "new.deb", package);
  write_file(work.path() / "new.deb.minisig", signer.signature_file(package));
  const fs::path var_tmp = root.root() / "var/tmp";
  // The small file system is mounted in a mount namespace of the helper's own, so that it
  // goes with the helper.
  const auto finished = services::run_and_capture(
      {"unshare", "--mount", "sh", "-c",
       "mount -t tmpfs -o size=64k tmpfs \"$1\" && exec \"$2\" \"$3\"", "sh", var_tmp.string(),
       LUMRA_UPDATE_HELPER_PROBE, (work.path() / "new.deb").string()},
      4096, services::Captured::OutputAndErrors);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->status, static_cast<int>(HelperExit::WriteFailed)) << finished->output;
  EXPECT_EQ(services::helper_failure_text(finished->status, finished->output),
            "the update helper could not write its copy of the package: cannot write the copy: " +
                core::os_error_text(ENOSPC));
  EXPECT_EQ(root.status(), "install ok installed 0.1.2");
  EXPECT_TRUE(fs::is_empty(var_tmp));
}

}  // namespace
}  // namespace lumra::testing_support
