// Download throughput and memory against the command-line curl, on one loopback box
// server.
//
// Each file is uploaded once; every round then downloads its box with the program's own
// download code, in a fresh child process (so its memory figures start from an idle
// process), and has curl GET the same frames from the same server over one kept-alive
// connection; the two alternate, so that both see the same machine. curl throws the
// frames away where the download decrypts, checks and writes them. The child reports its
// resident memory when idle and its peak during the download. Figures are printed with
// their targets and never fail the run.
//
//   download_bench                               the whole comparison
//   download_bench --child BOX KEY FOLDER BASE   one download (the child's side)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/transfer/box_download.h"
#include "services/transfer/box_upload.h"
#include "support/box_server.h"
#include "support/content.h"
#include "support/temp_dir.h"
#include "transfer_bench_support.h"

namespace lumra::bench {
namespace {

namespace fs = std::filesystem;
using testing_support::BoxServer;

services::TransferClient loopback_client(const std::string& base_url) {
  return services::build_transfer_client(base_url, std::nullopt, {.allow_plain_http = true})
      .value();
}

// The child: one download; prints "{idle KiB} {peak KiB}" or the error.
int run_child(std::string_view box_id, std::string_view key_text, const fs::path& folder,
              const std::string& base_url) {
  const services::TransferClient transfer = loopback_client(base_url);
  const core::SecretBytes key(core::base64url_decode(key_text).value());
  const long idle = status_kib("VmRSS");
  reset_peak_memory();
  NoEvents events;
  auto downloaded = services::download_from_box(
      transfer, core::AesKey(key.span().data(), core::kAesKeyBytes), events, box_id, folder);
  if (!downloaded) {
    std::fprintf(stderr, "%s\n", downloaded.error().message().c_str());
    return 1;
  }
  std::printf("%ld %ld\n", idle, status_kib("VmHWM"));
  fs::remove(folder / downloaded->filename);
  return 0;
}

std::optional<double> curl_frames(const BoxServer& server, const std::string& box_id,
                                  std::uint64_t frames) {
  const std::string urls =
      server.base_url() + "/api/box/" + box_id + "/chunks/[0-" + std::to_string(frames - 1) + "]";
  return time_program(
      {"curl", "--silent", "--show-error", "--fail", "--output", "/dev/null", urls});
}

int run_comparison(const std::string& self) {
  // The environment's proxies would measure someone else's network.
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  testing_support::TempDir dir;
  BoxServer server(BoxServer::Connections::KeepAlive);

  TransferTable table("download");
  for (const TransferRow& row : kTransferRows) {
    const fs::path file = dir.path() / (testing_support::content_name(row.content) + ".bin");
    write_bytes(file, testing_support::make_content(row.content, row.mib * core::kChunkSize,
                                                    core::kChunkSize));
    NoEvents events;
    const auto uploaded = services::upload_to_box(file.string(), loopback_client(server.base_url()),
                                                  events, services::kUploadChunkTasks, false);
    fs::remove(file);
    if (!uploaded) {
      std::fprintf(stderr, "download_bench: upload failed: %s\n",
                   uploaded.error().message().c_str());
      return 1;
    }
    const bool measured = table.measure(
        row,
        [&] {
          return run_sample({self, "--child", uploaded->boxId, uploaded->fileKeyB64url,
                             dir.path().string(), server.base_url()});
        },
        [&] { return curl_frames(server, uploaded->boxId, uploaded->chunkCount); });
    if (!measured) return 1;
  }
  table.print_targets();
  return 0;
}

}  // namespace
}  // namespace lumra::bench

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--child")
    return lumra::bench::run_child(argv[2], argv[3], argv[4], argv[5]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: download_bench [--child BOX KEY FOLDER BASE_URL]\n");
    return 2;
  }
  // The children are this program again.
  return lumra::bench::run_comparison(std::filesystem::read_symlink("/proc/self/exe").string());
}
