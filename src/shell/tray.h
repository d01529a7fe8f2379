#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumra/core/engine/live_temporaries.h"
#include "lumra/core/result.h"
#include "shell/image.h"
#include "shell/shell_error.h"

namespace lumra::shell {

// The start of the names of the folders that hold tray icons' pictures, in the system's
// temporary folder.
inline constexpr std::string_view kTrayFolderPrefix = "lumra-tray-";

// The tray host's name on the session bus: an indicator is shown once it registered there.
inline constexpr const char* kTrayHostBusName = "org.kde.StatusNotifierWatcher";

// A tray id as a person reads it: ASCII letters in lower case and digits, nothing else.
// Two ids that read alike ("lumra-tray", "LUMRA tray ", "lumra_tray\u0000") have the same
// form.
[[nodiscard]] std::string readable_tray_id(std::string_view id);
// Whether `id` reads like `reserved` or like `reserved` with more after it.
[[nodiscard]] bool tray_id_imitates(std::string_view id, std::string_view reserved);

struct MenuItemSpec {
  std::string id;
  std::string text;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };

  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

using MenuEventHandler = std::function<void(std::string_view item_id)>;
using TrayIconEventHandler = std::function<void(const TrayIconEvent&)>;

struct TraySpec {
  std::string id;
  std::vector<MenuItemSpec> menu;
  std::string tooltip;
  std::optional<RgbaImage> icon;
  MenuEventHandler on_menu_event;      // receives every menu item event of the application
  TrayIconEventHandler on_icon_event;  // receives the events of this icon only
};

// Where the tray icon and its menu live. The desktop uses an AppIndicator; tests use a
// backend that records the menu and fires its events without a tray host.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;

  struct Events {
    MenuEventHandler menu;
    TrayIconEventHandler icon;
  };

  [[nodiscard]] virtual Result<void, ShellError> show(const TraySpec& spec, Events events) = 0;
};

// A tray icon's picture as a PNG file in a private temporary folder, which goes with it:
// the indicator protocol carries icons by file name. Quitting removes the folder too.
class TrayIconFile {
 public:
  // Encodes and writes the picture; callable from any thread. Asks `wanted` before each
  // piece it writes, and stops, removing what it wrote, once the picture is no longer
  // wanted. Fails with the reason.
  [[nodiscard]] static Result<std::shared_ptr<const TrayIconFile>, std::string> write(
      const RgbaImage& icon, const std::function<bool()>& wanted = [] { return true; });

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  TrayIconFile(core::TemporaryFolder folder, std::string path)
      : folder_(std::move(folder)), path_(std::move(path)) {}

  core::TemporaryFolder folder_;
  std::string path_;
};

// One AppIndicator icon, through the library loaded at run time (libayatana-appindicator3,
// else libappindicator3). Main thread only.
class Indicator {
 public:
  // Whether the AppIndicator library could be loaded, or why not.
  [[nodiscard]] static Result<void, ShellError> library_loaded();
  // `id` names the indicator on the session bus; two live indicators need two ids. Fails
  // when the session bus cannot be reached.
  [[nodiscard]] static Result<std::unique_ptr<Indicator>, ShellError> create(const std::string& id);
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // The pixels go to a PNG in a private temporary folder that lives as long as the icon;
  // none, or a file that cannot be written, leaves the indicator without an icon. The PNG is
  // made here, on the main thread: for the program's own small icon.
  void set_icon(const std::optional<RgbaImage>& icon);
  // Shows a picture written before, keeping its file for as long as it is shown; null
  // leaves the indicator without an icon.
  void show_icon(std::shared_ptr<const TrayIconFile> file);
  // An indicator has no tooltip; the icon's description is what hosts and screen
  // readers show in its place.
  void set_tooltip(const std::string& tooltip);
  void set_title(const std::string& title);
  // The menu must outlive its use here or be replaced first; null shows an empty menu.
  void set_menu(GtkMenu* menu);
  void set_visible(bool visible);
  // The AppIndicator object, whose properties tell what the tray host is shown.
  [[nodiscard]] GObject* object() const;

 private:
  struct Parts;
  explicit Indicator(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// An AppIndicator loaded at run time (libayatana-appindicator3, else libappindicator3),
// so the program starts on desktops without either library installed at build time. Its
// icon file lives in a temporary folder that goes with the backend. The indicator is made
// once the session bus is had, and made again while a tray host is on the bus but has not
// taken it; each time it is not shown, standard error says why.
[[nodiscard]] std::unique_ptr<TrayBackend> make_app_indicator_tray();

}  // namespace lumra::shell
