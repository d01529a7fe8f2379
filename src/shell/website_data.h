#pragma once

#include <webkit2/webkit2.h>

#include "lumra/core/result.h"
#include "shell/shell_error.h"

namespace lumra::shell {

// A service worker that a page registers answers its origin's later loads itself, with
// whatever it chose to keep, and WebKit keeps it across runs: a page that was compromised
// once would outlive the service's fix. This drops every registration kept from earlier
// runs, waiting on the default main context until WebKit has done so. Call it before any
// page loads and before anything else is put on that context; cookies and local storage
// stay as they are.
[[nodiscard]] Result<void, ShellError> forget_service_workers(WebKitWebContext* context);

}  // namespace lumra::shell
