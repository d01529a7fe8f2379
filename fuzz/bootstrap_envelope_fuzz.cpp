// Bootstrap envelopes, verified without and with a pinned key, and the configuration
// reader, which in an envelope only ever sees signed text, fed directly.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lumra/core/bootstrap/config.h"
#include "lumra/core/bootstrap/verify.h"

namespace {

// The public key of the test seed 0x01 repeated (tests/support/signed_envelope.h), which
// signed the valid envelopes of the seed corpus, so that those pass every step.
constexpr std::string_view kPinnedKey = "iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1w";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const std::optional<std::string_view> pinned : {std::optional<std::string_view>{}, std::optional(kPinnedKey)}) {
    const auto verified = verify_bootstrap_envelope(text, pinned);
    if (verified && verified->pinned != pinned.has_value()) __builtin_trap();
    if (verified) (void)write_verified_bootstrap_json(*verified);
  }

  // Whatever the reader accepts survives being written and read again unchanged.
  const auto config = parse_client_config(text);
  if (!config) return 0;
  const std::string written = client_config_json(*config).dump();
  const auto again = parse_client_config(written);
  if (!again || *again != *config || client_config_json(*again).dump() != written) __builtin_trap();
  return 0;
}
