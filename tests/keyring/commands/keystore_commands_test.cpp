// The three keystore commands through the program's own dispatcher, against the
// throwaway keyring of scripts/with-desktop-session.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "shell/invocation.h"
#include "support/throwaway_keyring.h"

namespace lumra::testing_support {
namespace {

using shell::Json;

// The answer of an inline command, given before the dispatcher returns.
shell::Answer call(const std::string& command, Json arguments) {
  // The answer is filled by the responder's callback. It stays empty if the dispatcher did not
  // answer before returning.
  std::optional<shell::Answer> answer;
  // The callback captures `answer` by reference, so this helper suits only inline commands, which
  // answer before handle_invoke returns.
  auto responder = std::make_shared<shell::Responder>(
      command, [&](shell::Answer given) { answer = std::move(given); });
  // The program's real command table, so these calls reach the same keystore commands a page does.
  const commands::Dispatcher dispatcher(commands::command_table());
  EXPECT_TRUE(dispatcher.handle_invoke(
      shell::Invocation(command, "main", std::move(arguments), nullptr, responder)));
  EXPECT_TRUE(answer.has_value()) << command;
  // A missing answer has already failed the test above; the placeholder lets the caller's checks
  // run on and report too.
  return answer.value_or(shell::Answer{false, "no answer"});
}

// The JSON text is compared exactly, so any escaping of a secret is checked down to the byte.
void expect_answer(const shell::Answer& answer, bool ok, const Json& value) {
  EXPECT_EQ(answer.ok, ok) << answer.json;
  EXPECT_EQ(answer.json, value.dump());
}

class KeystoreCommands : public ThrowawayKeyringTest {};

TEST_F(KeystoreCommands, GetSetAndDeleteAnswerWithTheSecretOrNull) {
  const std::string account = fresh_account();
  // A quote, a backslash, a newline, "</script>" and U+2028 all need escaping in JSON or inside a
  // page, and must come back unchanged.
  const std::string secret = "quote \" backslash \\ line\nbreak </script> \u2028";
  expect_answer(call("lumra_keystore_get", {{"account", account}}), true, nullptr);
  expect_answer(call("lumra_keystore_set", {{"account", account}, {"secret", "first"}}), true,
                nullptr);
  expect_answer(call("lumra_keystore_get", {{"account", account}}), true, "first");
  expect_answer(call("lumra_keystore_set", {{"account", account}, {"secret", secret}}), true,
                nullptr);
  expect_answer(call("lumra_keystore_get", {{"account", account}}), true, secret);
  // An account with a trailing blank is a different account; names are not trimmed.
  expect_answer(call("lumra_keystore_get", {{"account", account + " "}}), true, nullptr);
  expect_answer(call("lumra_keystore_delete", {{"account", account}}), true, nullptr);
  // Deleting a missing entry still succeeds with null, so deletes can be repeated.
  expect_answer(call("lumra_keystore_delete", {{"account", account}}), true, nullptr);
  expect_answer(call("lumra_keystore_get", {{"account", account}}), true, nullptr);
  // An empty secret is stored and read back as "", which is distinct from the null of a missing
  // entry.
  expect_answer(call("lumra_keystore_set", {{"account", account}, {"secret", ""}}), true, nullptr);
  expect_answer(call("lumra_keystore_get", {{"account", account}}), true, "");
}

TEST_F(KeystoreCommands, RefusedArgumentsTouchNothing) {
  const std::string account = fresh_account();
  expect_answer(call("lumra_keystore_set", {{"account", account}}), false,
                "invalid args `secret` for command `lumra_keystore_set`: command "
                "lumra_keystore_set missing required "
                "key secret");
  // Both values are wrong, but only `account` is named, since arguments are checked in order.
  expect_answer(call("lumra_keystore_set", {{"account", 7}, {"secret", 8}}), false,
                "invalid args `account` for command `lumra_keystore_set`: invalid type: integer "
                "`7`, expected a "
                "string");
  expect_answer(
      call("lumra_keystore_get", Json::object()), false,
      "invalid args `account` for command `lumra_keystore_get`: command lumra_keystore_get missing "
      "required key account");
  // Null is not taken as absent for a required string.
  expect_answer(call("lumra_keystore_delete", {{"account", nullptr}}), false,
                "invalid args `account` for command `lumra_keystore_delete`: invalid type: null, "
                "expected a string");
  // None of the refused calls stored anything under the account.
  expect_answer(call("lumra_keystore_get", {{"account", account}}), true, nullptr);
}

TEST_F(KeystoreCommands, LockedKeyringRejectsEachCommandAndChangesNothing) {
  // An empty path means the collection could not be made, and failure() tells why.
  PasswordCollection collection;
  ASSERT_FALSE(collection.path().empty()) << collection.failure();
  const std::string account = fresh_account();
  // The item is stored outside the commands, with the secret "foreign".
  store_foreign_item(account, collection.path().c_str());
  ASSERT_TRUE(collection.lock()) << collection.failure();

  // Every command gets the same error text while the collection is locked.
  const Json text =
      "Couldn't access platform secure storage: the keyring holding the entry is locked";
  expect_answer(call("lumra_keystore_get", {{"account", account}}), false, text);
  // The refused set must leave the old secret in place, which the final get confirms.
  expect_answer(call("lumra_keystore_set", {{"account", account}, {"secret", "replacement"}}),
                false, text);
  expect_answer(call("lumra_keystore_delete", {{"account", account}}), false, text);

  ASSERT_TRUE(collection.unlock()) << collection.failure();
  // After unlocking, the entry reads back as it was stored, so neither the set nor the delete
  // changed it.
  expect_answer(call("lumra_keystore_get", {{"account", account}}), true, "foreign");
}

}  // namespace
}  // namespace lumra::testing_support
