// Listing the vault and the checks a decryption makes before it needs a key, on real
// files in temporary folders.
#include "services/vault/vault_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/folder_contents.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

// Runs list_vault and turns each entry into "name=size", so a whole listing compares as one
// vector; a failed listing is recorded as a test failure and then reads as an empty list.
std::vector<std::string> listed(const fs::path& root) {
  auto entries = services::list_vault(root);
  EXPECT_TRUE(entries.has_value()) << entries.error();
  std::vector<std::string> rows;
  for (const auto& entry : entries.value_or(std::vector<services::VaultEntry>{})) {
    rows.push_back(entry.name + "=" + std::to_string(entry.size));
  }
  return rows;
}

TEST(ListVault, ListsRegularLumraFilesAndLinksToThemInByteOrder) {
  TempDir home;
  const fs::path root = home.path() / "Lumra";
  // A root that does not exist yet lists as empty rather than failing.
  EXPECT_EQ(listed(root), std::vector<std::string>{});
  // The layout was made on the way.
  EXPECT_EQ(names_in(root),
            (std::vector<std::string>{"DropToEncrypt", "Inbox", "README-LUMRA.txt", "Vault"}));

  const fs::path vault = root / "Vault";
  // Only a lowercase ".lumra" ending counts: "x.LUMRA", "x.lumra.key.txt" and "notes.txt" must not
  // appear, while hidden names such as ".lumra" and ".x.lumra" must.
  for (const char* name : {"a.lumra", "B.lumra", "ab.lumra", "10.lumra", "9.lumra", ".lumra",
                           ".x.lumra", "x.LUMRA", "x.lumra.key.txt", "notes.txt"}) {
    write_file(vault / name, "12345");
  }
  write_file(home.path() / "outside", "1234567");
  // A link to a regular file is listed with its target's size, 7 here rather than 5; the dangling
  // link, the link to a folder, the folder and the FIFO are all left out.
  fs::create_symlink(home.path() / "outside", vault / "link.lumra");
  fs::create_symlink(home.path() / "missing", vault / "dangling.lumra");
  fs::create_symlink(home.path(), vault / "folder-link.lumra");
  fs::create_directory(vault / "folder.lumra");
  ASSERT_EQ(::mkfifo((vault / "pipe.lumra").c_str(), 0600), 0);
  // The name holding the raw 0xFF byte is absent from the expected rows.
  write_file(vault / "bad-\xFF.lumra", "1");

  // Byte order puts '.' before digits, digits before uppercase and uppercase before lowercase, so
  // "10" precedes "9" and "B" precedes "a".
  EXPECT_EQ(listed(root),
            (std::vector<std::string>{".lumra=5", ".x.lumra=5", "10.lumra=5", "9.lumra=5",
                                      "B.lumra=5", "a.lumra=5", "ab.lumra=5", "link.lumra=7"}));
}

TEST(ListVault, AVaultThatIsAFileFailsWithTheLayoutsText) {
  TempDir home;
  const fs::path root = home.path() / "Lumra";
  fs::create_directory(root);
  write_file(root / "Vault", "not a folder");
  auto entries = services::list_vault(root);
  ASSERT_FALSE(entries.has_value());
  // Vault exists as a regular file, so making the layout fails with EEXIST; decrypt_vault_file
  // gives the very same text, so it goes through the same layout step first.
  EXPECT_EQ(entries.error(), "File exists (os error 17)");
  EXPECT_EQ(services::decrypt_vault_file(root, "a.lumra").error(), "File exists (os error 17)");
}

TEST(DecryptVaultFile, RefusesBadNamesAndEntriesBeforeAnyKeyIsAskedFor) {
  TempDir home;
  const fs::path root = home.path() / "Lumra";
  // Bad names are refused before the layout is made: nothing on disk is touched.
  for (const char* name :
       {"../x.lumra", ".x.lumra", "x.lumra.key.txt", "x.txt", ".lumra", "a/b.lumra", ""}) {
    EXPECT_EQ(services::decrypt_vault_file(root, name).error(), "invalid vault filename") << name;
  }
  EXPECT_FALSE(fs::exists(root));

  ASSERT_TRUE(services::list_vault(root).has_value());
  const fs::path vault = root / "Vault";
  write_file(home.path() / "elsewhere.lumra", "container");
  fs::create_symlink(home.path() / "elsewhere.lumra", vault / "link.lumra");
  fs::create_directory(vault / "folder.lumra");
  ASSERT_EQ(::mkfifo((vault / "pipe.lumra").c_str(), 0600), 0);
  // One byte over the limit, without writing half a gigabyte.
  const int big = ::open((vault / "big.lumra").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(big, 0);
  // A sparse file one byte past kMaxVaultDecryptBytes; the case below expects its size alone to
  // get it refused.
  ASSERT_EQ(::ftruncate(big, static_cast<off_t>(services::kMaxVaultDecryptBytes + 1)), 0);
  ::close(big);

  const struct {
    const char* name;
    const char* answer;
  } cases[] = {
      {"absent.lumra", "vault file not found: No such file or directory (os error 2)"},
      // A link is refused even though it leads to a regular file: it is never followed.
      {"link.lumra", "vault target is not a regular file"},
      {"folder.lumra", "vault target is not a regular file"},
      // A FIFO would stall a reader that waits for a writer; it is refused at once.
      {"pipe.lumra", "vault target is not a regular file"},
      {"big.lumra", "vault file exceeds 512 MiB in-memory decrypt limit"},
  };
  // Each case has its own fixed error text, and every one is answered without a key.
  for (const auto& c : cases)
    EXPECT_EQ(services::decrypt_vault_file(root, c.name).error(), c.answer) << c.name;
  // No refused case leaves output behind in Inbox.
  EXPECT_EQ(names_in(root / "Inbox"), std::vector<std::string>{});
}

TEST(InboxOutputName, KeepsEveryNameAPlainFileNameInsideInbox) {
  const struct {
    const char* safe_name;
    const char* written;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a..b.txt", "a_b.txt"},
      {"a...b", "a_.b"},
      {"a....b", "a__b"},
      {"dir/sub/name.txt", "name.txt"},
      {"..", "file_001"},
      {"...", "file_001"},
      {"", "file_001"},
  };
  // Only the last path component is kept, each ".." pair read left to right becomes "_" ("a...b"
  // gives "a_.b"), and an empty or all-dot name falls back to "file_001".
  for (const auto& c : cases)
    EXPECT_EQ(services::inbox_output_name(c.safe_name), c.written) << c.safe_name;
}

}  // namespace
}  // namespace lumra::testing_support
