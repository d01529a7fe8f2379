#include "shell/page_api/image_plugin.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <semaphore>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lumra/core/engine/open_paths.h"
#include "lumra/core/text/base64.h"
#include "shell/application.h"
#include "shell/command_table.h"
#include "shell/gobject.h"
#include "shell/main_thread.h"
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

// What the loader's header said, and what the admission made of it.
struct Header {
  const ImageAdmission* admit;
  int width = 0;
  int height = 0;
  std::optional<MemoryCharge> charge;
  std::optional<std::string> refusal;
};

// Runs once the header is read, before any pixel is decoded.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* header = static_cast<Header*>(data);
  if (header->charge || header->refusal) return;
  if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) {
    header->refusal = "the image is larger than " + std::to_string(kMaxImageSide) + " x " +
                      std::to_string(kMaxImageSide) + " pixels";
  } else if (auto charge = (*header->admit)(width, height)) {
    header->width = width;
    header->height = height;
    header->charge = std::move(*charge);
  } else {
    header->refusal = std::move(charge.error());
  }
  // The loader has no way to stop; a 1 x 1 target keeps what it still does tiny.
  if (header->refusal) gdk_pixbuf_loader_set_size(loader, 1, 1);
}

// Hands the bytes to the loader a little at a time until it has read the header, so that
// an image refused there is not decoded, and the rest at once when it is admitted.
bool feed(GdkPixbufLoader* loader, std::span<const std::uint8_t> bytes, const Header& header,
          GError** error) {
  std::size_t step = 4096;
  while (!bytes.empty() && !header.refusal) {
    const std::size_t size = header.charge ? bytes.size() : std::min(step, bytes.size());
    if (gdk_pixbuf_loader_write(loader, bytes.data(), size, error) == FALSE) return false;
    bytes = bytes.subspan(size);
    step *= 2;
  }
  return true;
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

Result<Json, std::string> keep(ResourceTable& resources, const PageId& page,
                               Result<std::shared_ptr<ImageResource>, std::string> image) {
  if (!image) return unexpected(image.error());
  auto rid = resources.add(page, std::move(*image));
  if (!rid) return unexpected(rid.error());
  return Json(*rid);
}

// Charged to the page from the image's header, before its pixels are decoded.
Result<Json, std::string> decode_and_keep(ResourceTable& resources, const PageId& page,
                                          std::span<const std::uint8_t> bytes) {
  const ImageAdmission admit = [&](int width, int height) {
    return resources.charge(page,
                            static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  };
  return keep(resources, page, decode_image(bytes, admit));
}

// The image calls of every page that work at once; the others wait holding only their
// arguments. Never destroyed: a detached thread may still wait here as the process ends.
std::counting_semaphore<>& image_workers() {
  static auto* workers = new std::counting_semaphore<>(2);
  return *workers;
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
  // travel and rgba() turns its base64 answer into a typed array, where a generated
  // namespace passes arguments and answers on as they are.
  std::string page_script() const override {
    return R"JS(if (window.NativeBridge) (function () {
  // Byte arrays travel as plain arrays of numbers; typed arrays would not survive JSON.
  function bytes(value) { return ArrayBuffer.isView(value) || value instanceof ArrayBuffer ? Array.from(new Uint8Array(value.buffer || value)) : value; }
  function call(command, args) { return NativeBridge.core.invoke('plugin:image|' + command, args); }
  function fromBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    var binary = atob(text);
    var pixels = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; ++i) pixels[i] = binary.charCodeAt(i);
    return pixels;
  }
  // Images are resources: each call answers or takes a resource id (rid).
  NativeBridge.image = {
    new: function (rgba, width, height) { return call('new', { rgba: bytes(rgba), width: width, height: height }); },
    fromBytes: function (data) { return call('from_bytes', { bytes: bytes(data) }); },
    fromPath: function (path) { return call('from_path', { path: path }); },
    rgba: function (rid) { return call('rgba', { rid: rid }).then(fromBase64); },
    size: function (rid) { return call('size', { rid: rid }); }
  };
})();
)JS";
  }

  bool handle(std::string_view command, Invocation& invocation) override {
    static constexpr CommandRow<ImagePlugin> kCommands[] = {
        {"new", &ImagePlugin::from_rgba},
        {"size", &ImagePlugin::size},
    };
    if (command == "from_bytes") {
      from_bytes(std::move(invocation));
    } else if (command == "from_path") {
      from_path(std::move(invocation));
    } else if (command == "rgba") {
      rgba(std::move(invocation));
    } else {
      return dispatch_command(*this, kCommands, command, invocation);
    }
    return true;
  }

 private:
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
    const PageId page = caller_page(invocation);
    auto charge = resources_->charge(page, rgba->size());
    if (!charge) return unexpected(charge.error());
    return keep(
        *resources_, page,
        std::make_shared<ImageResource>(
            RgbaImage{static_cast<int>(*width), static_cast<int>(*height), std::move(*rgba)},
            std::move(*charge)));
  }

  void from_bytes(Invocation invocation) const {
    auto bytes = byte_array(invocation, "bytes", kMaxEncodedImageBytes);
    if (!bytes) return invocation.reject(bytes.error());
    run_image_call(resources_, std::move(invocation),
                   [resources = resources_, bytes = std::move(*bytes)](const PageId& page) {
                     return decode_and_keep(*resources, page, bytes);
                   });
  }

  void from_path(Invocation invocation) const {
    auto path = take_text(invocation, "path", 4096);
    if (!path) return invocation.reject(path.error());
    if (!page_may_read(invocation, *path)) return invocation.reject(kUnchosenFileText);
    // The file may sit on a slow file system: it is read off the main thread as well.
    run_image_call(resources_, std::move(invocation),
                   [resources = resources_, path = std::move(*path)](const PageId& page) {
                     auto bytes = read_image_file(path);
                     if (!bytes) return Result<Json, std::string>(unexpected(bytes.error()));
                     return decode_and_keep(*resources, page, *bytes);
                   });
  }

  // The pixels as base64 text: a JSON array of numbers would be five times as long, and
  // writing and reading it took the main loop a third of a second for an image of 1024 x
  // 1024 pixels.
  void rgba(Invocation invocation) const {
    auto image = take_resource<ImageResource>(invocation, *resources_);
    if (!image) return invocation.reject(image.error());
    run_image_call(resources_, std::move(invocation), [image = std::move(*image)](const PageId&) {
      return Result<Json, std::string>(Json(core::base64_encode(image->image().pixels)));
    });
  }

  Result<Json, std::string> size(const Invocation& invocation) {
    auto image = take_resource<ImageResource>(invocation, *resources_);
    if (!image) return unexpected(image.error());
    const RgbaImage& pixels = (*image)->image();
    return Json{{"width", pixels.width}, {"height", pixels.height}};
  }

  std::shared_ptr<ResourceTable> resources_;
};

// Off the main thread no call boundary catches what the work throws (running out of
// memory, say), and an exception there would end the program.
ImageCallStep step_without_throwing(const Invocation& invocation,
                                    const std::function<ImageCallStep(const PageId&)>& work,
                                    const PageId& page) {
  std::optional<std::string> failure;
  try {
    return work(page);
  } catch (const std::exception& error) {
    failure = command_failed_text(invocation.command(), error.what());
  } catch (...) {
    failure = command_failed_text(invocation.command(), std::nullopt);
  }
  return [failure = std::move(*failure)](Invocation& call) { call.reject(failure); };
}

}  // namespace

bool run_image_call_steps(std::shared_ptr<ResourceTable> resources, Invocation invocation,
                          std::function<ImageCallStep(const PageId&)> work, bool step_on_main) {
  const PageId page = caller_page(invocation);
  auto slot = resources->charge_image_call(page);
  if (!slot) {
    invocation.reject(slot.error());
    return false;
  }
  // A thread that cannot start throws, and the call boundary answers the call.
  std::thread([resources = std::move(resources), invocation = std::move(invocation),
               work = std::move(work), page, step_on_main, slot = std::move(*slot)]() mutable {
    image_workers().acquire();
    ImageCallStep step = [](Invocation& call) { call.reject(kPageLeftText); };
    if (!resources->has_left(page)) step = step_without_throwing(invocation, work, page);
    image_workers().release();
    // The slot is free before the answer is on its way, so a page that waits for its
    // answers before it calls again is never refused.
    { const MemoryCharge done = std::move(slot); }
    if (!step_on_main) return step(invocation);
    auto call = std::make_shared<Invocation>(std::move(invocation));
    post_to_main([call, page, step = std::move(step)] {
      // The step acts for the page that called, never for one that replaced it meanwhile.
      if (caller_page(*call) != page) return call->reject(kPageLeftText);
      step(*call);
    });
  }).detach();
  return true;
}

void run_image_call(std::shared_ptr<ResourceTable> resources, Invocation invocation,
                    std::function<Result<Json, std::string>(const PageId&)> work) {
  (void)run_image_call_steps(
      std::move(resources), std::move(invocation),
      [work = std::move(work)](const PageId& page) -> ImageCallStep {
        return [outcome = work(page)](Invocation& call) { answer(call, outcome); };
      },
      false);
}

Result<std::shared_ptr<ImageResource>, std::string> decode_image(
    std::span<const std::uint8_t> bytes, const ImageAdmission& admit) {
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
  Header header{&admit, 0, 0, std::nullopt, std::nullopt};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &header);
  const bool written = feed(loader.get(), bytes, header, &error);
  // Closed in every case: a loader left open complains when it goes. One stopped at its
  // header has nothing to say that matters.
  GError* close_error = nullptr;
  const bool closed =
      gdk_pixbuf_loader_close(loader.get(), written && !header.refusal ? &close_error : nullptr) !=
      FALSE;
  if (header.refusal) {
    if (error != nullptr) g_error_free(error);
    return unexpected(std::move(*header.refusal));
  }
  if (!written) return unexpected(error_text(error, "invalid image data"));
  if (!closed) return unexpected(error_text(close_error, "invalid image data"));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // Every loader reports the size before it makes any pixel; pixels beyond the size that
  // was charged are never kept.
  if (pixbuf == nullptr || !header.charge || gdk_pixbuf_get_width(pixbuf) != header.width ||
      gdk_pixbuf_get_height(pixbuf) != header.height) {
    return unexpected(std::string("invalid image data"));
  }
  return std::make_shared<ImageResource>(rgba_of(pixbuf), std::move(*header.charge));
}

std::unique_ptr<Plugin> make_image_plugin() {
  return std::make_unique<ImagePlugin>();
}

}  // namespace lumra::shell
