// What the real program leaves reachable or behind as a process: no inspector port that
// the environment asked for, and no tray files once the tray is gone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_harness.h"
#include "shell/tray.h"
#include "support/loopback_server.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

// Every process's parent and command name, from /proc.
std::map<pid_t, std::pair<pid_t, std::string>> process_table() {
  // Each entry is keyed by the number that names the folder under /proc and holds the parent
  // process ID and the command name read from that folder's stat file.
  std::map<pid_t, std::pair<pid_t, std::string>> table;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit names are processes; entries such as "self" or "sys" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name sits between the first '(' and the last ')', so a command whose name itself holds
    // parentheses or spaces is still cut out whole.
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    // The line must reach past ") S " to the parent field, or it is skipped.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size())
      continue;
    // For "123 (bash) S 45 ...", close is 9 and the substring starts at "45 ...". stoi stops at
    // the next space, giving 45.
    const pid_t parent = std::stoi(line.substr(close + 4));  // after ") S "
    table[std::stoi(name)] = {parent, line.substr(open + 1, close - open - 1)};
  }
  return table;
}

// Only descendants count: each matching process's walk starts at its parent, not at the process
// itself. The walk stops at process 1 or at a parent missing from the table.
bool has_descendant_named(pid_t ancestor, std::string_view prefix) {
  const auto table = process_table();
  for (const auto& [pid, entry] : table) {
    // The kernel keeps command names to 15 characters, so callers match a prefix.
    if (!entry.second.starts_with(prefix)) continue;
    for (pid_t up = entry.first; up > 1;) {
      if (up == ancestor) return true;
      const auto parent = table.find(up);
      if (parent == table.end()) break;
      up = parent->second.first;
    }
  }
  return false;
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // The connect succeeds only when something on this machine listens on the loopback port.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST(Process, InspectorServersNamedByTheEnvironmentAreNeverStarted) {
  TempDir home;
  const int inspector_port = free_loopback_port();
  const int http_inspector_port = free_loopback_port();
  std::vector<std::string> environment = environment_with({
      "HOME=" + home.path().string(),
      "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port),
      "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(http_inspector_port),
  });
  // The pointers refer into `environment`, which must outlive the posix_spawn call.
  std::vector<char*> env;
  for (std::string& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(LUMRA_DESKTOP_BINARY), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, LUMRA_DESKTOP_BINARY, &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // WebKit starts the servers with its web context, before any page is shown.
  const bool page_process_started =
      wait_until([&] { return has_descendant_named(pid, "WebKitWebProces"); });
  // This gives any inspector server time to start listening once the page process is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const bool inspector_reachable =
      accepts_connections(inspector_port) || accepts_connections(http_inspector_port);
  // The program is killed and reaped before the assertions, so a failed assertion does not leave
  // it running.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(page_process_started);
  EXPECT_FALSE(inspector_reachable);
}

std::set<std::string> tray_folders() {
  std::set<std::string> found;
  // Full paths are collected from GLib's temporary folder.
  for (const auto& entry : fs::directory_iterator(g_get_tmp_dir())) {
    if (entry.path().filename().string().starts_with("lumra-tray-")) found.insert(entry.path());
  }
  return found;
}

TEST(Process, TrayIconFilesGoWithTheTray) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The snapshot keeps folders left by other runs or processes out of the count.
  const std::set<std::string> before = tray_folders();
  auto tray = shell::make_app_indicator_tray();
  shell::TraySpec spec;
  spec.id = "lumra-test";
  spec.menu = {{"quit", "quit"}};
  // A 2 by 2 RGBA image takes 16 bytes.
  spec.icon = shell::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 0xff)};
  ASSERT_TRUE(tray->show(spec, {}).has_value());
  std::set<std::string> made;
  // The icon is made once the session bus is had, on the loop.
  ASSERT_TRUE(wait_until([&] {
    for (const std::string& folder : tray_folders()) {
      if (!before.contains(folder)) made.insert(folder);
    }
    return !made.empty();
  }));
  // Showing one tray must make exactly one new folder.
  ASSERT_EQ(made.size(), 1U);
  EXPECT_TRUE(fs::exists(*made.begin() + "/lumra-tray.png"));
  // Destroying the tray must remove its folder along with the icon inside it.
  tray.reset();
  EXPECT_FALSE(fs::exists(*made.begin()));
}

}  // namespace
}  // namespace lumra::testing_support
