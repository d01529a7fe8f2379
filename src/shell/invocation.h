#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumra/core/result.h"
#include "shell/json.h"

namespace lumra::shell {

class Application;

// What a page's promise settles with: resolved with a JSON value, or rejected with a
// JSON value (in this program always a string holding the error text), as JSON text.
struct Answer {
  bool ok = false;
  std::string json;
};

// The answer channel of one call. It is answered at most once, from any thread; a
// channel dropped without an answer rejects the call itself, so a page's promise never
// hangs on a command that ended early.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;

  Responder(std::string command, Deliver deliver);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Writes the value as JSON; a value the writer refuses is answered as a failure with
  // the writer's error text.
  void resolve(const Json& value);
  void reject(std::string_view error_text);
  [[nodiscard]] bool answered() const;

  // The arguments the call's command looked up, by their paths ("options",
  // "options.filters[0].name"), in the order it looked, the first kMaxArgumentsNoted of
  // them. The argument readers note them; the shell's tests walk every command's arguments
  // by them.
  static constexpr std::size_t kMaxArgumentsNoted = 1024;
  void note_argument(std::string path);
  [[nodiscard]] std::vector<std::string> arguments_read() const;

 private:
  void deliver_once(Answer answer);

  std::string command_;
  Deliver deliver_;
  std::atomic_flag answered_;
  mutable std::mutex arguments_lock_;
  std::vector<std::string> arguments_read_;
};

using Bytes = std::vector<std::uint8_t>;

// A call's arguments: normally a JSON value, or raw bytes from which no argument can be
// taken.
using Payload = std::variant<Json, Bytes>;

// The shell's record of one page call. Move-only; whoever holds it last owns the answer.
class Invocation {
 public:
  // `document` is the bridge's name for the calling document; tests that run a command
  // without a page leave it empty.
  Invocation(std::string command, std::string window_label, Payload payload, Application* app,
             std::shared_ptr<Responder> responder, std::string document = {});

  [[nodiscard]] const std::string& command() const { return command_; }
  [[nodiscard]] const std::string& window_label() const { return window_label_; }
  [[nodiscard]] const std::string& document() const { return document_; }
  // The application that the calling window belongs to; null only in tests that run a
  // command without a desktop.
  [[nodiscard]] Application* app() const { return app_; }
  [[nodiscard]] const Payload& payload() const { return payload_; }

  // Argument readers. A refusal is the complete text the call is rejected with.
  [[nodiscard]] Result<std::string, std::string> take_string(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::string>, std::string> take_optional_string(
      std::string_view key) const;
  [[nodiscard]] Result<std::optional<bool>, std::string> take_optional_bool(std::string_view key) const;
  [[nodiscard]] Result<double, std::string> take_number(std::string_view key) const;
  // The value as sent, any JSON; null when the key is absent.
  [[nodiscard]] Result<Json, std::string> take_value(std::string_view key) const;

  void resolve(const Json& value) const { responder_->resolve(value); }
  void reject(std::string_view error_text) const { responder_->reject(error_text); }
  [[nodiscard]] bool answered() const { return responder_->answered(); }
  void note_argument(std::string path) const { responder_->note_argument(std::move(path)); }

 private:
  // Null when the key is absent or the payload is no JSON object; the refusal when the
  // payload is bytes.
  [[nodiscard]] Result<const Json*, std::string> find_argument(std::string_view key) const;
  [[nodiscard]] std::string refusal(std::string_view key, std::string_view reason) const;

  std::string command_;
  std::string window_label_;
  Payload payload_;
  Application* app_;
  std::shared_ptr<Responder> responder_;
  std::string document_;
};

// The answer to a call whose command threw: the command goes, the program carries on.
// `what` is the exception's text, none when it had none.
[[nodiscard]] std::string command_failed_text(std::string_view command,
                                              std::optional<std::string_view> what);

// How a JSON value is named in a type-mismatch text: `string "abc"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
[[nodiscard]] std::string describe_json_value(const Json& value);

}  // namespace lumra::shell
