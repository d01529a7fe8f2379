#pragma once

// One program per home: a second start for the same home (a double click on the launcher,
// autostart and a start by hand) asks the running program to come forward and ends, so
// that two programs never work on one home's vault and state files at once.
//
// The program that runs holds an exclusive flock on `instance.lock` in the home's state
// folder for its whole life, which the kernel drops when the process ends however it ends,
// and listens on the Unix socket `instance.socket` beside it. A later start that finds the
// lock held connects to the socket: the connection itself is the request, with its
// launcher's token to bring the window forward (hand_over_request.h), and one byte back is
// the answer that the running program took it. Both ends check that the other is this
// user. The rule is keyed to the home, not to the session bus, so programs of different
// homes on one bus (as tests run them) never meet.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumra/core/engine/unique_fd.h"
#include "lumra/core/result.h"
#include "services/instance/hand_over_request.h"

namespace lumra::services {

// A later start whose request the running program answered.
struct HandedOver {};

// The home's program, claimed by this process.
class HomeInstance {
 public:
  // Claims the program of the home whose state folder is `state_folder` (made the user's
  // alone, see open_private_folder), or hands over to the program that holds it. A program
  // that holds the lock but does not answer (it is starting, or ending) is asked again and
  // its lock tried again for up to `patience`; the error says that it never answered. A lock
  // file of another user, or anything but this user's socket where the running program's
  // socket belongs, is named in the error at once, since no wait ends it. Where the lock or
  // the socket cannot be had at all (a file system without locks, something else where the
  // socket belongs), this process gets the home without the rule, and unguarded_because()
  // says why. A hand-over passes `tokens` on.
  [[nodiscard]] static Result<std::variant<HomeInstance, HandedOver>, std::string> claim(
      const std::filesystem::path& state_folder, std::chrono::milliseconds patience,
      const LaunchTokens& tokens = {});

  HomeInstance(HomeInstance&&) noexcept = default;
  HomeInstance& operator=(HomeInstance&&) noexcept = default;
  HomeInstance(const HomeInstance&) = delete;
  HomeInstance& operator=(const HomeInstance&) = delete;
  ~HomeInstance();

  // The listening socket, readable when a later start asks; -1 when there is none.
  [[nodiscard]] int listener() const noexcept { return listener_.get(); }
  // Why this process runs without the rule (no lock or no socket could be had), or none.
  [[nodiscard]] const std::optional<std::string>& unguarded_because() const noexcept {
    return unguarded_because_;
  }

  // The requests of every later start of this user waiting now, taken without blocking; each
  // is read as it comes and then answered.
  [[nodiscard]] std::vector<HandOverRequest> take_hand_overs();
  // Closes the socket while the lock stays held until the process ends: a later start that
  // comes meanwhile waits for the lock instead of handing over to a program that is ending.
  void stop_listening() noexcept;
  // Gives the home up at the end of the process, once nothing of it works on the home but
  // the removal of its own locked temporaries: the socket closes and the lock goes at once.
  // The kernel would drop the lock only with the process's last thread, and a thread that
  // waits on a share that hangs outlives the rest for as long as the share hangs.
  void release() noexcept;

 private:
  HomeInstance() = default;
  void listen(const std::filesystem::path& state_folder);

  core::UniqueFd folder_;
  core::UniqueFd lock_;
  core::UniqueFd listener_;
  std::optional<std::string> unguarded_because_;
};

}  // namespace lumra::services
