/*
 * Tests the log line formatter, the directive-based level filter and logger installation from
 * environment variables. format_log_line depends only on its arguments, so its whole output is
 * compared. The install test changes the process environment and captures stdout, then restores
 * the environment and reinstalls the logger.
 */
#include "util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vexmoor::util {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a system_clock time from microseconds since the epoch, the precision the log timestamp
// prints.
std::chrono::system_clock::time_point at_micros(int64_t micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

// A line is a UTC timestamp with six fractional digits, the level right-aligned to five
// characters, then the target and a colon. The message follows, then space-separated key=value
// fields with values unquoted even when they hold spaces, and a final newline.
TEST(LogLineTest, PlainLayout) {
  const auto time = at_micros(1'700'000'000'123'456);
  EXPECT_EQ(format_log_line(time, LogLevel::Info, "vexmoor", "fetched report attachments",
                            {{"count", "3"}}, false),
            "2023-11-14T22:13:20.123456Z  INFO vexmoor: fetched report attachments count=3\n");
  EXPECT_EQ(format_log_line(at_micros(0), LogLevel::Warn, "vexmoor::mailbox",
                            "failed to parse message body as MIME; skipping", {}, false),
            "1970-01-01T00:00:00.000000Z  WARN vexmoor::mailbox: failed to parse message body "
            "as MIME; skipping\n");
  EXPECT_EQ(format_log_line(at_micros(5), LogLevel::Error, "vexmoor", "m",
                            {{"filename", "a b.xml"}, {"error", "bad"}}, false),
            "1970-01-01T00:00:00.000005Z ERROR vexmoor: m filename=a b.xml error=bad\n");
}

TEST(LogLineTest, ControlCharactersInFieldsAreEscaped) {
  const std::string line =
      format_log_line(at_micros(0), LogLevel::Debug, "t", "m",
                      {{"filename", "x\nFAKE\r\t\x1b[31m\x7f\x01\xc3\xa9"}}, false);
  EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z DEBUG t: m filename=x\\nFAKE\\r\\t\\u{1b}[31m"
                  "\\u{7f}\\u{1}\xc3\xa9\n");
}

TEST(LogLineTest, C1ControlsInFieldsAreEscaped) {
  // U+0080, U+009B and U+009F are escaped; U+00A0 and U+00E9 around them stay as written.
  const std::string line =
      format_log_line(at_micros(0), LogLevel::Warn, "t", "m",
                      {{"filename", "a\xc2\x80\xc2\x9b[2J\xc2\x9f\xc2\xa0\xc3\xa9"}}, false);
  EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z  WARN t: m filename=a\\u{80}\\u{9b}[2J\\u{9f}"
                  "\xc2\xa0\xc3\xa9\n");
}

// With colour on, the level gets a colour code and the target and = sign are dimmed. Field names
// are italic, each span closed by a reset. The field value itself stays plain.
TEST(LogLineTest, ColourWrapsLevelTargetAndNames) {
  const std::string line =
      format_log_line(at_micros(0), LogLevel::Error, "vexmoor", "m", {{"error", "e"}}, true);
  EXPECT_NE(line.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_NE(line.find("\x1b[2mvexmoor:\x1b[0m"), std::string::npos);
  EXPECT_NE(line.find("\x1b[3merror\x1b[0m\x1b[2m=\x1b[0me\n"), std::string::npos);
}

// parse reads comma-separated directives: a bare level for all targets, or target=level for a
// target and its :: descendants. The most specific matching target wins. With no bare level,
// targets no directive covers are off. Level names ignore case, and with no usable directive only
// errors pass.
TEST(LogFilterTest, Directives) {
  struct Case {
    std::string directives;
    LogLevel level;
    std::string target;
    bool want;
  };
  const Case cases[] = {
      {"", LogLevel::Error, "vexmoor", true},
      {"", LogLevel::Warn, "vexmoor", false},
      {"info", LogLevel::Info, "anything", true},
      {"info", LogLevel::Debug, "anything", false},
      {"vexmoor=debug", LogLevel::Debug, "vexmoor::mailbox", true},
      {"vexmoor=debug", LogLevel::Error, "tls::roots", false}, // no directive covers it
      {"warn,vexmoor::mailbox=off", LogLevel::Error, "vexmoor::mailbox", false},
      {"warn,vexmoor::mailbox=off", LogLevel::Warn, "vexmoor", true},
      {"vexmoor=trace,vexmoor::mailbox=error", LogLevel::Debug, "vexmoor::mailbox", false},
      {"DEBUG", LogLevel::Debug, "x", true},
      {"=bogus,,", LogLevel::Error, "x", true}, // nothing valid: errors only
      {"vexmoor=loud", LogLevel::Warn, "vexmoor", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives + " " + c.target);
    EXPECT_EQ(LogFilter::parse(c.directives, nullptr).enabled(c.level, c.target), c.want);
  }
}

// Each directive that cannot be used yields one message quoting it: an unknown level after a valid
// target, or text that is not a directive at all, such as one holding a space.
TEST(LogFilterTest, ReportsDirectivesItCannotRead) {
  std::vector<std::string> problems;
  LogFilter::parse("info,vexmoor=loud,a b", &problems);
  EXPECT_THAT(problems, ElementsAre("ignoring `vexmoor=loud`: invalid level filter",
                                    "ignoring `a b`: invalid filter directive"));
  problems.clear();
  LogFilter::parse("vexmoor::mailbox=debug", &problems);
  EXPECT_THAT(problems, IsEmpty());
}

// Colour is turned off only by a NO_COLOR that is set, non-empty and valid UTF-8. The level
// variable is pinned to error so the one error event is printed, and stdout is searched for an
// escape introducer.
TEST(InstallLoggerTest, OnlyANonEmptyUtf8NoColorTurnsColourOff) {
  struct Case {
    std::optional<std::string> no_color;
    bool colour;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"", true}, {"\xff", true}, {"1", false}, {"\xc3\xa9", false},
  };
  // Returning nullopt for an unset variable lets restore tell unset from empty and unset it again.
  const auto saved = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  };
  const auto old_log = saved("VEXMOOR_LOG");
  const auto old_no_color = saved("NO_COLOR");
  ::setenv("VEXMOOR_LOG", "error", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color.value_or("(unset)"));
    restore("NO_COLOR", c.no_color);
    // The logger is reinstalled for each case so the NO_COLOR just set is the one it reads.
    install_logger();
    ::testing::internal::CaptureStdout();
    log_event(LogLevel::Error, "vexmoor", "m");
    const std::string line = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(line.find("\x1b[") != std::string::npos, c.colour) << line;
  }
  // Restoring both variables and reinstalling leaves the logger as other tests expect it.
  restore("VEXMOOR_LOG", old_log);
  restore("NO_COLOR", old_no_color);
  install_logger();
}

} // namespace
} // namespace vexmoor::util
