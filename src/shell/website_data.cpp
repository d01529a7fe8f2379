#include "shell/website_data.h"

#include <memory>
#include <string>

namespace lumra::shell {
namespace {

// WebKit's network process answers within moments; a start-up that never hears from it
// ends with an error instead of waiting for good.
constexpr guint kClearingBoundSeconds = 30;

// Shared with the callbacks, which may outlive the wait when WebKit answers after the
// bound.
struct Clearing {
  bool done = false;
  std::string error;
};

void on_cleared(GObject* manager, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::shared_ptr<Clearing>> clearing(
      static_cast<std::shared_ptr<Clearing>*>(data));
  GError* error = nullptr;
  if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result,
                                               &error) == FALSE) {
    (*clearing)->error = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
  }
  (*clearing)->done = true;
}

}  // namespace

Result<void, ShellError> forget_service_workers(WebKitWebContext* context) {
  // WebKitGTK (2.50) crashes when data is cleared through a context that has never had a
  // web view: its data store is tied to a network process only once a web view is made.
  // One made and dropped at once, before it has loaded anything, is enough.
  GtkWidget* primer = webkit_web_view_new_with_context(context);
  g_object_ref_sink(primer);
  gtk_widget_destroy(primer);
  g_object_unref(primer);

  auto clearing = std::make_shared<Clearing>();
  webkit_website_data_manager_clear(webkit_web_context_get_website_data_manager(context),
                                    WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS, 0, nullptr,
                                    on_cleared, new std::shared_ptr<Clearing>(clearing));
  bool timed_out = false;
  const guint bound = g_timeout_add_seconds(
      kClearingBoundSeconds,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!clearing->done && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(bound);
  if (!clearing->done) {
    return unexpected(ShellError{
        ShellError::Kind::WebsiteDataFailed,
        "WebKit did not answer within " + std::to_string(kClearingBoundSeconds) + " seconds"});
  }
  if (!clearing->error.empty())
    return unexpected(ShellError{ShellError::Kind::WebsiteDataFailed, clearing->error});
  return {};
}

}  // namespace lumra::shell
