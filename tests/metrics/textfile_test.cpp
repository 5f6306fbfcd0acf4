/*
 * Tests the metrics text output. render_textfile writes each of the five families in a fixed
 * order, as a HELP and a TYPE line followed by one series per state entry. Labels are escaped by
 * escape_label_value, and series are ordered without regard to the state's own order.
 * write_textfile writes that text to the output path plus .tmp and renames it into place,
 * reporting failures as a context line plus the operating-system message.
 */
#include "metrics/textfile.hpp"

#include "support/metrics_printers.hpp"
#include "support/promtool.hpp"
#include "support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

namespace vexmoor::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vexmoor::testing::chain;
using vexmoor::testing::read_bytes;
using vexmoor::testing::TempDir;
using vexmoor::testing::write_bytes;

// Ten lines in output order, a HELP and a TYPE per family. Four families are counters and the
// timestamp family is a gauge.
constexpr std::string_view k_headers[] = {
    "# HELP dmarc_messages_total DMARC aggregate report message counts by policy result.",
    "# TYPE dmarc_messages_total counter",
    "# HELP tlsrpt_sessions_total SMTP TLS-RPT session outcome counts.",
    "# TYPE tlsrpt_sessions_total counter",
    "# HELP tlsrpt_failure_sessions_total SMTP TLS-RPT failed-session counts by failure reason.",
    "# TYPE tlsrpt_failure_sessions_total counter",
    "# HELP reports_processed_total Number of report documents processed.",
    "# TYPE reports_processed_total counter",
    "# HELP last_report_timestamp_seconds Unix timestamp of the most recently processed report.",
    "# TYPE last_report_timestamp_seconds gauge",
};

// The whole output for an empty State: every family keeps its two header lines, each ending in a
// line feed.
std::string headers_only() {
  std::string text;
  for (auto line : k_headers) text.append(line).push_back('\n');
  return text;
}

// Keeps lines that start with the family name followed directly by an opening brace, which leaves
// out HELP and TYPE lines and other families. Each line is taken up to its line feed.
std::vector<std::string> series_lines(const std::string& text, std::string_view family) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (line.starts_with(std::string(family) + "{")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A state with an entry in every family, labels that need escaping included.
State full_state() {
  // Covers a zero count, the uint64 maximum, a negative timestamp, and labels with a quote,
  // backslash, line feed, tab and carriage return.
  State state;
  add_sample_count(
      state, DmarcSample{"2024-01-31", "example.com", "192.0.2.1", "none", "pass", "fail"}, 12);
  add_sample_count(
      state, DmarcSample{"2024-01-31", "ex\"am\\ple\ncom", "", "quarantine", "fail", "softfail"},
      1);
  add_sample_count(state, TlsRptSessionSample{"2024-02-01", "example.com", "success"}, 0);
  add_sample_count(state, TlsRptFailureSample{"2024-02-01", "example.com", "sts-policy\tfetch"},
                   std::numeric_limits<std::uint64_t>::max());
  add_sample_count(state, ReportsProcessedSample{"unknown", "tlsrpt", "Org \"Ltd\"\r"});
  note_report_timestamp(state, "tlsrpt", 1706763599);
  note_report_timestamp(state, "dmarc", -1);
  return state;
}

TEST(RenderTextfileTest, EmptyStateGivesTheTenHeaderLines) {
  EXPECT_EQ(render_textfile(State()), headers_only());
}

// The escaped domain comes first because labels sort by bytes: after the shared "ex", a quote
// (0x22) is below "a" (0x61). Tab and CR appear raw, zero counts are still written, and dmarc
// precedes tlsrpt although tlsrpt was noted first.
TEST(RenderTextfileTest, WritesEveryFamilyInOrderWithEscapedLabels) {
  const std::string want =
      std::string(k_headers[0]) + "\n" + std::string(k_headers[1]) + "\n" +
      "dmarc_messages_total{report_date=\"2024-01-31\",policy_domain=\"ex\\\"am\\\\ple\\ncom\","
      "source_ip=\"\",disposition=\"quarantine\",dkim_result=\"fail\",spf_result=\"softfail\"}"
      " 1\n"
      "dmarc_messages_total{report_date=\"2024-01-31\",policy_domain=\"example.com\","
      "source_ip=\"192.0.2.1\",disposition=\"none\",dkim_result=\"pass\",spf_result=\"fail\"}"
      " 12\n" +
      std::string(k_headers[2]) + "\n" + std::string(k_headers[3]) + "\n" +
      "tlsrpt_sessions_total{report_date=\"2024-02-01\",policy_domain=\"example.com\","
      "result=\"success\"} 0\n" +
      std::string(k_headers[4]) + "\n" + std::string(k_headers[5]) + "\n" +
      "tlsrpt_failure_sessions_total{report_date=\"2024-02-01\",policy_domain=\"example.com\","
      "result_type=\"sts-policy\tfetch\"} 18446744073709551615\n" +
      std::string(k_headers[6]) + "\n" + std::string(k_headers[7]) + "\n" +
      "reports_processed_total{report_date=\"unknown\",report_type=\"tlsrpt\","
      "org_name=\"Org \\\"Ltd\\\"\r\"} 1\n" +
      std::string(k_headers[8]) + "\n" + std::string(k_headers[9]) + "\n" +
      "last_report_timestamp_seconds{report_type=\"dmarc\"} -1\n"
      "last_report_timestamp_seconds{report_type=\"tlsrpt\"} 1706763599\n";
  EXPECT_EQ(render_textfile(full_state()), want);
}

// An input backslash followed by n becomes an escaped backslash and then n, so it cannot be read
// back as a line feed. CR, tab, other control bytes and non-ASCII bytes pass unchanged.
TEST(EscapeLabelValueTest, EscapesBackslashQuoteAndLineFeedOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"a\"b\\c\n", "a\\\"b\\\\c\\n"},
      {"\\n", "\\\\n"},
      {"\\\"", "\\\\\\\""},
      {"\r\t\x01 caf\xc3\xa9", "\r\t\x01 caf\xc3\xa9"},
      {"\n\n", "\\n\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.in << '"');
    EXPECT_EQ(escape_label_value(c.in), c.want);
  }
}

TEST(RenderTextfileTest, SortsByLabelBytesAndKeepsStateOrderForEqualLabels) {
  // Expected source IP order: empty, B, a, b, then the non-ASCII value, whose first byte is above
  // every ASCII byte; under b, fail precedes pass. The two equal b/pass series come out with 1
  // then 5, and the equal dmarc timestamps with -3 then 9.
  auto sample = [](std::string source_ip, std::string dkim) {
    return DmarcSample{"2024-01-31", "example.com",   std::move(source_ip),
                       "none",       std::move(dkim), "pass"};
  };
  // Loaded with a duplicate, so equal labels can be told apart by their count.
  State state({{sample("b", "pass"), 1},
               {sample("b", "fail"), 2},
               {sample("B", "pass"), 3},
               {sample("", "pass"), 4},
               {sample("b", "pass"), 5},
               {sample("a", "zz"), 6},
               {sample("\xc3\xa9", "pass"), 7}},
              {}, {}, {}, {{"tlsrpt", 1}, {"dmarc", 9}, {"dmarc", -3}, {"Dmarc", 0}});
  auto dmarc_line = [](std::string_view source_ip, std::string_view dkim, int count) {
    return fmt::format("dmarc_messages_total{{report_date=\"2024-01-31\",policy_domain="
                       "\"example.com\",source_ip=\"{}\",disposition=\"none\",dkim_result="
                       "\"{}\",spf_result=\"pass\"}} {}",
                       source_ip, dkim, count);
  };
  const std::string text = render_textfile(state);
  EXPECT_THAT(series_lines(text, "dmarc_messages_total"),
              ElementsAre(dmarc_line("", "pass", 4), dmarc_line("B", "pass", 3),
                          dmarc_line("a", "zz", 6), dmarc_line("b", "fail", 2),
                          dmarc_line("b", "pass", 1), dmarc_line("b", "pass", 5),
                          dmarc_line("\xc3\xa9", "pass", 7)));
  EXPECT_THAT(series_lines(text, "last_report_timestamp_seconds"),
              ElementsAre("last_report_timestamp_seconds{report_type=\"Dmarc\"} 0",
                          "last_report_timestamp_seconds{report_type=\"dmarc\"} -3",
                          "last_report_timestamp_seconds{report_type=\"dmarc\"} 9",
                          "last_report_timestamp_seconds{report_type=\"tlsrpt\"} 1"));
  // The state's own order is untouched.
  EXPECT_EQ(state.dmarc_messages()[0].second, 1u);
  EXPECT_EQ(state.last_report_timestamp_seconds()[0].first, "tlsrpt");
}

// The same three samples, added in two orders, must render identically.
TEST(RenderTextfileTest, OrderDoesNotDependOnStateOrder) {
  const TlsRptSessionSample a{"2024-01-01", "a.example", "success"};
  const TlsRptSessionSample b{"2024-01-01", "a.example", "failure"};
  const TlsRptSessionSample c{"2023-12-31", "b.example", "success"};
  State one;
  State two;
  for (const auto& s : {a, b, c}) add_sample_count(one, s, 1);
  for (const auto& s : {c, a, b}) add_sample_count(two, s, 1);
  EXPECT_EQ(render_textfile(one), render_textfile(two));
}

// The old file is replaced by the rendered text and metrics.prom.tmp is gone. Unlike the state
// file, the temporary name here appends .tmp to the full name.
TEST(WriteTextfileTest, ReplacesTheOutputThroughItsTemporaryFile) {
  TempDir dir;
  write_bytes(dir / "metrics.prom", "old");
  auto written = write_textfile(full_state(), dir / "metrics.prom");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read_bytes(dir / "metrics.prom"), render_textfile(full_state()));
  EXPECT_FALSE(std::filesystem::exists(dir / "metrics.prom.tmp"));
}

// Both failures happen while creating the temporary file, so each error names the output path plus
// .tmp.
TEST(WriteTextfileTest, MissingOrUnwritableDirectoryFailsWhileWriting) {
  TempDir dir;
  auto missing = write_textfile(State(), dir / "absent" / "metrics.prom");
  ASSERT_FALSE(missing);
  EXPECT_THAT(chain(missing.error()),
              ElementsAre("writing " + (dir / "absent" / "metrics.prom.tmp").string(),
                          "No such file or directory (os error 2)"));

  std::filesystem::path output = dir / "ro" / "metrics.prom";
  // For a normal user, a 0555 directory forbids creating the temporary file, so the existing
  // output must still read "old".
  if (::geteuid() == 0) {
    // Permission bits do not stop root; sysfs refuses new files to everyone.
    if (::access("/sys/kernel", F_OK) != 0) GTEST_SKIP() << "no sysfs";
    output = "/sys/vexmoor-test.prom";
  } else {
    std::filesystem::create_directory(dir / "ro");
    write_bytes(output, "old");
    ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  }
  auto denied = write_textfile(State(), output);
  ASSERT_FALSE(denied);
  EXPECT_THAT(chain(denied.error()), ElementsAre("writing " + output.string() + ".tmp",
                                                 "Permission denied (os error 13)"));
  if (::geteuid() != 0) {
    EXPECT_EQ(read_bytes(output), "old");
  }
}

// An empty State is written, so the temporary file left after the failed rename holds exactly the
// ten header lines.
TEST(WriteTextfileTest, DirectoryAtTheOutputFailsAtTheRenameAndLeavesTheTemporaryFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "metrics.prom");
  write_bytes(dir / "metrics.prom" / "inside", "x");
  auto written = write_textfile(State(), dir / "metrics.prom");
  ASSERT_FALSE(written);
  EXPECT_THAT(chain(written.error()),
              ElementsAre("renaming " + (dir / "metrics.prom.tmp").string() + " to " +
                              (dir / "metrics.prom").string(),
                          "Is a directory (os error 21)"));
  EXPECT_EQ(read_bytes(dir / "metrics.prom.tmp"), headers_only());
}

// The metrics file as node_exporter would see it, checked by Prometheus' own linter.
TEST(WriteTextfileTest, PromtoolAcceptsTheOutput) {
  VEXMOOR_SKIP_WITHOUT_PROMTOOL();
  TempDir dir;
  State state = full_state();
  // Adds a failure series beside the existing success series for the same domain, and an org name
  // with a backslash on a negative-year date. An empty result from promtool_check is then
  // expected.
  add_sample_count(state, TlsRptSessionSample{"2024-02-01", "example.com", "failure"}, 3);
  add_sample_count(state, ReportsProcessedSample{"-0001-12-31", "dmarc", "back\\slash"});
  auto written = write_textfile(state, dir / "metrics.prom");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(vexmoor::testing::promtool_check(dir / "metrics.prom"), "");
}

} // namespace
} // namespace vexmoor::metrics
