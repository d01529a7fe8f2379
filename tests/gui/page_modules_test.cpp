// The shell's image, path, resources, menu and tray modules through the real bridge:
// values checked against the GTK and AppIndicator objects they drive, the files they may
// read, and the refusal of every module to a page the grant does not name.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/handlers.h"
#include "commands/update_commands.h"
#include "desktop_harness.h"
#include "page_menus.h"
#include "lumra/core/engine/live_temporaries.h"
#include "shell/page_api/menu_plugin.h"
#include "shell/page_api/tray_plugin.h"
#include "shell/page_api/updater_plugin.h"
#include "shell/resource_table.h"
#include "support/granted_origin.h"
#include "support/loopback_server.h"
#include "support/scoped_environment.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/trickling_server.h"
#include "support/update_feed.h"
#include "test_commands.h"
#include "test_images.h"

namespace lumra::testing_support {
namespace {

// One bridge call and the outcome it must settle to: `command` is the bridge command, `args_js` is
// JavaScript object-literal text (single quotes allowed, since the page evaluates it), and
// `settled` is compared whole against the promise's outcome.
struct CallCase {
  const char* command;
  std::string args_js;
  std::string settled;  // the promise's outcome as JSON text
};

// Runs the cases in the order given, on the same web view, so a later case may rely on the
// resource ids that earlier ones handed out. A mismatch is reported with the command and its
// arguments, and the remaining cases still run because EXPECT does not return.
void expect_calls(WebKitWebView* web_view, const std::vector<CallCase>& cases) {
  for (const CallCase& call : cases) {
    EXPECT_EQ(invoke_from_page(web_view, call.command, call.args_js), call.settled)
        << call.command << " " << call.args_js;
  }
}

// The ofstream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the next line reads the file.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Splices `value_json` in as raw JSON text, so a string must carry its own quotes. For example,
// ok("1") gives {"ok":true,"value":1}, ok(R"("a")") gives a string value, and ok("null") is the
// answer of a command that returns nothing.
std::string ok(const std::string& value_json) {
  return R"({"ok":true,"value":)" + value_json + "}";
}
// The text goes through Json's dump, so quotes inside it are escaped as the bridge escapes them.
// For example, the refusal naming "Services" below carries \" around that word.
std::string refused(const std::string& text) {
  return R"({"ok":false,"error":)" + shell::Json(text).dump() + "}";
}

// A menu pops up only while its page's window has the focus, and the display is shared with
// other window tests, any of which may take the focus as its window shows: the popup is
// asked for again, with the window focused again, until the focus holds long enough.
std::string popup_in_focused_window(shell::WebViewWindow& window, const std::string& args_js) {
  // This exact refusal is the only answer that means the focus was lost. Any other answer, whether
  // a success or a different refusal, ends the loop and is returned as it is.
  const std::string unfocused =
      refused("a menu pops up only while its page's window has the focus");
  // Starting from the unfocused refusal makes the loop run at least once. If every attempt is
  // refused for the focus, that refusal is what the caller gets, so its expectation fails and
  // shows the reason.
  std::string answer = unfocused;
  // The number of attempts is capped at 20, and each one waits only a bounded time for the focus,
  // so a display that keeps stealing the focus ends the test instead of hanging it.
  for (int attempt = 0; attempt < 20 && answer == unfocused; ++attempt) {
    window.focus();
    // If the window never becomes active, the popup is not asked for, since it would only be
    // refused. The attempt still counts toward the 20.
    if (!wait_until([&] { return gtk_window_is_active(window.gtk_window()) != FALSE; }, 2))
      continue;
    // The popup is asked for only right after GTK reports the window as active. Another window can
    // still take the focus in between, which is the answer the loop checks for.
    answer = invoke_from_page(window.web_view(), "plugin:menu|popup", args_js);
  }
  return answer;
}

// Checks that images are made from raw pixels, encoded bytes and absolute paths to regular files
// only, and that each wrong size, format, count or path gets its own refusal.
TEST(PageModules, ImagesComeFromPixelsBytesAndRegularFilesOnly) {
  TempDir files;
  // A 3 x 2 PNG, used both as bytes and as the file icon.png. That is why from_bytes and from_path
  // both report a width of 3 and a height of 2.
  const auto png = png_bytes(3, 2);
  write_file(files.path() / "icon.png", png);
  // The link points at a valid image, so a refusal of link.png can only come from its being a
  // link, not from its content.
  std::filesystem::create_symlink(files.path() / "icon.png", files.path() / "link.png");
  // Opening a FIFO for reading blocks until a writer opens it. A prompt refusal therefore shows
  // that the path was never opened for reading.
  ASSERT_EQ(mkfifo((files.path() / "fifo.png").c_str(), 0600), 0);
  // At 1025 pixels wide it is one pixel over the 1024 the refusal names, while its height of 1
  // stays within bounds.
  write_file(files.path() / "big.png", png_bytes(1025, 1));
  // A minimal SVG document: readable text, but in none of the formats the refusal lists.
  write_file(files.path() / "drawing.svg",
             std::vector<std::uint8_t>{'<', 's', 'v', 'g', ' ', 'x', 'm', 'l', 'n', 's', '=', '"',
                                       '"', '/', '>'});
  // Used to build absolute paths inside the single-quoted JavaScript literals below.
  const std::string dir = files.path().string();

  // The scenario passed to run executes inside the running desktop program, so it sees the real
  // windows and the real bridge.
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    // No call is made until the main window shows the start page. A failed ASSERT returns from the
    // scenario lambda.
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // Resource ids are handed out in order from 1.
    expect_calls(
        main.web_view(),
        {
            {"plugin:image|new", "{rgba: [1,2,3,4, 5,6,7,8], width: 2, height: 1}", ok("1")},
            {"plugin:image|size", "{rid: 1}", ok(R"({"width":2,"height":1})")},
            // Pixels travel as base64 text; image.rgba() below gives them as bytes.
            {"plugin:image|rgba", "{rid: 1}", ok(R"("AQIDBAUGBwg=")")},
            {"plugin:image|from_bytes", "{bytes: " + js_array(png) + "}", ok("2")},
            {"plugin:image|size", "{rid: 2}", ok(R"({"width":3,"height":2})")},
            {"plugin:image|rgba", "{rid: 2}", ok(R"("AAAH/wEAB/8CAAf/AAEH/wEBB/8CAQf/")")},
            {"plugin:image|from_path", "{path: '" + dir + "/icon.png'}", ok("3")},
            {"plugin:image|size", "{rid: 3}", ok(R"({"width":3,"height":2})")},
            {"plugin:resources|close", "{rid: 3}", ok("null")},
            {"plugin:image|size", "{rid: 3}", refused("resource id 3 is invalid")},
            {"plugin:resources|close", "{rid: 3}", refused("resource id 3 is invalid")},
            {"plugin:image|new", "{rgba: [1,2,3], width: 2, height: 1}",
             refused("the rgba data holds 3 bytes, not 8 for 2 x 1 pixels")},
            {"plugin:image|new", "{rgba: [], width: 0, height: 1}",
             refused("an image is 1 to 1024 pixels on a side")},
            {"plugin:image|from_bytes", "{bytes: [1, 2, 300]}",
             refused("invalid args `bytes` for command `plugin:image|from_bytes`: expected an "
                     "array of bytes")},
            {"plugin:image|from_path", "{path: '" + dir + "/drawing.svg'}",
             refused("unsupported image format: PNG, JPEG, GIF, BMP or ICO expected")},
            {"plugin:image|from_path", "{path: '" + dir + "/big.png'}",
             refused("the image is larger than 1024 x 1024 pixels")},
            {"plugin:image|from_path", "{path: 'icon.png'}",
             refused("the image path must be absolute: icon.png")},
            {"plugin:image|size", "{}",
             refused("invalid args `rid` for command `plugin:image|size`: command "
                     "plugin:image|size missing required key rid")},
        });
    // A symbolic link, a FIFO and a folder are refused without being followed or read.
    for (const char* name : {"link.png", "fifo.png", ""}) {
      // An empty name gives the temp folder itself with a trailing slash, so the loop covers a
      // link, a FIFO and a directory in turn.
      const std::string settled = invoke_from_page(main.web_view(), "plugin:image|from_path",
                                                   "{path: '" + dir + "/" + name + "'}");
      // Only the start of the refusal is checked, because the text after "cannot open " differs
      // with the kind of file that was refused.
      EXPECT_TRUE(settled.starts_with(R"({"ok":false,"error":"cannot open )"))
          << name << ": " << settled;
    }
    // The page namespace hands typed arrays over as bytes, and gives them back so.
    EXPECT_EQ(run_js(main.web_view(),
                     "const rid = await NativeBridge.image.new(new Uint8Array([9,8,7,6]), 1, 1);"
                     "const pixels = await NativeBridge.image.rgba(rid);"
                     "return [pixels instanceof Uint8Array, Array.from(pixels)];"),
              "[true,[9,8,7,6]]");
  });
}

// Checks the path commands against worked POSIX cases and the desktop folders that GLib reports.
TEST(PageModules, PathOperationsFollowPosixRulesAndTheDesktopFolders) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    // The folders as GLib reads them for this process: it reads them once.
    const std::string home = g_get_home_dir();
    // Directory 13 with a file name is expected to resolve to this folder plus
    // "/chat.lumra.desktop/settings.json", which the later check uses to show that naming the
    // folder created nothing.
    const std::string config = g_get_user_config_dir();
    shell::WebViewWindow& main = desktop.main_window();
    // Calls begin only once the start page has loaded.
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // Worked cases: normalize drops ".", lets "b/.." cancel and collapses the doubled slash, but
    // keeps the trailing one, so it gives "/a/c/". Join builds "a/b/../c" and returns "a/c".
    // Resolve goes "/x", then "/x/y", then back to "/x", then "/x/z". Extname returns "html"
    // without the dot, while ".profile" is refused because its only dot begins the name.
    expect_calls(
        main.web_view(),
        {
            {"plugin:path|normalize", "{path: '/a/./b/../c//'}", ok(R"("/a/c/")")},
            {"plugin:path|join", "{paths: ['a', 'b/', '../c']}", ok(R"("a/c")")},
            {"plugin:path|resolve", "{paths: ['/x', 'y', '..', 'z']}", ok(R"("/x/z")")},
            {"plugin:path|dirname", "{path: '/path/to/file.html'}", ok(R"("/path/to")")},
            {"plugin:path|basename", "{path: '/path/to/file.html', ext: '.html'}", ok(R"("file")")},
            {"plugin:path|extname", "{path: '/path/to/file.html'}", ok(R"("html")")},
            {"plugin:path|extname", "{path: '/path/to/.profile'}",
             refused("Couldn't get the extension of the file")},
            {"plugin:path|is_absolute", "{path: 'relative/path'}", ok("false")},
            {"plugin:path|resolve_directory", "{directory: 21}", ok(shell::Json(home).dump())},
            {"plugin:path|resolve_directory", "{directory: 13, path: 'settings.json'}",
             ok(shell::Json(config + "/chat.lumra.desktop/settings.json").dump())},
            {"plugin:path|resolve_directory", "{directory: 99}",
             refused("unknown path: no folder for directory 99")},
            {"plugin:path|join", "{paths: 'a'}",
             refused("invalid args `paths` for command `plugin:path|join`: expected at most 256 "
                     "texts")},
        });
    // Naming a folder creates nothing.
    EXPECT_FALSE(std::filesystem::exists(config + "/chat.lumra.desktop"));
    // The page namespace takes the parts as separate arguments rather than an array. run_js
    // returns JSON text, so the result is quoted.
    EXPECT_EQ(run_js(main.web_view(), "return await NativeBridge.path.join('/a', 'b', '..', 'c');"),
              R"("/a/c")");
  });
}

// Returns the child at `index`, or null when `index` is past the last child. Only the list is
// freed; the widget stays owned by the menu, so the pointer is valid only while the item stays
// there.
GtkWidget* item_at(gpointer menu_shell, guint index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_shell));
  auto* item = static_cast<GtkWidget*>(g_list_nth_data(children, index));
  g_list_free(children);
  return item;
}

// Builds a menu through the bridge, checks that GTK holds exactly what was asked for, and that
// only user activations send events back to the page.
TEST(PageModules, MenusAreRealGtkMenusAndTheirItemsReportActivations) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // The program's resource table, through which the test reaches the native objects behind the
    // page's resource ids.
    auto resources = desktop.app().state<shell::ResourceTable>();
    ASSERT_NE(resources, nullptr);
    // The worked numbering: the root menu gets rid 1 and its four items get 2 to 5 in order. The
    // nested Deep item gets 6, and the separator without an id is reported as "menu-item-1". The
    // later item Late gets rid 7. Inserting Late at position 1 places it after Open. Appending
    // [Half, Late] to the submenu is refused because Late is already in the root. A remove_at past
    // the end answers null.
    expect_calls(
        main.web_view(),
        {
            {"plugin:menu|new",
             "{kind: 'Menu', options: {id: 'root', items: [{id: 'open', text: 'Open'},"
             " {id: 'mute', text: 'Mute', checked: true}, {item: 'Separator'},"
             " {id: 'more', text: 'More', items: [{id: 'deep', text: 'Deep'}]}]}}",
             ok(R"([1,"root"])")},
            {"plugin:menu|items", "{rid: 1, kind: 'Menu'}",
             ok(R"([[2,"open","MenuItem"],[3,"mute","Check"],[4,"menu-item-1","Predefined"],[5,"more","Submenu"]])")},
            {"plugin:menu|get", "{rid: 1, kind: 'Menu', id: 'deep'}",
             ok(R"([6,"deep","MenuItem"])")},
            {"plugin:menu|get", "{rid: 1, kind: 'Menu', id: 'none'}", ok("null")},
            {"plugin:menu|set_text", "{rid: 2, kind: 'MenuItem', text: 'Open chat'}", ok("null")},
            {"plugin:menu|text", "{rid: 2, kind: 'MenuItem'}", ok(R"("Open chat")")},
            {"plugin:menu|set_enabled", "{rid: 2, kind: 'MenuItem', enabled: false}", ok("null")},
            {"plugin:menu|is_enabled", "{rid: 2, kind: 'MenuItem'}", ok("false")},
            {"plugin:menu|is_checked", "{rid: 3, kind: 'Check'}", ok("true")},
            {"plugin:menu|set_checked", "{rid: 3, kind: 'Check', checked: false}", ok("null")},
            {"plugin:menu|is_checked", "{rid: 2, kind: 'MenuItem'}",
             refused("the item open is no Check item")},
            {"plugin:menu|set_accelerator", "{rid: 2, kind: 'MenuItem', accelerator: 'Ctrl+O'}",
             ok("null")},
            {"plugin:menu|new", "{kind: 'MenuItem', options: {id: 'late', text: 'Late'}}",
             ok(R"([7,"late"])")},
            {"plugin:menu|insert", "{rid: 1, kind: 'Menu', items: [[7, 'MenuItem']], position: 1}",
             ok("null")},
            {"plugin:menu|append",
             "{rid: 5, kind: 'Submenu', items: [{id: 'half', text: 'Half'}, [7, 'MenuItem']]}",
             refused("the item late is already in a menu")},
            {"plugin:menu|append", "{rid: 5, kind: 'Submenu', items: [[1, 'Menu']]}",
             refused("a Menu cannot go inside another menu")},
            {"plugin:menu|append", "{rid: 5, kind: 'Submenu', items: [[5, 'Submenu']]}",
             refused("the item more is already in a menu")},
            {"plugin:menu|remove_at", "{rid: 1, kind: 'Menu', position: 9}", ok("null")},
            {"plugin:menu|set_as_windows_menu_for_nsapp", "{rid: 1}", ok("null")},
            {"plugin:menu|set_as_help_menu_for_nsapp", "{rid: 1}", ok("null")},
            {"plugin:menu|new", "{kind: 'Predefined', options: {item: 'Services'}}",
             refused(R"(the predefined menu item "Services" is not available on this desktop)")},
            {"plugin:menu|new", "{kind: 'Window'}",
             refused(
                 "invalid args `kind` for command `plugin:menu|new`: unknown menu kind Window")},
        });

    // What the page asked for is what GTK holds.
    auto menu = resources->get<shell::MenuResource>(main.page(), 1);
    // The lookup is by page and rid, and it must succeed before its GTK menu is read.
    ASSERT_TRUE(menu);
    GtkMenu* gtk_menu = (*menu)->gtk_menu();
    // Traced from the calls: Open was renamed "Open chat" and Late was inserted at position 1,
    // followed by Mute, the separator (which has no label, hence "") and More.
    EXPECT_EQ(item_labels(gtk_menu),
              (std::vector<std::string>{"Open chat", "Late", "Mute", "", "More"}));
    // Index 0 is Open chat, which set_enabled false made insensitive.
    EXPECT_FALSE(gtk_widget_get_sensitive(item_at(gtk_menu, 0)));
    // Index 2 is Mute, not 1, because Late's insertion moved it down. set_checked false cleared
    // it.
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item_at(gtk_menu, 2))));
    // Index 4 is More. Its submenu is the one the refused appends targeted.
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item_at(gtk_menu, 4)));
    ASSERT_NE(submenu, nullptr);
    // A refused append added none of its items.
    EXPECT_EQ(item_labels(GTK_MENU(submenu)), std::vector<std::string>{"Deep"});

    // Setting the state from the page sent no event; the user's activations do.
    ASSERT_EQ(run_js(main.web_view(),
                     "window.seen = []; NativeBridge.menu.onEvent(e => seen.push(e.payload.id));"
                     "return true;"),
              "true");
    // Activating a GtkCheckMenuItem toggles it, so Mute goes from unchecked back to checked. The
    // is_checked call below reads that change back.
    gtk_menu_item_activate(GTK_MENU_ITEM(item_at(gtk_menu, 2)));
    gtk_menu_item_activate(GTK_MENU_ITEM(item_at(submenu, 0)));
    // run_js returns the JSON of the string that JSON.stringify made, so the array arrives encoded
    // twice, which is why the quotes in the expected text are escaped.
    std::string seen;
    // The wait ends once the events have moved past the empty and the Mute-only states. The exact
    // comparison after it then catches an extra event or a wrong order.
    ASSERT_TRUE(wait_until([&] {
      seen = run_js(main.web_view(), "return JSON.stringify(window.seen);");
      return seen != R"("[]")" && seen != R"("[\"mute\"]")";
    }));
    EXPECT_EQ(seen, R"("[\"mute\",\"deep\"]")");
    // The page sees the check state that the user's activation set, even though that activation,
    // unlike set_checked, came from GTK.
    EXPECT_EQ(
        invoke_from_page(main.web_view(), "plugin:menu|is_checked", "{rid: 3, kind: 'Check'}"),
        ok("true"));

    // Removing Late by its rid and kind, then removing at position 0, which answers with the
    // removed item's triple: Open chat, rid 2.
    expect_calls(
        main.web_view(),
        {
            {"plugin:menu|remove", "{rid: 1, kind: 'Menu', item: [7, 'MenuItem']}", ok("null")},
            {"plugin:menu|remove_at", "{rid: 1, kind: 'Menu', position: 0}",
             ok(R"([2,"open","MenuItem"])")},
        });
    // Asked for through the retry helper, because the popup is refused whenever another test's
    // window holds the focus.
    EXPECT_EQ(
        popup_in_focused_window(main, "{rid: 1, kind: 'Menu', at: {Logical: {x: 10, y: 20}}}"),
        ok("null"));
    // After the two removals the menu holds Mute, the separator and More.
    EXPECT_EQ(item_labels(gtk_menu), (std::vector<std::string>{"Mute", "", "More"}));
    // The popup shows asynchronously, so the test waits until GTK maps the menu. popdown then
    // closes it so that it does not stay up over later steps.
    EXPECT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk_menu)) != FALSE; }));
    gtk_menu_popdown(gtk_menu);

    // Closing the menu's rid leaves the item the page still holds usable.
    expect_calls(main.web_view(),
                 {
                     {"plugin:resources|close", "{rid: 1}", ok("null")},
                     {"plugin:menu|text", "{rid: 6, kind: 'MenuItem'}", ok(R"("Deep")")},
                 });
  });
}

// Checks that a window menu becomes a real GtkMenuBar above the web view, that it can be replaced,
// and that its predefined items act on that window.
TEST(PageModules, AWindowMenuBecomesTheWindowsMenuBarAboveThePage) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // Kept so the first menu can be read back after the second one has displaced it from the bar.
    auto resources = desktop.app().state<shell::ResourceTable>();
    // Menus "first" and "second" get rids 1 and 2. set_as_window_menu with no window argument
    // targets the calling page's own window.
    expect_calls(main.web_view(),
                 {
                     {"plugin:menu|new",
                      "{kind: 'Menu', options: {id: 'first', items: [{id: 'a', text: 'A'}]}}",
                      ok(R"([1,"first"])")},
                     {"plugin:menu|new",
                      "{kind: 'Menu', options: {id: 'second', items: [{id: 'b', text: 'B'}]}}",
                      ok(R"([2,"second"])")},
                     {"plugin:menu|set_as_window_menu", "{rid: 1}", ok("null")},
                 });
    // menu_bar_of searches the window's box child, so a non-null bar shows that the menu was
    // placed beside the web view.
    GtkMenuBar* bar = menu_bar_of(main);
    ASSERT_NE(bar, nullptr);
    // The bar mirrors the menu's one item, A.
    EXPECT_EQ(item_labels(bar), std::vector<std::string>{"A"});
    // The page carries on in its new place, and items added later show in the bar.
    expect_calls(main.web_view(),
                 {
                     {"plugin:menu|append", "{rid: 1, items: [{id: 'c', text: 'C'}]}", ok("null")},
                     {"plugin:menu|set_as_app_menu", "{rid: 2}", ok(R"([1,"first"])")},
                     {"plugin:menu|set_as_window_menu", "{rid: 4, window: 'main'}",
                      refused("resource id 4 is invalid")},
                     {"plugin:menu|set_as_window_menu", "{rid: 2, window: 'nowhere'}",
                      refused("window not found")},
                 });
    // Fetched again, because set_as_app_menu put menu 2 in place of menu 1 and answered with the
    // menu it displaced.
    bar = menu_bar_of(main);
    ASSERT_NE(bar, nullptr);
    // Only B shows, so menu 1's items are no longer in the bar.
    EXPECT_EQ(item_labels(bar), std::vector<std::string>{"B"});
    // The first menu has its items back.
    EXPECT_EQ(item_labels((*resources->get<shell::MenuResource>(main.page(), 1))->gtk_menu()),
              (std::vector<std::string>{"A", "C"}));
    // The web view is still shown and still inside the same toplevel window after its bars were
    // swapped around it.
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main.web_view())));
    EXPECT_EQ(gtk_widget_get_toplevel(GTK_WIDGET(main.web_view())), GTK_WIDGET(main.gtk_window()));

    // Predefined items in the bar act on its window: the page's text is selected, and
    // the close request hides the main window as its own close button does.
    ASSERT_EQ(invoke_from_page(main.web_view(), "plugin:menu|append",
                               "{rid: 2, items: [{item: 'SelectAll'}, {item: 'CloseWindow'}]}"),
              ok("null"));
    // Read again after the append. The predefined items get their labels from the shell rather
    // than from the page.
    bar = menu_bar_of(main);
    ASSERT_NE(bar, nullptr);
    // "Select All" and "Close Window" are the labels the shell gave the predefined SelectAll and
    // CloseWindow items.
    EXPECT_EQ(item_labels(bar), (std::vector<std::string>{"B", "Select All", "Close Window"}));
    // The selection starts empty, so a non-empty selection later can only come from activating
    // Select All.
    ASSERT_EQ(run_js(main.web_view(), "return window.getSelection().toString().length;"), "0");
    // Index 1 is Select All. Its effect on the page is asynchronous, so the test polls for it.
    gtk_menu_item_activate(GTK_MENU_ITEM(item_at(bar, 1)));
    EXPECT_TRUE(wait_until([&] {
      return run_js(main.web_view(), "return window.getSelection().toString().length > 0;") ==
             "true";
    }));
    // Index 2 is Close Window. The window is expected to end up hidden, which is checked with
    // is_visible.
    gtk_menu_item_activate(GTK_MENU_ITEM(item_at(bar, 2)));
    EXPECT_TRUE(wait_until([&] { return !main.is_visible(); }));
  });
}

// Reads a string-typed GObject property. g_object_get hands back a newly allocated copy, which is
// freed here. An unset property comes back as null and is returned as "", so a cleared title
// compares equal to "".
std::string string_property(GObject* object, const char* name) {
  gchar* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string text = value == nullptr ? "" : value;
  g_free(value);
  return text;
}

// Checks that a tray icon is an AppIndicator that carries the page's image, menu, tooltip and
// title, and that clearing each of these shows in the indicator.
TEST(PageModules, TrayIconsAreAppIndicatorsWithThePagesMenuAndImage) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    auto resources = desktop.app().state<shell::ResourceTable>();
    // Image rid 1 and menu rid 2 are made first. The menu has no id in its options, so it is
    // reported as "menu-item-1". The tray then gets rid 3 with id "chat". A second tray with that
    // id is refused, and get_by_id finds rid 3 by its id.
    expect_calls(
        main.web_view(),
        {
            {"plugin:image|new", "{rgba: [255,0,0,255], width: 1, height: 1}", ok("1")},
            {"plugin:menu|new", "{kind: 'Menu', options: {items: [{id: 'show', text: 'Show'}]}}",
             ok(R"([2,"menu-item-1"])")},
            {"plugin:tray|new",
             "{options: {id: 'chat', icon: 1, menu: [2, 'Menu'], tooltip: '3 unread', title: "
             "'Chat'}}",
             ok(R"([3,"chat"])")},
            {"plugin:tray|new", "{options: {id: 'chat'}}",
             refused("a tray icon with the id chat exists already")},
            {"plugin:tray|get_by_id", "{id: 'chat'}", ok("3")},
            {"plugin:tray|get_by_id", "{id: 'lumra'}", ok("null")},
            {"plugin:tray|set_temp_dir_path", "{rid: 3, path: '/tmp/elsewhere'}", ok("null")},
            {"plugin:tray|set_icon_as_template", "{rid: 3, asTemplate: true}", ok("null")},
            {"plugin:tray|set_show_menu_on_left_click", "{rid: 3, onLeft: true}", ok("null")},
        });
    // Looked up under the page that made it; another page's lookup of rid 3 would not reach it.
    auto tray = resources->get<shell::TrayResource>(main.page(), 3);
    ASSERT_TRUE(tray);
    // The indicator's GObject, whose properties the test reads directly.
    GObject* indicator = (*tray)->indicator().object();
    // The page's title is stored as the indicator's "title" property.
    EXPECT_EQ(string_property(indicator, "title"), "Chat");
    // The page's tooltip is stored as the indicator's "icon-desc" property.
    EXPECT_EQ(string_property(indicator, "icon-desc"), "3 unread");
    // A visible tray icon shows as the "Active" status.
    EXPECT_EQ(string_property(indicator, "status"), "Active");
    // The icon name is a file path, which the next lines load as an image.
    const std::string icon_file = string_property(indicator, "icon-name");
    // The image is 1 pixel wide, and its first byte is 255, the red of the page's pixel
    // [255,0,0,255].
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(icon_file.c_str(), nullptr);
    ASSERT_NE(icon, nullptr) << icon_file;
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 1);
    EXPECT_EQ(gdk_pixbuf_get_pixels(icon)[0], 255);
    // The loaded pixbuf is the test's own reference, so it is released here.
    g_object_unref(icon);
    auto menu = resources->get<shell::MenuResource>(main.page(), 2);
    ASSERT_TRUE(menu);
    // Pointer equality shows that the indicator holds the page's own GtkMenu, not a copy of it.
    EXPECT_EQ(indicator_menu(indicator), (*menu)->gtk_menu());

    // Each setting is cleared or changed in turn, and the effect of each is read back below.
    expect_calls(main.web_view(),
                 {
                     {"plugin:tray|set_tooltip", "{rid: 3, tooltip: 'all read'}", ok("null")},
                     {"plugin:tray|set_title", "{rid: 3, title: null}", ok("null")},
                     {"plugin:tray|set_visible", "{rid: 3, visible: false}", ok("null")},
                     {"plugin:tray|set_menu", "{rid: 3, menu: null}", ok("null")},
                     {"plugin:tray|set_icon", "{rid: 3, icon: null}", ok("null")},
                 });
    // The new tooltip replaced the old one in "icon-desc".
    EXPECT_EQ(string_property(indicator, "icon-desc"), "all read");
    // A null title leaves the property empty.
    EXPECT_EQ(string_property(indicator, "title"), "");
    // set_visible false shows as the "Passive" status.
    EXPECT_EQ(string_property(indicator, "status"), "Passive");
    // With the menu set to null, the indicator is given some other menu, which has no items.
    GtkMenu* shown = indicator_menu(indicator);
    EXPECT_NE(shown, (*menu)->gtk_menu());
    EXPECT_TRUE(item_labels(shown).empty());
    // Clearing the icon removed the file that had been written for it.
    EXPECT_FALSE(std::filesystem::exists(icon_file));

    // remove_by_id drops the tray together with its rid, so the id is free again and rid 3 names
    // nothing.
    expect_calls(main.web_view(), {
                                      {"plugin:tray|remove_by_id", "{id: 'chat'}", ok("null")},
                                      {"plugin:tray|get_by_id", "{id: 'chat'}", ok("null")},
                                      {"plugin:tray|set_visible", "{rid: 3, visible: true}",
                                       refused("resource id 3 is invalid")},
                                  });
  });
}

// What each namespace function hands the bridge: the command and its argument object,
// with the defaults pages rely on. A recorder stands in for the bridge, so nothing runs.
TEST(PageModules, NamespaceFunctionsSendTheirCommandWithTheArgumentObject) {
  // Checks the argument object that each page-namespace function builds, including the defaults
  // for omitted arguments, without running any command.
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // Like the bridge's own invoke, the recorder takes missing arguments as {}.
    ASSERT_EQ(run_js(main.web_view(),
                     "window.sent = []; window.bridgeInvoke = NativeBridge.core.invoke;"
                     "NativeBridge.core.invoke = function (command, args) {"
                     "  sent.push([command, args === undefined ? {} : args]);"
                     "  return Promise.resolve(null); };"
                     "return true;"),
              "true");
    // Each pair is the JavaScript call and the JSON of [command, args] it must send. Worked
    // defaults: tray.new() sends options {}, path.resolve() sends paths [],
    // registerActionTypes(null) sends types [], and createChannel() with no argument sends {}.
    const std::pair<const char*, const char*> cases[] = {
        {"menu.new('Menu')", R"(["plugin:menu|new",{"kind":"Menu","options":{}}])"},
        {"menu.new('Check', {checked: true})",
         R"(["plugin:menu|new",{"kind":"Check","options":{"checked":true}}])"},
        {"menu.createDefault()", R"(["plugin:menu|create_default",{}])"},
        {"menu.insert(1, 'Menu', [[2, 'MenuItem']], 0)",
         R"(["plugin:menu|insert",{"rid":1,"kind":"Menu","items":[[2,"MenuItem"]],"position":0}])"},
        {"menu.popup(1, 'Menu')", R"(["plugin:menu|popup",{"rid":1,"kind":"Menu"}])"},
        {"menu.setAsWindowMenu(1, 'main')",
         R"(["plugin:menu|set_as_window_menu",{"rid":1,"window":"main"}])"},
        {"menu.setAsHelpMenuForNSApp(1)",
         R"(["plugin:menu|set_as_help_menu_for_nsapp",{"rid":1}])"},
        {"tray.new()", R"(["plugin:tray|new",{"options":{}}])"},
        {"tray.setIconWithAsTemplate(3, 4, true)",
         R"(["plugin:tray|set_icon_with_as_template",{"rid":3,"icon":4,"asTemplate":true}])"},
        {"tray.setShowMenuOnLeftClick(3, false)",
         R"(["plugin:tray|set_show_menu_on_left_click",{"rid":3,"onLeft":false}])"},
        {"path.join('a', 'b')", R"(["plugin:path|join",{"paths":["a","b"]}])"},
        {"path.resolve()", R"(["plugin:path|resolve",{"paths":[]}])"},
        {"path.basename('/a/b.txt', '.txt')",
         R"(["plugin:path|basename",{"path":"/a/b.txt","ext":".txt"}])"},
        {"path.resolveDirectory(21)", R"(["plugin:path|resolve_directory",{"directory":21}])"},
        {"notification.notify()", R"(["plugin:notification|notify",{"options":{}}])"},
        {"notification.batch()", R"(["plugin:notification|batch",{"notifications":[]}])"},
        {"notification.registerActionTypes(null)",
         R"(["plugin:notification|register_action_types",{"types":[]}])"},
        {"notification.isPermissionGranted()",
         R"(["plugin:notification|is_permission_granted",{}])"},
        {"notification.createChannel({id: 'news'})",
         R"(["plugin:notification|create_channel",{"id":"news"}])"},
        {"notification.createChannel()", R"(["plugin:notification|create_channel",{}])"},
        {"dialog.open()", R"(["plugin:dialog|open",{"options":{}}])"},
        {"dialog.save({title: 'Keep'})", R"(["plugin:dialog|save",{"options":{"title":"Keep"}}])"},
        {"updater.check()", R"(["plugin:updater|check",{}])"},
        {"updater.install(5, 6)", R"(["plugin:updater|install",{"rid":5,"bytesRid":6}])"},
        {"resources.close(7)", R"(["plugin:resources|close",{"rid":7}])"},
    };
    // `sent` is emptied before each call, so sent[0] is that call's only record. The promise it
    // returns is dropped.
    for (const auto& [call, expected] : cases) {
      const std::string sent =
          run_js(main.web_view(), std::string("sent = []; NativeBridge.") + call +
                                      "; return JSON.stringify(sent[0]);");
      // run_js gives the JSON of the returned string. Parsing without exceptions yields a value
      // that is not a string when nothing was recorded, and then the raw text is compared so that
      // the failure shows it.
      const shell::Json text = shell::Json::parse(sent, nullptr, false);
      EXPECT_EQ(text.is_string() ? text.get<std::string>() : sent, expected) << call;
    }
    // Puts back the bridge's own invoke, which was saved before the recorder replaced it.
    EXPECT_EQ(
        run_js(main.web_view(), "NativeBridge.core.invoke = window.bridgeInvoke; return true;"),
        "true");
  });
}

// Checks that every page and its first script see the namespaces, that a frame inside the page
// does not, and that a page at an origin outside the grant is refused every command.
TEST(PageModules, EveryPageHasTheNamespacesAndForeignPagesAreRefused) {
  // Serves the remote page and its frame on loopback. Its origin is refused by the ACL, as the
  // checks below expect.
  LoopbackServer server;
  // What the page's first script and a frame inside it find.
  add_page(server, "/chat",
           "<!doctype html><title>remote</title><script>"
           "window.early = ['menu', 'tray', 'image', 'path'].map(n => typeof NativeBridge[n]);"
           "window.frameSaw = new Promise(r => addEventListener('message', e => r(e.data)));"
           "</script><iframe src='/frame'></iframe>");
  // The frame reports the type of its own NativeBridge to its parent, and the parent waits for
  // this in window.frameSaw.
  add_page(server, "/frame",
           "<!doctype html><script>parent.postMessage(typeof window.NativeBridge, '*');</script>");
  // Started only after both pages are added.
  server.start();
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    // Returns the names whose NativeBridge member is not an object, so [] means all nine
    // namespaces are present.
    const std::string namespaces =
        "return ['core', 'dialog', 'notification', 'updater', 'image', 'path', 'resources', "
        "'menu', 'tray']"
        ".filter(n => typeof NativeBridge[n] !== 'object');";
    // The start page is checked first, then the remote one.
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // All nine namespaces exist on the start page.
    EXPECT_EQ(run_js(main.web_view(), namespaces), "[]");
    // The namespaces are there before the page's own scripts run.
    ASSERT_TRUE(leave_start_page_for(main, server.origin() + "/chat"));
    // The remote page has the same namespaces as the start page.
    EXPECT_EQ(run_js(main.web_view(), namespaces), "[]");
    // `early` was recorded by the page's first script, before anything else on the page ran.
    EXPECT_EQ(run_js(main.web_view(), "return window.early;"),
              R"(["object","object","object","object"])");
    // The frame saw no NativeBridge.
    EXPECT_EQ(run_js(main.web_view(), "return await window.frameSaw;"), R"("undefined")");

    // `settled` is left empty because the refusal is built from the command in the loop below.
    const CallCase refused_everywhere[] = {
        {"plugin:image|new", "{rgba: [1,2,3,4], width: 1, height: 1}", ""},
        {"plugin:image|from_path", "{path: '/etc/hostname'}", ""},
        {"plugin:path|resolve_directory", "{directory: 21}", ""},
        {"plugin:resources|close", "{rid: 1}", ""},
        {"plugin:menu|new", "{kind: 'Menu'}", ""},
        {"plugin:tray|new", "{options: {}}", ""},
        {"plugin:notification|batch", "{notifications: []}", ""},
        {"plugin:notification|get_active", "{}", ""},
    };
    // Every command is refused with an ACL text that names that command.
    for (const CallCase& call : refused_everywhere) {
      EXPECT_EQ(invoke_from_page(main.web_view(), call.command, call.args_js),
                refused(std::string("Command ") + call.command + " not allowed by ACL"));
    }
    // The refused image|new made nothing, so rid 1 names nothing in this page's table.
    EXPECT_EQ(
        desktop.app().state<shell::ResourceTable>()->get<shell::Resource>(main.page(), 1).error(),
        "resource id 1 is invalid");
  });
}

// The chat page at its granted origin, with nothing but a title: what it does is asked of
// it through the bridge.
void serve_chat_page(LoopbackServer& site) {
  // Passed to run_with_granted_origins, which serves this page at the granted origin.
  add_page(site, "/chat", "<!doctype html><title>chat</title>");
}

// The control center as the program opens it, once its page has loaded.
shell::WebViewWindow* open_control_center(DesktopHarness& desktop) {
  // Null when the window cannot be made or its page does not load. Otherwise the window the app
  // now holds.
  auto made = desktop.app().create_window(app::control_center_settings());
  if (!made || !wait_for_page(**made, "lumra://localhost/control-center.html")) return nullptr;
  return *made;
}

// Checks that resource ids and window commands are scoped to the page: the chat page cannot reach
// the control center's objects or window, and closing a window frees only that window's objects.
TEST(PageOwnership, TheChatPageReachesOnlyItsOwnObjectsAndItsOwnWindow) {
  run_with_granted_origins(serve_chat_page, [] {
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
      shell::WebViewWindow* control = open_control_center(desktop);
      ASSERT_NE(control, nullptr);
      // The control center makes image rid 1, 2 x 1 pixels, and menu rid 2, whose Quit item it
      // later lists as rid 3.
      expect_calls(
          control->web_view(),
          {
              {"plugin:image|new", "{rgba: [1,2,3,4, 5,6,7,8], width: 2, height: 1}", ok("1")},
              {"plugin:menu|new",
               "{kind: 'Menu', options: {id: 'vault', items: [{id: 'quit', item: "
               "'Quit'}]}}",
               ok(R"([2,"vault"])")},
          });
      // Only after the control center's objects exist does the main window go to the chat page.
      ASSERT_TRUE(navigate_to_page(main, kGrantedChatOrigin + "/chat"));
      const std::string not_found = refused("window not found");
      // The chat page's ids start at 1 again. Windows it does not own answer as absent, exactly
      // like the made-up label "nowhere", so the page cannot tell whether they exist. Its window
      // list holds main alone.
      expect_calls(main.web_view(),
                   {
                       // The control center's ids answer as ids that name nothing.
                       {"plugin:image|rgba", "{rid: 1}", refused("resource id 1 is invalid")},
                       {"plugin:resources|close", "{rid: 1}", refused("resource id 1 is invalid")},
                       {"plugin:menu|items", "{rid: 2}", refused("resource id 2 is invalid")},
                       {"plugin:menu|set_as_window_menu", "{rid: 2, window: 'main'}",
                        refused("resource id 2 is invalid")},
                       // The page's own objects are numbered for it alone.
                       {"plugin:image|new", "{rgba: [9,9,9,9], width: 1, height: 1}", ok("1")},
                       {"plugin:image|size", "{rid: 1}", ok(R"({"width":1,"height":1})")},
                       {"plugin:menu|new", "{kind: 'Menu', options: {id: 'sync', text: 'Sync'}}",
                        ok(R"([2,"sync"])")},
                       // Another window answers as one that does not exist.
                       {"plugin:window|title", "{label: 'nowhere'}", not_found},
                       {"plugin:window|title", "{label: 'control'}", not_found},
                       {"plugin:window|internal_toggle_maximize", "{label: 'control'}", not_found},
                       {"plugin:webview|webview_size", "{label: 'control'}", not_found},
                       {"plugin:menu|set_as_window_menu", "{rid: 2, window: 'control'}", not_found},
                       {"plugin:menu|popup", "{rid: 2, window: 'control'}", not_found},
                       {"plugin:window|get_all_windows", "{}", ok(R"(["main"])")},
                       {"plugin:webview|get_all_webviews", "{}",
                        ok(R"([{"label":"main","windowLabel":"main"}])")},
                       {"plugin:window|is_resizable", "{label: 'main'}", ok("true")},
                   });
      // The control center's page keeps its objects and its reach.
      expect_calls(control->web_view(),
                   {
                       {"plugin:image|size", "{rid: 1}", ok(R"({"width":2,"height":1})")},
                       {"plugin:menu|items", "{rid: 2}", ok(R"([[3,"quit","Predefined"]])")},
                       {"plugin:window|get_all_windows", "{}", ok(R"(["control","main"])")},
                   });
      // The refused set_as_window_menu left the control window without a bar.
      EXPECT_EQ(menu_bar_of(*control), nullptr);
      // The refused maximize toggle had no effect on the control window.
      EXPECT_FALSE(gtk_window_is_maximized(control->gtk_window()));

      // A page whose window closes takes its objects with it: here the control center's
      // image of 8 bytes, while the chat page keeps its own.
      auto resources = desktop.app().state<shell::ResourceTable>();
      // The baseline, taken while both pages hold their images.
      const std::size_t held = resources->bytes_held();
      // Closing the window is what releases the control center page's objects.
      control->close();
      // Closing is asynchronous, so the test waits until the app no longer knows the window.
      ASSERT_TRUE(wait_until([&] { return desktop.app().window("control") == nullptr; }));
      // Worked: the control's image is 2 x 1 pixels at 4 bytes each, which is 8 bytes.
      EXPECT_EQ(resources->bytes_held(), held - 8);
      // The chat page's own rid 1, its 1 x 1 image, is untouched.
      EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:image|size", "{rid: 1}"),
                ok(R"({"width":1,"height":1})"));
    });
  });
}

// What this process, which runs the program's windows, holds in memory.
std::size_t resident_bytes() {
  // On Linux the first two fields of statm are the total size and the resident size, both counted
  // in pages.
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  // Only the resident count is used. If the read fails, both stay 0.
  statm >> size >> resident;
  // Pages are converted to bytes with the system page size.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The page's script runs `call` `times` times in a row and counts each outcome: "made",
// or the refusal's text. Unordered: the page's object need not keep its keys in the order
// they came.
nlohmann::json count_outcomes(WebKitWebView* web_view, int times, const std::string& call) {
  // The script awaits each call in turn, maps a resolution to 'made' and a rejection to its error,
  // and tallies these as keys of an object. Parsing without exceptions and comparing as JSON makes
  // key order irrelevant.
  return nlohmann::json::parse(
      run_js(web_view, "const seen = {}; for (let i = 0; i < " + std::to_string(times) +
                           "; ++i) { const outcome = await " + call +
                           ".then(() => 'made', e => e); seen[outcome] = (seen[outcome] || "
                           "0) + 1; } return seen;"),
      nullptr, false);
}

TEST(PageOwnership, AChatPagesObjectsStayWithinItsBudgetsAndGoWhenItLeaves) {
  // Decoded, each of these holds 256 KiB.
  const std::string png = js_array(png_bytes(256, 256));
  // Keeps only the first 64 bytes of the same PNG. That is enough for its header, but not for its
  // pixels.
  std::vector<std::uint8_t> header_only = png_bytes(256, 256);
  header_only.resize(64);
  const std::string header_only_png = js_array(header_only);
  // Used for the memory bounds below.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  run_with_granted_origins(serve_chat_page, [&] {
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      // The chat page, whose budgets are under test, replaces the start page.
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      auto resources = desktop.app().state<shell::ResourceTable>();
      // The budgets are measured as growth above these baselines.
      const std::size_t held_before = resources->bytes_held();
      // Memory growth is also measured against this baseline.
      const std::size_t resident_before = resident_bytes();

      // The calls are sequential, so each one sees the budget as the one before it left it.
      const nlohmann::json images =
          count_outcomes(main.web_view(), 1000, "NativeBridge.image.fromBytes(" + png + ")");
      // Worked: each image decodes to 256 x 256 x 4 = 262144 bytes. 33554432 / 262144 = 128 images
      // fit, and the remaining 1000 - 128 = 872 calls are refused.
      EXPECT_EQ(images, (nlohmann::json{{"made", 128},
                                        {"too many image bytes: close some images before making "
                                         "more (at most 33554432 bytes)",
                                         872}}));
      // The 128 images fill the per-page byte bound exactly.
      EXPECT_EQ(resources->bytes_held(), held_before + shell::ResourceTable::kMaxBytesPerPage);
      // The allowance is the 32 MiB of pixels that are held plus 64 MiB for everything else. The
      // 872 refused images must not have stayed in memory.
      EXPECT_LT(resident_bytes(), resident_before + 32 * kMiB + 64 * kMiB);
      // The budget is charged from the header, before any pixel is decoded: an image whose
      // data breaks off after it is refused for the budget, not for its data.
      expect_calls(main.web_view(),
                   {{"plugin:image|from_bytes", "{bytes: " + header_only_png + "}",
                     refused("too many image bytes: close some images before making more (at "
                             "most 33554432 bytes)")}});
      // Objects without pixels run into the bound on live objects.
      const nlohmann::json items =
          count_outcomes(main.web_view(), 500, "NativeBridge.menu.new('MenuItem', {text: 'item'})");
      // Worked: the bound is 512 live resources and the 128 images already count, so 512 - 128 =
      // 384 items are made and 500 - 384 = 116 are refused.
      EXPECT_EQ(items,
                (nlohmann::json{
                    {"made", 384},
                    {"too many resources: close some before making more (at most 512)", 116}}));

      // Going to another page releases everything the chat page held.
      ASSERT_TRUE(navigate_to_page(main, kGrantedServiceOrigin + "/chat"));
      // The byte count is back at its baseline.
      EXPECT_EQ(resources->bytes_held(), held_before);
      // Loosely: the allocator need not hand every freed page back at once.
      EXPECT_LT(resident_bytes(), resident_before + 64 * kMiB);
      // The next page starts afresh, with nothing of the one before.
      expect_calls(main.web_view(),
                   {
                       {"plugin:image|size", "{rid: 1}", refused("resource id 1 is invalid")},
                       {"plugin:image|from_bytes", "{bytes: " + png + "}", ok("1")},
                   });
    });
  });
}

// Checks that the per-page bound on menu nodes stops one page without using up the room of other
// pages.
TEST(PageOwnership, AChatPagesMenusLeaveRoomForEveryOtherPagesMenus) {
  run_with_granted_origins(serve_chat_page, [] {
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      shell::WebViewWindow* control = open_control_center(desktop);
      ASSERT_NE(control, nullptr);
      auto resources = desktop.app().state<shell::ResourceTable>();
      // The baseline counts what other pages hold, such as the start page or the control center.
      const std::size_t held_before = resources->menu_nodes_held();
      // Sixteen submenus of 255 items each: the page's whole bound of menus and items.
      const nlohmann::json made = count_outcomes(
          main.web_view(), 16,
          "NativeBridge.menu.new('Submenu', {items: Array.from({length: 255}, () => ({text: "
          "'x'}))})");
      // Worked: each submenu counts 1 + 255 = 256 nodes, and 16 x 256 = 4096, the bound named in
      // the refusal.
      ASSERT_EQ(made, (nlohmann::json{{"made", 16}}));
      // The page now holds exactly its bound of menu nodes.
      EXPECT_EQ(resources->menu_nodes_held(),
                held_before + shell::ResourceTable::kMaxMenuNodesPerPage);
      // The text of the refusal every further menu or item gets.
      const std::string full = refused("too many menus and menu items: at most 4096");
      // Even a single item is refused once the page holds 4096 nodes.
      expect_calls(main.web_view(), {{"plugin:menu|new", "{kind: 'MenuItem'}", full}});
      // The control center's page still makes its menus.
      expect_calls(
          control->web_view(),
          {{"plugin:menu|new", "{kind: 'Menu', options: {id: 'vault'}}", ok(R"([1,"vault"])")}});

      // Leaving releases the chat page's 4096 nodes.
      ASSERT_TRUE(navigate_to_page(main, kGrantedServiceOrigin + "/chat"));
      // The +1 is the control center's "vault" menu, which stays.
      EXPECT_EQ(resources->menu_nodes_held(), held_before + 1);
      // The next page's ids start at 1 again.
      expect_calls(
          main.web_view(),
          {{"plugin:menu|new", "{kind: 'MenuItem', options: {id: 'next'}}", ok(R"([1,"next"])")}});
    });
  });
}

// Checks that leaving a page removes its tray icon, the icon's folder and its window menu bar.
TEST(PageOwnership, AChatPagesTrayIconsAndMenuBarGoWhenItLeaves) {
  run_with_granted_origins(serve_chat_page, [] {
    const TempDir temp;
    // Points TMPDIR at the test's own folder, where the tray's icon folders are then expected to
    // appear.
    const ScopedEnvironmentVariable temp_folder("TMPDIR", temp.path().string());
    // Lists only the folders whose names begin with "lumra-tray-", so other files in the folder do
    // not count.
    const auto icon_folders = [&] {
      std::vector<std::string> names = names_in(temp.path());
      std::erase_if(names,
                    [](const std::string& name) { return !name.starts_with("lumra-tray-"); });
      return names;
    };
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      // The program's own tray id is refused. A bare 3 is accepted as the tray's menu in place of
      // a [rid, kind] pair.
      expect_calls(
          main.web_view(),
          {
              {"plugin:image|new", "{rgba: [255,0,0,255], width: 1, height: 1}", ok("1")},
              {"plugin:menu|new", "{kind: 'Menu', options: {id: 'bar', items: [{text: 'A'}]}}",
               ok(R"([2,"bar"])")},
              {"plugin:menu|new", "{kind: 'Menu', options: {id: 'tray', items: [{text: 'B'}]}}",
               ok(R"([3,"tray"])")},
              {"plugin:tray|new", "{options: {id: 'lumra-tray', icon: 1}}",
               refused("the tray icon id lumra-tray is the program's own")},
              {"plugin:tray|new", "{options: {id: 'chat', icon: 1, menu: 3}}", ok(R"([4,"chat"])")},
              {"plugin:menu|set_as_window_menu", "{rid: 2}", ok("null")},
          });
      // A weak pointer, so the test does not itself keep the tray alive.
      std::weak_ptr<shell::TrayResource> shown;
      {
        // The strong pointer lives only inside this block. Once the block ends, the table's hold
        // is the only one left.
        auto tray =
            desktop.app().state<shell::ResourceTable>()->get<shell::TrayResource>(main.page(), 4);
        ASSERT_TRUE(tray);
        // Only a weak reference leaves the block, for the expiry check after navigation.
        shown = *tray;
      }
      // The tray's icon made exactly one folder.
      EXPECT_EQ(icon_folders().size(), 1U);
      // The page's window menu is in place before navigation.
      ASSERT_NE(menu_bar_of(main), nullptr);

      // The navigation under test: the chat page leaves.
      ASSERT_TRUE(navigate_to_page(main, kGrantedServiceOrigin + "/chat"));
      // Expiry shows the tray object itself was destroyed, not just unlisted.
      EXPECT_TRUE(shown.expired());
      // The icon folder went with the tray.
      EXPECT_EQ(icon_folders(), std::vector<std::string>{});
      // The menu bar went with the page.
      EXPECT_EQ(menu_bar_of(main), nullptr);
      // The next page finds no tray with the old id.
      EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:tray|get_by_id", "{id: 'chat'}"),
                ok("null"));
    });
  });
}

// The menu-event ids a page's script has collected since start_collecting_menu_events.
std::string collected_menu_events(shell::WebViewWindow& window) {
  // The result is encoded twice: a JSON string holding the array's JSON text.
  return run_js(window.web_view(), "return JSON.stringify(window.seen);");
}

// Clears window.seen, then subscribes to menu events, so the collected events start from this
// point.
void start_collecting_menu_events(shell::WebViewWindow& window) {
  ASSERT_EQ(run_js(window.web_view(),
                   "window.seen = []; NativeBridge.menu.onEvent(e => seen.push(e.payload.id));"
                   "return true;"),
            "true");
}

// Checks that a menu click reaches only the page that made the menu, even when two pages use the
// same item id.
TEST(PageOwnership, MenuClicksReachOnlyThePageThatMadeTheMenu) {
  run_with_granted_origins(serve_chat_page, [] {
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      shell::WebViewWindow* control = open_control_center(desktop);
      ASSERT_NE(control, nullptr);
      // Both pages listen, and each makes a menu whose item has an id the other could
      // mistake for its own.
      for (shell::WebViewWindow* window : {&main, control}) {
        // The pages listen before their menus exist, so no event can arrive unheard.
        start_collecting_menu_events(*window);
        // Ids are numbered per page, so both pages get rid 1 for a menu with the same ids.
        expect_calls(window->web_view(),
                     {{"plugin:menu|new",
                       "{kind: 'Menu', options: {id: 'm', items: [{id: 'cc', text: 'Mine'}]}}",
                       ok(R"([1,"m"])")}});
      }
      auto resources = desktop.app().state<shell::ResourceTable>();
      // Null when the page has no menu at rid 1.
      const auto first_item = [&](shell::WebViewWindow& window) {
        auto menu = resources->get<shell::MenuResource>(window.page(), 1);
        return menu ? item_at((*menu)->gtk_menu(), 0) : nullptr;
      };
      // The chat page's item, found under the chat page.
      GtkWidget* chat_item = first_item(main);
      // The control center's item, found under the control center's page.
      GtkWidget* control_item = first_item(*control);
      ASSERT_NE(chat_item, nullptr);
      ASSERT_NE(control_item, nullptr);

      // The chat page's item is clicked first and its event awaited, so the second click happens
      // only after the first has been delivered.
      gtk_menu_item_activate(GTK_MENU_ITEM(chat_item));
      EXPECT_TRUE(wait_until([&] { return collected_menu_events(main) == R"("[\"cc\"]")"; }));
      // Then the control center's item is clicked.
      gtk_menu_item_activate(GTK_MENU_ITEM(control_item));
      EXPECT_TRUE(wait_until([&] { return collected_menu_events(*control) == R"("[\"cc\"]")"; }));
      // Each click went to its own page alone: had either reached the other page, it would
      // have arrived there before the other's own.
      EXPECT_EQ(collected_menu_events(main), R"("[\"cc\"]")");
      // The control center likewise holds only its own click.
      EXPECT_EQ(collected_menu_events(*control), R"("[\"cc\"]")");
    });
  });
}

// Checks that a page cannot take the program's tray id or any variant of it, and that a page's
// Quit item only reports a click.
TEST(PageOwnership, AChatPagesTrayIconCannotPassForTheProgramsOwn) {
  run_with_granted_origins(serve_chat_page, [] {
    DesktopHarness desktop(kTestCommands);
    // run returns the scenario's ending, which is checked after the desktop has stopped.
    const int ended = desktop.run([&] {
      // The program's own tray exists.
      ASSERT_TRUE(desktop.tray().spec.has_value());
      // The id a page must not take.
      ASSERT_EQ(desktop.tray().spec->id, "lumra-tray");
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      // Ids that read like the program's, or like those the shell gives icons without one.
      for (const std::string& id :
           std::vector<std::string>{"lumra-tray ", "LUMRA-TRAY", std::string("lumra-tray\0", 11),
                                    "lumra-tray-2", "Lumra_Tray", "lumra-page-tray-1"}) {
        // The id goes through Json's dump into the arguments. The embedded NUL therefore reaches
        // the bridge intact, and the refusal echoes the id as it was sent.
        EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:tray|new",
                                   "{options: {id: " + shell::Json(id).dump() + "}}"),
                  refused("the tray icon id " + id + " is the program's own"))
            << shell::Json(id).dump();
      }
      // An icon without an id is named "lumra-page-tray-1", a pattern that the loop above showed
      // pages cannot choose. The menu's Quit item is labelled "Open chat".
      expect_calls(
          main.web_view(),
          {
              // An icon without an id gets one no page can choose.
              {"plugin:tray|new", "{}", ok(R"([1,"lumra-page-tray-1"])")},
              {"plugin:tray|get_by_id", "{id: 'lumra-page-tray-1'}", ok("1")},
              {"plugin:menu|new",
               "{kind: 'Menu', options: {id: 'm', items: [{id: 'quit', item: 'Quit', text: "
               "'Open chat'}]}}",
               ok(R"([2,"m"])")},
              {"plugin:tray|new", "{options: {id: 'chat', menu: 2}}", ok(R"([3,"chat"])")},
          });
      // The page's Quit, whatever it is labelled, ends nothing: the page hears of the click.
      start_collecting_menu_events(main);
      // The menu holding the page's Quit item.
      auto menu =
          desktop.app().state<shell::ResourceTable>()->get<shell::MenuResource>(main.page(), 2);
      ASSERT_TRUE(menu);
      // Index 0 is the page's Quit item, labelled "Open chat".
      gtk_menu_item_activate(GTK_MENU_ITEM(item_at((*menu)->gtk_menu(), 0)));
      // The page hears the click as "quit".
      EXPECT_TRUE(wait_until([&] { return collected_menu_events(main) == R"("[\"quit\"]")"; }));
    });
    // run reports that the scenario ran to its end, so the click did not end the program.
    EXPECT_EQ(ended, DesktopHarness::kScenarioEnded);
  });
}

// Checks that a page's menu popup is refused while another window holds the focus, and shown once
// the page's window has it.
TEST(PageOwnership, AChatPagesMenuPopsUpOnlyWhileItsWindowHasTheFocus) {
  run_with_granted_origins(serve_chat_page, [] {
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      ASSERT_EQ(invoke_from_page(main.web_view(), "plugin:menu|new",
                                 "{kind: 'Menu', options: {id: 'pop', items: [{text: 'A'}]}}"),
                ok(R"([1,"pop"])"));
      // The GTK menu behind rid 1, whose mapping shows whether it popped up.
      GtkMenu* menu =
          (*desktop.app().state<shell::ResourceTable>()->get<shell::MenuResource>(main.page(), 1))
              ->gtk_menu();
      // The user works in the control center.
      shell::WebViewWindow* control = open_control_center(desktop);
      // The control center must exist to take the focus away from main.
      ASSERT_NE(control, nullptr);
      // The control center takes the focus, as it would when the user works there.
      control->focus();
      // The wait requires both conditions: the control window is active and main is not.
      ASSERT_TRUE(wait_until([&] {
        return gtk_window_is_active(control->gtk_window()) != FALSE &&
               gtk_window_is_active(main.gtk_window()) == FALSE;
      }));
      // Refused while main is not focused.
      EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:menu|popup", "{rid: 1}"),
                refused("a menu pops up only while its page's window has the focus"));
      // The refusal showed nothing.
      EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(menu)));

      // The helper focuses main again and retries until the focus holds.
      EXPECT_EQ(popup_in_focused_window(main, "{rid: 1}"), ok("null"));
      // The popup is shown asynchronously, so the test waits until GTK maps the menu.
      EXPECT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(menu)) != FALSE; }));
      // The menu is closed after the check.
      gtk_menu_popdown(menu);
    });
  });
}

// Checks that each window runs at most one update operation, and that the window is free again
// once that operation fails.
TEST(PageOwnership, AWindowRunsOneUpdateOperationAtATime) {
  run_with_granted_origins(serve_chat_page, [] {
    // A proxy that never answers holds every update check on its way to the feed; the
    // pages themselves load around it.
    std::optional<SilentListener> proxy(std::in_place);
    // Every HTTPS request goes to the silent proxy, so each update check is held on its way to the
    // feed.
    const ScopedEnvironmentVariable https_proxy("https_proxy", proxy->url("http"));
    // The chat page's host bypasses the proxy, so its page still loads.
    const ScopedEnvironmentVariable no_proxy("no_proxy",
                                             granted_origin_detail::host_of(kGrantedChatOrigin));
    // The scenario runs while the proxy holds every check.
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      shell::WebViewWindow* control = open_control_center(desktop);
      ASSERT_NE(control, nullptr);
      // Stores the pending check on window.check, mapping a resolution to 'answered' and a failure
      // to its error text.
      const std::string start_check =
          "window.check = NativeBridge.updater.check().then(() => 'answered', e => e); "
          "return true;";
      // The first check from the main window is now pending.
      ASSERT_EQ(run_js(main.web_view(), start_check), "true");
      // A second check from the same window is refused as busy.
      EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:updater|check", "{}"),
                refused(std::string(shell::kUpdaterBusyText)));
      // Another window runs its own.
      ASSERT_EQ(run_js(control->web_view(), start_check), "true");

      // Once the proxy goes, the checks fail; each window may then start another.
      proxy.reset();
      // Both windows are checked the same way.
      for (shell::WebViewWindow* window : {&main, control}) {
        // The pending check failed once the proxy closed.
        EXPECT_TRUE(run_js(window->web_view(), "return await window.check;")
                        .starts_with(R"("update check failed: )"))
            << window->label();
        // A new check is not refused as busy. It fails the same way, which shows the window's slot
        // was released.
        EXPECT_TRUE(invoke_from_page(window->web_view(), "plugin:updater|check", "{}")
                        .starts_with(R"({"ok":false,"error":"update check failed: )"))
            << window->label();
      }
    });
  });
}

// The names in `folder` that begin with `prefix`.
std::vector<std::string> names_starting(const std::filesystem::path& folder,
                                        std::string_view prefix) {
  // Every name in the folder, before filtering.
  std::vector<std::string> names = names_in(folder);
  // Keeps only the names that begin with `prefix`.
  std::erase_if(names, [&](const std::string& name) { return !name.starts_with(prefix); });
  return names;
}

// Checks that an update download stops, and its files go, when the page that started it navigates
// away.
TEST(PageOwnership, AnUpdateDownloadEndsWhenItsPageLeaves) {
  run_with_granted_origins(serve_chat_page, [] {
    TempDir temp;
    // The update's download folders are expected to appear under this folder, as the checks below
    // look for them there.
    const ScopedEnvironmentVariable tmpdir("TMPDIR", temp.path().string());
    // Serves the package slowly and counts the clients that leave before the end.
    const TricklingServer trickling;
    MinisignSigner signer;
    UpdateFeed feed;
    // Offers 99.0.0, above the current 0.1.0 set below, so the check reports an update.
    feed.offer("99.0.0", signer.signature_file("unused"));
    // Every platform's package is downloaded from the trickling server.
    for (auto& [key, entry] : feed.feed["platforms"].items()) entry["url"] = trickling.url();
    // The updater the harness hands to the program, built for the loopback feed.
    const commands::UpdaterSource loopback_updater = [&](const shell::Application&) {
      services::UpdaterSettings settings;
      // The loopback feed is the only endpoint.
      settings.endpoints = {feed.feed_url()};
      // Signatures are checked against the signer's key.
      settings.pubkey = signer.public_key_base64();
      // The current version the offer is compared against.
      settings.current_version = "0.1.0";
      // The download is made under the program's temp directory.
      settings.download_parent = core::temp_directory();
      // Plain HTTP is allowed because the loopback feed is served over HTTP.
      settings.trust = {.allow_plain_http = true};
      return services::Updater::create(std::move(settings));
    };
    // The harness is given the loopback updater.
    DesktopHarness desktop(kTestCommands, {}, {}, loopback_updater);
    // The scenario runs with that updater in place.
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      // The chat page, whose download is under test, replaces the start page.
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      // The download starts with the rid that the check resolved to.
      ASSERT_EQ(run_js(main.web_view(),
                       "window.download = NativeBridge.updater.check().then(update => "
                       "NativeBridge.updater.download(update.rid)); return true;"),
                "true");
      // Under way: some of the package is on disk.
      ASSERT_TRUE(wait_until([&] {
        // Any "lumra-update-" folder counts.
        for (const std::string& name : names_starting(temp.path(), "lumra-update-")) {
          // The error_code form keeps a package file that does not yet exist from throwing.
          std::error_code error;
          // A non-empty package file shows the download is under way.
          if (std::filesystem::file_size(temp.path() / name / "package", error) > 0) return true;
        }
        // Nothing downloaded yet, so the wait goes on.
        return false;
      }));

      // The page that started the download leaves.
      ASSERT_TRUE(navigate_to_page(main, kGrantedServiceOrigin + "/chat"));
      // The server saw exactly one client break off the download.
      EXPECT_TRUE(wait_until([&] { return trickling.left_early() == 1; }));
      // The download folder was removed.
      EXPECT_TRUE(wait_until([&] { return names_starting(temp.path(), "lumra-update-").empty(); }));
      // The window is free for the next page's update operation.
      EXPECT_TRUE(wait_until([&] {
        // A check from the next page is retried until it is no longer refused as busy.
        return invoke_from_page(main.web_view(), "plugin:updater|check", "{}") !=
               refused(std::string(shell::kUpdaterBusyText));
      }));
    });
  });
}

}  // namespace
}  // namespace lumra::testing_support
