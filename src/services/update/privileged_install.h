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

// How the helper ends; the updater turns each into a text.
enum class HelperExit : int {
  Installed = 0,
  Refused = 64,          // not exactly one absolute path as its argument
  NotVerified = 65,      // the copy's signature does not verify with the helper's key
  Unreadable = 66,       // the package or its signature cannot be read or copied
  InstallerFailed = 70,  // the package manager did not install the copy
};

struct PrivilegedInstallSettings {
  MinisignPublicKey key;               // compiled into the helper, never taken from its caller
  std::filesystem::path work_parent;   // the copy goes into a private folder made here
  std::string copy_name;               // the package manager reads the kind from its ending
  std::vector<std::string> installer;  // installs the package whose path is appended
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

// The helper's run for its command line (the program's name, then the package's path):
// gives its exit status, having written why it failed to standard error. When pkexec
// started it, the user's files are opened with the rights of the user who called it.
[[nodiscard]] HelperExit run_privileged_install(std::span<char* const> arguments,
                                                const PrivilegedInstallSettings& settings);

// What users are told when the helper ended with `status`.
[[nodiscard]] std::string helper_failure_text(int status);

}  // namespace lumra::services
