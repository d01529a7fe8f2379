#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "lumra/core/container/encoder.h"
#include "lumra/core/text/base64.h"
#include "support/folder_contents.h"

namespace lumra::testing_support {

// Seals `plaintext`, recording `original_name`, into the container file `path` under a
// fresh key; gives the key as unpadded base64url, the form the keyring holds.
inline std::string seal_vault_file(const std::filesystem::path& path, std::string_view plaintext,
                                   std::string_view original_name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(plaintext.data());
  auto encoded = core::encode_container({bytes, plaintext.size()}, original_name);
  EXPECT_TRUE(encoded.has_value());
  if (!encoded) return {};
  const core::Bytes container = core::build_container_bytes(*encoded);
  write_file(path, std::string(container.begin(), container.end()));
  return core::base64url_encode(encoded->fileKey.span());
}

}  // namespace lumra::testing_support
