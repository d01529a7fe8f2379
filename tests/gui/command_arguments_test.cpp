// Every command a page can reach, given arguments of every wrong shape: each argument the
// command reads is replaced in turn by a string, numbers, a boolean, null, a list, a map, a
// 1 MiB string and deep nesting, and every call must be answered while the program goes on.
//
// The commands come from the program's own tables (the permission grant and the
// dispatcher's rows), and their arguments from what each command is seen to read, so a new
// command or argument is covered without this file changing. A value that lets a command
// read further (a resource id that names something, a known menu kind) is kept, so that the
// arguments behind it are reached as well.
#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/handlers.h"
#include "commands/dispatcher.h"
#include "desktop_harness.h"
#include "file_choosers.h"
#include "lumra/manifest/capability.h"
#include "shell/bridge_message.h"
#include "support/granted_origin.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {
namespace {

using shell::Json;

// What became of one call.
struct Outcome {
  bool answered = false;
  shell::Answer answer;
  std::vector<std::string> arguments_read;
};

// A file dialog a call opened is cancelled, so the call can settle.
void cancel_file_chooser() {
  const std::vector<GtkWidget*> open = file_choosers();
  if (open.empty()) return;
  GtkWidget* chooser = GTK_WIDGET(g_object_ref(open.front()));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  g_object_unref(chooser);
}

// Sends one call into the program where the bridge hands it on, as from the page in the
// window, and waits for its answer.
Outcome call(shell::Application& app, const std::string& window, const std::string& command,
             const Json& args) {
  struct Settled {
    std::mutex lock;
    std::optional<shell::Answer> answer;
  };
  auto settled = std::make_shared<Settled>();
  auto responder = std::make_shared<shell::Responder>(command, [settled](shell::Answer answer) {
    const std::lock_guard hold(settled->lock);
    settled->answer = std::move(answer);
  });
  app.handle_call(window,
                  shell::BridgeRequest{
                      command, Json{{"id", 1}, {"cmd", command}, {"args", args}}.dump(), "table"},
                  responder);
  const auto answer = [&] {
    const std::lock_guard hold(settled->lock);
    return settled->answer;
  };
  Outcome outcome;
  outcome.answered = wait_until([&] {
    cancel_file_chooser();
    return answer().has_value();
  });
  if (outcome.answered) outcome.answer = *answer();
  outcome.arguments_read = responder->arguments_read();
  return outcome;
}

// "options.filters[0].name" as the steps from the argument object down to that member.
struct Step {
  std::string key;
  std::optional<std::size_t> index;
};

std::vector<Step> steps_of(const std::string& path) {
  std::vector<Step> steps;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = path.find_first_of(".[", at);
    steps.push_back({path.substr(at, end - at), std::nullopt});
    at = end;
    while (at != std::string::npos && path[at] == '[') {
      const std::size_t close = path.find(']', at);
      steps.push_back({{}, std::stoul(path.substr(at + 1, close - at - 1))});
      at = close + 1;
    }
    if (at == std::string::npos || at >= path.size()) break;
    ++at;  // the "."
  }
  return steps;
}

// The arguments with the member at `path` set to `value`, making the maps and lists on
// the way.
Json with_member(Json arguments, const std::string& path, const Json& value) {
  Json* node = &arguments;
  for (const Step& step : steps_of(path)) {
    if (step.index) {
      if (!node->is_array()) *node = Json::array();
      while (node->size() <= *step.index) node->push_back(Json::object());
      node = &(*node)[*step.index];
    } else {
      if (!node->is_object()) *node = Json::object();
      node = &(*node)[step.key];
    }
  }
  *node = value;
  return arguments;
}

Json nested_lists(std::size_t depth) {
  Json value = Json::array();
  for (std::size_t i = 1; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

// The wrong shapes every argument is given in turn. The nesting is as deep as the bridge
// lets a page's arguments be.
std::vector<Json> hostile_values() {
  // Whole numbers as a page's JSON arrives: unsigned when not negative. The text is far
  // longer than any a command takes, and parsed off the main loop as a page's would be.
  return {Json("x"),
          Json(7U),
          Json(-1.5),
          Json(true),
          Json(nullptr),
          Json::array({Json::object()}),
          Json::object(),
          Json(std::string(shell::kMaxBridgeMessageBytes / 4, 'a')),
          nested_lists(std::size_t{shell::kMaxBridgeNesting} - 2)};
}

// Values that name what the page made (resource ids 1 to 6, see make_page_objects) or
// what commands know by name; tried as well, to reach the arguments behind them.
std::vector<Json> well_formed_values() {
  return {Json(1U),      Json(2U),           Json(3U),         Json(4U),        Json(5U),
          Json(6U),      Json("control"),    Json("Menu"),     Json("Submenu"), Json("MenuItem"),
          Json("Check"), Json("Predefined"), Json("Separator")};
}

// Objects of every kind the page's commands act on, as resource ids 1 to 6.
void make_page_objects(shell::Application& app, const std::string& window) {
  const std::vector<std::pair<std::string, Json>> made = {
      {"plugin:image|new", {{"rgba", {0U, 0U, 0U, 0U}}, {"width", 1U}, {"height", 1U}}},
      {"plugin:menu|new", {{"kind", "Menu"}}},
      {"plugin:menu|new", {{"kind", "Submenu"}}},
      {"plugin:menu|new", {{"kind", "MenuItem"}}},
      {"plugin:menu|new", {{"kind", "Check"}}},
      {"plugin:tray|new", Json::object()},
  };
  for (const auto& [command, args] : made) {
    const Outcome outcome = call(app, window, command, args);
    ASSERT_TRUE(outcome.answered && outcome.answer.ok) << command << ": " << outcome.answer.json;
  }
}

// Every command a page can reach: the plug-in commands the grant names and the program's
// own, which its local pages call.
std::vector<std::string> reachable_commands() {
  std::vector<std::string> names;
  for (const manifest::CommandGrant& grant : manifest::app_capability().allowed_commands)
    names.emplace_back(grant.command);
  for (const commands::CommandRow& row : commands::command_table()) names.emplace_back(row.name);
  return names;
}

// What went wrong in one call, or nothing.
std::optional<std::string> fault_of(const std::string& command, const Outcome& outcome) {
  if (!outcome.answered) return "no answer";
  // Texts of the barriers: a command threw.
  if (outcome.answer.json.find("command " + command + " failed") != std::string::npos ||
      outcome.answer.json.find("command failed:") != std::string::npos) {
    return "threw: " + outcome.answer.json;
  }
  return std::nullopt;
}

// Removes the secret the walk may have stored with `account` as its account name.
void forget_secret(shell::Application& app, const std::string& window, const Json& account) {
  if (!account.is_string()) return;
  const Outcome outcome = call(app, window, "lumra_keystore_delete", {{"account", account}});
  EXPECT_TRUE(outcome.answered && outcome.answer.ok) << outcome.answer.json;
}

// Calls the command with each argument it reads replaced by every value in turn.
class ArgumentWalk {
 public:
  ArgumentWalk(shell::Application& app, std::string window, std::string command)
      : app_(app), window_(std::move(window)), command_(std::move(command)) {}

  void run() {
    std::deque<Json> baselines{Json::object()};
    std::size_t walked = 0;
    while (!baselines.empty() && walked < kMaxBaselines) {
      const Json baseline = std::move(baselines.front());
      baselines.pop_front();
      ++walked;
      const Outcome outcome = attempt(baseline);
      (void)reaches_further(outcome);
      for (const std::string& path : outcome.arguments_read) {
        if (!explored_.insert(path).second) continue;
        for (const Json& value : values_) {
          const Json arguments = with_member(baseline, path, value);
          if (reaches_further(attempt(arguments))) baselines.push_back(arguments);
        }
      }
    }
  }

  [[nodiscard]] std::size_t calls() const { return calls_; }
  [[nodiscard]] const std::set<std::string>& paths() const { return discovered_; }

 private:
  static constexpr std::size_t kMaxBaselines = 32;

  Outcome attempt(const Json& arguments) {
    ++calls_;
    Outcome outcome = call(app_, window_, command_, arguments);
    if (const auto fault = fault_of(command_, outcome)) {
      ADD_FAILURE() << command_ << " " << arguments.dump().substr(0, 300) << ": " << *fault;
    }
    return outcome;
  }

  // Whether the call read an argument no call before it had.
  bool reaches_further(const Outcome& outcome) {
    bool further = false;
    for (const std::string& path : outcome.arguments_read)
      further = discovered_.insert(path).second || further;
    return further;
  }

  shell::Application& app_;
  std::string window_;
  std::string command_;
  std::vector<Json> values_ = [] {
    std::vector<Json> values = hostile_values();
    for (Json& value : well_formed_values()) values.push_back(std::move(value));
    return values;
  }();
  std::set<std::string> discovered_;
  std::set<std::string> explored_;
  std::size_t calls_ = 0;
};

TEST(CommandArguments, EveryCommandAnswersArgumentsOfEveryShapeAndTheProgramGoesOn) {
  // The program's own commands run for real here: inside the test's own network
  // namespace, where nothing leaves the machine, and with no program on the PATH for the
  // vault folder's opener to start.
  run_with_granted_origins(
      [](LoopbackServer&) {},
      [] {
        const TempDir no_programs;
        const ScopedEnvironmentVariable path("PATH", no_programs.path().string());
        DesktopHarness desktop(commands::command_table());
        desktop.run([&] {
          shell::Application& app = desktop.app();
          ASSERT_TRUE(wait_for_page(desktop.main_window(), "lumra://localhost/index.html"));
          auto made = app.create_window(app::control_center_settings());
          ASSERT_TRUE(made.has_value());
          shell::WebViewWindow& control = **made;
          const std::string page = "lumra://localhost/control-center.html";
          ASSERT_TRUE(wait_for_page(control, page));

          std::size_t calls = 0;
          std::map<std::string, std::size_t> arguments_of;
          for (const std::string& command : reachable_commands()) {
            // Each command meets a page of its own, with nothing the last one left.
            ASSERT_TRUE(navigate_to_page(control, page)) << command;
            make_page_objects(app, control.label());
            ArgumentWalk walk(app, control.label(), command);
            walk.run();
            calls += walk.calls();
            arguments_of[command] = walk.paths().size();
          }
          // The walk reached the arguments behind the first ones: the dialog's filters, the
          // options of a menu's items, and the program's own commands' second arguments.
          EXPECT_GE(arguments_of["plugin:dialog|open"], 7U);
          EXPECT_GE(arguments_of["plugin:menu|append"], 8U);
          EXPECT_GE(arguments_of["lumra_keystore_set"], 2U);
          EXPECT_GT(calls, 5000U);

          // The walk stored secrets under some of its texts in the session's keyring; they
          // go, so no other test meets them.
          for (const Json& value : hostile_values()) forget_secret(app, control.label(), value);
          for (const Json& value : well_formed_values()) forget_secret(app, control.label(), value);

          // The program is still there and answers as before.
          const Outcome version = call(app, control.label(), "plugin:app|version", Json::object());
          EXPECT_TRUE(version.answered && version.answer.ok) << version.answer.json;
        });
      });
}

}  // namespace
}  // namespace lumra::testing_support
