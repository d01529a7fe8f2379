// Choosing a free vault file name asks the Vault folder and the keyring, here the
// throwaway one of scripts/with-desktop-session.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "services/keystore/keystore.h"
#include "services/vault/names.h"
#include "support/bare_session_bus.h"
#include "support/folder_contents.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

// The throwaway keyring is shared by every test process, so names come from unique().
class ChooseVaultName : public ThrowawayKeyringTest {};

// A name counts as taken if it exists in Vault or if its key account is set. The first free one is
// given, numbered " (n)" before the extension.
TEST_F(ChooseVaultName, TakesTheFirstNameFreeOnDiskAndInTheKeyring) {
  // Stems unique to this process, since the keyring is shared by every test process.
  const std::string notes = unique("notes");
  // This stem has no extension, so the number goes at the end: "Makefile (1).lumra".
  const std::string makefile = unique("Makefile");
  // Each row gives the dropped name, what already stands in Vault and in the keyring, and the name
  // expected. For example, notes.txt is on disk and notes (1).txt is keyed, so notes (2).txt.lumra
  // is chosen.
  const struct {
    std::string source;
    std::vector<std::string> files;  // already in Vault
    std::vector<std::string> keyed;  // names whose key account is already taken
    std::string chosen;
    // Defaults to empty so the first five rows can leave it out. A dangling link blocks its name
    // just as a file does, as the last row expects.
    std::vector<std::string> dangling = {};  // symbolic links in Vault that lead nowhere
  } cases[] = {
      {notes + ".txt", {}, {}, notes + ".txt.lumra"},
      {notes + ".txt", {notes + ".txt.lumra"}, {}, notes + " (1).txt.lumra"},
      {notes + ".txt", {}, {notes + ".txt.lumra"}, notes + " (1).txt.lumra"},
      {notes + ".txt",
       {notes + ".txt.lumra"},
       {notes + " (1).txt.lumra"},
       notes + " (2).txt.lumra"},
      {makefile, {makefile + ".lumra"}, {}, makefile + " (1).lumra"},
      {notes + ".txt", {}, {}, notes + " (1).txt.lumra", {notes + ".txt.lumra"}},
  };
  // Each row gets a fresh folder, so files from earlier rows never block a name.
  for (const auto& test : cases) {
    TempDir vault;
    for (const std::string& name : test.files) write_file(vault.path() / name, "sealed");
    for (const std::string& name : test.dangling) {
      fs::create_symlink(vault.path() / "nowhere", vault.path() / name);
    }
    // remove_afterwards registers each account for cleanup, so it goes even if an assertion fails
    // partway.
    for (const std::string& name : test.keyed) {
      ASSERT_TRUE(
          services::keystore_set(remove_afterwards(services::vault_key_account(name)), "key")
              .has_value());
    }
    auto chosen = services::choose_vault_name(vault.path(), test.source);
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    EXPECT_EQ(chosen->name, test.chosen);
    EXPECT_EQ(chosen->path, vault.path() / test.chosen);
    // Nothing is reserved.
    EXPECT_EQ(names_in(vault.path()).size(), test.files.size() + test.dangling.size());
    // Keys are deleted per row, so each row sees only the keys it set itself.
    for (const std::string& name : test.keyed)
      ASSERT_TRUE(services::keystore_delete(services::vault_key_account(name)));
  }
}

// Without a secrets service on the bus, no name is chosen, because its key would have nowhere to
// be kept.
TEST_F(ChooseVaultName, RefusesWithoutAKeyringToKeepTheKeyIn) {
  const BareSessionBus bare;
  ASSERT_TRUE(bare.running());
  TempDir vault;
  // The lambda gives the chosen name or the error text. A failure to switch buses at all comes
  // back as an error and skips the test.
  auto answer = with_session_bus(bare.address(), [&] {
    auto chosen = services::choose_vault_name(vault.path(), "a.txt");
    return chosen ? chosen->name : chosen.error();
  });
  if (!answer) GTEST_SKIP() << answer.error();
  EXPECT_EQ(*answer,
            "OS keyring unavailable; refused to encrypt a.txt without secure key storage: Platform "
            "secure storage "
            "failure: The name org.freedesktop.secrets was not provided by any .service files");
}

}  // namespace
}  // namespace lumra::testing_support
