#include "commands/update_commands.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "lumra/manifest/deployment.h"
#include "shell/application.h"
#include "shell/updater_plugin.h"

namespace lumra::commands {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMaxU64 - a ? kMaxU64 : a + b;
}

// The download's progress, shared by the chunk and finish callbacks of one install.
class ProgressState {
 public:
  std::uint64_t add(std::uint64_t chunk, std::optional<std::uint64_t> announced) {
    const std::lock_guard lock(mutex_);
    downloaded_ = saturating_add(downloaded_, chunk);
    if (announced) total_ = announced;
    return downloaded_;
  }
  std::pair<std::uint64_t, std::optional<std::uint64_t>> read() {
    const std::lock_guard lock(mutex_);
    return {downloaded_, total_};
  }

 private:
  std::mutex mutex_;
  std::uint64_t downloaded_ = 0;
  std::optional<std::uint64_t> total_;
};

// The feed and key come from the manifest through the plug-in; the package kind from how
// this copy of the program was installed.
Result<services::Updater, std::string> updater_of(const shell::Application& app) {
  const auto* plugin = app.plugin<shell::UpdaterPlugin>();
  if (plugin == nullptr) return unexpected(std::string("the updater plug-in is not registered"));
  services::UpdaterSettings settings;
  settings.endpoints = plugin->endpoints();
  settings.pubkey = plugin->public_key();
  settings.current_version = std::string(manifest::kVersion);
  // The AppImage runtime names the image it runs from in APPIMAGE.
  settings.target = services::detect_install_target(std::getenv("APPIMAGE"));
  std::error_code error;
  settings.download_parent = std::filesystem::temp_directory_path(error);
  if (error) settings.download_parent = "/tmp";
  return services::Updater::create(std::move(settings));
}

}  // namespace

shell::Json updater_progress_json(const UpdaterProgress& progress) {
  shell::Json json = shell::Json::object();
  json["chunkBytes"] = progress.chunk_bytes;
  json["downloadedBytes"] = progress.downloaded_bytes;
  json["totalBytes"] = progress.total_bytes ? shell::Json(*progress.total_bytes) : shell::Json();
  json["percent"] = progress.percent ? shell::Json(*progress.percent) : shell::Json();
  json["finished"] = progress.finished;
  return json;
}

std::optional<std::uint8_t> progress_percent(std::uint64_t downloaded,
                                             std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  const std::uint64_t hundredfold = downloaded > kMaxU64 / 100 ? kMaxU64 : downloaded * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(100, hundredfold / *total));
}

Result<shell::Json, std::string> check_update(
    const Result<services::Updater, std::string>& updater) {
  if (!updater) return unexpected("updater init error: " + updater.error());
  const auto offer = updater->check();
  if (!offer) return unexpected("update check failed: " + offer.error());
  shell::Json result = shell::Json::object();
  result["available"] = offer->has_value();
  result["currentVersion"] = manifest::kVersion;
  result["latestVersion"] = *offer ? shell::Json((*offer)->version) : shell::Json();
  result["notes"] = *offer && (*offer)->notes ? shell::Json(*(*offer)->notes) : shell::Json();
  return result;
}

Result<InstallOutcome, std::string> install_update(
    const Result<services::Updater, std::string>& updater, const EmitProgress& emit) {
  if (!updater) return unexpected("updater init error: " + updater.error());
  const auto offer = updater->check();
  if (!offer) return unexpected("update check failed: " + offer.error());
  if (!*offer) return InstallOutcome::AlreadyUpToDate;

  const auto state = std::make_shared<ProgressState>();
  const auto on_chunk = [state, emit](std::uint64_t chunk, std::optional<std::uint64_t> announced) {
    const std::uint64_t downloaded = state->add(chunk, announced);
    emit(UpdaterProgress{chunk, downloaded, announced, progress_percent(downloaded, announced),
                         false});
  };
  const auto on_finish = [state, emit] {
    const auto [downloaded, total] = state->read();
    emit(UpdaterProgress{0, downloaded, total, 100, true});
  };
  if (auto installed = updater->download_and_install(**offer, on_chunk, on_finish); !installed) {
    return unexpected("update install failed: " + installed.error());
  }
  return InstallOutcome::Installed;
}

Result<shell::Json, std::string> check_update_command(const shell::Invocation& invocation) {
  return check_update(updater_of(*invocation.app()));
}

Result<shell::Json, std::string> install_update_command(const shell::Invocation& invocation) {
  shell::Application* app = invocation.app();
  const auto outcome = install_update(updater_of(*app), [app](const UpdaterProgress& progress) {
    app->emit(kUpdaterProgressEvent, updater_progress_json(progress));
  });
  if (!outcome) return unexpected(outcome.error());
  if (*outcome == InstallOutcome::AlreadyUpToDate) return shell::Json("already_up_to_date");
  // The new program answers the pages from now on; this call stays unanswered until the
  // loop ends and the process goes.
  app->restart();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace lumra::commands
