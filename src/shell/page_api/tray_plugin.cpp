#include "shell/page_api/tray_plugin.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "shell/application.h"
#include "shell/command_table.h"
#include "shell/page_api/image_plugin.h"
#include "shell/page_api/menu_plugin.h"
#include "shell/page_namespace.h"
#include "shell/plugin_arguments.h"

namespace lumra::shell {
namespace {

constexpr std::size_t kMaxTrayText = 1024;
constexpr std::size_t kMaxTrays = 16;
// The ids of icons a page made without one, and the names of all page icons on the bus.
constexpr std::string_view kGeneratedIdPrefix = "lumra-page-tray-";

// Tray icons are resources named by rid; icons are image rids, menus menu rids.
constexpr NamespaceFunction kPageFunctions[] = {
    {"new", "new", "options || {}"},
    {"getById", "get_by_id", "id"},
    {"removeById", "remove_by_id", "id"},
    {"setIcon", "set_icon", "rid, icon"},
    {"setIconWithAsTemplate", "set_icon_with_as_template", "rid, icon, asTemplate"},
    {"setMenu", "set_menu", "rid, menu"},
    {"setTooltip", "set_tooltip", "rid, tooltip"},
    {"setTitle", "set_title", "rid, title"},
    {"setVisible", "set_visible", "rid, visible"},
    {"setTempDirPath", "set_temp_dir_path", "rid, path"},
    {"setIconAsTemplate", "set_icon_as_template", "rid, asTemplate"},
    {"setShowMenuOnLeftClick", "set_show_menu_on_left_click", "rid, onLeft"},
};

using Outcome = Result<Json, std::string>;
using TrayPtr = std::shared_ptr<TrayResource>;

class TrayPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "tray"; }

  Result<void, ShellError> initialise(Application& app, const Json&) override {
    app_ = &app;
    resources_ = app.state<ResourceTable>();
    if (!resources_)
      return unexpected(ShellError{ShellError::Kind::PluginFailed, "tray: no resource table"});
    return {};
  }

  std::string page_script() const override { return namespace_script("tray", kPageFunctions); }

  // The page's icons themselves go with its other objects.
  void page_left(const PageId& page) override {
    std::erase_if(trays_, [&](const auto& entry) { return entry.first.first == page; });
  }

  bool handle(std::string_view command, Invocation& invocation) override {
    static constexpr CommandRow<TrayPlugin> kCommands[] = {
        {"new", &TrayPlugin::create},
        {"get_by_id", &TrayPlugin::get_by_id},
        {"remove_by_id", &TrayPlugin::remove_by_id},
        {"set_icon", &TrayPlugin::set_icon},
        {"set_icon_with_as_template", &TrayPlugin::set_icon},
        {"set_menu", &TrayPlugin::set_menu},
        {"set_tooltip", &TrayPlugin::set_tooltip},
        {"set_title", &TrayPlugin::set_title},
        {"set_visible", &TrayPlugin::set_visible},
        {"set_icon_as_template", &TrayPlugin::without_effect},
        {"set_show_menu_on_left_click", &TrayPlugin::without_effect},
        {"set_temp_dir_path", &TrayPlugin::without_effect},
    };
    return dispatch_command(*this, kCommands, command, invocation);
  }

 private:
  // The page's tray that still lives under the page's id for it.
  std::optional<TrayPtr> live(const PageId& page, const std::string& id) {
    const auto found = trays_.find(std::pair(page, id));
    if (found == trays_.end()) return std::nullopt;
    if (auto tray = found->second.lock()) return tray;
    trays_.erase(found);
    return std::nullopt;
  }

  Result<TrayPtr, std::string> tray_of(const Invocation& invocation) const {
    return take_resource<TrayResource>(invocation, *resources_);
  }

  // null clears the icon; a number names an image resource.
  Result<void, std::string> apply_icon(const Invocation& invocation, TrayResource& tray,
                                       const Json& value) const {
    if (value.is_null()) {
      tray.icon.reset();
      tray.indicator().set_icon(std::nullopt);
      return {};
    }
    auto image = resource_value<ImageResource>(invocation, *resources_, "icon", value);
    if (!image) return unexpected(image.error());
    tray.indicator().set_icon((*image)->image());
    tray.icon = std::move(*image);
    return {};
  }

  // null takes the menu away; a menu is named by rid or by [rid, kind].
  Result<void, std::string> apply_menu(const Invocation& invocation, TrayResource& tray,
                                       const Json& value) const {
    if (value.is_null()) {
      tray.indicator().set_menu(nullptr);
      tray.menu.reset();
      return {};
    }
    auto menu = resource_value<MenuResource>(invocation, *resources_, "menu",
                                             value.is_array() && !value.empty() ? value[0] : value);
    if (!menu) return unexpected(menu.error());
    if ((*menu)->gtk_menu() == nullptr)
      return unexpected(std::string("a tray icon shows a Menu or a Submenu"));
    tray.indicator().set_menu((*menu)->gtk_menu());
    tray.menu = std::move(*menu);
    return {};
  }

  // The id a page chose, or one for an icon without, in a form no page may choose.
  Result<std::string, std::string> tray_id_of(const Invocation& invocation, const Json& options) {
    auto id = optional_text_value(invocation, options, "options", "id", kMaxTrayText);
    if (!id) return unexpected(id.error());
    if (!*id) return std::string(kGeneratedIdPrefix) + std::to_string(made_ + 1);
    // A page's icon named like the program's own could pass for it.
    if (app_->reserves_tray_id(**id) || tray_id_imitates(**id, kGeneratedIdPrefix))
      return unexpected("the tray icon id " + **id + " is the program's own");
    return std::move(**id);
  }

  Outcome create(const Invocation& invocation) {
    auto options = take_object(invocation, "options");
    if (!options) return unexpected(options.error());
    auto tray_id = tray_id_of(invocation, *options);
    if (!tray_id) return unexpected(tray_id.error());
    auto tooltip = optional_text_value(invocation, *options, "options", "tooltip", kMaxTrayText);
    if (!tooltip) return unexpected(tooltip.error());
    auto title = optional_text_value(invocation, *options, "options", "title", kMaxTrayText);
    if (!title) return unexpected(title.error());
    auto visible = optional_bool_value(invocation, *options, "options", "visible");
    if (!visible) return unexpected(visible.error());
    const PageId page = caller_page(invocation);
    if (live(page, *tray_id))
      return unexpected("a tray icon with the id " + *tray_id + " exists already");
    std::erase_if(trays_, [](const auto& entry) { return entry.second.expired(); });
    if (std::ranges::count_if(trays_, [&](const auto& entry) {
          return entry.first.first == page;
        }) >= static_cast<std::ptrdiff_t>(kMaxTrays)) {
      return unexpected("at most " + std::to_string(kMaxTrays) + " tray icons");
    }

    // The bus name of the indicator is the shell's own, so no page id can collide with
    // the program's tray or another program's.
    auto indicator = Indicator::create(std::string(kGeneratedIdPrefix) + std::to_string(++made_));
    if (!indicator) return unexpected(indicator.error().message());
    auto tray = std::make_shared<TrayResource>(*tray_id, std::move(*indicator));
    tray->indicator().set_tooltip(tooltip->value_or(""));
    if (*title) tray->indicator().set_title(**title);
    if (const Json* icon = find_member(invocation, *options, "options", "icon")) {
      if (auto applied = apply_icon(invocation, *tray, *icon); !applied)
        return unexpected(applied.error());
    }
    if (const Json* menu = find_member(invocation, *options, "options", "menu")) {
      if (auto applied = apply_menu(invocation, *tray, *menu); !applied)
        return unexpected(applied.error());
    }
    tray->indicator().set_visible(visible->value_or(true));

    auto rid = resources_->add(page, tray);
    if (!rid) return unexpected(rid.error());
    trays_[std::pair(page, *tray_id)] = tray;
    return Json::array({*rid, *tray_id});
  }

  Outcome get_by_id(const Invocation& invocation) {
    auto id = take_text(invocation, "id", kMaxTrayText);
    if (!id) return unexpected(id.error());
    const PageId page = caller_page(invocation);
    const auto tray = live(page, *id);
    if (!tray) return Json(nullptr);
    auto rid = resources_->id_of(page, *tray);
    if (!rid) return unexpected(rid.error());
    return Json(*rid);
  }

  Outcome remove_by_id(const Invocation& invocation) {
    auto id = take_text(invocation, "id", kMaxTrayText);
    if (!id) return unexpected(id.error());
    const PageId page = caller_page(invocation);
    const auto tray = live(page, *id);
    if (!tray) return Json(nullptr);
    trays_.erase(std::pair(page, *id));
    // A live tray is held by the table, so this finds its rid; dropping it takes the
    // indicator off the desktop.
    if (auto rid = resources_->id_of(page, *tray)) (void)resources_->close(page, *rid);
    return Json(nullptr);
  }

  using Apply = Result<void, std::string> (TrayPlugin::*)(const Invocation&, TrayResource&,
                                                          const Json&) const;

  // Gives the tray the icon or menu named by the argument `key`; a missing one is null.
  Outcome set_part(const Invocation& invocation, std::string_view key, Apply apply) {
    auto tray = tray_of(invocation);
    if (!tray) return unexpected(tray.error());
    auto value = take_optional(invocation, key);
    if (!value) return unexpected(value.error());
    if (auto applied = (this->*apply)(invocation, **tray, *value == nullptr ? Json() : **value);
        !applied) {
      return unexpected(applied.error());
    }
    return Json(nullptr);
  }

  Outcome set_icon(const Invocation& invocation) {
    return set_part(invocation, "icon", &TrayPlugin::apply_icon);
  }

  Outcome set_menu(const Invocation& invocation) {
    return set_part(invocation, "menu", &TrayPlugin::apply_menu);
  }

  template <class Apply>
  Outcome set_text(const Invocation& invocation, std::string_view key, Apply apply) {
    auto tray = tray_of(invocation);
    if (!tray) return unexpected(tray.error());
    auto text = take_optional_text(invocation, key, kMaxTrayText);
    if (!text) return unexpected(text.error());
    apply((*tray)->indicator(), text->value_or(""));
    return Json(nullptr);
  }

  Outcome set_tooltip(const Invocation& invocation) {
    return set_text(invocation, "tooltip", [](Indicator& indicator, const std::string& text) {
      indicator.set_tooltip(text);
    });
  }

  Outcome set_title(const Invocation& invocation) {
    return set_text(invocation, "title", [](Indicator& indicator, const std::string& text) {
      indicator.set_title(text);
    });
  }

  Outcome set_visible(const Invocation& invocation) {
    auto tray = tray_of(invocation);
    if (!tray) return unexpected(tray.error());
    auto visible = take_bool(invocation, "visible");
    if (!visible) return unexpected(visible.error());
    (*tray)->indicator().set_visible(*visible);
    return Json(nullptr);
  }

  Outcome without_effect(const Invocation& invocation) {
    auto tray = tray_of(invocation);
    if (!tray) return unexpected(tray.error());
    return Json(nullptr);
  }

  Application* app_ = nullptr;
  std::shared_ptr<ResourceTable> resources_;
  // By the page that made them and the page's id for them: each page has ids of its own.
  std::map<std::pair<PageId, std::string>, std::weak_ptr<TrayResource>> trays_;
  std::uint64_t made_ = 0;
};

}  // namespace

std::unique_ptr<Plugin> make_tray_plugin() {
  return std::make_unique<TrayPlugin>();
}

}  // namespace lumra::shell
