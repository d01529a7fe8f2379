/*
 * Maps the keystore commands onto the keystore service. Each command takes its string arguments
 * from the invocation, stops at the first refusal and answers that refusal's text, and turns a
 * service failure into the failure's message. Success answers null, except a get that found a
 * secret, which answers its text.
 */
#include "commands/keystore_commands.h"

#include <cstring>

#include "lumra/core/text/byte_view.h"
#include "services/keystore/keystore.h"

namespace lumra::commands {
namespace {

// Zeroes a secret text in place when the command is done with it, so no copy of ours
// lingers in freed memory.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  // explicit_bzero is used so that the zeroing is not dropped as a store nothing reads afterward.
  ~WipeOnExit() { explicit_bzero(text_.data(), text_.size()); }

 private:
  std::string& text_;
};

}  // namespace

Result<shell::Json, std::string> keystore_get_command(const shell::Invocation& invocation) {
  auto account = invocation.take_string("account");
  if (!account) return unexpected(std::move(account.error()));
  auto secret = services::keystore_get(*account);
  if (!secret) return unexpected(secret.error().message());
  // An empty optional inside a successful result means no entry for the account, and that answers
  // null.
  if (!*secret) return nullptr;
  return shell::Json(std::string(core::text_of((*secret)->span())));
}

Result<shell::Json, std::string> keystore_set_command(const shell::Invocation& invocation) {
  auto account = invocation.take_string("account");
  if (!account) return unexpected(std::move(account.error()));
  auto secret = invocation.take_string("secret");
  if (!secret) return unexpected(std::move(secret.error()));
  // Declared once both arguments are taken, so the wipe runs on every return below, including a
  // failed store.
  const WipeOnExit wipe(*secret);
  if (auto stored = services::keystore_set(*account, *secret); !stored) {
    return unexpected(stored.error().message());
  }
  return nullptr;
}

Result<shell::Json, std::string> keystore_delete_command(const shell::Invocation& invocation) {
  auto account = invocation.take_string("account");
  if (!account) return unexpected(std::move(account.error()));
  if (auto deleted = services::keystore_delete(*account); !deleted) {
    return unexpected(deleted.error().message());
  }
  return nullptr;
}

}  // namespace lumra::commands
