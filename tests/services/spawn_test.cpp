// Children the program starts (a restart, the folder opener, installers) begin clean,
// whatever the program ignored, blocked or held open, and are reaped when they end.
#include "services/process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
  }
  return "absent";
}

bool eventually(const std::function<bool()>& condition) {
  for (int tries = 0; tries < 500; ++tries) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SpawnDetached, ChildStartsWithDefaultSignalsAndOnlyTheStandardDescriptors) {
  // What the program itself does at start-up, and what a careless library might do.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_pipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  const int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);

  auto child = services::spawn_detached({"/bin/sleep", "30"});
  close(inheritable);
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  sigaction(SIGPIPE, &previous_pipe, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error();
  const pid_t pid = *child;
  const std::string proc = "/proc/" + std::to_string(pid);
  // Until the child has replaced itself with the program, it is a copy of this one.
  ASSERT_TRUE(eventually([&] {
    std::error_code not_yet;
    return fs::read_symlink(proc + "/exe", not_yet).filename() == "sleep";
  }));

  // glibc keeps signals 32 and 33 for itself: its spawn leaves them ignored, and every
  // program linked with it installs its own handlers for them.
  const unsigned long ignored = std::stoul(status_field(pid, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000UL, 0UL) << std::hex << ignored;
  EXPECT_EQ(status_field(pid, "SigBlk"), "\t0000000000000000");
  // The dynamic loader holds a descriptor for a moment while it maps the libraries.
  const std::set<std::string> standard_only{"0", "1", "2"};
  std::set<std::string> descriptors;
  EXPECT_TRUE(eventually([&] {
    descriptors.clear();
    for (const auto& entry : fs::directory_iterator(proc + "/fd"))
      descriptors.insert(entry.path().filename());
    return descriptors == standard_only;
  })) << descriptors.size()
      << " descriptors";

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Reaped, not left as a zombie.
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << status_field(pid, "State");
}

TEST(SpawnDetached, MissingProgramIsAnError) {
  auto child = services::spawn_detached({"/nonexistent/program"});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(services::spawn_detached({}).has_value());
}

// A program that writes far more than is kept runs to its end, and what is kept is the end
// of what it wrote, its two streams as they came or its output alone.
TEST(RunAndCapture, KeepsTheEndOfWhatTheProgramWroteWithinTheBound) {
  const std::string script =
      "head -c 1048576 /dev/zero | tr '\\0' a; echo; echo said >&2; echo last; exit 3";
  const auto both =
      services::run_and_capture({"sh", "-c", script}, 16, services::Captured::OutputAndErrors);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->status, 3);
  EXPECT_EQ(both->output, "aaaaa\nsaid\nlast\n");
  const auto output =
      services::run_and_capture({"sh", "-c", script}, 16, services::Captured::Output);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->output, "aaaaaaaaaa\nlast\n");
  const auto apart =
      services::run_and_capture({"sh", "-c", script}, 16, services::Captured::OutputAndErrorsApart);
  ASSERT_TRUE(apart) << apart.error();
  EXPECT_EQ(apart->status, 3);
  EXPECT_EQ(apart->output, "aaaaaaaaaa\nlast\n");
  EXPECT_EQ(apart->errors, "said\n");
  EXPECT_FALSE(
      services::run_and_capture({"/nonexistent/program"}, 16, services::Captured::OutputAndErrors));
}

// A process that a program leaves running with its streams (as a package's script may) does
// not hold the caller: what the program wrote comes back when it ends, while the process it
// left is still there.
TEST(RunAndCapture, EndsWithTheProgramWhateverItLeftHoldingItsStreams) {
  for (const services::Captured captured :
       {services::Captured::OutputAndErrors, services::Captured::OutputAndErrorsApart}) {
    const auto finished = services::run_and_capture(
        {"sh", "-c", "sleep 30 & echo $!; echo 'E: the reason' >&2; exit 100"}, 1024, captured);
    ASSERT_TRUE(finished) << finished.error();
    const pid_t left = std::stoi(finished->output);
    const std::string state = status_field(left, "State");
    ::kill(left, SIGKILL);
    EXPECT_TRUE(state != "absent" && !state.starts_with("\tZ") && !state.starts_with("\tX"))
        << state;
    EXPECT_EQ(finished->status, 100);
    EXPECT_EQ(finished->output + finished->errors, std::to_string(left) + "\nE: the reason\n");
  }
}

}  // namespace
}  // namespace lumra::testing_support
