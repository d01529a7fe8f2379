// The chat page reads from disk only the files the user picked for it in the open dialog,
// and is told nothing about any other path; one file dialog at a time per window.
#include "shell/page_api/chosen_files.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "desktop_harness.h"
#include "support/granted_origin.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

std::string refused(std::string_view text) {
  return shell::Json{{"ok", false}, {"error", text}}.dump();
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

// The file dialogs on screen: GTK's own, as no desktop portal takes them in the tests.
std::vector<GtkWidget*> file_choosers() {
  std::vector<GtkWidget*> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* window = toplevels; window != nullptr; window = window->next) {
    auto* widget = GTK_WIDGET(window->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget))
      found.push_back(widget);
  }
  g_list_free(toplevels);
  return found;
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
      [](LoopbackServer& site) { add_page(site, "/chat", "<!doctype html><title>chat</title>"); },
      [] {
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

}  // namespace
}  // namespace lumra::testing_support
