// Writing into Inbox, atomic vault writes and secure deletion, on real files in
// temporary folders; write failures come from a real file-size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumra/core/crypto/sha256.h"
#include "lumra/core/text/base64.h"
#include "services/vault/erasure.h"
#include "services/vault/files.h"
#include "support/bytes.h"
#include "support/content.h"
#include "support/exfat_mount.h"
#include "support/failing_folder_sync.h"
#include "support/file_size_limit.h"
#include "support/folder_contents.h"
#include "support/forked_child.h"
#include "support/hung_share.h"
#include "support/private_mount.h"
#include "support/refused_leases.h"
#include "support/sealed_vault_file.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

// Masks with 07777 so setuid, setgid and sticky bits count too, and a comparison with 0600 fails
// if any of them is set.
mode_t permissions_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// Reads what the descriptor's file holds now (at most `limit` bytes), wherever its
// names went.
std::string content_through(int fd, std::size_t limit) {
  struct stat status {};
  // The size comes from the descriptor, not a path, so it is the size of the file it holds even
  // after unlink or rename; pread at offset 0 leaves the descriptor's offset alone, so repeated
  // reads start from the beginning.
  EXPECT_EQ(::fstat(fd, &status), 0);
  std::string content(std::min(static_cast<std::size_t>(status.st_size), limit), '\0');
  EXPECT_EQ(::pread(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  return content;
}

// An open descriptor for reading a file after secure deletion removed its name.
class HeldOpen {
 public:
  // Opened before the deletion, the descriptor keeps the file's data reachable once its name is
  // gone, so a test can see whether zeros landed in it.
  explicit HeldOpen(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  ~HeldOpen() { ::close(fd_); }
  // The default limit reads the whole file; a smaller one reads just a prefix, such as a marker at
  // the start of a huge sparse file.
  [[nodiscard]] std::string content(std::size_t limit = SIZE_MAX) const {
    return content_through(fd_, limit);
  }

 private:
  int fd_;
};

TEST(WriteInboxFile, TakesTheFirstFreeNumberedNameAndReplacesNothing) {
  // Names at the 255-byte limit: a numbered name loses the end of its stem, never a part
  // of a character, and an extension that leaves no room goes with the stem.
  const std::string full = std::string(251, 'a') + ".txt";
  // "ab" plus 124 two-byte characters is 250 bytes; with "c.txt" the name is 255. The numbered
  // stem keeps 246 bytes, since 247 would end inside a character: 246 + " (1)" + ".txt" = 254.
  std::string accented = "ab";
  for (int i = 0; i < 124; ++i) accented += "\xc3\xa9";  // two bytes each
  // The extension after "x" is 254 bytes and leaves no room for a number, so the whole name is the
  // stem: 251 bytes + " (1)" = 255.
  const std::string long_extension = "x." + std::string(253, 'e');
  const std::string bare(255, 'n');
  // For full, 247 + " (1)" + ".txt" = 255 bytes. A name with no dot or only a leading dot, as
  // ".env" and "README", takes the number at its end, "archive.tar.gz" splits only at its last
  // dot, and a gap in the numbers is filled first.
  const struct {
    std::vector<std::string> existing;
    std::string wanted;
    std::string written;
  } cases[] = {
      {{}, "photo.jpg", "photo.jpg"},
      {{"photo.jpg", "photo (1).jpg"}, "photo.jpg", "photo (2).jpg"},
      {{"photo.jpg", "photo (2).jpg"}, "photo.jpg", "photo (1).jpg"},
      {{".env"}, ".env", ".env (1)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"README"}, "README", "README (1)"},
      {{full}, full, std::string(247, 'a') + " (1).txt"},
      {{accented + "c.txt"}, accented + "c.txt", accented.substr(0, 246) + " (1).txt"},
      {{long_extension}, long_extension, long_extension.substr(0, 251) + " (1)"},
      {{bare}, bare, std::string(251, 'n') + " (1)"},
  };
  const std::string content = "decrypted bytes\n";
  for (const auto& test : cases) {
    // A fresh folder per case, so names from one case never collide with the next.
    TempDir inbox;
    for (const std::string& name : test.existing)
      write_file(inbox.path() / name, "earlier " + name);
    auto written = services::write_inbox_file(inbox.path(), test.wanted, bytes_of(content));
    ASSERT_TRUE(written.has_value()) << test.wanted << ": " << written.error();
    EXPECT_EQ(written->name, test.written);
    EXPECT_EQ(written->path, inbox.path() / test.written);
    EXPECT_EQ(read_file(written->path), content);
    // Decrypted plaintext is for the user's eyes only.
    EXPECT_EQ(permissions_of(written->path), 0600u);
    for (const std::string& name : test.existing)
      EXPECT_EQ(read_file(inbox.path() / name), "earlier " + name);
    std::vector<std::string> expected = test.existing;
    expected.push_back(test.written);
    // Sorted to match the order names_in gives, so the folder must hold exactly the old names plus
    // the new one.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(inbox.path()), expected) << "no temporary file may stay behind";
  }
}

TEST(WriteInboxFile, DanglingLinkTakesTheNameAndIsNotWrittenThrough) {
  TempDir dir;
  const fs::path inbox = dir.path() / "Inbox";
  fs::create_directory(inbox);
  // The link points at a name that does not exist; writing through it would create outside.txt.
  fs::create_symlink(dir.path() / "outside.txt", inbox / "note.txt");
  auto written = services::write_inbox_file(inbox, "note.txt", bytes_of("text"));
  ASSERT_TRUE(written.has_value()) << written.error();
  // A dangling link still counts as a taken name.
  EXPECT_EQ(written->name, "note (1).txt");
  EXPECT_FALSE(fs::exists(dir.path() / "outside.txt"));
}

TEST(WriteInboxFile, GivesUpAfterTheLastNumberedName) {
  TempDir inbox;
  write_file(inbox.path() / "a.txt", "");
  for (int n = 1; n <= 9999; ++n)
    write_file(inbox.path() / ("a (" + std::to_string(n) + ").txt"), "");
  auto written = services::write_inbox_file(inbox.path(), "a.txt", bytes_of("late"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "too many filename collisions in Inbox");
  // The count is unchanged, so the failed attempt left nothing behind.
  EXPECT_EQ(names_in(inbox.path()).size(), 10000u);
}

TEST(WriteInboxFile, FailedWriteLeavesNothingThatLooksLikeTheFile) {
  TempDir inbox;
  const std::vector<std::uint8_t> content = random_content(64 * 1024, 1);
  auto written = [&] {
    // The limit is scoped to the lambda, so it covers only this write and the checks below run
    // without it; 64 KiB is far past 4096 bytes, so the write fails with EFBIG.
    const FileSizeLimit limit(4096);
    return services::write_inbox_file(inbox.path(), "report.pdf", content);
  }();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "failed to write decrypted file: File too large (os error 27)");
  EXPECT_TRUE(names_in(inbox.path()).empty());
}

// A name that may not survive a power cut is no saved copy: when the Inbox cannot be
// synced the write fails, and nothing of the file is left, on a stick too.
TEST(WriteInboxFile, AnInboxThatCannotBeSyncedFailsTheWriteAndKeepsNothing) {
  // Folds the result and every entry left in the folder into one string, so one comparison checks
  // both the error and that no name remains.
  const auto attempt = [](const fs::path& inbox) {
    auto written = [&] {
      // The sync failure is in force only during this write.
      const FailingFolderSync failing(inbox);
      return services::write_inbox_file(inbox, "note.txt", bytes_of("text"));
    }();
    std::string report = written ? "written as " + written->name : written.error();
    for (const std::string& name : names_in(inbox)) report += "; entry " + name;
    return report;
  };
  const std::string failed = "failed to write decrypted file: Input/output error (os error 5)";
  TempDir inbox;
  EXPECT_EQ(attempt(inbox.path()), failed);

  const ExfatImage stick;
  const auto answer = stick.run_mounted_at(inbox.path(), [&] { return attempt(inbox.path()); });
  // The stick image may not be mountable here; then the test is skipped, not failed.
  if (const auto why = why_not_run(answer)) GTEST_SKIP() << *why;
  EXPECT_EQ(*answer, failed);
}

TEST(WriteInboxFile, MissingInboxCannotTakeTheFile) {
  TempDir dir;
  auto written = services::write_inbox_file(dir.path() / "Inbox", "a.txt", bytes_of("x"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "failed to create inbox file: No such file or directory (os error 2)");
}

// exFAT, as on a USB stick, has neither hard links nor unnamed files: an Inbox there takes
// files and their numbered names all the same, and a failed write leaves nothing, its hidden
// staged file included.
TEST(WriteInboxFile, WritesIntoAFolderOnAStickWithoutHardLinks) {
  const ExfatImage stick;
  TempDir inbox;
  const auto answer = stick.run_mounted_at(inbox.path(), [&]() -> std::string {
    std::string report;
    // The second write finds note.txt taken and gets the numbered name, the same as in an ordinary
    // folder.
    for (const std::string content : {"first", "second"}) {
      auto written = services::write_inbox_file(inbox.path(), "note.txt", bytes_of(content));
      if (!written) return report + "failed: " + written.error();
      report += written->name + ": " + read_file(written->path) + "; ";
    }
    auto failed = [&] {
      const FileSizeLimit limit(4096);
      return services::write_inbox_file(inbox.path(), "big.bin", random_content(64 * 1024, 2));
    }();
    // The 64 KiB write under a 4096-byte limit must fail, and the entries listed next must be just
    // the two notes.
    report += failed ? "big one written; " : failed.error() + "; ";
    for (const std::string& name : names_in(inbox.path())) report += "entry " + name + "; ";
    return report;
  });
  if (const auto why = why_not_run(answer)) GTEST_SKIP() << *why;
  EXPECT_EQ(*answer,
            "note.txt: first; note (1).txt: second; failed to write decrypted file: File too large "
            "(os error 27); entry note (1).txt; entry note.txt; ");
}

TEST(WriteVaultFileAtomic, ReplacesTheDestinationWholeAndLeavesNoTemporary) {
  TempDir vault;
  const fs::path destination = vault.path() / "notes.txt.lumra";
  // The old content is longer than the new, so a leftover tail would show if the file were
  // rewritten in place rather than replaced whole.
  write_file(destination, "older and longer container");
  ASSERT_TRUE(services::write_vault_file_atomic(destination, bytes_of("new")).has_value());
  EXPECT_EQ(read_file(destination), "new");
  EXPECT_EQ(permissions_of(destination), 0600u);
  EXPECT_EQ(names_in(vault.path()), std::vector<std::string>{"notes.txt.lumra"});
}

TEST(WriteVaultFileAtomic, FailuresLeaveTheOldFileAndNoTemporaryOfTheirOwn) {
  const std::string pid = std::to_string(::getpid());
  const std::vector<std::uint8_t> content = random_content(64 * 1024, 2);
  const struct {
    const char* name;
    // arrange prepares the folder before the write, write makes the call under whatever limit it
    // needs, and left is the sorted list of names that must remain.
    std::function<void(const fs::path& vault)> arrange;
    std::function<Result<void, std::string>(const fs::path& destination)> write;
    std::string error;
    std::vector<std::string> left;
  } cases[] = {
      {"leftover temporary of this process",
       [&](const fs::path& vault) { write_file(vault / (".tmp." + pid + ".a.lumra"), "leftover"); },
       [&](const fs::path& destination) {
         // A file already under the name ".tmp.<pid>.a.lumra" makes creation fail with EEXIST; it
         // is neither reused nor replaced.
         return services::write_vault_file_atomic(destination, content);
       },
       "failed to create temp vault file: File exists (os error 17)",
       {".tmp." + pid + ".a.lumra", "a.lumra"}},
      {"write past the file-size limit",
       [](const fs::path&) {},
       [&](const fs::path& destination) {
         // The limit lasts only for this write; the temporary it cut short must be gone afterward,
         // leaving only a.lumra.
         const FileSizeLimit limit(4096);
         return services::write_vault_file_atomic(destination, content);
       },
       "failed to write temp vault file: File too large (os error 27)",
       {"a.lumra"}},
  };
  for (const auto& test : cases) {
    TempDir vault;
    const fs::path destination = vault.path() / "a.lumra";
    write_file(destination, "old");
    test.arrange(vault.path());
    auto written = test.write(destination);
    ASSERT_FALSE(written.has_value()) << test.name;
    EXPECT_EQ(written.error(), test.error) << test.name;
    // In every case the destination keeps its old bytes.
    EXPECT_EQ(read_file(destination), "old") << test.name;
    EXPECT_EQ(names_in(vault.path()), test.left) << test.name;
  }
  // The leftover belongs to whoever made it and keeps its content.
  TempDir vault;
  const fs::path leftover = vault.path() / (".tmp." + pid + ".b.lumra");
  write_file(leftover, "leftover");
  ASSERT_FALSE(services::write_vault_file_atomic(vault.path() / "b.lumra", content).has_value());
  // The failed creation must not have truncated or rewritten the leftover it ran into.
  EXPECT_EQ(read_file(leftover), "leftover");
}

TEST(WriteVaultFileAtomic, FailedCommitRemovesTheTemporary) {
  TempDir vault;
  const fs::path destination = vault.path() / "a.lumra";
  // A destination that is a folder with something inside cannot be replaced by renaming a file
  // onto it, so the commit fails with EISDIR after the temporary was written.
  fs::create_directories(destination / "inside");
  auto written = services::write_vault_file_atomic(destination, bytes_of("sealed"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "failed to commit vault file: Is a directory (os error 21)");
  // The folder itself remains and no temporary sits beside it.
  EXPECT_EQ(names_in(vault.path()), std::vector<std::string>{"a.lumra"});
}

TEST(SecureDelete, OverwritesASinglyLinkedFileWithZerosThenRemovesIt) {
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
        std::size_t{100 * 1024}, std::size_t{3 * 65536 + 5}}) {
    TempDir dir;
    const fs::path plaintext = dir.path() / "secret.txt";
    const std::vector<std::uint8_t> content = random_content(size, size);
    write_file(plaintext, text_of(content));
    const HeldOpen held(plaintext);
    services::secure_delete_file(plaintext);
    // symlink_status checks the name itself, so a dangling link or any other entry left under it
    // would count.
    EXPECT_FALSE(fs::exists(fs::symlink_status(plaintext))) << size;
    // Read through the descriptor opened before the call: the overwrite reached the file's data
    // before its name went.
    EXPECT_EQ(held.content(), std::string(size, '\0')) << size;
  }
}

TEST(SecureDelete, RemovesEmptyAndOversizedFilesWithoutOverwriting) {
  TempDir dir;
  const fs::path empty = dir.path() / "empty";
  write_file(empty, "");
  services::secure_delete_file(empty);
  EXPECT_FALSE(fs::exists(empty));

  // Sparse, so the test stores only the marker.
  const fs::path oversized = dir.path() / "oversized";
  write_file(oversized, "marker");
  // One byte over kSecureDeleteLimit; the name must go but the marker must survive, so such a file
  // is removed without any overwrite.
  fs::resize_file(oversized, services::kSecureDeleteLimit + 1);
  const HeldOpen held(oversized);
  services::secure_delete_file(oversized);
  EXPECT_FALSE(fs::exists(oversized));
  EXPECT_EQ(held.content(6), "marker");
}

TEST(SecureDelete, NeverOverwritesThroughAnotherName) {
  TempDir dir;
  // A hard link: zeros would reach the other name too, so only this name goes.
  const fs::path dropped = dir.path() / "dropped.txt";
  const fs::path original = dir.path() / "original.txt";
  write_file(original, "the user's only copy");
  fs::create_hard_link(original, dropped);
  services::secure_delete_file(dropped);
  EXPECT_FALSE(fs::exists(dropped));
  // The other name still holds every byte, so no zeros were written.
  EXPECT_EQ(read_file(original), "the user's only copy");

  // A symbolic link is removed itself; its target is never followed.
  const fs::path link = dir.path() / "link.txt";
  fs::create_symlink(original, link);
  services::secure_delete_file(link);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(read_file(original), "the user's only copy");
}

TEST(SecureDelete, FileSwappedInWhileOverwritingIsLeftAlone) {
  TempDir dir;
  const fs::path plaintext = dir.path() / "plain.bin";
  const fs::path replacement = dir.path() / "replacement.bin";
  write_file(plaintext, std::string(32 * 1024 * 1024, 'p'));
  write_file(replacement, "moved in meanwhile");
  const HeldOpen original(plaintext);

  // At the first write of zeros, another file is renamed onto the name.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_MODIFY is raised by a write to the watched file, which here can only be the deletion's own
  // write.
  ASSERT_GE(::inotify_add_watch(watch, plaintext.c_str(), IN_MODIFY), 0);
  std::thread swapper([&] {
    alignas(inotify_event) char event[sizeof(inotify_event) + 256];
    // The read blocks until that event arrives; only then is the replacement renamed onto the
    // name.
    if (::read(watch, event, sizeof event) > 0) fs::rename(replacement, plaintext);
  });
  services::secure_delete_file(plaintext);
  swapper.join();
  ::close(watch);

  // The name now holds the swapped-in file untouched, so the deletion neither removed nor
  // overwrote what took the name meanwhile.
  EXPECT_EQ(read_file(plaintext), "moved in meanwhile");
  // Yet every byte of the original is zero: the overwrite kept going through the file it started
  // on.
  EXPECT_EQ(original.content(), std::string(32 * 1024 * 1024, '\0'));
}

// A file followed by an O_PATH descriptor, which counts as no open of the file and so
// keeps no lease from being granted; its content is read through a fresh open of the
// descriptor, which works after the file's name is gone too.
class FollowedFile {
 public:
  explicit FollowedFile(const fs::path& path) : fd_(::open(path.c_str(), O_PATH | O_CLOEXEC)) {}
  FollowedFile(const FollowedFile&) = delete;
  FollowedFile& operator=(const FollowedFile&) = delete;
  ~FollowedFile() { ::close(fd_); }
  [[nodiscard]] std::string content() const {
    return read_file("/proc/self/fd/" + std::to_string(fd_));
  }

 private:
  int fd_;
};

TEST(EraseSealedPlaintext, ErasesOnlyTheVerySealedBytesThatNoOtherProgramHasOpen) {
  using Outcome = services::SealedErasure;
  const std::string sealed_content = "the content that was sealed";
  // The sealed record is the byte count plus the SHA-256 hex of the content.
  const services::SealedPlaintext sealed{sealed_content.size(),
                                         core::sha256_hex(std::string_view(sealed_content))};
  const struct {
    std::string name;
    // What happens to the name between the sealing and the erasure.
    std::function<void(const fs::path& path, const fs::path& elsewhere)> meanwhile;
    Outcome outcome;
    bool name_stays;
  } cases[] = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, Outcome::Erased, false},
      {"appended",
       [](const fs::path& path, const fs::path&) {
         std::ofstream(path, std::ios::app) << " and a later addition";
       },
       Outcome::NotTheSealed, true},
      // Same size, same modification time: only the bytes tell.
      {"rewritten_with_its_time_put_back",
       [](const fs::path& path, const fs::path&) {
         const auto before = fs::last_write_time(path);
         std::fstream(path, std::ios::in | std::ios::out) << "THE";
         fs::last_write_time(path, before);
       },
       Outcome::NotTheSealed, true},
      {"replaced_by_the_same_bytes",
       [](const fs::path& path, const fs::path& elsewhere) {
         write_file(elsewhere, "the content that was sealed");
         fs::rename(elsewhere, path);
       },
       Outcome::Replaced, true},
      {"hard_linked",
       [](const fs::path& path, const fs::path& elsewhere) {
         fs::create_hard_link(path, elsewhere);
       },
       Outcome::OtherLinks, false},
      {"a_symbolic_link",
       [](const fs::path& path, const fs::path& elsewhere) {
         fs::rename(path, elsewhere);
         fs::create_symlink(elsewhere, path);
       },
       Outcome::Replaced, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    const fs::path path = dir.path() / "dropped.txt";
    const fs::path elsewhere = dir.path() / "elsewhere.txt";
    write_file(path, sealed_content);
    struct stat seen {};
    // The version is taken with lstat before meanwhile runs, so it describes the file as sealed.
    ASSERT_EQ(::lstat(path.c_str(), &seen), 0);
    test.meanwhile(path, elsewhere);
    // Read after meanwhile, so a kept name is compared with what it held right before the erasure.
    const std::string content_before = read_file(path);
    // Opened before the erasure so that zeros can be read after the name is gone.
    const FollowedFile followed(path);

    // Appending changes the size and the rewrite only the hash, both NotTheSealed; the same bytes
    // in a new file, or a symlink, count as Replaced since the version taken before no longer
    // matches; a second hard link gives OtherLinks, which removes only this name.
    EXPECT_EQ(services::erase_sealed_plaintext(path, sealed, services::file_version(seen)).value(),
              test.outcome);
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), test.name_stays);
    if (test.name_stays) {
      EXPECT_EQ(read_file(path), content_before);
    } else if (test.outcome == Outcome::OtherLinks) {
      // With OtherLinks the other name keeps the sealed bytes whole, so no zeros were written.
      EXPECT_EQ(read_file(elsewhere), sealed_content);
    } else {
      // Only a real erasure leaves zeros of the sealed size in the file's data.
      EXPECT_EQ(followed.content(), std::string(sealed_content.size(), '\0'));
    }
  }
}

TEST(EraseSealedPlaintext, LeavesAFileAloneThatAnotherProgramOpensBeforeTheOverwrite) {
  const std::string content = text_of(random_content(64 * 1024 * 1024, 5));
  const services::SealedPlaintext sealed{content.size(),
                                         core::sha256_hex(std::string_view(content))};
  TempDir dir;
  const fs::path path = dir.path() / "dropped.bin";

  // Open for writing all along: no lease can be had.
  write_file(path, content);
  {
    const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The answer is InUse, and the content below stays as written.
    EXPECT_EQ(services::erase_sealed_plaintext(path, sealed).value(),
              services::SealedErasure::InUse);
    ::close(writer);
    EXPECT_EQ(read_file(path), content);
  }

  // Opened while it is hashed under the lease: the lease breaks, which counts as a change.
  std::atomic<bool> done{false};
  std::atomic<bool> broke{false};
  std::thread opener([&] {
    while (!done) {
      // With O_NONBLOCK an open that meets a lease fails with EWOULDBLOCK instead of waiting,
      // which is how the thread knows the lease broke.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == EWOULDBLOCK) {
        broke = true;
        return;
      }
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto erased = services::erase_sealed_plaintext(path, sealed);
  // done stops the thread whether or not it met the lease.
  done = true;
  opener.join();
  ASSERT_TRUE(erased.has_value());
  EXPECT_NE(*erased, services::SealedErasure::Erased);
  // If the thread never met a lease, its opens must have kept one from being granted, so the
  // answer has to be InUse; either way the file is unchanged.
  EXPECT_TRUE(broke || *erased == services::SealedErasure::InUse);
  EXPECT_EQ(read_file(path), content);
}

// Where no lease is granted, the holders are looked for in /proc: a descriptor of another
// process, and a shared writable mapping whose descriptor was closed, which an editor of
// large files or a database may write through at any moment.
TEST(EraseSealedPlaintext, WithoutALeaseAFileAnotherProcessHoldsOpenOrMappedIsLeftAlone) {
  const std::string content = text_of(random_content(256 * 1024, 11));
  const services::SealedPlaintext sealed{content.size(),
                                         core::sha256_hex(std::string_view(content))};
  enum class Hold { Descriptor, SharedMapping };
  for (const Hold hold : {Hold::Descriptor, Hold::SharedMapping}) {
    SCOPED_TRACE(hold == Hold::Descriptor ? "descriptor" : "shared mapping");
    TempDir dir;
    const fs::path path = dir.path() / "mapped.db";
    write_file(path, content);
    auto child = run_in_forked_child([&]() -> std::string {
      // Leases are refused in this child, so the erasure has to look for holders in /proc.
      if (!refuse_leases()) return "this kernel takes no seccomp filter";
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      void* mapping = nullptr;
      if (hold == Hold::SharedMapping) {
        mapping = ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (mapping == MAP_FAILED) return "cannot map the file";
      }
      // Made while the descriptor or mapping is still open here; this process then drops its own,
      // so afterward only the holder has the file.
      ForkedHolder holder;
      if (hold == Hold::SharedMapping) {
        ::munmap(mapping, content.size());
      } else {
        ::close(fd);
      }
      if (!holder.started()) return "cannot fork";
      // What the erasure answered, and whether the file is still there as it was.
      const auto erase = [&] {
        auto erased = services::erase_sealed_plaintext(path, sealed);
        std::string report = !erased                                      ? erased.error()
                             : *erased == services::SealedErasure::InUse  ? "in use"
                             : *erased == services::SealedErasure::Erased ? "erased"
                                                                          : "other";
        // " kept" is added only when the file is still there with its content.
        if (fs::exists(path) && read_file(path) == content) report += " kept";
        return report;
      };
      std::string report = erase() + "; ";
      holder.end();
      // After the holder ends, the second erasure succeeds and the file is gone, giving "in use
      // kept; erased".
      return report + erase();
    });
    ASSERT_TRUE(child) << child.error();
    if (child->output == "this kernel takes no seccomp filter") GTEST_SKIP() << child->output;
    EXPECT_EQ(child->output, "in use kept; erased");
  }
}

// A process that holds a file on a share that stopped answering holds up neither the
// erasure of another file nor the program's end: the check never waits on that share.
TEST(EraseSealedPlaintext, WithoutALeaseAHolderOfAFileOnAHungShareHoldsNothingUp) {
  const std::string content = "sealed beside a hung share";
  const services::SealedPlaintext sealed{content.size(),
                                         core::sha256_hex(std::string_view(content))};
  TempDir dir;
  TempDir share;
  const fs::path path = dir.path() / "dropped.txt";
  write_file(path, content);
  // connection keeps what mount_hung_share returned; a negative value makes the setup fail.
  int connection = -1;
  auto answer = run_with_private_mounts(
      [&] { return (connection = mount_hung_share(share.path())) >= 0; },
      [&]() -> std::string {
        if (!refuse_leases()) return "this kernel takes no seccomp filter";
        // Opening for a path alone asks the share nothing; looking at the file would.
        const int on_share = ::open(share.path().c_str(), O_PATH | O_CLOEXEC);
        if (on_share < 0) return "cannot open the share";
        ForkedHolder holder;
        if (!holder.started()) return "cannot fork";
        // The promise sits in a shared_ptr and path and sealed are copied, so the detached thread
        // still has them if the test returns on a timeout.
        auto done = std::make_shared<std::promise<std::string>>();
        std::future<std::string> erased = done->get_future();
        std::thread([path, sealed, done] {
          auto result = services::erase_sealed_plaintext(path, sealed);
          done->set_value(!result                                      ? result.error()
                          : *result == services::SealedErasure::Erased ? "erased"
                                                                       : "not erased");
        }).detach();
        // Far longer than the look takes; a look that waits on the share waits for good.
        if (erased.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
          return "the check for other holders waits on the share";
        // The file lies beside the share, not on it, so the erasure must finish and say "erased".
        return erased.get();
      },
      private_mount_detail::MountPrivilege::Own);
  if (!answer) GTEST_SKIP() << "this machine lets the test make no mount namespace or FUSE mount";
  if (*answer == "this kernel takes no seccomp filter") GTEST_SKIP() << *answer;
  EXPECT_EQ(*answer, "erased");
  EXPECT_FALSE(fs::exists(path));
}

TEST(EraseSealedPlaintext, RemovesAFileItsOwnerMadeReadOnlyWithoutOverwritingIt) {
  const std::string content = "read-only content";
  const services::SealedPlaintext sealed{content.size(),
                                         core::sha256_hex(std::string_view(content))};
  TempDir dir;
  // Root may write any file; the erasure runs as an ordinary user. The test's own temporary
  // folder may be closed to other users, so the child works from inside the folder.
  constexpr uid_t kNobody = 65534;
  auto child = run_in_forked_child([&]() -> std::string {
    if (::chdir(dir.path().c_str()) != 0) return "cannot enter the folder";
    // Only when running as root is the folder handed to the ordinary user; the group ids are set
    // before the user ids, since after giving up root they could no longer be changed.
    if (::geteuid() == 0 &&
        (::chown(".", kNobody, kNobody) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
         ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      return "cannot become an ordinary user";
    }
    const fs::path path = "read-only.txt";
    write_file(path, content);
    // With write permission gone the file cannot be opened for overwriting, while removing its
    // name needs only the folder.
    fs::permissions(path, fs::perms::owner_read);
    const FollowedFile followed(path);
    auto erased = services::erase_sealed_plaintext(path, sealed);
    if (!erased) return erased.error();
    if (*erased != services::SealedErasure::Erased) return "not erased";
    if (fs::exists(fs::symlink_status(path))) return "still named";
    // The followed content must equal the original, so the name was removed while the bytes were
    // not overwritten.
    return followed.content();
  });
  if (!child) GTEST_SKIP() << child.error();
  EXPECT_EQ(child->output, content);
}

TEST(PartlyZeroedLeftover, IsEveryByteZeroOrTheSealedPlaintextsAtTheSameSize) {
  // Three chunks, so that a difference in a later one counts as much as in the first.
  const std::string original = text_of(random_content(2 * 1024 * 1024 + 8, 7));
  const std::size_t last = original.size() - 1;
  // Copies the original with the bytes at the given offset replaced.
  const auto with = [&](std::size_t at, std::string_view bytes) {
    std::string changed = original;
    changed.replace(at, bytes.size(), bytes);
    return changed;
  };
  const std::string nul(1, '\0');
  const struct {
    std::string name;
    std::string leftover;
    bool partly_zeroed;
  } cases[] = {
      {"whole", original, true},
      {"first half zeroed", with(0, std::string(original.size() / 2, '\0')), true},
      {"scattered zeros", with(5, nul).replace(2 * 1024 * 1024 + 3, 1, nul), true},
      {"all zeros", std::string(original.size(), '\0'), true},
      {"a changed byte in the last chunk", with(last, original[last] == 'X' ? "Y" : "X"), false},
      {"shorter", original.substr(0, last), false},
      {"longer", original + nul, false},
  };
  TempDir dir;
  // seal_vault_file returns the key as base64url text; it is decoded to raw bytes for the check.
  const std::string key_text =
      seal_vault_file(dir.path() / "vault.lumra", original, "original.txt");
  const auto key = core::base64url_decode(key_text);
  ASSERT_TRUE(key.has_value());
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    write_file(dir.path() / "leftover", test.leftover);
    const int leftover = ::open((dir.path() / "leftover").c_str(), O_RDONLY | O_CLOEXEC);
    const int vault = ::open((dir.path() / "vault.lumra").c_str(), O_RDONLY | O_CLOEXEC);
    // A leftover counts only at the sealed size, with every byte either zero or equal to the
    // plaintext's byte at the same offset.
    EXPECT_EQ(services::is_partly_zeroed_leftover(leftover, vault, *key).value(),
              test.partly_zeroed);
    ::close(leftover);
    ::close(vault);
  }
  // No plaintext is written anywhere to compare: the folder holds what it held.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"leftover", "vault.lumra"}));
  // A key that does not open the vault file proves nothing.
  write_file(dir.path() / "leftover", original);
  const int leftover = ::open((dir.path() / "leftover").c_str(), O_RDONLY | O_CLOEXEC);
  const int vault = ::open((dir.path() / "vault.lumra").c_str(), O_RDONLY | O_CLOEXEC);
  const std::vector<std::uint8_t> other_key(32, 7);
  // A wrong key yields false, not an error.
  EXPECT_FALSE(services::is_partly_zeroed_leftover(leftover, vault, other_key).value());
  ::close(leftover);
  ::close(vault);
}

TEST(SecureDelete, MissingPathsFifosAndFoldersAreHarmless) {
  TempDir dir;
  // A missing path returns quietly.
  services::secure_delete_file(dir.path() / "never-there");

  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  services::secure_delete_file(fifo);
  // The FIFO's name is removed all the same.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fifo)));

  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  write_file(folder / "kept", "kept");
  services::secure_delete_file(folder);
  // A folder is left in place with what it holds.
  EXPECT_EQ(read_file(folder / "kept"), "kept");
}

}  // namespace
}  // namespace lumra::testing_support
