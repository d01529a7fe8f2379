#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumra/core/text/base64.h"
#include "support/folder_contents.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {

inline std::string base64_of(const std::string& text) {
  return core::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A throwaway minisign key pair made by the real minisign tool, without a password.
class MinisignSigner {
 public:
  MinisignSigner() {
    if (!run_program(
            {"minisign", "-G", "-W", "-p", public_path().string(), "-s", secret_path().string()})) {
      throw std::runtime_error("minisign could not make a key pair");
    }
  }

  // The key pair kept in `key_folder` as key.pub and key.sec, for what has its public key
  // compiled in.
  explicit MinisignSigner(const std::filesystem::path& key_folder) {
    std::filesystem::copy_file(key_folder / "key.pub", public_path());
    std::filesystem::copy_file(key_folder / "key.sec", secret_path());
  }

  // The base64 of the public-key file, the form the updater is configured with.
  [[nodiscard]] std::string public_key_base64() const {
    return base64_of(read_file(public_path()));
  }

  // The signature file of `content`, prehashed or in the legacy form.
  [[nodiscard]] std::string signature_file(
      const std::string& content, bool legacy = false,
      const std::string& trusted_comment = "lumra update") const {
    const std::filesystem::path message = folder_.path() / "message";
    const std::filesystem::path signature = folder_.path() / "message.minisig";
    write_file(message, content);
    std::vector<std::string> arguments = {"minisign", "-S",
                                          "-s",       secret_path().string(),
                                          "-m",       message.string(),
                                          "-x",       signature.string(),
                                          "-t",       trusted_comment};
    if (legacy) arguments.push_back("-l");
    if (!run_program(arguments)) throw std::runtime_error("minisign could not sign");
    return read_file(signature);
  }

 private:
  [[nodiscard]] std::filesystem::path public_path() const { return folder_.path() / "key.pub"; }
  [[nodiscard]] std::filesystem::path secret_path() const { return folder_.path() / "key.sec"; }

  TempDir folder_;
};

}  // namespace lumra::testing_support
