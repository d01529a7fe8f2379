#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shell/page_api/menu_plugin.h"
#include "shell/plugin.h"
#include "shell/resource_table.h"
#include "shell/tray.h"

namespace lumra::shell {

// A tray icon a page made: an AppIndicator of its own, with the page's menu and image.
// It goes away when the page closes its rid or removes it by id.
class TrayResource final : public Resource {
 public:
  TrayResource(std::string id, std::unique_ptr<Indicator> indicator)
      : id_(std::move(id)), indicator_(std::move(indicator)) {}

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] Indicator& indicator() const { return *indicator_; }

  // Gives the indicator the menu asked for last, unless it shows that one already:
  // handing a menu over exports the whole of it.
  void show_menu() {
    if (shown_menu_ == menu) return;
    indicator_->set_menu(menu ? menu->gtk_menu() : nullptr);
    shown_menu_ = menu;
  }

  // The menu the page asked for last; null for none.
  std::shared_ptr<MenuResource> menu;
  // Kept alive while the indicator shows it.
  std::shared_ptr<Resource> icon;
  // Counts the pictures asked for, so that one written after a later one was asked for is
  // not shown over it.
  std::uint64_t icons_asked = 0;

 private:
  std::string id_;
  // Kept alive while the indicator shows it, so it goes after the indicator.
  std::shared_ptr<MenuResource> shown_menu_;
  std::unique_ptr<Indicator> indicator_;
};

// The "tray" module (plugin:tray|...). Pages reach only the tray icons they made; the
// program's own tray icon, which holds its quit and vault items, is not theirs to change,
// nor any id that reads like its id theirs to take (tray_id_imitates); an icon made without
// an id gets one no page may choose. A page's icons, and the folders of their pictures, go
// when it leaves its window.
//
// | command                          | answer                                         |
// |----------------------------------|------------------------------------------------|
// | new {options: {id, icon, menu,   | [rid, id]; icon is an image rid, menu a menu   |
// |   tooltip, title, visible}}      | rid or [rid, kind]                             |
// | get_by_id {id}                   | rid, or null                                   |
// | remove_by_id {id}                | null; the icon is gone                         |
// | set_icon {rid, icon}             | null; icon null removes it                     |
// | set_icon_with_as_template        | as set_icon; the template flag is macOS only   |
// | set_menu {rid, menu}             | null, once the menu shows; menu null removes it|
// | set_tooltip, set_title {rid, …}  | null                                           |
// | set_visible {rid, visible}       | null                                           |
// | set_icon_as_template,            | null, without effect (neutral: macOS only; an  |
// | set_show_menu_on_left_click      | AppIndicator opens its menu on every click)    |
// | set_temp_dir_path                | null, without effect (neutral): the icon files |
// |                                  | stay in a private folder the shell chooses     |
//
// The pictures of icons are encoded and written off the main thread, as image calls
// (run_image_call): new with an icon and set_icon answer once the picture is shown, and
// count against the page's bound of image calls at once.
//
// An AppIndicator reports no clicks on the icon itself, so no icon events reach pages;
// the items of its menu send "menu-event" as in any menu.
[[nodiscard]] std::unique_ptr<Plugin> make_tray_plugin();

}  // namespace lumra::shell
