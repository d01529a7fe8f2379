#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "lumra/core/result.h"
#include "support/folder_contents.h"
#include "support/forked_child.h"
#include "support/temp_dir.h"

extern char** environ;

namespace lumra::testing_support {

// A D-Bus session bus of its own with no services on it and none to start on demand: a
// desktop whose keyring is not running. Gone with the object.
class BareSessionBus {
 public:
  BareSessionBus() {
    const std::filesystem::path config = folder_.path() / "bus.conf";
    write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:path=" +
            socket().string() +
            "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
            "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    const std::string config_option = "--config-file=" + config.string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config_option.c_str()),
                    const_cast<char*>("--nofork"), nullptr};
    // Its complaints (no raised descriptor limit in a container) are no test's business.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int tries = 0; pid_ > 0 && tries < 500 && !std::filesystem::exists(socket()); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  BareSessionBus(const BareSessionBus&) = delete;
  BareSessionBus& operator=(const BareSessionBus&) = delete;
  ~BareSessionBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  [[nodiscard]] bool running() const { return pid_ > 0 && std::filesystem::exists(socket()); }
  [[nodiscard]] std::string address() const { return "unix:path=" + socket().string(); }

 private:
  [[nodiscard]] std::filesystem::path socket() const { return folder_.path() / "bus"; }

  TempDir folder_;
  pid_t pid_ = -1;
};

// Runs `body` in a forked child whose session bus is the one at `address`, so that no
// connection this process may already hold is reused. Gives what `body` returned, or why
// the child could not run it.
inline Result<std::string, std::string> with_session_bus(const std::string& address,
                                                         const std::function<std::string()>& body) {
  auto child = run_in_forked_child([&] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return body();
  });
  if (!child) return unexpected(std::move(child.error()));
  if (!WIFEXITED(child->status) || WEXITSTATUS(child->status) != 0) {
    return unexpected("child failed with status " + std::to_string(child->status));
  }
  return std::move(child->output);
}

}  // namespace lumra::testing_support
