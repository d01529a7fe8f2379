#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "shell/shell_error.h"

namespace lumra::shell {

// A service worker that a page registers answers its origin's later loads itself, with
// whatever it chose to keep, and WebKit keeps it across runs: a page that was compromised
// once would outlive the service's fix. This drops every registration kept from earlier
// runs (cookies and local storage stay as they are) while the program's own pages, which
// run no workers, load at once; a remote page's load waits until the clearing is done.
class ServiceWorkerClearing {
 public:
  using FailureHandler = std::function<void(const ShellError&)>;

  // Starts the clearing on the context's data. WebKit answers on the default main context;
  // a failure refuses every remote load for good and is then handed to `on_failure`.
  [[nodiscard]] static std::shared_ptr<ServiceWorkerClearing> start(WebKitWebContext* context,
                                                                    FailureHandler on_failure);

  // Takes a navigation to a remote address until the clearing has ended, then lets it go
  // on, or refuses it when the clearing failed; false once it has succeeded, when the
  // navigation need not wait.
  [[nodiscard]] bool hold(WebKitPolicyDecision* decision);

  // Where it stands, shared with WebKit's answer and the bound.
  struct State;

 private:
  explicit ServiceWorkerClearing(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace lumra::shell
