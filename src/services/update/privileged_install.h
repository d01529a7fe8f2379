#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/update/minisign.h"
#include "services/update/package_kind.h"

namespace lumra::services {

// The privileged step of an update of the system's package: a helper that the program
// starts through pkexec with the path of a package it downloaded and verified. The user's
// file may change after that check, by any process of the user, so the helper installs only
// a copy it has made where the user cannot write and has verified there itself.

// The signature that the updater lays beside the package: "<package>.minisig".
inline constexpr std::string_view kSignatureSuffix = ".minisig";

// The start of the helper's one line on standard error that says why it failed; the updater
// finds it there.
inline constexpr std::string_view kHelperMessagePrefix = "lumra-desktop update helper: ";

// How the helper ends; the updater turns each into a text.
enum class HelperExit : int {
  Installed = 0,
  Refused = 64,          // not exactly one absolute path as its argument
  NotVerified = 65,      // the copy's signature does not verify with the helper's key
  Unreadable = 66,       // the package or its signature cannot be read
  NotAnUpdate = 67,      // another package, or not a newer version of the installed one
  InstallerFailed = 70,  // the package manager did not install the copy
  WriteFailed = 73,      // the private copy cannot be written (a full disk, for one)
  BrokenKey = 78,        // the key compiled into the helper cannot be read
};

// The commands through which the helper learns what it is about to install, each given its
// operands after the words here.
struct PackageQueries {
  // The package file: prints its package name, a newline and its version.
  std::vector<std::string> name_and_version;
  // A package name: prints a line "<state> <version>" for each version of it that the
  // package database knows, the state "installed" for one wholly installed (dpkg's
  // db:Status-Status: "half-configured" for one whose configuration failed, "config-files"
  // for one removed), and fails or prints nothing when it knows none.
  std::vector<std::string> installed_version;
  // Two versions with an operator between them, "gt", "eq" or "lt": exits 0 when it holds, 1
  // when it does not (dpkg's --compare-versions). Empty where the installer itself refuses
  // the same or an older version.
  std::vector<std::string> compare_versions;
};

struct PrivilegedInstallSettings {
  // Base64 of the minisign public-key file: compiled into the helper, never taken from its
  // caller.
  std::string key;
  std::string package_name;           // the only package it installs: this program's
  std::filesystem::path work_parent;  // the copy goes into a private folder made here
  std::string copy_name;              // the package manager reads the kind from its ending
  PackageQueries queries;
  std::vector<std::string> installer;  // installs the package whose path is appended
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

// The helper's run for its command line (the program's name, then the package's path):
// gives its exit status, having written why it failed to standard error, on a last line
// that starts with kHelperMessagePrefix. When pkexec started it, the user's files are opened
// with the rights of the user who called it.
[[nodiscard]] HelperExit run_privileged_install(std::span<char* const> arguments,
                                                const PrivilegedInstallSettings& settings);

// What users are told when the helper, started through pkexec, ended with `status` having
// written `output`: what failed, and the helper's own reason (or pkexec's) where it gave one.
[[nodiscard]] std::string helper_failure_text(int status, std::string_view output);

}  // namespace lumra::services
