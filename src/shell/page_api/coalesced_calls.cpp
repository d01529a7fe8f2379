#include "shell/page_api/coalesced_calls.h"

namespace lumra::shell {

CoalescedCalls::~CoalescedCalls() {
  // Calls still held are dropped unanswered, which rejects them.
  if (source_ != 0) g_source_remove(source_);
}

void CoalescedCalls::hold(Invocation invocation, Json answer) {
  held_.emplace_back(std::move(invocation), std::move(answer));
  // At the priority of the bridge's own messages, so a steady flood of calls cannot put
  // the work off for as long as it lasts.
  if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_turn, this, nullptr);
}

void CoalescedCalls::show_now() {
  if (source_ != 0) {
    g_source_remove(source_);
    source_ = 0;
  }
  show_();
  const std::vector<std::pair<Invocation, Json>> answered = std::exchange(held_, {});
  for (const auto& [invocation, answer] : answered) invocation.resolve(answer);
}

gboolean CoalescedCalls::on_turn(gpointer self) {
  auto* calls = static_cast<CoalescedCalls*>(self);
  calls->source_ = 0;
  calls->show_now();
  return G_SOURCE_REMOVE;
}

}  // namespace lumra::shell
