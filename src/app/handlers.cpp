/*
 * Turns tray and window events into window actions. The tray menu and a released left click bring
 * the main window forward or open the control center, and closing the main window only hides it.
 * setup_app prepares the vault, then builds the tray. The tray's callbacks hold the application by
 * reference, so it must still exist whenever they run.
 */
#include "app/handlers.h"

#include <utility>

namespace lumra::app {
namespace {

// Show, restore and focus, each tried whatever became of the one before, with the launch's
// token when a later start asked.
void bring_forward(shell::WebViewWindow& window, const services::LaunchTokens& launch = {}) {
  window.show();
  window.take_launch_token(launch.startup_id, launch.activation_token);
  window.unminimize();
  window.focus();
}

}  // namespace

void bring_main_window_forward(shell::Application& app, const services::LaunchTokens& launch) {
  // When no window is labelled "main", nothing happens; this never creates one.
  if (shell::WebViewWindow* main = app.window(kMainWindow)) bring_forward(*main, launch);
}

shell::WindowSettings control_center_settings() {
  shell::WindowSettings settings;
  settings.label = std::string(kControlWindow);
  settings.url = "control-center.html";
  settings.title = "Lumra Desktop Control Center \u2014 API v1 & ~/Lumra";
  settings.size = {760, 640};
  settings.min_size = shell::Size{480, 460};
  return settings;
}

void on_main_window_event(shell::WebViewWindow& window, shell::WindowEvent& event) {
  // Every other window, the control center included, closes as usual.
  if (event.kind != shell::WindowEvent::Kind::CloseRequested || window.label() != kMainWindow)
    return;
  window.hide();
  event.prevent_close();
}

void on_tray_icon_click(shell::Application& app, const shell::TrayIconEvent& event) {
  using Event = shell::TrayIconEvent;
  // Only the release of a left click counts, so one click acts once rather than on both press and
  // release.
  if (event.kind != Event::Kind::Click || event.button != Event::Button::Left ||
      event.state != Event::ButtonState::Up) {
    return;
  }
  bring_main_window_forward(app);
}

void on_tray_menu_event(shell::Application& app, std::string_view item_id,
                        const std::function<void()>& open_vault_folder) {
  // Ids other than these four are ignored.
  if (item_id == "open") {
    bring_main_window_forward(app);
  } else if (item_id == "control") {
    // An open control center is reused; a window is created only when none is labelled "control".
    if (shell::WebViewWindow* control = app.window(kControlWindow)) {
      bring_forward(*control);
    } else {
      (void)app.create_window(control_center_settings());
    }
  } else if (item_id == "drive") {
    if (open_vault_folder) open_vault_folder();
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

Result<void, shell::ShellError> setup_app(shell::Application& app,
                                          const std::function<void()>& prepare_vault,
                                          std::function<void()> open_vault_folder) {
  // The tray is built after this whatever became of the vault, since the call reports nothing.
  if (prepare_vault) prepare_vault();

  shell::TraySpec tray;
  tray.id = std::string(kTrayId);
  tray.menu = {
      {"open", "Open Lumra Chat"},
      {"control", "Lumra Control Center (API v1 & ~/Lumra)"},
      {"drive", "Open Lumra Folder (~/Lumra)"},
      {"quit", "Quit Lumra"},
  };
  tray.tooltip = "Lumra Chat \u2014 Velkor (API v1 Verified)";
  tray.icon = app.default_window_icon();
  // The opener is moved into the callback, which outlives this call.
  tray.on_menu_event = [&app, open = std::move(open_vault_folder)](std::string_view item_id) {
    on_tray_menu_event(app, item_id, open);
  };
  tray.on_icon_event = [&app](const shell::TrayIconEvent& event) {
    on_tray_icon_click(app, event);
  };
  return app.build_tray(std::move(tray));
}

}  // namespace lumra::app
