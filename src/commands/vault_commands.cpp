/*
 * Answers the vault commands by calling the vault service on the vault's root folder and shaping
 * its results as JSON. A service error passes through unchanged as the command's error text.
 */
#include "commands/vault_commands.h"

#include "lumra/core/text/utf8.h"
#include "services/vault/layout.h"
#include "services/vault/vault_access.h"

namespace lumra::commands {

Result<shell::Json, std::string> list_vault_command(const shell::Invocation&) {
  auto entries = services::list_vault(services::vault_root_dir());
  if (!entries) return unexpected(std::move(entries.error()));
  shell::Json list = shell::Json::array();
  for (const services::VaultEntry& entry : *entries) {
    shell::Json row = shell::Json::object();
    row["name"] = entry.name;
    // Each entry becomes a {name, sizeBytes} object, kept in the order the service listed it.
    row["sizeBytes"] = entry.size;
    list.push_back(std::move(row));
  }
  return list;
}

Result<shell::Json, std::string> decrypt_vault_file_command(const shell::Invocation& invocation) {
  auto filename = invocation.take_string("filename");
  if (!filename) return unexpected(std::move(filename.error()));
  auto decrypted = services::decrypt_vault_file(services::vault_root_dir(), *filename);
  if (!decrypted) return unexpected(std::move(decrypted.error()));
  shell::Json info = shell::Json::object();
  info["filename"] = decrypted->name;
  // A filesystem path may hold bytes that are not valid UTF-8, which JSON text cannot carry.
  info["savedPath"] = core::ensure_utf8(decrypted->path.string());
  info["sizeBytes"] = decrypted->size;
  return info;
}

}  // namespace lumra::commands
