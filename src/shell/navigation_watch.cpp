#include "shell/navigation_watch.h"

#include <optional>
#include <utility>

#include "shell/gobject.h"

namespace lumra::shell {
namespace {

// How long a web process may go without answering before it counts as hung. A page that
// keeps the program's navigation waiting longer is not worth keeping.
constexpr gint64 kAnswerWithin = 5 * G_USEC_PER_SEC;
constexpr guint kAskEveryMs = 1000;
// A navigation that neither commits nor hangs by then (a slow server, a load that was
// cancelled) is no longer watched.
constexpr gint64 kWatchFor = 60 * G_USEC_PER_SEC;
// A world of its own: the page's script can neither see nor change the question.
constexpr const char* kWatchWorld = "lumra-navigation-watch";

}  // namespace

struct NavigationWatch::State {
  WebKitWebView* web_view;
  std::string url;
  guint ticker = 0;
  gint64 started_at = 0;
  // When the unanswered question went out; none while none is out.
  std::optional<gint64> asked_at;
  // Ends the question of a watch that stopped: its answer must not count for the next.
  GObjectPtr<GCancellable> question;

  void stop() {
    if (ticker != 0) g_source_remove(ticker);
    ticker = 0;
    if (question) g_cancellable_cancel(question.get());
    question.reset();
    asked_at.reset();
  }

  static gboolean tick(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<State>*>(data);
    const gint64 now = g_get_monotonic_time();
    if (self->asked_at && now - *self->asked_at >= kAnswerWithin) {
      self->reload_in_fresh_process();
      return G_SOURCE_REMOVE;
    }
    if (now - self->started_at >= kWatchFor) {
      self->ticker = 0;
      self->stop();
      return G_SOURCE_REMOVE;
    }
    if (!self->asked_at) self->ask(self);
    return G_SOURCE_CONTINUE;
  }

  void ask(const std::shared_ptr<State>& self) {
    asked_at = g_get_monotonic_time();
    question.reset(g_cancellable_new());
    webkit_web_view_evaluate_javascript(web_view, "0", -1, kWatchWorld, nullptr, question.get(),
                                        on_answer, new std::weak_ptr<State>(self));
  }

  // Any answer counts, an error too: the web process is there to give it.
  static void on_answer(GObject* web_view, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::weak_ptr<State>> owner(static_cast<std::weak_ptr<State>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(web_view), result, &error);
    if (value != nullptr) g_object_unref(value);
    const bool cancelled =
        error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error != nullptr) g_error_free(error);
    const std::shared_ptr<State> self = owner->lock();
    if (!self || cancelled) return;
    self->asked_at.reset();
    self->question.reset();
  }

  // The tick source goes when the tick returns.
  void reload_in_fresh_process() {
    ticker = 0;
    stop();
    webkit_web_view_terminate_web_process(web_view);
    webkit_web_view_load_uri(web_view, url.c_str());
  }
};

NavigationWatch::NavigationWatch(WebKitWebView* web_view)
    : state_(std::make_shared<State>(State{web_view, {}, 0, 0, std::nullopt, nullptr})) {}

NavigationWatch::~NavigationWatch() {
  state_->stop();
}

void NavigationWatch::start(std::string url) {
  state_->stop();
  state_->url = std::move(url);
  state_->started_at = g_get_monotonic_time();
  state_->ticker = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kAskEveryMs, State::tick, new std::shared_ptr<State>(state_),
      [](gpointer owned) { delete static_cast<std::shared_ptr<State>*>(owned); });
}

void NavigationWatch::stop() {
  state_->stop();
}

}  // namespace lumra::shell
