// The real binary: exit statuses, fatal reports and the service loop.

#include "support/child_process.hpp"
#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vexmoor::main {
namespace {

using ::testing::HasSubstr;
using vexmoor::testing::ChildProcess;
using vexmoor::testing::ProcessResult;
using vexmoor::testing::read_bytes;
using vexmoor::testing::run_process;
using vexmoor::testing::TempDir;
using vexmoor::testing::write_bytes;

// Puts the binary under test in front of the arguments, so each case lists only its flags and
// never the build-time path of the executable.
std::vector<std::string> command(std::vector<std::string> args) {
  args.insert(args.begin(), VEXMOOR_EXECUTABLE);
  return args;
}

// A plain environment: no log filter, no colour, nothing from the test runner's.
std::vector<std::string> environment(std::vector<std::string> extra = {}) {
  // Builds the child's environment from nothing rather than copying the test runner's, so no
  // VEXMOOR_ setting or log filter from the shell reaches the child. NO_COLOR keeps log lines
  // plain enough to match exactly.
  std::vector<std::string> env = {"NO_COLOR=1", "PATH=/usr/bin:/bin"};
  // The sanitizer option variables are passed on only when they are set, so a sanitized build
  // keeps its settings inside the child.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // Extras go after the fixed entries. The tests use them to configure the binary through VEXMOOR_
  // variables instead of flags.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A listening socket on 127.0.0.1 that nobody should connect to.
class Listener {
public:
  // The address is bound with port 0, so the kernel picks a free port, and getsockname writes the
  // chosen port back into addr. A failing call is recorded as a test failure, but the object is
  // still built.
  Listener() {
    // SOCK_NONBLOCK makes accept in was_contacted return at once instead of waiting for a client
    // that never comes.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    // If bind fails, getsockname is never called because of the short-circuit, and the port stays
    // 0 from the zero-initialised addr.
    m_port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(m_fd); }
  int port() const { return m_port; }
  // Because the socket is non-blocking, accept fails at once when no connection is queued. A
  // queued connection counts as contact even if the client has already closed it. Each call
  // removes at most one connection from the queue.
  bool was_contacted() const {
    const int fd = ::accept(m_fd, nullptr, nullptr);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

private:
  int m_fd = -1;
  int m_port = 0;
};

// Exactly one of stdout and stderr must have text. Help and version go to stdout with status 0. No
// arguments, and an unknown flag after valid ones, are usage errors: status 2 and text on stderr
// only.
TEST(VexmoorProcessTest, HelpVersionAndCommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
  };
  const Case cases[] = {
      {{"--help"}, 0, true},
      {{"-V"}, 0, true},
      {{}, 2, false},
      {{"--imap-host", "h", "--imap-username", "u", "--bogus"}, 2, false},
  };
  for (const auto& c : cases) {
    // Labels any failure with the printed argument vector of the case.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = run_process(command(c.args), environment());
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.out.empty(), !c.on_stdout) << result.out;
    EXPECT_EQ(result.err.empty(), c.on_stdout) << result.err;
  }
  // The version line must match exactly: the program name, the version macro from the build and
  // one newline.
  EXPECT_EQ(run_process(command({"--version"}), environment()).out,
            "vexmoor " VEXMOOR_VERSION "\n");
}

// Each case is appended to base, whose --once makes the process run a single cycle and exit. A
// start-up error must give status 1, the exact report on stderr and nothing on stdout.
TEST(VexmoorProcessTest, StartUpFailuresGiveTheFatalReport) {
  TempDir dir;
  // "file" is an ordinary file, so creating a directory beneath it fails with "Not a directory" in
  // the third case.
  write_bytes(dir / "file", "");
  const std::vector<std::string> base = {"--imap-host", "127.0.0.1", "--imap-username", "u",
                                         "--once"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string report;
  };
  const Case cases[] = {
      {"missing password file",
       {"--imap-password-file", (dir / "missing").string(), "--imap-password", "x", "--output",
        (dir / "out" / "m.prom").string()},
       "Error: reading " + (dir / "missing").string() +
           ": No such file or directory (os error 2)\n"},
      {"no password at all",
       {"--output", (dir / "out" / "m.prom").string()},
       "Error: one of --imap-password or --imap-password-file is required\n"},
      {"output directory that cannot be created",
       {"--imap-password", "x", "--output", (dir / "file" / "sub" / "m.prom").string()},
       "Error: creating output directory " + (dir / "file" / "sub").string() +
           "\n\nCaused by:\n    Not a directory (os error 20)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = run_process(command(args), environment());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, c.report);
    EXPECT_EQ(result.out, "");
  }
  // The second case names a valid output path, yet no "out" directory exists after all three
  // cases. This shows the password check runs before the output directory is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "out")) << "no directory before the password";
}

TEST(VexmoorProcessTest, BrokenStateFileStopsTheCycleBeforeAnyConnection) {
  TempDir dir;
  Listener server;
  const auto state = dir / "m.state.json";
  // The JSON array is left open, so parsing the state file fails.
  write_bytes(state, "{\"dmarc_messages\": [");
  const auto result = run_process(
      command({"--once", "--output", (dir / "m.prom").string()}),
      environment({"VEXMOOR_IMAP_HOST=127.0.0.1",
                   "VEXMOOR_IMAP_PORT=" + std::to_string(server.port()), "VEXMOOR_IMAP_USERNAME=u",
                   "VEXMOOR_IMAP_PASSWORD=p", "VEXMOOR_LOG=trace"}));
  EXPECT_EQ(result.exit_status, 1);
  // The parser's own message after "1: " is not pinned; only the headline and the two numbered
  // causes are.
  EXPECT_THAT(result.err, ::testing::StartsWith("Error: loading persisted state\n\nCaused by:\n"
                                                "    0: parsing state file " +
                                                state.string() + "\n    1: "));
  // Five newlines are the headline, the blank line, "Caused by:", cause 0 and cause 1. So the
  // parser's message fits on one line and there are exactly two causes.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 5) << result.err;
  EXPECT_EQ(result.out, "") << "no log line with --once";
  // No queued connection shows that the state is loaded before any connection to the IMAP server
  // is made.
  EXPECT_FALSE(server.was_contacted());
  // The broken file is left byte for byte as written, and no metrics file appears.
  EXPECT_EQ(read_bytes(state), "{\"dmarc_messages\": [");
  EXPECT_FALSE(std::filesystem::exists(dir / "m.prom"));
}

// Passing a directory as --state makes the read fail with "Is a directory". Here the whole report
// is matched, including the OS error.
TEST(VexmoorProcessTest, UnreadableStateFileGivesNumberedCauses) {
  TempDir dir;
  std::filesystem::create_directory(dir / "state");
  const auto result = run_process(
      command({"--once", "--imap-host", "127.0.0.1", "--imap-username", "u", "--imap-password", "p",
               "--output", (dir / "m.prom").string(), "--state", (dir / "state").string()}),
      environment());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Error: loading persisted state\n\nCaused by:\n    0: reading state file " +
                            (dir / "state").string() + "\n    1: Is a directory (os error 21)\n");
}

// A directory as the state file makes every cycle fail. With an interval of 0, the service logs
// each failure to stdout and carries on until it is killed.
TEST(VexmoorProcessTest, ServiceLoopLogsEachFailedCycleAndGoesOn) {
  TempDir dir;
  std::filesystem::create_directory(dir / "state");
  ChildProcess service(
      command({"--imap-host", "127.0.0.1", "--imap-username", "u", "--imap-password", "p",
               "--output", (dir / "m.prom").string(), "--state", (dir / "state").string(),
               "--poll-interval-seconds", "0"}),
      environment());
  // Three complete lines mean that at least three cycles have failed and been logged.
  const auto three_lines = [](const std::string& out) {
    return std::count(out.begin(), out.end(), '\n') >= 3;
  };
  ASSERT_TRUE(service.wait_for_output(three_lines, std::chrono::seconds(20))) << service.out();
  const auto result = service.kill();
  EXPECT_EQ(result.exit_status, -1) << "still running until killed";
  // Failures in the loop are log lines on stdout, never a report on stderr.
  EXPECT_EQ(result.err, "");
  std::istringstream lines(result.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    ++count;
    // MatchesRegex must match the whole line: a UTC timestamp with microseconds, the level, the
    // target, the message and only the top-level context of the error, with none of its causes.
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                          "ERROR vexmoor: poll failed; will retry next interval "
                          "error=loading persisted state"));
  }
  // The process may have logged more than three cycles before the kill reached it.
  EXPECT_GE(count, 3);
}

// With an interval of an hour, only the first cycle runs during the test.
TEST(VexmoorProcessTest, ServiceLoopPausesBetweenCycles) {
  TempDir dir;
  std::filesystem::create_directory(dir / "state");
  ChildProcess service(
      command({"--imap-host", "127.0.0.1", "--imap-username", "u", "--imap-password", "p",
               "--output", (dir / "m.prom").string(), "--state", (dir / "state").string(),
               "--poll-interval-seconds", "3600"}),
      environment());
  // One complete line means the first cycle has failed and been logged.
  const auto one_line = [](const std::string& out) { return !out.empty() && out.back() == '\n'; };
  ASSERT_TRUE(service.wait_for_output(one_line, std::chrono::seconds(20)));
  // This grace period gives a second cycle time to print, if it ran without waiting for the
  // interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto result = service.kill();
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1)
      << "the first cycle runs at once, the second only after the pause";
}

} // namespace
} // namespace vexmoor::main
