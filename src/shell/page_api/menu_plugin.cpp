/*
 * Gives pages the "menu" module: commands build MenuNode trees from JSON options, keep them in the
 * resource table by rid, change their GTK state, pop them up, and make them window menu bars.
 * Building recurses through build, add_items and new_item, charging each node to the calling
 * page's bound and checking a whole list with can_take before any item goes in. Menu bar requests
 * are only recorded in window_menus_; bar_swaps_ coalesces them into one show_wanted_bars pass,
 * which brings bars_shown_ into line with window_menus_. Predefined items resolve the window they
 * act on when clicked, among the windows reached from the page that made them. A window's destroy
 * signal and page_left take its bars down, so lent items go back to their menu.
 */
#include "shell/page_api/menu_plugin.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumra/manifest/capability.h"
#include "shell/application.h"
#include "shell/command_table.h"
#include "shell/page_api/coalesced_calls.h"
#include "shell/page_api/menu_node.h"
#include "shell/page_namespace.h"
#include "shell/plugin_arguments.h"
#include "shell/window_geometry.h"

namespace lumra::shell {
namespace {

// Items built from options inside options go no deeper than this.
constexpr int kMaxNesting = 8;

// Menus and items are resources named by rid; items are passed as [rid, kind] pairs or
// as the options of new items. Activated items arrive as the event 'menu-event'.
constexpr NamespaceFunction kPageFunctions[] = {
    {"new", "new", "kind, options || {}"},
    {"createDefault", "create_default", ""},
    {"append", "append", "rid, kind, items"},
    {"prepend", "prepend", "rid, kind, items"},
    {"insert", "insert", "rid, kind, items, position"},
    {"remove", "remove", "rid, kind, item"},
    {"removeAt", "remove_at", "rid, kind, position"},
    {"items", "items", "rid, kind"},
    {"get", "get", "rid, kind, id"},
    {"popup", "popup", "rid, kind, window, at"},
    {"text", "text", "rid, kind"},
    {"setText", "set_text", "rid, kind, text"},
    {"isEnabled", "is_enabled", "rid, kind"},
    {"setEnabled", "set_enabled", "rid, kind, enabled"},
    {"isChecked", "is_checked", "rid, kind"},
    {"setChecked", "set_checked", "rid, kind, checked"},
    {"setAccelerator", "set_accelerator", "rid, kind, accelerator"},
    {"setIcon", "set_icon", "rid, kind, icon"},
    {"setAsAppMenu", "set_as_app_menu", "rid"},
    {"setAsWindowMenu", "set_as_window_menu", "rid, window"},
    {"setAsWindowsMenuForNSApp", "set_as_windows_menu_for_nsapp", "rid"},
    {"setAsHelpMenuForNSApp", "set_as_help_menu_for_nsapp", "rid"},
};

// Not a command but a listener on the event module's channel.
constexpr std::string_view kPageListener =
    "    onEvent: function (handler) { return bridge.event.listen('menu-event', handler); },\n";

using NodePtr = std::shared_ptr<MenuNode>;
using Outcome = Result<Json, std::string>;

// Needs initialise before any command, since the commands use app_ and resources_; main thread
// only, as every command touches GTK widgets.
class MenuPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "menu"; }

  // Fails when the application holds no ResourceTable, which leaves the plugin unusable.
  Result<void, ShellError> initialise(Application& app, const Json&) override {
    app_ = &app;
    resources_ = app.state<ResourceTable>();
    if (!resources_)
      return unexpected(ShellError{ShellError::Kind::PluginFailed, "menu: no resource table"});
    return {};
  }

  // Page functions map one to one onto commands, plus an onEvent listener that is not a command.
  std::string page_script() const override {
    return namespace_script("menu", kPageFunctions, kPageListener);
  }

  // A window that goes takes its box with it: its menu bar is taken out first, so the
  // items it lent stay whole for their menu.
  void attach(WebViewWindow& window) override {
    // Heap-held because the handler runs long after attach returns; the closure's destroy notify
    // frees it.
    struct Target {
      MenuPlugin* plugin;
      std::string label;
    };
    g_signal_connect_data(
        window.gtk_window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
          const auto* target = static_cast<Target*>(data);
          target->plugin->take_bar_from(target->label);
        }),
        new Target{this, window.label()},
        [](gpointer owned, GClosure*) { delete static_cast<Target*>(owned); }, G_CONNECT_DEFAULT);
  }

  // A page's menu bars go with it; its menus themselves go with the page's other objects.
  void page_left(const PageId& page) override {
    // Labels are gathered first because take_bar_from erases from window_menus_, which would
    // invalidate the loop's iterator.
    std::vector<std::string> labels;
    for (const auto& [label, shown] : window_menus_) {
      if (shown.owner == page) labels.push_back(label);
    }
    for (const std::string& label : labels) take_bar_from(label);
  }

  // set_as_app_menu and set_as_window_menu take the invocation over and answer it later through
  // bar_swaps_, so they sit outside the table, whose rows answer at once with an Outcome.
  bool handle(std::string_view command, Invocation& invocation) override {
    static constexpr CommandRow<MenuPlugin> kCommands[] = {
        {"new", &MenuPlugin::create},
        {"create_default", &MenuPlugin::create_default},
        {"append", &MenuPlugin::append},
        {"prepend", &MenuPlugin::prepend},
        {"insert", &MenuPlugin::insert},
        {"remove", &MenuPlugin::remove},
        {"remove_at", &MenuPlugin::remove_at},
        {"items", &MenuPlugin::items},
        {"get", &MenuPlugin::get},
        {"popup", &MenuPlugin::popup},
        {"text", &MenuPlugin::text},
        {"set_text", &MenuPlugin::set_text},
        {"is_enabled", &MenuPlugin::is_enabled},
        {"set_enabled", &MenuPlugin::set_enabled},
        {"is_checked", &MenuPlugin::is_checked},
        {"set_checked", &MenuPlugin::set_checked},
        {"set_accelerator", &MenuPlugin::set_accelerator},
        {"set_icon", &MenuPlugin::set_icon},
        {"set_as_windows_menu_for_nsapp", &MenuPlugin::macos_only},
        {"set_as_help_menu_for_nsapp", &MenuPlugin::macos_only},
    };
    if (command == "set_as_app_menu") {
      set_as_app_menu(std::move(invocation));
    } else if (command == "set_as_window_menu") {
      set_as_window_menu(std::move(invocation));
    } else {
      return dispatch_command(*this, kCommands, command, invocation);
    }
    return true;
  }

 private:
  // --- making menus and items ---

  // `path` names `options` in refusals: "options", "items[2]", "options.items[0]".
  Result<NodePtr, std::string> build(const Invocation& invocation, MenuKind kind,
                                     const Json& options, const std::string& path, int depth) {
    // The node's charge comes first, so a page at its bound is refused before any option is read;
    // every nested item built below takes its own charge too.
    auto counted = resources_->charge_menu_node(caller_page(invocation));
    if (!counted) return unexpected(counted.error());
    // create starts at depth 0 and each nested items list adds 1 through new_item, so a Menu may
    // hold eight levels of nested options; a ninth is refused.
    if (depth > kMaxNesting)
      return unexpected("menus nest at most " + std::to_string(kMaxNesting) + " deep");
    auto id = optional_text_value(invocation, options, path, "id", kMaxMenuText);
    if (!id) return unexpected(id.error());
    auto text = optional_text_value(invocation, options, path, "text", kMaxMenuText);
    if (!text) return unexpected(text.error());
    auto checked = optional_bool_value(invocation, options, path, "checked");
    if (!checked) return unexpected(checked.error());
    auto enabled = optional_bool_value(invocation, options, path, "enabled");
    if (!enabled) return unexpected(enabled.error());
    auto accelerator = optional_text_value(invocation, options, path, "accelerator", kMaxMenuText);
    if (!accelerator) return unexpected(accelerator.error());
    // Without an id from the page, one like "menu-item-7" is made from a counter shared by all
    // pages; a given id is used as it stands.
    const std::string item_id = *id ? **id : "menu-item-" + std::to_string(++generated_ids_);
    const PageId owner = caller_page(invocation);

    NodePtr node;
    // A Menu's widget is the GtkMenu itself, while a Submenu's widget is a labelled item carrying
    // its GtkMenu; neither gets an activate handler.
    switch (kind) {
      case MenuKind::Menu:
        node = std::make_shared<MenuNode>(kind, item_id, gtk_menu_new(), nullptr);
        break;
      case MenuKind::Submenu: {
        GtkWidget* submenu = gtk_menu_new();
        GtkWidget* item = gtk_menu_item_new_with_label(text->value_or("").c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        node = std::make_shared<MenuNode>(kind, item_id, item, submenu);
        break;
      }
      // An Icon is built as a plain labelled item here; its image is only kept on the node, below.
      case MenuKind::MenuItem:
      case MenuKind::Icon:
        node = std::make_shared<MenuNode>(
            kind, item_id, gtk_menu_item_new_with_label(text->value_or("").c_str()), nullptr);
        node->connect_activate(app_, owner);
        break;
      case MenuKind::Check: {
        node = std::make_shared<MenuNode>(
            kind, item_id, gtk_check_menu_item_new_with_label(text->value_or("").c_str()), nullptr);
        node->connect_activate(app_, owner);
        // set_checked blocks the handler just connected, so the initial state sends no event to
        // the page.
        if (*checked) node->set_checked(**checked);
        break;
      }
      case MenuKind::Predefined: {
        auto made = predefined(invocation, options, path, item_id, *text);
        if (!made) return unexpected(made.error());
        node = std::move(*made);
        break;
      }
    }
    // Moved into the node so the charge lasts exactly as long as the node.
    node->counted = std::move(*counted);
    // Applied only when the page gave "enabled"; otherwise the widget keeps GTK's default
    // sensitivity.
    if (*enabled) gtk_widget_set_sensitive(node->widget(), **enabled ? TRUE : FALSE);
    node->accelerator = accelerator->value_or("");
    // The icon names an existing resource by rid; failing here drops the whole node under
    // construction.
    if (const Json* icon = find_member(invocation, options, path, "icon")) {
      auto image = icon_of(invocation, member_path(path, "icon"), *icon);
      if (!image) return unexpected(image.error());
      node->icon = std::move(*image);
    }
    if (const Json* children = find_member(invocation, options, path, "items")) {
      // A fresh node has no children, so this appends; any refusal discards the node and the items
      // built for it.
      auto added = add_items(invocation, *node, *children, member_path(path, "items"),
                             node->children().size(), depth);
      if (!added) return unexpected(added.error());
    }
    return node;
  }

  // The window a predefined item acts on: the one whose menu bar holds it, else the
  // program's window that has the focus; either only when the page in the window that
  // made the item reaches it.
  WebViewWindow* window_for(GtkWidget* item, const std::string& maker) const {
    // An item in a window's menu bar has that window as its toplevel and acts on it; otherwise the
    // last focused window among those the maker reaches is used, or none.
    GtkWidget* toplevel = gtk_widget_get_toplevel(item);
    WebViewWindow* active = nullptr;
    for (const std::string& label : app_->window_labels_reached_from(maker)) {
      WebViewWindow* window = app_->window(label);
      if (GTK_WIDGET(window->gtk_window()) == toplevel) return window;
      if (gtk_window_is_active(window->gtk_window()) != FALSE) active = window;
    }
    return active;
  }

  // The window is looked up at click time, not when the item is made, so windows opened or closed
  // since count; with no window found the click does nothing.
  MenuAction on_window(const std::string& maker, void (*act)(WebViewWindow&)) const {
    return [this, maker, act](GtkWidget* item) {
      if (WebViewWindow* window = window_for(item, maker)) act(*window);
    };
  }

  // Runs a WebKit editing command, such as Copy, on the web view of the window window_for picks.
  MenuAction editing(const std::string& maker, const char* command) const {
    return [this, maker, command](GtkWidget* item) {
      if (WebViewWindow* window = window_for(item, maker)) {
        webkit_web_view_execute_editing_command(window->web_view(), command);
      }
    };
  }

  // The predefined items GTK can carry out, with their default texts.
  std::optional<std::pair<const char*, MenuAction>> predefined_action(const Invocation& invocation,
                                                                      std::string_view name) const {
    using Action = std::pair<const char*, MenuAction>;
    // The label of the window whose page made the item, which limits every action to windows that
    // page reaches.
    const std::string& maker = invocation.window_label();
    if (name == "Copy") return Action{"Copy", editing(maker, WEBKIT_EDITING_COMMAND_COPY)};
    if (name == "Cut") return Action{"Cut", editing(maker, WEBKIT_EDITING_COMMAND_CUT)};
    if (name == "Paste") return Action{"Paste", editing(maker, WEBKIT_EDITING_COMMAND_PASTE)};
    if (name == "SelectAll")
      return Action{"Select All", editing(maker, WEBKIT_EDITING_COMMAND_SELECT_ALL)};
    if (name == "Undo") return Action{"Undo", editing(maker, WEBKIT_EDITING_COMMAND_UNDO)};
    if (name == "Redo") return Action{"Redo", editing(maker, WEBKIT_EDITING_COMMAND_REDO)};
    if (name == "Minimize") {
      return Action{"Minimize",
                    on_window(maker, [](WebViewWindow& w) { gtk_window_iconify(w.gtk_window()); })};
    }
    if (name == "Maximize") {
      return Action{"Maximize", on_window(maker, [](WebViewWindow& w) {
                      if (gtk_window_is_maximized(w.gtk_window()) != FALSE) {
                        gtk_window_unmaximize(w.gtk_window());
                      } else {
                        gtk_window_maximize(w.gtk_window());
                      }
                    })};
    }
    if (name == "Fullscreen") {
      return Action{"Fullscreen", on_window(maker, [](WebViewWindow& w) {
                      GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
                      const bool full = surface != nullptr && (gdk_window_get_state(surface) &
                                                               GDK_WINDOW_STATE_FULLSCREEN) != 0;
                      if (full) {
                        gtk_window_unfullscreen(w.gtk_window());
                      } else {
                        gtk_window_fullscreen(w.gtk_window());
                      }
                    })};
    }
    if (name == "Hide") return Action{"Hide", on_window(maker, [](WebViewWindow& w) { w.hide(); })};
    // A close request like the window's own button: the program decides what it does.
    if (name == "CloseWindow")
      return Action{"Close Window", on_window(maker, [](WebViewWindow& w) { w.close(); })};
    // Only the program's own pages end the program. A remote page's Quit, which it may
    // label as it likes and put in a tray icon, is an item like any other: its page hears
    // of the click.
    if (name == "Quit") {
      // With an empty MenuAction, connect_activate falls back to sending the click to the page as
      // a menu event; the check uses the caller's committed URI when the item is made.
      const WebViewWindow* window = app_->window(maker);
      if (window == nullptr || !manifest::is_local_page_url(window->committed_uri()))
        return Action{"Quit", MenuAction{}};
      return Action{"Quit", [app = app_](GtkWidget*) { app->exit(0); }};
    }
    return std::nullopt;
  }

  Result<NodePtr, std::string> predefined(const Invocation& invocation, const Json& options,
                                          const std::string& path, const std::string& id,
                                          const std::optional<std::string>& text) {
    // The "item" option names the predefined item; Separator is handled first, as it has neither
    // label nor activate handler.
    auto item = optional_text_value(invocation, options, path, "item", kMaxMenuText);
    if (!item) return unexpected(item.error());
    const std::string name = item->value_or("");
    if (name == "Separator") {
      return std::make_shared<MenuNode>(MenuKind::Predefined, id, gtk_separator_menu_item_new(),
                                        nullptr);
    }
    auto action = predefined_action(invocation, name);
    if (!action) {
      // The name is quoted as JSON, or shown as null when "item" is absent, e.g. the predefined
      // menu item "About" is not available on this desktop.
      return unexpected("the predefined menu item " + (*item ? Json(name).dump() : "null") +
                        " is not available on this desktop");
    }
    auto node = std::make_shared<MenuNode>(
        MenuKind::Predefined, id,
        gtk_menu_item_new_with_label(text.value_or(action->first).c_str()), nullptr);
    node->connect_activate(app_, caller_page(invocation), std::move(action->second));
    return node;
  }

  Result<std::shared_ptr<Resource>, std::string> icon_of(const Invocation& invocation,
                                                         std::string_view path,
                                                         const Json& value) const {
    // Any resource type is taken as an icon; no check narrows it to images here.
    return resource_value<Resource>(invocation, *resources_, path, value);
  }

  // Each entry is [rid, kind] of an existing item, or the options of a new one whose
  // kind follows from its options.
  Result<void, std::string> add_items(const Invocation& invocation, MenuNode& menu,
                                      const Json& entries, const std::string& path,
                                      std::size_t position, int depth) {
    // The count is checked before anything is built, so an oversized list makes no nodes; can_take
    // later checks against the room left in the menu.
    if (!entries.is_array())
      return unexpected(argument_refusal(invocation, path, "expected a list of items"));
    if (entries.size() > kMaxMenuChildren) {
      return unexpected("a menu holds at most " + std::to_string(kMaxMenuChildren) + " items");
    }
    std::vector<NodePtr> items;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Json& entry = entries[i];
      const std::string entry_path = element_path(path, i);
      // Any array is taken as a [rid, kind] pair of an existing node; only its rid is read, the
      // kind is not checked.
      auto child = entry.is_array() ? existing_item(invocation, entry_path, entry)
                                    : new_item(invocation, entry, entry_path, depth + 1);
      if (!child) return unexpected(child.error());
      items.push_back(std::move(*child));
    }
    // Every item is built before can_take runs; on refusal nothing is inserted, the menu stays as
    // it was and the new nodes are dropped.
    if (auto fits = menu.can_take(items); !fits) return fits;
    menu.insert(std::move(items), position);
    return {};
  }

  Result<NodePtr, std::string> existing_item(const Invocation& invocation, const std::string& path,
                                             const Json& pair) const {
    // An empty pair is refused before pair[0] is read.
    if (pair.empty()) return unexpected(argument_refusal(invocation, path, "expected [rid, kind]"));
    return resource_value<MenuNode>(invocation, *resources_, element_path(path, 0), pair[0]);
  }

  Result<NodePtr, std::string> new_item(const Invocation& invocation, const Json& options,
                                        const std::string& path, int depth) {
    if (!options.is_object())
      return unexpected(argument_refusal(invocation, path, "expected [rid, kind] or options"));
    // The first key found decides, in this order: {"text": "A", "checked": true, "icon": 3}
    // becomes a Check, and anything with "items" becomes a Submenu.
    const MenuKind kind = options.contains("item")      ? MenuKind::Predefined
                          : options.contains("items")   ? MenuKind::Submenu
                          : options.contains("checked") ? MenuKind::Check
                          : options.contains("icon")    ? MenuKind::Icon
                                                        : MenuKind::MenuItem;
    return build(invocation, kind, options, path, depth);
  }

  // Answers [rid, id], with the rid the resource table gives the node for the caller's page.
  Result<Json, std::string> keep(const Invocation& invocation, const NodePtr& node) const {
    auto rid = resources_->id_of(caller_page(invocation), node);
    if (!rid) return unexpected(rid.error());
    return Json::array({*rid, node->id()});
  }

  Result<Json, std::string> describe(const Invocation& invocation, const NodePtr& node) const {
    // A missing node answers null rather than a refusal, as remove_at past the end and get with no
    // match rely on.
    if (!node) return Json(nullptr);
    auto rid = resources_->id_of(caller_page(invocation), node);
    if (!rid) return unexpected(rid.error());
    return Json::array({*rid, node->id(), kind_name(node->kind())});
  }

  Result<NodePtr, std::string> node_of(const Invocation& invocation) const {
    return take_resource<MenuNode>(invocation, *resources_);
  }

  // --- commands ---

  Outcome create(const Invocation& invocation) {
    // At most 32 characters; the name must be one of kKindNames exactly.
    auto kind_text = take_text(invocation, "kind", 32);
    if (!kind_text) return unexpected(kind_text.error());
    const std::optional<MenuKind> kind = kind_named(*kind_text);
    if (!kind)
      return unexpected(argument_refusal(invocation, "kind", "unknown menu kind " + *kind_text));
    auto options = take_object(invocation, "options");
    if (!options) return unexpected(options.error());
    // Refusals in nested options are named from "options", e.g. "options.items[0]".
    auto node = build(invocation, *kind, *options, "options", 0);
    if (!node) return unexpected(node.error());
    return keep(invocation, *node);
  }

  // A Menu with a File submenu holding Quit; that Quit ends the program only for local pages, as
  // predefined_action decides.
  Outcome create_default(const Invocation& invocation) {
    const Json options = {
        {"items",
         Json::array({Json{{"text", "File"}, {"items", Json::array({Json{{"item", "Quit"}}})}}})}};
    auto node = build(invocation, MenuKind::Menu, options, "options", 0);
    if (!node) return unexpected(node.error());
    return keep(invocation, *node);
  }

  // No position means after the last child; MenuNode::insert clamps a larger position to the end.
  Outcome add_at(const Invocation& invocation, std::optional<std::size_t> position) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    auto entries = take_required(invocation, "items");
    if (!entries) return unexpected(entries.error());
    auto added = add_items(invocation, **node, **entries, "items",
                           position.value_or((*node)->children().size()), 0);
    if (!added) return unexpected(added.error());
    return Json(nullptr);
  }

  Outcome append(const Invocation& invocation) { return add_at(invocation, std::nullopt); }
  Outcome prepend(const Invocation& invocation) { return add_at(invocation, 0); }
  // A position past the end appends: 99 on a three-item menu puts the items at index 3.
  Outcome insert(const Invocation& invocation) {
    auto position = take_unsigned(invocation, "position");
    if (!position) return unexpected(position.error());
    return add_at(invocation, static_cast<std::size_t>(*position));
  }

  Outcome remove(const Invocation& invocation) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    auto pair = take_required(invocation, "item");
    if (!pair) return unexpected(pair.error());
    // Checked here because existing_item reads pair[0] from whatever it is given.
    if (!(*pair)->is_array())
      return unexpected(argument_refusal(invocation, "item", "expected [rid, kind]"));
    auto child = existing_item(invocation, "item", **pair);
    if (!child) return unexpected(child.error());
    // Compared by pointer among direct children only, so an item nested deeper in a submenu is
    // refused.
    const auto position = (*node)->position_of(child->get());
    if (!position) return unexpected("the item " + (*child)->id() + " is not in this menu");
    (void)(*node)->remove_at(*position);
    return Json(nullptr);
  }

  Outcome remove_at(const Invocation& invocation) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    auto position = take_unsigned(invocation, "position");
    if (!position) return unexpected(position.error());
    // A position past the end answers null; otherwise the removed item as [rid, id, kind].
    return describe(invocation, (*node)->remove_at(static_cast<std::size_t>(*position)));
  }

  Outcome items(const Invocation& invocation) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    Json listed = Json::array();
    for (const auto& child : (*node)->children()) {
      auto described = describe(invocation, child);
      // One item the table cannot name fails the whole listing.
      if (!described) return described;
      listed.push_back(std::move(*described));
    }
    return listed;
  }

  Outcome get(const Invocation& invocation) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    auto id = take_text(invocation, "id", kMaxMenuText);
    if (!id) return unexpected(id.error());
    // Searches the node's children and their descendants depth first and answers the first match,
    // or null.
    return describe(invocation, (*node)->find(*id));
  }

  Outcome popup(const Invocation& invocation) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    // Null for every kind but Menu and Submenu.
    GtkMenu* menu = (*node)->gtk_menu();
    if (menu == nullptr) return unexpected(std::string("only a Menu or a Submenu can pop up"));
    auto label = take_optional_text(invocation, "window", kMaxMenuText);
    if (!label) return unexpected(label.error());
    auto at = read_popup_point(invocation);
    if (!at) return unexpected(at.error());
    // The target defaults to the caller's window and must be one the caller reaches.
    const std::string window_label = label->value_or(invocation.window_label());
    const WebViewWindow* window =
        app_->window_reached_from(invocation.window_label(), window_label);
    if (window == nullptr) return unexpected(std::string(kWindowNotFound));
    // A menu grabs the pointer and the keyboard: a page may not take them from a user who
    // is working elsewhere.
    const WebViewWindow* caller = app_->window(invocation.window_label());
    // The focus checked is the caller's window, not the target's.
    if (caller == nullptr || gtk_window_is_active(caller->gtk_window()) == FALSE) {
      return unexpected(std::string("a menu pops up only while its page's window has the focus"));
    }
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
    if (surface == nullptr) return unexpected("window " + window_label + " is not shown");
    const GdkRectangle point = popup_point(*at, window, surface);
    gtk_widget_show_all(GTK_WIDGET(menu));
    // GTK wants the event that opened a menu; a page's call is none, so a click is made up.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(surface));
    trigger->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(
        trigger,
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface))));
    // Both gravities north-west put the menu's top-left corner at the given point.
    gtk_menu_popup_at_rect(menu, surface, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           trigger);
    gdk_event_free(trigger);
    return Json(nullptr);
  }

  // Where a page asks a menu to pop up.
  struct PagePoint {
    double x = 0;
    double y = 0;
    // True when x and y are device pixels that popup_point divides by the window's scale factor.
    bool physical = false;
  };

  // `at`: {"Logical": {x, y}}, {"Physical": {x, y}} or {x, y} (logical); nothing when
  // absent.
  static Result<std::optional<PagePoint>, std::string> read_popup_point(
      const Invocation& invocation) {
    auto at = take_optional(invocation, "at");
    if (!at) return unexpected(at.error());
    // No "at" means popup_point uses the pointer's place instead.
    if (*at == nullptr) return std::optional<PagePoint>();
    auto given = object_value(invocation, "at", **at);
    if (!given) return unexpected(given.error());
    PagePoint point;
    std::string path = "at";
    const Json* position = *at;
    // Physical is checked before Logical, so an object with both uses Physical; with neither, x
    // and y are read from "at" itself.
    if (const Json* physical = find_member(invocation, **at, "at", "Physical")) {
      path = member_path("at", "Physical");
      position = physical;
      point.physical = true;
    } else if (const Json* logical = find_member(invocation, **at, "at", "Logical")) {
      path = member_path("at", "Logical");
      position = logical;
    }
    auto object = object_value(invocation, path, *position);
    if (!object) return unexpected(object.error());
    const Json* x = find_member(invocation, *position, path, "x");
    // A missing x is passed as null so number_value refuses it under its path, e.g.
    // "at.Physical.x".
    auto x_value = number_value(invocation, member_path(path, "x"), x == nullptr ? Json() : *x);
    if (!x_value) return unexpected(x_value.error());
    const Json* y = find_member(invocation, *position, path, "y");
    auto y_value = number_value(invocation, member_path(path, "y"), y == nullptr ? Json() : *y);
    if (!y_value) return unexpected(y_value.error());
    point.x = *x_value;
    point.y = *y_value;
    return std::optional<PagePoint>(point);
  }

  // The point in the window's own units; the pointer's place in the window when the page
  // named none.
  static GdkRectangle popup_point(const std::optional<PagePoint>& at, const WebViewWindow* window,
                                  GdkWindow* surface) {
    // A one-pixel rectangle anchors the menu; with no pointer device it stays at the window's
    // origin.
    GdkRectangle point{0, 0, 1, 1};
    if (!at) {
      GdkDevice* pointer =
          gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
      if (pointer != nullptr)
        gdk_window_get_device_position(surface, pointer, &point.x, &point.y, nullptr);
      return point;
    }
    // At scale 2, Physical {x: 300, y: 100} becomes 150, 50; logical points are used as given.
    const double divisor =
        at->physical ? gtk_widget_get_scale_factor(GTK_WIDGET(window->gtk_window())) : 1;
    point.x = clamped_coordinate(at->x / divisor);
    point.y = clamped_coordinate(at->y / divisor);
    return point;
  }

  // A page's coordinate, held to what a GdkRectangle can carry.
  static int clamped_coordinate(double value) {
    // 1 << 24 is 16777216, well inside int, so the cast stays in range: 1e12 becomes 16777216 and
    // -1e12 becomes -16777216.
    constexpr double kLimit = 1 << 24;
    return static_cast<int>(std::clamp(value, -kLimit, kLimit));
  }

  Outcome text(const Invocation& invocation) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    // A Menu's widget is a GtkMenu, not a menu item, so it answers empty text.
    if (!GTK_IS_MENU_ITEM((*node)->widget())) return Json("");
    const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM((*node)->widget()));
    return Json(label == nullptr ? "" : label);
  }

  Outcome set_text(const Invocation& invocation) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    auto text = take_text(invocation, "text", kMaxMenuText);
    if (!text) return unexpected(text.error());
    // A Menu or a separator ignores new text but the call still succeeds.
    if (GTK_IS_MENU_ITEM((*node)->widget()) && !GTK_IS_SEPARATOR_MENU_ITEM((*node)->widget())) {
      gtk_menu_item_set_label(GTK_MENU_ITEM((*node)->widget()), text->c_str());
    }
    return Json(nullptr);
  }

  Outcome is_enabled(const Invocation& invocation) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    return Json(gtk_widget_get_sensitive((*node)->widget()) != FALSE);
  }

  Outcome set_enabled(const Invocation& invocation) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    auto enabled = take_bool(invocation, "enabled");
    if (!enabled) return unexpected(enabled.error());
    gtk_widget_set_sensitive((*node)->widget(), *enabled ? TRUE : FALSE);
    return Json(nullptr);
  }

  // is_checked and set_checked accept only Check nodes; any other kind is refused by id.
  Result<NodePtr, std::string> check_of(const Invocation& invocation) const {
    auto node = node_of(invocation);
    if (!node) return node;
    if ((*node)->kind() != MenuKind::Check)
      return unexpected("the item " + (*node)->id() + " is no Check item");
    return node;
  }

  Outcome is_checked(const Invocation& invocation) {
    auto node = check_of(invocation);
    if (!node) return unexpected(node.error());
    return Json(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM((*node)->widget())) != FALSE);
  }

  Outcome set_checked(const Invocation& invocation) {
    auto node = check_of(invocation);
    if (!node) return unexpected(node.error());
    auto checked = take_bool(invocation, "checked");
    if (!checked) return unexpected(checked.error());
    (*node)->set_checked(*checked);
    return Json(nullptr);
  }

  Outcome set_accelerator(const Invocation& invocation) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    auto accelerator = take_optional_text(invocation, "accelerator", kMaxMenuText);
    if (!accelerator) return unexpected(accelerator.error());
    (*node)->accelerator = accelerator->value_or("");
    return Json(nullptr);
  }

  Outcome set_icon(const Invocation& invocation) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    auto icon = take_optional(invocation, "icon");
    if (!icon) return unexpected(icon.error());
    // Null clears the icon; any other value must name a resource.
    if (*icon == nullptr) {
      (*node)->icon.reset();
      return Json(nullptr);
    }
    auto image = icon_of(invocation, "icon", **icon);
    if (!image) return unexpected(image.error());
    (*node)->icon = std::move(*image);
    return Json(nullptr);
  }

  // A window's menu bar sits above its web view: the first time one is set, the web view
  // moves into a vertical box below it.
  static void place_menu_bar(GtkWindow* window, GtkWidget* bar) {
    // Windows without a child have nowhere to put a bar and are left alone.
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
    if (content == nullptr) return;
    // The box is marked with kMenuBox in its own object data, so this finds whether the window's
    // child is already the box.
    if (g_object_get_data(G_OBJECT(content), kMenuBox) == nullptr) {
      if (bar == nullptr) return;
      // Removing the child drops the window's reference; this one keeps the web view alive until
      // the box holds it.
      g_object_ref(content);
      gtk_container_remove(GTK_CONTAINER(window), content);
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      g_object_set_data(G_OBJECT(box), kMenuBox, box);
      gtk_box_pack_end(GTK_BOX(box), content, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(window), box);
      g_object_unref(content);
      gtk_widget_show(box);
      content = box;
    }
    if (bar == nullptr) return;
    // Packed at the start, the bar sits above the web view, which was packed at the end.
    gtk_box_pack_start(GTK_BOX(content), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
  }

  // The window's menu bar goes at once: the window or its page is going.
  void take_bar_from(const std::string& label) {
    // Erased first so a later show_wanted_bars does not put the bar back.
    window_menus_.erase(label);
    const auto shown = bars_shown_.find(label);
    if (shown == bars_shown_.end()) return;
    // Held here so the node outlives its erasure from bars_shown_ while end_bar runs.
    const NodePtr menu = shown->second;
    bars_shown_.erase(shown);
    menu->end_bar();
  }

  // Puts up the menu bars the pages asked for last: bars no longer wanted go first, so a
  // menu that moved to another window is free to go there.
  void show_wanted_bars() {
    // Ends every bar whose window no longer wants that menu. Since a node has a single bar, a menu
    // moved from window A to window B must leave A before B can show it.
    std::erase_if(bars_shown_, [this](const auto& shown) {
      const auto wanted = window_menus_.find(shown.first);
      if (wanted != window_menus_.end() && wanted->second.menu == shown.second) return false;
      shown.second->end_bar();
      return true;
    });
    for (const auto& [label, wanted] : window_menus_) {
      // Windows already showing their wanted menu are skipped, and windows gone are passed over
      // while their wish is kept.
      if (bars_shown_.contains(label)) continue;
      const WebViewWindow* window = app_->window(label);
      if (window == nullptr) continue;
      // show_as_bar lends the menu's items to the new bar, which place_menu_bar sets above the web
      // view.
      place_menu_bar(window->gtk_window(), wanted.menu->show_as_bar());
      bars_shown_.emplace(label, wanted.menu);
    }
  }

  // Answers with the previous menu of the window, as [rid, id], or null, once the menu
  // shows. Only the menus asked for last are put up, on the next turn of the main loop.
  void show_menu_bar(Invocation invocation, const std::string& label) {
    auto node = node_of(invocation);
    // Refusals answer at once; a success is answered later through bar_swaps_.
    if (!node) return invocation.reject(node.error());
    if ((*node)->kind() != MenuKind::Menu)
      return invocation.reject("only a Menu can be a menu bar");
    const WebViewWindow* window = app_->window_reached_from(invocation.window_label(), label);
    if (window == nullptr) return invocation.reject(kWindowNotFound);
    const PageId page = caller_page(invocation);
    const auto shown = window_menus_.find(label);
    const std::optional<ShownMenu> previous =
        shown == window_menus_.end() ? std::nullopt : std::optional(shown->second);
    // Setting the same menu again changes nothing; otherwise the menu leaves any other window's
    // wish, as one menu shows in one bar, and the caller's page becomes the owner.
    if (!previous || previous->menu != *node) {
      std::erase_if(window_menus_,
                    [&](const auto& other) { return other.second.menu == *node; });
      window_menus_[label] = ShownMenu{*node, page};
    }
    // Another page's menu is not this page's to name.
    Outcome answer = Json(nullptr);
    // Page X setting M1, then M2, on "main" answers M1 as [rid, id]; had page Y set M1, X gets
    // null.
    if (previous && previous->owner == page) answer = keep(invocation, previous->menu);
    if (!answer) return invocation.reject(answer.error());
    bar_swaps_.hold(std::move(invocation), std::move(*answer));
  }

  void set_as_window_menu(Invocation invocation) {
    // Without "window", the caller's own window gets the bar.
    auto label = take_optional_text(invocation, "window", kMaxMenuText);
    if (!label) return invocation.reject(label.error());
    const std::string window_label = label->value_or(invocation.window_label());
    show_menu_bar(std::move(invocation), window_label);
  }

  void set_as_app_menu(Invocation invocation) {
    // The app menu here is the caller window's menu bar.
    const std::string window_label = invocation.window_label();
    show_menu_bar(std::move(invocation), window_label);
  }

  // Checks that the rid names a menu node and otherwise does nothing, answering null.
  Outcome macos_only(const Invocation& invocation) {
    auto node = node_of(invocation);
    if (!node) return unexpected(node.error());
    return Json(nullptr);
  }

  // The object-data key that marks the box holding a menu bar above the web view.
  static constexpr const char* kMenuBox = "lumra-menu-box";

  Application* app_ = nullptr;
  std::shared_ptr<ResourceTable> resources_;
  // Shared by every page, never reset, so generated ids are not reused while the plugin lives.
  std::uint64_t generated_ids_ = 0;
  struct ShownMenu {
    NodePtr menu;
    PageId owner;
  };
  // The menu each window's page asked for last as its menu bar, by window label.
  std::map<std::string, ShownMenu, std::less<>> window_menus_;
  // The menu whose bar each window shows, by window label.
  std::map<std::string, NodePtr, std::less<>> bars_shown_;
  // Many bar requests in one main-loop turn lead to a single show_wanted_bars pass.
  CoalescedCalls bar_swaps_{[this] { show_wanted_bars(); }};
};

}  // namespace

std::unique_ptr<Plugin> make_menu_plugin() {
  return std::make_unique<MenuPlugin>();
}

}  // namespace lumra::shell
