#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace lumra::shell {

// Whether the document committed in a window's main frame may save downloads at all.
using DownloadPolicy =
    std::function<bool(std::string_view window_label, std::string_view page_url)>;

// Answers once with the absolute path the user chose for a download, or an empty path when
// the user declined.
using DownloadAnswer = std::function<void(const std::filesystem::path&)>;

// Asks where one download goes: given the window it came from (may be null) and the
// server's suggested name, already made safe. The answer may come later, from the loop.
using DownloadDestinationChooser = std::function<void(
    GtkWindow* parent, const std::string& suggested_name, DownloadAnswer answer)>;

// The desktop's save dialog, which asks again before it replaces a file.
[[nodiscard]] DownloadDestinationChooser save_dialog_chooser();

// Ends a download before anything is written; it never reaches WebKit's default folder.
void refuse_download(WebKitDownload* download);

// Saves a download only where the chooser says. WebKit writes to a fresh temporary file
// beside the chosen name, which is moved onto it once the download is complete and
// removed when it fails or is cancelled, so the chosen file is replaced only whole.
void save_download_where_chosen(WebKitDownload* download, DownloadDestinationChooser choose);

}  // namespace lumra::shell
