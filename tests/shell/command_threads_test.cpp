// Quitting waits for spawned commands, up to its limit, but not for one that stays until
// the process ends.
#include "commands/command_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lumra::commands {
namespace {

using namespace std::chrono_literals;

TEST(CommandThreads, QuittingWaitsForRunningCommandsUpToItsLimit) {
  std::atomic<bool> release = false;
  std::atomic<bool> stays_started = false;
  ASSERT_TRUE(start_command_thread([&] {
    while (!release) std::this_thread::sleep_for(5ms);
  }));
  // Like an installed update's command, which waits for the restart without end.
  ASSERT_TRUE(start_command_thread([&] {
    stop_counting_this_command_thread();
    stays_started = true;
    while (true) std::this_thread::sleep_for(1h);
  }));
  while (!stays_started) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(wait_for_command_threads(50ms));
  release = true;
  EXPECT_TRUE(wait_for_command_threads(30s));
}

}  // namespace
}  // namespace lumra::commands
