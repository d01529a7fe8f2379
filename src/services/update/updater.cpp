#include "services/update/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "lumra/core/engine/live_temporaries.h"
#include "lumra/core/text/base64.h"
#include "lumra/core/text/os_error.h"
#include "services/fs/file_writes.h"
#include "services/fs/regular_file.h"
#include "services/process/spawn.h"
#include "services/update/privileged_install.h"

namespace lumra::services {
namespace {

// A feed is a small JSON document; anything far larger is refused unread.
constexpr std::size_t kMaxFeedBytes = 1 << 20;
constexpr std::string_view kPackageFileName = "package";
// What is kept of the helper's output: its reason is on its last line.
constexpr std::size_t kMaxHelperOutputBytes = std::size_t{64} << 10;

#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#else
constexpr std::string_view kArchitecture = "unknown";
#endif

std::optional<std::string> optional_string(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Result<UpdateOffer, std::string> read_platform_entry(const nlohmann::json& feed,
                                                     const std::string& platform,
                                                     UpdateOffer offer) {
  const auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(platform)) {
    return unexpected("the update feed offers no package for " + platform);
  }
  const nlohmann::json& entry = (*platforms)[platform];
  if (!entry.is_object())
    return unexpected("the update feed's entry for " + platform + " is not an object");
  auto url = optional_string(entry, "url");
  auto signature = optional_string(entry, "signature");
  if (!url || !signature)
    return unexpected("the update feed's entry for " + platform + " lacks its url or signature");
  offer.url = std::move(*url);
  offer.signature = std::move(*signature);
  if (const auto size = entry.find("size"); size != entry.end()) {
    if (!size->is_number_unsigned())
      return unexpected(std::string("the update feed's package size is not a count of bytes"));
    offer.size = size->get<std::uint64_t>();
  }
  return offer;
}

// The environment alone would otherwise choose the file that an update overwrites: the
// AppImage runtime's variable is trusted only when it names what the runtime would, this
// user's own regular file with the AppImage magic (an ELF header marked "AI", type 2). A
// link is not followed.
bool is_users_appimage(const std::filesystem::path& path) {
  auto file = open_regular_file(path, SymlinkPolicy::Refuse);
  if (!file) return false;
  struct stat status {};
  if (::fstat(file->fd.get(), &status) != 0 || status.st_uid != ::geteuid()) return false;
  constexpr std::array<std::uint8_t, 4> kElf{0x7f, 'E', 'L', 'F'};
  constexpr std::array<std::uint8_t, 3> kAppImageType2{'A', 'I', 0x02};
  std::array<std::uint8_t, 11> head{};
  const auto count = read_at(file->fd.get(), head, 0);
  return count && *count == head.size() && std::ranges::equal(std::span(head).first(4), kElf) &&
         std::ranges::equal(std::span(head).subspan(8), kAppImageType2);
}

// Enters the file at `path`, just made, as a live temporary; removes it when that fails.
Result<core::LiveTemporary, std::string> enter_live(const std::filesystem::path& path) {
  const core::UniqueFd folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  Result<core::LiveTemporary, int> live = unexpected(errno);
  if (folder) {
    live = core::LiveTemporary::enter(folder.get(), path.filename().string(),
                                      core::TemporaryKind::File);
  }
  if (live) return std::move(*live);
  ::unlink(path.c_str());
  return unexpected(core::os_error_text(live.error()));
}

// Copies the verified package beside the running AppImage and renames it over it, so the
// file at that path is always either the old program or the whole new one. The copy is a
// live temporary until the rename, removed on every failure.
Result<void, std::string> replace_appimage(int package, const std::filesystem::path& target) {
  std::string temporary =
      (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  FileDescriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() < 0) return unexpected(core::os_error_text(errno));
  auto live = enter_live(temporary);
  if (!live) return unexpected(std::move(live.error()));
  auto copied = [&]() -> Result<void, std::string> {
    if (::fchmod(out.get(), 0755) != 0) return unexpected(core::os_error_text(errno));
    std::array<std::uint8_t, 1 << 16> buffer{};
    for (std::uint64_t offset = 0;;) {
      auto count = read_at(package, buffer, offset);
      if (!count) return unexpected(std::move(count.error()));
      if (*count == 0) break;
      if (auto written = write_all(out.get(), std::span(buffer).first(*count)); !written)
        return written;
      offset += *count;
    }
    if (auto synced = sync_file(out.get()); !synced) return synced;
    if (out.close() != 0) return unexpected(core::os_error_text(errno));
    const int error =
        live->commit([&] { return ::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno; });
    if (error != 0) return unexpected(core::os_error_text(error));
    return {};
  }();
  if (!copied) return copied;
  sync_folder(target.parent_path());
  return {};
}

// A package of the system's package manager is installed by the program's helper, as root
// once the desktop's privilege prompt has the user's consent. The helper copies the package
// and its signature where only root can write and installs the copy if it verifies, so
// nothing that changes the user's file after this check reaches the system. The arguments
// go to it as they are, no shell.
Result<void, std::string> run_install_helper(const std::filesystem::path& helper,
                                             const std::filesystem::path& package_path) {
  const std::string prompt = "pkexec";
  const auto finished = run_and_capture({prompt, helper.string(), package_path.string()},
                                        kMaxHelperOutputBytes, Captured::OutputAndErrors);
  if (!finished) {
    return unexpected("the installer could not be started: cannot run " + prompt + ": " +
                      finished.error());
  }
  // What the helper and the package manager said stays in the log, as it did before the
  // helper's reason was read from it.
  std::fwrite(finished->output.data(), 1, finished->output.size(), stderr);
  if (finished->status != 0)
    return unexpected(helper_failure_text(finished->status, finished->output));
  return {};
}

// Writes the signature file beside the package, where the helper reads it.
Result<void, std::string> write_signature_file(const std::filesystem::path& package_path,
                                               std::string_view base64_file) {
  const auto file = core::base64_decode(base64_file);
  if (!file) return unexpected(std::string("invalid base64 in the signature"));
  std::filesystem::path path = package_path;
  path += kSignatureSuffix;
  FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            S_IRUSR | S_IWUSR));
  if (out.get() < 0)
    return unexpected("cannot create the signature file: " + core::os_error_text(errno));
  if (auto written = write_all(out.get(), *file); !written) return written;
  if (out.close() != 0) return unexpected(core::os_error_text(errno));
  return {};
}

}  // namespace

InstallTarget detect_install_target(const char* appimage) {
  if (appimage != nullptr && std::filesystem::path(appimage).is_absolute() &&
      is_users_appimage(appimage)) {
    return InstallTarget{PackageKind::AppImage, appimage};
  }
  return InstallTarget{system_package_kind(), {}};
}

std::string platform_key(PackageKind kind) {
  return "linux-" + std::string(kArchitecture) + "-" + std::string(package_kind_name(kind));
}

Updater::Updater(UpdaterSettings settings, MinisignPublicKey key, SemVer current, HttpClient http)
    : settings_(std::move(settings)),
      key_(key),
      current_(std::move(current)),
      http_(std::move(http)) {}

Result<Updater, std::string> Updater::create(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return unexpected(std::string("no update feed is configured"));
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return unexpected(std::move(key.error()));
  auto current = parse_semver(settings.current_version);
  if (!current)
    return unexpected("the current version is not a semantic version: " + settings.current_version);
  auto http = HttpClient::create(HttpClientOptions{
      .user_agent = "LumraDesktop-Updater/" + settings.current_version, .trust = settings.trust});
  if (!http) return unexpected(std::move(http.error()));
  return Updater(std::move(settings), *key, std::move(*current), std::move(*http));
}

Result<std::optional<UpdateOffer>, std::string> Updater::check() const {
  std::string last_error;
  for (const std::string& endpoint : settings_.endpoints) {
    auto response = http_.get(endpoint, kMaxFeedBytes);
    if (!response) {
      last_error = response.error().message;
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      last_error = "the update feed answered " + http_status_text(response->status);
      continue;
    }
    if (response->body_truncated)
      return unexpected(std::string("the update feed is larger than 1 MiB"));
    const nlohmann::json feed = nlohmann::json::parse(response->body, nullptr, false);
    if (feed.is_discarded() || !feed.is_object())
      return unexpected(std::string("the update feed is not a JSON object"));
    const auto version_text = optional_string(feed, "version");
    if (!version_text) return unexpected(std::string("the update feed names no version"));
    const auto version = parse_semver(*version_text);
    if (!version)
      return unexpected("the update feed's version is not a semantic version: " + *version_text);
    if (compare_semver(*version, current_) <= 0) return std::optional<UpdateOffer>();
    UpdateOffer announced;
    announced.version = to_string(*version);
    announced.notes = optional_string(feed, "notes");
    auto offer =
        read_platform_entry(feed, platform_key(settings_.target.kind), std::move(announced));
    if (!offer) return unexpected(std::move(offer.error()));
    return std::optional(std::move(*offer));
  }
  return unexpected(std::move(last_error));
}

struct DownloadedUpdate::Parts {
  core::TemporaryFolder folder;
  FileDescriptor package;
  std::filesystem::path package_path;  // its signature file beside it
  MinisignSignature signature;
};

DownloadedUpdate::DownloadedUpdate(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
DownloadedUpdate::DownloadedUpdate(DownloadedUpdate&&) noexcept = default;
DownloadedUpdate::~DownloadedUpdate() = default;

Result<DownloadedUpdate, std::string> Updater::download(const UpdateOffer& offer,
                                                        const ChunkCallback& on_chunk,
                                                        const FinishCallback& on_finish,
                                                        const std::atomic<bool>* cancelled) const {
  auto signature = parse_minisign_signature(offer.signature);
  if (!signature) return unexpected(std::move(signature.error()));
  // A package signed with another key could never verify, so it is not even requested.
  if (auto same_key = check_key_id(key_, *signature); !same_key)
    return unexpected(std::move(same_key.error()));
  // Nothing larger than the feed states, or than the limit, is ever written to disk.
  const std::uint64_t limit =
      std::min(settings_.max_package_bytes, offer.size.value_or(settings_.max_package_bytes));

  // The installer gets the package's path as an argument: an absolute path can never read
  // as one of its options, whatever the temporary folder's setting says.
  std::error_code no_folder;
  const std::filesystem::path parent =
      std::filesystem::absolute(settings_.download_parent, no_folder);
  auto folder = no_folder ? unexpected(no_folder.value())
                          : core::TemporaryFolder::make_in(parent, kUpdateFolderPrefix);
  if (!folder) {
    return unexpected("cannot make a folder for the download: " +
                      core::os_error_text(folder.error()));
  }
  const std::filesystem::path package_path = folder->path() / kPackageFileName;
  FileDescriptor package(::open(
      package_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (package.get() < 0)
    return unexpected("cannot create the download file: " + core::os_error_text(errno));

  std::uint64_t received = 0;
  std::string failure;
  const auto keep_piece = [&](std::span<const std::uint8_t> piece,
                              std::optional<std::uint64_t> announced) {
    if ((announced && *announced > limit) || piece.size() > limit - received) {
      failure = "the update package is larger than " + std::to_string(limit) + " bytes";
      return false;
    }
    on_chunk(piece.size(), announced);
    if (auto written = write_all(package.get(), piece); !written) {
      failure = "cannot write the download file: " + written.error();
      return false;
    }
    received += piece.size();
    return true;
  };
  auto status = http_.get_streaming(offer.url, "application/octet-stream", keep_piece, cancelled);
  if (!status) return unexpected(failure.empty() ? status.error().message : failure);
  if (*status < 200 || *status > 299) {
    return unexpected("`Download request failed with status: " + http_status_text(*status) + "`");
  }
  if (auto synced = sync_file(package.get()); !synced) return unexpected(std::move(synced.error()));
  on_finish();

  if (auto written = write_signature_file(package_path, offer.signature); !written)
    return unexpected(std::move(written.error()));

  // The package is verified as it lies on disk, not as it arrived.
  if (auto verified = verify_minisign_file(key_, *signature, package.get()); !verified)
    return unexpected(std::move(verified.error()));
  return DownloadedUpdate(std::make_unique<DownloadedUpdate::Parts>(DownloadedUpdate::Parts{
      std::move(*folder), std::move(package), package_path, std::move(*signature)}));
}

Result<void, std::string> Updater::install(const DownloadedUpdate& update) const {
  const DownloadedUpdate::Parts& parts = *update.parts_;
  // A download may wait long before a page installs it, and its file is the user's: it is
  // checked again first.
  if (auto verified = verify_minisign_file(key_, parts.signature, parts.package.get()); !verified)
    return verified;
  switch (settings_.target.kind) {
    case PackageKind::AppImage:
      return replace_appimage(parts.package.get(), settings_.target.appimage);
    case PackageKind::Deb:
    case PackageKind::Rpm:
      return run_install_helper(settings_.install_helper, parts.package_path);
  }
  return unexpected(std::string("unknown package kind"));
}

Result<void, std::string> Updater::download_and_install(const UpdateOffer& offer,
                                                        const ChunkCallback& on_chunk,
                                                        const FinishCallback& on_finish) const {
  auto downloaded = download(offer, on_chunk, on_finish);
  if (!downloaded) return unexpected(std::move(downloaded.error()));
  return install(*downloaded);
}

}  // namespace lumra::services
