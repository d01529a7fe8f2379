#include "app/hand_over.h"

#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include "app/handlers.h"
#include "services/fs/home_folder.h"

namespace lumra::app {
namespace {

// Longer than a program takes to start up to its loop, or to quit: a later start that
// comes meanwhile waits for it to answer or to end.
constexpr std::chrono::seconds kOwnerPatience{20};
// How long a later start's request may take to come whole; one of an earlier release sends
// none, and is answered when this is over.
constexpr guint kRequestPatienceMs = 1000;
// Requests read at once at most; more are answered as they come, without their tokens.
constexpr std::size_t kMaxPendingRequests = 16;

}  // namespace

HandOverWatch::~HandOverWatch() {
  if (source_ != 0) g_source_remove(source_);
  while (!pending_.empty()) drop(pending_.front());
}

void HandOverWatch::watch(shell::Application& app) {
  if (instance_.listener() < 0 || source_ != 0) return;
  app_ = &app;
  source_ = g_unix_fd_add(instance_.listener(), G_IO_IN, on_request, this);
}

void HandOverWatch::stop() {
  if (source_ != 0) g_source_remove(std::exchange(source_, 0));
  // Left unanswered, these later starts wait for this process to end instead.
  while (!pending_.empty()) drop(pending_.front());
  instance_.stop_listening();
}

void HandOverWatch::release() {
  stop();
  instance_.release();
}

gboolean HandOverWatch::on_request(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<HandOverWatch*>(data);
  for (services::HandOverRequest& request : self->instance_.take_hand_overs())
    self->follow(std::move(request));
  return G_SOURCE_CONTINUE;
}

void HandOverWatch::follow(services::HandOverRequest request) {
  Pending& pending = pending_.emplace_back(Pending{this, std::move(request)});
  if (pending.request.read_more() || pending_.size() > kMaxPendingRequests) {
    finish(pending);
    return;
  }
  pending.reading =
      g_unix_fd_add(pending.request.fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    on_request_data, &pending);
  pending.deadline = g_timeout_add(kRequestPatienceMs, on_request_late, &pending);
}

gboolean HandOverWatch::on_request_data(gint, GIOCondition, gpointer data) {
  auto& pending = *static_cast<Pending*>(data);
  if (!pending.request.read_more()) return G_SOURCE_CONTINUE;
  pending.reading = 0;
  pending.watch->finish(pending);
  return G_SOURCE_REMOVE;
}

gboolean HandOverWatch::on_request_late(gpointer data) {
  auto& pending = *static_cast<Pending*>(data);
  pending.deadline = 0;
  pending.watch->finish(pending);
  return G_SOURCE_REMOVE;
}

void HandOverWatch::finish(Pending& pending) {
  pending.request.answer();
  const services::LaunchTokens tokens = pending.request.tokens();
  drop(pending);
  bring_main_window_forward(*app_, tokens);
}

void HandOverWatch::drop(Pending& pending) {
  if (pending.reading != 0) g_source_remove(pending.reading);
  if (pending.deadline != 0) g_source_remove(pending.deadline);
  pending_.remove_if([&](const Pending& other) { return &other == &pending; });
}

services::HomeInstance claim_home_or_hand_over() {
  auto claimed =
      services::HomeInstance::claim(services::program_state_folder(std::getenv("HOME")),
                                    kOwnerPatience, services::launch_tokens_of_this_process());
  if (!claimed) std::fprintf(stderr, "%s\n", claimed.error().c_str());
  if (!claimed || std::holds_alternative<services::HandedOver>(*claimed)) {
    std::fflush(nullptr);
    _exit(claimed ? 0 : 1);
  }
  auto& instance = std::get<services::HomeInstance>(*claimed);
  if (const auto& why = instance.unguarded_because()) {
    std::fprintf(stderr, "Lumra Desktop runs without the check for a second start: %s\n",
                 why->c_str());
  }
  return std::move(instance);
}

}  // namespace lumra::app
