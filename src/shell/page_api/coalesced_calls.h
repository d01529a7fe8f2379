#pragma once

#include <glib.h>

#include <functional>
#include <utility>
#include <vector>

#include "shell/invocation.h"
#include "shell/json.h"

namespace lumra::shell {

// Calls of which only the latest's work shows, such as swapping the menu a tray icon or a
// window shows: each call records what it wants at once, in the order the calls came, and
// waits here; the next turn of the main loop does the work once for all of them and then
// answers each with the answer it was given. Hundreds of swaps of a large menu that
// arrive together then cost the main loop one swap, not hundreds back to back. Main
// thread only.
class CoalescedCalls {
 public:
  // `show` makes what is shown match what the calls recorded.
  explicit CoalescedCalls(std::function<void()> show) : show_(std::move(show)) {}
  ~CoalescedCalls();
  CoalescedCalls(const CoalescedCalls&) = delete;
  CoalescedCalls& operator=(const CoalescedCalls&) = delete;

  // Answers the call with `answer` once its work is shown.
  void hold(Invocation invocation, Json answer);
  // Shows what is wanted now, and answers every call held.
  void show_now();

 private:
  static gboolean on_turn(gpointer self);

  std::function<void()> show_;
  std::vector<std::pair<Invocation, Json>> held_;
  guint source_ = 0;
};

}  // namespace lumra::shell
