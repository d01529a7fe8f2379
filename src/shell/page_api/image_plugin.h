#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "lumra/core/result.h"
#include "shell/image.h"
#include "shell/json.h"
#include "shell/plugin.h"
#include "shell/resource_table.h"

namespace lumra::shell {

// An image a page made, held in the resource table for menus and tray icons to use. Its
// pixels count against the page's budget for as long as the image lives.
class ImageResource final : public Resource {
 public:
  ImageResource(RgbaImage image, MemoryCharge charge)
      : image_(std::move(image)), charge_(std::move(charge)) {}
  [[nodiscard]] const RgbaImage& image() const { return image_; }

 private:
  RgbaImage image_;
  MemoryCharge charge_;
};

// Images are icons: at most this many pixels on a side, and at most this many bytes of
// encoded file. Larger ones are refused before they are decoded.
inline constexpr int kMaxImageSide = 1024;
inline constexpr std::size_t kMaxEncodedImageBytes = 16 * 1024 * 1024;

// Gives what an image of that size takes of its page's budget, or the refusal's text.
// Asked once, from the header, before any pixel is decoded, so a refused image costs next
// to nothing.
using ImageAdmission = std::function<Result<MemoryCharge, std::string>(int width, int height)>;

// Decodes PNG, JPEG, GIF, BMP or ICO bytes into RGBA, admitted by `admit`. Other formats
// GdkPixbuf may know (SVG above all, whose loader follows references to other files) are
// refused. Callable from any thread.
[[nodiscard]] Result<std::shared_ptr<ImageResource>, std::string> decode_image(
    std::span<const std::uint8_t> bytes, const ImageAdmission& admit);

// Work on pixels (decoding, encoding, writing a picture) takes longer than a frame, so a
// page call that needs it runs the work on a thread of its own: at most
// ResourceTable::kMaxImageCallsPerPage of a page's calls at once, waiting or at work,
// charged now, and a few of all pages' at work. Work whose page has left by the time its
// turn comes is not started. What the work throws is answered as the command's failure.

// What is left to do with the call once its work is done.
using ImageCallStep = std::function<void(Invocation&)>;
// Runs `work` on the thread, then the step it gives on the main thread when
// `step_on_main`, else on the thread itself. False when the call was refused at once,
// beyond the page's bound; the call is answered either way.
bool run_image_call_steps(std::shared_ptr<ResourceTable> resources, Invocation invocation,
                          std::function<ImageCallStep(const PageId&)> work, bool step_on_main);

// Answers the call with the work's outcome on the work's thread, where the call's
// arguments (megabytes of bytes, it may be) go as well.
void run_image_call(std::shared_ptr<ResourceTable> resources, Invocation invocation,
                    std::function<Result<Json, std::string>(const PageId&)> work);

// Hands the call and what the work made to `finish` on the main thread, which answers it.
// A step on the main thread runs only while the calling page is still there. False when
// the call was refused at once.
template <class T>
bool run_image_call(std::shared_ptr<ResourceTable> resources, Invocation invocation,
                    std::function<Result<T, std::string>(const PageId&)> work,
                    std::function<void(Invocation&, Result<T, std::string>)> finish) {
  return run_image_call_steps(
      std::move(resources), std::move(invocation),
      [work = std::move(work), finish = std::move(finish)](const PageId& page) -> ImageCallStep {
        return [finish, made = work(page)](Invocation& call) { finish(call, made); };
      },
      true);
}

// The "image" module: plugin:image|new, from_bytes, from_path, rgba and size.
//
// | command    | arguments                        | answer                            |
// |------------|----------------------------------|-----------------------------------|
// | new        | rgba (byte array), width, height | rid                               |
// | from_bytes | bytes (byte array of a file)     | rid                               |
// | from_path  | path (absolute)                  | rid                               |
// | rgba       | rid                              | base64 text of the bytes, rows    |
// |            |                                  | top down (image.rgba(): a         |
// |            |                                  | Uint8Array)                       |
// | size       | rid                              | {width, height}                   |
//
// from_bytes, from_path and rgba work on threads of their own, at most
// ResourceTable::kMaxImageCallsPerPage of a page's at once; a decoded image is charged to
// the page's budget from its header, before its pixels are decoded.
//
// from_path reads only what its job is: one regular file named by an absolute path, not
// through a symbolic link as its last component, at most kMaxEncodedImageBytes. A remote
// page reads only a file the user chose for it (chosen_files.h).
[[nodiscard]] std::unique_ptr<Plugin> make_image_plugin();

}  // namespace lumra::shell
