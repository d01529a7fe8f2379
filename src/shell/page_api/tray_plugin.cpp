#include "shell/page_api/tray_plugin.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "shell/application.h"
#include "shell/command_table.h"
#include "shell/page_api/coalesced_calls.h"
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
using IconFile = std::shared_ptr<const TrayIconFile>;

constexpr std::string_view kTrayGoneText = "the tray icon was removed before its picture was shown";

// What a page asks for in tray.new, read before anything is made.
struct TrayOptions {
  std::optional<std::string> id;  // none: one the shell makes
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::optional<bool> visible;
  std::shared_ptr<ImageResource> icon;
  Json menu;  // null: none
};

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
        {"get_by_id", &TrayPlugin::get_by_id},
        {"remove_by_id", &TrayPlugin::remove_by_id},
        {"set_tooltip", &TrayPlugin::set_tooltip},
        {"set_title", &TrayPlugin::set_title},
        {"set_visible", &TrayPlugin::set_visible},
        {"set_icon_as_template", &TrayPlugin::without_effect},
        {"set_show_menu_on_left_click", &TrayPlugin::without_effect},
        {"set_temp_dir_path", &TrayPlugin::without_effect},
    };
    if (command == "new") {
      create(std::move(invocation));
    } else if (command == "set_icon" || command == "set_icon_with_as_template") {
      set_icon(std::move(invocation));
    } else if (command == "set_menu") {
      set_menu(std::move(invocation));
    } else {
      return dispatch_command(*this, kCommands, command, invocation);
    }
    return true;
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

  // null takes the menu away; a menu is named by rid or by [rid, kind]. The menu shows
  // once the tray's show_menu runs.
  Result<void, std::string> want_menu(const Invocation& invocation, TrayResource& tray,
                                      const Json& value) const {
    if (value.is_null()) {
      tray.menu.reset();
      return {};
    }
    auto menu = resource_value<MenuResource>(invocation, *resources_, "menu",
                                             value.is_array() && !value.empty() ? value[0] : value);
    if (!menu) return unexpected(menu.error());
    if ((*menu)->gtk_menu() == nullptr)
      return unexpected(std::string("a tray icon shows a Menu or a Submenu"));
    tray.menu = std::move(*menu);
    return {};
  }

  // The id a page chose, refused when it reads like one of the program's own.
  Result<std::optional<std::string>, std::string> tray_id_of(const Invocation& invocation,
                                                             const Json& options) const {
    auto id = optional_text_value(invocation, options, "options", "id", kMaxTrayText);
    if (!id) return unexpected(id.error());
    // A page's icon named like the program's own could pass for it.
    if (*id && (app_->reserves_tray_id(**id) || tray_id_imitates(**id, kGeneratedIdPrefix)))
      return unexpected("the tray icon id " + **id + " is the program's own");
    return std::move(*id);
  }

  Result<TrayOptions, std::string> read_options(const Invocation& invocation) const {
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
    TrayOptions read{
        std::move(*tray_id), std::move(*tooltip), std::move(*title), *visible, nullptr, Json()};
    if (const Json* icon = find_member(invocation, *options, "options", "icon")) {
      auto image = resource_value<ImageResource>(invocation, *resources_, "icon", *icon);
      if (!image) return unexpected(image.error());
      read.icon = std::move(*image);
    }
    if (const Json* menu = find_member(invocation, *options, "options", "menu")) read.menu = *menu;
    return read;
  }

  // Refuses a tray the page may not have (now) beside the ones it has.
  Result<void, std::string> room_for(const PageId& page, const std::optional<std::string>& id) {
    if (id && live(page, *id))
      return unexpected("a tray icon with the id " + *id + " exists already");
    std::erase_if(trays_, [](const auto& entry) { return entry.second.expired(); });
    if (std::ranges::count_if(trays_, [&](const auto& entry) {
          return entry.first.first == page;
        }) >= static_cast<std::ptrdiff_t>(kMaxTrays)) {
      return unexpected("at most " + std::to_string(kMaxTrays) + " tray icons");
    }
    return {};
  }

  // A tray with a picture is made once the picture is written, off the main thread; the
  // page's room for it is looked at before and again then.
  void create(Invocation invocation) {
    auto options = read_options(invocation);
    if (!options) return invocation.reject(options.error());
    if (auto room = room_for(caller_page(invocation), options->id); !room)
      return invocation.reject(room.error());
    if (!options->icon) return answer(invocation, build(invocation, *options, nullptr));
    const std::shared_ptr<ImageResource> image = options->icon;
    (void)run_image_call<IconFile>(
        resources_, std::move(invocation),
        [image, resources = resources_](const PageId& page) {
          return TrayIconFile::write(image->image(), [&] { return !resources->has_left(page); });
        },
        [this, alive = std::weak_ptr<const char>(lifetime_), options = std::move(*options)](
            Invocation& call, Result<IconFile, std::string> picture) {
          if (alive.expired()) return call.reject(kPageLeftText);
          if (!picture) return call.reject(picture.error());
          answer(call, build(call, options, std::move(*picture)));
        });
  }

  Outcome build(const Invocation& invocation, const TrayOptions& options, IconFile picture) {
    const PageId page = caller_page(invocation);
    if (auto room = room_for(page, options.id); !room) return unexpected(room.error());
    const std::string tray_id =
        options.id.value_or(std::string(kGeneratedIdPrefix) + std::to_string(made_ + 1));
    // The bus name of the indicator is the shell's own, so no page id can collide with
    // the program's tray or another program's.
    auto indicator = Indicator::create(std::string(kGeneratedIdPrefix) + std::to_string(++made_));
    if (!indicator) return unexpected(indicator.error().message());
    auto tray = std::make_shared<TrayResource>(tray_id, std::move(*indicator));
    tray->indicator().set_tooltip(options.tooltip.value_or(""));
    if (options.title) tray->indicator().set_title(*options.title);
    if (picture) {
      tray->indicator().show_icon(std::move(picture));
      tray->icon = options.icon;
    }
    if (!options.menu.is_null()) {
      if (auto wanted = want_menu(invocation, *tray, options.menu); !wanted)
        return unexpected(wanted.error());
      tray->show_menu();
    }
    tray->indicator().set_visible(options.visible.value_or(true));

    auto rid = resources_->add(page, tray);
    if (!rid) return unexpected(rid.error());
    trays_[std::pair(page, tray_id)] = tray;
    return Json::array({*rid, tray_id});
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

  // null takes the picture away at once; an image rid has its picture written off the main
  // thread and shown, unless a later picture was asked for meanwhile.
  void set_icon(Invocation invocation) {
    auto found = tray_of(invocation);
    if (!found) return invocation.reject(found.error());
    auto value = take_optional(invocation, "icon");
    if (!value) return invocation.reject(value.error());
    TrayResource& shown = **found;
    if (*value == nullptr) {
      ++shown.icons_asked;
      shown.indicator().show_icon(nullptr);
      shown.icon.reset();
      return invocation.resolve(nullptr);
    }
    auto image = resource_value<ImageResource>(invocation, *resources_, "icon", **value);
    if (!image) return invocation.reject(image.error());
    const std::uint64_t asked = shown.icons_asked + 1;
    // The work holds the tray only weakly: the tray goes on the main thread, with its page,
    // and once it has gone nothing more of its picture is written.
    const std::weak_ptr<TrayResource> tray = *found;
    const bool taken = run_image_call<IconFile>(
        resources_, std::move(invocation),
        [tray, image = *image, resources = resources_](const PageId& page) {
          return TrayIconFile::write(image->image(),
                                     [&] { return !tray.expired() && !resources->has_left(page); });
        },
        [tray, image = *image, asked](Invocation& call, Result<IconFile, std::string> picture) {
          const TrayPtr live_tray = tray.lock();
          if (!live_tray) return call.reject(kTrayGoneText);
          if (!picture) return call.reject(picture.error());
          if (live_tray->icons_asked == asked) {
            live_tray->indicator().show_icon(std::move(*picture));
            live_tray->icon = image;
          }
          call.resolve(nullptr);
        });
    // A call refused at once asks for nothing that could stand in for an earlier one.
    if (taken) shown.icons_asked = asked;
  }

  // Only the menu asked for last is handed to the indicator, on the next turn of the main
  // loop, and the calls are answered then.
  void set_menu(Invocation invocation) {
    auto tray = tray_of(invocation);
    if (!tray) return invocation.reject(tray.error());
    auto value = take_optional(invocation, "menu");
    if (!value) return invocation.reject(value.error());
    if (auto wanted = want_menu(invocation, **tray, *value == nullptr ? Json() : **value);
        !wanted) {
      return invocation.reject(wanted.error());
    }
    menus_wanted_.push_back(*tray);
    menu_swaps_.hold(std::move(invocation), nullptr);
  }

  void show_wanted_menus() {
    for (const std::weak_ptr<TrayResource>& wanted : std::exchange(menus_wanted_, {})) {
      if (const TrayPtr tray = wanted.lock()) tray->show_menu();
    }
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

  // The steps that finish a call on the main thread reach the plug-in only while it lives.
  std::shared_ptr<const char> lifetime_ = std::make_shared<const char>();
  Application* app_ = nullptr;
  std::shared_ptr<ResourceTable> resources_;
  // By the page that made them and the page's id for them: each page has ids of its own.
  std::map<std::pair<PageId, std::string>, std::weak_ptr<TrayResource>> trays_;
  std::uint64_t made_ = 0;
  // The trays whose page asked for another menu since the last turn of the main loop.
  std::vector<std::weak_ptr<TrayResource>> menus_wanted_;
  CoalescedCalls menu_swaps_{[this] { show_wanted_menus(); }};
};

}  // namespace

std::unique_ptr<Plugin> make_tray_plugin() {
  return std::make_unique<TrayPlugin>();
}

}  // namespace lumra::shell
