// Download throughput and memory against the command-line curl, from one loopback box
// server that answers frames from memory, so that the server is never what is measured
// (its raw rate, one frame after another to a client that only reads, is printed).
//
// Each file is sealed once and its box served; every round then downloads the box with
// the program's own download code, in a fresh child process (so its memory figures start
// from an idle process), and has curl GET the same frames one after another over one
// kept-alive connection into one file in the same folder; both sync that file before they
// end; and has curl GET them again keeping none, then write the plaintext to one file and
// sync it, which is the least a download of gzip frames smaller than their plaintext does.
// The three alternate, so that all see the same machine. The child reports its resident
// memory when idle and its peak during the download; the last box, of the largest chunks
// the format allows, is the one that asks the most of it. Figures are printed with their
// targets and never fail the run.
//
//   download_bench                               the whole comparison
//   download_bench --child BOX KEY FOLDER BASE   one download (the child's side)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/container/encoder.h"
#include "lumra/core/crypto/sha256.h"
#include "lumra/core/text/base64.h"
#include "services/transfer/box_download.h"
#include "static_box_server.h"
#include "support/container_parts.h"
#include "support/content.h"
#include "support/temp_dir.h"
#include "transfer_bench_support.h"

namespace lumra::bench {
namespace {

namespace fs = std::filesystem;
using testing_support::Content;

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
  return 0;
}

// A box being served, and what a download of it needs.
struct ServedBox {
  std::string id;
  std::string key;  // base64url
  std::uint64_t frames = 0;
};

// The name a download of box `id` takes.
std::string downloaded_name(const std::string& id) {
  return id + ".bin";
}

// Hands the server a box's manifest answer and frames.
ServedBox serve_parts(StaticBoxServer& server, const std::string& id,
                      std::span<const std::uint8_t> outer_header,
                      std::span<const std::uint8_t> sealed_inner_header,
                      std::vector<core::Bytes>& sealed_frames, core::SecretBytes key) {
  const nlohmann::ordered_json manifest = {
      {"outerHeaderBase64", core::base64_encode(outer_header)},
      {"encryptedManifestBase64", core::base64_encode(sealed_inner_header)}};
  std::vector<std::string> frames;
  for (core::Bytes& frame : sealed_frames) {
    frames.emplace_back(frame.begin(), frame.end());
    frame = {};
  }
  const std::uint64_t count = frames.size();
  server.add_box(id, manifest.dump(), std::move(frames));
  return ServedBox{id, core::base64url_encode(key.span()), count};
}

// Seals `bytes` in memory, as the program does in chunks of 1 MiB, or in gzip chunks of
// `chunk_size` as another client may, and serves the box.
std::optional<ServedBox> serve_box(StaticBoxServer& server, const std::string& id,
                                   std::vector<std::uint8_t> bytes, std::uint64_t chunk_size) {
  if (chunk_size != core::kChunkSize) {
    testing_support::ContainerParts parts =
        testing_support::seal_in_chunks_of(bytes, chunk_size, true);
    parts.header.originalFilename = downloaded_name(id);
    bytes = {};
    const auto headers = testing_support::seal_header_json(
        parts.aes_key(), core::write_inner_header_json(parts.header), true, parts.frames_total());
    return serve_parts(server, id, headers.outer, headers.sealed, parts.frames,
                       std::move(parts.key));
  }
  auto encoded = core::encode_container(bytes, downloaded_name(id));
  if (!encoded) return std::nullopt;
  bytes = {};
  return serve_parts(server, id, encoded->outerHeader, encoded->sealedInnerHeader, encoded->frames,
                     std::move(encoded->fileKey));
}

std::string frame_urls(const StaticBoxServer& server, const ServedBox& box) {
  return server.base_url() + "/api/box/" + box.id + "/chunks/[0-" + std::to_string(box.frames - 1) +
         "]";
}

// curl fetching every frame over one connection into one file, which it then syncs.
std::optional<double> curl_frames(const StaticBoxServer& server, const ServedBox& box,
                                  const fs::path& out) {
  const auto seconds =
      time_program({"sh", "-c", R"(curl --silent --show-error --fail "$1" > "$2" && sync "$2")",
                    "sh", frame_urls(server, box), out.string()});
  fs::remove(out);
  return seconds;
}

// curl fetching every frame and keeping none, then the plaintext written to one file and
// synced: what any download of a box whose frames are smaller than its plaintext (gzip)
// must at least do, receiving the one and writing the other.
std::optional<double> curl_then_plaintext(const StaticBoxServer& server, const ServedBox& box,
                                          const fs::path& plaintext, const fs::path& out) {
  const auto seconds = time_program(
      {"sh", "-c",
       R"(curl --silent --show-error --fail "$1" > /dev/null && cat "$2" > "$3" && sync "$3")",
       "sh", frame_urls(server, box), plaintext.string(), out.string()});
  fs::remove(out);
  return seconds;
}

// The server's own rate: every frame asked for in turn over one connection by a client
// that reads each answer into one buffer and keeps nothing. MiB/s, none on any fault.
std::optional<double> raw_rate(const StaticBoxServer& server, const ServedBox& box,
                               std::size_t mib) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string base = server.base_url();
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1))));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  // Room for the largest frame the format allows and the head of its answer.
  std::vector<char> buffer(core::kMaxChunkSize + core::kGzipFrameSlack + 64 * 1024);
  const auto started = Clock::now();
  bool whole = true;
  for (std::uint64_t index = 0; whole && index < box.frames; ++index) {
    const std::string request = "GET /api/box/" + box.id + "/chunks/" + std::to_string(index) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    whole = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
    std::size_t held = 0;
    std::size_t expected = 0;
    while (whole && (expected == 0 || held < expected)) {
      const ssize_t got = ::recv(fd, buffer.data() + held, buffer.size() - held, 0);
      whole = got > 0;
      if (!whole) break;
      held += static_cast<std::size_t>(got);
      const std::string_view head(buffer.data(), held);
      const std::size_t end = head.find("\r\n\r\n");
      const std::size_t at = head.find("Content-Length: ");
      if (expected == 0 && end != std::string_view::npos && at != std::string_view::npos) {
        std::size_t length = 0;
        std::from_chars(head.data() + at + 16, head.data() + end, length);
        expected = end + 4 + length;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ::close(fd);
  if (!whole) return std::nullopt;
  return static_cast<double>(mib) / seconds;
}

struct Row {
  std::size_t mib;
  Content content;
  int rounds;
  std::uint64_t chunk_size = core::kChunkSize;  // others are sealed with gzip

  [[nodiscard]] std::string name() const {
    std::string text = std::to_string(mib) + " MiB " + testing_support::content_name(content);
    if (chunk_size != core::kChunkSize)
      text += ", " + std::to_string(chunk_size >> 20) + " MiB gzip chunks";
    return text;
  }
};
// The last two rows have the largest chunks the format allows: random content, whose gzip
// frames are as long as a frame may be, asks the most memory of a download; compressible
// content, whose short frames arrive faster than their large chunks are inflated and
// written, asks the most of its pipeline.
constexpr Row kRows[] = {{64, Content::Random, 5},
                         {64, Content::Compressible, 5},
                         {256, Content::Random, 5},
                         {256, Content::Compressible, 5},
                         {1024, Content::Random, 3},
                         {256, Content::Random, 3, core::kMaxChunkSize},
                         {256, Content::Compressible, 3, core::kMaxChunkSize}};

struct RowFigures {
  double ratio = 0;
  double plaintext_ratio = 0;  // against curl then the plaintext written and synced
  double peak_mib = 0;
  double curl_seconds = 0;  // median
};

// The least a download of `plaintext` must do whatever its design: one SHA-256 pass over
// the whole plaintext, which no thread can share. Seconds, the median of three passes in
// memory.
double digest_floor_seconds(std::span<const std::uint8_t> plaintext) {
  std::vector<double> passes;
  for (int pass = 0; pass < 3; ++pass) {
    const auto started = Clock::now();
    const core::Sha256Digest digest = core::sha256(plaintext);
    passes.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    static_cast<void>(digest);
  }
  return median(passes);
}

// Interleaved rounds of one row; prints its line.
std::optional<RowFigures> measure(const Row& row, const std::string& self,
                                  const StaticBoxServer& server, const ServedBox& box,
                                  const fs::path& plaintext, const fs::path& dir) {
  std::vector<double> ours;
  std::vector<double> curls;
  std::vector<double> plaintext_curls;
  long idle = 0;
  long peak = 0;
  for (int round = 0; round < row.rounds; ++round) {
    const auto sample =
        run_sample({self, "--child", box.id, box.key, dir.string(), server.base_url()});
    // Removed untimed, as curl's file is: freeing a file's blocks is no part of receiving it.
    fs::remove(dir / downloaded_name(box.id));
    const auto curl_seconds = curl_frames(server, box, dir / "curl.out");
    const auto plaintext_seconds = curl_then_plaintext(server, box, plaintext, dir / "curl.out");
    if (!sample || !curl_seconds || !plaintext_seconds) {
      std::fprintf(stderr, "download_bench: a run failed (%s)\n", sample ? "curl" : "download");
      return std::nullopt;
    }
    ours.push_back(static_cast<double>(row.mib) / sample->seconds);
    curls.push_back(static_cast<double>(row.mib) / *curl_seconds);
    plaintext_curls.push_back(static_cast<double>(row.mib) / *plaintext_seconds);
    idle = std::max(idle, sample->idle_kib);
    peak = std::max(peak, sample->peak_kib - sample->idle_kib);
  }
  const auto raw = raw_rate(server, box, row.mib);
  const double ratio = median(ours) / median(curls);
  const double plaintext_ratio = median(ours) / median(plaintext_curls);
  std::printf(
      "%-38s %5.0f MiB/s %5.0f MiB/s %6.0f%% %5.0f MiB/s %6.0f%% %7.1f MiB %7.1f MiB %6.0f MiB/s\n",
      row.name().c_str(), median(ours), median(curls), 100 * ratio, median(plaintext_curls),
      100 * plaintext_ratio, mib_of_kib(idle), mib_of_kib(peak), raw.value_or(0));
  return RowFigures{ratio, plaintext_ratio, mib_of_kib(peak),
                    static_cast<double>(row.mib) / median(curls)};
}

int run_comparison(const std::string& self) {
  // The environment's proxies would measure someone else's network.
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  testing_support::TempDir dir;
  StaticBoxServer server;
  std::printf(
      "curl+sync: curl writing the frames to one file and syncing it; curl+plain: curl keeping\n"
      "no frame, then the plaintext written to one file and synced\n\n");
  std::printf("%-38s %11s %11s %7s %11s %7s %11s %11s %12s\n", "file", "download", "curl+sync",
              "ratio", "curl+plain", "ratio", "idle RSS", "peak-idle", "server raw");
  std::vector<RowFigures> figures;
  double compressible_floor = 0;
  for (const Row& row : kRows) {
    const std::string id = std::to_string(row.mib) + testing_support::content_name(row.content) +
                           std::to_string(row.chunk_size);
    std::vector<std::uint8_t> plaintext =
        testing_support::make_content(row.content, row.mib * core::kChunkSize, core::kChunkSize);
    if (row.mib == 256 && row.content == Content::Compressible)
      compressible_floor = digest_floor_seconds(plaintext);
    const fs::path plaintext_file = dir.path() / "plaintext.bin";
    write_bytes(plaintext_file, plaintext);
    const auto box = serve_box(server, id, std::move(plaintext), row.chunk_size);
    if (!box) {
      std::fprintf(stderr, "download_bench: sealing %s failed\n", id.c_str());
      return 1;
    }
    const auto measured = measure(row, self, server, *box, plaintext_file, dir.path());
    fs::remove(plaintext_file);
    if (!measured) return 1;
    figures.push_back(*measured);
    std::fflush(stdout);
  }
  const double highest = std::max_element(figures.begin(), figures.end(), [](auto& a, auto& b) {
                           return a.peak_mib < b.peak_mib;
                         })->peak_mib;
  std::printf("\ntargets (medians of interleaved rounds, on %s; never a failure):\n",
              dir.path().parent_path().c_str());
  std::printf("  256 MiB at >= 70%% of curl's throughput:  %.0f%% random, %.0f%% compressible\n",
              100 * figures[2].ratio, 100 * figures[3].ratio);
  std::printf(
      "  compressible at >= 70%% of curl then writing and syncing its plaintext, every chunk "
      "size:  %.0f%% 64 MiB, %.0f%% 256 MiB, %.0f%% 256 MiB in 4 MiB gzip chunks\n",
      100 * figures[1].plaintext_ratio, 100 * figures[3].plaintext_ratio,
      100 * figures[6].plaintext_ratio);
  std::printf(
      "  256 MiB compressible at 70%% of curl allows %.3f s in all; the plaintext's SHA-256 "
      "alone takes %.3f s\n",
      figures[3].curl_seconds / 0.7, compressible_floor);
  std::printf("  peak memory < 32 MiB above the idle process:  %.1f MiB at most\n", highest);
  std::printf("  flat from 64 MiB to 1 GiB (random):  %.1f -> %.1f -> %.1f MiB\n",
              figures[0].peak_mib, figures[2].peak_mib, figures[4].peak_mib);
  std::printf("  a box of the largest chunks (4 MiB, gzip, random):  %.1f MiB\n",
              figures[5].peak_mib);
  std::printf("  4 MiB gzip chunks at >= 70%% of curl+plain:  %.0f%% random, %.0f%% compressible\n",
              100 * figures[5].plaintext_ratio, 100 * figures[6].plaintext_ratio);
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
