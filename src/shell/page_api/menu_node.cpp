/*
 * Maps menu kinds to and from the names pages use, and connects a node's GTK "activate" signal to
 * a handler that either runs a predefined action or sends an event to the page that made the node.
 */
#include "shell/page_api/menu_node.h"

#include "shell/application.h"

namespace lumra::shell {
namespace {

// One entry per MenuKind value, so kind_name and kind_named are inverses of each other over these
// six names.
constexpr std::pair<MenuKind, const char*> kKindNames[] = {
    {MenuKind::Menu, "Menu"},         {MenuKind::Submenu, "Submenu"},
    {MenuKind::MenuItem, "MenuItem"}, {MenuKind::Check, "Check"},
    {MenuKind::Icon, "Icon"},         {MenuKind::Predefined, "Predefined"},
};

// Everything the handler needs, bundled because a GTK signal handler receives a single data
// pointer.
struct ActivateTarget {
  Application* app;
  PageId owner;
  std::string id;
  MenuAction action;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const auto* target = static_cast<ActivateTarget*>(data);
  if (target->action) {
    target->action(GTK_WIDGET(item));
    return;
  }
  target->app->emit_to_page(target->owner, kMenuEvent, Json{{"id", target->id}});
}

}  // namespace

const char* kind_name(MenuKind kind) {
  for (const auto& [known, name] : kKindNames) {
    if (known == kind) return name;
  }
  // Reached only for a value outside the enum, since every MenuKind is listed in kKindNames.
  return "MenuItem";
}

// Matching is exact and case-sensitive: "Check" gives MenuKind::Check, "check" gives nullopt.
std::optional<MenuKind> kind_named(std::string_view name) {
  for (const auto& [kind, known] : kKindNames) {
    if (name == known) return kind;
  }
  return std::nullopt;
}

void MenuNode::connect_activate(Application* app, PageId owner, MenuAction action) {
  // The target is owned by the signal's closure: the destroy notify deletes it when the handler is
  // disconnected or the widget is finalized, so it lives exactly as long as the connection.
  activate_handler_ = g_signal_connect_data(
      widget_, "activate", G_CALLBACK(on_item_activate),
      new ActivateTarget{app, std::move(owner), id_, std::move(action)},
      [](gpointer owned, GClosure*) { delete static_cast<ActivateTarget*>(owned); },
      G_CONNECT_DEFAULT);
}

}  // namespace lumra::shell
