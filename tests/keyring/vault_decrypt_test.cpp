// Decrypting vault files into Inbox with their keys from the throwaway keyring of
// scripts/with-desktop-session: the plaintext arrives whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lumra/core/crypto/random.h"
#include "lumra/core/text/base64.h"
#include "lumra/core/text/byte_view.h"
#include "services/keystore/keystore.h"
#include "services/vault/names.h"
#include "services/vault/vault_access.h"
#include "support/exfat_mount.h"
#include "support/file_size_limit.h"
#include "support/folder_contents.h"
#include "support/sealed_vault_file.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

class VaultDecrypt : public ThrowawayKeyringTest {
 protected:
  void SetUp() override {
    ThrowawayKeyringTest::SetUp();
    ASSERT_TRUE(services::list_vault(root_).has_value());
  }

  // A vault file of a name no other test uses, sealed from `plaintext`; its key is stored
  // under `stored_key`, or the right key when that is empty.
  std::string vault_file(const std::string& plaintext, const std::string& original_name,
                         std::optional<std::string> stored_key = std::string()) {
    const std::string name = unique("vault") + ".lumra";
    const std::string key = seal_vault_file(root_ / "Vault" / name, plaintext, original_name);
    const std::string account = remove_afterwards(services::vault_key_account(name));
    if (stored_key) {
      EXPECT_TRUE(services::keystore_set(account, stored_key->empty() ? key : *stored_key));
    }
    return name;
  }

  [[nodiscard]] std::vector<std::string> inbox() const { return names_in(root_ / "Inbox"); }

  TempDir home_;
  fs::path root_ = home_.path() / "Lumra";
};

TEST_F(VaultDecrypt, WritesThePlaintextUnderTheRecordedNameReadableByTheUserAlone) {
  // More than one chunk, so the engine's frames are joined in order.
  std::string plaintext(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < plaintext.size(); ++i)
    plaintext[i] = static_cast<char>((i * 131) % 251);
  const std::string name = vault_file(plaintext, "report.pdf");

  auto first = services::decrypt_vault_file(root_, name);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->name, "report.pdf");
  EXPECT_EQ(first->path, root_ / "Inbox" / "report.pdf");
  EXPECT_EQ(first->size, plaintext.size());
  EXPECT_EQ(read_file(first->path), plaintext);
  struct stat status {};
  ASSERT_EQ(::stat(first->path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // Again: a second copy beside the first, which stays as it was; the vault file stays.
  auto second = services::decrypt_vault_file(root_, name);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->name, "report (1).pdf");
  EXPECT_EQ(read_file(second->path), plaintext);
  EXPECT_EQ(inbox(), (std::vector<std::string>{"report (1).pdf", "report.pdf"}));
  EXPECT_TRUE(fs::exists(root_ / "Vault" / name));
}

// A file sealed while keys lay beside the vault files: its key moves into the keyring on
// the first decryption, and the key file goes once the keyring's copy opened the file.
TEST_F(VaultDecrypt, ALegacyKeyFileIsMovedIntoTheKeyringFirst) {
  const std::string name = unique("legacy") + ".lumra";
  const std::string key = seal_vault_file(root_ / "Vault" / name, "old secret", "old.txt");
  const std::string account = remove_afterwards(services::vault_key_account(name));
  const fs::path key_file = root_ / "Vault" / (name + ".key.txt");
  write_file(key_file, key + "\n");

  auto first = services::decrypt_vault_file(root_, name);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(read_file(first->path), "old secret");
  EXPECT_FALSE(fs::exists(key_file));
  auto stored = services::keystore_get(account);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(core::text_of((*stored)->span()), key);

  auto second = services::decrypt_vault_file(root_, name);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->name, "old (1).txt");
}

TEST_F(VaultDecrypt, NamesFromTheContainerStayPlainFileNamesAndAnEmptyFileIsWritten) {
  for (const auto& [recorded, written] :
       std::vector<std::pair<std::string, std::string>>{{"a..b.txt", "a_b.txt"},
                                                        {"../../etc/passwd", "passwd"},
                                                        {"...", "file_001"},
                                                        {"empty.txt", "empty.txt"}}) {
    const std::string plaintext = recorded == "empty.txt" ? "" : "content of " + recorded;
    auto decrypted = services::decrypt_vault_file(root_, vault_file(plaintext, recorded));
    ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
    EXPECT_EQ(decrypted->name, written) << recorded;
    EXPECT_EQ(decrypted->size, plaintext.size());
    EXPECT_EQ(read_file(root_ / "Inbox" / written), plaintext);
  }
}

TEST_F(VaultDecrypt, AMissingWrongOrMalformedKeyLeavesNothingInInbox) {
  const std::string wrong_key = core::base64url_encode(core::random_bytes(32));
  const std::string missing = vault_file("secret", "a.txt", std::nullopt);
  const struct {
    std::string name;
    std::string answer;
  } cases[] = {
      {missing, "missing encryption key in OS keyring for " + missing},
      {vault_file("secret", "a.txt", wrong_key),
       "decrypt failed: inner header authentication failed"},
      {vault_file("secret", "a.txt", "not base64url!"), "invalid base64url key"},
      {vault_file("secret", "a.txt", core::base64url_encode(core::random_bytes(16))),
       "fileKey must be exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    auto decrypted = services::decrypt_vault_file(root_, c.name);
    ASSERT_FALSE(decrypted.has_value()) << c.name;
    EXPECT_EQ(decrypted.error(), c.answer);
    // Not even a hidden temporary file is left.
    EXPECT_EQ(inbox(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(VaultDecrypt, AContainerDamagedAfterItsHeaderLeavesNothingInInbox) {
  const std::string plaintext(2 * 1024 * 1024 + 5, 'x');
  const std::string name = vault_file(plaintext, "big.txt");
  // Flip one byte in the last frame: the first frames open and are written before the
  // damage is found, and all of it must go again.
  std::string container = read_file(root_ / "Vault" / name);
  container[container.size() - 20] ^= 0x01;
  write_file(root_ / "Vault" / name, container);

  auto decrypted = services::decrypt_vault_file(root_, name);
  ASSERT_FALSE(decrypted.has_value());
  EXPECT_TRUE(decrypted.error().starts_with("decrypt failed: ")) << decrypted.error();
  EXPECT_EQ(inbox(), std::vector<std::string>{});
}

TEST_F(VaultDecrypt, AFullDiskLeavesNothingInInbox) {
  const std::string name = vault_file(std::string(300000, 'q'), "large.txt");
  Result<services::DecryptedFile, std::string> decrypted;
  {
    const FileSizeLimit limit(100000);
    decrypted = services::decrypt_vault_file(root_, name);
  }
  ASSERT_FALSE(decrypted.has_value());
  EXPECT_EQ(decrypted.error(), "failed to write decrypted file: File too large (os error 27)");
  EXPECT_EQ(inbox(), std::vector<std::string>{});
}

// exFAT, as on a USB stick, has neither hard links nor unnamed files: an Inbox there takes
// the plaintext under its name and a numbered one all the same, and a container damaged
// after its header leaves nothing, its hidden staged file included.
TEST_F(VaultDecrypt, DecryptsIntoAnInboxOnAStickWithoutHardLinks) {
  const ExfatImage stick;
  // More than one chunk, so that frames are written before the damage is found.
  const std::string plaintext(2 * 1024 * 1024 + 5, 'p');
  const std::string whole = unique("stick") + ".lumra";
  const std::string damaged = unique("damaged") + ".lumra";
  const std::string whole_key = seal_vault_file(root_ / "Vault" / whole, plaintext, "report.pdf");
  const std::string damaged_key = seal_vault_file(root_ / "Vault" / damaged, plaintext, "x.pdf");
  std::string container = read_file(root_ / "Vault" / damaged);
  container[container.size() - 20] ^= 0x01;
  write_file(root_ / "Vault" / damaged, container);
  const std::string whole_account = remove_afterwards(services::vault_key_account(whole));
  const std::string damaged_account = remove_afterwards(services::vault_key_account(damaged));

  const auto answer = stick.run_mounted_at(root_ / "Inbox", [&]() -> std::string {
    // The keyring is first asked here: its client's threads would rule out the fork.
    if (!services::keystore_set(whole_account, whole_key) ||
        !services::keystore_set(damaged_account, damaged_key)) {
      return "the keyring refused the keys";
    }
    std::string report;
    for (int round = 0; round < 2; ++round) {
      auto decrypted = services::decrypt_vault_file(root_, whole);
      if (!decrypted) return report + "failed: " + decrypted.error();
      report +=
          decrypted->name + (read_file(decrypted->path) == plaintext ? " whole; " : " differs; ");
    }
    report += services::decrypt_vault_file(root_, damaged) ? "damaged one written; "
                                                           : "damaged one refused; ";
    for (const std::string& name : inbox()) report += "entry " + name + "; ";
    return report;
  });
  if (const auto why = why_not_run(answer)) GTEST_SKIP() << *why;
  EXPECT_EQ(*answer,
            "report.pdf whole; report (1).pdf whole; damaged one refused; entry report (1).pdf; "
            "entry report.pdf; ");
}

}  // namespace
}  // namespace lumra::testing_support
