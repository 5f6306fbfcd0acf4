/*
 * Tests apply_report, which parses a decoded DMARC or TLS-RPT attachment and adds its counts to a
 * metrics State. Small helpers format report text from parts, so each test varies one element. The
 * checks read the State's sample lists back as (sample, count) pairs in first-seen order. Tests
 * cover date labels and last-report times, merging of repeated samples, all-or-nothing behaviour
 * on failure, and the limits that bound a report's size. When a corpus and promtool are present,
 * real reports are also run end to end.
 */
#include "metrics/apply.hpp"

#include "metrics/textfile.hpp"
#include "reports/dmarc.hpp"
#include "reports/tlsrpt.hpp"

#include "support/metrics_printers.hpp"
#include "support/promtool.hpp"
#include "support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <utility>
#include <vector>

namespace vexmoor::metrics {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;
using vexmoor::testing::chain;

namespace {

// Builds a TLS-RPT report from a given end time and comma-separated policy objects; doubled braces
// are literal braces for fmt.
std::string tlsrpt_json(std::string_view end, std::string_view policies) {
  return fmt::format(R"({{"organization-name":"Org","date-range":{{"start-datetime":
"2024-01-31T00:00:00Z","end-datetime":"{}"}},"contact-info":"x@example.com",
"report-id":"r1","policies":[{}]}})",
                     end, policies);
}

// details is pasted right after the summary object, so a non-empty value must begin with its own
// comma.
std::string tlsrpt_policy(std::string_view domain, int ok, int failed, std::string_view details) {
  return fmt::format(R"({{"policy":{{"policy-type":"sts","policy-domain":"{}"}},
"summary":{{"total-successful-session-count":{},"total-failure-session-count":{}}}{}}})",
                     domain, ok, failed, details);
}

std::string dmarc_xml(std::int64_t end, std::string_view records) {
  return fmt::format(R"(<?xml version="1.0"?>
<feedback>
  <report_metadata><org_name>Org</org_name><email>d@example.org</email>
    <report_id>42</report_id><date_range><begin>0</begin><end>{}</end></date_range>
  </report_metadata>
  <policy_published><domain>example.com</domain><p>none</p></policy_published>
  {}
</feedback>)",
                     end, records);
}

// An empty source_ip leaves the element out entirely rather than writing it empty.
std::string dmarc_record(std::string_view source_ip, int count, std::string_view dkim) {
  return fmt::format(R"(<record><row>{}<count>{}</count><policy_evaluated>
<disposition>none</disposition><dkim>{}</dkim><spf>pass</spf></policy_evaluated></row>
<identifiers><header_from>example.com</header_from></identifiers></record>)",
                     source_ip.empty() ? std::string()
                                       : fmt::format("<source_ip>{}</source_ip>", source_ip),
                     count, dkim);
}

std::string without(std::string text, std::string_view part) {
  return text.erase(text.find(part), part.size());
}

reports::ReportAttachment attachment(std::string name, std::string data, reports::ReportKind kind) {
  return {std::move(name), std::move(data), kind};
}

// The end time carries a -05:00 offset. The date label is the date as written, 2024-01-31, while
// the timestamp is the absolute instant: the same 1706763599 that the Z-form end
// 2024-02-01T04:59:59Z gives in a later test. A policy with zero counts still yields both its
// success and failure samples, and a zero failure detail is kept.
TEST(ApplyReportTest, TlsRptAddsSessionsFailuresReportAndTime) {
  State state;
  const auto report = attachment(
      "r.json",
      tlsrpt_json("2024-01-31T23:59:59-05:00",
                  tlsrpt_policy("a.example", 10, 3,
                                R"(,"failure-details":[{"result-type":"sts-policy-fetch-error",
"failed-session-count":2},{"result-type":"starttls-not-supported","failed-session-count":0}])") +
                      "," + tlsrpt_policy("b.example", 0, 0, "")),
      reports::ReportKind::TlsRpt);
  auto applied = apply_report(state, report);
  ASSERT_TRUE(applied) << chain(applied.error()).back();
  const std::string d = "2024-01-31";
  EXPECT_THAT(state.reports_processed(),
              ElementsAre(Pair(ReportsProcessedSample{d, "tlsrpt", "Org"}, 1)));
  EXPECT_THAT(state.last_report_timestamp_seconds(), ElementsAre(Pair("tlsrpt", 1706763599)));
  EXPECT_THAT(state.tlsrpt_sessions(),
              ElementsAre(Pair(TlsRptSessionSample{d, "a.example", "success"}, 10),
                          Pair(TlsRptSessionSample{d, "a.example", "failure"}, 3),
                          Pair(TlsRptSessionSample{d, "b.example", "success"}, 0),
                          Pair(TlsRptSessionSample{d, "b.example", "failure"}, 0)));
  EXPECT_THAT(state.tlsrpt_failure_sessions(),
              ElementsAre(Pair(TlsRptFailureSample{d, "a.example", "sts-policy-fetch-error"}, 2),
                          Pair(TlsRptFailureSample{d, "a.example", "starttls-not-supported"}, 0)));

  // The same attachment again counts again.
  ASSERT_TRUE(apply_report(state, report));
  EXPECT_THAT(state.reports_processed(),
              ElementsAre(Pair(ReportsProcessedSample{d, "tlsrpt", "Org"}, 2)));
  // Counts add up: a.example successes go from 10 to 20 and its fetch errors from 2 to 4.
  EXPECT_EQ(state.tlsrpt_sessions()[0].second, 20u);
  EXPECT_EQ(state.tlsrpt_failure_sessions()[0].second, 4u);
}

// February 30 is not accepted as a date, so the samples are labelled "unknown" and the earlier
// last-report time of 5 stands.
TEST(ApplyReportTest, TlsRptWithUnacceptedEndCountsUnderUnknownWithoutTime) {
  State state;
  note_report_timestamp(state, "tlsrpt", 5);
  auto applied = apply_report(
      state, attachment("r.json",
                        tlsrpt_json("2024-02-30T00:00:00Z", tlsrpt_policy("a.example", 1, 0, "")),
                        reports::ReportKind::TlsRpt));
  ASSERT_TRUE(applied) << chain(applied.error()).back();
  EXPECT_THAT(state.last_report_timestamp_seconds(), ElementsAre(Pair("tlsrpt", 5)));
  EXPECT_THAT(state.reports_processed(),
              ElementsAre(Pair(ReportsProcessedSample{"unknown", "tlsrpt", "Org"}, 1)));
  EXPECT_THAT(state.tlsrpt_sessions(), SizeIs(2));
  EXPECT_EQ(state.tlsrpt_sessions()[0].first.report_date, "unknown");
}

// Without a policies key the report still counts and sets its time, but it adds no session
// samples.
TEST(ApplyReportTest, TlsRptWithoutPoliciesAddsOnlyTheReportAndItsTime) {
  State state;
  auto applied =
      apply_report(state, attachment("r.json",
                                     R"({"organization-name":"Org","date-range":{"start-datetime":
"2024-01-31T00:00:00Z","end-datetime":"2024-02-01T04:59:59Z"},"contact-info":"x",
"report-id":"r1"})",
                                     reports::ReportKind::TlsRpt));
  ASSERT_TRUE(applied) << chain(applied.error()).back();
  EXPECT_THAT(state.reports_processed(),
              ElementsAre(Pair(ReportsProcessedSample{"2024-02-01", "tlsrpt", "Org"}, 1)));
  EXPECT_THAT(state.last_report_timestamp_seconds(), ElementsAre(Pair("tlsrpt", 1706763599)));
  EXPECT_THAT(state.tlsrpt_sessions(), IsEmpty());
  EXPECT_THAT(state.tlsrpt_failure_sessions(), IsEmpty());
}

// The first and third records share every label, so they merge into one sample of 5 + 1 = 6 at the
// first one's position. An end of -1 is one second before 1970 and so is dated 1969-12-31. A
// missing source_ip becomes an empty label.
TEST(ApplyReportTest, DmarcAddsRecordsInDocumentOrder) {
  State state;
  auto applied = apply_report(
      state,
      attachment("r.xml",
                 dmarc_xml(-1, dmarc_record("192.0.2.1", 5, "pass") + dmarc_record("", 2, "fail") +
                                   dmarc_record("192.0.2.1", 1, "pass")),
                 reports::ReportKind::Dmarc));
  ASSERT_TRUE(applied) << chain(applied.error()).back();
  const std::string d = "1969-12-31";
  EXPECT_THAT(state.reports_processed(),
              ElementsAre(Pair(ReportsProcessedSample{d, "dmarc", "Org"}, 1)));
  EXPECT_THAT(state.last_report_timestamp_seconds(), ElementsAre(Pair("dmarc", -1)));
  EXPECT_THAT(
      state.dmarc_messages(),
      ElementsAre(Pair(DmarcSample{d, "example.com", "192.0.2.1", "none", "pass", "pass"}, 6),
                  Pair(DmarcSample{d, "example.com", "", "none", "fail", "pass"}, 2)));
}

// Neither end gives a date, so each report is counted under "unknown". The last-report time still
// follows each end, up to the largest int64.
TEST(ApplyReportTest, DmarcBeyondTheDateRangeIsUnknownButItsTimeCounts) {
  State state;
  note_report_timestamp(state, "dmarc", 100);
  for (std::int64_t end : {std::int64_t{8210266876800}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(end);
    auto applied =
        apply_report(state, attachment("r.xml", dmarc_xml(end, ""), reports::ReportKind::Dmarc));
    ASSERT_TRUE(applied) << chain(applied.error()).back();
    EXPECT_THAT(state.last_report_timestamp_seconds(), ElementsAre(Pair("dmarc", end)));
  }
  EXPECT_THAT(state.reports_processed(),
              ElementsAre(Pair(ReportsProcessedSample{"unknown", "dmarc", "Org"}, 2)));
  EXPECT_THAT(state.dmarc_messages(), IsEmpty());
}

// Each case fails at a different stage: bytes that are not valid UTF-8 after the text, a TLS-RPT
// report missing required fields, a DMARC report without its org_name, and an empty attachment
// name, which leaves two spaces in the message. The outer message names the stage, at least one
// cause holds the detail, and the State still equals the copy taken before.
TEST(ApplyReportTest, FailuresChangeNothing) {
  State state;
  add_sample_count(state, ReportsProcessedSample{"2024-01-01", "dmarc", "Org"});
  note_report_timestamp(state, "dmarc", 1);
  const State before = state;
  struct Case {
    reports::ReportAttachment attachment;
    std::string outer;
  };
  const Case cases[] = {
      {attachment("bad.xml", dmarc_xml(1706745599, dmarc_record("192.0.2.1", 1, "pass")) + "\xff",
                  reports::ReportKind::Dmarc),
       "attachment bad.xml is not valid UTF-8"},
      {attachment("bad.json", "{\"organization-name\":\"Org\"}", reports::ReportKind::TlsRpt),
       "parsing TLS-RPT report bad.json"},
      {attachment("bad.xml",
                  without(dmarc_xml(1706745599, dmarc_record("192.0.2.1", 1, "pass")),
                          "<org_name>Org</org_name>"),
                  reports::ReportKind::Dmarc),
       "parsing DMARC report bad.xml"},
      {attachment("", tlsrpt_json("2024-01-31T00:00:00Z", "") + "\xc0\x80",
                  reports::ReportKind::TlsRpt),
       "attachment  is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outer);
    auto applied = apply_report(state, c.attachment);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.outer);
    EXPECT_THAT(applied.error().causes(), SizeIs(::testing::Ge(1u)));
    EXPECT_EQ(state, before);
  }
}

TEST(ApplyReportTest, DmarcRefusesTheRecordBeyondTheLimit) {
  constexpr std::size_t limit = reports::dmarc::k_max_records;
  // Pins the limit so that the fixed number in the expected refusal text below stays in step with
  // it.
  ASSERT_EQ(limit, 1'000'000u);
  // A record with only a count and empty evaluated fields; every copy has the same labels, so all
  // of them merge into one sample.
  constexpr std::string_view record =
      "<record><row><count>1</count><policy_evaluated><disposition/><dkim/><spf/>"
      "</policy_evaluated></row></record>";
  constexpr std::string_view extra = "<record/>";
  const std::string head = dmarc_xml(1706745599, "");
  const std::size_t end = head.rfind("</feedback>");
  // Made in place, with room for one more record: the text is some hundred megabytes.
  auto flood = attachment("flood.xml", "", reports::ReportKind::Dmarc);
  flood.data.reserve(head.size() + limit * record.size() + extra.size());
  // The records go just before the closing feedback tag, which is found at its last occurrence in
  // head.
  flood.data.append(head, 0, end);
  for (std::size_t i = 0; i < limit; ++i) flood.data += record;
  flood.data.append(head, end);
  State state;
  auto applied = apply_report(state, flood);
  ASSERT_TRUE(applied) << chain(applied.error()).back();
  // Exactly the limit is accepted and merges into one sample whose count equals the limit.
  EXPECT_THAT(state.dmarc_messages(),
              ElementsAre(Pair(DmarcSample{"2024-01-31", "example.com", "", "", "", ""}, limit)));

  // One more record, without its row: a refusal for anything but the number would show.
  flood.data.insert(flood.data.rfind("</feedback>"), extra);
  // After the refusal, the State must stay exactly as the first, accepted apply left it.
  const State before = state;
  applied = apply_report(state, flood);
  ASSERT_FALSE(applied);
  EXPECT_THAT(chain(applied.error()), ElementsAre("parsing DMARC report flood.xml",
                                                  "report holds more than 1000000 records"));
  EXPECT_EQ(state, before);
}

// What one policy of a TLS-RPT flood holds.
struct FloodPolicy {
  std::size_t strings = 0; // policy strings
  std::size_t hosts = 0;   // MX hosts
  std::size_t details = 0; // failure details
};

// Lets gtest print a case's policies in the scoped trace as brace triples.
void PrintTo(const FloodPolicy& p, std::ostream* os) {
  *os << '{' << p.strings << ", " << p.hosts << ", " << p.details << '}';
}

// A TLS-RPT report on one line with the given policies. What lies beyond a limit, counted in
// document order (policies with failure details, policy strings with MX hosts), is written
// as null; `beyond` is the offset of the first of it.
struct TlsRptFlood {
  std::string text;
  // Zero means nothing was refused; the header always comes first, so a real offset is never zero.
  std::size_t beyond = 0;
};

// Two shared counters mirror the two limits. entries counts policies together with failure
// details, and texts counts policy strings together with MX hosts, each across all policies.
// Objects are written as positional arrays: a policy is [["sts", strings, "d.example", hosts], [1,
// 0], details]. So every accepted policy reports one success and no failures, and each detail has
// result type "t" with one failed session.
TlsRptFlood tlsrpt_flood(const std::vector<FloodPolicy>& policies) {
  using reports::tlsrpt::k_max_policies_and_details;
  using reports::tlsrpt::k_max_policy_strings_and_mx_hosts;
  TlsRptFlood flood;
  std::string& text = flood.text;
  std::size_t entries = 0;
  std::size_t texts = 0;
  // Whether one more element counted in count stays within limit; if not, writes null for it.
  const auto within = [&](std::size_t& count, std::size_t limit) {
    if (++count <= limit) return true;
    if (flood.beyond == 0) flood.beyond = text.size();
    text += "null";
    return false;
  };
  const auto list = [&](std::size_t n, std::size_t& count, std::size_t limit,
                        std::string_view element) {
    text += '[';
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) text += ',';
      if (within(count, limit)) text += element;
    }
    text += ']';
  };
  // date-range is a two-element array; the passing cases accept the start "x", and the end
  // supplies the 2024-01-31 label.
  text = R"({"organization-name":"Org","date-range":["x","2024-01-31T23:59:59Z"],)"
         R"("report-id":"r","policies":[)";
  const char* policy_comma = "";
  for (const FloodPolicy& policy : policies) {
    text += std::exchange(policy_comma, ",");
    // A policy beyond the limit is written as a single null with no contents.
    if (!within(entries, k_max_policies_and_details)) continue;
    text += R"([["sts",)";
    list(policy.strings, texts, k_max_policy_strings_and_mx_hosts, R"("")");
    text += R"(,"d.example",)";
    list(policy.hosts, texts, k_max_policy_strings_and_mx_hosts, R"("")");
    text += "],[1,0],";
    list(policy.details, entries, k_max_policies_and_details, R"(["t",null,null,null,1])");
    text += ']';
  }
  text += "]}";
  return flood;
}

TEST(ApplyReportTest, TlsRptRefusesWhatLiesBeyondEitherLimit) {
  ASSERT_EQ(reports::tlsrpt::k_max_policies_and_details, 1'000'000u);
  ASSERT_EQ(reports::tlsrpt::k_max_policy_strings_and_mx_hosts, 1'000'000u);
  // Worked limits: 2 policies plus 499,999 and 499,999 details make 1,000,000 entries, exactly the
  // limit, and one more detail makes 1,000,001. Strings and hosts 300,000 + 200,000 + 400,000 +
  // 100,000 make 1,000,000; one more host, or 500,001 strings in place of 400,000 strings and
  // 100,000 hosts, is one over.
  struct Case {
    std::vector<FloodPolicy> policies;
    std::string_view refused; // what the refusal names; empty when accepted
  };
  // Each limit counts its elements over all lists of all policies.
  const Case cases[] = {
      {{{0, 0, 499'999}, {0, 0, 499'999}}, ""},
      // The last failure detail.
      {{{0, 0, 499'999}, {0, 0, 500'000}}, "policies and failure details"},
      {{{300'000, 200'000, 0}, {400'000, 100'000, 0}}, ""},
      // The last MX host.
      {{{300'000, 200'000, 0}, {400'000, 100'001, 0}}, "policy strings and MX hosts"},
      // The last policy string.
      {{{300'000, 200'000, 0}, {500'001, 0, 0}}, "policy strings and MX hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.policies));
    TlsRptFlood flood = tlsrpt_flood(c.policies);
    State state;
    auto applied = apply_report(
        state, attachment("flood.json", std::move(flood.text), reports::ReportKind::TlsRpt));
    if (c.refused.empty()) {
      ASSERT_TRUE(applied) << chain(applied.error()).back();
      // Each accepted policy adds one success, so the success sample equals the number of
      // policies, and all details add into one sample under the single label.
      EXPECT_THAT(state.tlsrpt_sessions(),
                  ElementsAre(Pair(TlsRptSessionSample{"2024-01-31", "d.example", "success"},
                                   c.policies.size()),
                              Pair(TlsRptSessionSample{"2024-01-31", "d.example", "failure"}, 0)));
      const std::size_t details =
          std::accumulate(c.policies.begin(), c.policies.end(), std::size_t{0},
                          [](std::size_t sum, const FloodPolicy& p) { return sum + p.details; });
      if (details > 0) {
        EXPECT_THAT(
            state.tlsrpt_failure_sessions(),
            ElementsAre(Pair(TlsRptFailureSample{"2024-01-31", "d.example", "t"}, details)));
      }
      continue;
    }
    ASSERT_FALSE(applied);
    // The cause gives a line and column, and the test expects the column to equal flood.beyond,
    // the offset where the first refused element begins.
    EXPECT_THAT(chain(applied.error()),
                ElementsAre("parsing TLS-RPT report flood.json",
                            fmt::format("report holds more than 1000000 {} at line 1 column {}",
                                        c.refused, flood.beyond)));
    // A refusal leaves a fresh State untouched, with none of the policies before the limit kept.
    EXPECT_EQ(state, State());
  }
}

// The corpus's DMARC reports, then its TLS-RPT reports; empty without a corpus.
std::vector<std::filesystem::path> corpus_reports() {
  std::vector<std::filesystem::path> files = vexmoor::testing::corpus_files("dmarc");
  for (auto& f : vexmoor::testing::corpus_files("tlsrpt")) files.push_back(f);
  return files;
}

// Real reports: each applies whole or not at all.
TEST(ApplyReportTest, CorpusReportsApplyWholeOrNotAtAll) {
  const auto files = corpus_reports();
  if (files.empty()) GTEST_SKIP() << "no report corpus";
  State state;
  int applied_count = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    // Files that decode_attachment refuses are skipped here rather than counted as failures.
    auto decoded = reports::decode_attachment(file.filename().string(), "",
                                              vexmoor::testing::read_bytes(file));
    if (!decoded) continue;
    const State before = state;
    auto applied = apply_report(state, *decoded);
    // A successful apply must change the State and a failed one must leave it equal; applied_count
    // guards against a corpus where nothing applies at all.
    if (applied) {
      ++applied_count;
      EXPECT_NE(state, before);
    } else {
      EXPECT_EQ(state, before);
    }
  }
  EXPECT_GT(applied_count, 0);
  RecordProperty("applied", applied_count);
}

// Real reports, all counted: the metrics file is one that Prometheus' linter takes.
TEST(ApplyReportTest, CorpusReportsMakeAMetricsFilePromtoolAccepts) {
  VEXMOOR_SKIP_WITHOUT_PROMTOOL();
  const auto files = corpus_reports();
  if (files.empty()) GTEST_SKIP() << "no report corpus";
  State state;
  for (const auto& file : files) {
    auto decoded = reports::decode_attachment(file.filename().string(), "",
                                              vexmoor::testing::read_bytes(file));
    // Failed applies are ignored here; the previous test checks that each leaves the State as it
    // was, so only whole reports reach the file.
    if (decoded) (void)apply_report(state, *decoded);
  }
  vexmoor::testing::TempDir dir;
  ASSERT_TRUE(write_textfile(state, dir / "metrics.prom"));
  // The test expects promtool_check to return an empty string for a file the linter has no
  // complaint about.
  EXPECT_EQ(vexmoor::testing::promtool_check(dir / "metrics.prom"), "");
}

} // namespace
} // namespace vexmoor::metrics
