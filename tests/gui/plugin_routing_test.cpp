// How the shell puts its plug-ins and settings together: a call that passes the
// permission gate but that no plug-in takes is refused with the name the page sent, in
// full; the page scripts run in the order the manifest gives; the security settings take
// effect, and those the shell does not offer stop the build.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_harness.h"
#include "shell/application.h"
#include "shell/page_api/window_module.h"

namespace lumra::testing_support {
namespace {

// A plug-in with a name and no commands, whose page script notes that it ran and
// whether the window module's namespace was there by then.
class ProbePlugin final : public shell::Plugin {
 public:
  explicit ProbePlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  Result<void, shell::ShellError> initialise(shell::Application&, const shell::Json&) override {
    return {};
  }
  std::string page_script() const override {
    return "window.ran = (window.ran || []).concat('" + name_ +
           ":' + typeof NativeBridge.window);\n";
  }
  bool handle(std::string_view, shell::Invocation&) override { return false; }

 private:
  std::string name_;
};

// A shell whose gate lets every call through, so that what stands behind the gate is
// what answers, showing one local page.
shell::AppContext page_context() {
  shell::AppContext context;
  shell::WindowSettings main;
  main.label = "main";
  main.url = "page.html";
  context.windows.push_back(main);
  context.pages = [](std::string_view) {
    const std::string html = "<!doctype html><title>page</title>";
    return shell::PageResponse{200, "text/html", {}, {html.begin(), html.end()}};
  };
  context.gate = [](const shell::CallOrigin&) { return std::optional<std::string>(); };
  return context;
}

// Builds the shell with the plug-ins and runs the scenario in its loop.
void run_shell(std::vector<std::unique_ptr<shell::Plugin>> plugins, shell::AppContext context,
               const std::function<void(shell::WebViewWindow&)>& scenario) {
  shell::Builder builder;
  for (auto& plugin : plugins) builder.plugin(std::move(plugin));
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app.has_value());
  shell::Application& shell_app = **app;
  std::function<void()> run = [&] {
    shell::WebViewWindow* window = shell_app.window("main");
    EXPECT_TRUE(window != nullptr && wait_for_page(*window, "lumra://localhost/page.html"));
    if (window != nullptr) scenario(*window);
    shell_app.exit(0);
  };
  g_idle_add(
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &run);
  EXPECT_EQ(shell_app.run(), 0);
}

TEST(PluginRouting, UnknownPluginsAndCommandsAreNamedInFull) {
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(shell::make_window_module());
  run_shell(std::move(plugins), page_context(), [](shell::WebViewWindow& main) {
    for (const char* command : {"plugin:window|no_such_command", "plugin:nosuch|title",
                                "plugin:menu|new", "plugin:window|", "plugin:"}) {
      const std::string refusal = "Command " + std::string(command) + " not found";
      EXPECT_EQ(invoke_from_page(main.web_view(), command, "{}"),
                (shell::Json{{"ok", false}, {"error", refusal}}.dump()));
    }
    EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:window|title", "{}"),
              R"({"ok":true,"value":""})");
  });
}

// A plug-in whose commands throw, as a command that trusted a page's argument would.
class ThrowingPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "thrower"; }
  Result<void, shell::ShellError> initialise(shell::Application&, const shell::Json&) override {
    return {};
  }
  bool handle(std::string_view command, shell::Invocation&) override {
    if (command == "json") return shell::Json("yes").get<bool>();
    throw 7;
  }
};

TEST(PluginRouting, ACommandThatThrowsIsAnsweredAndTheProgramGoesOn) {
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(std::make_unique<ThrowingPlugin>());
  plugins.push_back(shell::make_window_module());
  run_shell(std::move(plugins), page_context(), [](shell::WebViewWindow& main) {
    EXPECT_EQ(
        invoke_from_page(main.web_view(), "plugin:thrower|json", "{}"),
        R"({"ok":false,"error":"command plugin:thrower|json failed: [json.exception.type_error.302] type must be boolean, but is string"})");
    EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:thrower|other", "{}"),
              R"({"ok":false,"error":"command plugin:thrower|other failed"})");
    EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:window|title", "{}"),
              R"({"ok":true,"value":""})");
  });
}

TEST(PluginRouting, PageScriptsRunInTheManifestsOrderWithTheShellsModulesFirst) {
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(std::make_unique<ProbePlugin>("dialog"));
  plugins.push_back(std::make_unique<ProbePlugin>("notification"));
  plugins.push_back(shell::make_window_module());
  plugins.push_back(std::make_unique<ProbePlugin>("stray"));
  plugins.push_back(std::make_unique<ProbePlugin>("updater"));
  const manifest::PageScript order[] = {manifest::PageScript::CoreBridge,
                                        manifest::PageScript::NotificationPlugin,
                                        manifest::PageScript::DialogPlugin};
  shell::AppContext context = page_context();
  context.page_scripts = order;
  run_shell(std::move(plugins), std::move(context), [](shell::WebViewWindow& main) {
    // "updater" is not named, so it runs with the shell's own modules, in plug-in order.
    EXPECT_EQ(run_js(main.web_view(), "return window.ran.join(' ');"),
              R"("stray:object updater:object notification:object dialog:object")");
  });
}

TEST(ShellSettings, PrototypeIsFrozenWhenTheSettingsAskForIt) {
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(shell::make_window_module());
  shell::AppContext context = page_context();
  context.security.freeze_prototype = true;
  run_shell(std::move(plugins), std::move(context), [](shell::WebViewWindow& main) {
    EXPECT_EQ(run_js(main.web_view(), "return Object.isFrozen(Object.prototype);"), "true");
    EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:window|title", "{}"),
              R"({"ok":true,"value":""})");
  });
}

TEST(ShellSettings, SettingsTheShellDoesNotOfferStopTheBuild) {
  const struct {
    std::function<void(shell::AppContext&)> configure;
    const char* message;
  } cases[] = {
      {[](shell::AppContext& c) { c.security.isolation_frame = true; },
       "unsupported setting: isolation frame"},
      {[](shell::AppContext& c) { c.security.local_file_protocol = true; },
       "unsupported setting: local-file protocol"},
      {[](shell::AppContext& c) { c.switches.gtk_application_id = true; },
       "unsupported setting: GTK application identifier"},
      {[](shell::AppContext& c) { c.switches.global_bridge_injection = false; },
       "unsupported setting: pages without the bridge"},
  };
  for (const auto& setting : cases) {
    shell::AppContext context = page_context();
    setting.configure(context);
    auto app = shell::Builder().build(std::move(context));
    ASSERT_FALSE(app.has_value()) << setting.message;
    EXPECT_EQ(app.error().message(), setting.message);
  }
}

}  // namespace
}  // namespace lumra::testing_support
