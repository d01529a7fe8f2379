#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lumra/manifest/capability.h"
#include "lumra/manifest/page_table.h"

namespace lumra::manifest {

// Every text of the manifest is a constant with static storage, so the views below never
// dangle and the manifest can be copied and shared freely.

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  bool operator==(const SemanticVersion&) const = default;
};

struct ProductIdentity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;  // also the keyring service name
  std::string_view package_name;
  SemanticVersion package_version;  // the version the updater compares the feed with
  std::string_view package_authors;
  std::string_view package_description;
  std::string_view code_package_name;
};

// Logical pixels.
struct LogicalSize {
  double width = 0;
  double height = 0;

  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

// A window the shell creates at start-up. The initial values are the shell's defaults;
// settings not listed (theme, colours, user agent, proxy, data folder, browser arguments,
// parent, developer tools) are left to the shell.
struct WindowConfig {
  std::string_view label = "main";
  std::string_view url = "index.html";  // an application page (app_page_url) or an absolute address
  std::string_view title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;  // none: the window system places the window
  bool center = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool browser_extensions_enabled = false;
};

// Page responses carry no content security policy and no extra headers
// (resolve_page_request); these are the remaining switches, all off.
struct SecuritySettings {
  // A script that freezes Object.prototype in every page: off.
  bool freeze_prototype = false;
  // Pages reach the command bridge directly, without an isolation frame.
  bool isolation_frame = false;
  // A protocol that serves local files to pages: not present.
  bool local_file_protocol = false;
};

struct AppSwitches {
  // The bridge and the plug-in scripts go into every page, local or remote.
  bool global_bridge_injection = true;
  // The GTK application is created without an application identifier.
  bool gtk_application_id = false;
  bool macos_private_api = false;
};

// Settings of the updater plug-in. No option relaxes the feed's transport checks, and
// none allows a downgrade.
struct UpdaterFeedConfig {
  std::span<const std::string_view> endpoints;  // exactly one HTTPS feed address
  // Standard base64 of a minisign public-key file (comment line and key line, each ended
  // by a line feed): 152 characters.
  std::string_view pubkey;
};

struct PluginSettings {
  UpdaterFeedConfig updater;  // the dialog and notification plug-ins have no settings
};

struct BundleSettings {
  std::span<const std::string_view> icons;  // packaging icons, relative to the source tree
};

// Raw pixels, rows top to bottom, four bytes per pixel: red, green, blue, alpha.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> pixels;
};

// The shell's page scripts, in the order they are injected into every page.
enum class PageScript { CoreBridge, DialogPlugin, NotificationPlugin, UpdaterPlugin };

// The program's compiled-in application configuration.
struct AppManifest {
  ProductIdentity identity;
  std::vector<WindowConfig> windows;  // the windows created at start-up: "main" alone
  SecuritySettings security;
  AppSwitches app;
  PluginSettings plugins;
  BundleSettings bundle;
  // Also the tray icon's image: the manifest declares no tray icon of its own.
  RgbaImage default_window_icon;
  EmbeddedPageTable pages;
  AppCapability capability;
  std::span<const PageScript> global_api_scripts;
};

// Assembles the manifest around the page table start-up hands in. Every other value is
// a constant checked when the program is built, so this cannot fail.
[[nodiscard]] AppManifest build_app_context(EmbeddedPageTable pages);

}  // namespace lumra::manifest
