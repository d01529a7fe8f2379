#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/result.h"
#include "shell/image.h"
#include "shell/shell_error.h"

namespace lumra::shell {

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
  MenuEventHandler on_menu_event;     // receives every menu item event of the application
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

// An AppIndicator loaded at run time (libayatana-appindicator3, else libappindicator3),
// so the program starts on desktops without either library installed at build time. Its
// icon file lives in a temporary folder that goes with the backend.
[[nodiscard]] std::unique_ptr<TrayBackend> make_app_indicator_tray();

}  // namespace lumra::shell
