#pragma once

// A download stages its plaintext in the folder it saves into. Where that folder's file
// system has no unnamed files (FAT, exFAT), the staged file has a hidden name there, and a
// run killed in the middle of a download leaves it behind. The folders downloads were
// staged in are remembered in a small list, so that the next start removes what such a run
// left in them, as it does in the vault's own folders.

#include <cstddef>
#include <filesystem>
#include <string>

#include "lumra/core/result.h"

namespace lumra::services {

// The list keeps the folders of the latest downloads; older ones are forgotten.
inline constexpr std::size_t kMaxRememberedDownloadFolders = 32;

// $HOME/.local/share/lumra-chat/download-folders, with HOME taken as home_or_current_folder
// takes it (`home` is getenv("HOME")).
[[nodiscard]] std::filesystem::path download_folders_file(const char* home);

// Puts `folder`, made absolute with its links resolved, at the front of the list at
// `list_file` before a download stages a file in it: the most recently used first, each
// once, at most kMaxRememberedDownloadFolders. The list is replaced atomically and durably
// (write_file_atomically), under a lock that makes concurrent downloads, in this process or
// another, lose none of each other's folders. The error is the OS error text.
[[nodiscard]] Result<void, std::string> remember_download_folder(
    const std::filesystem::path& list_file, const std::filesystem::path& folder);

// Start-up: in every folder the list at `list_file` names, removes the hidden staged files
// that runs which ended without cleaning up left there, with the checks of
// core::remove_leftovers (this user's regular files of exactly that name shape, which no
// process holds locked). A folder is reached only by an absolute path without "." or ".."
// that leads through no symbolic link; any other is passed over.
void remove_download_leftovers(const std::filesystem::path& list_file);

}  // namespace lumra::services
