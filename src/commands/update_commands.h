#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumra/core/result.h"
#include "services/update/updater.h"
#include "shell/invocation.h"
#include "shell/json.h"
#include "shell/page_api/updater_plugin.h"

namespace lumra::commands {

inline constexpr const char* kUpdaterProgressEvent = "lumra-updater-progress";

// The payload of one "lumra-updater-progress" event.
struct UpdaterProgress {
  std::uint64_t chunk_bytes = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint8_t> percent;
  bool finished = false;
};

[[nodiscard]] shell::Json updater_progress_json(const UpdaterProgress& progress);

// Share of `total` that `downloaded` is, rounded down and capped at 100; none for an
// unknown or zero total.
[[nodiscard]] std::optional<std::uint8_t> progress_percent(std::uint64_t downloaded,
                                                           std::optional<std::uint64_t> total);

// The check: an updater (or why none could be made) in, the UpdateCheckResult out.
[[nodiscard]] Result<shell::Json, std::string> check_update(
    const Result<services::Updater, std::string>& updater);

enum class InstallOutcome { AlreadyUpToDate, Installed };
using EmitProgress = std::function<void(const UpdaterProgress&)>;

// Checks, downloads with a progress event per piece and a final one, verifies and
// installs. The caller restarts the program after Installed.
[[nodiscard]] Result<InstallOutcome, std::string> install_update(
    const Result<services::Updater, std::string>& updater, const EmitProgress& emit);

// lumra_check_update (spawned).
[[nodiscard]] Result<shell::Json, std::string> check_update_command(
    const shell::Invocation& invocation);

// lumra_install_update (spawned): after an installed update the program restarts and the
// call is never answered.
[[nodiscard]] Result<shell::Json, std::string> install_update_command(
    const shell::Invocation& invocation);

// Makes the updater that the page commands use. None: the program's own, from the
// plug-in's feed and key and the way this copy of the program was installed.
using UpdaterSource =
    std::function<Result<services::Updater, std::string>(const shell::Application& app)>;

// The updater plug-in's page commands (plugin:updater|...), each on a thread of its own:
//
// | command                        | answer                                              |
// |--------------------------------|-----------------------------------------------------|
// | check                          | null, or {currentVersion, version, body, rid}       |
// | download {rid}                 | the rid of the verified package                     |
// | install {rid, bytesRid}        | null; then the program restarts                     |
// | download_and_install {rid}     | null; then the program restarts                     |
//
// Progress goes to the pages as "lumra-updater-progress" events. The feed, the key and
// the transport are the program's own: options a page sends (headers, proxy, target,
// time-out) are not taken.
// A window runs one of them at a time: the operation is held until the command has its
// answer, and a download ends when the page that started it leaves its window.
[[nodiscard]] shell::UpdaterCommands updater_plugin_commands(UpdaterSource source = {});

}  // namespace lumra::commands
