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

}  // namespace

HandOverWatch::~HandOverWatch() {
  if (source_ != 0) g_source_remove(source_);
}

void HandOverWatch::watch(shell::Application& app) {
  if (instance_.listener() < 0 || source_ != 0) return;
  app_ = &app;
  source_ = g_unix_fd_add(instance_.listener(), G_IO_IN, on_request, this);
}

void HandOverWatch::stop() {
  if (source_ != 0) g_source_remove(std::exchange(source_, 0));
  instance_.stop_listening();
}

void HandOverWatch::release() {
  stop();
  instance_.release();
}

gboolean HandOverWatch::on_request(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<HandOverWatch*>(data);
  if (self->instance_.answer_hand_overs()) bring_main_window_forward(*self->app_);
  return G_SOURCE_CONTINUE;
}

services::HomeInstance claim_home_or_hand_over() {
  auto claimed = services::HomeInstance::claim(services::program_state_folder(std::getenv("HOME")),
                                               kOwnerPatience);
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
