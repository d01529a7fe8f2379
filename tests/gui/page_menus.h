#pragma once

// Reading back the GTK and AppIndicator menus that pages' menu and tray calls drive.

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/window.h"

namespace lumra::testing_support {

// The labels of a menu's or menu bar's items, in order; "" for an item without one.
inline std::vector<std::string> item_labels(gpointer menu_shell) {
  std::vector<std::string> labels;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_shell));
  for (GList* child = children; child != nullptr; child = child->next) {
    const gchar* label = GTK_IS_MENU_ITEM(child->data)
                             ? gtk_menu_item_get_label(GTK_MENU_ITEM(child->data))
                             : nullptr;
    labels.emplace_back(label == nullptr ? "" : label);
  }
  g_list_free(children);
  return labels;
}

// The menu bar above the window's web view, or null.
inline GtkMenuBar* menu_bar_of(shell::WebViewWindow& window) {
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window.gtk_window()));
  if (!GTK_IS_BOX(content)) return nullptr;
  GtkMenuBar* bar = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(content));
  for (GList* child = children; child != nullptr; child = child->next) {
    if (GTK_IS_MENU_BAR(child->data)) bar = GTK_MENU_BAR(child->data);
  }
  g_list_free(children);
  return bar;
}

// The AppIndicator library the shell drives, for reading back what it was given.
inline GtkMenu* indicator_menu(GObject* indicator) {
  void* library = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) library = dlopen("libappindicator3.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  using GetMenu = GtkMenu* (*)(GObject*);
  auto get_menu = reinterpret_cast<GetMenu>(dlsym(library, "app_indicator_get_menu"));
  GtkMenu* menu = get_menu == nullptr ? nullptr : get_menu(indicator);
  dlclose(library);
  return menu;
}

}  // namespace lumra::testing_support
