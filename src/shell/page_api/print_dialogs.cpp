#include "shell/page_api/print_dialogs.h"

#include <gtk/gtkunixprint.h>

#include <map>
#include <utility>

#include "shell/gobject.h"

namespace lumra::shell {
namespace {

// What WebKit's own print dialog offers.
constexpr GtkPrintCapabilities kCapabilities = static_cast<GtkPrintCapabilities>(
    GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
    GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_GENERATE_PDF |
    GTK_PRINT_CAPABILITY_GENERATE_PS | GTK_PRINT_CAPABILITY_NUMBER_UP |
    GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT);

// Prints the page with what the user chose: the printer and its settings, and the page
// setup. An operation of its own: the one WebKit offered with print() expects to be run
// while the page's script waits, which it no longer does.
void print_as_chosen(GtkPrintUnixDialog* dialog, WebKitWebView* web_view) {
  const GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(web_view));
  const GObjectPtr<GtkPrintSettings> settings(gtk_print_unix_dialog_get_settings(dialog));
  webkit_print_operation_set_print_settings(operation.get(), settings.get());
  webkit_print_operation_set_page_setup(operation.get(),
                                        gtk_print_unix_dialog_get_page_setup(dialog));
  webkit_print_operation_print(operation.get());
}

struct OpenDialog {
  PageId page;
  GtkWidget* dialog;
  GObjectPtr<WebKitWebView> web_view;
};

using DialogTable = std::map<std::string, OpenDialog, std::less<>>;

// What a dialog's signals need to find its entry: the table and the window's label.
struct DialogSignal {
  std::weak_ptr<DialogTable> table;
  std::string window_label;
};

// The table's entry for the dialog that sent a signal, if it is still there.
std::pair<std::shared_ptr<DialogTable>, DialogTable::iterator> entry_of(GtkWidget* dialog,
                                                                        gpointer data) {
  const auto* signal = static_cast<const DialogSignal*>(data);
  auto table = signal->table.lock();
  if (!table) return {};
  auto found = table->find(signal->window_label);
  if (found == table->end() || found->second.dialog != dialog) return {};
  return {std::move(table), found};
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  const auto [table, entry] = entry_of(GTK_WIDGET(dialog), data);
  if (table && response == GTK_RESPONSE_OK)
    print_as_chosen(GTK_PRINT_UNIX_DIALOG(dialog), entry->second.web_view.get());
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// However the dialog goes (answered, its page gone, its window closed), its entry goes.
void on_destroyed(GtkWidget* dialog, gpointer data) {
  const auto [table, entry] = entry_of(dialog, data);
  if (table) table->erase(entry);
}

}  // namespace

struct PrintDialogs::OpenDialogs : DialogTable {};

PrintDialogs::PrintDialogs() : open_(std::make_shared<OpenDialogs>()) {}

void PrintDialogs::show(const PageId& page, GtkWindow* parent, WebKitWebView* web_view,
                        const std::string& title) {
  if (const auto found = open_->find(page.window); found != open_->end()) {
    gtk_window_present(GTK_WINDOW(found->second.dialog));
    return;
  }
  GtkWidget* dialog = gtk_print_unix_dialog_new(title.c_str(), parent);
  auto* print_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
  gtk_print_unix_dialog_set_manual_capabilities(print_dialog, kCapabilities);
  gtk_print_unix_dialog_set_embed_page_setup(print_dialog, TRUE);
  // Not modal: a page that asks again and again must not keep the user from its window.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  const auto signal_data = [&] {
    return new DialogSignal{std::shared_ptr<DialogTable>(open_), page.window};
  };
  const auto free_signal_data = [](gpointer owned, GClosure*) {
    delete static_cast<DialogSignal*>(owned);
  };
  g_signal_connect_data(dialog, "response", reinterpret_cast<GCallback>(on_response), signal_data(),
                        free_signal_data, G_CONNECT_DEFAULT);
  g_signal_connect_data(dialog, "destroy", reinterpret_cast<GCallback>(on_destroyed), signal_data(),
                        free_signal_data, G_CONNECT_DEFAULT);
  open_->emplace(
      page.window,
      OpenDialog{page, dialog, GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(web_view)))});
  gtk_widget_show(dialog);
}

void PrintDialogs::close_for(const PageId& page) {
  const auto found = open_->find(page.window);
  if (found != open_->end() && found->second.page == page) gtk_widget_destroy(found->second.dialog);
}

}  // namespace lumra::shell
