/*
 * Gives pages desktop tray indicators, each registered as a resource in the application's shared
 * resource table. handle looks a command name up in a fixed table and passes the handler's outcome
 * to answer. Handlers find a tray by rid through tray_of, or by the page's chosen id through
 * trays_. trays_ holds only weak pointers, so a tray lives only while the resource table or
 * another holder keeps it, and dead entries are dropped lazily. initialise must run before any
 * command, since every handler reaches through resources_, and page_script installs the JavaScript
 * side that sends these commands.
 */
#include "shell/tray_plugin.h"

#include <map>
#include <optional>
#include <utility>

#include "shell/application.h"
#include "shell/image_plugin.h"
#include "shell/menu_plugin.h"
#include "shell/plugin_arguments.h"

namespace lumra::shell {
namespace {

// Upper bound handed to text_value and take_text for every id, tooltip and title a page sends.
constexpr std::size_t kMaxTrayText = 1024;
// Counts only trays that are still alive: create prunes expired entries before comparing, so a
// removed tray frees its slot.
constexpr std::size_t kMaxTrays = 16;

using Outcome = Result<Json, std::string>;
using TrayPtr = std::shared_ptr<TrayResource>;

class TrayPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "tray"; }

  // The settings are ignored; the plug-in fails to start with PluginFailed when the application
  // holds no ResourceTable state.
  Result<void, ShellError> initialise(Application& app, const Json&) override {
    resources_ = app.state<ResourceTable>();
    if (!resources_)
      return unexpected(ShellError{ShellError::Kind::PluginFailed, "tray: no resource table"});
    return {};
  }

  std::string page_script() const override;

  bool handle(std::string_view command, Invocation& invocation) override {
    using Handler = Outcome (TrayPlugin::*)(const Invocation&);
    // Two names share set_icon, so asTemplate is never read. The three names routed to
    // without_effect still check the rid, so a call naming an unknown tray is refused rather than
    // silently accepted.
    static constexpr std::pair<std::string_view, Handler> kCommands[] = {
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
    // Linear scan over a dozen entries; false tells the caller this plug-in does not know the
    // command.
    for (const auto& [name, handler] : kCommands) {
      if (name != command) continue;
      // The command counts as handled even when the handler fails; answer receives either the Json
      // result or the error text.
      answer(invocation, (this->*handler)(invocation));
      return true;
    }
    return false;
  }

 private:
  // The trays that still live, by the page's id.
  std::optional<TrayPtr> live(const std::string& id) {
    const auto found = trays_.find(id);
    if (found == trays_.end()) return std::nullopt;
    // lock succeeds only while some owner still holds the tray; otherwise the stale entry is
    // erased here, so the id becomes free again, for example for a new "tray-1".
    if (auto tray = found->second.lock()) return tray;
    trays_.erase(found);
    return std::nullopt;
  }

  // Errors from reading the rid or from the typed table lookup are passed through unchanged as the
  // command's error text.
  Result<TrayPtr, std::string> tray_of(const Invocation& invocation) const {
    auto rid = take_rid(invocation);
    if (!rid) return unexpected(rid.error());
    auto tray = resources_->get<TrayResource>(*rid);
    if (!tray) return unexpected(tray.error());
    return std::move(*tray);
  }

  static Result<std::optional<std::string>, std::string> optional_text(const Invocation& invocation,
                                                                       const Json& options,
                                                                       std::string_view key) {
    const auto found = options.find(key);
    // A missing key and an explicit JSON null both give an empty optional rather than an error;
    // any other value must pass text_value, which reports problems under this key.
    if (found == options.end() || found->is_null()) return std::optional<std::string>();
    auto text = text_value(invocation, key, *found, kMaxTrayText);
    if (!text) return unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }

  // null clears the icon; a number names an image resource.
  Result<void, std::string> apply_icon(const Invocation& invocation, TrayResource& tray,
                                       const Json& value) const {
    if (value.is_null()) {
      tray.icon.reset();
      tray.indicator().set_icon(std::nullopt);
      return {};
    }
    auto rid = rid_value(invocation, "icon", value);
    if (!rid) return unexpected(rid.error());
    // A failed lookup returns before the indicator is touched, so the tray keeps its current icon.
    auto image = resources_->get<ImageResource>(*rid);
    if (!image) return unexpected(image.error());
    // The indicator is updated first; storing the resource in tray.icon then keeps a reference to
    // the image from the tray itself.
    tray.indicator().set_icon((*image)->image());
    tray.icon = std::move(*image);
    return {};
  }

  // null takes the menu away; a menu is named by rid or by [rid, kind].
  Result<void, std::string> apply_menu(const Invocation& invocation, TrayResource& tray,
                                       const Json& value) const {
    if (value.is_null()) {
      // The indicator drops its GTK menu pointer before tray.menu releases the menu resource that
      // pointer came from.
      tray.indicator().set_menu(nullptr);
      tray.menu.reset();
      return {};
    }
    // Both 7 and [7, "Menu"] read rid 7; the kind element is never checked. An empty array is
    // passed as it stands and refused by rid_value under "menu".
    auto rid = rid_value(invocation, "menu", value.is_array() && !value.empty() ? value[0] : value);
    if (!rid) return unexpected(rid.error());
    auto menu = resources_->get<MenuResource>(*rid);
    if (!menu) return unexpected(menu.error());
    // A menu resource that exposes no GTK menu is refused, and the tray keeps its current menu.
    if ((*menu)->gtk_menu() == nullptr)
      return unexpected(std::string("a tray icon shows a Menu or a Submenu"));
    tray.indicator().set_menu((*menu)->gtk_menu());
    tray.menu = std::move(*menu);
    return {};
  }

  // Absent or non-object options act as an empty object. Without an id the first tray is "tray-1",
  // because the id uses made_ + 1 and the bus name below uses ++made_. If a check before the
  // indicator is made fails, made_ stays unchanged.
  Outcome create(const Invocation& invocation) {
    auto given = take_optional(invocation, "options");
    if (!given) return unexpected(given.error());
    const Json options = *given != nullptr && (*given)->is_object() ? **given : Json::object();
    auto id = optional_text(invocation, options, "id");
    if (!id) return unexpected(id.error());
    const std::string tray_id = *id ? **id : "tray-" + std::to_string(made_ + 1);
    // Only live trays count as duplicates; the id of a tray whose rid was closed may be taken
    // again.
    if (live(tray_id)) return unexpected("a tray icon with the id " + tray_id + " exists already");
    std::erase_if(trays_, [](const auto& entry) { return entry.second.expired(); });
    if (trays_.size() >= kMaxTrays)
      return unexpected("at most " + std::to_string(kMaxTrays) + " tray icons");

    // The bus name of the indicator is the shell's own, so no page id can collide with
    // the program's tray or another program's.
    auto indicator = Indicator::create("lumra-page-tray-" + std::to_string(++made_));
    // made_ has already advanced, so a failed indicator uses up its number.
    if (!indicator) return unexpected(indicator.error().message());
    auto tray = std::make_shared<TrayResource>(tray_id, std::move(*indicator));
    // A bad tooltip, title, icon or menu from here on returns before registration, so the new tray
    // is dropped with the function's last reference.
    auto tooltip = optional_text(invocation, options, "tooltip");
    if (!tooltip) return unexpected(tooltip.error());
    auto title = optional_text(invocation, options, "title");
    if (!title) return unexpected(title.error());
    // The tooltip is always set, to the empty string when absent; the title only when given.
    tray->indicator().set_tooltip(tooltip->value_or(""));
    if (*title) tray->indicator().set_title(**title);
    if (const auto icon = options.find("icon"); icon != options.end()) {
      if (auto applied = apply_icon(invocation, *tray, *icon); !applied)
        return unexpected(applied.error());
    }
    if (const auto menu = options.find("menu"); menu != options.end()) {
      if (auto applied = apply_menu(invocation, *tray, *menu); !applied)
        return unexpected(applied.error());
    }
    const auto visible = options.find("visible");
    // Visible unless given as false: an absent key or a non-boolean value such as "no" shows the
    // indicator.
    tray->indicator().set_visible(visible == options.end() || !visible->is_boolean() ||
                                  visible->get<bool>());

    // The table is filled before trays_, so a failed add leaves no map entry. The page receives
    // [rid, id].
    auto rid = resources_->add(tray);
    if (!rid) return unexpected(rid.error());
    trays_[tray_id] = tray;
    return Json::array({*rid, tray_id});
  }

  // An unknown or dead id is answered with null, not an error.
  Outcome get_by_id(const Invocation& invocation) {
    auto id = take_text(invocation, "id", kMaxTrayText);
    if (!id) return unexpected(id.error());
    const auto tray = live(*id);
    if (!tray) return Json(nullptr);
    auto rid = resources_->id_of(*tray);
    if (!rid) return unexpected(rid.error());
    return Json(*rid);
  }

  // Unknown ids also answer null, and the result of closing the rid is discarded.
  Outcome remove_by_id(const Invocation& invocation) {
    auto id = take_text(invocation, "id", kMaxTrayText);
    if (!id) return unexpected(id.error());
    const auto tray = live(*id);
    if (!tray) return Json(nullptr);
    trays_.erase(*id);
    // A live tray is held by the table, so this finds its rid; dropping it takes the
    // indicator off the desktop.
    if (auto rid = resources_->id_of(*tray)) (void)resources_->close(*rid);
    return Json(nullptr);
  }

  Outcome set_icon(const Invocation& invocation) {
    auto tray = tray_of(invocation);
    if (!tray) return unexpected(tray.error());
    auto icon = take_optional(invocation, "icon");
    if (!icon) return unexpected(icon.error());
    // An absent icon argument becomes JSON null, which clears the icon, so setIcon(rid) without an
    // icon removes it.
    if (auto applied = apply_icon(invocation, **tray, *icon == nullptr ? Json() : **icon);
        !applied) {
      return unexpected(applied.error());
    }
    return Json(nullptr);
  }

  Outcome set_menu(const Invocation& invocation) {
    auto tray = tray_of(invocation);
    if (!tray) return unexpected(tray.error());
    auto menu = take_optional(invocation, "menu");
    if (!menu) return unexpected(menu.error());
    // As with set_icon, an absent menu argument removes the tray's menu.
    if (auto applied = apply_menu(invocation, **tray, *menu == nullptr ? Json() : **menu);
        !applied) {
      return unexpected(applied.error());
    }
    return Json(nullptr);
  }

  template <class Apply>
  Outcome set_text(const Invocation& invocation, std::string_view key, Apply apply) {
    auto tray = tray_of(invocation);
    if (!tray) return unexpected(tray.error());
    // When the payload is not a JSON object, the key counts as absent.
    const Json* arguments = std::get_if<Json>(&invocation.payload());
    auto text = optional_text(
        invocation, arguments != nullptr && arguments->is_object() ? *arguments : Json::object(),
        key);
    if (!text) return unexpected(text.error());
    // Absent or null text sets the empty string, clearing the tooltip or title.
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
    // Unlike the options of create, visible is required here and must be a boolean.
    auto visible = take_bool(invocation, "visible");
    if (!visible) return unexpected(visible.error());
    (*tray)->indicator().set_visible(*visible);
    return Json(nullptr);
  }

  // Checks only that the rid names a tray.
  Outcome without_effect(const Invocation& invocation) {
    auto tray = tray_of(invocation);
    if (!tray) return unexpected(tray.error());
    return Json(nullptr);
  }

  // Set by initialise; every handler dereferences it.
  std::shared_ptr<ResourceTable> resources_;
  // std::less<> allows heterogeneous lookup by string_view without building a std::string.
  std::map<std::string, std::weak_ptr<TrayResource>, std::less<>> trays_;
  // Indicators made so far; never reset, so bus names never repeat within one run.
  std::uint64_t made_ = 0;
};

// The script does nothing without window.NativeBridge. Each wrapper sends its command as
// 'plugin:tray|' plus the name, with argument keys matching those the handlers read; new sends {}
// when given no options.
std::string TrayPlugin::page_script() const {
  return R"JS(if (window.NativeBridge) (function () {
  function call(command, args) { return NativeBridge.core.invoke('plugin:tray|' + command, args); }
  // Tray icons are resources named by rid; icons are image rids, menus menu rids.
  NativeBridge.tray = {
    new: function (options) { return call('new', { options: options || {} }); },
    getById: function (id) { return call('get_by_id', { id: id }); },
    removeById: function (id) { return call('remove_by_id', { id: id }); },
    setIcon: function (rid, icon) { return call('set_icon', { rid: rid, icon: icon }); },
    setIconWithAsTemplate: function (rid, icon, asTemplate) { return call('set_icon_with_as_template', { rid: rid, icon: icon, asTemplate: asTemplate }); },
    setMenu: function (rid, menu) { return call('set_menu', { rid: rid, menu: menu }); },
    setTooltip: function (rid, tooltip) { return call('set_tooltip', { rid: rid, tooltip: tooltip }); },
    setTitle: function (rid, title) { return call('set_title', { rid: rid, title: title }); },
    setVisible: function (rid, visible) { return call('set_visible', { rid: rid, visible: visible }); },
    setTempDirPath: function (rid, path) { return call('set_temp_dir_path', { rid: rid, path: path }); },
    setIconAsTemplate: function (rid, asTemplate) { return call('set_icon_as_template', { rid: rid, asTemplate: asTemplate }); },
    setShowMenuOnLeftClick: function (rid, onLeft) { return call('set_show_menu_on_left_click', { rid: rid, onLeft: onLeft }); }
  };
})();
)JS";
}

}  // namespace

// Each call makes a separate plug-in with its own trays_ and counter.
std::unique_ptr<Plugin> make_tray_plugin() {
  return std::make_unique<TrayPlugin>();
}

}  // namespace lumra::shell
