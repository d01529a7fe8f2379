#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "lumra/core/result.h"

namespace lumra::commands {

// Runs `body` on a detached thread of its own, counted until it returns so that quitting
// can wait for it. Gives the error text when no thread could be started.
[[nodiscard]] Result<void, std::string> start_command_thread(std::function<void()> body);

// Quitting: waits up to `limit` for every command thread to return; whether they all did.
bool wait_for_command_threads(std::chrono::milliseconds limit);

// For a command thread that stays until the process ends: quitting no longer waits for it.
void stop_counting_this_command_thread();

}  // namespace lumra::commands
