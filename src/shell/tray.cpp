/*
 * Opens an AppIndicator library on first use and resolves five functions from it, caching the
 * outcome, success or failure, for the whole process. `Indicator::create` takes the session bus
 * and makes the indicator through those functions; the setters forward to them. Icons reach the
 * indicator only as file paths. `TrayIconFile::write` checks the RGBA buffer, encodes it as PNG
 * into a new private temporary folder, and asks `wanted` before each piece. `show_icon` keeps that
 * file alive for as long as the indicator names it, and the destructor drops the indicator before
 * the file.
 */
#include "shell/tray.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gunixoutputstream.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/gobject.h"

namespace lumra::shell {
namespace {

// The few AppIndicator entry points the tray needs, as the library declares them.
struct IndicatorApi {
  using New = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
  using SetStatus = void (*)(GObject* indicator, int status);
  using SetMenu = void (*)(GObject* indicator, GtkMenu* menu);
  using SetIconFull = void (*)(GObject* indicator, const gchar* icon_name,
                               const gchar* description);
  using SetTitle = void (*)(GObject* indicator, const gchar* title);

  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusPassive = 0;
  static constexpr int kStatusActive = 1;

  void* library = nullptr;
  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetTitle set_title = nullptr;
};

template <class F>
F symbol(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

Result<IndicatorApi, ShellError> load_indicator_api() {
  IndicatorApi api;
  // The first name that opens is kept; RTLD_LOCAL keeps its symbols out of the global namespace,
  // so they are reached only through `dlsym` below.
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    api.library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (api.library != nullptr) break;
  }
  if (api.library == nullptr) {
    return unexpected(
        ShellError{ShellError::Kind::TrayUnavailable,
                   "neither libayatana-appindicator3 nor libappindicator3 could be loaded"});
  }
  api.create = symbol<IndicatorApi::New>(api.library, "app_indicator_new");
  api.set_status = symbol<IndicatorApi::SetStatus>(api.library, "app_indicator_set_status");
  api.set_menu = symbol<IndicatorApi::SetMenu>(api.library, "app_indicator_set_menu");
  api.set_icon_full = symbol<IndicatorApi::SetIconFull>(api.library, "app_indicator_set_icon_full");
  api.set_title = symbol<IndicatorApi::SetTitle>(api.library, "app_indicator_set_title");
  // Any missing function fails the whole load, so later calls use the pointers without checking
  // for null.
  if (api.create == nullptr || api.set_status == nullptr || api.set_menu == nullptr ||
      api.set_icon_full == nullptr || api.set_title == nullptr) {
    return unexpected(ShellError{ShellError::Kind::TrayUnavailable,
                                 "the AppIndicator library lacks a needed function"});
  }
  return api;
}

}  // namespace

struct Indicator::Parts {
  IndicatorApi api;
  // Held for as long as the indicator lives, so the library finds it had.
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<GObject> object;
  // Outlives the indicator that names it.
  std::shared_ptr<const TrayIconFile> icon_file;
  std::string description;
  // Shown in place of no menu: the library refuses to take a menu away.
  GObjectPtr<GtkWidget> empty_menu;
};

std::string readable_tray_id(std::string_view id) {
  std::string readable;
  for (const char c : id) {
    // Only the original `c` is tested below, so a lowered capital is not added twice; anything
    // that is not an ASCII letter or digit is dropped. "LUMRA tray " becomes "lumratray".
    if (c >= 'A' && c <= 'Z') readable += static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) readable += c;
  }
  return readable;
}

bool tray_id_imitates(std::string_view id, std::string_view reserved) {
  // "Lumra-Tray-2" against "lumra-tray" compares "lumratray2" with "lumratray", which is a prefix,
  // so it imitates.
  return readable_tray_id(id).starts_with(readable_tray_id(reserved));
}

Indicator::Indicator(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Members are destroyed in reverse order, which would release `icon_file` while `object` still
// names it.
Indicator::~Indicator() {
  // The indicator goes before the icon file it names.
  if (parts_) parts_->object.reset();
}

namespace {

const Result<IndicatorApi, ShellError>& indicator_api() {
  // A function-local static loads once, even with several threads; a failure is cached as well, so
  // a missing library is not tried again.
  static const Result<IndicatorApi, ShellError> api = load_indicator_api();
  return api;
}

}  // namespace

Result<void, ShellError> Indicator::library_loaded() {
  if (const auto& api = indicator_api(); !api) return unexpected(api.error());
  return {};
}

Result<std::unique_ptr<Indicator>, ShellError> Indicator::create(const std::string& id) {
  const auto& api = indicator_api();
  if (!api) return unexpected(api.error());
  auto parts = std::make_unique<Parts>();
  parts->api = *api;
  // The library asks for the session bus and watches for the tray host side by side, and
  // when the host is seen before the bus is had it never registers with it (GLib then logs
  // that g_dbus_proxy_new got no connection). A bus this process already has answers the
  // library's request first in almost every run; the tray checks the rest.
  GError* error = nullptr;
  parts->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!parts->bus) {
    std::string reason = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return unexpected(ShellError{ShellError::Kind::TrayIconFailed,
                                 "the session bus cannot be reached: " + reason});
  }
  // Made with an empty icon name, so it has no icon until `show_icon` gives it one.
  parts->object.reset(api->create(id.c_str(), "", IndicatorApi::kCategoryApplicationStatus));
  if (!parts->object)
    return unexpected(ShellError{ShellError::Kind::TrayIconFailed, "app_indicator_new failed"});
  // Uses `new` because the constructor is private and `make_unique` cannot reach it.
  return std::unique_ptr<Indicator>(new Indicator(std::move(parts)));
}

GObject* Indicator::object() const {
  return parts_->object.get();
}

namespace {

constexpr const char* kIconUnwantedText = "the tray icon is no longer wanted";

// Where the PNG saver's pieces go.
struct PngSink {
  GOutputStream* file;
  const std::function<bool()>* wanted;
};

gboolean write_png_piece(const gchar* bytes, gsize size, GError** error, gpointer data) {
  const auto* sink = static_cast<PngSink*>(data);
  // Returning FALSE with G_IO_ERROR_CANCELLED stops `gdk_pixbuf_save_to_callback`; `write` looks
  // for that code to report `kIconUnwantedText`.
  if (!(*sink->wanted)()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, kIconUnwantedText);
    return FALSE;
  }
  return g_output_stream_write_all(sink->file, bytes, size, nullptr, nullptr, error);
}

}  // namespace

Result<std::shared_ptr<const TrayIconFile>, std::string> TrayIconFile::write(
    const RgbaImage& icon, const std::function<bool()>& wanted) {
  // Multiplied in size_t so large sizes do not overflow int: a 16×16 icon needs 16·16·4 = 1024
  // bytes.
  const std::size_t expected =
      static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  if (icon.width <= 0 || icon.height <= 0 || icon.pixels.size() != expected)
    return unexpected(std::string("the tray icon's pixels do not match its size"));
  // Asked before making the folder, so an unwanted icon costs no disk work.
  if (!wanted()) return unexpected(std::string(kIconUnwantedText));
  auto folder = core::TemporaryFolder::make_in(core::temp_directory(), kTrayFolderPrefix);
  if (!folder) {
    return unexpected("cannot make a folder for the tray icon: " +
                      std::string(std::strerror(folder.error())));
  }
  std::string path = (folder->path() / "lumra-tray.png").string();
  // O_EXCL and O_NOFOLLOW require a new, non-symlink file in the fresh folder, and 0600 limits it
  // to the user.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected("cannot write the tray icon: " + std::string(std::strerror(errno)));
  // With TRUE, the stream closes `fd` when it is closed or finalised, so each return path below
  // also closes the descriptor.
  GObjectPtr<GOutputStream> file(g_unix_output_stream_new(fd, TRUE));
  // Wraps `icon.pixels` without copying and with no destroy function: a row is width·4 bytes, 8
  // bits per channel, with alpha. The pixbuf dies before this function returns, while `icon` is
  // still alive.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB,
                                                        TRUE, 8, icon.width, icon.height,
                                                        icon.width * 4, nullptr, nullptr));
  PngSink sink{file.get(), &wanted};
  GError* error = nullptr;
  // `&&` closes the stream only after a successful encode; a failed close also counts as not
  // saved.
  const bool saved = gdk_pixbuf_save_to_callback(pixbuf.get(), write_png_piece, &sink, "png",
                                                 &error, nullptr) != FALSE &&
                     g_output_stream_close(file.get(), nullptr, &error) != FALSE;
  if (!saved) {
    // `g_error_matches` gives false for a null error, which then falls to "unknown error".
    const bool unwanted = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    std::string reason = unwanted
                             ? kIconUnwantedText
                             : "cannot write the tray icon: " +
                                   std::string(error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    // The folder goes, with whatever part of the file was written.
    return unexpected(std::move(reason));
  }
  // The folder moves into the file object, so it is removed only when the last shared pointer
  // goes.
  return std::shared_ptr<const TrayIconFile>(new TrayIconFile(std::move(*folder), std::move(path)));
}

void Indicator::set_icon(const std::optional<RgbaImage>& icon) {
  std::shared_ptr<const TrayIconFile> file;
  if (icon) {
    // A failed write is dropped: `file` stays null and the icon is cleared.
    if (auto written = TrayIconFile::write(*icon)) file = std::move(*written);
  }
  show_icon(std::move(file));
}

void Indicator::show_icon(std::shared_ptr<const TrayIconFile> file) {
  // An empty path clears the icon. The new file is stored only after the library has it, so the
  // old file lives until the indicator stops naming it.
  const std::string path = file ? file->path() : std::string();
  parts_->api.set_icon_full(object(), path.c_str(), parts_->description.c_str());
  parts_->icon_file = std::move(file);
}

void Indicator::set_tooltip(const std::string& tooltip) {
  parts_->description = tooltip;
  // `set_icon_full` sets the icon and its description together, so the current path is sent again
  // with the new text.
  const std::string path = parts_->icon_file ? parts_->icon_file->path() : std::string();
  parts_->api.set_icon_full(object(), path.c_str(), tooltip.c_str());
}

void Indicator::set_title(const std::string& title) {
  parts_->api.set_title(object(), title.c_str());
}

void Indicator::set_menu(GtkMenu* menu) {
  if (menu == nullptr) {
    // Made once and sunk so the pointer owns it; later null menus reuse the same widget.
    if (!parts_->empty_menu)
      parts_->empty_menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    menu = GTK_MENU(parts_->empty_menu.get());
  }
  parts_->api.set_menu(object(), menu);
}

void Indicator::set_visible(bool visible) {
  parts_->api.set_status(object(),
                         visible ? IndicatorApi::kStatusActive : IndicatorApi::kStatusPassive);
}

}  // namespace lumra::shell
