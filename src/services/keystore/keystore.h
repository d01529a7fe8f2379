#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lumra/core/crypto/secret_bytes.h"
#include "lumra/core/result.h"

namespace lumra::services {

// Every entry of the program lives under this service name; the account is the entry's
// user name.
inline constexpr std::string_view kKeyringServiceName = "chat.lumra.desktop";

// A failure of the OS keyring. `message()` is the text pages and the vault show.
struct KeyringError {
  enum class Kind {
    PlatformFailure,   // no session bus, no Secret Service, or a failed request
    NoStorageAccess,   // the keyring holding the entry is locked and stayed locked
    NoEntry,           // nothing stored for the account
    BadEncoding,       // the stored secret is no UTF-8 text
    InvalidAttribute,  // the account cannot be sent to the keyring at all
    Ambiguous,         // several items answer to the one account
  };

  Kind kind;
  std::string detail;       // the keyring's own description, the reason, or the matching items
  std::string attribute;    // InvalidAttribute: the attribute's name
  std::size_t matches = 0;  // Ambiguous: how many items matched

  [[nodiscard]] std::string message() const;
};

// The secret stored for `account`, or none when the keyring has no entry for it. Each
// call is one synchronous exchange with the Secret Service on the session bus, which may
// include an unlock prompt; nothing is cached between calls.
[[nodiscard]] Result<std::optional<core::SecretBytes>, KeyringError> keystore_get(
    std::string_view account);

// Stores `secret` for `account`, replacing what was stored before.
[[nodiscard]] Result<void, KeyringError> keystore_set(std::string_view account,
                                                      std::string_view secret);

// Removes the entry of `account`; an account without an entry counts as removed.
[[nodiscard]] Result<void, KeyringError> keystore_delete(std::string_view account);

}  // namespace lumra::services
