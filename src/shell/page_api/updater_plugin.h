#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/page_id.h"
#include "shell/plugin.h"

namespace lumra::shell {

// A window's running update operation. An operation holds the network for minutes and may
// keep a package of hundreds of MiB, so a window runs one at a time; it may start the next
// once the running one called finish, or once every copy of it is gone.
class UpdaterOperation {
 public:
  void finish() { held_.reset(); }
  // Set once the page that started the operation has left its window: nobody is left to
  // take what the operation still fetches, so its transfers end on it.
  [[nodiscard]] const std::atomic<bool>* cancelled() const { return cancelled_.get(); }

 private:
  friend class UpdaterPlugin;
  UpdaterOperation(std::shared_ptr<void> held, std::shared_ptr<std::atomic<bool>> cancelled)
      : held_(std::move(held)), cancelled_(std::move(cancelled)) {}
  std::shared_ptr<void> held_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// The page commands of the updater need the network and the installer, which live above
// the shell; the composition root hands them in. False: no such command.
using UpdaterCommands = std::function<bool(std::string_view command, Invocation& invocation,
                                           UpdaterOperation operation)>;

// The answer to a page whose window runs an update operation already.
inline constexpr std::string_view kUpdaterBusyText =
    "an update operation is already running in this window";

// Holds the update feed and its minisign public key from the configuration; the
// commands lumra_check_update and lumra_install_update, and the plug-in's own page
// commands, build their updater from them.
class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterCommands commands = {}) : commands_(std::move(commands)) {}

  [[nodiscard]] std::string_view name() const override { return "updater"; }
  [[nodiscard]] Result<void, ShellError> initialise(Application& app,
                                                    const Json& settings) override;
  [[nodiscard]] std::string page_script() const override;
  [[nodiscard]] bool handle(std::string_view command, Invocation& invocation) override;
  void page_left(const PageId& page) override;

  [[nodiscard]] const std::vector<std::string>& endpoints() const { return endpoints_; }
  [[nodiscard]] const std::string& public_key() const { return public_key_; }

 private:
  // The windows that run an update operation now, with the page that started each and
  // its cancel flag. Shared with the operations, which may end on their threads after the
  // plug-in is gone.
  struct Started {
    PageId page;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  struct Running {
    std::mutex mutex;
    std::map<std::string, Started, std::less<>> windows;
  };

  std::vector<std::string> endpoints_;
  std::string public_key_;
  UpdaterCommands commands_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace lumra::shell
