#include "services/update/privileged_install.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lumra/core/engine/live_temporaries.h"
#include "lumra/core/text/os_error.h"
#include "services/fs/file_writes.h"
#include "services/fs/regular_file.h"
#include "services/process/spawn.h"

namespace lumra::services {
namespace {

constexpr std::string_view kWorkPrefix = "lumra-update-";
constexpr std::size_t kCopyBlockBytes = std::size_t{1} << 20;

struct Failure {
  HelperExit exit;
  std::string text;
};

template <typename T>
using Outcome = Result<T, Failure>;

unexpected<Failure> fail(HelperExit exit, std::string text) {
  return unexpected(Failure{exit, std::move(text)});
}

Outcome<std::filesystem::path> package_argument(std::span<char* const> arguments) {
  // Nothing but one absolute path: no option or second argument can change what runs.
  if (arguments.size() != 2 || arguments[1] == nullptr || arguments[1][0] != '/') {
    return fail(HelperExit::Refused, "expects the absolute path of a package as its one argument");
  }
  return std::filesystem::path(arguments[1]);
}

// The package and its signature as the user gave them: a link is not followed, anything but
// a regular file is refused, and the signature is read whole while the package stays open.
struct UserFiles {
  RegularFile package;
  MinisignSignature signature;
};

Outcome<UserFiles> open_user_files(const std::filesystem::path& package_path) {
  auto package = open_regular_file(package_path, SymlinkPolicy::Refuse);
  if (!package) return fail(HelperExit::Unreadable, "cannot open the package: " + package.error());
  std::filesystem::path signature_path = package_path;
  signature_path += kSignatureSuffix;
  auto signature_file = open_regular_file(signature_path, SymlinkPolicy::Refuse);
  if (!signature_file) {
    return fail(HelperExit::Unreadable, "cannot open the signature: " + signature_file.error());
  }
  std::string text(kMaxSignatureFileBytes + 1, '\0');
  const auto count =
      read_at(signature_file->fd.get(),
              std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), 0);
  if (!count) return fail(HelperExit::Unreadable, "cannot read the signature: " + count.error());
  text.resize(*count);
  auto signature = parse_minisign_signature_file(text);
  if (!signature) return fail(HelperExit::NotVerified, std::move(signature.error()));
  return UserFiles{std::move(*package), std::move(*signature)};
}

// Under pkexec the helper runs as root, and PKEXEC_UID names the user who started it. The
// user's files are opened with that user's rights alone, so that the helper reads nothing
// its caller could not.
class CallerRights {
 public:
  CallerRights(const CallerRights&) = delete;
  CallerRights& operator=(const CallerRights&) = delete;
  ~CallerRights() {
    if (!taken_) return;
    // Going on with another user's rights would be worse than stopping here.
    if (::seteuid(own_uid_) != 0 || ::setegid(own_gid_) != 0 ||
        ::setgroups(own_groups_.size(), own_groups_.data()) != 0) {
      std::abort();
    }
  }

  static Outcome<std::unique_ptr<CallerRights>> take() {
    std::unique_ptr<CallerRights> rights(new CallerRights());
    const char* caller = std::getenv("PKEXEC_UID");
    if (caller == nullptr || ::geteuid() != 0) return rights;
    const std::string_view text(caller);
    uid_t uid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    const passwd* user = error == std::errc() && end == text.data() + text.size() && !text.empty()
                             ? ::getpwuid(uid)
                             : nullptr;
    if (user == nullptr) return fail(HelperExit::Refused, "PKEXEC_UID names no user");
    const int group_count = ::getgroups(0, nullptr);
    rights->own_groups_.resize(static_cast<std::size_t>(std::max(group_count, 0)));
    if (group_count < 0 || ::getgroups(group_count, rights->own_groups_.data()) != group_count) {
      return fail(HelperExit::Unreadable, core::os_error_text(errno));
    }
    rights->own_uid_ = ::geteuid();
    rights->own_gid_ = ::getegid();
    const gid_t group = user->pw_gid;
    rights->taken_ = true;
    if (::setgroups(1, &group) != 0 || ::setegid(group) != 0 || ::seteuid(uid) != 0) {
      return fail(HelperExit::Unreadable,
                  "cannot take the rights of the calling user: " + core::os_error_text(errno));
    }
    return rights;
  }

 private:
  CallerRights() = default;
  bool taken_ = false;
  uid_t own_uid_ = 0;
  gid_t own_gid_ = 0;
  std::vector<gid_t> own_groups_;
};

Outcome<UserFiles> open_as_caller(const std::filesystem::path& package_path) {
  auto rights = CallerRights::take();
  if (!rights) return unexpected(std::move(rights.error()));
  return open_user_files(package_path);
}

// Copies the whole package, however it may grow meanwhile, up to the limit.
Outcome<void> copy_package(int from, int to, std::uint64_t max_bytes) {
  std::vector<std::uint8_t> block(kCopyBlockBytes);
  for (std::uint64_t offset = 0;;) {
    const auto count = read_at(from, block, offset);
    if (!count) return fail(HelperExit::Unreadable, "cannot read the package: " + count.error());
    if (*count == 0) return {};
    if (*count > max_bytes - offset) {
      return fail(HelperExit::Unreadable,
                  "the package is larger than " + std::to_string(max_bytes) + " bytes");
    }
    if (auto written = write_all(to, std::span(block).first(*count)); !written)
      return fail(HelperExit::Unreadable, "cannot copy the package: " + written.error());
    offset += *count;
  }
}

Outcome<void> install(std::span<char* const> arguments, const PrivilegedInstallSettings& settings) {
  auto package_path = package_argument(arguments);
  if (!package_path) return unexpected(std::move(package_path.error()));
  auto user_files = open_as_caller(*package_path);
  if (!user_files) return unexpected(std::move(user_files.error()));

  // A folder of root's that only root can enter: nothing changes the copy once it is made.
  auto folder = core::TemporaryFolder::make_in(settings.work_parent, kWorkPrefix);
  if (!folder) {
    return fail(HelperExit::Unreadable,
                "cannot make a private folder: " + core::os_error_text(folder.error()));
  }
  const std::filesystem::path copy_path = folder->path() / settings.copy_name;
  const FileDescriptor copy(::open(
      copy_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (copy.get() < 0)
    return fail(HelperExit::Unreadable, "cannot copy the package: " + core::os_error_text(errno));
  if (auto copied =
          copy_package(user_files->package.fd.get(), copy.get(), settings.max_package_bytes);
      !copied) {
    return copied;
  }
  if (auto verified = verify_minisign_file(settings.key, user_files->signature, copy.get());
      !verified) {
    return fail(HelperExit::NotVerified, std::move(verified.error()));
  }

  std::vector<std::string> command = settings.installer;
  command.push_back(copy_path.string());
  const auto status = run_and_wait(command);
  if (!status) {
    return fail(HelperExit::InstallerFailed,
                "the package manager could not be started: " + status.error());
  }
  if (*status != 0) {
    return fail(HelperExit::InstallerFailed,
                "the package manager failed with exit status " + std::to_string(*status));
  }
  return {};
}

}  // namespace

HelperExit run_privileged_install(std::span<char* const> arguments,
                                  const PrivilegedInstallSettings& settings) {
  const auto installed = install(arguments, settings);
  if (installed) return HelperExit::Installed;
  std::fprintf(stderr, "lumra-desktop update helper: %s\n", installed.error().text.c_str());
  return installed.error().exit;
}

std::string helper_failure_text(int status) {
  switch (static_cast<HelperExit>(status)) {
    case HelperExit::Refused:
      return "the update helper refused its arguments";
    case HelperExit::NotVerified:
      return "the package changed after its download: its signature does not verify";
    case HelperExit::Unreadable:
      return "the update helper could not read the package";
    case HelperExit::InstallerFailed:
      return "the package manager could not install the update";
    case HelperExit::Installed:
      break;
  }
  return "the installer failed with exit status " + std::to_string(status);
}

}  // namespace lumra::services
