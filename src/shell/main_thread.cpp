#include "shell/main_thread.h"

#include <glib.h>

#include <utility>

namespace lumra::shell {
namespace {

gboolean run_posted_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted_task,
                             new std::function<void()>(std::move(task)), free_posted_task);
}

}  // namespace lumra::shell
