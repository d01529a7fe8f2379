/*
 * Runs the one-time clearing of service-worker registrations and holds remote navigations until it
 * ends. State is shared through heap copies of a shared_ptr handed to WebKit's completion callback
 * and to the timeout source. Whichever fires first ends the clearing; the other then finds the
 * stage no longer Pending. hold queues decisions and starts the clearing, and start registers the
 * bound before asking the data manager to clear. end lets every held decision go on success or
 * ignores it on failure.
 */
#include "shell/website_data.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/gobject.h"

namespace lumra::shell {
namespace {

// WebKit's network process answers within moments; one that never answers fails the
// clearing instead of holding remote pages for good.
constexpr guint kClearingBoundSeconds = 30;

}  // namespace

// WebKit's answer and the bound may come after the application has gone.
struct ServiceWorkerClearing::State {
  enum class Stage { Pending, Done, Failed };

  Stage stage = Stage::Pending;
  bool started = false;
  std::vector<GObjectPtr<WebKitPolicyDecision>> held;
  FailureHandler on_failure;
  guint bound = 0;

  // Only the first call has an effect. Taking held by exchange leaves it empty, and on_failure
  // runs only after every queued navigation has been refused.
  void end(std::optional<ShellError> failure) {
    if (stage != Stage::Pending) return;
    stage = failure ? Stage::Failed : Stage::Done;
    // Zeroing bound as it is removed stops the source from being removed twice.
    if (bound != 0) g_source_remove(std::exchange(bound, 0));
    for (const GObjectPtr<WebKitPolicyDecision>& decision : std::exchange(held, {})) {
      if (failure) {
        webkit_policy_decision_ignore(decision.get());
      } else {
        webkit_policy_decision_use(decision.get());
      }
    }
    if (failure && on_failure) on_failure(*failure);
  }
};

namespace {

using SharedState = std::shared_ptr<ServiceWorkerClearing::State>;

void on_cleared(GObject* manager, GAsyncResult* result, gpointer data) {
  // Takes back the heap copy made in start, so it is deleted when the callback returns on either
  // path.
  const std::unique_ptr<SharedState> state(static_cast<SharedState*>(data));
  GError* error = nullptr;
  if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result,
                                               &error) != FALSE) {
    (*state)->end(std::nullopt);
    return;
  }
  // A failure may come without a GError, hence the fallback text.
  std::string detail = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  (*state)->end(ShellError{ShellError::Kind::WebsiteDataFailed, std::move(detail)});
}

gboolean on_bound_reached(gpointer data) {
  SharedState& state = *static_cast<SharedState*>(data);
  // Returning G_SOURCE_REMOVE removes the source itself, so bound is cleared first to stop end
  // from removing it again. The destroy notify given in start frees the shared copy.
  state->bound = 0;
  state->end(ShellError{
      ShellError::Kind::WebsiteDataFailed,
      "WebKit did not answer within " + std::to_string(kClearingBoundSeconds) + " seconds"});
  return G_SOURCE_REMOVE;
}

}  // namespace

std::shared_ptr<ServiceWorkerClearing> ServiceWorkerClearing::prepare(WebKitWebContext* context,
                                                                      FailureHandler on_failure) {
  auto state = std::make_shared<State>();
  state->on_failure = std::move(on_failure);
  return std::shared_ptr<ServiceWorkerClearing>(
      new ServiceWorkerClearing(context, std::move(state)));
}

void ServiceWorkerClearing::start() {
  if (state_->started) return;
  state_->started = true;
  state_->bound = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kClearingBoundSeconds, on_bound_reached, new SharedState(state_),
      [](gpointer owned) { delete static_cast<SharedState*>(owned); });
  webkit_website_data_manager_clear(webkit_web_context_get_website_data_manager(context_),
                                    WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS, 0, nullptr,
                                    on_cleared, new SharedState(state_));
}

bool ServiceWorkerClearing::hold(WebKitPolicyDecision* decision) {
  switch (state_->stage) {
    case State::Stage::Done:
      return false;
    case State::Stage::Failed:
      webkit_policy_decision_ignore(decision);
      return true;
    case State::Stage::Pending:
      // The decision is reffed so it outlives WebKit's signal handler until end releases it.
      state_->held.emplace_back(WEBKIT_POLICY_DECISION(g_object_ref(decision)));
      start();
      return true;
  }
  // Reached only for a stage value outside the enum.
  return false;
}

}  // namespace lumra::shell
