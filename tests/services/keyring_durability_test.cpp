// Where the keyring daemon keeps its files, and putting them on disk.
#include "services/keystore/keyring_durability.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace lumra::testing_support {
namespace {

TEST(KeyringFolder, IsInTheUsersDataFolderWhereTheKeyringDaemonKeepsIt) {
  const struct {
    const char* data_home;
    const char* home;
    std::string folder;
  } cases[] = {
      {"/data", "/home/u", "/data/keyrings"},
      {nullptr, "/home/u", "/home/u/.local/share/keyrings"},
      {"", "/home/u", "/home/u/.local/share/keyrings"},
      // The daemon keeps its files under a relative data folder too, from its working
      // directory.
      {"data", "/home/u", "data/keyrings"},
      {"./data/x", nullptr, "./data/x/keyrings"},
      {"\xff", "/home/u", "/home/u/.local/share/keyrings"},
      {nullptr, nullptr, ""},
      {nullptr, "relative", ""},
      {nullptr, "/home/\xff", ""},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(services::keyring_folder(test.data_home, test.home).string(), test.folder)
        << (test.data_home ? test.data_home : "(unset)") << " "
        << (test.home ? test.home : "(unset)");
  }
}

TEST(MakeKeyringDurable, SyncsTheKeyringsFileSystemOrEverythingWithoutIt) {
  const TempDir folder;
  EXPECT_EQ(services::make_keyring_durable(folder.path()).value(),
            services::KeyringSync::FileSystem);
  EXPECT_EQ(services::make_keyring_durable(folder.path() / "gone").value(),
            services::KeyringSync::Everything);
  EXPECT_EQ(services::make_keyring_durable({}).value(), services::KeyringSync::Everything);
}

}  // namespace
}  // namespace lumra::testing_support
