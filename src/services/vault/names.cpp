#include "services/vault/names.h"

#include <sys/stat.h>

#include <cstring>
#include <iterator>

#include "lumra/core/container/error.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/text/base64.h"
#include "lumra/core/text/utf8.h"
#include "services/keystore/keystore.h"

namespace lumra::services {
namespace {

constexpr std::string_view kVaultExtension = ".lumra";

// The name's own text as one path component: no separator, no parent step, no NUL.
bool is_single_component(std::string_view name) {
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  const std::filesystem::path path(name);
  return std::distance(path.begin(), path.end()) == 1 && path.filename() == name;
}

// `source_name` as a vault file name may carry it: the vault's name check refuses a "\",
// a ".." and a leading ".", and a trailing "." would make ".." before ".lumra". Only names
// that check would refuse change.
std::string vault_name_source(std::string_view source_name) {
  std::string name;
  for (const char c : source_name) {
    if (c == '.' && name.ends_with('.')) continue;
    name += c == '\\' ? '_' : c;
  }
  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return std::string(core::kFallbackFileName);
  name.erase(name.find_last_not_of('.') + 1);
  return name.substr(first);
}

// A cut name keeps an extension only up to this length, as the container's own names do;
// anything longer is no file type a program goes by.
constexpr std::size_t kMaxKeptExtensionBytes = 16;

// True when `name` is free in the Vault folder and in the keyring.
Result<bool, std::string> is_free_vault_name(const std::filesystem::path& vault_folder,
                                             const std::string& name,
                                             std::string_view source_name) {
  // Any entry takes the name, a dangling link included: the vault file is committed
  // without replacing, which would fail there for good.
  struct stat status {};
  if (::lstat((vault_folder / name).c_str(), &status) == 0) return false;
  auto key = keystore_get(vault_key_account(name));
  if (!key) {
    return unexpected("OS keyring unavailable; refused to encrypt " + std::string(source_name) +
                      " without secure key storage: " + key.error().message());
  }
  return !key->has_value();
}

}  // namespace

NameParts split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered_name(NameParts parts, int n) {
  return std::string(parts.stem) + " (" + std::to_string(n) + ")" + std::string(parts.extension);
}

std::string vault_key_account(std::string_view vault_file_name) {
  return "vault:" + std::string(vault_file_name);
}

Result<void, std::string> validate_vault_file_name(std::string_view name) {
  const bool valid = name.size() > kVaultExtension.size() && !name.starts_with('.') &&
                     name.ends_with(kVaultExtension) && is_single_component(name);
  if (!valid) return unexpected(std::string("invalid vault filename"));
  return {};
}

Result<core::SecretBytes, std::string> parse_vault_key(std::string_view text) {
  auto decoded = core::base64url_decode(core::trim_white_space(text));
  if (!decoded) return unexpected(std::string("invalid base64url key"));
  core::SecretBytes key(*decoded);
  // An empty vector has no buffer, and explicit_bzero takes none.
  if (!decoded->empty()) explicit_bzero(decoded->data(), decoded->size());
  if (key.size() != core::kAesKeyBytes)
    return unexpected(core::ContainerError::plain(core::ContainerError::Kind::KeyLength).message());
  return key;
}

std::string candidate_name(std::string_view wanted_name, int n, std::string_view suffix) {
  const NameParts parts = split_name(wanted_name);
  std::string whole =
      (n == 0 ? std::string(wanted_name) : numbered_name(parts, n)) + std::string(suffix);
  if (whole.size() <= core::kMaxFileNameBytes) return whole;
  const NameParts kept =
      parts.extension.size() <= kMaxKeptExtensionBytes ? parts : NameParts{wanted_name, {}};
  const std::string tail = (n == 0 ? std::string() : " (" + std::to_string(n) + ")") +
                           std::string(kept.extension) + std::string(suffix);
  // A cut that ends in "." would make ".." with the "." after it, and one that ends in a
  // space would double the space before the number.
  const std::string_view stem =
      core::trim_end_if(core::truncate_to_bytes(kept.stem, core::kMaxFileNameBytes - tail.size()),
                        core::is_white_space_or_dot);
  // A stem of blanks cuts to nothing, which would hide the name behind its extension.
  return std::string(stem.empty() ? core::kFallbackFileName : stem) + tail;
}

std::string vault_name_candidate(std::string_view source_name, int n) {
  return candidate_name(vault_name_source(source_name), n, kVaultExtension);
}

Result<VaultName, std::string> choose_vault_name(const std::filesystem::path& vault_folder,
                                                 std::string_view source_name) {
  for (int n = 0; n <= kMaxNameCollisions; ++n) {
    std::string candidate = vault_name_candidate(source_name, n);
    auto free = is_free_vault_name(vault_folder, candidate, source_name);
    if (!free) return unexpected(std::move(free.error()));
    if (*free) {
      std::filesystem::path path = vault_folder / candidate;
      return VaultName{std::move(candidate), std::move(path)};
    }
  }
  return unexpected("too many filename collisions in Vault for " + std::string(source_name));
}

}  // namespace lumra::services
