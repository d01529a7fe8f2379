// A call that passes the permission gate but that no plug-in takes is refused with the
// name the page sent, in full, whether the plug-in or only its command is unknown.
#include <gtest/gtest.h>

#include <string>

#include "desktop_harness.h"
#include "shell/application.h"
#include "shell/core_modules.h"

namespace lumra::testing_support {
namespace {

// A shell with the window module alone, whose gate lets every call through, so that
// the routing behind the gate is what answers.
std::unique_ptr<shell::Application> open_shell() {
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
  shell::Builder builder;
  builder.plugin(shell::make_window_module());
  auto app = builder.build(std::move(context));
  EXPECT_TRUE(app.has_value());
  return app ? std::move(*app) : nullptr;
}

TEST(PluginRouting, UnknownPluginsAndCommandsAreNamedInFull) {
  std::unique_ptr<shell::Application> app = open_shell();
  ASSERT_NE(app, nullptr);
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto& shell_app = *static_cast<shell::Application*>(data);
        shell::WebViewWindow* main = shell_app.window("main");
        EXPECT_TRUE(main != nullptr && wait_for_page(*main, "lumra://localhost/page.html"));
        if (main != nullptr) {
          for (const char* command : {"plugin:window|no_such_command", "plugin:nosuch|title",
                                      "plugin:menu|new", "plugin:window|", "plugin:"}) {
            const std::string refusal = "Command " + std::string(command) + " not found";
            EXPECT_EQ(invoke_from_page(main->web_view(), command, "{}"),
                      (shell::Json{{"ok", false}, {"error", refusal}}.dump()));
          }
          EXPECT_EQ(invoke_from_page(main->web_view(), "plugin:window|title", "{}"),
                    R"({"ok":true,"value":""})");
        }
        shell_app.exit(0);
        return G_SOURCE_REMOVE;
      },
      app.get());
  EXPECT_EQ(app->run(), 0);
}

}  // namespace
}  // namespace lumra::testing_support
