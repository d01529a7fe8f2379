#pragma once

// A Secret Service of a test's own: gnome-keyring on a session bus of its own, its login
// keyring unlocked and kept in a data folder the test chooses (on a file system of the
// test's, say). For a forked child that has not used the keyring yet: it points the
// child's session bus and data folder (DBUS_SESSION_BUS_ADDRESS, XDG_DATA_HOME) at it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bare_session_bus.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace lumra::testing_support {

class PrivateKeyring {
 public:
  explicit PrivateKeyring(const std::filesystem::path& data_home) {
    if (!bus_.running()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    const std::filesystem::path run = home_.path() / "run";
    std::filesystem::create_directories(run);
    std::vector<std::string> environment = {"HOME=" + home_.path().string(),
                                            "XDG_DATA_HOME=" + data_home.string(),
                                            "XDG_RUNTIME_DIR=" + run.string(),
                                            "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                            "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
                                            "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
                                            "PATH=/usr/bin:/bin"};
    const std::string control = "--control-directory=" + (run / "keyring").string();
    std::vector<char*> argv = {const_cast<char*>("gnome-keyring-daemon"),
                               const_cast<char*>("--foreground"),
                               const_cast<char*>("--unlock"),
                               const_cast<char*>("--components=secrets"),
                               const_cast<char*>(control.c_str()),
                               nullptr};
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // --unlock reads the password from standard input and creates the login keyring with it.
    int password[2];
    if (::pipe2(password, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, password[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(password[0]);
    (void)!::write(password[1], "throwaway", 9);
    ::close(password[1]);
    if (pid_ > 0 && !run_program({"gdbus", "wait", "--session", "--timeout", "20",
                                  "org.freedesktop.secrets"})) {
      stop();
    }
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;
  ~PrivateKeyring() { stop(); }

  [[nodiscard]] bool running() const { return pid_ > 0; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  BareSessionBus bus_;
  TempDir home_;
  pid_t pid_ = -1;
};

}  // namespace lumra::testing_support
