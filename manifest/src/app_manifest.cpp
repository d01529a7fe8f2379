/*
 * Assembles the program's fixed manifest from compile-time constants: the product identity, the
 * one main window, the updater plug-in's endpoint and key, the bundle icons, the raw default
 * window icon, the page table the caller hands in, and the capability from app_capability(). The
 * version text is parsed into a SemanticVersion during compilation. The static_asserts reject a
 * bad update feed, a key of the wrong length or an icon of the wrong size before anything runs.
 * build_app_context is the only function visible outside this file; everything in the anonymous
 * namespace feeds it.
 */
#include "lumra/manifest/app_manifest.h"

#include <array>

#include "lumra/manifest/deployment.h"

namespace lumra::manifest {
namespace {

// A numeric identifier of a semantic version: digits without a leading zero. A bad
// version text is a build error, as consteval cannot be evaluated through the throw.
consteval std::uint64_t parse_numeric_identifier(std::string_view digits) {
  // Rejects "" and "07" but accepts a lone "0"; each throw stops constant evaluation at that
  // point.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) throw "invalid version number";
  std::uint64_t value = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') throw "invalid version number";
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  return value;
}

// MAJOR.MINOR.PATCH exactly: the program's version carries no pre-release part and no
// build metadata.
consteval SemanticVersion parse_semantic_version(std::string_view text) {
  const std::size_t first_dot = text.find('.');
  const std::size_t second_dot = text.find('.', first_dot + 1);
  if (first_dot == std::string_view::npos || second_dot == std::string_view::npos) throw "invalid version";
  return {parse_numeric_identifier(text.substr(0, first_dot)),
          parse_numeric_identifier(text.substr(first_dot + 1, second_dot - first_dot - 1)),
          parse_numeric_identifier(text.substr(second_dot + 1))};
}

// Because the initialiser is constexpr, the consteval parse runs during compilation, so kVersion
// is checked on every build.
constexpr SemanticVersion kPackageVersion = parse_semantic_version(kVersion);

static_assert(kUpdateFeed.starts_with("https://"), "LUMRA_UPDATE_FEED must be an https address");
static_assert(kUpdatePubkey.size() == 152,
              "LUMRA_UPDATE_PUBKEY must be the base64 of a minisign public-key file (152 characters)");

// The badge drawn by icons/generate_icons.py, kept as raw RGBA so that neither start-up
// nor the tray decodes an image.
constexpr std::uint32_t kWindowIconSize = 32;
constexpr std::uint8_t kWindowIconPixels[] = {
#include "window-icon-32x32.rgba.inc"
};
static_assert(sizeof(kWindowIconPixels) == 4 * kWindowIconSize * kWindowIconSize);

constexpr std::array<std::string_view, 1> kUpdateEndpoints{kUpdateFeed};
constexpr std::array<std::string_view, 3> kBundleIcons{"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"};
constexpr std::array<PageScript, 4> kGlobalApiScripts{PageScript::CoreBridge, PageScript::DialogPlugin,
                                                      PageScript::NotificationPlugin, PageScript::UpdaterPlugin};

ProductIdentity product_identity() {
  return {
      .product_name = "Lumra",
      .version = kVersion,
      .identifier = "chat.lumra.desktop",
      .package_name = "Lumra",
      .package_version = kPackageVersion,
      .package_authors = "",
      .package_description = "Lumra Chat Desktop (Windows & Ubuntu) built on the lumra-core library",
      .code_package_name = "lumra-desktop",
  };
}

// Only label, address, title, size and minimum size are set; create, resizable, visible and the
// remaining fields keep WindowConfig's defaults.
WindowConfig main_window() {
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Lumra Chat \u2014 Velkor";
  window.size = {1120, 760};
  window.min_size = LogicalSize{380, 540};
  return window;
}

}  // namespace

// The page table is stored as passed in. Security and app settings stay default-constructed, and
// the capability is the shared table from app_capability(), not one built here.
AppManifest build_app_context(EmbeddedPageTable pages) {
  return {
      .identity = product_identity(),
      .windows = {main_window()},
      .security = {},
      .app = {},
      .plugins = {.updater = {.endpoints = kUpdateEndpoints, .pubkey = kUpdatePubkey}},
      .bundle = {.icons = kBundleIcons},
      .default_window_icon = {kWindowIconSize, kWindowIconSize, kWindowIconPixels},
      .pages = pages,
      .capability = app_capability(),
      .global_api_scripts = kGlobalApiScripts,
  };
}

}  // namespace lumra::manifest
