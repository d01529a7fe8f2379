#include "shell/page_api/image_plugin.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "lumra/core/engine/open_paths.h"
#include "shell/application.h"
#include "shell/command_table.h"
#include "shell/gobject.h"
#include "shell/page_api/chosen_files.h"
#include "shell/plugin_arguments.h"

namespace lumra::shell {
namespace {

constexpr std::string_view kModule = "image";

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
  if (bytes.size() < at + magic.size()) return false;
  return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// The GdkPixbuf loader for the bytes, chosen by their signature and never by GdkPixbuf's
// own guess, which would also pick loaders this program does not want to run.
const char* loader_type(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return "png";
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return "jpeg";
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return "gif";
  if (starts_with(bytes, "BM"sv)) return "bmp";
  if (starts_with(bytes, "\x00\x00\x01\x00"sv)) return "ico";
  return nullptr;
}

struct SizeCheck {
  bool too_large = false;
};

// Runs once the header is read, before any pixel is decoded.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  if (width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide) return;
  static_cast<SizeCheck*>(data)->too_large = true;
  // The loader has no way to stop; a 1 x 1 target keeps the rest of the work tiny.
  gdk_pixbuf_loader_set_size(loader, 1, 1);
}

std::string error_text(GError* error, std::string_view fallback) {
  std::string text = error != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

RgbaImage rgba_of(GdkPixbuf* decoded) {
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(pixbuf.get());
  image.height = gdk_pixbuf_get_height(pixbuf.get());
  const auto row_bytes = static_cast<std::size_t>(image.width) * 4;
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  image.pixels.reserve(row_bytes * static_cast<std::size_t>(image.height));
  for (int row = 0; row < image.height; ++row) {
    const guint8* start = pixels + stride * static_cast<std::size_t>(row);
    image.pixels.insert(image.pixels.end(), start, start + row_bytes);
  }
  return image;
}

Result<std::vector<std::uint8_t>, std::string> byte_array(const Invocation& invocation,
                                                          std::string_view key,
                                                          std::size_t max_bytes) {
  auto found = take_required(invocation, key);
  if (!found) return unexpected(found.error());
  const Json& value = **found;
  if (!value.is_array()) {
    return unexpected(argument_refusal(invocation, key, "expected an array of bytes"));
  }
  if (value.size() > max_bytes) {
    return unexpected(
        argument_refusal(invocation, key, "longer than " + std::to_string(max_bytes) + " bytes"));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const Json& byte : value) {
    if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) {
      return unexpected(argument_refusal(invocation, key, "expected an array of bytes"));
    }
    bytes.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
  }
  return bytes;
}

Result<std::vector<std::uint8_t>, std::string> read_image_file(const std::string& path) {
  if (!path.starts_with('/')) return unexpected("the image path must be absolute: " + path);
  auto file = core::open_regular_file(path);
  if (!file) return unexpected("cannot open " + path + ": " + file.error().message());
  struct stat status {};
  if (fstat(file->get(), &status) != 0) {
    return unexpected("cannot read " + path + ": " + std::strerror(errno));
  }
  if (static_cast<std::uint64_t>(status.st_size) > kMaxEncodedImageBytes) {
    return unexpected("the image file is larger than " + std::to_string(kMaxEncodedImageBytes) +
                      " bytes");
  }
  // One byte more than the size: a file that grew since fstat is noticed, not cut.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file->get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unexpected("cannot read " + path + ": " + std::strerror(errno));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxEncodedImageBytes) {
    return unexpected("the image file is larger than " + std::to_string(kMaxEncodedImageBytes) +
                      " bytes");
  }
  bytes.resize(filled);
  return bytes;
}

class ImagePlugin final : public Plugin {
 public:
  std::string_view name() const override { return kModule; }

  Result<void, ShellError> initialise(Application& app, const Json&) override {
    resources_ = app.state<ResourceTable>();
    if (!resources_)
      return unexpected(ShellError{ShellError::Kind::PluginFailed, "image: no resource table"});
    return {};
  }

  // Written by hand rather than generated: byte arguments are converted before they
  // travel and rgba() hands back a typed array, where a generated namespace passes
  // arguments and answers on as they are.
  std::string page_script() const override {
    return R"JS(if (window.NativeBridge) (function () {
  // Byte arrays travel as plain arrays of numbers; typed arrays would not survive JSON.
  function bytes(value) { return ArrayBuffer.isView(value) || value instanceof ArrayBuffer ? Array.from(new Uint8Array(value.buffer || value)) : value; }
  function call(command, args) { return NativeBridge.core.invoke('plugin:image|' + command, args); }
  // Images are resources: each call answers or takes a resource id (rid).
  NativeBridge.image = {
    new: function (rgba, width, height) { return call('new', { rgba: bytes(rgba), width: width, height: height }); },
    fromBytes: function (data) { return call('from_bytes', { bytes: bytes(data) }); },
    fromPath: function (path) { return call('from_path', { path: path }); },
    rgba: function (rid) { return call('rgba', { rid: rid }).then(function (v) { return new Uint8Array(v); }); },
    size: function (rid) { return call('size', { rid: rid }); }
  };
})();
)JS";
  }

  bool handle(std::string_view command, Invocation& invocation) override {
    static constexpr CommandRow<ImagePlugin> kCommands[] = {
        {"new", &ImagePlugin::from_rgba},       {"from_bytes", &ImagePlugin::from_bytes},
        {"from_path", &ImagePlugin::from_path}, {"rgba", &ImagePlugin::rgba},
        {"size", &ImagePlugin::size},
    };
    return dispatch_command(*this, kCommands, command, invocation);
  }

 private:
  Result<Json, std::string> keep(const Invocation& invocation,
                                 Result<RgbaImage, std::string> image) const {
    if (!image) return unexpected(image.error());
    const PageId page = caller_page(invocation);
    auto charge = resources_->charge(page, image->pixels.size());
    if (!charge) return unexpected(charge.error());
    auto rid = resources_->add(
        page, std::make_shared<ImageResource>(std::move(*image), std::move(*charge)));
    if (!rid) return unexpected(rid.error());
    return Json(*rid);
  }

  Result<Json, std::string> from_rgba(const Invocation& invocation) {
    auto width = take_unsigned(invocation, "width");
    if (!width) return unexpected(width.error());
    auto height = take_unsigned(invocation, "height");
    if (!height) return unexpected(height.error());
    if (*width == 0 || *height == 0 || *width > kMaxImageSide || *height > kMaxImageSide) {
      return unexpected("an image is 1 to " + std::to_string(kMaxImageSide) + " pixels on a side");
    }
    const std::size_t expected = *width * *height * 4;
    auto rgba = byte_array(invocation, "rgba", expected);
    if (!rgba) return unexpected(rgba.error());
    if (rgba->size() != expected) {
      return unexpected("the rgba data holds " + std::to_string(rgba->size()) + " bytes, not " +
                        std::to_string(expected) + " for " + std::to_string(*width) + " x " +
                        std::to_string(*height) + " pixels");
    }
    return keep(invocation,
                RgbaImage{static_cast<int>(*width), static_cast<int>(*height), std::move(*rgba)});
  }

  Result<Json, std::string> from_bytes(const Invocation& invocation) {
    auto bytes = byte_array(invocation, "bytes", kMaxEncodedImageBytes);
    if (!bytes) return unexpected(bytes.error());
    return keep(invocation, decode_image(*bytes));
  }

  Result<Json, std::string> from_path(const Invocation& invocation) {
    auto path = take_text(invocation, "path", 4096);
    if (!path) return unexpected(path.error());
    if (!page_may_read(invocation, *path)) return unexpected(std::string(kUnchosenFileText));
    auto bytes = read_image_file(*path);
    if (!bytes) return unexpected(bytes.error());
    return keep(invocation, decode_image(*bytes));
  }

  Result<Json, std::string> rgba(const Invocation& invocation) {
    return with_image(invocation, [](const RgbaImage& image) { return Json(image.pixels); });
  }

  Result<Json, std::string> size(const Invocation& invocation) {
    return with_image(invocation, [](const RgbaImage& image) {
      return Json{{"width", image.width}, {"height", image.height}};
    });
  }

  template <class Read>
  Result<Json, std::string> with_image(const Invocation& invocation, Read read) const {
    auto image = take_resource<ImageResource>(invocation, *resources_);
    if (!image) return unexpected(image.error());
    return read((*image)->image());
  }

  std::shared_ptr<ResourceTable> resources_;
};

}  // namespace

Result<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxEncodedImageBytes) {
    return unexpected("the image is larger than " + std::to_string(kMaxEncodedImageBytes) +
                      " bytes");
  }
  const char* type = loader_type(bytes);
  if (type == nullptr)
    return unexpected(std::string("unsupported image format: PNG, JPEG, GIF, BMP or ICO expected"));
  GError* error = nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(type, &error));
  if (!loader) return unexpected(error_text(error, "no image loader"));
  SizeCheck size;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &size);
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error) != FALSE;
  // Closed in every case: a loader left open complains when it goes.
  GError* close_error = nullptr;
  const bool closed =
      gdk_pixbuf_loader_close(loader.get(), written ? &close_error : nullptr) != FALSE;
  if (!written) return unexpected(error_text(error, "invalid image data"));
  if (!closed) return unexpected(error_text(close_error, "invalid image data"));
  if (size.too_large) {
    return unexpected("the image is larger than " + std::to_string(kMaxImageSide) + " x " +
                      std::to_string(kMaxImageSide) + " pixels");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) return unexpected(std::string("invalid image data"));
  return rgba_of(pixbuf);
}

std::unique_ptr<Plugin> make_image_plugin() {
  return std::make_unique<ImagePlugin>();
}

}  // namespace lumra::shell
