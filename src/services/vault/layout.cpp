#include "services/vault/layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lumra/core/text/os_error.h"
#include "services/fs/atomic_file.h"
#include "services/fs/home_folder.h"
#include "services/process/spawn.h"

namespace lumra::services {
namespace {

// What the vault's folders are for, in Vietnamese without diacritics; Windows line ends,
// so that every editor the folder may be synced to shows the lines.
constexpr std::string_view kReadmeText =
    "=== LUMRA DRIVE (E2EE Virtual Drive) ===\r\n"
    "\r\n"
    "1. DropToEncrypt\\\r\n"
    "   Keo tha bat ky file nao vao thu muc nay: nhan lumra-core se tu dong\r\n"
    "   ma hoa thanh file .lumra v1 (AES-256-GCM + HKDF-SHA256), luu vao Vault\\\r\n"
    "   va xoa sach ban goc dang ro khoi DropToEncrypt\\.\r\n"
    "\r\n"
    "2. Vault\\\r\n"
    "   Kho chua cac file .lumra da ma hoa dau cuoi san sang gui qua Lumra Chat\r\n"
    "   hoac dong bo len Google Drive / OneDrive.\r\n"
    "\r\n"
    "3. Inbox\\\r\n"
    "   Noi luu cac file ban da tai va giai ma tu Lumra Chat.\r\n";

bool is_folder(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir, where a folder (or a link to one) standing there afterwards counts as made,
// whoever made it. Gives 0 or the error number.
int make_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int error = errno;
  return error != ENOENT && is_folder(path) ? 0 : error;
}

// `path` with every missing parent. The missing ones are found by walking up rather than
// by recursion, so a path of any depth is safe.
int make_folder_tree(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  std::filesystem::path next = path;
  int error = make_folder(next);
  while (error == ENOENT) {
    missing.push_back(next);
    std::filesystem::path parent = next.parent_path();
    if (parent.empty() || parent == next) return error;
    next = std::move(parent);
    error = make_folder(next);
  }
  if (error != 0) return error;
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (const int failed = make_folder(*folder); failed != 0) return failed;
  }
  return 0;
}

}  // namespace

std::filesystem::path vault_root_dir() {
  return home_or_current_folder(std::getenv("HOME")) / "Lumra";
}

Result<void, std::string> ensure_vault_layout(const std::filesystem::path& root) {
  for (const std::string_view folder : {kInboxFolder, kVaultFolder, kDropFolder}) {
    if (const int error = make_folder_tree(root / folder); error != 0) {
      return unexpected(core::os_error_text(error));
    }
  }
  // Whatever stands at the README's name is left alone, a link whose target is gone
  // included: writing through it would create a file wherever it points.
  const std::filesystem::path readme = root / kReadmeName;
  struct stat status {};
  if (::lstat(readme.c_str(), &status) != 0) (void)write_file_atomically(readme, kReadmeText);
  return {};
}

Result<void, std::string> open_vault_folder() {
  const std::filesystem::path root = vault_root_dir();
  if (auto laid_out = ensure_vault_layout(root); !laid_out) return laid_out;
  // The path travels as one argument, untouched by any shell.
  auto opener = spawn_detached({"xdg-open", root.string()});
  if (!opener) return unexpected(std::move(opener.error()));
  return {};
}

}  // namespace lumra::services
