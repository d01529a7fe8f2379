// Upload throughput and memory against the command-line curl, on one loopback box service.
//
// Each round uploads a file with the program's own upload code, in a fresh child process
// (so its memory figures start from an idle process); has curl stream the same frames from
// files (--upload-file, POST, one kept-alive connection, each body read as it is sent) to
// the same service; has curl send them again over four connections at once, which is the
// most the service takes in here (its raw rate: the upload's bound, never the service);
// and seals the same file with the file engine, headers only, as the upload's two passes
// each do; and times the floor of any upload: one SHA-256 pass over the file plus curl
// sending the frames to an intake that checks no digest. The service checks every frame against the
// digest its manifest listed and keeps none, so its memory and its work per frame are the same for
// every sender. The runs alternate, so that all see the same machine. Figures are printed with
// their targets and never fail the run.
//
//   upload_bench                       the whole comparison (64 MiB, 256 MiB and 1 GiB)
//   upload_bench --mib N               one size only
//   upload_bench --child FILE BASE     one upload (the child's side)
//   upload_bench --serve               the service alone, until standard input ends

// Frames arrive in large reads rather than cpp-httplib's default of 4 KiB a read, so that
// the service is not what the senders wait for.
#define CPPHTTPLIB_RECV_BUFSIZ size_t(256u * 1024u)

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/container/encoder.h"
#include "lumra/core/crypto/random.h"
#include "lumra/core/crypto/sha256.h"
#include "lumra/core/engine/seal_file.h"
#include "services/transfer/box_upload.h"
#include "support/box_server.h"
#include "support/content.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "transfer_bench_support.h"

namespace lumra::bench {
namespace {

namespace fs = std::filesystem;
using testing_support::Content;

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

// The box API as far as an upload uses it, keeping nothing but each box's digests: a frame
// is hashed as it arrives and answered 201 when it matches its digest, 422 otherwise.
class IntakeService {
 public:
  IntakeService() {
    auto& http = server_.http;
    http.new_task_queue = [] { return new httplib::ThreadPool(8); };
    // A service keeps a sender's connection for as long as it sends.
    http.set_keep_alive_max_count(1'000'000);
    http.Post(R"(/api/box/([^/]+)/manifest)",
              [this](const httplib::Request& request, httplib::Response& response) {
                auto box = testing_support::parse_manifest_request(request.body);
                if (!box) {
                  response.status = 400;
                  return;
                }
                add_box(request.matches[1], std::move(box->chunkHashes));
                response.status = 201;
              });
    http.Post(R"(/api/box/([^/]+)/chunks/(\d+))",
              [this](const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& read) {
                core::Sha256 hash;
                read([&](const char* data, std::size_t length) {
                  hash.update({reinterpret_cast<const std::uint8_t*>(data), length});
                  return true;
                });
                response.status = take_frame(request.matches[1], std::stoull(request.matches[2]),
                                             core::hex_lower_32(hash.finish()));
              });
    // The same intake without the digest check, the least work a service can do per frame.
    http.Post(R"(/api/unhashed/box/([^/]+)/chunks/(\d+))",
              [this](const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& read) {
                read([](const char*, std::size_t) { return true; });
                response.status =
                    take_frame(request.matches[1], std::stoull(request.matches[2]), std::nullopt);
              });
    server_.start();
  }

  [[nodiscard]] std::string base_url() const { return server_.origin(); }

  void add_box(const std::string& id, std::vector<std::string> digests) {
    const std::lock_guard lock(mutex_);
    boxes_[id] = Box{std::move(digests), 0};
  }

  // Whether every frame of the box arrived and matched; the box is forgotten.
  bool complete(const std::string& id) {
    const std::lock_guard lock(mutex_);
    const auto found = boxes_.find(id);
    const bool whole =
        found != boxes_.end() && found->second.accepted == found->second.digests.size();
    if (found != boxes_.end()) boxes_.erase(found);
    return whole;
  }

  // The one box the child's upload made, as the child does not say which it was.
  std::optional<std::string> only_box() const {
    const std::lock_guard lock(mutex_);
    if (boxes_.size() != 1) return std::nullopt;
    return boxes_.begin()->first;
  }

 private:
  struct Box {
    std::vector<std::string> digests;
    std::size_t accepted = 0;
  };

  // `digest` none: taken unchecked.
  int take_frame(const std::string& id, std::uint64_t index,
                 const std::optional<std::string>& digest) {
    const std::lock_guard lock(mutex_);
    const auto found = boxes_.find(id);
    if (found == boxes_.end() || index >= found->second.digests.size()) return 404;
    if (digest && found->second.digests[index] != *digest) return 422;
    ++found->second.accepted;
    return 201;
  }

  testing_support::LoopbackServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, Box> boxes_;
};

// The frames of a file, one file each, named by index, as curl sends them.
struct FrameFiles {
  std::vector<std::string> digests;
  std::vector<fs::path> paths;
};

FrameFiles write_frames(const fs::path& file, const fs::path& folder) {
  fs::create_directories(folder);
  std::ifstream in(file, std::ios::binary);
  const std::uint64_t size = fs::file_size(file);
  const std::uint64_t count = core::chunk_count_for_size(size);
  const core::SecretBytes key = core::random_secret(core::kAesKeyBytes);
  core::ContainerSealer sealer(core::AesKey(key.span().data(), core::kAesKeyBytes), count, true);
  FrameFiles frames;
  std::vector<std::uint8_t> chunk(core::kChunkSize);
  for (std::uint64_t index = 0; index < count; ++index) {
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    const auto frame =
        sealer.seal_next(std::span(chunk).first(static_cast<std::size_t>(in.gcount()))).value();
    frames.digests.push_back(core::sha256_hex(frame));
    frames.paths.push_back(folder / std::to_string(index));
    write_bytes(frames.paths.back(), frame);
  }
  return frames;
}

enum class Intake { Hashed, Unhashed };

// curl POSTs every frame file to its chunk of a box made for it, streaming each body from
// its file; over one kept-alive connection, or over `connections` at once; to the service
// that checks every frame's digest, or to its intake that checks none.
std::optional<double> curl_frames(IntakeService& service, const FrameFiles& frames,
                                  unsigned connections, Intake intake = Intake::Hashed) {
  const std::string id = services::new_box_id();
  service.add_box(id, frames.digests);
  // "Expect:" as the program sends it: no wait for a go-ahead before each body.
  std::vector<std::string> command = {"curl",
                                      "--silent",
                                      "--no-progress-meter",
                                      "--show-error",
                                      "--fail",
                                      "--output",
                                      "/dev/null",
                                      "--request",
                                      "POST",
                                      "--header",
                                      "Content-Type: application/octet-stream",
                                      "--header",
                                      "Expect:"};
  if (connections > 1) {
    command.insert(command.end(), {"--parallel", "--parallel-immediate", "--parallel-max",
                                   std::to_string(connections)});
  }
  const std::string chunks = service.base_url() +
                             (intake == Intake::Hashed ? "/api/box/" : "/api/unhashed/box/") + id +
                             "/chunks/";
  for (std::size_t index = 0; index < frames.paths.size(); ++index) {
    command.insert(command.end(),
                   {"--upload-file", frames.paths[index].string(), chunks + std::to_string(index)});
  }
  const auto seconds = time_program(command);
  if (!service.complete(id)) return std::nullopt;
  return seconds;
}

// The file engine sealing the file without writing it, with the upload's workers: the work
// each of the upload's two passes does.
std::optional<double> engine_seal(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const core::SecretBytes key = core::random_secret(core::kAesKeyBytes);
  core::SealOptions options;
  options.workers = services::kUploadChunkTasks;
  const auto started = Clock::now();
  const auto sealed = core::seal_file_headers(
      fd, core::AesKey(key.span().data(), core::kAesKeyBytes), "file.bin", options);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ::close(fd);
  if (!sealed) return std::nullopt;
  return seconds;
}

// One SHA-256 pass over the file as the upload reads it, in 1 MiB pieces: the whole-file
// digest no design can split.
std::optional<double> digest_pass(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> piece(core::kChunkSize);
  core::Sha256 hash;
  const auto started = Clock::now();
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    hash.update({reinterpret_cast<const std::uint8_t*>(piece.data()),
                 static_cast<std::size_t>(in.gcount())});
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  static_cast<void>(hash.finish());
  if (!in.eof()) return std::nullopt;
  return seconds;
}

// One file's medians.
struct UploadRow {
  std::size_t mib = 0;
  Content content = Content::Random;
  double upload = 0;  // seconds
  double curl = 0;
  double intake = 0;
  double seal = 0;
  double digest = 0;         // one SHA-256 pass over the file
  double unhashed_curl = 0;  // curl to the intake that checks no digest
  double peak_mib = 0;       // above idle
  double idle_mib = 0;

  [[nodiscard]] std::string name() const {
    return (mib >= 1024 ? std::to_string(mib / 1024) + " GiB " : std::to_string(mib) + " MiB ") +
           testing_support::content_name(content);
  }
  [[nodiscard]] double bound() const { return curl + 2 * seal; }
  // The least an upload does: the file's digest, and its frames sent to a service that
  // does no work on them.
  [[nodiscard]] double floor() const { return digest + unhashed_curl; }
};

void print_header() {
  std::printf("%-18s %8s %8s %7s %8s %9s %8s %9s %8s %10s %9s %9s\n", "file", "upload", "curl",
              "ratio", "seal", "curl+2seal", "vs bound", "sha+curl'", "vs floor", "service",
              "idle RSS", "peak-idle");
}

void print_row(const UploadRow& row) {
  const double mib = static_cast<double>(row.mib);
  std::printf(
      "%-18s %7.3fs %7.3fs %6.0f%% %7.3fs %10.3fs %7.0f%% %8.3fs %7.0f%% %5.0f MiB/s %5.1f MiB "
      "%5.1f MiB\n",
      row.name().c_str(), row.upload, row.curl, 100 * row.curl / row.upload, row.seal, row.bound(),
      100 * row.upload / row.bound(), row.floor(), 100 * row.upload / row.floor(), mib / row.intake,
      row.idle_mib, row.peak_mib);
}

void print_targets(const std::vector<UploadRow>& rows, int rounds) {
  std::printf("\ntargets (medians of %d interleaved rounds; never a failure):\n", rounds);
  std::printf("  random data at >= 70%% of curl's throughput:\n");
  for (const UploadRow& row : rows) {
    if (row.content == Content::Random)
      std::printf("    %-16s %4.0f%%\n", row.name().c_str(), 100 * row.curl / row.upload);
  }
  std::printf("  compressible data within curl's time + two engine seals (<= 100%%):\n");
  for (const UploadRow& row : rows) {
    if (row.content == Content::Compressible)
      std::printf("    %-16s %4.0f%% (%.3f s against %.3f s)\n", row.name().c_str(),
                  100 * row.upload / row.bound(), row.upload, row.bound());
  }
  std::printf(
      "  compressible data against one SHA-256 pass + curl to a service that hashes nothing:\n");
  for (const UploadRow& row : rows) {
    if (row.content == Content::Compressible)
      std::printf("    %-16s %4.0f%% (%.3f s against %.3f + %.3f s)\n", row.name().c_str(),
                  100 * row.upload / row.floor(), row.upload, row.digest, row.unhashed_curl);
  }
  std::printf("  peak memory < 32 MiB above the idle process, flat with the size:\n");
  for (const UploadRow& row : rows)
    std::printf("    %-16s %5.1f MiB\n", row.name().c_str(), row.peak_mib);
}

bool measure(const std::string& self, IntakeService& service, const fs::path& dir, UploadRow& row,
             int rounds) {
  const fs::path file = dir / (testing_support::content_name(row.content) + ".bin");
  write_bytes(file, testing_support::make_content(row.content, row.mib * core::kChunkSize,
                                                  core::kChunkSize));
  const FrameFiles frames = write_frames(file, dir / "frames");
  std::vector<double> uploads, curls, intakes, seals, digests, unhashed_curls;
  for (int round = 0; round < rounds; ++round) {
    const auto sample = run_sample({self, "--child", file.string(), service.base_url()});
    const auto box = service.only_box();
    const bool uploaded = sample && box && service.complete(*box);
    const auto curl = curl_frames(service, frames, 1);
    const auto intake = curl_frames(service, frames, 4);
    const auto seal = engine_seal(file);
    const auto digest = digest_pass(file);
    const auto unhashed_curl = curl_frames(service, frames, 1, Intake::Unhashed);
    if (!uploaded || !curl || !intake || !seal || !digest || !unhashed_curl) {
      std::fprintf(stderr, "upload_bench: a run failed (%s)\n",
                   !uploaded                              ? "upload"
                   : (!curl || !intake || !unhashed_curl) ? "curl"
                                                          : "seal or digest");
      return false;
    }
    digests.push_back(*digest);
    unhashed_curls.push_back(*unhashed_curl);
    uploads.push_back(sample->seconds);
    curls.push_back(*curl);
    intakes.push_back(*intake);
    seals.push_back(*seal);
    row.idle_mib = std::max(row.idle_mib, mib_of_kib(sample->idle_kib));
    row.peak_mib = std::max(row.peak_mib, mib_of_kib(sample->peak_kib - sample->idle_kib));
  }
  row.upload = median(uploads);
  row.curl = median(curls);
  row.intake = median(intakes);
  row.seal = median(seals);
  row.digest = median(digests);
  row.unhashed_curl = median(unhashed_curls);
  fs::remove_all(dir / "frames");
  fs::remove(file);
  return true;
}

// The service alone, for profiling an upload run by hand against it, until standard input
// ends.
int serve() {
  IntakeService service;
  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}

int run_comparison(const std::string& self, const std::vector<std::size_t>& sizes) {
  constexpr int kRounds = 3;
  // The environment's proxies would measure someone else's network.
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  testing_support::TempDir dir;
  IntakeService service;
  std::printf(
      "upload: the program's upload; curl: the same frames from files, one connection;\n"
      "seal: the file engine's seal, headers only; sha+curl': one SHA-256 pass over the file\n"
      "plus curl to an intake that checks no digest; service: what it takes in from curl\n"
      "over four connections\n\n");
  print_header();
  std::vector<UploadRow> rows;
  for (const std::size_t mib : sizes) {
    for (const Content content : {Content::Random, Content::Compressible}) {
      UploadRow row{.mib = mib, .content = content};
      if (!measure(self, service, dir.path(), row, kRounds)) return 1;
      print_row(row);
      std::fflush(stdout);
      rows.push_back(row);
    }
  }
  print_targets(rows, kRounds);
  return 0;
}

}  // namespace
}  // namespace lumra::bench

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--child")
    return lumra::bench::run_child(argv[2], argv[3]);
  if (argc == 2 && std::string_view(argv[1]) == "--serve") return lumra::bench::serve();
  std::vector<std::size_t> sizes = {64, 256, 1024};
  if (argc == 3 && std::string_view(argv[1]) == "--mib") {
    sizes = {static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10))};
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: upload_bench [--mib N | --child FILE BASE_URL | --serve]\n");
    return 2;
  }
  if (sizes.front() == 0 || sizes.front() > 4096) {
    std::fprintf(stderr, "upload_bench: --mib takes 1 to 4096\n");
    return 2;
  }
  // The children are this program again.
  return lumra::bench::run_comparison(std::filesystem::read_symlink("/proc/self/exe").string(),
                                      sizes);
}
