// The keystore against a real Secret Service: the throwaway gnome-keyring of
// scripts/with-desktop-session, a locked keyring of its own, and buses without one.
#include "services/keystore/keystore.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <vector>

#include "lumra/core/text/byte_view.h"
#include "support/bare_session_bus.h"
#include "support/run_program.h"
#include "support/throwaway_keyring.h"

namespace lumra::testing_support {
namespace {

using services::KeyringError;

// Maps a keyring error and an absent entry alike to nullopt, but the EXPECT_TRUE fails the test on
// an error first. Its streamed message is evaluated only when the expectation fails, so error() is
// called only when there is no value.
std::optional<std::string> stored(const std::string& account) {
  auto secret = services::keystore_get(account);
  EXPECT_TRUE(secret.has_value()) << secret.error().message();
  if (!secret || !*secret) return std::nullopt;
  return std::string(core::text_of((*secret)->span()));
}

class Keystore : public ThrowawayKeyringTest {};

// Each account is set five times in a row, so every set after the first must replace the one
// entry; a second item for the account would make the next get fail as ambiguous, which the
// EXPECT_EQ would report.
TEST_F(Keystore, StoresReplacesAndRemovesOneSecretPerAccount) {
  // The empty secret must come back as "" rather than nullopt, so an empty value stays distinct
  // from no entry. The last one is 64 * 1024 = 65536 bytes.
  const std::string secrets[] = {
      "s3cret",
      "",
      "quotes \" and a backslash \\ over\ntwo lines\twith a tab",
      "Unicode: h\u00e9llo w\u00f6rld \u2014 \u65e5\u672c\u8a9e \U0001F511",
      std::string(64 * 1024, 'k'),
  };
  // The accounts carry a colon-separated path, spaces with non-ASCII letters, and a 2000-character
  // suffix.
  const std::string accounts[] = {
      fresh_account(),
      fresh_account(":vault:notes.txt.lumra"),
      fresh_account(" with spaces and \u00fcml\u00e4uts "),
      fresh_account(std::string(2000, 'a')),
  };
  for (const std::string& account : accounts) {
    // Each account starts with no entry, which rules out leftovers from an earlier run.
    EXPECT_EQ(stored(account), std::nullopt);
    for (const std::string& secret : secrets) {
      ASSERT_TRUE(services::keystore_set(account, secret).has_value());
      // Only the first 40 characters go into the failure message, so the 2000-character account
      // does not flood the output.
      EXPECT_EQ(stored(account), secret) << account.substr(0, 40);
    }
    // After the delete, the get must report absence rather than an error.
    ASSERT_TRUE(services::keystore_delete(account).has_value());
    EXPECT_EQ(stored(account), std::nullopt);
    // Nothing stored is nothing to remove, and no error.
    EXPECT_TRUE(services::keystore_delete(account).has_value());
  }
}

TEST_F(Keystore, SecretsMayHoldNulCharacters) {
  const std::string account = fresh_account();
  // The length 12 is needed: built from the literal alone, the string would stop at the NUL and
  // hold only "before", which is 6 characters.
  const std::string secret("before\0after", 12);
  ASSERT_TRUE(services::keystore_set(account, secret).has_value());
  EXPECT_EQ(stored(account), secret);
}

// Account names are compared exactly, with no trimming or case folding. A trailing space and a
// change of case each address a separate entry.
TEST_F(Keystore, AccountsThatDifferInOneCharacterAreTwoEntries) {
  const std::string account = fresh_account("acct");
  const std::string spaced = remove_afterwards(account + " ");
  // Swaps the last four characters, where the test expects the "acct" suffix, for "Acct".
  const std::string upper = remove_afterwards(account.substr(0, account.size() - 4) + "Acct");
  ASSERT_TRUE(services::keystore_set(account, "plain").has_value());
  // This is checked before `spaced` is stored, so a trailing space must not reach the "plain"
  // entry.
  EXPECT_EQ(stored(spaced), std::nullopt);
  ASSERT_TRUE(services::keystore_set(spaced, "spaced").has_value());
  ASSERT_TRUE(services::keystore_set(upper, "upper").has_value());
  EXPECT_EQ(stored(account), "plain");
  EXPECT_EQ(stored(spaced), "spaced");
  EXPECT_EQ(stored(upper), "upper");
}

// Another client finds the entry by the service name and the account as user name.
TEST_F(Keystore, EntryIsFoundByServiceAndUserName) {
  const std::string account = fresh_account();
  ASSERT_TRUE(services::keystore_set(account, "shared with other clients").has_value());
  EXPECT_EQ(
      run_program({"secret-tool", "lookup", "service", "chat.lumra.desktop", "username", account}),
      "shared with other clients");
}

// A second item with the same attributes in the default collection makes the account match two
// items. Get, set and delete must then all refuse with Ambiguous rather than pick one.
TEST_F(Keystore, AccountMatchedBySeveralItemsIsAmbiguous) {
  const std::string account = fresh_account();
  ASSERT_TRUE(services::keystore_set(account, "ours").has_value());
  store_foreign_item(account, SECRET_COLLECTION_DEFAULT);

  const std::string prefix =
      "Entry is matched by 2 credentials: [/org/freedesktop/secrets/collection/login/";
  auto secret = services::keystore_get(account);
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().kind, KeyringError::Kind::Ambiguous);
  EXPECT_TRUE(secret.error().message().starts_with(prefix)) << secret.error().message();
  auto replaced = services::keystore_set(account, "which one?");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().message().starts_with(prefix));
  auto removed = services::keystore_delete(account);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().message().starts_with(prefix));

  GError* error = nullptr;
  // libsecret with a null schema clears every item matching the attributes in one call, bypassing
  // the keystore, which refuses. Afterwards the account reads as absent again.
  EXPECT_TRUE(secret_password_clearv_sync(nullptr, attributes(account).get(), nullptr, &error));
  EXPECT_EQ(stored(account), std::nullopt);
}

TEST_F(Keystore, AccountsTheBusCannotCarryAreRefusedBeforeAnyRequest) {
  // Holds a lone 0xff byte, which is not valid UTF-8, and an embedded NUL; the latter needs the
  // explicit length 10. All three operations must give the same validation text.
  for (const std::string& account :
       {std::string("bad \xff byte"), std::string("nul\0inside", 10)}) {
    const std::string text =
        "Attribute username is invalid: must be UTF-8 text without NUL characters";
    auto secret = services::keystore_get(account);
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error().message(), text);
    EXPECT_EQ(services::keystore_set(account, "x").error().message(), text);
    EXPECT_EQ(services::keystore_delete(account).error().message(), text);
  }
}

// The item lives in a separate collection that is then locked. Every operation must report the
// lock instead of treating the entry as missing.
TEST_F(Keystore, LockedKeyringIsNoAccessNeverAMissingEntry) {
  PasswordCollection collection;
  ASSERT_FALSE(collection.path().empty()) << collection.failure();
  const std::string account = fresh_account();
  store_foreign_item(account, collection.path().c_str());
  ASSERT_TRUE(collection.lock()) << collection.failure();

  // Unlocking needs the keyring's prompt, which cannot show here: the item stays locked.
  const std::string text =
      "Couldn't access platform secure storage: the keyring holding the entry is locked";
  auto secret = services::keystore_get(account);
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().message(), text);
  EXPECT_EQ(services::keystore_set(account, "replacement").error().message(), text);
  EXPECT_EQ(services::keystore_delete(account).error().message(), text);

  // After unlocking, the value is still "foreign". The refused set neither overwrote it nor added
  // a second item, which would have made this get ambiguous.
  ASSERT_TRUE(collection.unlock()) << collection.failure();
  EXPECT_EQ(stored(account), "foreign");
}

// Each operation's text, one per line, in a child whose session bus is `address`.
std::string texts_on_bus(const std::string& address, const std::string& account) {
  // Runs the three operations in sequence on the other bus and records one line each, either a
  // success word or the error text.
  auto texts = with_session_bus(address, [&] {
    std::string lines;
    auto secret = services::keystore_get(account);
    lines += (secret ? "got an answer" : secret.error().message()) + "\n";
    auto set = services::keystore_set(account, "x");
    lines += (set ? "stored" : set.error().message()) + "\n";
    auto deleted = services::keystore_delete(account);
    lines += (deleted ? "deleted" : deleted.error().message()) + "\n";
    return lines;
  });
  // An error here means the child could not be run, not a keystore failure; the caller turns it
  // into a skip.
  if (!texts) return "skipped: " + texts.error();
  return *texts;
}

// Covers two cases: a bus that has no Secret Service, and an address whose socket does not exist.
// Each operation on each must fail with the same line.
TEST_F(Keystore, WithoutASecretServiceEveryOperationFailsWithTheKeyringsText) {
  const BareSessionBus bare;
  ASSERT_TRUE(bare.running());
  TempDir nowhere;
  const struct {
    std::string address;
    std::string line;
  } cases[] = {
      {bare.address(),
       "Platform secure storage failure: The name org.freedesktop.secrets was not provided by any "
       ".service files"},
      {"unix:path=" + (nowhere.path() / "no-bus").string(),
       "Platform secure storage failure: Could not connect: No such file or directory"},
  };
  const std::string account = fresh_account();
  for (const auto& test : cases) {
    const std::string texts = texts_on_bus(test.address, account);
    // GTEST_SKIP returns from the whole test, so the remaining cases and the final check are also
    // skipped.
    if (texts.starts_with("skipped: ")) GTEST_SKIP() << texts;
    EXPECT_EQ(texts, test.line + "\n" + test.line + "\n" + test.line + "\n") << test.address;
  }
  // The real keyring saw none of it.
  EXPECT_EQ(stored(account), std::nullopt);
}

}  // namespace
}  // namespace lumra::testing_support
