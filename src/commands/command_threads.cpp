/*
 * Counts detached command threads in one process-wide record so that quitting can wait, up to a
 * limit, for them to return. The count rises before a thread starts. It falls when the thread's
 * body returns, when starting fails, or when a thread asks to stop being counted. The thread-local
 * flag keeps that fall to once per thread.
 */
#include "commands/command_threads.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace lumra::commands {
namespace {

struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
};

Running& running() {
  // Never destroyed: detached command threads may still end while the process does.
  static Running* const instance = new Running;
  return *instance;
}

// Whether the calling thread is a command thread that quitting waits for.
thread_local bool counted = false;

void stop_counting() {
  Running& threads = running();
  {
    const std::lock_guard lock(threads.mutex);
    --threads.count;
  }
  threads.ended.notify_all();
}

}  // namespace

Result<void, std::string> start_command_thread(std::function<void()> body) {
  {
    const std::lock_guard lock(running().mutex);
    ++running().count;
  }
  try {
    // The count was raised before the thread exists, so a wait that begins meanwhile cannot see
    // zero while this body is still pending.
    std::thread([body = std::move(body)] {
      counted = true;
      body();
      if (counted) stop_counting();
    }).detach();
  } catch (const std::exception& error) {
    stop_counting();
    return unexpected(std::string(error.what()));
  }
  return {};
}

bool wait_for_command_threads(std::chrono::milliseconds limit) {
  Running& threads = running();
  std::unique_lock lock(threads.mutex);
  return threads.ended.wait_for(lock, limit, [&] { return threads.count == 0; });
}

void stop_counting_this_command_thread() {
  if (!std::exchange(counted, false)) return;
  stop_counting();
}

}  // namespace lumra::commands
