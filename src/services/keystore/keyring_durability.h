#pragma once

// The Secret Service daemon answers a stored secret from its memory and writes its
// keyring file in the background without syncing the folder it renames it into; after a
// power cut a secret it has acknowledged may be gone. What is erased once a key is stored
// waits for this.

#include <filesystem>
#include <string>

#include "lumra/core/result.h"

namespace lumra::services {

// Where the desktop's keyring daemon keeps its files: "keyrings" in the user's data
// folder, `xdg_data_home` (the value of XDG_DATA_HOME) when it is set and not empty, a
// relative path too, which then stands from the working directory as it does for the
// daemon; else ".local/share" under `home` when that is an absolute path. Empty when
// neither is usable.
[[nodiscard]] std::filesystem::path keyring_folder(const char* xdg_data_home, const char* home);

// keyring_folder of this process's environment.
[[nodiscard]] std::filesystem::path keyring_folder_of_session();

// How make_keyring_durable reached the disk.
enum class KeyringSync {
  FileSystem,  // the file system holding the keyring folder was synced
  Everything,  // the folder could not be opened, so every file system was
};

// Puts on disk whatever the keyring daemon has written so far: syncfs on the file system
// holding `folder`, or sync() when that folder cannot be opened (another keyring daemon,
// which keeps its files elsewhere). The error is the OS error text of a failed syncfs.
[[nodiscard]] Result<KeyringSync, std::string> make_keyring_durable(
    const std::filesystem::path& folder);

}  // namespace lumra::services
