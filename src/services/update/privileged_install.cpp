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
#include "lumra/core/safety/filename.h"
#include "lumra/core/text/os_error.h"
#include "lumra/core/text/split.h"
#include "lumra/core/text/utf8.h"
#include "services/fs/file_writes.h"
#include "services/fs/regular_file.h"
#include "services/process/spawn.h"

namespace lumra::services {
namespace {

constexpr std::string_view kWorkPrefix = "lumra-update-";
constexpr std::size_t kCopyBlockBytes = std::size_t{1} << 20;
// What is kept of a package manager's output to find its reason in: the reason comes last.
constexpr std::size_t kMaxInstallerOutputBytes = std::size_t{64} << 10;
constexpr std::size_t kMaxQueryOutputBytes = 4096;
// A reason is one line of a message; a longer one is cut.
constexpr std::size_t kMaxReasonBytes = 1024;
// The state in which the package database lists a version that is wholly installed.
constexpr std::string_view kInstalledState = "installed";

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
      return fail(HelperExit::WriteFailed, "cannot write the copy: " + written.error());
    offset += *count;
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  return core::split(text, '\n');
}

std::string_view trimmed(std::string_view line) {
  constexpr std::string_view kSpace = " \t\r";
  const std::size_t start = line.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return line.substr(start, line.find_last_not_of(kSpace) - start + 1);
}

// What must not reach a reason as it is: controls and line breaks, which would end its line
// or style the terminal that shows the log, and the marks that reorder or hide text.
bool is_replaced_in_reason(char32_t code_point) {
  return core::is_dropped_name_code_point(code_point) || code_point == U'\u2028' ||
         code_point == U'\u2029';
}

// One line of UTF-8 text within the bound: a byte that is no character becomes U+FFFD, and a
// control a space; a longer line is cut between characters and marked.
std::string bounded_line(std::string_view text) {
  const std::string valid = core::ensure_utf8(text);
  std::string line;
  line.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size();) {
    const std::size_t start = at;
    if (is_replaced_in_reason(core::next_code_point(valid, at))) {
      line += ' ';
    } else {
      line.append(valid, start, at - start);
    }
  }
  if (line.size() <= kMaxReasonBytes) return line;
  constexpr std::string_view kCut = "...";
  return std::string(core::truncate_to_bytes(line, kMaxReasonBytes - kCut.size())).append(kCut);
}

// What a program the helper ran said goes on to the log as if the program had written there
// itself, ended as a line, so that the helper's own reason starts a line of its own.
void pass_on(std::string_view said) {
  std::fwrite(said.data(), 1, said.size(), stderr);
  if (!said.empty() && !said.ends_with('\n')) std::fputc('\n', stderr);
}

std::string last_line(std::string_view output) {
  const std::vector<std::string_view> lines = lines_of(output);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!trimmed(*line).empty()) return bounded_line(trimmed(*line));
  }
  return {};
}

// An error line of apt ("E: "), of rpm ("error: ") or of one of dpkg's tools, which names
// itself first ("dpkg-deb: error: ").
bool is_error_line(std::string_view line) {
  if (line.starts_with("E: ") || line.starts_with("error: ")) return true;
  const std::size_t error = line.find(": error: ");
  return error != std::string_view::npos && error > 0 &&
         line.substr(0, error).find(' ') == std::string_view::npos;
}

// Why a package manager or one of its tools failed, in its own words: the error lines with
// what they list on the indented lines below them (apt's unmet dependencies, the detail of
// dpkg's), else its last line (rpm's word on a version it has already).
std::string failure_reason(std::string_view output) {
  std::string reason;
  bool in_list = false;
  for (const std::string_view line : lines_of(output)) {
    const bool listed = in_list && (line.starts_with(' ') || line.starts_with('\t'));
    const bool error = is_error_line(line);
    in_list = listed || line.ends_with("unmet dependencies:") ||
              line.ends_with("Failed dependencies:") || (error && line.ends_with(':'));
    if (!listed && !error) continue;
    if (!reason.empty()) reason += reason.ends_with(':') ? " " : "; ";
    reason += trimmed(line);
  }
  return reason.empty() ? last_line(output) : bounded_line(reason);
}

// Runs one of the helper's queries: gives its output lines when it succeeds, none when it
// exits 1 (dpkg-query's and rpm's answer for a package that is not installed). Its warnings
// stay apart from what it answers, and its error is the reason it failed.
Outcome<std::vector<std::string>> query(const std::vector<std::string>& command) {
  const auto finished =
      run_and_capture(command, kMaxQueryOutputBytes, Captured::OutputAndErrorsApart);
  if (!finished) {
    return fail(HelperExit::NotAnUpdate, "cannot run " + command.front() + ": " + finished.error());
  }
  pass_on(finished->errors);
  if (finished->status == 1) return std::vector<std::string>{};
  if (finished->status != 0) {
    const std::string reason = failure_reason(finished->errors);
    return fail(HelperExit::NotAnUpdate, command.front() + " failed with exit status " +
                                             std::to_string(finished->status) +
                                             (reason.empty() ? "" : ": " + reason));
  }
  std::vector<std::string> lines;
  for (const std::string_view line : lines_of(finished->output)) {
    if (!trimmed(line).empty()) lines.emplace_back(trimmed(line));
  }
  return lines;
}

template <typename... Operands>
std::vector<std::string> with_operands(std::vector<std::string> command, Operands... operands) {
  (command.emplace_back(operands), ...);
  return command;
}

// A version of the program that the package database knows, and its state there.
struct KnownVersion {
  std::string state;
  std::string version;

  [[nodiscard]] bool installed() const { return state == kInstalledState; }
  // Its files are in place, though not all of it may be: unpacked, or its configuration
  // failed. A version removed but for its configuration files, or forgotten, is not.
  [[nodiscard]] bool in_place() const {
    return state != "not-installed" && state != "config-files";
  }
};

Outcome<std::vector<KnownVersion>> known_versions(const PrivilegedInstallSettings& settings) {
  auto lines = query(with_operands(settings.queries.installed_version, settings.package_name));
  if (!lines) return unexpected(std::move(lines.error()));
  std::vector<KnownVersion> known;
  // dpkg names no version for a package it knows only by name ("not-installed").
  for (const std::string_view line : *lines) {
    const std::size_t space = std::min(line.find(' '), line.size());
    known.push_back({std::string(line.substr(0, space)), std::string(trimmed(line.substr(space)))});
  }
  return known;
}

Outcome<bool> version_holds(const PrivilegedInstallSettings& settings, const std::string& left,
                            std::string_view relation, const std::string& right) {
  const auto status =
      run_and_wait(with_operands(settings.queries.compare_versions, left, relation, right));
  if (!status || (*status != 0 && *status != 1)) {
    return fail(HelperExit::NotAnUpdate, "cannot compare the versions " + left + " and " + right);
  }
  return *status == 0;
}

Outcome<std::string> check_not_older(const std::string& version, const KnownVersion& in_place,
                                     const PrivilegedInstallSettings& settings) {
  auto older = version_holds(settings, version, "lt", in_place.version);
  if (!older) return unexpected(std::move(older.error()));
  if (!*older) return version;
  return fail(HelperExit::NotAnUpdate, settings.package_name + " " + bounded_line(version) +
                                           " is older than the " + bounded_line(in_place.state) +
                                           " " + bounded_line(in_place.version));
}

// The copy is this program's package at a version above the installed one: installing
// anything else would add another program, or leave this one as it was while reporting it
// updated. Gives the copy's version.
Outcome<std::string> check_is_update(const std::filesystem::path& copy,
                                     const PrivilegedInstallSettings& settings) {
  auto fields = query(with_operands(settings.queries.name_and_version, copy.string()));
  if (!fields) return unexpected(std::move(fields.error()));
  if (fields->size() != 2)
    return fail(HelperExit::NotAnUpdate, "cannot read the package's name and version");
  const std::string& name = (*fields)[0];
  const std::string& version = (*fields)[1];
  if (name != settings.package_name) {
    return fail(HelperExit::NotAnUpdate,
                "the package is " + bounded_line(name) + ", not " + settings.package_name);
  }
  auto known = known_versions(settings);
  if (!known) return unexpected(std::move(known.error()));
  const auto installed = std::ranges::find_if(*known, &KnownVersion::installed);
  const auto in_place = std::ranges::find_if(*known, &KnownVersion::in_place);
  if (in_place == known->end())
    return fail(HelperExit::NotAnUpdate, settings.package_name + " is not installed");
  if (settings.queries.compare_versions.empty()) return version;
  // A version left part way is completed by installing it again, or replaced by a newer one.
  if (installed == known->end()) return check_not_older(version, *in_place, settings);
  const std::string& current = installed->version;
  auto newer = version_holds(settings, version, "gt", current);
  if (!newer) return unexpected(std::move(newer.error()));
  if (*newer) return version;
  auto same = version_holds(settings, version, "eq", current);
  if (!same) return unexpected(std::move(same.error()));
  if (*same) {
    return fail(HelperExit::NotAnUpdate,
                settings.package_name + " " + bounded_line(version) + " is installed already");
  }
  return fail(HelperExit::NotAnUpdate, settings.package_name + " " + bounded_line(version) +
                                           " is older than the installed " + bounded_line(current));
}

Outcome<void> run_installer(const std::filesystem::path& copy, const std::string& version,
                            const PrivilegedInstallSettings& settings) {
  const auto finished = run_and_capture(with_operands(settings.installer, copy.string()),
                                        kMaxInstallerOutputBytes, Captured::OutputAndErrors);
  if (!finished) {
    return fail(HelperExit::InstallerFailed,
                "the package manager could not be started: cannot run " +
                    settings.installer.front() + ": " + finished.error());
  }
  pass_on(finished->output);
  if (finished->status != 0) {
    const std::string reason = failure_reason(finished->output);
    return fail(HelperExit::InstallerFailed,
                reason.empty() ? "exit status " + std::to_string(finished->status) : reason);
  }
  // Success is the new version wholly installed, whatever the package manager made of the
  // request.
  auto known = known_versions(settings);
  if (!known) return fail(HelperExit::InstallerFailed, std::move(known.error().text));
  if (std::ranges::none_of(*known, [&](const KnownVersion& known_version) {
        return known_version.installed() && known_version.version == version;
      })) {
    return fail(HelperExit::InstallerFailed, "the package manager ended without installing " +
                                                 settings.package_name + " " + version);
  }
  return {};
}

Outcome<void> install(std::span<char* const> arguments, const PrivilegedInstallSettings& settings) {
  const auto key = parse_minisign_public_key(settings.key);
  if (!key) return fail(HelperExit::BrokenKey, std::move(key.error()));
  auto package_path = package_argument(arguments);
  if (!package_path) return unexpected(std::move(package_path.error()));
  // A helper that was killed leaves its folder with a whole copy in it; the folder of one
  // still running stays locked.
  core::remove_leftovers(
      settings.work_parent, core::TemporaryKind::Folder,
      [](std::string_view name) { return core::TemporaryFolder::is_name_of(name, kWorkPrefix); });
  auto user_files = open_as_caller(*package_path);
  if (!user_files) return unexpected(std::move(user_files.error()));

  // A folder of root's that only root can enter: nothing changes the copy once it is made.
  auto folder = core::TemporaryFolder::make_in(settings.work_parent, kWorkPrefix);
  if (!folder) {
    return fail(HelperExit::WriteFailed,
                "cannot make a private folder: " + core::os_error_text(folder.error()));
  }
  const std::filesystem::path copy_path = folder->path() / settings.copy_name;
  const FileDescriptor copy(::open(
      copy_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (copy.get() < 0)
    return fail(HelperExit::WriteFailed, "cannot make the copy: " + core::os_error_text(errno));
  if (auto copied =
          copy_package(user_files->package.fd.get(), copy.get(), settings.max_package_bytes);
      !copied) {
    return copied;
  }
  if (auto verified = verify_minisign_file(*key, user_files->signature, copy.get()); !verified)
    return fail(HelperExit::NotVerified, std::move(verified.error()));
  const auto version = check_is_update(copy_path, settings);
  if (!version) return unexpected(std::move(version.error()));
  return run_installer(copy_path, *version, settings);
}

}  // namespace

HelperExit run_privileged_install(std::span<char* const> arguments,
                                  const PrivilegedInstallSettings& settings) {
  const auto installed = install(arguments, settings);
  if (installed) return HelperExit::Installed;
  std::fprintf(stderr, "lumra-desktop update helper: %s\n", installed.error().text.c_str());
  return installed.error().exit;
}

namespace {

std::string_view exit_text(int status) {
  switch (status) {
    case static_cast<int>(HelperExit::Refused):
      return "the update helper refused its arguments";
    case static_cast<int>(HelperExit::NotVerified):
      return "the package changed after its download";
    case static_cast<int>(HelperExit::Unreadable):
      return "the update helper could not read the package";
    case static_cast<int>(HelperExit::NotAnUpdate):
      return "the package is not a newer version of this program";
    case static_cast<int>(HelperExit::InstallerFailed):
      return "the package manager could not install the update";
    case static_cast<int>(HelperExit::WriteFailed):
      return "the update helper could not write its copy of the package";
    case static_cast<int>(HelperExit::BrokenKey):
      return "the update helper's compiled-in key is broken";
    // pkexec's own: the user dismissed the password prompt, or was not authorized.
    case 126:
      return "the update was not authorized: the password prompt was dismissed or refused";
    // pkexec's own: no authorization agent could ask for the password, or it cannot
    // authenticate the user at all.
    case 127:
      return "the update could not be authorized: there is no authorization agent to ask for "
             "the password, or authentication failed";
    default:
      return {};
  }
}

// pkexec names what kept it from starting the helper on its first line; the helper names
// why it failed on its last.
std::string helper_reason(int status, std::string_view output) {
  const std::vector<std::string_view> lines = lines_of(output);
  if (status == 126 || status == 127) {
    const auto said =
        std::ranges::find_if(lines, [](std::string_view line) { return !trimmed(line).empty(); });
    return said == lines.end() ? std::string() : bounded_line(trimmed(*said));
  }
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->starts_with(kHelperMessagePrefix))
      return bounded_line(trimmed(line->substr(kHelperMessagePrefix.size())));
  }
  return {};
}

}  // namespace

std::string helper_failure_text(int status, std::string_view output) {
  std::string text(exit_text(status));
  if (text.empty()) text = "the installer failed with exit status " + std::to_string(status);
  const std::string reason = helper_reason(status, output);
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace lumra::services
