// What the start-up pass over interrupted erasures may remove in DropToEncrypt: only a
// record this program wrote, a regular file of this user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "services/vault/erasure.h"
#include "services/vault/layout.h"
#include "support/folder_contents.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

// A user that owns nothing here.
constexpr uid_t kOtherUser = 65534;

TEST(InterruptedErasure, LeavesAloneWhatIsNoRecordOfThisUser) {
  TempDir home;
  const fs::path root = home.path() / "Lumra";
  ASSERT_TRUE(services::ensure_vault_layout(root).has_value());
  const fs::path drop = root / services::kDropFolder;
  write_file(home.path() / "elsewhere.txt", "kept");
  // None of them has its plaintext beside it: a record of this program's would go.
  const std::string own = ".lumra-erase-0000000000000001.record";
  const std::string linked = ".lumra-erase-0000000000000002.record";
  const std::string foreign = ".lumra-erase-0000000000000003.record";
  write_file(drop / own, "");
  fs::create_symlink(home.path() / "elsewhere.txt", drop / linked);
  std::vector<std::string> kept = {linked};
  // Only root can give a file away.
  write_file(drop / foreign, "");
  if (::chown((drop / foreign).c_str(), kOtherUser, kOtherUser) == 0) {
    kept.push_back(foreign);
  } else {
    fs::remove(drop / foreign);
  }

  std::vector<std::string> lines;
  for (const std::string& entry : names_in(drop)) {
    ASSERT_TRUE(services::is_erasure_record(entry)) << entry;
    EXPECT_TRUE(services::finish_interrupted_erasure(
        root, entry, home.path() / "keyrings", services::ErasureOrigin::EarlierRun,
        [&](std::string_view line) { lines.emplace_back(line); }));
  }
  EXPECT_EQ(names_in(drop), kept);
  EXPECT_EQ(read_file(home.path() / "elsewhere.txt"), "kept");
  EXPECT_EQ(lines, std::vector<std::string>{});
}

}  // namespace
}  // namespace lumra::testing_support
