#pragma once

#include <functional>
#include <string_view>

#include "services/instance/hand_over_request.h"
#include "shell/application.h"
#include "shell/tray.h"

namespace lumra::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kControlWindow = "control";
inline constexpr std::string_view kTrayId = "lumra-tray";

// Shows "main" when it was hidden in the tray, restores and presents it, with the launch
// token of the start that asked for it when there is one.
void bring_main_window_forward(shell::Application& app, const services::LaunchTokens& launch = {});

// The control-center window, made on demand from the tray menu.
[[nodiscard]] shell::WindowSettings control_center_settings();

// A close request on "main" hides it: the program lives on in the tray.
void on_main_window_event(shell::WebViewWindow& window, shell::WindowEvent& event);

// A released left click brings "main" forward.
void on_tray_icon_click(shell::Application& app, const shell::TrayIconEvent& event);

// The tray menu: "open", "control", "drive", "quit".
void on_tray_menu_event(shell::Application& app, std::string_view item_id,
                        const std::function<void()>& open_vault_folder);

// The setup step: the vault and its worker, then the tray menu and icon.
[[nodiscard]] Result<void, shell::ShellError> setup_app(shell::Application& app,
                                                        const std::function<void()>& prepare_vault,
                                                        std::function<void()> open_vault_folder);

}  // namespace lumra::app
