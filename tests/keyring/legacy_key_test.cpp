// Moving legacy key files into the throwaway keyring of scripts/with-desktop-session:
// the key file goes only once the key read back from the keyring opens its vault file.
#include "services/vault/legacy_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/keystore/keystore.h"
#include "services/vault/names.h"
#include "support/bare_session_bus.h"
#include "support/folder_contents.h"
#include "support/throwaway_keyring.h"
#include "support/vault_worker.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

// Each vault file gets a unique name. keys_ maps that name to the key text the file was sealed
// with, which the tests compare against the keyring and the migration result.
class LegacyKey : public ThrowawayKeyringTest {
 protected:
  // A vault file of this test alone, sealed over `content`, and its key file holding
  // `key_file_text` (the vault file's own key and a line break when empty).
  std::string vault_file_with_key(const std::string& content, std::string key_file_text = {}) {
    std::string name = unique("vault") + ".lumra";
    // The keyring account is derived from the vault file name. It is registered for cleanup before
    // migration can store anything under it.
    remove_afterwards(services::vault_key_account(name));
    const SealedSample sample = seal_sample(content, "original.txt");
    write_file(vault_.vault() / name, sample.bytes);
    write_file(key_path(name), key_file_text.empty() ? sample.key_text + "\n" : key_file_text);
    keys_[name] = sample.key_text;
    return name;
  }

  fs::path key_path(const std::string& name) const { return vault_.vault() / (name + ".key.txt"); }

  // Folds the three outcomes of a get into one string, so a single EXPECT_EQ can tell an error, an
  // absent entry and a stored key apart.
  std::string stored(const std::string& name) const {
    auto secret = services::keystore_get(services::vault_key_account(name));
    if (!secret) return "keyring failed: " + secret.error().message();
    if (!secret->has_value()) return "no entry";
    return std::string(core::text_of((*secret)->span()));
  }

  TempVault vault_;
  std::map<std::string, std::string> keys_;
};

TEST_F(LegacyKey, MovesAWorkingKeyIntoTheKeyringAndRemovesTheKeyFile) {
  const std::string name = vault_file_with_key("sealed long ago");
  // Migration returns the key bytes. Encoding them back to base64url must give exactly the text
  // the file was sealed with.
  auto migrated = services::migrate_legacy_key(vault_.vault(), name);
  ASSERT_TRUE(migrated.has_value()) << migrated.error();
  EXPECT_EQ(core::base64url_encode(migrated->span()), keys_[name]);
  // The 43 characters, without the key file's line break.
  EXPECT_EQ(stored(name), keys_[name]);
  EXPECT_FALSE(fs::exists(key_path(name)));
  EXPECT_EQ(open_with_stored_key(vault_.vault(), name), "sealed long ago");
}

TEST_F(LegacyKey, AKeyringEntryThatOpensTheFileIsKeptAndOneThatDoesNotIsReplaced) {
  // The keyring already holds the working key: only the key file goes.
  const std::string kept = vault_file_with_key("kept");
  // Here the existing entry already opens the file. Migration keeps it and removes only the key
  // file.
  ASSERT_TRUE(services::keystore_set(services::vault_key_account(kept), keys_[kept]));
  auto answer = services::migrate_legacy_key(vault_.vault(), kept);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_FALSE(fs::exists(key_path(kept)));
  EXPECT_EQ(stored(kept), keys_[kept]);

  // The keyring holds the key of another file: the legacy key takes its place.
  const std::string replaced = vault_file_with_key("replaced");
  // Stores the key of the "kept" file under this account. It does not open this file, so migration
  // must overwrite it, and the file must then open with the stored key.
  ASSERT_TRUE(services::keystore_set(services::vault_key_account(replaced), keys_[kept]));
  answer = services::migrate_legacy_key(vault_.vault(), replaced);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_FALSE(fs::exists(key_path(replaced)));
  EXPECT_EQ(open_with_stored_key(vault_.vault(), replaced), "replaced");
}

// Each case writes a key file that migration must refuse. Both the key file and the keyring must
// be left as they were.
TEST_F(LegacyKey, EveryRefusalKeepsTheKeyFileAndLeavesTheKeyringAlone) {
  const std::string other = vault_file_with_key("another file");
  // Sealed only to supply a well-formed 32-byte key that belongs to no vault file here. Decoding
  // it succeeds, so only the decrypt check can reject it.
  const SealedSample unrelated = seal_sample("x", "x");
  // The "other" file exists only to supply a valid key text for padded_key. short_key is valid
  // base64url, but it decodes to 31 bytes, one short of 32.
  const struct {
    std::string label;
    std::string key_file_text;
    std::string error;
  } cases[] = {
      {"key_of_another_file", unrelated.key_text,
       "decrypt verification failed during migration (keeping .key.txt): inner header "
       "authentication failed"},
      {"padded_key", keys_[other] + "=", "invalid base64url key"},
      {"short_key", core::base64url_encode(std::vector<std::uint8_t>(31, 7)),
       "fileKey must be exactly 32 bytes"},
      {"not_utf8", "\xff\xfe",
       "failed to read legacy key file: stream did not contain valid UTF-8"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    const std::string name = vault_file_with_key("content", test.key_file_text);
    auto answer = services::migrate_legacy_key(vault_.vault(), name);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), test.error);
    // The key file must be byte-for-byte unchanged. These texts are non-empty, so no line break
    // was added.
    EXPECT_EQ(read_file(key_path(name)), test.key_file_text);
    // "no entry" shows that the failed check happened before anything was written to the keyring.
    EXPECT_EQ(stored(name), "no entry");
  }
}

TEST_F(LegacyKey, OnlyRegularFilesAreTakenAndLinksAreNotFollowed) {
  const std::string name = vault_file_with_key("linked");
  // The real key file is moved outside the vault folder and replaced by a symlink to it. The key
  // is valid, yet the link must be refused and left in place.
  const fs::path real_key = vault_.root() / "real-key.txt";
  fs::rename(key_path(name), real_key);
  fs::create_symlink(real_key, key_path(name));
  auto answer = services::migrate_legacy_key(vault_.vault(), name);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "legacy key target is not a regular file");
  EXPECT_TRUE(fs::is_symlink(key_path(name)));
  EXPECT_EQ(stored(name), "no entry");

  // A missing key file is an error that names the expected file, the vault name plus ".key.txt".
  answer = services::migrate_legacy_key(vault_.vault(), "absent.lumra");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            "legacy key file not found (absent.lumra.key.txt): No such file or directory (os "
            "error 2)");

  // The vault file itself is a symlink here, and its key file must survive the refusal.
  const std::string linked_vault = vault_file_with_key("vault file linked");
  fs::rename(vault_.vault() / linked_vault, vault_.root() / "elsewhere.lumra");
  fs::create_symlink(vault_.root() / "elsewhere.lumra", vault_.vault() / linked_vault);
  answer = services::migrate_legacy_key(vault_.vault(), linked_vault);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "vault target is not a regular file");
  EXPECT_TRUE(fs::exists(key_path(linked_vault)));
}

TEST_F(LegacyKey, VaultFilesAboveTheVerifyLimitKeepTheirKeyFile) {
  const std::string name = vault_file_with_key("grown");
  // Sparse: the test stores none of it.
  fs::resize_file(vault_.vault() / name, services::kMigrationVerifyLimit + 1);
  auto answer = services::migrate_legacy_key(vault_.vault(), name);
  ASSERT_FALSE(answer.has_value());
  // The message states the limit as 512 MiB.
  EXPECT_EQ(answer.error(), "vault file exceeds 512 MiB migration verify limit (keeping .key.txt)");
  EXPECT_TRUE(fs::exists(key_path(name)));
}

TEST_F(LegacyKey, WithoutAKeyringTheKeyFileStays) {
  const BareSessionBus bare;
  ASSERT_TRUE(bare.running());
  // Sealed in a child as well, so this process stays single-threaded for the fork.
  const SealedSample sample = seal_sample("kept", "kept.txt");
  write_file(vault_.vault() / "a.lumra", sample.bytes);
  // This key file has no trailing line break, unlike the fixture's default.
  write_file(key_path("a.lumra"), sample.key_text);
  auto answer = with_session_bus(bare.address(), [&] {
    auto migrated = services::migrate_legacy_key(vault_.vault(), "a.lumra");
    return migrated ? std::string("migrated") : migrated.error();
  });
  // As in the keystore tests, failing to run the child means skipping, not failing.
  if (!answer) GTEST_SKIP() << answer.error();
  EXPECT_EQ(*answer,
            "OS keyring unavailable during migration (keeping .key.txt): Platform secure storage "
            "failure: The name org.freedesktop.secrets was not provided by any .service files");
  // The key file must be unchanged after the keyring proves unavailable.
  EXPECT_EQ(read_file(key_path("a.lumra")), sample.key_text);
}

// Starts a worker over a vault holding a good key file, a bad one, and an unrelated .key.txt, plus
// a file in the drop folder. The worker must handle all of them while it keeps running.
TEST_F(LegacyKey, TheWorkerMigratesAtStartLogsFailuresAndGoesOnWatching) {
  const std::string good = vault_file_with_key("good");
  const SealedSample unrelated = seal_sample("x", "x");
  const std::string bad = vault_file_with_key("bad", unrelated.key_text);
  // Not a vault file's key file: passed over.
  write_file(vault_.vault() / "notes.key.txt", "whatever");
  const std::string dropped = unique("dropped") + ".txt";
  // The drop-folder file becomes a vault file named with ".lumra" appended. Its keyring account is
  // registered for cleanup in advance.
  remove_afterwards(services::vault_key_account(dropped + ".lumra"));
  write_file(vault_.drop() / dropped, "dropped after");

  RunningWorker worker(vault_.root());
  // The worker is stopped only once it has taken in the dropped file, which proves it was still
  // watching after the startup migration.
  EXPECT_TRUE(poll_until([&] { return !fs::exists(vault_.drop() / dropped); }));
  worker.stop();

  EXPECT_FALSE(fs::exists(key_path(good)));
  EXPECT_EQ(open_with_stored_key(vault_.vault(), good), "good");
  EXPECT_TRUE(fs::exists(key_path(bad)));
  EXPECT_TRUE(fs::exists(vault_.vault() / "notes.key.txt"));
  EXPECT_EQ(open_with_stored_key(vault_.vault(), dropped + ".lumra"), "dropped after");
  // Exactly one log line is expected: the bad key's failure. The good migration and the skipped
  // notes.key.txt add no lines.
  EXPECT_EQ(worker.lines(),
            std::vector<std::string>{"legacy migration error for " + bad +
                                     ": decrypt verification failed during migration (keeping "
                                     ".key.txt): inner header authentication failed"});
}

}  // namespace
}  // namespace lumra::testing_support
