/*
 * Serves the updater in two ways. The check and install commands build the program's own updater
 * and finish in one call. The updater plug-in's page commands each run on a spawned thread and
 * keep offers and downloaded packages in the application's resource table, tied to the calling
 * page. Both paths report progress through one pair of callbacks, which keep their running total
 * in a shared ProgressState. A page calls check before download and download before install, since
 * each later step looks up the rid the earlier one answered.
 */
#include "commands/update_commands.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "commands/command_threads.h"
#include "lumra/core/engine/live_temporaries.h"
#include "lumra/manifest/deployment.h"
#include "shell/application.h"
#include "shell/page_api/updater_plugin.h"
#include "shell/plugin_arguments.h"
#include "shell/resource_table.h"

namespace lumra::commands {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Clamps instead of wrapping: with a = kMaxU64 - 5 and b = 10, b is more than the 5 of room left,
// so the sum stays kMaxU64.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMaxU64 - a ? kMaxU64 : a + b;
}

// The download's progress, shared by the chunk and finish callbacks of one install.
class ProgressState {
 public:
  // A total that arrives with a chunk replaces the one kept before, and a missing total keeps the
  // last one known. Returning the sum made under the lock lets the caller report exactly the value
  // it added.
  std::uint64_t add(std::uint64_t chunk, std::optional<std::uint64_t> announced) {
    const std::lock_guard lock(mutex_);
    downloaded_ = saturating_add(downloaded_, chunk);
    if (announced) total_ = announced;
    return downloaded_;
  }
  // Used by the finish callback, which has no chunk of its own to add.
  std::pair<std::uint64_t, std::optional<std::uint64_t>> read() {
    const std::lock_guard lock(mutex_);
    return {downloaded_, total_};
  }

 private:
  // Both callbacks reach this object through copies of one shared_ptr, so every read and write
  // takes this lock.
  std::mutex mutex_;
  std::uint64_t downloaded_ = 0;
  std::optional<std::uint64_t> total_;
};

// The feed and key come from the manifest through the plug-in; the package kind from how
// this copy of the program was installed.
Result<services::Updater, std::string> updater_of(const shell::Application& app) {
  const auto* plugin = app.plugin<shell::UpdaterPlugin>();
  // Without the plug-in there is no feed or key, so no updater can be made.
  if (plugin == nullptr) return unexpected(std::string("the updater plug-in is not registered"));
  services::UpdaterSettings settings;
  settings.endpoints = plugin->endpoints();
  settings.pubkey = plugin->public_key();
  settings.current_version = std::string(manifest::kVersion);
  // The AppImage runtime names the image it runs from in APPIMAGE.
  settings.target = services::detect_install_target(std::getenv("APPIMAGE"));
  settings.download_parent = core::temp_directory();
  settings.install_helper = LUMRA_INSTALLED_UPDATE_HELPER;
  return services::Updater::create(std::move(settings));
}

// One download's progress callbacks: an event per piece and a final one.
struct ProgressReport {
  services::ChunkCallback on_chunk;
  services::FinishCallback on_finish;
};

ProgressReport progress_report(const EmitProgress& emit) {
  // Each call makes a fresh state, so two downloads never add to one another's total.
  const auto state = std::make_shared<ProgressState>();
  return ProgressReport{[state, emit](std::uint64_t chunk, std::optional<std::uint64_t> announced) {
                          const std::uint64_t downloaded = state->add(chunk, announced);
                          // For example, chunks of 400 and 600 bytes against an announced 2000
                          // give events with downloaded 400, then 1000, and percent 20, then 50.
                          emit(UpdaterProgress{chunk, downloaded, announced,
                                               progress_percent(downloaded, announced), false});
                        },
                        [state, emit] {
                          const auto [downloaded, total] = state->read();
                          // The final event always gives 100 percent and a zero chunk, with the
                          // last announced total, which may be none.
                          emit(UpdaterProgress{0, downloaded, total, 100, true});
                        }};
}

EmitProgress emit_to_pages(shell::Application* app) {
  return [app](const UpdaterProgress& progress) {
    app->emit(kUpdaterProgressEvent, updater_progress_json(progress));
  };
}

// An update a page found with plugin:updater|check, and one it downloaded.
class OfferResource final : public shell::Resource {
 public:
  // The offer is kept in the resource table so that a later download call can find it by the rid
  // that check answered.
  explicit OfferResource(services::UpdateOffer found) : offer(std::move(found)) {}
  const services::UpdateOffer offer;
};

class DownloadResource final : public shell::Resource {
 public:
  explicit DownloadResource(services::DownloadedUpdate verified) : update(std::move(verified)) {}
  const services::DownloadedUpdate update;
};

using Outcome = Result<shell::Json, std::string>;

std::shared_ptr<shell::ResourceTable> resources_of(const shell::Invocation& invocation) {
  return invocation.app()->state<shell::ResourceTable>();
}

// What each command runs with on its own thread: the page that called it, taken when the
// call arrived, its operation and its updater. A page that left meanwhile is given nothing,
// and a download it started ends when it leaves.
struct PluginCall {
  // These are only references, valid while run_plugin_command's call to the body lasts.
  const shell::Invocation& invocation;
  const shell::PageId& page;
  const shell::UpdaterOperation& operation;
  const services::Updater& updater;
};

Outcome plugin_check(const PluginCall& call) {
  auto offer = call.updater.check();
  if (!offer) return unexpected("update check failed: " + offer.error());
  // When no update is available the answer is null, and nothing is stored.
  if (!*offer) return shell::Json(nullptr);
  shell::Json found = shell::Json::object();
  found["currentVersion"] = manifest::kVersion;
  found["version"] = (*offer)->version;
  found["body"] = (*offer)->notes ? shell::Json(*(*offer)->notes) : shell::Json();
  // The table ties the offer to the calling page, and a refused add becomes the command's error.
  auto rid = resources_of(call.invocation)
                 ->add(call.page, std::make_shared<OfferResource>(std::move(**offer)));
  if (!rid) return unexpected(rid.error());
  found["rid"] = *rid;
  return found;
}

Result<services::DownloadedUpdate, std::string> download_offer(const PluginCall& call) {
  // The offer's rid is read under take_rid's default argument name.
  auto rid = shell::take_rid(call.invocation);
  if (!rid) return unexpected(rid.error());
  auto offer = resources_of(call.invocation)->get<OfferResource>(call.page, *rid);
  if (!offer) return unexpected(offer.error());
  const ProgressReport report = progress_report(emit_to_pages(call.invocation.app()));
  // The operation's cancellation goes to the download so that it can be stopped, and progress is
  // emitted to the pages as it arrives.
  auto downloaded = call.updater.download((*offer)->offer, report.on_chunk, report.on_finish,
                                          call.operation.cancelled());
  if (!downloaded) return unexpected("update download failed: " + downloaded.error());
  return downloaded;
}

Outcome plugin_download(const PluginCall& call) {
  auto downloaded = download_offer(call);
  if (!downloaded) return unexpected(downloaded.error());
  // A page that left meanwhile is refused here, and the package goes with its resource.
  auto rid = resources_of(call.invocation)
                 ->add(call.page, std::make_shared<DownloadResource>(std::move(*downloaded)));
  if (!rid) return unexpected(rid.error());
  return shell::Json(*rid);
}

Outcome plugin_install(const PluginCall& call) {
  // Install reads the package under "bytesRid"; the offer's rid is not looked at.
  auto rid = shell::take_rid(call.invocation, "bytesRid");
  if (!rid) return unexpected(rid.error());
  auto download = resources_of(call.invocation)->get<DownloadResource>(call.page, *rid);
  if (!download) return unexpected(download.error());
  if (auto installed = call.updater.install((*download)->update); !installed) {
    return unexpected("update install failed: " + installed.error());
  }
  return shell::Json(nullptr);
}

Outcome plugin_download_and_install(const PluginCall& call) {
  auto downloaded = download_offer(call);
  if (!downloaded) return unexpected(downloaded.error());
  // The package is installed straight away and is never stored as a resource.
  if (auto installed = call.updater.install(*downloaded); !installed) {
    return unexpected("update install failed: " + installed.error());
  }
  return shell::Json(nullptr);
}

struct PluginCommand {
  std::string_view name;
  Outcome (*body)(const PluginCall&);
  bool restarts;  // after an installed update, once the page has its answer
};

// Rows are matched by exact name, and a name not listed makes the handler return false.
constexpr PluginCommand kPluginCommands[] = {
    {"check", plugin_check, false},
    {"download", plugin_download, false},
    {"install", plugin_install, true},
    {"download_and_install", plugin_download_and_install, true},
};

Outcome run_plugin_command(const PluginCommand& row, const shell::Invocation& invocation,
                           const shell::PageId& page, const shell::UpdaterOperation& operation,
                           const UpdaterSource& source) {
  // A given source replaces the program's own updater, which is otherwise built anew for each call
  // on the command thread.
  const auto updater = source ? source(*invocation.app()) : updater_of(*invocation.app());
  if (!updater) return unexpected("updater init error: " + updater.error());
  return row.body(PluginCall{invocation, page, operation, *updater});
}

}  // namespace

shell::UpdaterCommands updater_plugin_commands(UpdaterSource source) {
  // Returns true once a listed command is taken, whether or not its thread starts, and false to
  // leave the command unhandled here.
  return [source = std::move(source)](std::string_view command, shell::Invocation& invocation,
                                      shell::UpdaterOperation operation) {
    for (const PluginCommand& row : kPluginCommands) {
      if (row.name != command) continue;
      // The page must be read before the invocation is moved away below.
      const shell::PageId page = shell::caller_page(invocation);
      // The feed and the package come over the network: never on the main loop.
      auto call = std::make_shared<shell::Invocation>(std::move(invocation));
      auto started = start_command_thread([row, call, page, operation, source]() mutable {
        const Outcome outcome = run_plugin_command(row, *call, page, operation, source);
        // Before the answer, so that the page's next call finds its window free.
        operation.finish();
        shell::answer(*call, outcome);
        // The restart comes only after the answer is sent, and only for a successful command whose
        // row asks for one.
        if (outcome && row.restarts) call->app()->restart();
      });
      // If no thread starts, the call is rejected here but still counts as handled.
      if (!started) call->reject("failed to spawn thread: " + started.error());
      return true;
    }
    return false;
  };
}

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
  // A zero total would make the division below divide by zero, so an unknown or zero total gives
  // no share.
  if (!total || *total == 0) return std::nullopt;
  // Multiplying before dividing keeps the whole percent. For example, 1500 of 2000 gives 150000 /
  // 2000 = 75. A total announced too small, such as 3000 downloaded of 2000, gives 150, which is
  // capped to 100.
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
  // An up-to-date program is a success, not an error.
  if (!*offer) return InstallOutcome::AlreadyUpToDate;

  const ProgressReport report = progress_report(emit);
  // Unlike the plug-in path, this one downloads and installs in a single call and cannot be
  // cancelled.
  if (auto installed = updater->download_and_install(**offer, report.on_chunk, report.on_finish);
      !installed) {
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
  // Answering a string rather than null lets the page tell that nothing was installed.
  if (*outcome == InstallOutcome::AlreadyUpToDate) return shell::Json("already_up_to_date");
  // The new program answers the pages from now on; this call stays unanswered until the
  // loop ends and the process goes, which need not wait for it.
  app->restart();
  stop_counting_this_command_thread();
  // This loop never ends, so the function needs no return after it and the call gets no answer.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace lumra::commands
