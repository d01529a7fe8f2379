#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumra/core/result.h"
#include "shell/page_api/menu_plugin.h"
#include "shell/page_id.h"

namespace lumra::shell {

class Application;

// What a page says it makes, by the names pages use.
enum class MenuKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

[[nodiscard]] const char* kind_name(MenuKind kind);
[[nodiscard]] std::optional<MenuKind> kind_named(std::string_view name);

// What a predefined item does, given its activated widget.
using MenuAction = std::function<void(GtkWidget* item)>;

// One menu or menu item a page made, owning its GTK widgets. Main thread only.
class MenuNode final : public MenuResource {
 public:
  MenuNode(MenuKind kind, std::string id, GtkWidget* widget, GtkWidget* submenu)
      : kind_(kind),
        id_(std::move(id)),
        widget_(GTK_WIDGET(g_object_ref_sink(widget))),
        submenu_(submenu == nullptr ? nullptr : GTK_WIDGET(g_object_ref(submenu))) {}
  ~MenuNode() override {
    end_bar();
    while (!children_.empty()) (void)remove_at(children_.size() - 1);
    if (submenu_ != nullptr) {
      gtk_widget_destroy(submenu_);
      g_object_unref(submenu_);
    }
    gtk_widget_destroy(widget_);
    g_object_unref(widget_);
  }
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;

  GtkMenu* gtk_menu() const override {
    if (kind_ == MenuKind::Menu) return GTK_MENU(widget_);
    return submenu_ == nullptr ? nullptr : GTK_MENU(submenu_);
  }
  [[nodiscard]] MenuKind kind() const { return kind_; }
  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] GtkWidget* widget() const { return widget_; }
  [[nodiscard]] const std::vector<std::shared_ptr<MenuNode>>& children() const { return children_; }

  std::string accelerator;
  std::shared_ptr<Resource> icon;
  // The node's place in its page's bound of menus and items, held while the node lives.
  MemoryCharge counted;

  // Whether the items can all go in, checked before any does, so a refused call leaves
  // the menu as it was.
  [[nodiscard]] Result<void, std::string> can_take(
      const std::vector<std::shared_ptr<MenuNode>>& items) const {
    if (gtk_menu() == nullptr)
      return unexpected("a " + std::string(kind_name(kind_)) + " holds no items");
    if (items.size() > kMaxMenuChildren - children_.size()) {
      return unexpected("a menu holds at most " + std::to_string(kMaxMenuChildren) + " items");
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      const MenuNode& child = *items[i];
      if (child.kind_ == MenuKind::Menu)
        return unexpected(std::string("a Menu cannot go inside another menu"));
      if (child.parent_ != nullptr ||
          std::find(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i), items[i]) !=
              items.begin() + static_cast<std::ptrdiff_t>(i)) {
        return unexpected("the item " + child.id_ + " is already in a menu");
      }
      for (const MenuNode* above = this; above != nullptr; above = above->parent_) {
        if (above == &child) return unexpected("the submenu " + child.id_ + " cannot hold itself");
      }
    }
    return {};
  }

  // After can_take said yes.
  void insert(std::vector<std::shared_ptr<MenuNode>> items, std::size_t position) {
    position = std::min(position, children_.size());
    for (auto& child : items) {
      gtk_menu_shell_insert(shell(), child->widget_, static_cast<gint>(position));
      gtk_widget_show(child->widget_);
      child->parent_ = this;
      children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(position++),
                       std::move(child));
    }
  }

  std::shared_ptr<MenuNode> remove_at(std::size_t position) {
    if (position >= children_.size()) return nullptr;
    std::shared_ptr<MenuNode> child = children_[position];
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(position));
    gtk_container_remove(GTK_CONTAINER(shell()), child->widget_);
    child->parent_ = nullptr;
    return child;
  }

  // A GTK widget has one parent, so a menu shown as a window's menu bar lends its items
  // to the bar; its GtkMenu stays empty until the bar goes.
  GtkWidget* show_as_bar() {
    if (bar_ != nullptr) return bar_;
    bar_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_bar_new()));
    move_items(GTK_MENU_SHELL(gtk_menu()), GTK_MENU_SHELL(bar_));
    return bar_;
  }

  // Takes the bar out of its window and the items back into the menu.
  void end_bar() {
    if (bar_ == nullptr) return;
    if (GtkWidget* holder = gtk_widget_get_parent(bar_))
      gtk_container_remove(GTK_CONTAINER(holder), bar_);
    move_items(GTK_MENU_SHELL(bar_), GTK_MENU_SHELL(gtk_menu()));
    gtk_widget_destroy(bar_);
    g_object_unref(bar_);
    bar_ = nullptr;
  }

  [[nodiscard]] std::optional<std::size_t> position_of(const MenuNode* child) const {
    for (std::size_t i = 0; i < children_.size(); ++i) {
      if (children_[i].get() == child) return i;
    }
    return std::nullopt;
  }

  // Depth first, this node included.
  [[nodiscard]] std::shared_ptr<MenuNode> find(std::string_view id) const {
    for (const auto& child : children_) {
      if (child->id_ == id) return child;
      if (auto found = child->find(id)) return found;
    }
    return nullptr;
  }

  [[nodiscard]] GtkMenuShell* shell() const {
    return bar_ != nullptr ? GTK_MENU_SHELL(bar_) : GTK_MENU_SHELL(gtk_menu());
  }

  void move_items(GtkMenuShell* from, GtkMenuShell* to) const {
    for (const auto& child : children_) {
      gtk_container_remove(GTK_CONTAINER(from), child->widget_);
      gtk_menu_shell_append(to, child->widget_);
      gtk_widget_show(child->widget_);
    }
  }

  // Activation by the user runs the action, or without one sends kMenuEvent with the
  // item's id to the page that made the item, and to no other.
  void connect_activate(Application* app, PageId owner, MenuAction action = {});

  // Setting the state from a page is no activation by the user, so no event goes out.
  void set_checked(bool checked) {
    if (activate_handler_ != 0) g_signal_handler_block(widget_, activate_handler_);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked ? TRUE : FALSE);
    if (activate_handler_ != 0) g_signal_handler_unblock(widget_, activate_handler_);
  }

 private:
  MenuKind kind_;
  std::string id_;
  GtkWidget* widget_;
  GtkWidget* submenu_;
  GtkWidget* bar_ = nullptr;
  MenuNode* parent_ = nullptr;
  std::vector<std::shared_ptr<MenuNode>> children_;
  gulong activate_handler_ = 0;
};

}  // namespace lumra::shell
