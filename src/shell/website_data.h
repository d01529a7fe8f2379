#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "shell/shell_error.h"

namespace lumra::shell {

// A service worker that a page registers answers its origin's later loads itself, with
// whatever it chose to keep, and WebKit keeps it across runs: a page that was compromised
// once would outlive the service's fix. This drops every registration kept from earlier
// runs (cookies and local storage stay as they are). WebKit's network process is busy
// while it clears, and a new web view's first load waits for that process, so the clearing
// starts once one of the program's own pages (which run no workers) has been drawn, or at
// once when a remote page is asked for first; a remote page's load waits until it is done.
class ServiceWorkerClearing {
 public:
  using FailureHandler = std::function<void(const ShellError&)>;

  // A clearing of the context's data, not started yet. WebKit answers on the default main
  // context; a failure refuses every remote load for good and is then handed to
  // `on_failure`.
  [[nodiscard]] static std::shared_ptr<ServiceWorkerClearing> prepare(WebKitWebContext* context,
                                                                      FailureHandler on_failure);

  // Starts the clearing unless it has started. The context must have a web view by then:
  // WebKitGTK (2.50) crashes when data is cleared through a context that has never had one.
  void start();

  // Takes a navigation to a remote address until the clearing has ended, starting it if it
  // has not started, then lets it go on, or refuses it when the clearing failed; false
  // once it has succeeded, when the navigation need not wait.
  [[nodiscard]] bool hold(WebKitPolicyDecision* decision);

  // Where it stands, shared with WebKit's answer and the bound.
  struct State;

 private:
  ServiceWorkerClearing(WebKitWebContext* context, std::shared_ptr<State> state)
      : context_(context), state_(std::move(state)) {}

  // The application's, which outlives this.
  WebKitWebContext* context_;
  std::shared_ptr<State> state_;
};

}  // namespace lumra::shell
