#pragma once

// Reading a vault file back as the disk holds it, before the plaintext it stands for is
// erased: a file system may say that a write succeeded while the disk never got it (FAT
// drivers lose writes to a file's first cluster that arrive out of order), and only the
// bytes read back can tell.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lumra/core/container/inner_header.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/engine/engine_error.h"
#include "lumra/core/engine/open_stream.h"
#include "lumra/core/result.h"
#include "services/vault/files.h"

namespace lumra::services {

// Lets the next reads of the synced file open at `fd` reach the disk (or the FUSE daemon)
// rather than the page cache, where the file system honours the advice: its clean cached
// pages go.
void forget_cached_pages(int fd);

// Opens every frame of the vault file open at `vault_fd`, whose inner header `header`
// was opened with `key`, handing each chunk to `take_chunk` in memory, so no plaintext is
// written anywhere; the whole plaintext is then checked against the header's
// fileRootHash. Failures to read the vault file are the input side, faults of its content
// the content side.
[[nodiscard]] Result<void, core::EngineError> open_vault_frames(int vault_fd,
                                                                core::InnerHeader header,
                                                                core::AesKey key,
                                                                const core::ChunkSink& take_chunk);

// Why the vault file `vault_name` in `vault_folder`, read back from the disk past the
// page cache where the file system allows, does not open with the key read back from the
// keyring to exactly the plaintext `sealed`; none when it does. The error says why it
// could not be read back now (the keyring could not be asked, a read failed): that proves
// nothing either way.
[[nodiscard]] Result<std::optional<std::string>, std::string> read_back_fault(
    const std::filesystem::path& vault_folder, std::string_view vault_name,
    const SealedPlaintext& sealed);

}  // namespace lumra::services
