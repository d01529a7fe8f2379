// A dropped file whose name is blank up to its extension, sealed by the drop-folder
// worker against the throwaway keyring of scripts/with-desktop-session: its vault file
// has a visible name that the vault lists and decrypts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/vault/names.h"
#include "services/vault/vault_access.h"
#include "support/folder_contents.h"
#include "support/throwaway_keyring.h"
#include "support/vault_worker.h"

namespace lumra::testing_support {
namespace {

class BlankName : public ThrowawayKeyringTest {};

TEST_F(BlankName, IsSealedUnderAVisibleNameThatTheVaultListsAndDecrypts) {
  const TempVault vault;
  // 255 bytes: with ".lumra" the stem must be cut, and a cut stem of blanks is nothing.
  const std::string name = std::string(251, ' ') + ".txt";
  const std::string sealed_as = "file_001.txt.lumra";
  remove_afterwards(services::vault_key_account(sealed_as));
  write_file(vault.drop() / name, "under a blank name");

  RunningWorker worker(vault.root());
  EXPECT_TRUE(poll_until([&] { return names_in(vault.drop()).empty(); }));
  worker.stop();
  EXPECT_EQ(worker.lines(), std::vector<std::string>{});

  auto listed = services::list_vault(vault.root());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, sealed_as);
  auto decrypted = services::decrypt_vault_file(vault.root(), sealed_as);
  ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
  EXPECT_EQ(read_file(decrypted->path), "under a blank name");
}

}  // namespace
}  // namespace lumra::testing_support
