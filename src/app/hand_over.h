#pragma once

#include <glib.h>

#include <list>

#include "services/instance/home_instance.h"
#include "shell/application.h"

namespace lumra::app {

// The home's program as this process holds it: a later start for the same home brings the
// main window forward, with its launcher's token.
class HandOverWatch {
 public:
  explicit HandOverWatch(services::HomeInstance instance) : instance_(std::move(instance)) {}
  HandOverWatch(const HandOverWatch&) = delete;
  HandOverWatch& operator=(const HandOverWatch&) = delete;
  ~HandOverWatch();

  // Answers later starts on the main loop from now on. Main thread only.
  void watch(shell::Application& app);
  // The loop has ended: later starts wait for this process to end instead.
  void stop();
  // The process ends now: a later start takes the home at once, even while a thread of
  // this process still waits on a share.
  void release();

 private:
  // A later start's request being read on the main loop, until it is whole or late.
  struct Pending {
    HandOverWatch* watch;
    services::HandOverRequest request;
    guint reading = 0;
    guint deadline = 0;
  };

  static gboolean on_request(gint fd, GIOCondition condition, gpointer data);
  static gboolean on_request_data(gint fd, GIOCondition condition, gpointer data);
  static gboolean on_request_late(gpointer data);
  void follow(services::HandOverRequest request);
  // Answers the request and brings the main window forward with its tokens.
  void finish(Pending& pending);
  void drop(Pending& pending);

  services::HomeInstance instance_;
  shell::Application* app_ = nullptr;
  guint source_ = 0;
  std::list<Pending> pending_;
};

// Claims the program of the home named by HOME, before anything of the home is touched.
// Where another process of this user holds it, hands over to it and ends this process with
// 0; where it holds it but never answers, ends this process with 1 and the reason on
// standard error.
[[nodiscard]] services::HomeInstance claim_home_or_hand_over();

}  // namespace lumra::app
