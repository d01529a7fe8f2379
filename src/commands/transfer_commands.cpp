#include "commands/transfer_commands.h"

#include <cstdlib>
#include <filesystem>

#include "lumra/core/container/error.h"
#include "lumra/core/text/utf8.h"
#include "lumra/manifest/deployment.h"
#include "services/bootstrap/verified_state.h"
#include "services/transfer/box_download.h"
#include "services/transfer/box_upload.h"
#include "services/transfer/download_folders.h"
#include "services/transfer/transfer_client.h"
#include "services/vault/layout.h"
#include "services/vault/names.h"

namespace lumra::commands {
namespace {

// The client of one transfer, to the base URL the call gives or the verified default.
Result<services::TransferClient, std::string> transfer_client_for(
    shell::Application& app, const std::optional<std::string>& base_url,
    const std::optional<std::string>& proxy) {
  const auto state = app.state<services::VerifiedBootstrapState>();
  auto transfer = services::build_transfer_client(
      services::resolve_base_url(base_url, *state, manifest::kChatOrigin), proxy);
  if (!transfer) return unexpected(transfer.error().message());
  return std::move(*transfer);
}

// The file key of a download: 32 bytes of unpadded base64url, white space around it.
Result<core::SecretBytes, std::string> download_key(std::string_view text) {
  auto key = services::parse_vault_key(text);
  if (key) return key;
  const std::string wrong_length =
      core::ContainerError::plain(core::ContainerError::Kind::KeyLength).message();
  if (key.error() == wrong_length) return unexpected(wrong_length);
  return unexpected(std::string("invalid fileKey base64url"));
}

// The folder the call names, or else the vault's Inbox, laid out first when it can be.
std::filesystem::path download_folder(const std::optional<std::string>& dest_dir) {
  if (dest_dir && !core::trim_white_space(*dest_dir).empty()) return *dest_dir;
  const std::filesystem::path root = services::vault_root_dir();
  // A layout that cannot be made shows up as the part file's creation error.
  (void)services::ensure_vault_layout(root);
  return root / services::kInboxFolder;
}

}  // namespace

void ApplicationEvents::emit(std::string_view name, const shell::Json& payload) {
  app_.emit(std::string(name), payload);
}

Result<shell::Json, std::string> upload_file_command(const shell::Invocation& invocation) {
  auto path = invocation.take_string("path");
  if (!path) return unexpected(std::move(path.error()));
  auto base_url = invocation.take_optional_string("baseUrl");
  if (!base_url) return unexpected(std::move(base_url.error()));
  auto no_compress = invocation.take_optional_bool("noCompress");
  if (!no_compress) return unexpected(std::move(no_compress.error()));
  auto proxy = invocation.take_optional_string("socks5Proxy");
  if (!proxy) return unexpected(std::move(proxy.error()));

  auto transfer = transfer_client_for(*invocation.app(), *base_url, *proxy);
  if (!transfer) return unexpected(std::move(transfer.error()));
  ApplicationEvents events(*invocation.app());
  auto uploaded = services::upload_to_box(*path, *transfer, events, services::kUploadChunkTasks,
                                          no_compress->value_or(false));
  if (!uploaded) return unexpected(uploaded.error().message());
  return services::upload_result_json(*uploaded);
}

Result<shell::Json, std::string> download_file_command(const shell::Invocation& invocation) {
  auto box_id = invocation.take_string("boxId");
  if (!box_id) return unexpected(std::move(box_id.error()));
  auto key_text = invocation.take_string("fileKeyB64url");
  if (!key_text) return unexpected(std::move(key_text.error()));
  auto dest_dir = invocation.take_optional_string("destDir");
  if (!dest_dir) return unexpected(std::move(dest_dir.error()));
  auto base_url = invocation.take_optional_string("baseUrl");
  if (!base_url) return unexpected(std::move(base_url.error()));
  auto proxy = invocation.take_optional_string("socks5Proxy");
  if (!proxy) return unexpected(std::move(proxy.error()));

  auto key = download_key(*key_text);
  if (!key) return unexpected(std::move(key.error()));
  auto transfer = transfer_client_for(*invocation.app(), *base_url, *proxy);
  const std::filesystem::path folder = download_folder(*dest_dir);
  if (!transfer) return unexpected(std::move(transfer.error()));
  // A folder that cannot be remembered is no reason to refuse the download: only a run
  // killed during it would leave its staged file there for good.
  (void)services::remember_download_folder(services::download_folders_file(std::getenv("HOME")),
                                           folder);
  ApplicationEvents events(*invocation.app());
  auto downloaded = services::download_from_box(
      *transfer, core::AesKey(key->span().data(), core::kAesKeyBytes), events, *box_id, folder);
  if (!downloaded) return unexpected(downloaded.error().message());
  return services::download_result_json(*downloaded);
}

}  // namespace lumra::commands
