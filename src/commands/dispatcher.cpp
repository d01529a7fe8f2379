/*
 * Routes page invocations by name to the command table. handle_invoke looks the name up, then
 * either answers on the calling thread or hands the invocation to a new counted command thread.
 * Inline commands are answered before handle_invoke returns. Spawned ones are answered later from
 * their own thread, where a std::exception becomes a rejection. An unknown name makes
 * handle_invoke return false and leaves the invocation unanswered.
 */
#include "commands/dispatcher.h"

#include <exception>
#include <memory>
#include <utility>

#include "commands/bootstrap_commands.h"
#include "commands/command_threads.h"
#include "commands/desktop_commands.h"
#include "commands/keystore_commands.h"
#include "commands/transfer_commands.h"
#include "commands/update_commands.h"
#include "commands/vault_commands.h"

namespace lumra::commands {
namespace {

void answer(const shell::Invocation& invocation, const Result<shell::Json, std::string>& result) {
  // A success resolves with its JSON value, null for commands that return nothing; a failure
  // rejects with its text.
  if (result) {
    invocation.resolve(*result);
  } else {
    invocation.reject(result.error());
  }
}

// Each spawned command gets a thread of its own rather than a slot in a pool: a pool
// could deadlock when a command waits on tasks of its own.
void spawn(CommandBody body, shell::Invocation invocation) {
  // Shared ownership keeps the lambda copyable, as std::function requires, and keeps the
  // invocation alive on the thread after this call returns.
  auto owned = std::make_shared<shell::Invocation>(std::move(invocation));
  auto started = start_command_thread([body, owned] {
    // An exception must not take the whole program down with this thread; the call is
    // answered with its text instead.
    try {
      answer(*owned, body(*owned));
    } catch (const std::exception& error) {
      owned->reject(std::string("command failed: ") + error.what());
    }
  });
  // When no thread starts, the count has already been lowered and the call is rejected here, on
  // the calling thread.
  if (!started) owned->reject("failed to spawn thread: " + started.error());
}

}  // namespace

const CommandRow* Dispatcher::find(std::string_view name) const {
  // Names outside the table's length range are refused before any comparison; otherwise the first
  // row with an equal name wins.
  if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return nullptr;
  for (const CommandRow& row : rows_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool Dispatcher::handle_invoke(shell::Invocation invocation) const {
  const CommandRow* row = find(invocation.command());
  if (row == nullptr) return false;
  if (row->runs == Runs::Spawned) {
    spawn(row->body, std::move(invocation));
  } else {
    answer(invocation, row->body(invocation));
  }
  return true;
}

std::span<const CommandRow> command_table() {
  // A static constexpr array, so the returned span stays valid for the whole program.
  static constexpr CommandRow kRows[] = {
      {"lumra_keystore_get", Runs::Inline, keystore_get_command},
      {"lumra_keystore_set", Runs::Inline, keystore_set_command},
      {"lumra_keystore_delete", Runs::Inline, keystore_delete_command},
      {"lumra_verify_bootstrap", Runs::Inline, verify_bootstrap_command},
      {"lumra_open_verified_chat", Runs::Inline, open_verified_chat_command},
      {"lumra_fetch_bootstrap", Runs::Spawned, fetch_bootstrap_command},
      {"lumra_check_update", Runs::Spawned, check_update_command},
      {"lumra_install_update", Runs::Spawned, install_update_command},
      {"lumra_upload_file", Runs::Spawned, upload_file_command},
      {"lumra_download_file", Runs::Spawned, download_file_command},
      {"lumra_desktop_info", Runs::Inline, desktop_info_command},
      {"lumra_drive_open", Runs::Inline, drive_open_command},
      {"lumra_drive_mount", Runs::Inline, drive_mount_command},
      {"lumra_drive_unmount", Runs::Inline, drive_unmount_command},
      {"lumra_list_vault", Runs::Inline, list_vault_command},
      {"lumra_decrypt_vault_file", Runs::Spawned, decrypt_vault_file_command},
      {"lumra_notify", Runs::Inline, notify_command},
      {"lumra_focus_window", Runs::Inline, focus_window_command},
  };
  return kRows;
}

}  // namespace lumra::commands
