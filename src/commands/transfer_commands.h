#pragma once

#include <string>
#include <string_view>

#include "lumra/core/result.h"
#include "services/transfer/event_sink.h"
#include "shell/application.h"
#include "shell/invocation.h"
#include "shell/json.h"

namespace lumra::commands {

// Service events delivered to every web view of the application.
class ApplicationEvents final : public services::EventSink {
 public:
  explicit ApplicationEvents(shell::Application& app) : app_(app) {}

  void emit(std::string_view name, const shell::Json& payload) override;

 private:
  shell::Application& app_;
};

// lumra_upload_file (spawned): uploads a file as a new box and answers with its box id,
// key and share token.
[[nodiscard]] Result<shell::Json, std::string> upload_file_command(
    const shell::Invocation& invocation);

// lumra_download_file (spawned): fetches a box, checks it whole and saves its plaintext in
// the named folder or the vault's Inbox; answers with the saved name, sniffed type, size
// and whether the file may run as a program.
[[nodiscard]] Result<shell::Json, std::string> download_file_command(
    const shell::Invocation& invocation);

}  // namespace lumra::commands
