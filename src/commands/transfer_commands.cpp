#include "commands/transfer_commands.h"

#include "lumra/manifest/deployment.h"
#include "services/bootstrap/verified_state.h"
#include "services/transfer/box_upload.h"
#include "services/transfer/transfer_client.h"

namespace lumra::commands {

void ApplicationEvents::emit(std::string_view name, const shell::Json& payload) {
  app_.emit(std::string(name), payload);
}

Result<shell::Json, std::string> upload_file_command(const shell::Invocation& invocation) {
  shell::Application& app = *invocation.app();
  const auto state = app.state<services::VerifiedBootstrapState>();
  auto path = invocation.take_string("path");
  if (!path) return unexpected(std::move(path.error()));
  auto base_url = invocation.take_optional_string("baseUrl");
  if (!base_url) return unexpected(std::move(base_url.error()));
  auto no_compress = invocation.take_optional_bool("noCompress");
  if (!no_compress) return unexpected(std::move(no_compress.error()));
  auto proxy = invocation.take_optional_string("socks5Proxy");
  if (!proxy) return unexpected(std::move(proxy.error()));

  auto transfer = services::build_transfer_client(
      services::resolve_base_url(*base_url, *state, manifest::kChatOrigin), *proxy);
  if (!transfer) return unexpected(transfer.error().message());
  ApplicationEvents events(app);
  auto uploaded = services::upload_to_box(*path, *transfer, events, services::kUploadChunkTasks,
                                          no_compress->value_or(false));
  if (!uploaded) return unexpected(uploaded.error().message());
  return services::upload_result_json(*uploaded);
}

}  // namespace lumra::commands
