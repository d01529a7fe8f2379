#pragma once

// The file engine, sealing side: a file read from a descriptor becomes a .lumra container
// in a destination folder, byte for byte what encode_container and build_container_bytes
// make of the same content under the same key. Chunks are read, compressed, sealed and
// hashed on a small pool of threads and written in index order, so memory stays at a few
// chunks whatever the file's size.
//
// The core does no I/O but in this engine (lumra/core/engine): sealing a large file well
// means overlapping reading, hashing and writing on several threads, which works on
// descriptors the caller opened rather than through a callback per chunk.

#include <cstdint>
#include <string_view>

#include "lumra/core/container/encoder.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/engine/engine_error.h"
#include "lumra/core/engine/engine_options.h"
#include "lumra/core/engine/staged_file.h"
#include "lumra/core/result.h"

namespace lumra::core {

struct SealOptions : EngineOptions {
  bool allow_compression = true;
};

// A sealed container, whole and staged in its folder but not yet named or synced.
struct SealedFile {
  StagedFile file;
  SealedHeaders headers;
};

// Seals the regular file open for reading at `in_fd` (its type and size are taken from
// the descriptor; at most 4 GiB) under `key`, recording the sanitised `name`, into a new
// staged file in the folder open at `out_dir_fd`. The caller commits it. Every chunk is
// read once and the frame and the whole-file digest both come from that reading, so a
// source that changes meanwhile cannot make a container that contradicts itself; one
// whose size changes is refused. On any failure nothing is left in the folder.
[[nodiscard]] Result<SealedFile, EngineError> seal_file(int in_fd, AesKey key,
                                                        std::string_view name, int out_dir_fd,
                                                        const SealOptions& options = {});

// The same work without writing the container: the headers and the frame digests and
// sizes of what seal_file would write, for a caller that sends the frames later itself.
[[nodiscard]] Result<SealedHeaders, EngineError> seal_file_headers(int in_fd, AesKey key,
                                                                   std::string_view name,
                                                                   const SealOptions& options = {});

}  // namespace lumra::core
