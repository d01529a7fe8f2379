#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "shell/plugin.h"
#include "shell/resource_table.h"

namespace lumra::shell {

// A menu or menu item a page made. Menus and submenus hold a GtkMenu that a tray icon
// or a popup can show; plain items hold none.
class MenuResource : public Resource {
 public:
  // Null for items that are no menu.
  [[nodiscard]] virtual GtkMenu* gtk_menu() const = 0;
};

// Activating an item a page made sends this event to that page alone, with the payload
// {"id": <the item's id>}.
inline constexpr const char* kMenuEvent = "menu-event";

// The "menu" module. Menus and items are resources; a page names them by rid, and the
// kinds are "Menu", "Submenu", "MenuItem", "Check", "Icon" and "Predefined": "Separator",
// the editing items "Copy", "Cut", "Paste", "SelectAll", "Undo" and "Redo", the window
// items "Minimize", "Maximize", "Fullscreen", "Hide" and "CloseWindow" (acting on the
// window whose menu bar holds them, else the focused window of the program) and "Quit",
// which ends the program only when one of the program's own pages made it (a remote
// page's is an item like any other). The others ("About" and macOS's own) are refused. Item
// options: id, text, enabled, accelerator, checked (Check), icon (an image rid, Icon), item
// (Predefined), items (Menu and Submenu: [rid, kind] pairs or options of new items). Texts hold at
// most kMaxMenuText bytes, a menu at most kMaxMenuChildren items, and a page at most
// ResourceTable::kMaxMenuNodesPerPage menus and items at once, wherever they are kept.
//
// | command                       | answer                                          |
// |-------------------------------|-------------------------------------------------|
// | new {kind, options}           | [rid, id]                                       |
// | create_default                | [rid, id] of a menu with File > Quit            |
// | append, prepend {rid, items}  | null                                            |
// | insert {rid, items, position} | null                                            |
// | remove {rid, item: [rid, _]}  | null                                            |
// | remove_at {rid, position}     | [rid, id, kind] of the removed item, or null    |
// | items {rid}                   | [[rid, id, kind], ...]                          |
// | get {rid, id}                 | [rid, id, kind] found at any depth, or null     |
// | popup {rid, window?, at?}     | null; the menu opens over the window, only      |
// |                               | while the page's window has the focus           |
// | text, is_enabled, is_checked  | the item's state, read from its GTK widget      |
// | set_text, set_enabled,        | null                                            |
// | set_checked, set_accelerator, |                                                 |
// | set_icon                      |                                                 |
// | set_as_window_menu            | the window's previous menu [rid, id], or null,  |
// |   {rid, window?}              | once the menu is the window's menu bar          |
// | set_as_app_menu {rid}         | as set_as_window_menu for the calling window:   |
// |                               | GTK shows one menu in one window only           |
// | set_as_windows_menu_for_nsapp,| null, without effect (neutral: macOS only)      |
// | set_as_help_menu_for_nsapp    |                                                 |
//
// Every command names its object by rid alone; the "kind" pages send beside it is not
// needed. A page other than the program's own names its own window alone (any other
// window is answered as one that does not exist), and so do the window items of its
// menus act on it alone. A page's menu bars go when it leaves its window. Menu bars change on
// the main loop's next turn, to the menu asked for last, however many swaps came at once
// (CoalescedCalls), and the swaps are answered then. A menu shown as a menu
// bar lends its items to the bar, so its GtkMenu (in a tray or a popup) is empty meanwhile. An
// accelerator is kept and answered back, but binds no key: the web page has the keyboard. An icon
// on an item is kept with it; GTK 3 menus show none.
inline constexpr std::size_t kMaxMenuText = 1024;
inline constexpr std::size_t kMaxMenuChildren = 256;
[[nodiscard]] std::unique_ptr<Plugin> make_menu_plugin();

}  // namespace lumra::shell
