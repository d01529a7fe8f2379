// The chat page reads from disk only the files the user picked for it in the open dialog,
// and is told nothing about any other path; one file dialog at a time per window, which
// belongs to the page's window and goes with the page; mistyped options are refused.
#include "shell/page_api/chosen_files.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "app/handlers.h"
#include "desktop_harness.h"
#include "file_choosers.h"
#include "support/granted_origin.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

std::string refused(std::string_view text) {
  return shell::Json{{"ok", false}, {"error", text}}.dump();
}

// The chat page at its granted origin, with nothing but a title.
void serve_chat_page(LoopbackServer& site) {
  add_page(site, "/chat", "<!doctype html><title>chat</title>");
}

void write_png(const std::filesystem::path& path, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr) != FALSE)
      << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  g_object_unref(pixbuf);
}

// Picks `path` in the one file dialog on screen and opens it, as the user would.
bool choose(const std::filesystem::path& path) {
  if (!wait_until([] { return file_choosers().size() == 1; })) return false;
  GtkWidget* dialog = file_choosers().front();
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), path.c_str());
  const bool selected = wait_until([&] {
    const shell::GCharPtr picked(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    return picked && path == picked.get();
  });
  if (!selected) return false;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return wait_until([] { return file_choosers().empty(); });
}

TEST(ChosenFiles, TheChatPageReadsOnlyTheImageTheUserChoseForIt) {
  run_with_granted_origins(
      serve_chat_page, [] {
        DesktopHarness desktop(kTestCommands);
        const std::filesystem::path pictures = desktop.home() / "Pictures";
        std::filesystem::create_directory(pictures);
        const std::filesystem::path photo = pictures / "photo.png";
        const std::filesystem::path other_photo = pictures / "other.png";
        write_png(photo, 3, 2);
        write_png(other_photo, 3, 2);
        desktop.run([&] {
          shell::WebViewWindow& main = desktop.main_window();
          ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
          const auto from_path = [&](const std::filesystem::path& path) {
            return invoke_from_page(main.web_view(), "plugin:image|from_path",
                                    "{path: " + shell::Json(path.string()).dump() + "}");
          };
          const auto size_of = [&](const std::filesystem::path& path) {
            return run_js(main.web_view(), "const rid = await NativeBridge.image.fromPath(" +
                                               shell::Json(path.string()).dump() +
                                               "); return await NativeBridge.image.size(rid);");
          };
          // A real image, a missing file, a folder, a non-image and a relative name are
          // all refused alike.
          for (const std::filesystem::path& path :
               {photo, pictures / "missing.png", pictures, std::filesystem::path("/etc/hostname"),
                std::filesystem::path("photo.png")}) {
            EXPECT_EQ(from_path(path), refused(shell::kUnchosenFileText)) << path;
          }

          ASSERT_EQ(run_js(main.web_view(),
                           "window.picked = NativeBridge.dialog.open({title: 'Pick a picture'});"
                           "return true;"),
                    "true");
          ASSERT_TRUE(wait_until([] { return file_choosers().size() == 1; }));
          // While it is up the page gets no second dialog, of either kind.
          for (const char* command : {"plugin:dialog|open", "plugin:dialog|save"}) {
            EXPECT_EQ(invoke_from_page(main.web_view(), command, "{options: {}}"),
                      refused("a file dialog is already open in this window"))
                << command;
          }
          EXPECT_EQ(file_choosers().size(), 1U);
          ASSERT_TRUE(choose(photo));
          EXPECT_EQ(run_js(main.web_view(), "return await window.picked;"),
                    shell::Json(photo.string()).dump());

          EXPECT_EQ(size_of(photo), R"({"width":3,"height":2})");
          EXPECT_EQ(from_path(other_photo), refused(shell::kUnchosenFileText));

          // The next file dialog opens once the first has gone.
          ASSERT_EQ(run_js(main.web_view(),
                           "window.cancelled = NativeBridge.dialog.open({}); return true;"),
                    "true");
          ASSERT_TRUE(wait_until([] { return file_choosers().size() == 1; }));
          gtk_dialog_response(GTK_DIALOG(file_choosers().front()), GTK_RESPONSE_CANCEL);
          EXPECT_EQ(run_js(main.web_view(), "return await window.cancelled;"), "null");

          // The choice was the page's: the next document in the window has none.
          ASSERT_TRUE(navigate_to_page(main, kGrantedChatOrigin + "/chat?again"));
          EXPECT_EQ(from_path(photo), refused(shell::kUnchosenFileText));
        });
      });
}

TEST(ChosenFiles, MistypedDialogOptionsAreRefusedAndTheProgramGoesOn) {
  run_with_granted_origins(serve_chat_page, [] {
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      struct Case {
        const char* command;
        const char* args_js;
        const char* error;
      };
      const Case cases[] = {
          {"plugin:dialog|open", "{options: {directory: 'yes'}}",
           "invalid args `options.directory` for command `plugin:dialog|open`: invalid type: "
           "string \"yes\", expected a boolean"},
          {"plugin:dialog|open", "{options: {title: 5}}",
           "invalid args `options.title` for command `plugin:dialog|open`: invalid type: "
           "integer `5`, expected a string"},
          {"plugin:dialog|open", "{options: {filters: [{name: 7}]}}",
           "invalid args `options.filters[0].name` for command `plugin:dialog|open`: invalid "
           "type: integer `7`, expected a string"},
          {"plugin:dialog|save", "{options: {defaultPath: 1}}",
           "invalid args `options.defaultPath` for command `plugin:dialog|save`: invalid type: "
           "integer `1`, expected a string"},
          {"plugin:dialog|open", "{options: {multiple: 'no'}}",
           "invalid args `options.multiple` for command `plugin:dialog|open`: invalid type: "
           "string \"no\", expected a boolean"},
          {"plugin:dialog|open", "{options: 'all'}",
           "invalid args `options` for command `plugin:dialog|open`: invalid type: string "
           "\"all\", expected a map"},
          {"plugin:dialog|open", "{options: {filters: [{extensions: 'png'}]}}",
           "invalid args `options.filters[0].extensions` for command `plugin:dialog|open`: "
           "invalid type: string \"png\", expected a sequence"},
      };
      for (const Case& call : cases) {
        EXPECT_EQ(invoke_from_page(main.web_view(), call.command, call.args_js),
                  refused(call.error))
            << call.args_js;
      }
      // Nothing was shown, and the program still answers.
      EXPECT_TRUE(file_choosers().empty());
      EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:app|version", "{}"),
                R"({"ok":true,"value":"0.1.2"})");
    });
  });
}

TEST(ChosenFiles, TheChatPagesFileDialogBelongsToItsWindowAndGoesWithThePage) {
  run_with_granted_origins(serve_chat_page, [] {
    DesktopHarness desktop(kTestCommands);
    const std::filesystem::path keys = desktop.home() / ".ssh";
    std::filesystem::create_directory(keys);
    const std::filesystem::path key = keys / "id_ed25519";
    write_png(key, 1, 1);
    // GTK's list puts its cursor on the first file it shows: this one, not the key.
    write_png(keys / "authorized_keys", 1, 1);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      ASSERT_EQ(run_js(main.web_view(),
                       "window.picked = NativeBridge.dialog.open({title: 'Lumra Chat', "
                       "defaultPath: " +
                           shell::Json(key.string()).dump() + "}); return true;"),
                "true");
      ASSERT_TRUE(wait_until([] { return file_choosers().size() == 1; }));
      GtkWidget* dialog = file_choosers().front();
      EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), main.gtk_window());
      EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(dialog))),
                kGrantedChatOrigin + " \u2014 Lumra Chat");
      // It opens on the folder the page named, with nothing of the user's picked for it.
      const shell::GCharPtr folder(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)));
      ASSERT_TRUE(folder);
      EXPECT_EQ(std::string(folder.get()), keys.string());
      const shell::GCharPtr preselected(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
      EXPECT_FALSE(preselected && key == preselected.get());

      // The page leaves: its dialog goes, and the next page has a dialog of its own.
      ASSERT_TRUE(navigate_to_page(main, kGrantedServiceOrigin + "/chat"));
      EXPECT_TRUE(wait_until([] { return file_choosers().empty(); }));
      ASSERT_EQ(run_js(main.web_view(), "window.next = NativeBridge.dialog.open({}); return true;"),
                "true");
      ASSERT_TRUE(wait_until([] { return file_choosers().size() == 1; }));
      EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(file_choosers().front()))),
                kGrantedServiceOrigin + " \u2014 Open File");
      gtk_dialog_response(GTK_DIALOG(file_choosers().front()), GTK_RESPONSE_CANCEL);
      EXPECT_EQ(run_js(main.web_view(), "return await window.next;"), "null");

      // A window that closes takes its page's dialog with it.
      auto control = desktop.app().create_window(app::control_center_settings());
      ASSERT_TRUE(control.has_value());
      ASSERT_TRUE(wait_for_page(**control, "lumra://localhost/control-center.html"));
      ASSERT_EQ(run_js((*control)->web_view(), "NativeBridge.dialog.save({}); return true;"),
                "true");
      ASSERT_TRUE(wait_until([] { return file_choosers().size() == 1; }));
      EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(file_choosers().front())),
                (*control)->gtk_window());
      (*control)->close();
      EXPECT_TRUE(wait_until([&] { return desktop.app().window("control") == nullptr; }));
      EXPECT_TRUE(wait_until([] { return file_choosers().empty(); }));
      EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:app|version", "{}"),
                R"({"ok":true,"value":"0.1.2"})");
    });
  });
}

// The list of files in a file dialog.
GtkTreeView* file_list(GtkWidget* widget) {
  if (GTK_IS_TREE_VIEW(widget)) return GTK_TREE_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkTreeView* found = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* list = static_cast<GtkTreeView**>(data);
        if (*list == nullptr) *list = file_list(child);
      },
      &found);
  return found;
}

bool has_cursor(GtkTreeView* list) {
  GtkTreePath* cursor = nullptr;
  if (list != nullptr) gtk_tree_view_get_cursor(list, &cursor, nullptr);
  if (cursor == nullptr) return false;
  gtk_tree_path_free(cursor);
  return true;
}

// GTK selects the first file of a folder once it has listed it. In ~/.ssh with the key alone
// in it, that is the key.
TEST(ChosenFiles, AFolderThePageNamesOpensWithNothingPickedAndNothingIsGrantedUnpicked) {
  run_with_granted_origins(serve_chat_page, [] {
    DesktopHarness desktop(kTestCommands);
    const std::filesystem::path keys = desktop.home() / ".ssh";
    std::filesystem::create_directory(keys);
    const std::filesystem::path key = keys / "id_ed25519";
    write_png(key, 1, 1);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      for (const std::filesystem::path& named : {keys, key}) {
        SCOPED_TRACE(named);
        ASSERT_EQ(
            run_js(main.web_view(), "window.picked = NativeBridge.dialog.open({defaultPath: " +
                                        shell::Json(named.string()).dump() + "}); return true;"),
            "true");
        ASSERT_TRUE(wait_until([] { return file_choosers().size() == 1; }));
        GtkWidget* dialog = file_choosers().front();
        // GTK has picked for the user once its list has a cursor.
        EXPECT_TRUE(wait_until([&] { return has_cursor(file_list(dialog)); }));
        const shell::GCharPtr folder(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)));
        ASSERT_TRUE(folder);
        EXPECT_EQ(std::string(folder.get()), keys.string());
        const shell::GCharPtr picked(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        EXPECT_FALSE(picked) << picked.get();

        // Open with nothing picked opens nothing: the dialog stays until the user picks a
        // file or cancels.
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        EXPECT_EQ(file_choosers().size(), 1U);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        EXPECT_EQ(run_js(main.web_view(), "return await window.picked;"), "null");
        EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:image|from_path",
                                   "{path: " + shell::Json(key.string()).dump() + "}"),
                  refused(shell::kUnchosenFileText));
      }
    });
  });
}

}  // namespace
}  // namespace lumra::testing_support
