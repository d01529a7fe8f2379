#include "services/transfer/download_folders.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>
#include <vector>

#include "lumra/core/engine/live_temporaries.h"
#include "lumra/core/engine/staged_file.h"
#include "lumra/core/engine/unique_fd.h"
#include "lumra/core/text/os_error.h"
#include "lumra/core/text/split.h"
#include "services/fs/atomic_file.h"
#include "services/fs/home_folder.h"
#include "services/fs/private_folder.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;

// Each folder ends with a NUL byte, which no path holds; a path may hold line breaks.
constexpr char kEnd = '\0';
// What the longest list takes: its folders at the longest path Linux opens.
constexpr std::size_t kMaxListBytes = kMaxRememberedDownloadFolders * (PATH_MAX + 1);

// The folders of the list, newest first; none when it cannot be read. A list cut short
// loses its last, unended folder.
std::vector<std::string> read_folders(const fs::path& list_file) {
  std::vector<std::string> folders;
  auto text = read_regular_file(list_file, kMaxListBytes);
  if (!text) return folders;
  std::vector<std::string_view> pieces = core::split(*text, kEnd);
  pieces.pop_back();
  for (const std::string_view piece : pieces) {
    if (folders.size() == kMaxRememberedDownloadFolders) break;
    if (!piece.empty()) folders.emplace_back(piece);
  }
  return folders;
}

std::string list_text(const std::vector<std::string>& folders) {
  std::string text;
  for (const std::string& folder : folders) {
    text += folder;
    text += kEnd;
  }
  return text;
}

// The folder holding the list, locked for one change of it.
Result<core::UniqueFd, std::string> lock_list_folder(const fs::path& list_file) {
  auto folder = open_private_folder(list_file.parent_path());
  if (!folder) return folder;
  while (::flock(folder->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return unexpected(core::os_error_text(errno));
  }
  return folder;
}

// An absolute path of plain steps, as a resolved path is.
bool is_plain_absolute(const fs::path& path) {
  if (!path.is_absolute()) return false;
  return std::none_of(path.begin(), path.end(),
                      [](const fs::path& step) { return step == "." || step == ".."; });
}

// The folder at `path`, opened without following a symbolic link anywhere on the way: a
// folder that was moved and replaced by a link since it was remembered is not the one
// the list means. The C library has no wrapper for openat2.
core::UniqueFd open_folder_without_links(const fs::path& path) {
  if (!is_plain_absolute(path)) return core::UniqueFd();
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return core::UniqueFd(
      static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

}  // namespace

fs::path download_folders_file(const char* home) {
  return program_state_folder(home) / "download-folders";
}

Result<void, std::string> remember_download_folder(const fs::path& list_file,
                                                   const fs::path& folder) {
  std::error_code error;
  const std::string resolved = fs::canonical(folder, error).string();
  if (error) return unexpected(core::os_error_text(error.value()));
  auto locked = lock_list_folder(list_file);
  if (!locked) return unexpected(std::move(locked.error()));
  std::vector<std::string> folders = read_folders(list_file);
  if (!folders.empty() && folders.front() == resolved) return {};
  // A folder used again moves to the front, so that a full list forgets the folder used
  // longest ago rather than the one just used.
  std::erase(folders, resolved);
  folders.insert(folders.begin(), resolved);
  if (folders.size() > kMaxRememberedDownloadFolders) folders.resize(kMaxRememberedDownloadFolders);
  return write_file_atomically(list_file, list_text(folders));
}

void remove_download_leftovers(const fs::path& list_file) {
  for (const std::string& folder : read_folders(list_file)) {
    const core::UniqueFd opened = open_folder_without_links(folder);
    if (opened) {
      core::remove_leftovers(opened.get(), core::TemporaryKind::File,
                             core::StagedFile::is_hidden_name);
    }
  }
}

}  // namespace lumra::services
