// A download as the program runs one, in a process of its own for the tests that kill it
// part way: it remembers the folder (its second argument) in the list (its fifth), then
// downloads box `boxId` (third) with the key (fourth, unpadded base64url) from the
// plain-http loopback base URL (first) into that folder.
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "services/transfer/box_download.h"
#include "services/transfer/download_folders.h"
#include "services/transfer/event_sink.h"
#include "services/transfer/transfer_client.h"
#include "services/vault/names.h"

namespace {

class NoEvents final : public lumra::services::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  namespace services = lumra::services;
  const std::filesystem::path folder = argv[2];
  auto key = services::parse_vault_key(argv[4]);
  auto transfer =
      services::build_transfer_client(argv[1], std::nullopt, {.allow_plain_http = true});
  if (!key || !transfer || !services::remember_download_folder(argv[5], folder)) return 2;
  NoEvents events;
  const auto downloaded = services::download_from_box(
      *transfer, lumra::core::AesKey(key->span().data(), lumra::core::kAesKeyBytes), events,
      argv[3], folder);
  std::printf("%s\n", downloaded ? "saved" : downloaded.error().message().c_str());
  return 0;
}
