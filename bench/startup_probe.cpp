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

// Runs in the page as the body of an async function and settles once the page has been
// painted: at the first animation frame after its first contentful paint, so the frame
// that held that paint has been handed to the window. It runs in a script world of its
// own, apart from the page's scripts.
constexpr const char* kFirstPaintScript = R"(
  if (!PerformanceObserver.supportedEntryTypes.includes('paint'))
    throw new Error('this WebKit does not report paint timing');
  await new Promise((resolve) => {
    const isFirstContentfulPaint = (entry) => entry.name === 'first-contentful-paint';
    new PerformanceObserver((entries, observer) => {
      if (!entries.getEntries().some(isFirstContentfulPaint)) return;
      observer.disconnect();
      requestAnimationFrame(() => resolve());
    }).observe({type: 'paint', buffered: true});
  });
)";
constexpr const char* kProbeScriptWorld = "lumra-startup-probe";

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

void StartUpReport::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* report = static_cast<StartUpReport*>(self);
  if (report->over_) return;
  // The script must run in the committed document: before the commit it would watch the
  // empty document the view starts with.
  if (event == WEBKIT_LOAD_COMMITTED && !report->paint_watched_) {
    report->paint_watched_ = true;
    report_line(std::string(kCommittedLine) + " " + std::to_string(monotonic_ns()));
    webkit_web_view_call_async_javascript_function(view, kFirstPaintScript, -1, nullptr,
                                                   kProbeScriptWorld, nullptr, nullptr,
                                                   on_first_paint, report);
  } else if (event == WEBKIT_LOAD_FINISHED && !report->loaded_) {
    report->loaded_ = true;
    report_line(std::string(kLoadedLine) + " " + std::to_string(monotonic_ns()));
    report->wait_for_idle_once_shown();
  }
}

void StartUpReport::on_first_paint(GObject* view, GAsyncResult* result, gpointer self) {
  auto* report = static_cast<StartUpReport*>(self);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    const std::string reason = std::string("watching the first paint: ") + error->message;
    g_error_free(error);
    report->fail(reason);
    return;
  }
  g_object_unref(value);
  if (report->over_) return;
  report->painted_ = true;
  report_line(std::string(kPaintedLine) + " " + std::to_string(monotonic_ns()));
  report->wait_for_idle_once_shown();
}

void StartUpReport::wait_for_idle_once_shown() {
  if (loaded_ && painted_) g_timeout_add_seconds(kIdleSeconds, on_idle_long_enough, this);
}

void StartUpReport::fail(const std::string& reason) {
  if (over_) return;
  over_ = true;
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
  if (report->over_) return G_SOURCE_REMOVE;
  report->over_ = true;
  const TreeMemory memory = tree_memory(getpid());
  report_line(std::string(kIdleLine) + " " + std::to_string(memory.pss_bytes) + " " +
              std::to_string(memory.processes));
  report->done_(0);
  return G_SOURCE_REMOVE;
}

}  // namespace lumra::bench
