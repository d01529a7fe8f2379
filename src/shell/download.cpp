#include "shell/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lumra/core/crypto/random.h"
#include "lumra/core/engine/live_temporaries.h"
#include "lumra/core/result.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/text/base64.h"
#include "lumra/core/text/os_error.h"
#include "shell/gobject.h"

namespace lumra::shell {
namespace {

constexpr std::size_t kTemporaryNameRandomBytes = 9;

// The name starts with a dot and ends in ".part", so that the vault's drop-folder worker
// never takes a download that is still being written.
std::filesystem::path temporary_path_beside(const std::filesystem::path& destination) {
  const std::string random = core::base64url_encode(core::random_bytes(kTemporaryNameRandomBytes));
  return destination.parent_path() / (".lumra-download-" + random + ".part");
}

// What one download the user may save has come to. It lives as long as the download
// object, to which it is attached.
struct ChosenDownload {
  DownloadDestinationChooser choose;
  std::filesystem::path destination;
  std::filesystem::path temporary;
  // The temporary file's entry, so that quitting removes it; it goes with the download.
  core::LiveTemporary live;
  bool temporary_created = false;
  bool failed = false;
  bool finished = false;
};

constexpr const char* kChosenDownloadKey = "lumra-chosen-download";

// Moves the complete temporary file onto the chosen name, synced first so the name never
// points at data that is not yet on disk. Gives the OS error text on failure.
Result<void, std::string> move_into_place(ChosenDownload& state) {
  const std::filesystem::path& temporary = state.temporary;
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(core::os_error_text(errno));
  struct stat status {};
  int error = 0;
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  } else if (::fsync(fd) != 0) {
    error = errno;
  }
  ::close(fd);
  if (error == 0) {
    error = state.live.commit(
        [&] { return ::rename(temporary.c_str(), state.destination.c_str()) == 0 ? 0 : errno; });
  }
  if (error != 0) return unexpected(core::os_error_text(error));
  return {};
}

// A failed download leaves nothing; a complete one replaces the chosen file in one step.
void finish_chosen_download(ChosenDownload& state) {
  if (state.temporary_created && !state.failed) {
    auto moved = move_into_place(state);
    if (moved) return;
    g_warning("download could not be saved as %s: %s", state.destination.c_str(),
              moved.error().c_str());
  }
  state.live.remove();
}

void on_created_destination(WebKitDownload*, gchar*, gpointer data) {
  static_cast<ChosenDownload*>(data)->temporary_created = true;
}

void on_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<ChosenDownload*>(data)->failed = true;
}

void on_finished(WebKitDownload*, gpointer data) {
  auto* state = static_cast<ChosenDownload*>(data);
  state->finished = true;
  finish_chosen_download(*state);
}

// The temporary file's entry among the live temporaries, made before WebKit creates it;
// none when the folder cannot be opened or the program is quitting.
std::optional<core::LiveTemporary> enter_live(const std::filesystem::path& temporary) {
  const core::UniqueFd folder(
      ::open(temporary.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::nullopt;
  auto live = core::LiveTemporary::enter(folder.get(), temporary.filename().string(),
                                         core::TemporaryKind::File);
  if (!live) return std::nullopt;
  return std::move(*live);
}

// Sends the download to a fresh temporary file beside the chosen name; WebKit creates it
// exclusively, so nothing that exists there is ever written through.
void write_beside(WebKitDownload* download, ChosenDownload& state,
                  const std::filesystem::path& chosen) {
  if (!chosen.is_absolute() || !chosen.has_filename()) {
    webkit_download_cancel(download);
    return;
  }
  std::filesystem::path temporary = temporary_path_beside(chosen);
  auto live = enter_live(temporary);
  if (!live) {
    webkit_download_cancel(download);
    return;
  }
  state.destination = chosen;
  state.temporary = std::move(temporary);
  state.live = std::move(*live);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, state.temporary.c_str());
}

GtkWindow* window_of(WebKitDownload* download) {
  WebKitWebView* web_view = webkit_download_get_web_view(download);
  if (web_view == nullptr) return nullptr;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
  return GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

// Answered later: the download waits, writing nothing, until a destination is set or it
// is cancelled.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
  auto* state = static_cast<ChosenDownload*>(data);
  // The answer holds a reference, so the download and its state outlive the question.
  std::shared_ptr<WebKitDownload> held(WEBKIT_DOWNLOAD(g_object_ref(download)), GObjectUnref());
  state->choose(window_of(download),
                core::sanitize_filename(suggested_name == nullptr ? "" : suggested_name),
                [held, state](const std::filesystem::path& chosen) {
                  if (state->finished) return;
                  if (!chosen.empty()) {
                    write_beside(held.get(), *state, chosen);
                  } else {
                    webkit_download_cancel(held.get());
                  }
                });
  return TRUE;
}

gboolean on_refused_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

// The dialog's answer; given once, from the response or, failing that, when the dialog
// goes away.
struct SaveDialogAnswer {
  DownloadAnswer answer;
  bool given = false;

  void give(const std::filesystem::path& chosen) {
    if (std::exchange(given, true)) return;
    answer(chosen);
  }
};

void on_save_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  std::filesystem::path chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr filename(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (filename) chosen = filename.get();
  }
  static_cast<SaveDialogAnswer*>(data)->give(chosen);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_save_dialog_gone(gpointer data, GClosure*) {
  std::unique_ptr<SaveDialogAnswer> answer(static_cast<SaveDialogAnswer*>(data));
  answer->give({});
}

}  // namespace

DownloadDestinationChooser save_dialog_chooser() {
  return [](GtkWindow* parent, const std::string& suggested_name, DownloadAnswer answer) {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new("Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    g_signal_connect_data(dialog, "response", reinterpret_cast<GCallback>(on_save_dialog_response),
                          new SaveDialogAnswer{std::move(answer)}, on_save_dialog_gone,
                          G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
  };
}

void refuse_download(WebKitDownload* download) {
  g_signal_connect(download, "decide-destination",
                   reinterpret_cast<GCallback>(on_refused_destination), nullptr);
  webkit_download_cancel(download);
}

void save_download_where_chosen(WebKitDownload* download, DownloadDestinationChooser choose) {
  auto* state = new ChosenDownload{
      .choose = std::move(choose), .destination = {}, .temporary = {}, .live = {}};
  g_object_set_data_full(G_OBJECT(download), kChosenDownloadKey, state,
                         [](gpointer owned) { delete static_cast<ChosenDownload*>(owned); });
  g_signal_connect(download, "decide-destination",
                   reinterpret_cast<GCallback>(on_decide_destination), state);
  g_signal_connect(download, "created-destination",
                   reinterpret_cast<GCallback>(on_created_destination), state);
  g_signal_connect(download, "failed", reinterpret_cast<GCallback>(on_failed), state);
  g_signal_connect(download, "finished", reinterpret_cast<GCallback>(on_finished), state);
}

}  // namespace lumra::shell
