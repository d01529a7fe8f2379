#include "shell/page_api/dialog_plugin.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

#include "shell/gobject.h"
#include "shell/page_namespace.h"
#include "shell/window.h"

namespace lumra::shell {
namespace {

struct PendingScriptDialog {
  WebKitScriptDialog* dialog;
};

void on_message_dialog_response(GtkDialog* message_dialog, gint response, gpointer data) {
  std::unique_ptr<PendingScriptDialog> pending(static_cast<PendingScriptDialog*>(data));
  if (webkit_script_dialog_get_dialog_type(pending->dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(pending->dialog,
                                               response == GTK_RESPONSE_OK ? TRUE : FALSE);
  }
  webkit_script_dialog_close(pending->dialog);
  webkit_script_dialog_unref(pending->dialog);
  gtk_widget_destroy(GTK_WIDGET(message_dialog));
}

// Answered asynchronously so that a page's alert never runs a nested main loop.
gboolean on_script_dialog(WebKitWebView* web_view, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
  GtkWidget* message_dialog = gtk_message_dialog_new(
      GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  g_signal_connect_data(
      message_dialog, "response", reinterpret_cast<GCallback>(on_message_dialog_response),
      new PendingScriptDialog{webkit_script_dialog_ref(dialog)}, nullptr, G_CONNECT_DEFAULT);
  gtk_widget_show(message_dialog);
  return TRUE;
}

struct PendingChooser {
  std::shared_ptr<Invocation> invocation;
  bool multiple;
};

Json chosen_paths(GtkFileChooser* chooser, bool multiple) {
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  Json paths = Json::array();
  for (GSList* item = files; item != nullptr; item = item->next) {
    paths.push_back(std::string(static_cast<const char*>(item->data)));
  }
  g_slist_free_full(files, g_free);
  if (paths.empty()) return nullptr;
  return multiple ? paths : paths.front();
}

void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
  pending->invocation->resolve(response == GTK_RESPONSE_ACCEPT
                                   ? chosen_paths(GTK_FILE_CHOOSER(native), pending->multiple)
                                   : Json(nullptr));
  g_object_unref(native);
}

void add_filters(GtkFileChooser* chooser, const Json& filters) {
  if (!filters.is_array()) return;
  for (const Json& filter : filters) {
    if (!filter.is_object()) continue;
    GtkFileFilter* file_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(file_filter, filter.value("name", std::string()).c_str());
    for (const Json& extension : filter.value("extensions", Json::array())) {
      if (extension.is_string())
        gtk_file_filter_add_pattern(file_filter, ("*." + extension.get<std::string>()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, file_filter);
  }
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }

  Result<void, ShellError> initialise(Application&, const Json&) override { return {}; }

  std::string page_script() const override {
    static constexpr NamespaceFunction kFunctions[] = {
        {"open", "open", "options || {}"},
        {"save", "save", "options || {}"},
    };
    return namespace_script("dialog", kFunctions);
  }

  void attach(WebViewWindow& window) override {
    g_signal_connect(window.web_view(), "script-dialog",
                     reinterpret_cast<GCallback>(on_script_dialog), nullptr);
  }

  bool handle(std::string_view command, Invocation& invocation) override {
    if (command != "open" && command != "save") return false;
    show_chooser(command == "save", std::move(invocation));
    return true;
  }

 private:
  static void show_chooser(bool save, Invocation invocation) {
    const Json options = plugin_options(invocation);
    const bool directory = options.value("directory", false);
    const bool multiple = !save && options.value("multiple", false);
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = options.value("title", std::string(save ? "Save File" : "Open File"));
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), nullptr, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (const std::string path = options.value("defaultPath", std::string()); !path.empty()) {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
    add_filters(chooser, options.value("filters", Json::array()));
    g_signal_connect_data(
        native, "response", reinterpret_cast<GCallback>(on_chooser_response),
        new PendingChooser{std::make_shared<Invocation>(std::move(invocation)), multiple}, nullptr,
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() {
  return std::make_unique<DialogPlugin>();
}

}  // namespace lumra::shell
