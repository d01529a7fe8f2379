#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/result.h"
#include "services/http/http_client.h"
#include "services/update/minisign.h"
#include "services/update/package_kind.h"
#include "services/update/semver.h"

namespace lumra::services {

// The start of the names of the private folders that downloads are kept in, made in
// UpdaterSettings::download_parent.
inline constexpr std::string_view kUpdateFolderPrefix = "lumra-update-";

struct InstallTarget {
  PackageKind kind = PackageKind::Deb;
  std::filesystem::path appimage;  // the file replaced, for an AppImage
};

// The updater's settings. The composition root fills them from the manifest; tests
// point them at loopback feeds, throwaway keys and temporary folders.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // feed addresses, tried in order
  std::string pubkey;                  // base64 of the minisign public-key file
  std::string current_version;
  InstallTarget target;
  std::filesystem::path download_parent;  // a private folder for the download is made here
  // The helper that installs a deb or rpm package as root (see privileged_install.h).
  std::filesystem::path install_helper;
  HttpTrust trust{};
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

// What the feed offers for this platform and package kind.
struct UpdateOffer {
  std::string version;  // canonical semantic-version text
  std::optional<std::string> notes;
  std::string url;
  std::string signature;              // base64 of the minisign signature file
  std::optional<std::uint64_t> size;  // the package's size as the feed states it
};

// Called for each piece of the package before it is kept, with the announced size.
using ChunkCallback =
    std::function<void(std::uint64_t chunk_bytes, std::optional<std::uint64_t> announced)>;
// Called once when the whole package has arrived, before it is verified.
using FinishCallback = std::function<void()>;

// How this copy of the program was installed: an AppImage when `appimage`, the AppImage
// runtime's APPIMAGE variable, names by absolute path a regular file of this user that is
// an AppImage (not through a link), else the system's package format.
[[nodiscard]] InstallTarget detect_install_target(const char* appimage);

// The feed's platform key for this machine and package kind, "linux-x86_64-deb".
[[nodiscard]] std::string platform_key(PackageKind kind);

// A package that arrived whole and passed its signature check, waiting in a private
// temporary folder that goes with it.
class DownloadedUpdate {
 public:
  DownloadedUpdate(DownloadedUpdate&&) noexcept;
  DownloadedUpdate& operator=(DownloadedUpdate&&) = delete;
  ~DownloadedUpdate();

 private:
  friend class Updater;
  struct Parts;
  explicit DownloadedUpdate(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

class Updater {
 public:
  // Fails when the public key or the version cannot be read.
  [[nodiscard]] static Result<Updater, std::string> create(UpdaterSettings settings);

  // Reads the feed; an offer only when its version ranks above the current one.
  [[nodiscard]] Result<std::optional<UpdateOffer>, std::string> check() const;

  // Downloads the offer into a private temporary file and verifies its signature. On
  // failure every temporary file is gone when this returns. Setting `cancelled` (when
  // given) ends the download within about a second, as a failure.
  [[nodiscard]] Result<DownloadedUpdate, std::string> download(
      const UpdateOffer& offer, const ChunkCallback& on_chunk, const FinishCallback& on_finish,
      const std::atomic<bool>* cancelled = nullptr) const;

  // Verifies the package again and installs it over this program.
  [[nodiscard]] Result<void, std::string> install(const DownloadedUpdate& update) const;

  // download, then install. Every temporary file is gone when this returns.
  [[nodiscard]] Result<void, std::string> download_and_install(
      const UpdateOffer& offer, const ChunkCallback& on_chunk,
      const FinishCallback& on_finish) const;

 private:
  Updater(UpdaterSettings settings, MinisignPublicKey key, SemVer current, HttpClient http);

  UpdaterSettings settings_;
  MinisignPublicKey key_;
  SemVer current_;
  HttpClient http_;
};

}  // namespace lumra::services
