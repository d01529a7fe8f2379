#include "shell/page_api/dialog_plugin.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumra/manifest/capability.h"
#include "shell/application.h"
#include "shell/gobject.h"
#include "shell/page_api/chosen_files.h"
#include "shell/page_api/print_dialogs.h"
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
  std::shared_ptr<PrintDialogs> printing;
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

// WebKit's own print dialog runs a loop of its own on whatever window, which held the
// program's quit until someone closed it, and stayed when its page went. Pages the gate
// refuses print nothing; the others get a print dialog of the program's that belongs to
// their window and goes with the page.
gboolean on_print(WebKitWebView* web_view, WebKitPrintOperation*, gpointer data) {
  const PageDialogs& page = shared_data<PageDialogs>(data);
  const WebViewWindow* window = page.app->window(page.window_label);
  if (window == nullptr || !page.app->gate_allows(page.window_label, kDialogGrant)) return TRUE;
  const bool local = manifest::is_local_page_url(window->committed_uri());
  page.printing->show(window->page(), window->gtk_window(), web_view,
                      local ? "Print" : origin_of(window->committed_uri()) + " \u2014 Print");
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

// Bounds of what a page may put into a file dialog.
constexpr std::size_t kMaxDialogText = 1024;
constexpr std::size_t kMaxDefaultPathBytes = 4096;
constexpr std::size_t kMaxFilters = 64;
constexpr std::size_t kMaxExtensions = 64;
constexpr std::size_t kMaxExtensionBytes = 255;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// What a page asks of a file dialog, read and checked before anything is shown.
struct ChooserRequest {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

Result<FileFilter, std::string> read_filter(const Invocation& invocation, const Json& filter,
                                            const std::string& path) {
  auto object = object_value(invocation, path, filter);
  if (!object) return unexpected(object.error());
  auto name = optional_text_value(invocation, filter, path, "name", kMaxDialogText);
  if (!name) return unexpected(name.error());
  FileFilter read{name->value_or(""), {}};
  const std::string extensions_path = member_path(path, "extensions");
  const Json* extensions = find_member(invocation, filter, path, "extensions");
  if (extensions == nullptr) return read;
  auto list = list_value(invocation, extensions_path, *extensions, kMaxExtensions);
  if (!list) return unexpected(list.error());
  for (std::size_t i = 0; i < extensions->size(); ++i) {
    auto extension = text_value(invocation, element_path(extensions_path, i), (*extensions)[i],
                                kMaxExtensionBytes);
    if (!extension) return unexpected(extension.error());
    read.extensions.push_back(std::move(*extension));
  }
  return read;
}

Result<std::vector<FileFilter>, std::string> read_filters(const Invocation& invocation,
                                                          const Json& options) {
  const std::string path = member_path("options", "filters");
  const Json* filters = find_member(invocation, options, "options", "filters");
  if (filters == nullptr) return std::vector<FileFilter>{};
  auto list = list_value(invocation, path, *filters, kMaxFilters);
  if (!list) return unexpected(list.error());
  std::vector<FileFilter> read;
  for (std::size_t i = 0; i < filters->size(); ++i) {
    auto filter = read_filter(invocation, (*filters)[i], element_path(path, i));
    if (!filter) return unexpected(filter.error());
    read.push_back(std::move(*filter));
  }
  return read;
}

Result<ChooserRequest, std::string> read_chooser_request(const Invocation& invocation, bool save) {
  auto options = take_object(invocation, "options");
  if (!options) return unexpected(options.error());
  ChooserRequest request;
  request.save = save;
  auto directory = optional_bool_value(invocation, *options, "options", "directory");
  if (!directory) return unexpected(directory.error());
  auto multiple = optional_bool_value(invocation, *options, "options", "multiple");
  if (!multiple) return unexpected(multiple.error());
  auto title = optional_text_value(invocation, *options, "options", "title", kMaxDialogText);
  if (!title) return unexpected(title.error());
  auto default_path =
      optional_text_value(invocation, *options, "options", "defaultPath", kMaxDefaultPathBytes);
  if (!default_path) return unexpected(default_path.error());
  auto filters = read_filters(invocation, *options);
  if (!filters) return unexpected(filters.error());
  request.directory = directory->value_or(false);
  request.multiple = !save && multiple->value_or(false);
  request.title = std::move(*title);
  request.default_path = default_path->value_or("");
  request.filters = std::move(*filters);
  return request;
}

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

// A file dialog on screen, and the call that waits for it.
struct PendingChooser {
  Invocation invocation;
  GObjectPtr<GtkFileChooserNative> native;
  bool multiple;
  // An open dialog for files: the page may read what the user picks.
  bool grants_reading;
  // The page the dialog was opened for: an answer that arrives after it left grants the
  // page that followed nothing.
  PageId asker;
};

// The file dialogs up, one per window at most, and where the files chosen in them are
// kept.
struct Choosers {
  std::shared_ptr<ChosenFiles> chosen;
  std::map<std::string, std::unique_ptr<PendingChooser>, std::less<>> open;

  // Settles the window's dialog with what was picked (nothing: cancelled) and takes it
  // off the screen.
  void finish(const std::string& window_label, const std::vector<std::string>& paths) {
    const auto found = open.find(window_label);
    if (found == open.end()) return;
    const std::unique_ptr<PendingChooser> pending = std::move(found->second);
    open.erase(found);
    if (pending->grants_reading && caller_page(pending->invocation) == pending->asker) {
      chosen->add(pending->asker, paths);
    }
    pending->invocation.resolve(answer_of(paths, pending->multiple));
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(pending->native.get()));
  }
};

struct ChooserSignal {
  std::weak_ptr<Choosers> choosers;
  std::string window_label;
};

void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
  const auto* signal = static_cast<const ChooserSignal*>(data);
  const auto choosers = signal->choosers.lock();
  if (!choosers) return;
  const std::vector<std::string> paths = response == GTK_RESPONSE_ACCEPT
                                             ? chosen_paths(GTK_FILE_CHOOSER(native))
                                             : std::vector<std::string>{};
  choosers->finish(signal->window_label, paths);
}

// Whether GTK is handling the user's own input: a click, a key, a touch or a drop.
bool handling_user_input() {
  GdkEvent* event = gtk_get_current_event();
  if (event == nullptr) return false;
  const GdkEventType type = gdk_event_get_event_type(event);
  gdk_event_free(event);
  switch (type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_END:
    case GDK_DROP_START:
      return true;
    default:
      return false;
  }
}

// GTK selects the first file of a folder once it has listed it, without anyone asking. In
// the folder a page named, that file is one the page may have chosen (the key in ~/.ssh),
// so there a selection that no input of the user's made is undone: only the user picks.
void on_remote_selection_changed(GtkFileChooser* chooser, gpointer data) {
  if (handling_user_input()) return;
  const GObjectPtr<GFile> folder(gtk_file_chooser_get_current_folder_file(chooser));
  if (!folder || g_file_equal(folder.get(), static_cast<GFile*>(data)) == FALSE) return;
  GSList* selected = gtk_file_chooser_get_files(chooser);
  if (selected == nullptr) return;
  g_slist_free_full(selected, g_object_unref);
  gtk_file_chooser_unselect_all(chooser);
}

// The native dialog passes on none of the selection signals of the GTK dialog it shows
// when no desktop portal takes it, so that dialog is watched itself: the one file dialog
// over the window. A portal's dialog runs in a process of its own, out of reach.
void leave_picking_to_user(GtkWindow* parent, const std::string& named_folder) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || gtk_window_get_transient_for(window) != parent ||
        gtk_widget_get_visible(GTK_WIDGET(window)) == FALSE) {
      continue;
    }
    g_signal_connect_data(
        window, "selection-changed", reinterpret_cast<GCallback>(on_remote_selection_changed),
        g_file_new_for_path(named_folder.c_str()),
        [](gpointer owned, GClosure*) { g_object_unref(owned); }, G_CONNECT_DEFAULT);
  }
  g_list_free(toplevels);
}

// A remote page's default path opens the dialog on a folder, never with a file of the
// user's picked for them: the folder it names, else the folder holding it; a save dialog
// also suggests its name. Gives that folder, empty when there is none.
std::string start_remote_chooser_at(GtkFileChooser* chooser, const std::string& path, bool save) {
  const bool names_folder = g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) != FALSE;
  const GCharPtr parent(g_path_get_dirname(path.c_str()));
  std::string folder = names_folder ? path
                       : g_path_is_absolute(path.c_str()) != FALSE &&
                               g_file_test(parent.get(), G_FILE_TEST_IS_DIR) != FALSE
                           ? std::string(parent.get())
                           : std::string();
  if (!folder.empty() && gtk_file_chooser_set_current_folder(chooser, folder.c_str()) == FALSE)
    folder.clear();
  if (save && !names_folder) {
    const GCharPtr name(g_path_get_basename(path.c_str()));
    gtk_file_chooser_set_current_name(chooser, name.get());
  }
  return folder;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& filter : filters) {
    GtkFileFilter* file_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(file_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions)
      gtk_file_filter_add_pattern(file_filter, ("*." + extension).c_str());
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

  // A page's file dialog goes with it, answered as cancelled, so it neither outlives the
  // page nor holds the window's one dialog from the next page.
  void page_left(const PageId& page) override {
    const auto open = choosers_->open.find(page.window);
    if (open != choosers_->open.end() && open->second->asker == page)
      choosers_->finish(page.window, {});
    choosers_->chosen->forget(page);
    printing_->close_for(page);
  }

  void attach(WebViewWindow& window) override {
    const auto page =
        std::make_shared<PageDialogs>(PageDialogs{app_, window.label(), printing_, {}});
    connect_shared(window.web_view(), "script-dialog",
                   reinterpret_cast<GCallback>(on_script_dialog), page);
    connect_shared(window.web_view(), "print", reinterpret_cast<GCallback>(on_print), page);
    connect_shared(window.web_view(), "notify::uri", reinterpret_cast<GCallback>(on_uri_changed),
                   page);
    connect_shared(window.web_view(), "load-changed", reinterpret_cast<GCallback>(on_load_changed),
                   page);
  }

  bool handle(std::string_view command, Invocation& invocation) override {
    if (command != "open" && command != "save") return false;
    auto request = read_chooser_request(invocation, command == "save");
    if (!request) {
      invocation.reject(request.error());
      return true;
    }
    const WebViewWindow* window = app_->window(invocation.window_label());
    if (window == nullptr) {
      invocation.reject("the window " + invocation.window_label() + " is gone");
      return true;
    }
    // One at a time: a page could otherwise cover the desktop with choosers.
    if (choosers_->open.contains(invocation.window_label())) {
      invocation.reject("a file dialog is already open in this window");
      return true;
    }
    show_chooser(*request, *window, std::move(invocation));
    return true;
  }

 private:
  // The dialog belongs to the page's window, but leaves it usable: a modal one would let a
  // page that opens one after another keep the user from the window. A remote page's is
  // titled with its origin first, so it cannot pass for one of the program's own.
  void show_chooser(const ChooserRequest& request, const WebViewWindow& window,
                    Invocation invocation) const {
    const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    const bool local = manifest::is_local_page_url(window.committed_uri());
    std::string title = request.title.value_or(request.save ? "Save File" : "Open File");
    if (!local) title = origin_of(window.committed_uri()) + " \u2014 " + title;
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), window.gtk_window(), action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    std::string named_folder;
    if (!request.default_path.empty()) {
      if (local) {
        gtk_file_chooser_set_filename(chooser, request.default_path.c_str());
      } else {
        named_folder = start_remote_chooser_at(chooser, request.default_path, request.save);
      }
    }
    add_filters(chooser, request.filters);
    PageId asker = caller_page(invocation);
    const std::string label = window.label();
    g_signal_connect_data(
        native, "response", reinterpret_cast<GCallback>(on_chooser_response),
        new ChooserSignal{choosers_, label},
        [](gpointer owned, GClosure*) { delete static_cast<ChooserSignal*>(owned); },
        G_CONNECT_DEFAULT);
    choosers_->open[label] = std::make_unique<PendingChooser>(
        PendingChooser{std::move(invocation), GObjectPtr<GtkFileChooserNative>(native),
                       request.multiple, action == GTK_FILE_CHOOSER_ACTION_OPEN, std::move(asker)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    if (!named_folder.empty()) leave_picking_to_user(window.gtk_window(), named_folder);
  }

  Application* app_ = nullptr;
  std::shared_ptr<Choosers> choosers_ = std::make_shared<Choosers>();
  std::shared_ptr<PrintDialogs> printing_ = std::make_shared<PrintDialogs>();
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() {
  return std::make_unique<DialogPlugin>();
}

}  // namespace lumra::shell
