#pragma once

#include <gtk/gtk.h>

#include <vector>

namespace lumra::testing_support {

// The file dialogs on screen: GTK's own, as no desktop portal takes them in the tests. The
// list holds no references; take one before anything that may destroy a dialog.
inline std::vector<GtkWidget*> file_choosers() {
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

}  // namespace lumra::testing_support
