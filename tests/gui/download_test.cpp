// Downloads in real web views: a page that is neither the program's own nor a granted
// chat page saves nothing anywhere, and an allowed download lands only where the user
// chose, only whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "support/loopback_server.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

// The broken server sends only this many bytes (262144) of a body it announces as over 3 MiB.
constexpr std::size_t kBrokenAfter = 256 * 1024;

// Large enough to arrive in many pieces, and no two neighbouring pieces alike.
std::string large_body() {
  // The result is 3145745 bytes, and the extra 17 keep the length off a whole number of MiB.
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return body;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The regular files directly inside a folder, by name, with their contents.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // With the error_code overload, a missing or unreadable folder yields an empty map instead of
  // throwing.
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored)) {
    // Subfolders such as Downloads or chosen are skipped, so a snapshot of HOME compares only the
    // files directly in it.
    if (!entry.is_regular_file()) continue;
    std::ostringstream content;
    content << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    files[entry.path().filename().string()] = content.str();
  }
  return files;
}

// Names with sizes, and the contents of short files: the bodies run to megabytes.
std::string summary(const std::map<std::string, std::string>& files) {
  std::string text = "{";
  for (const auto& [name, content] : files) {
    text += " " + name + " (" + std::to_string(content.size()) + " bytes";
    if (content.size() <= 64) text += ": \"" + content + "\"";
    text += ")";
  }
  return text + " }";
}

// The folder holds exactly these regular files with these contents.
::testing::AssertionResult holds_exactly(const fs::path& folder,
                                         const std::map<std::string, std::string>& expected) {
  const auto files = files_in(folder);
  // Map equality compares every name and every full content, so an extra file, a missing file or a
  // partly written file all fail.
  if (files == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << folder << " holds " << summary(files) << ", not " << summary(expected);
}

// Serves `body` at `path` as an attachment named `name`.
void serve_attachment(LoopbackServer& server, const std::string& path, const std::string& name,
                      std::string body) {
  server.http.Get(
      path, [name, body = std::move(body)](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        response.set_content(body, "application/octet-stream");
      });
}

// Announces the whole body but drops the connection after its first part.
void serve_broken_attachment(LoopbackServer& server, const std::string& path, std::string body) {
  server.http.Get(
      path, [body = std::move(body)](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Disposition", "attachment; filename=\"broken.bin\"");
        // Content-Length is announced as the whole body, so WebKit expects more data than will
        // ever arrive.
        response.set_content_provider(
            body.size(), "application/octet-stream",
            [&body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              // The first call, at offset 0, writes kBrokenAfter bytes. The next call arrives at
              // offset 262144 and returns false, which makes cpp-httplib abandon the response
              // there.
              if (offset >= kBrokenAfter) return false;
              return sink.write(body.data(), kBrokenAfter);
            });
      });
}

// Counts the downloads WebKit starts in the window's context and those that have ended,
// however they ended.
class DownloadWatch {
 public:
  explicit DownloadWatch(WebKitWebView* web_view)
      : context_(webkit_web_view_get_context(web_view)) {
    // The handler holds its own heap copy of the shared pointer, which delete_counts frees when
    // the handler is disconnected. That keeps the counts alive for as long as the signal can fire.
    handler_ = g_signal_connect_data(
        context_, "download-started", reinterpret_cast<GCallback>(on_started),
        new std::shared_ptr<Counts>(counts_), delete_counts, G_CONNECT_DEFAULT);
  }
  // Disconnecting frees the started handler's copy only. The finished handlers on each download
  // keep their own copies, so a late finish still has counts to update.
  ~DownloadWatch() { g_signal_handler_disconnect(context_, handler_); }

  // Waits until `count` downloads have started and every one of them has ended.
  bool wait_for_ended(int count) {
    // With count 2, this holds only once two downloads have started and both have finished. A
    // trigger that starts no download therefore makes the wait time out.
    return wait_until(
        [&] { return counts_->started >= count && counts_->ended == counts_->started; });
  }

 private:
  struct Counts {
    int started = 0;
    int ended = 0;
  };

  static void delete_counts(gpointer owned, GClosure*) {
    delete static_cast<std::shared_ptr<Counts>*>(owned);
  }

  // The finished signal is attached to each started download. In WebKitGTK it is emitted after
  // success and also after a failure or cancellation.
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    const auto& counts = *static_cast<std::shared_ptr<Counts>*>(data);
    ++counts->started;
    g_signal_connect_data(download, "finished",
                          reinterpret_cast<GCallback>(+[](WebKitDownload*, gpointer held) {
                            ++(*static_cast<std::shared_ptr<Counts>*>(held))->ended;
                          }),
                          new std::shared_ptr<Counts>(counts), delete_counts, G_CONNECT_DEFAULT);
  }

  WebKitWebContext* context_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  gulong handler_ = 0;
};

// Stands in for the save dialog: records what it was asked and gives the answer set.
struct ScriptedChooser {
  struct Question {
    GtkWindow* parent;
    std::string suggested_name;
  };
  std::vector<Question> asked;
  fs::path answer;  // empty: declined

  // The returned chooser captures this, so the ScriptedChooser must outlive the harness that calls
  // it. In both tests it is declared before the harness.
  shell::DownloadDestinationChooser chooser() {
    return
        [this](GtkWindow* parent, const std::string& suggested_name, shell::DownloadAnswer give) {
          asked.push_back({parent, suggested_name});
          // The answer is given at once, inside the call, with no dialog or later turn of the
          // loop.
          give(answer);
        };
  }
};

TEST(Downloads, ForeignPageSavesNothingInTheUsersFolders) {
  const std::string body = "written by a page";
  LoopbackServer server;
  add_page(server, "/chat", "<!doctype html><title>remote</title><body></body>");
  serve_attachment(server, "/report.txt", "report.txt", body);
  serve_attachment(server, "/fresh.txt", "fresh.txt", body);
  server.start();

  struct Trigger {
    const char* name;
    const char* script;
  };
  const Trigger triggers[] = {
      {"navigation", "location.href = '/report.txt'; return true;"},
      {"hidden frame",
       "const frame = document.createElement('iframe'); frame.style.display = 'none';"
       "frame.src = '/report.txt'; document.body.appendChild(frame); return true;"},
      {"hidden frame, new name",
       "const frame = document.createElement('iframe'); frame.style.display = 'none';"
       "frame.src = '/fresh.txt'; document.body.appendChild(frame); return true;"},
      {"download link",
       "const link = document.createElement('a'); link.href = '/fresh.txt';"
       "link.download = 'fresh.txt'; document.body.appendChild(link); link.click(); return true;"},
  };
  ScriptedChooser chooser;
  DesktopHarness desktop(kTestCommands, {}, chooser.chooser());
  const fs::path downloads = desktop.home() / "Downloads";
  // The user's own report.txt is placed both in HOME and in Downloads. The chooser's answer also
  // points at one of them, so any save, asked or not, would change a file the test compares.
  fs::create_directories(downloads);
  write_file(desktop.home() / "report.txt", "the user's own");
  write_file(downloads / "report.txt", "the user's own");
  chooser.answer = desktop.home() / "report.txt";
  // The snapshots are taken after the user's files exist, so they are part of what must stay
  // unchanged.
  const auto home_before = files_in(desktop.home());
  const auto downloads_before = files_in(downloads);

  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    // The chat page is served from a loopback origin that is neither the program's own nor
    // granted, so downloads it triggers fall under the foreign-page rule.
    ASSERT_TRUE(leave_start_page_for(main, server.origin() + "/chat"));
    DownloadWatch watch(main.web_view());
    int attempts = 0;
    for (const Trigger& trigger : triggers) {
      ASSERT_EQ(run_js(main.web_view(), trigger.script), "true") << trigger.name;
      // The count is cumulative across triggers: each must start one more download, and that
      // download must end before the next trigger runs.
      ASSERT_TRUE(watch.wait_for_ended(++attempts)) << trigger.name;
    }
  });
  EXPECT_TRUE(holds_exactly(desktop.home(), home_before));
  EXPECT_TRUE(holds_exactly(downloads, downloads_before));
  // The chooser must never have been asked, which shows that foreign pages get no save dialog at
  // all.
  EXPECT_TRUE(chooser.asked.empty());
}

TEST(Downloads, LocalPageDownloadLandsOnlyWhereChosenAndOnlyWhole) {
  const std::string body = large_body();
  LoopbackServer server;
  serve_attachment(server, "/report.bin", "report.bin", body);
  serve_broken_attachment(server, "/broken.bin", body);
  server.start();

  ScriptedChooser chooser;
  DesktopHarness desktop(kTestCommands, {}, chooser.chooser());
  const fs::path chosen_folder = desktop.home() / "chosen";
  fs::create_directories(chosen_folder);
  const fs::path chosen = chosen_folder / "saved.bin";
  // This is taken before any case runs. The chosen file sits in a subfolder that files_in skips,
  // so this snapshot guards against stray files directly in HOME.
  const auto home_before = files_in(desktop.home());

  struct Case {
    const char* name;
    const char* path;
    fs::path answer;  // empty: declined
    const char* existing;                      // what the chosen file holds before
    std::map<std::string, std::string> after;  // the chosen folder afterwards
  };
  // The declined case and the dropped case must both leave "older" untouched. Only the complete
  // transfer replaces it, with all 3145745 bytes.
  const Case cases[] = {
      {"declined", "/report.bin", {}, "older", {{"saved.bin", "older"}}},
      {"dropped half-way", "/broken.bin", chosen, "older", {{"saved.bin", "older"}}},
      {"complete, replacing the chosen file",
       "/report.bin",
       chosen,
       "older",
       {{"saved.bin", body}}},
  };
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    DownloadWatch watch(main.web_view());
    int attempts = 0;
    for (const Case& download : cases) {
      // The chosen file is rewritten before each case, so every case starts from "older" whatever
      // the previous case did.
      write_file(chosen, download.existing);
      chooser.answer = download.answer;
      ASSERT_EQ(run_js(main.web_view(),
                       "location.href = '" + server.origin() + download.path + "'; return true;"),
                "true")
          << download.name;
      ASSERT_TRUE(watch.wait_for_ended(++attempts)) << download.name;
      EXPECT_TRUE(holds_exactly(chosen_folder, download.after)) << download.name;
      // The chooser is asked once per download, including the declined and the dropped ones, and
      // always with the main window as parent.
      ASSERT_EQ(chooser.asked.size(), static_cast<std::size_t>(attempts)) << download.name;
      EXPECT_EQ(chooser.asked.back().parent, main.gtk_window()) << download.name;
    }
    // The suggested names come from each response's Content-Disposition filename.
    EXPECT_EQ(chooser.asked.front().suggested_name, "report.bin");
    EXPECT_EQ(chooser.asked[1].suggested_name, "broken.bin");
    // The page stays where it was.
    EXPECT_EQ(main.committed_uri(), "lumra://localhost/index.html");
  });
  // This is checked after the run, when every download has ended.
  EXPECT_TRUE(holds_exactly(desktop.home(), home_before));
}

}  // namespace
}  // namespace lumra::testing_support
