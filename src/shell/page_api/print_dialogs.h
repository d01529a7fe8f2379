#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/page_id.h"

namespace lumra::shell {

// The print dialogs pages asked for, one per window at most. Each is GTK's print dialog,
// run without a loop of its own: it belongs to the page's window, leaves the program's loop
// (and so its quit) free, and goes when its page leaves. The page's print() returns at
// once; what the user confirms is printed afterwards. Main thread only.
class PrintDialogs {
 public:
  PrintDialogs();

  // Shows the dialog for printing the page in `web_view` over `parent`, titled `title`; a page
  // whose window shows a print dialog already gets that one brought forward instead.
  void show(const PageId& page, GtkWindow* parent, WebKitWebView* web_view,
            const std::string& title);
  // Closes the page's dialog, if it has one, printing nothing.
  void close_for(const PageId& page);

 private:
  // By window label; shared with the dialogs' signals, which may come after this has gone.
  struct OpenDialogs;

  std::shared_ptr<OpenDialogs> open_;
};

}  // namespace lumra::shell
