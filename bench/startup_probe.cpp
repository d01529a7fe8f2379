#include "startup_probe.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "startup_protocol.h"

namespace lumra::bench {
namespace {

struct TreeMemory {
  std::uint64_t pss_bytes = 0;
  int processes = 0;
};

// Long enough for the page's start-up work and the helpers' first settling to be over.
constexpr guint kIdleSeconds = 3;

// /proc is read directly: the procps library lists parents but not PSS, and the two
// reads below are all that is needed.
std::map<pid_t, std::vector<pid_t>> children_by_parent() {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the process has ended meanwhile
    // The command name in parentheses may hold spaces and parentheses itself; the
    // state and the parent follow its last closing parenthesis.
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + name_end + 1, " %c %d", &state, &parent) != 2) continue;
    children[parent].push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  return children;
}

std::uint64_t pss_bytes(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str(), "Pss: %llu kB", &kib) == 1) return kib * 1024;
  }
  return 0;
}

void report_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Proportional set size summed over a process and all its descendants: a web view's
// pages, network and sandbox run in helper processes, and PSS shares the libraries they
// map together fairly instead of counting them once per process.
TreeMemory tree_memory(pid_t root) {
  const auto children = children_by_parent();
  TreeMemory memory;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    memory.pss_bytes += pss_bytes(pid);
    ++memory.processes;
    const auto found = children.find(pid);
    if (found != children.end())
      pending.insert(pending.end(), found->second.begin(), found->second.end());
  }
  return memory;
}

}  // namespace

void StartUpReport::watch(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
}

void StartUpReport::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* report = static_cast<StartUpReport*>(self);
  // A failed load finishes as well, after it has been reported as failed.
  if (event != WEBKIT_LOAD_FINISHED || report->reported_) return;
  report->reported_ = true;
  report_line(std::string(kLoadedLine) + " " + std::to_string(monotonic_ns()));
  g_timeout_add_seconds(kIdleSeconds, on_idle_long_enough, report);
}

void StartUpReport::fail(const std::string& reason) {
  if (reported_) return;
  reported_ = true;
  report_line(std::string(kFailedLine) + " " + reason);
  done_(1);
}

gboolean StartUpReport::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                       gpointer self) {
  static_cast<StartUpReport*>(self)->fail(std::string(uri) + ": " + error->message);
  return FALSE;
}

gboolean StartUpReport::on_idle_long_enough(gpointer self) {
  auto* report = static_cast<StartUpReport*>(self);
  const TreeMemory memory = tree_memory(getpid());
  report_line(std::string(kIdleLine) + " " + std::to_string(memory.pss_bytes) + " " +
              std::to_string(memory.processes));
  report->done_(0);
  return G_SOURCE_REMOVE;
}

}  // namespace lumra::bench
