// The real program started without a display.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace lumra::testing_support {
namespace {

// The wait status as waitpid filled it, and everything the child wrote to its standard error.
struct Ended {
  int status = 0;
  std::string error_output;
};

// Runs the program with the given environment and an argument it must ignore.
Ended run_desktop(const std::vector<std::string>& environment, const std::filesystem::path& folder) {
  int pipe_ends[2];
  EXPECT_EQ(pipe(pipe_ends), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's write end becomes the child's standard error, so the "cannot open display" message
  // can be read back here.
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  // The child starts in the given folder, so anything it writes relative to its working directory,
  // a core file included, lands where the test looks.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> env;
  // The environment is exactly the given entries. Nothing of the test's own environment, such as a
  // display variable, reaches the child.
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(LUMRA_DESKTOP_BINARY), const_cast<char*>("--ignored-argument"), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, LUMRA_DESKTOP_BINARY, &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed before reading: otherwise read never sees
  // end of file and the loop below never ends.
  close(pipe_ends[1]);
  Ended ended;
  char buffer[4096];
  // Standard error is drained completely before waitpid. A child that filled the pipe while the
  // parent waited would block, and neither side would move.
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    ended.error_output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  waitpid(pid, &ended.status, 0);
  return ended;
}

TEST(Startup, WithoutADisplayItAbortsDuringTheBuildLeavingNothingBehind) {
  TempDir home;
  TempDir temp;
  const Ended ended = run_desktop(
      {"HOME=" + home.path().string(), "TMPDIR=" + temp.path().string(), "PATH=/usr/bin:/bin"},
      home.path());
  // A child that exited normally has no terminating signal, so the test stops here and prints what
  // the child wrote.
  ASSERT_TRUE(WIFSIGNALED(ended.status)) << ended.error_output;
  EXPECT_EQ(WTERMSIG(ended.status), SIGABRT);
  EXPECT_NE(ended.error_output.find("cannot open display"), std::string::npos) << ended.error_output;
  // No vault folder and no core file.
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name, "Lumra");
    // The child's working folder is this home folder, so a core dump would appear here under a
    // name starting with "core".
    EXPECT_FALSE(name.starts_with("core")) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace lumra::testing_support
