#pragma once

#include <functional>

namespace lumra::shell {

// The one way from any thread to the GTK main loop: the task runs there, in order of
// posting. Worker threads never touch GTK or WebKit themselves.
void post_to_main(std::function<void()> task);

}  // namespace lumra::shell
