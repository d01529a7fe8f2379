#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "lumra/core/bootstrap/verify.h"

namespace lumra::services {

// The verified bootstrap configuration that commands share. The lock is held only to
// copy a value in or out, never across I/O or window work.
class VerifiedBootstrapState {
 public:
  void replace(core::VerifiedBootstrap verified) {
    const std::lock_guard lock(mutex_);
    value_ = std::move(verified);
  }

  [[nodiscard]] std::optional<core::VerifiedBootstrap> snapshot() const {
    const std::lock_guard lock(mutex_);
    return value_;
  }

  [[nodiscard]] std::optional<std::string> chat_origin() const {
    const std::lock_guard lock(mutex_);
    if (!value_) return std::nullopt;
    return value_->config.endpoints.chatOrigin;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<core::VerifiedBootstrap> value_;
};

}  // namespace lumra::services
