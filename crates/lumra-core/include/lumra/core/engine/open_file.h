#pragma once

// The file engine, opening side: a .lumra container read from a descriptor becomes its
// plaintext in a staged file of a destination folder. Frames are read, checked,
// decrypted and inflated on a small pool of threads; every check of decode_container is
// made in the same order and the first fault in index order is the answer. A frame's
// plaintext reaches the staged file only once that frame authenticated, and the staged
// file is handed out only once the whole plaintext matched fileRootHash.

#include <string>

#include "lumra/core/container/inner_header.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/engine/engine_error.h"
#include "lumra/core/engine/engine_options.h"
#include "lumra/core/engine/staged_file.h"
#include "lumra/core/result.h"

namespace lumra::core {

// An opened container: the plaintext staged in its folder but not yet named or synced,
// with what decode_container answers beside the plaintext.
struct OpenedFile {
  StagedFile file;
  InnerHeader header;
  std::string safeName;     // the recorded name, sanitised again: it came from outside
  std::string sniffedMime;  // from the content; the recorded type is not trusted
  bool dangerous = false;   // blocked extension or executable content
};

// Opens the container in the regular file open for reading at `in_fd` with `key` into a
// new staged file in the folder open at `out_dir_fd`. On any failure nothing is left in
// the folder.
[[nodiscard]] Result<OpenedFile, EngineError> open_file(int in_fd, AesKey key, int out_dir_fd,
                                                        const EngineOptions& options = {});

// The inner header of the container in the regular file open for reading at `in_fd`,
// checked as open_file checks it before any frame: the file's size against the outer
// header, then the inner header's seal under `key` and its fields. No frame is read.
[[nodiscard]] Result<InnerHeader, EngineError> open_file_header(int in_fd, AesKey key);

}  // namespace lumra::core
