// The shell's window, webview, event and app modules through the real bridge: a local
// page's calls are answered with what GTK itself reports, a page on an origin the grant
// does not name is refused by every module, and events travel between two windows until
// a listener is removed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "desktop_harness.h"
#include "support/folder_contents.h"
#include "support/loopback_server.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

using shell::Json;

// The settled call as {"ok":…,"value"|"error":…}.
Json call(shell::WebViewWindow& window, const std::string& command,
          const std::string& args_js = "{}") {
  // Parsing the settled text lets each case compare against a Json value built in C++ rather than
  // against an exact string.
  return Json::parse(invoke_from_page(window.web_view(), command, args_js));
}

// The two shapes a page call settles with: resolved(true) is {"ok":true,"value":true}, and
// rejected builds the matching {"ok":false,"error":…}.
Json resolved(const Json& value) {
  return Json{{"ok", true}, {"value", value}};
}
Json rejected(const std::string& text) {
  return Json{{"ok", false}, {"error", text}};
}

// Turns GTK's logical pixels into the physical pixels the bridge reports by multiplying both sides
// by the scale factor: 800×600 at scale 2 gives 1600×1200.
Json physical_size(int width, int height, int scale) {
  return Json{{"width", width * scale}, {"height", height * scale}};
}

// Builds the expected monitor answer straight from GDK, so the module's answer is checked against
// what GDK itself reports rather than against fixed numbers. Geometry and work area are both
// scaled into physical pixels, and the name is null when GDK has no model for the monitor.
Json monitor_as_gdk_sees_it(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  GdkRectangle work_area{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work_area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model == nullptr ? Json(nullptr) : Json(model)},
              {"size", physical_size(geometry.width, geometry.height, scale)},
              {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
              {"workArea",
               {{"position", {{"x", work_area.x * scale}, {"y", work_area.y * scale}}},
                {"size", physical_size(work_area.width, work_area.height, scale)}}},
              {"scaleFactor", scale}};
}

// One bridge call: the command, its argument object as JavaScript source for the page to send, and
// the Json the call must settle with.
struct ModuleCase {
  std::string command;
  std::string args_js;
  Json settled;
};

// The second window differs from the main one on purpose: it is hidden and not resizable, so the
// cases that address it by label expect false where the main window answers true.
shell::WindowSettings hidden_control_window() {
  shell::WindowSettings settings;
  settings.label = "control";
  settings.url = "control-center.html";
  settings.title = "Control";
  settings.size = {640, 480};
  settings.resizable = false;
  settings.visible = false;
  return settings;
}

TEST(ShellModules, LocalPageCallsAnswerWithWhatGtkReports) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // This must exist before the cases are built, because get_all_windows and get_all_webviews
    // expect both labels.
    ASSERT_TRUE(desktop.app().create_window(hidden_control_window()).has_value());
    GtkWindow* gtk_main = main.gtk_window();
    GtkWidget* view = GTK_WIDGET(main.web_view());
    // The main window's scale is used for every conversion, including the control window's
    // 640×480.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gtk_main));
    int width = 0;
    int height = 0;
    // These are logical sizes; the inner_size case scales them through physical_size.
    gtk_window_get_size(gtk_main, &width, &height);
    GdkDisplay* display = gdk_display_get_default();
    Json monitors = Json::array();
    // Monitors are gathered in GDK's index order. available_monitors is expected in the same
    // order, and the point (1,1) is expected on the first of them.
    for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
      monitors.push_back(monitor_as_gdk_sees_it(gdk_display_get_monitor(display, index)));
    }
    // monitors.front() is used below, so an empty list would make that case undefined.
    ASSERT_FALSE(monitors.empty());
    // GDK can report no primary monitor; the primary_monitor case then expects null.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    GdkWindow* gdk_main = gtk_widget_get_window(GTK_WIDGET(gtk_main));
    // The GDK window is needed both for the origin and for the current_monitor case.
    ASSERT_NE(gdk_main, nullptr);
    int origin_x = 0;
    int origin_y = 0;
    // The origin is in logical root coordinates; the inner_position case expects it multiplied by
    // the scale.
    gdk_window_get_origin(gdk_main, &origin_x, &origin_y);

    // Every expected value is read from GTK once, here, before any call is made.
    const ModuleCase cases[] = {
        // window, on the calling window
        {"plugin:window|title", "{}", resolved("Lumra Chat — Velkor")},
        {"plugin:window|scale_factor", "{}", resolved(scale)},
        {"plugin:window|inner_size", "{}", resolved(physical_size(width, height, scale))},
        {"plugin:window|inner_position", "{}",
         resolved(Json{{"x", origin_x * scale}, {"y", origin_y * scale}})},
        {"plugin:window|is_visible", "{}", resolved(true)},
        {"plugin:window|is_resizable", "{}", resolved(true)},
        {"plugin:window|is_maximizable", "{}", resolved(true)},
        {"plugin:window|is_decorated", "{}", resolved(gtk_window_get_decorated(gtk_main) != FALSE)},
        {"plugin:window|is_maximized", "{}", resolved(gtk_window_is_maximized(gtk_main) != FALSE)},
        {"plugin:window|is_minimized", "{}", resolved(false)},
        {"plugin:window|is_fullscreen", "{}", resolved(false)},
        {"plugin:window|is_enabled", "{}", resolved(true)},
        {"plugin:window|is_closable", "{}", resolved(true)},
        {"plugin:window|current_monitor", "{}",
         resolved(monitor_as_gdk_sees_it(gdk_display_get_monitor_at_window(display, gdk_main)))},
        // window, on another window by its label
        {"plugin:window|is_visible", "{label: 'control'}", resolved(false)},
        {"plugin:window|is_resizable", "{label: 'control'}", resolved(false)},
        {"plugin:window|is_maximizable", "{label: 'control'}", resolved(false)},
        {"plugin:window|title", "{label: 'control'}", resolved("Control")},
        {"plugin:window|inner_size", "{label: 'control'}",
         resolved(physical_size(640, 480, scale))},
        {"plugin:window|title", "{label: 'Main'}", rejected("window not found")},
        {"plugin:window|title", "{label: 5}",
         rejected("invalid args `label` for command `plugin:window|title`: invalid type: integer "
                  "`5`, expected a "
                  "string")},
        // window, the display
        {"plugin:window|get_all_windows", "{}", resolved(Json::array({"control", "main"}))},
        {"plugin:window|available_monitors", "{}", resolved(monitors)},
        {"plugin:window|primary_monitor", "{}",
         resolved(primary == nullptr ? Json(nullptr) : monitor_as_gdk_sees_it(primary))},
        {"plugin:window|monitor_from_point", "{x: 1, y: 1}", resolved(monitors.front())},
        {"plugin:window|monitor_from_point", "{x: -100000, y: -100000}", resolved(nullptr)},
        {"plugin:window|monitor_from_point", "{x: 1}",
         rejected("invalid args `y` for command `plugin:window|monitor_from_point`: command "
                  "plugin:window|monitor_from_point missing required key y")},
        {"plugin:window|activity_name", "{}", resolved(nullptr)},
        {"plugin:window|scene_identifier", "{}", resolved(nullptr)},
        // webview
        {"plugin:webview|get_all_webviews", "{}",
         resolved(Json::array({Json{{"label", "control"}, {"windowLabel", "control"}},
                               Json{{"label", "main"}, {"windowLabel", "main"}}}))},
        {"plugin:webview|webview_size", "{}",
         resolved(physical_size(gtk_widget_get_allocated_width(view),
                                gtk_widget_get_allocated_height(view), scale))},
        {"plugin:webview|webview_position", "{}", resolved(Json{{"x", 0}, {"y", 0}})},
        {"plugin:webview|webview_size", "{label: 'nope'}", rejected("window not found")},
        {"plugin:webview|internal_toggle_devtools", "{}", resolved(nullptr)},
        // app
        {"plugin:app|name", "{}", resolved("Lumra")},
        {"plugin:app|version", "{}", resolved("0.1.2")},
        {"plugin:app|shell_version", "{}", resolved("0.1.2")},
        {"plugin:app|identifier", "{}", resolved("chat.lumra.desktop")},
        {"plugin:app|supports_multiple_windows", "{}", resolved(true)},
        // Not started from an AppImage, on this Debian system.
        {"plugin:app|bundle_type", "{}", resolved("deb")},
        {"plugin:app|register_listener", "{event: 'back'}", resolved(nullptr)},
        {"plugin:app|remove_listener", "{event: 'back'}", resolved(nullptr)},
        // event: names are checked before anything is registered or sent
        {"plugin:event|emit", "{event: 'no spaces', payload: 1}",
         rejected(shell::kInvalidEventNameText)},
        {"plugin:event|listen", "{event: 'x'.repeat(129)}", rejected(shell::kInvalidEventNameText)},
        {"plugin:event|emit", "{event: '</script>', payload: 1}",
         rejected(shell::kInvalidEventNameText)},
        {"plugin:event|emit_to", "{event: 'ping', target: 7}",
         rejected("invalid args `target` for command `plugin:event|emit_to`: expected a window "
                  "label or an object "
                  "with a `label`")},
        {"plugin:event|emit_to", "{event: 'ping', target: {label: 'nobody'}, payload: null}",
         resolved(nullptr)},
    };
    // Each case goes through the page and the bridge. The command and arguments are streamed with
    // any failure so the failing case can be found.
    for (const ModuleCase& module_case : cases) {
      EXPECT_EQ(call(main, module_case.command, module_case.args_js), module_case.settled)
          << module_case.command << " " << module_case.args_js;
    }
    // After all the cases, the register/remove pair for 'back' and the emit_to to an unknown label
    // have left no listener behind for the main window.
    EXPECT_EQ(desktop.app().events().listener_count("main"), 0U);
    // Focus arrives from the X server in its own time; the answer is checked against a
    // state that held from before the call until after it.
    bool checked_focus = false;
    // The check is made at most five times. An attempt whose active state differs before and after
    // the call cannot be judged, so it is skipped.
    for (int attempt = 0; attempt < 5 && !checked_focus; ++attempt) {
      const bool before = gtk_window_is_active(gtk_main) != FALSE;
      const Json answer = call(main, "plugin:window|is_focused");
      if (before != (gtk_window_is_active(gtk_main) != FALSE)) continue;
      EXPECT_EQ(answer, resolved(before));
      checked_focus = true;
    }
    // This fails only if focus changed during every one of the five attempts.
    EXPECT_TRUE(checked_focus);
  });
}

TEST(ShellModules, BundleTypeIsTheAppImageTheRuntimeNames) {
  const TempDir folder;
  const std::filesystem::path image = folder.path() / "Lumra.AppImage";
  // An ELF header whose padding carries the AppImage type 2 mark.
  write_file(image, std::string("\x7f"
                                "ELF\x02\x01\x01\x00"
                                "AI\x02",
                                11) +
                        std::string(64, '\0'));
  // APPIMAGE names the file carrying the mark. The earlier test runs without this variable and
  // expects "deb".
  const ScopedEnvironmentVariable appimage("APPIMAGE", image.string());
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // This goes through the page's namespace rather than the raw command, so the namespace method
    // is covered as well.
    EXPECT_EQ(run_js(main.web_view(), "return await NativeBridge.app.getBundleType();"),
              R"("appimage")");
  });
}

TEST(ShellModules, NamespacesCallTheirModules) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // run_js answers with the JSON of the script's return value. The script returns a string, so
    // the expected text is that string's JSON, with escaped quotes. getAllWindows lists only main,
    // because this test opens no second window.
    EXPECT_EQ(
        run_js(main.web_view(),
               "return JSON.stringify([await NativeBridge.window.title(), await "
               "NativeBridge.window.isVisible('main'),"
               "  await NativeBridge.window.getAllWindows(), await NativeBridge.webview.position(),"
               "  await NativeBridge.app.getIdentifier(), await "
               "NativeBridge.app.supportsMultipleWindows()]);"),
        R"("[\"Lumra Chat — Velkor\",true,[\"main\"],{\"x\":0,\"y\":0},\"chat.lumra.desktop\",true]")");
    // The manifest leaves the base prototype alone.
    EXPECT_EQ(run_js(main.web_view(), "return Object.isFrozen(Object.prototype);"), "false");
    // A namespace is the page's to read, not to replace.
    EXPECT_EQ(run_js(main.web_view(),
                     "NativeBridge.window.title = null; return typeof NativeBridge.window.title;"),
              R"("function")");
  });
}

// Each namespace must be in place before an ordinary page's inline script runs, not just on the
// start page.
TEST(ShellModules, EveryPageHasTheNamespacesBeforeItsOwnScriptsRun) {
  LoopbackServer server;
  // The inline script records typeof for each namespace while the document is still parsing, so a
  // namespace added later would show as undefined.
  add_page(server, "/chat", R"(<!doctype html><script>
      window.early = ['window', 'webview', 'event', 'app', 'dialog', 'notification'].map(function (name) {
        return name + ':' + typeof (window.NativeBridge && NativeBridge[name]);
      });
    </script>)");
  // Pages are added before the server starts.
  server.start();
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    // This reaches an ordinary http page on the loopback origin, away from the lumra start page.
    ASSERT_TRUE(leave_start_page_for(main, server.origin() + "/chat"));
    EXPECT_EQ(
        run_js(main.web_view(), "return window.early.join(' ');"),
        R"("window:object webview:object event:object app:object dialog:object notification:object")");
  });
}

TEST(ShellModules, PageOnAnOriginTheGrantDoesNotNameIsRefusedByEveryModule) {
  LoopbackServer server;
  add_page(server, "/chat", "<!doctype html><title>remote</title>");
  server.start();
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(leave_start_page_for(main, server.origin() + "/chat"));
    // The list has twelve commands and covers all four modules.
    for (const char* command :
         {"plugin:window|title", "plugin:window|is_visible", "plugin:window|available_monitors",
          "plugin:window|internal_toggle_maximize", "plugin:webview|get_all_webviews",
          "plugin:webview|webview_size", "plugin:event|listen", "plugin:event|emit",
          "plugin:event|emit_to", "plugin:event|unlisten", "plugin:app|version",
          "plugin:app|identifier"}) {
      // One argument object carries every key these commands read, so each refusal can only come
      // from the ACL check, whose text names the command.
      EXPECT_EQ(call(main, command, "{event: 'lumra-upload-progress', target: 'main', eventId: 1}"),
                rejected(std::string("Command ") + command + " not allowed by ACL"));
    }
    // Its listen was refused, so the program's own events do not reach it.
    EXPECT_EQ(run_js(main.web_view(),
                     "window.seen = []; await NativeBridge.event.listen('lumra-upload-progress', e "
                     "=> seen.push(1))"
                     "  .catch(e => e); return true;"),
              "true");
    // The listen was refused, so nothing was registered for the main window on the app side.
    EXPECT_FALSE(desktop.app().events().is_listening("main", "lumra-upload-progress"));
    // The program emits directly, without going through any page.
    desktop.app().emit("lumra-upload-progress", Json{{"done", 1}});
    // This makes one more round trip through the bridge after the emit before seen is read.
    EXPECT_EQ(call(main, "plugin:app|version"),
              rejected("Command plugin:app|version not allowed by ACL"));
    // The page's callback never ran, so seen is still empty.
    EXPECT_EQ(run_js(main.web_view(), "return seen.length;"), "0");
  });
}

// What a page's listener has received so far, as JSON text of the payloads.
std::string seen_in(shell::WebViewWindow& window) {
  // run_js returns the JSON of a string, which is why the expected values below are doubly
  // encoded, as in "[…]" with escaped quotes.
  return run_js(window.web_view(), "return JSON.stringify(window.seen);");
}

// Polls until the list matches exactly, so an extra or a missing payload keeps it waiting until it
// times out.
bool wait_for_seen(shell::WebViewWindow& window, const std::string& expected) {
  return wait_until([&] { return seen_in(window) == expected; });
}

TEST(ShellModules, EventsReachListenersInBothWindowsUntilUnlistened) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    shell::WindowSettings settings;
    settings.label = "control";
    settings.url = "control-center.html";
    // create_window gives an optional pointer-like handle; **made reaches the window itself.
    auto made = desktop.app().create_window(settings);
    ASSERT_TRUE(made.has_value());
    shell::WebViewWindow& control = **made;
    // The control window has to finish loading before its page can run the listen script.
    ASSERT_TRUE(wait_for_page(control, "lumra://localhost/control-center.html"));

    // The same script runs in both windows. Each keeps its own seen list and stores the unlisten
    // function that listen resolves with; the typeof check confirms that listen succeeded.
    const std::string listen =
        "window.seen = []; window.unlisten = await NativeBridge.event.listen('chat:ping', e => "
        "seen.push(e.payload));"
        "return typeof window.unlisten;";
    ASSERT_EQ(run_js(main.web_view(), listen), R"("function")");
    ASSERT_EQ(run_js(control.web_view(), listen), R"("function")");

    // From one page to both windows, its own included.
    EXPECT_EQ(call(main, "plugin:event|emit",
                   "{event: 'chat:ping', payload: {n: 1, text: '</script><b>'}}"),
              resolved(nullptr));
    // The emitting page is among the receivers, and the '</script><b>' text arrives unchanged as
    // data.
    EXPECT_TRUE(wait_for_seen(main, R"("[{\"n\":1,\"text\":\"</script><b>\"}]")"));
    EXPECT_TRUE(wait_for_seen(control, R"("[{\"n\":1,\"text\":\"</script><b>\"}]")"));

    // To one window alone, named by its label.
    EXPECT_EQ(run_js(control.web_view(),
                     "return await NativeBridge.event.emitTo('main', 'chat:ping', 2);"),
              "null");
    EXPECT_TRUE(wait_for_seen(main, R"("[{\"n\":1,\"text\":\"</script><b>\"},2]")"));

    // After unlisten the control window is no longer sent the event; the main window is.
    EXPECT_EQ(run_js(control.web_view(), "return await window.unlisten();"), "null");
    // Unlisten removes the control window's entry from the app's registry, not only the page's
    // callback.
    EXPECT_FALSE(desktop.app().events().is_listening("control", "chat:ping"));
    // An event emitted by the program reaches only the window still listening.
    desktop.app().emit("chat:ping", Json(3));
    EXPECT_TRUE(wait_for_seen(main, R"("[{\"n\":1,\"text\":\"</script><b>\"},2,3]")"));
    // Unlistening does not stop the control page from emitting; its event still reaches main.
    EXPECT_EQ(call(control, "plugin:event|emit", "{event: 'chat:ping', payload: 4}"),
              resolved(nullptr));
    EXPECT_TRUE(wait_for_seen(main, R"("[{\"n\":1,\"text\":\"</script><b>\"},2,3,4]")"));
    // The control window's list still holds only the first payload: 2, 3 and 4 never reached it.
    EXPECT_EQ(seen_in(control), R"("[{\"n\":1,\"text\":\"</script><b>\"}]")");

    // A new document starts without the listeners of the one it replaced.
    ASSERT_TRUE(desktop.app().events().is_listening("main", "chat:ping"));
    // Only the query differs, but this is a new document in the same window.
    main.navigate("lumra://localhost/index.html?again");
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html?again"));
    // The new document's arrival removed the old document's registration for main.
    EXPECT_FALSE(desktop.app().events().is_listening("main", "chat:ping"));
  });
}

}  // namespace
}  // namespace lumra::testing_support
