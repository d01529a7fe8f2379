// Upload throughput and memory against the command-line curl, on one loopback box server.
//
// Each round uploads a file with the program's own upload code, in a fresh child process
// (so its memory figures start from an idle process), and then has curl POST the same
// number of bytes in 1 MiB requests to the same server over one kept-alive connection;
// the two alternate, so that both see the same machine. The child reports its resident
// memory when idle and its peak during the upload. Figures are printed with their
// targets and never fail the run.
//
//   upload_bench                       the whole comparison
//   upload_bench --child FILE BASE     one upload (the child's side)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/crypto/random.h"
#include "lumra/core/crypto/sha256.h"
#include "services/transfer/box_upload.h"
#include "support/box_server.h"
#include "support/content.h"
#include "support/temp_dir.h"
#include "transfer_bench_support.h"

namespace lumra::bench {
namespace {

namespace fs = std::filesystem;
using testing_support::BoxServer;

// The child: one upload; prints "{idle KiB} {peak KiB}" or the error.
int run_child(const std::string& file, const std::string& base_url) {
  auto transfer =
      services::build_transfer_client(base_url, std::nullopt, {.allow_plain_http = true});
  if (!transfer) {
    std::fprintf(stderr, "%s\n", transfer.error().message().c_str());
    return 1;
  }
  const long idle = status_kib("VmRSS");
  reset_peak_memory();
  NoEvents events;
  auto uploaded =
      services::upload_to_box(file, *transfer, events, services::kUploadChunkTasks, false);
  if (!uploaded) {
    std::fprintf(stderr, "%s\n", uploaded.error().message().c_str());
    return 1;
  }
  std::printf("%ld %ld\n", idle, status_kib("VmHWM"));
  return 0;
}

// curl sends `requests` bodies of 1 MiB to the chunk slots of a box made for it, whose
// digests all name that one body, so that the server does the same work per request.
std::optional<double> curl_in_child(BoxServer& server, const fs::path& body_file,
                                    std::size_t requests) {
  std::ifstream in(body_file, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  testing_support::StoredBox box;
  box.outerHeader = core::Bytes(19, 0);
  box.chunkSize = core::kChunkSize;
  box.chunkHashes.assign(requests, core::sha256_hex(body));
  const std::string id = core::base64url_encode(core::random_bytes(18));
  server.add_box(id, std::move(box));

  const std::string urls =
      server.base_url() + "/api/box/" + id + "/chunks/[0-" + std::to_string(requests - 1) + "]";
  std::string data = "@";
  data += body_file.string();
  // "Expect:" as the program sends it: no wait for a go-ahead before each body.
  return time_program({"curl", "--silent", "--show-error", "--fail", "--output", "/dev/null",
                       "--header", "Content-Type: application/octet-stream", "--header",
                       "Expect:", "--data-binary", data, urls});
}

int run_comparison(const std::string& self) {
  // The environment's proxies would measure someone else's network.
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  testing_support::TempDir dir;
  const fs::path body_file = dir.path() / "body.bin";
  write_bytes(body_file, testing_support::random_content(core::kChunkSize, 1));
  BoxServer server(BoxServer::Connections::KeepAlive);

  TransferTable table("upload");
  for (const TransferRow& row : kTransferRows) {
    const fs::path file = dir.path() / (testing_support::content_name(row.content) + ".bin");
    write_bytes(file, testing_support::make_content(row.content, row.mib * core::kChunkSize,
                                                    core::kChunkSize));
    const bool measured = table.measure(
        row,
        [&] {
          return run_sample({self, "--child", file.string(), server.base_url()});
        },
        [&] { return curl_in_child(server, body_file, row.mib); });
    fs::remove(file);
    if (!measured) return 1;
  }
  table.print_targets();
  return 0;
}

}  // namespace
}  // namespace lumra::bench

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--child")
    return lumra::bench::run_child(argv[2], argv[3]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: upload_bench [--child FILE BASE_URL]\n");
    return 2;
  }
  // The children are this program again.
  return lumra::bench::run_comparison(std::filesystem::read_symlink("/proc/self/exe").string());
}
