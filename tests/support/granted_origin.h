#pragma once

// Pages at the service's own origins, as the real program meets them: over TLS that the web
// view trusts, at the addresses the permission gate grants, with nothing outside the test
// changed.
//
// A test hands run_with_granted_origins the routes of its site and a body that starts the
// real program and drives it, asserting as any GUI test does (desktop_harness.h):
//
//   TEST(ChatPage, ReachesTheAppVersion) {
//     run_with_granted_origins(
//         [](LoopbackServer& site) { add_page(site, "/chat", "<!doctype html><p>chat"); },
//         [] {
//           DesktopHarness desktop(kTestCommands);
//           desktop.run([&] {
//             shell::WebViewWindow& main = desktop.main_window();
//             ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
//             EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:app|version", "{}"), "…");
//           });
//         });
//   }
//
// One server answers for all three origins below on port 443, with the same routes (add
// any with site.http.Get/Post); a handler that must tell them apart reads the request's
// Host header. Move between origins with navigate_to_page, which also makes sure that the
// page, not the web view's error page, is what loaded. The body's failures, and a
// GTEST_SKIP in it, are reported as the test's own, with their file and line.
//
// Make the call the whole test: the test runs twice, once in this process, which only
// prepares and reports, and once inside the namespaces, where the call serves the pages
// and runs the body. The run inside has its standard output kept apart, so that its own
// test report does not read as this test's, and shown only when the run ended before it
// could report (a crash, an exit); its standard error shows.
//
// How: the test process forks a child that enters a user, mount and network namespace of
// its own (port 443 is then free, and nothing can leave the machine), brings up `lo`, and
// mounts over three system files: a hosts file that names the origins' hosts at 127.0.0.1,
// a name service configuration that takes host names from that file alone, and the
// system's CA bundle with a throwaway CA added. The child then starts the test binary
// again, filtered to the running test; WebKit's network and web processes inherit the
// namespaces from it. Starting afresh is what makes this work at all: WebKit's allocator
// starts a thread while the libraries load, and a process with threads can neither make a
// user namespace nor safely run much of anything in a forked child.
//
// The session's bus and display stay reachable as long as they listen at a socket path:
// a network namespace hides abstract sockets. Where they do not, or where the machine lets
// the test make no such namespaces and mounts, the test is skipped and says why.

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lumra/core/deployment.h"
#include "lumra/manifest/deployment.h"
#include "support/folder_contents.h"
#include "support/loopback_server.h"
#include "support/private_mount.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace lumra::testing_support {

// The program's built-in chat origin, which the gate grants.
inline const std::string kGrantedChatOrigin{manifest::kChatOrigin};
// Another host under the service domain, which the gate grants as well.
inline const std::string kGrantedServiceOrigin = "https://other." + std::string(core::kRootDomain);
// A host named like the chat host but under a domain the gate does not know.
inline const std::string kForeignOrigin = kGrantedChatOrigin + ".example";

namespace granted_origin_detail {

// Set for the run inside the namespaces, to the folder that this process prepared for it.
inline constexpr const char* kInsideVariable = "LUMRA_TEST_GRANTED_ORIGIN_FOLDER";
// Where in that folder the run inside writes its standard output.
inline constexpr const char* kOutputFile = "output.txt";

// Where the TLS backend of WebKit's network stack (glib-networking with GnuTLS, and the
// p11-kit trust module GnuTLS may consult) finds the system's trusted roots on Debian.
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// The step at which the child gave up before it started the test binary again.
enum class Step : char { Namespaces = 'n', Loopback = 'l', Mounts = 'm', Start = 's' };

inline std::string host_of(const std::string& origin) {
  return origin.substr(origin.find("://") + 3);
}

// A new network namespace has its loopback interface down, with only 127.0.0.1 and ::1
// on it once up. glibc's getaddrinfo counts neither as a configured address, so a lookup
// of IPv4 addresses alone with AI_ADDRCONFIG, as GIO makes when it connects, would find no
// host at all; a second loopback address counts.
inline bool bring_up_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ifreq second{};
  std::strncpy(second.ifr_name, "lo:1", IFNAMSIZ - 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  std::memcpy(&second.ifr_addr, &address, sizeof address);
  up = up && ::ioctl(fd, SIOCSIFADDR, &second) == 0;
  ::close(fd);
  return up;
}

// Why the program could not reach the session's bus or display from a network namespace
// of its own, or nothing: only sockets at a path are shared with it.
inline std::optional<std::string> session_out_of_reach() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || std::string_view(bus).find("unix:path=") == std::string_view::npos) {
    return std::string("the session bus (") + (bus == nullptr ? "none" : bus) +
           ") has no socket at a path";
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] != ':') {
    return std::string("the display (") + (display == nullptr ? "none" : display) +
           ") is not a local one";
  }
  const std::string socket =
      "/tmp/.X11-unix/X" + std::string(display + 1, std::strcspn(display + 1, "."));
  if (!std::filesystem::exists(socket)) return "the display has no socket at " + socket;
  return std::nullopt;
}

// The name service configuration with host names taken from the hosts file alone: a
// resolver daemon would read the machine's own hosts file, and DNS is out of reach anyway.
inline std::string hosts_from_files_only(const std::string& configuration) {
  std::istringstream lines(configuration);
  std::string changed = "hosts: files\n";
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("hosts:")) changed += line + "\n";
  }
  return changed;
}

// Serves the pages and runs the body in the namespaces the outer run made, and writes
// every failure and skip the body met to `folder`/findings.json.
inline void run_inside(const std::filesystem::path& folder,
                       const std::function<void(LoopbackServer&)>& serve,
                       const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    [&] {
      // An exception that ends the run is reported with its text, like any failure.
      try {
        LoopbackServer site(TestCertificate::from_pem(read_file(folder / "server.pem"),
                                                      read_file(folder / "server.key")));
        serve(site);
        site.start(443);
        ASSERT_EQ(site.port(), 443) << "cannot serve on port 443 of the namespace's loopback";
        body();
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the run at the granted origins ended by an exception: " << error.what();
      } catch (...) {
        ADD_FAILURE() << "the run at the granted origins ended by an exception that is no "
                         "std::exception";
      }
    }();
  }
  nlohmann::json findings = nlohmann::json::array();
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    if (!result.failed() && !result.skipped()) continue;
    findings.push_back({{"skipped", result.skipped()},
                        {"file", result.file_name() == nullptr ? "" : result.file_name()},
                        {"line", result.line_number()},
                        {"message", result.message()}});
  }
  write_file(folder / "findings.json", findings.dump());
}

// How a process ended, as a person reads it.
inline std::string ending_of(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  }
  return "wait status " + std::to_string(status);
}

// The end of what the run inside wrote to its standard output: its own test report, which
// tells why it ended when it could not report.
inline std::string output_tail(const std::filesystem::path& file) {
  constexpr std::size_t kShown = 8192;
  const std::string output = std::filesystem::exists(file) ? read_file(file) : std::string();
  return output.size() > kShown ? "…" + output.substr(output.size() - kShown) : output;
}

// Reports what the run inside found as this test's own failures and skip.
inline void report_findings(const std::filesystem::path& folder, int status) {
  const std::filesystem::path file = folder / "findings.json";
  const nlohmann::json findings = std::filesystem::exists(file)
                                      ? nlohmann::json::parse(read_file(file), nullptr, false)
                                      : nlohmann::json();
  if (!findings.is_array()) {
    ADD_FAILURE() << "the run at the granted origins ended with " << ending_of(status)
                  << " before it reported; the end of its output:\n"
                  << output_tail(folder / kOutputFile);
    return;
  }
  std::optional<std::string> skip;
  for (const nlohmann::json& finding : findings) {
    const std::string message = finding.at("message").get<std::string>();
    if (finding.at("skipped").get<bool>()) {
      skip = message;
      continue;
    }
    const std::string source = finding.at("file").get<std::string>();
    ADD_FAILURE_AT(source.empty() ? nullptr : source.c_str(), finding.at("line").get<int>())
        << message;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the run at the granted origins ended with " << ending_of(status)
                  << "; the end of its output:\n"
                  << output_tail(folder / kOutputFile);
  }
  if (skip) GTEST_SKIP() << *skip;
}

inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Prepares the files the child mounts, starts the run inside and reports its findings.
inline void run_outside(const std::string& test_name) {
  if (const auto why = session_out_of_reach()) {
    GTEST_SKIP() << "the granted origins need a network namespace of their own, and " << *why;
  }
  for (const char* system_file : {"/etc/hosts", "/etc/nsswitch.conf", kSystemCaBundle}) {
    if (!std::filesystem::is_regular_file(system_file)) {
      GTEST_SKIP() << "the granted origins are set up over " << system_file
                   << ", which this machine does not have";
    }
  }

  const TempDir folder;
  const TestCa ca("Lumra Granted Origin CA");
  const std::vector<std::string> hosts{host_of(kGrantedChatOrigin), host_of(kGrantedServiceOrigin),
                                       host_of(kForeignOrigin)};
  const TestCertificate identity = ca.issue_for_hosts(hosts);
  write_file(folder.path() / "server.pem", identity.pem());
  write_file(folder.path() / "server.key", identity.key_pem());
  std::string host_entry = "127.0.0.1";
  for (const std::string& host : hosts) host_entry += " " + host;
  write_file(folder.path() / "hosts", read_file("/etc/hosts") + "\n" + host_entry + "\n");
  write_file(folder.path() / "nsswitch.conf",
             hosts_from_files_only(read_file("/etc/nsswitch.conf")));
  write_file(folder.path() / "ca-certificates.crt", read_file(kSystemCaBundle) + "\n" + ca.pem());

  const std::array<std::pair<std::filesystem::path, const char*>, 3> mounts{{
      {folder.path() / "hosts", "/etc/hosts"},
      {folder.path() / "nsswitch.conf", "/etc/nsswitch.conf"},
      {folder.path() / "ca-certificates.crt", kSystemCaBundle},
  }};
  std::vector<std::string> arguments{"/proc/self/exe", "--gtest_filter=" + test_name,
                                     "--gtest_also_run_disabled_tests"};
  std::vector<std::string> environment =
      environment_with({std::string(kInsideVariable) + "=" + folder.path().string()});
  const std::vector<char*> argv = c_strings(arguments);
  const std::vector<char*> envp = c_strings(environment);
  const std::string output_path = (folder.path() / kOutputFile).string();

  // The child tells a step it failed at through this pipe; starting the test binary closes
  // it unwritten.
  int steps[2];
  ASSERT_EQ(::pipe2(steps, O_CLOEXEC), 0) << "cannot make a pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(steps[0]);
    const auto give_up = [&](Step step) {
      (void)!::write(steps[1], &step, 1);
      ::_exit(1);
    };
    // This process has threads, so the child only makes system calls, and the few
    // allocations of entering the namespaces, which glibc's allocator allows after a fork,
    // until it starts the test binary afresh.
    if (!private_mount_detail::enter_private_mount_namespace(
            private_mount_detail::MountPrivilege::UserNamespace) ||
        ::unshare(CLONE_NEWNET) != 0) {
      give_up(Step::Namespaces);
    }
    if (!bring_up_loopback()) give_up(Step::Loopback);
    for (const auto& [source, target] : mounts) {
      if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) give_up(Step::Mounts);
    }
    const int output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0 || ::dup2(output, STDOUT_FILENO) < 0) give_up(Step::Start);
    // A test that is stopped (a ctest timeout) takes the run inside with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execve(argv[0], argv.data(), envp.data());
    give_up(Step::Start);
  }
  ::close(steps[1]);
  Step failed_step{};
  ssize_t told = 0;
  while ((told = ::read(steps[0], &failed_step, 1)) < 0 && errno == EINTR) {
  }
  ::close(steps[0]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_GT(pid, 0) << "cannot fork";
  if (told == 1) {
    switch (failed_step) {
      case Step::Namespaces:
        GTEST_SKIP() << "this machine lets the test make no user, mount and network namespace "
                        "of its own";
      case Step::Loopback:
        GTEST_SKIP() << "the loopback interface of a new network namespace does not come up";
      case Step::Mounts:
        GTEST_SKIP() << "this machine lets the test mount no file over /etc/hosts, "
                        "/etc/nsswitch.conf or "
                     << kSystemCaBundle << " in a mount namespace of its own";
      case Step::Start:
        FAIL() << "cannot start the test binary again inside the namespaces";
    }
  }
  report_findings(folder.path(), status);
}

}  // namespace granted_origin_detail

// Whether this is the run inside the namespaces.
inline bool running_at_granted_origins() {
  return std::getenv(granted_origin_detail::kInsideVariable) != nullptr;
}

// Serves the routes that `serve` adds at kGrantedChatOrigin, kGrantedServiceOrigin and
// kForeignOrigin over TLS that the program trusts, and runs `body` where the program sees
// them so; see the top of this file.
inline void run_with_granted_origins(const std::function<void(LoopbackServer&)>& serve,
                                     const std::function<void()>& body) {
  if (const char* folder = std::getenv(granted_origin_detail::kInsideVariable)) {
    granted_origin_detail::run_inside(folder, serve, body);
    return;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  granted_origin_detail::run_outside(std::string(test->test_suite_name()) + "." + test->name());
}

}  // namespace lumra::testing_support
