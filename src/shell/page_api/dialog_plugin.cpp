#include "shell/page_api/dialog_plugin.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumra/manifest/capability.h"
#include "shell/application.h"
#include "shell/gobject.h"
#include "shell/page_api/chosen_files.h"
#include "shell/page_namespace.h"
#include "shell/plugin_arguments.h"
#include "shell/window.h"

namespace lumra::shell {
namespace {

// A page may have message dialogs exactly when it may open the plug-in's file dialogs.
constexpr std::string_view kDialogGrant = "plugin:dialog|open";

// Hands each handler of a signal its own reference, so the data lives as long as the
// last handler does.
template <class T>
void connect_shared(gpointer instance, const char* signal, GCallback callback,
                    const std::shared_ptr<T>& data) {
  g_signal_connect_data(
      instance, signal, callback, new std::shared_ptr<T>(data),
      [](gpointer owned, GClosure*) { delete static_cast<std::shared_ptr<T>*>(owned); },
      G_CONNECT_DEFAULT);
}

template <class T>
T& shared_data(gpointer data) {
  return **static_cast<std::shared_ptr<T>*>(data);
}

// The message dialogs a window's page has open.
struct PageDialogs {
  Application* app;
  std::string window_label;
  std::vector<GtkWidget*> open;
  // From the moment the window is sent elsewhere while its page waits for a dialog until
  // the next document commits: the page being left gets no more dialogs, so a page that
  // opens one after another cannot hold the navigation up.
  bool leaving = false;

  void close_all() {
    const std::vector<GtkWidget*> closing = std::exchange(open, {});
    for (GtkWidget* dialog : closing) gtk_widget_destroy(dialog);
  }
};

// One message dialog on screen; the page's script waits until it goes.
struct ShownScriptDialog {
  explicit ShownScriptDialog(WebKitScriptDialog* shown, std::weak_ptr<PageDialogs> owner)
      : dialog(webkit_script_dialog_ref(shown)), page(std::move(owner)) {}
  ~ShownScriptDialog() { webkit_script_dialog_unref(dialog); }
  ShownScriptDialog(const ShownScriptDialog&) = delete;
  ShownScriptDialog& operator=(const ShownScriptDialog&) = delete;

  WebKitScriptDialog* dialog;
  std::weak_ptr<PageDialogs> page;
  GtkEntry* entry = nullptr;  // a prompt's answer
};

void on_message_dialog_response(GtkDialog* message_dialog, gint response, gpointer data) {
  const auto* shown = static_cast<const ShownScriptDialog*>(data);
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(shown->dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(shown->dialog, accepted ? TRUE : FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      if (accepted)
        webkit_script_dialog_prompt_set_text(shown->dialog, gtk_entry_get_text(shown->entry));
      break;
    default:
      break;
  }
  gtk_widget_destroy(GTK_WIDGET(message_dialog));
}

// However the dialog goes (answered, closed for a navigation, or with its window), the
// page's script goes on; a confirm not answered yes is false, a prompt not answered null.
void on_message_dialog_destroyed(GtkWidget* message_dialog, gpointer data) {
  const auto* shown = static_cast<const ShownScriptDialog*>(data);
  webkit_script_dialog_close(shown->dialog);
  if (const auto page = shown->page.lock()) std::erase(page->open, message_dialog);
}

// Answers a dialog no one sees: an alert returns, a confirm is false, a prompt is null,
// and a page may always be left. WebKit closes the dialog itself once the handler has
// returned; closing it here as well would end it twice.
void answer_unseen(WebKitScriptDialog* dialog) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog,
                                               type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? FALSE : TRUE);
  }
}

// "https://chat.example" for a page there; the address itself when it has no origin.
std::string origin_of(const std::string& page_url) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(page_url.c_str());
  const GCharPtr text(webkit_security_origin_to_string(origin));
  webkit_security_origin_unref(origin);
  return text ? std::string(text.get()) : page_url;
}

GtkEntry* add_prompt_entry(GtkWidget* message_dialog, WebKitScriptDialog* dialog) {
  auto* entry = GTK_ENTRY(gtk_entry_new());
  const gchar* default_text = webkit_script_dialog_prompt_get_default_text(dialog);
  gtk_entry_set_text(entry, default_text == nullptr ? "" : default_text);
  gtk_entry_set_activates_default(entry, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(message_dialog), GTK_RESPONSE_OK);
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(message_dialog));
  gtk_container_add(GTK_CONTAINER(area), GTK_WIDGET(entry));
  gtk_widget_show(GTK_WIDGET(entry));
  return entry;
}

void show_message_dialog(WebKitWebView* web_view, WebKitScriptDialog* dialog,
                         const std::shared_ptr<PageDialogs>& page, const std::string& title) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
  GtkWidget* message_dialog = gtk_message_dialog_new(
      GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(message_dialog), title.c_str());
  auto* shown = new ShownScriptDialog(dialog, page);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) shown->entry = add_prompt_entry(message_dialog, dialog);
  g_signal_connect(message_dialog, "response",
                   reinterpret_cast<GCallback>(on_message_dialog_response), shown);
  g_signal_connect_data(
      message_dialog, "destroy", reinterpret_cast<GCallback>(on_message_dialog_destroyed), shown,
      [](gpointer owned, GClosure*) { delete static_cast<ShownScriptDialog*>(owned); },
      G_CONNECT_DEFAULT);
  page->open.push_back(message_dialog);
  gtk_widget_show(message_dialog);
}

// Answered asynchronously so that a page's alert never runs a nested main loop. Pages
// the permission gate refuses get no dialog at all: one that looked like the program's own
// could ask the user for anything. A remote page's dialog is titled with its origin.
gboolean on_script_dialog(WebKitWebView* web_view, WebKitScriptDialog* dialog, gpointer data) {
  const auto& page = *static_cast<std::shared_ptr<PageDialogs>*>(data);
  const WebViewWindow* window = page->app->window(page->window_label);
  if (window == nullptr || page->leaving ||
      !page->app->gate_allows(page->window_label, kDialogGrant)) {
    answer_unseen(dialog);
    return TRUE;
  }
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool local = manifest::is_local_page_url(window->committed_uri());
  // WebKit's own dialogs for the rest: a page's request to stay, and the program's own
  // pages' prompts.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  if (local && type == WEBKIT_SCRIPT_DIALOG_PROMPT) return FALSE;
  show_message_dialog(web_view, dialog, page,
                      local ? std::string() : origin_of(window->committed_uri()));
  return TRUE;
}

// The address changes before the page is asked to go. A page waiting for a dialog runs no
// script that could change it itself, so a change then is the program sending the window
// elsewhere.
void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer data) {
  PageDialogs& page = shared_data<PageDialogs>(data);
  if (page.open.empty()) return;
  page.leaving = true;
  page.close_all();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  PageDialogs& page = shared_data<PageDialogs>(data);
  if (event == WEBKIT_LOAD_COMMITTED) page.close_all();
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) page.leaving = false;
}

// The windows that have a file dialog up, and where the files chosen in them are kept.
struct Choosers {
  std::shared_ptr<ChosenFiles> chosen;
  std::set<std::string, std::less<>> busy;
};

struct PendingChooser {
  Invocation invocation;
  bool multiple;
  // An open dialog for files: the page may read what the user picks.
  bool grants_reading;
  // The page the dialog was opened for: an answer that arrives after it left grants the
  // page that followed nothing.
  PageId asker;
  std::shared_ptr<Choosers> choosers;
};

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  std::vector<std::string> paths;
  for (GSList* item = files; item != nullptr; item = item->next) {
    paths.emplace_back(static_cast<const char*>(item->data));
  }
  g_slist_free_full(files, g_free);
  return paths;
}

Json answer_of(const std::vector<std::string>& paths, bool multiple) {
  if (paths.empty()) return nullptr;
  return multiple ? Json(paths) : Json(paths.front());
}

void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
  pending->choosers->busy.erase(pending->asker.window);
  const std::vector<std::string> paths = response == GTK_RESPONSE_ACCEPT
                                             ? chosen_paths(GTK_FILE_CHOOSER(native))
                                             : std::vector<std::string>{};
  if (pending->grants_reading && caller_page(pending->invocation) == pending->asker) {
    pending->choosers->chosen->add(pending->asker, paths);
  }
  pending->invocation.resolve(answer_of(paths, pending->multiple));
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

  Result<void, ShellError> initialise(Application& app, const Json&) override {
    app_ = &app;
    choosers_->chosen = app.state<ChosenFiles>();
    if (!choosers_->chosen) {
      return unexpected(
          ShellError{ShellError::Kind::PluginFailed, "dialog: no record of chosen files"});
    }
    return {};
  }

  std::string page_script() const override {
    static constexpr NamespaceFunction kFunctions[] = {
        {"open", "open", "options || {}"},
        {"save", "save", "options || {}"},
    };
    return namespace_script("dialog", kFunctions);
  }

  void page_left(const PageId& page) override { choosers_->chosen->forget(page); }

  void attach(WebViewWindow& window) override {
    const auto page = std::make_shared<PageDialogs>(PageDialogs{app_, window.label(), {}});
    connect_shared(window.web_view(), "script-dialog",
                   reinterpret_cast<GCallback>(on_script_dialog), page);
    connect_shared(window.web_view(), "notify::uri", reinterpret_cast<GCallback>(on_uri_changed),
                   page);
    connect_shared(window.web_view(), "load-changed", reinterpret_cast<GCallback>(on_load_changed),
                   page);
  }

  bool handle(std::string_view command, Invocation& invocation) override {
    if (command != "open" && command != "save") return false;
    // One at a time: a page could otherwise cover the desktop with choosers.
    if (!choosers_->busy.insert(invocation.window_label()).second) {
      invocation.reject("a file dialog is already open in this window");
      return true;
    }
    show_chooser(command == "save", std::move(invocation));
    return true;
  }

 private:
  void show_chooser(bool save, Invocation invocation) const {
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
    PageId asker = caller_page(invocation);
    g_signal_connect_data(
        native, "response", reinterpret_cast<GCallback>(on_chooser_response),
        new PendingChooser{std::move(invocation), multiple, action == GTK_FILE_CHOOSER_ACTION_OPEN,
                           std::move(asker), choosers_},
        nullptr, G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  Application* app_ = nullptr;
  std::shared_ptr<Choosers> choosers_ = std::make_shared<Choosers>();
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() {
  return std::make_unique<DialogPlugin>();
}

}  // namespace lumra::shell
