/*
 * Checks that a vault file, as the disk now holds it, opens to a given sealed plaintext.
 * read_back_fault parses the key from the keyring and opens the file without following a link. It
 * drops the file's cached pages, then compares the inner header's size and root hash with the
 * sealed ones. Last, it runs every frame through open_vault_frames and throws the chunks away.
 */
#include "services/vault/read_back.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <utility>
#include <vector>

#include "lumra/core/crypto/constant_time.h"
#include "lumra/core/engine/open_file.h"
#include "lumra/core/text/byte_view.h"
#include "lumra/core/text/os_error.h"
#include "services/fs/regular_file.h"
#include "services/keystore/keystore.h"
#include "services/vault/names.h"

namespace lumra::services {

// Offset 0 and length 0 name the whole file, and a refusal of the advice is not an error.
void forget_cached_pages(int fd) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

Result<void, core::EngineError> open_vault_frames(int vault_fd, core::InnerHeader header,
                                                  core::AesKey key,
                                                  const core::ChunkSink& take_chunk) {
  struct stat vault {};
  if (::fstat(vault_fd, &vault) != 0) {
    return unexpected(core::EngineError::input(core::ContainerError::os_error(errno)));
  }
  // The frames end the file, which open_file_header found no longer than its headers say.
  std::vector<std::uint64_t> frame_at;
  // The frames are laid end to end up to the file's end. With a 1000-byte file and frame sizes 300
  // and 200, the first frame starts at 500 and the second at 800.
  std::uint64_t at = static_cast<std::uint64_t>(vault.st_size);
  for (const std::uint64_t size : header.chunkFrameSizes) at -= size;
  for (const std::uint64_t size : header.chunkFrameSizes) {
    frame_at.push_back(at);
    at += size;
  }
  const auto next_frame =
      [&](std::uint32_t index, std::span<std::uint8_t> room,
          const core::FrameArrival&) -> Result<std::size_t, core::ContainerError> {
    // The count read is handed back as it is; a failed read becomes an Io error.
    auto read = read_at(vault_fd, room, frame_at[index]);
    if (!read) {
      return unexpected(
          core::ContainerError::with_text(core::ContainerError::Kind::Io, read.error()));
    }
    return *read;
  };
  return core::open_frame_stream(std::move(header), key, next_frame, take_chunk);
}

Result<std::optional<std::string>, std::string> read_back_fault(
    const std::filesystem::path& vault_folder, std::string_view vault_name,
    const SealedPlaintext& sealed) {
  using Fault = std::optional<std::string>;
  auto stored = keystore_get(vault_key_account(vault_name));
  if (!stored) return unexpected(stored.error().message());
  // A missing or unusable key is a fault of this vault file, not a failure to look.
  if (!stored->has_value()) return Fault("the keyring holds no key for it");
  auto key_bytes = parse_vault_key(core::text_of((*stored)->span()));
  const auto key = key_bytes ? core::as_aes_key(key_bytes->span()) : std::nullopt;
  if (!key) return Fault("the keyring holds no valid key for it");
  auto file = open_regular_file(vault_folder / vault_name, SymlinkPolicy::Refuse);
  if (!file) return unexpected(std::move(file.error()));
  // The pages are dropped before the header is read, so the header also comes from the disk where
  // the file system allows.
  forget_cached_pages(file->fd.get());
  // An input-side error, such as a failed read, proves nothing and becomes the error; a
  // content-side one is the fault.
  const auto refused = [](const core::EngineError& error) -> Result<Fault, std::string> {
    if (error.side == core::EngineError::Side::Input) return unexpected(error.message());
    return Fault(error.message());
  };
  auto header = core::open_file_header(file->fd.get(), *key);
  if (!header) return refused(header.error());
  // The frames are checked against the header's fileRootHash as they are opened, so a
  // header that names the sealed hash and size makes the plaintext exactly the sealed one.
  if (header->originalSize != sealed.size ||
      !core::constant_time_equal(header->fileRootHash, sealed.sha256_hex)) {
    return Fault("it holds another file");
  }
  auto opened = open_vault_frames(
      file->fd.get(), std::move(*header), *key,
      [](std::uint32_t, std::span<const std::uint8_t>) -> Result<void, core::ContainerError> {
        return {};
      });
  if (!opened) return refused(opened.error());
  return Fault();
}

}  // namespace lumra::services
