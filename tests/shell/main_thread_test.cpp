// The one way from a worker thread to the main loop: a task posted from any thread runs on
// the main thread, also while the main loop is between two turns.
#include "shell/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lumra::testing_support {
namespace {

TEST(MainThread, TasksPostedFromAWorkerRunOnTheMainThread) {
  constexpr int kTasks = 200;
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<int> elsewhere{0};
  std::thread worker([&] {
    for (int i = 0; i < kTasks; ++i) {
      shell::post_to_main([&] {
        if (std::this_thread::get_id() != main_thread) ++elsewhere;
        ++ran;
      });
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The main loop turns with pauses in between, as a busy one does.
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ran < kTasks && std::chrono::steady_clock::now() < give_up_at) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  worker.join();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran, kTasks);
  EXPECT_EQ(elsewhere, 0) << "tasks that ran on the worker thread";
}

}  // namespace
}  // namespace lumra::testing_support
