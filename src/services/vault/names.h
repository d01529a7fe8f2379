#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lumra/core/crypto/secret_bytes.h"
#include "lumra/core/result.h"

namespace lumra::services {

// Numbered alternatives " (1)" to " (9999)" are tried after a wanted name is taken.
inline constexpr int kMaxNameCollisions = 9999;

// A file name cut at its last ".", which stays with the extension. A "." that starts the
// name starts no extension: ".profile" is all stem.
struct NameParts {
  std::string_view stem;
  std::string_view extension;
};
[[nodiscard]] NameParts split_name(std::string_view name);

// "{stem} ({n}){extension}".
[[nodiscard]] std::string numbered_name(NameParts parts, int n);

// The keyring account that holds a vault file's key: "vault:" and the file's name.
[[nodiscard]] std::string vault_key_account(std::string_view vault_file_name);

// One plain path component that does not start with "." and ends in ".lumra" after at
// least one character; else "invalid vault filename".
[[nodiscard]] Result<void, std::string> validate_vault_file_name(std::string_view name);

// A stored file key: unpadded base64url of 32 bytes, white space around it allowed. The
// caller's copy is wiped when it is dropped.
[[nodiscard]] Result<core::SecretBytes, std::string> parse_vault_key(std::string_view text);

struct VaultName {
  std::string name;
  std::filesystem::path path;  // in the Vault folder
};

// Candidate n (0 to kMaxNameCollisions) for a file to be named `wanted_name` followed by
// `suffix`: "{wanted}{suffix}" for 0, "{stem} ({n}){extension}{suffix}" after it. A
// candidate longer than a file name may be (255 bytes) keeps its number, extension and
// suffix and loses the end of its stem, cut between two characters (and before any dots
// or spaces it would end in; one cut to nothing becomes "file_001"); an extension longer
// than 16 bytes is no file type a program goes by and is cut with the stem.
[[nodiscard]] std::string candidate_name(std::string_view wanted_name, int n,
                                         std::string_view suffix = {});

// Candidate n (0 to kMaxNameCollisions) of the vault file names of `source_name`, valid
// UTF-8: "{source}.lumra" for 0, "{stem} ({n}){extension}.lumra" after it. A candidate
// longer than a file name may be (255 bytes) keeps its number, extension and ".lumra" and
// loses the end of its stem, cut between two characters; an extension too long to be
// one is cut with the stem. Every candidate passes validate_vault_file_name: a source name
// that would fail it is mended first, a "\" becoming "_", a run of dots one dot, and dots
// at either end going.
[[nodiscard]] std::string vault_name_candidate(std::string_view source_name, int n);

// The first candidate that names neither an entry in `vault_folder` (a dangling symbolic
// link included) nor a keyring entry. Nothing is reserved. A keyring that cannot be asked
// refuses the choice, since no vault file may exist without a place for its key.
[[nodiscard]] Result<VaultName, std::string> choose_vault_name(
    const std::filesystem::path& vault_folder, std::string_view source_name);

}  // namespace lumra::services
