#pragma once

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lumra::testing_support {

// The X startup-notification messages ("new: …", "remove: ID=…") sent to the root window of
// this process's display while it lives, as a launcher hears them: each comes in pieces of
// 20 bytes, the first of type _NET_STARTUP_INFO_BEGIN, up to a zero byte.
class StartupMessages {
 public:
  StartupMessages() {
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(
        root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(nullptr, on_event, this);
  }
  ~StartupMessages() { gdk_window_remove_filter(nullptr, on_event, this); }
  StartupMessages(const StartupMessages&) = delete;
  StartupMessages& operator=(const StartupMessages&) = delete;

  [[nodiscard]] bool heard(const std::string& message) const {
    return std::ranges::find(messages_, message) != messages_.end();
  }
  [[nodiscard]] const std::vector<std::string>& messages() const { return messages_; }

 private:
  static GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<StartupMessages*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != ClientMessage || event->xclient.format != 8) return GDK_FILTER_CONTINUE;
    const Atom type = event->xclient.message_type;
    if (type == gdk_x11_get_xatom_by_name("_NET_STARTUP_INFO_BEGIN")) {
      self->current_.clear();
    } else if (type != gdk_x11_get_xatom_by_name("_NET_STARTUP_INFO")) {
      return GDK_FILTER_CONTINUE;
    }
    for (const char byte : event->xclient.data.b) {
      if (byte == '\0') {
        self->messages_.push_back(self->current_);
        self->current_.clear();
        break;
      }
      self->current_ += byte;
    }
    return GDK_FILTER_CONTINUE;
  }

  std::string current_;
  std::vector<std::string> messages_;
};

}  // namespace lumra::testing_support
