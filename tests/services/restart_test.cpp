// The restart after an installed update, from a program whose executable was replaced or
// removed while it ran.
#include "services/update/restart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/folder_contents.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

// A program that, once started, appends the path it was started as to `record`.
void write_recording_program(const fs::path& path, const fs::path& record) {
  write_file(path, "#!/bin/sh\necho \"$0\" >> '" + record.string() + "'\n");
  fs::permissions(path, fs::perms::owner_all);
}

TEST(RestartAfterUpdate, StartsTheNewExecutableAtTheRunningPathElseTheInstalledOne) {
  struct Case {
    const char* name;
    bool replaced;           // a new executable renamed over the running one; else removed
    bool installed;          // a program at the installed path
    const char* started_as;  // "running" or "installed"; none: nothing starts
  };
  const Case cases[] = {
      {"replaced_by_rename", true, true, "running"},
      {"removed", false, true, "installed"},
      {"removed_and_nothing_installed", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir folder;
    const fs::path bin = folder.path() / "bin";
    const fs::path system = folder.path() / "usr-bin";
    fs::create_directories(bin);
    fs::create_directories(system);
    const fs::path running = bin / "lumra-desktop";
    const fs::path installed = system / "lumra-desktop";
    const fs::path record = folder.path() / "started";
    fs::copy_file(LUMRA_RESTART_PROBE, running);
    std::string replacement = "-";
    if (c.replaced) {
      replacement = (bin / "lumra-desktop.dpkg-new").string();
      write_recording_program(replacement, record);
    }
    if (c.installed) write_recording_program(installed, record);

    const std::optional<std::string> output =
        run_program({running.string(), replacement, installed.string()});
    ASSERT_TRUE(output);
    // The started program has ended by now: it held the probe's output open until then.
    if (c.started_as == nullptr) {
      EXPECT_TRUE(output->starts_with("failed: no program to start is at " + running.string() +
                                      " or at " + installed.string()))
          << *output;
      EXPECT_FALSE(fs::exists(record));
      continue;
    }
    EXPECT_EQ(*output, "started\n");
    const fs::path expected = std::string(c.started_as) == "running" ? running : installed;
    EXPECT_EQ(read_file(record), expected.string() + "\n");
  }
}

TEST(RestartAfterUpdate, ReportsAnAppImageThatCannotStart) {
  const TempDir folder;
  const fs::path image = folder.path() / "Lumra.AppImage";
  write_file(image, "not runnable");
  const auto started = services::start_updated_program({services::PackageKind::AppImage, image},
                                                       folder.path() / "none");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "cannot start " + image.string() + ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace lumra::testing_support
