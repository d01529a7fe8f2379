#pragma once

// A vault in a temporary folder with a drop-folder worker running on it, for the tests
// that run against the throwaway keyring.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumra/core/container/decoder.h"
#include "lumra/core/container/encoder.h"
#include "lumra/core/text/byte_view.h"
#include "services/keystore/keystore.h"
#include "services/vault/drop_worker.h"
#include "services/vault/layout.h"
#include "services/vault/names.h"
#include "support/folder_contents.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {

// Polls `done` every 10 ms for up to `limit`.
inline bool poll_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// ~/Lumra laid out in a temporary folder.
class TempVault {
 public:
  TempVault() { EXPECT_TRUE(services::ensure_vault_layout(root()).has_value()); }

  [[nodiscard]] std::filesystem::path root() const { return home_.path() / "Lumra"; }
  [[nodiscard]] std::filesystem::path drop() const { return root() / services::kDropFolder; }
  [[nodiscard]] std::filesystem::path vault() const { return root() / services::kVaultFolder; }

 private:
  TempDir home_;
};

// The plaintext that the vault file `name` opens to with the key the keyring holds for
// it, or why it does not open.
inline std::string open_with_stored_key(const std::filesystem::path& vault_folder,
                                        const std::string& name) {
  auto stored = services::keystore_get(services::vault_key_account(name));
  if (!stored) return "keyring failed: " + stored.error().message();
  if (!stored->has_value()) return "no key stored";
  auto key = services::parse_vault_key(core::text_of((*stored)->span()));
  if (!key) return "stored key unreadable: " + key.error();
  const std::string sealed = read_file(vault_folder / name);
  auto opened = core::decode_container(core::bytes_of(sealed),
                                       core::AesKey(key->span().data(), core::kAesKeyBytes));
  if (!opened) return "does not open: " + opened.error().message();
  return std::string(core::text_of(opened->plaintext));
}

// A whole container sealed in memory with a fresh key: its bytes and the key's text.
struct SealedSample {
  std::string bytes;
  std::string key_text;
};
inline SealedSample seal_sample(const std::string& content, const std::string& name) {
  auto encoded = core::encode_container(core::bytes_of(content), name);
  EXPECT_TRUE(encoded.has_value());
  const core::Bytes bytes = core::build_container_bytes(*encoded);
  return {std::string(core::text_of(bytes)), core::base64url_encode(encoded->fileKey.span())};
}

// Options that pause `interval` between scans.
inline services::DropWorkerOptions scanning_every(std::chrono::milliseconds interval) {
  services::DropWorkerOptions options;
  options.scan_interval = interval;
  return options;
}

// The worker on its own thread, pausing `interval` between scans or running with
// `options`; its log lines are kept.
class RunningWorker {
 public:
  explicit RunningWorker(std::filesystem::path root,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(50))
      : RunningWorker(std::move(root), scanning_every(interval)) {}
  RunningWorker(std::filesystem::path root, services::DropWorkerOptions options)
      : options_(std::move(options)) {
    options_.log = [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    thread_ = std::thread([this, root = std::move(root)] {
      services::run_drop_folder_watcher(root, stop_, options_);
    });
  }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;
  ~RunningWorker() { stop(); }

  void stop() {
    stop_.request();
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  // Lets `scans` more pauses go by.
  void let_scans_pass(int scans) const {
    std::this_thread::sleep_for(options_.scan_interval * scans);
  }

 private:
  services::DropWorkerOptions options_;
  services::DropWorkerStop stop_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace lumra::testing_support
