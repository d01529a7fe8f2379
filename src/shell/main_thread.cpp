#include "shell/main_thread.h"

#include <glib.h>
#include <unistd.h>

#include <utility>

namespace lumra::shell {
namespace {

gboolean run_posted_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> task) {
  GMainContext* main = g_main_context_default();
  auto* owned = new std::function<void()>(std::move(task));
  // On the main thread, the process's first, the task runs at once, as
  // g_main_context_invoke would run it there. Not on any other thread: there
  // g_main_context_invoke takes the main context whenever the main loop is between two
  // turns and runs the task on the calling thread, while the main loop waits for it.
  if (::gettid() == ::getpid()) {
    g_main_context_invoke_full(main, G_PRIORITY_DEFAULT, run_posted_task, owned, free_posted_task);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted_task, owned, free_posted_task);
  g_source_attach(source, main);
  g_source_unref(source);
}

}  // namespace lumra::shell
