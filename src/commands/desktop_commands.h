#pragma once

#include <string>

#include "lumra/core/result.h"
#include "shell/invocation.h"
#include "shell/json.h"

namespace lumra::commands {

// The DesktopInfo record: platform, version, whether the vault root exists, and the
// paths of the root and its three folders. Lays the vault out first, silently.
[[nodiscard]] shell::Json desktop_info();

// lumra_desktop_info (inline): the DesktopInfo record; never fails.
[[nodiscard]] Result<shell::Json, std::string> desktop_info_command(
    const shell::Invocation& invocation);

// lumra_drive_open (inline): opens ~/Lumra in the desktop's file manager; null.
[[nodiscard]] Result<shell::Json, std::string> drive_open_command(
    const shell::Invocation& invocation);

// lumra_drive_mount (inline): lays the vault out, failing with the layout's text, then
// answers the DesktopInfo record. The vault is a plain folder: mounting is creating it.
[[nodiscard]] Result<shell::Json, std::string> drive_mount_command(
    const shell::Invocation& invocation);

// lumra_drive_unmount (inline): changes nothing and answers the DesktopInfo record.
[[nodiscard]] Result<shell::Json, std::string> drive_unmount_command(
    const shell::Invocation& invocation);

// lumra_notify (inline): a desktop notification of `title` and `body`; null.
[[nodiscard]] Result<shell::Json, std::string> notify_command(const shell::Invocation& invocation);

// lumra_focus_window (inline): shows, restores and focuses the main window, whichever
// window asked; null.
[[nodiscard]] Result<shell::Json, std::string> focus_window_command(
    const shell::Invocation& invocation);

}  // namespace lumra::commands
