#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lumra/core/container/error.h"

namespace lumra::core {

// The error of the file engine: the container error, and which side of the work failed,
// since callers report a source they cannot read, a container they refuse and a
// destination they cannot write in different words.
struct EngineError {
  enum class Side : std::uint8_t {
    Content,  // the container or the content was refused (bad frame, file too large)
    Input,    // the source could not be read, or changed while it was read
    Output,   // the destination could not be made, written, synced or named
  };

  Side side;
  ContainerError error;

  [[nodiscard]] static EngineError content(ContainerError error) {
    return {Side::Content, std::move(error)};
  }
  [[nodiscard]] static EngineError input(ContainerError error) {
    return {Side::Input, std::move(error)};
  }
  [[nodiscard]] static EngineError output(ContainerError error) {
    return {Side::Output, std::move(error)};
  }

  // The container error's text: callers put their own words around it.
  [[nodiscard]] std::string message() const { return error.message(); }

  bool operator==(const EngineError&) const = default;
};

}  // namespace lumra::core
