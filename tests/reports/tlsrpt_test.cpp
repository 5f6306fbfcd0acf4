/*
 * Tests parse_tlsrpt_report, which reads TLS-RPT JSON text into a TlsReport record or returns an
 * error whose message ends with "at line L column C". Most cases start from the unclosed smallest
 * report k_smallest and splice members into it with the report_with helpers. Outcomes are reduced
 * to one string by error_message_or_ok. The after helper derives each expected error position from
 * the last occurrence of a marker in the text, and expect_outcomes runs whole tables of such
 * cases. The last two tests read real reports from a corpus directory and skip themselves when it
 * is absent.
 */
#include "reports/tlsrpt.hpp"

#include "support/archives.hpp"
#include "support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>

namespace vexmoor::reports::tlsrpt {
namespace {

using ::testing::ElementsAre;

// The message of a failed read, or "ok".
std::string error_message_or_ok(std::string_view text) {
  // The result converts to true on success, and error() is only read on failure. Reducing both
  // outcomes to one string lets the tables compare them with a single EXPECT_EQ.
  auto report = parse_tlsrpt_report(text);
  return report ? "ok" : report.error().message();
}

// Holds only the three members every report must have, and deliberately has no closing brace so
// helpers can append more. It is 95 bytes long, which is why a closing brace lands at column 96
// and anything after it at column 97 in RefusesMalformedText.
constexpr std::string_view k_smallest =
    R"({"organization-name":"o","date-range":{"start-datetime":"s","end-datetime":"e"},"report-id":"r")";

// The smallest report with more members before its closing brace.
std::string report_with(std::string_view members) {
  // The comma is always inserted, so members must be non-empty and must not begin with a comma, or
  // the text gains a trailing or doubled comma.
  return std::string(k_smallest) + "," + std::string(members) + "}";
}

// A report whose single policy result holds the given summary and failure details.
std::string report_with_counts(std::string_view summary, std::string_view details = "[]") {
  // The summary and details are spliced in raw, so callers can pass either the object or the array
  // form, or a malformed value, to test the reader at that spot.
  return report_with(
      R"("policies":[{"policy":{"policy-type":"sts","policy-domain":"d"},"summary":)" +
      std::string(summary) + R"(,"failure-details":)" + std::string(details) + "}]");
}

std::string summary_with_success(std::string_view count) {
  // The count text is inserted unquoted, so "05" or "+5" reach the number reader exactly as
  // written. The failure count is fixed at 0.
  return report_with_counts(R"({"total-successful-session-count":)" + std::string(count) +
                            R"(,"total-failure-session-count":0})");
}

TEST(TlsrptReaderTest, ReadsTheSmallestReport) {
  // Appending the brace yields a report without contact-info or policies. Its success shows both
  // may be absent, reading as nullopt and an empty list.
  auto report = parse_tlsrpt_report(std::string(k_smallest) + "}");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->organization_name, "o");
  EXPECT_EQ(report->date_range, (DateRange{"s", "e"}));
  EXPECT_EQ(report->contact_info, std::nullopt);
  EXPECT_EQ(report->report_id, "r");
  EXPECT_TRUE(report->policies.empty());
}

// Mixes every variation in one text: members out of order, whitespace including CR, LF and tab,
// and both object and array forms of each record. It also mixes null and empty optional texts, the
// largest u64 count, and unknown keys that are skipped however deeply they nest. "Report-Id"
// differs from "report-id" only in case, so it is skipped as unknown rather than taken as a
// duplicate. The date "not a date" shows that dates are kept as text without validation.
TEST(TlsrptReaderTest, ReadsEveryDeclaredFieldInAnyOrderAndSkipsOthers) {
  const std::string_view text = "\r\n {\t\"report-id\" : \"id-1\",\n"
                                R"( "policies": [ {
   "summary": {"total-failure-session-count": 18446744073709551615,
               "total-successful-session-count": 0, "extra": {"deep": [[[{}]]]}},
   "failure-details": [
     {"result-type": "certificate-expired", "receiving-mx-helo": "helo", "failure-reason-code": "X",
      "sending-mta-ip": null, "receiving-mx-hostname": "", "receiving-ip": "203.0.113.56",
      "failed-session-count": 100, "additional-information": "https://x.example/?a=b#c"},
     ["validation-failure", "198.51.100.62", null, null, 3]
   ],
   "policy": {"mx-host": ["*.mail.example", "mx\u002e.example"], "policy-domain": "example.com",
              "policy-string": [], "policy-type": "sts"}
 }, [["no-policy-found", ["v"], "b.example"], [1, 2]]],
 "contact-info": "tls@example.com",
 "organization-name": "Company \"X\" \u00e9 \ud83d\ude00",
 "date-range": ["2016-04-01T00:00:00Z", "not a date"],
 "Report-Id": 5
}
)";
  auto report = parse_tlsrpt_report(text);
  ASSERT_TRUE(report) << report.error().message();
  TlsReport want;
  want.organization_name = "Company \"X\" é 😀";
  want.date_range = {"2016-04-01T00:00:00Z", "not a date"};
  want.contact_info = "tls@example.com";
  want.report_id = "id-1";
  PolicyResult first;
  first.policy = {"sts", {}, "example.com", {"*.mail.example", "mx..example"}};
  // Summary holds the successful count first and the failure count second. The failure count is
  // the largest u64 value, 18446744073709551615, read without loss.
  first.summary = {0, 18446744073709551615u};
  first.failure_details = {
      {"certificate-expired", std::nullopt, "", "203.0.113.56", 100, "https://x.example/?a=b#c"},
      {"validation-failure", "198.51.100.62", std::nullopt, std::nullopt, 3, std::nullopt},
  };
  PolicyResult second;
  // The three-element array policy omits mx-host, and the two-element policy result omits
  // failure-details; both read as empty lists.
  second.policy = {"no-policy-found", {"v"}, "b.example", {}};
  second.summary = {1, 2};
  want.policies = {first, second};
  EXPECT_EQ(*report, want);
}

// "{message} at line 1 column {n}" where n is the offset just after the last occurrence of
// marker in a one-line text: where the reader reports a fault found there.
std::string after(std::string_view text, std::string_view message, std::string_view marker) {
  // The column is the byte offset just past the marker, which equals the 1-based column of its
  // last byte. For example, with text "[]" and marker "]", at is 1 and the column is 1 + 1 = 2.
  const size_t at = text.rfind(marker);
  // EXPECT_NE rather than ASSERT_NE, so a bad marker is reported without stopping the remaining
  // cases.
  EXPECT_NE(at, std::string_view::npos) << marker;
  return fmt::format("{} at line 1 column {}", message, at + marker.size());
}

struct MarkedCase {
  std::string text;
  std::string message; // "ok", or a message reported just after marker
  // Only its last occurrence in text matters, and it is ignored when message is "ok".
  std::string_view marker;
};

void expect_outcomes(std::span<const MarkedCase> cases) {
  for (const auto& c : cases) {
    // Tags any failing expectation with the text being read, since the table cases share one call
    // site.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_message_or_ok(c.text),
              c.message == "ok" ? c.message : after(c.text, c.message, c.marker));
  }
}

TEST(TlsrptReaderTest, ReadsArrayForms) {
  // The whole report may itself be an array, read by position: name, date range, contact-info,
  // report id, policies. Here the trailing policies element is omitted and contact-info is null.
  auto whole = parse_tlsrpt_report(R"(["o", ["s", "e"], null, "r"])");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->organization_name, "o");
  EXPECT_EQ(whole->date_range.end_datetime, "e");
  EXPECT_EQ(whole->contact_info, std::nullopt);
  EXPECT_EQ(whole->report_id, "r");
  EXPECT_TRUE(whole->policies.empty());

  // Covers arrays that are too short or too long for the report and for each nested record. An
  // element beyond the last field is reported as trailing characters at that element, as with the
  // "1" and the third date.
  const MarkedCase cases[] = {
      {R"(["o", ["s", "e"], "c", "r", []])", "ok", ""},
      {report_with_counts("[7, 8]", R"([["t", null, null, null, 9, "i"]])"), "ok", ""},
      {R"([])", "invalid length 0, expected struct TlsReport with 5 elements", "]"},
      {R"(["o"])", "invalid length 1, expected struct TlsReport with 5 elements", "]"},
      {R"(["o", ["s", "e"]])", "invalid length 3, expected struct TlsReport with 5 elements", "]]"},
      {R"(["o", ["s", "e"], null])", "invalid length 3, expected struct TlsReport with 5 elements",
       "]"},
      {R"(["o", ["s", "e"], null, "r", [], 1])", "trailing characters", "1"},
      {R"(["o", ["s", "e"], null, "r",])", "trailing comma", "]"},
      {R"(["o", ["s", "e", "x"], null, "r"])", "trailing characters", "\"e\", \""},
      {R"(["o", ["s"], null, "r"])", "invalid length 1, expected struct DateRange with 2 elements",
       "[\"s\"]"},
      {report_with_counts("[7]"), "invalid length 1, expected struct Summary with 2 elements",
       "[7]"},
      {report_with_counts("[1,2]", R"([["t", null]])"),
       "invalid length 4, expected struct FailureDetail with 6 elements", "[\"t\", null]"},
      {report_with(R"("policies":[[]])"),
       "invalid length 0, expected struct PolicyResult with 3 elements", "[[]"},
      {report_with(R"("policies":[[["sts"]]])"),
       "invalid length 2, expected struct Policy with 4 elements", "[\"sts\"]"},
  };
  expect_outcomes(cases);
}

TEST(TlsrptReaderTest, OptionalTextsAndListsFollowTheirRules) {
  // A null contact-info becomes nullopt, while "" and the text "null" are kept as strings, so
  // absence and emptiness stay distinguishable.
  auto null_contact = parse_tlsrpt_report(report_with(R"("contact-info":null)"));
  ASSERT_TRUE(null_contact);
  EXPECT_EQ(null_contact->contact_info, std::nullopt);
  auto empty_contact = parse_tlsrpt_report(report_with(R"("contact-info":"")"));
  ASSERT_TRUE(empty_contact);
  EXPECT_EQ(empty_contact->contact_info, "");
  auto text_null = parse_tlsrpt_report(report_with(R"("contact-info":"null")"));
  ASSERT_TRUE(text_null);
  EXPECT_EQ(text_null->contact_info, "null");
  auto empty_policies = parse_tlsrpt_report(report_with(R"("policies":[])"));
  ASSERT_TRUE(empty_policies);
  EXPECT_TRUE(empty_policies->policies.empty());

  // A repeated declared key is refused even when its first value was null. The date-range case
  // repeats the member already present in k_smallest. The "duplicate contact-info" marker includes
  // the following space, so that error is placed after the whitespace before the colon.
  // Missing-field errors point at the closing brace of the record that lacks the field.
  const MarkedCase cases[] = {
      {report_with(R"("contact-info":null,"contact-info" :"x")"), "duplicate field `contact-info`",
       "\"contact-info\" "},
      // The repeated key fails before its malformed value is looked at.
      {report_with(R"("policies":[],"policies":05)"), "duplicate field `policies`", "\"policies\""},
      {report_with(R"("date-range":null)"), "duplicate field `date-range`", "\"date-range\""},
      {report_with(R"("contact-info":nil)"), "expected ident", ":ni"},
      {report_with(R"("contact-info":nu)"), "expected ident", "nu}"},
      {report_with(R"("contact-info":1)"), "invalid type: integer `1`, expected a string", ":1"},
      {report_with(R"("policies":null)"), "invalid type: null, expected a sequence", "null"},
      {report_with(R"("policies":{})"), "invalid type: map, expected a sequence", "\"policies\":"},
      {report_with(R"("policies":"x")"), "invalid type: string \"x\", expected a sequence",
       "\"x\""},
      {report_with(R"("policies":[{}])"), "missing field `policy`", "[{}"},
      {report_with(R"("policies":[{"policy":{"policy-type":"sts","policy-domain":"d"}}])"),
       "missing field `summary`", "}}"},
      {report_with_counts(R"({"total-failure-session-count":1})"),
       "missing field `total-successful-session-count`", ":1}"},
      {report_with_counts("[1,2]", R"([{"failed-session-count":1}])"),
       "missing field `result-type`", ":1}"},
      {report_with_counts("[1,2]", "null"), "invalid type: null, expected a sequence", "null"},
      {report_with(
           R"("policies":[{"policy":{"policy-type":"sts","policy-domain":"d","mx-host":"mx"}}])"),
       "invalid type: string \"mx\", expected a sequence", "\"mx\""},
      {report_with(
           R"("policies":[{"policy":{"policy-type":"sts","policy-domain":"d","mx-host":[null]}}])"),
       "invalid type: null, expected a string", "null"},
      {report_with(
           R"("policies":[{"policy":{"policy-type":"sts","policy-domain":"d","mx-host":["a" "b"]}}])"),
       "expected `,` or `]`", "\"a\" \""},
      {report_with(
           R"("policies":[{"policy":{"policy-type":"sts","policy-domain":"d","mx-host":["a",]}}])"),
       "trailing comma", ",]"},
      {report_with(R"("policies":[1])"), "invalid type: integer `1`, expected struct PolicyResult",
       "[1"},
      {R"({"date-range":null})", "invalid type: null, expected struct DateRange", "null"},
      {R"({"date-range":true})", "invalid type: boolean `true`, expected struct DateRange", "true"},
  };
  expect_outcomes(cases);
}

// Only plain non-negative integers up to 2^64-1 are accepted. Larger integers, fractions,
// exponents and -0 are refused as floating point, and a negative integer in the signed 64-bit
// range is refused as an invalid value. A leading zero, an exponent beyond double range, a leading
// plus, strings, null and arrays are refused with their own messages.
TEST(TlsrptReaderTest, CountsAcceptOnlyUnsignedIntegers) {
  auto largest = parse_tlsrpt_report(summary_with_success("18446744073709551615"));
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(largest->policies.at(0).summary.total_successful_session_count, 18446744073709551615u);

  struct Case {
    std::string_view count;
    std::string message; // reported just after the count, or after marker
    // An empty marker means the count text itself marks where the error is reported.
    std::string_view marker = {};
  };
  const Case cases[] = {
      {"0", "ok"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"5.0", "invalid type: floating point `5.0`, expected u64"},
      {"1e2", "invalid type: floating point `100.0`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected u64"},
      {"05", "invalid number"},
      {"1e400", "number out of range"},
      {"\"5\"", "invalid type: string \"5\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"[5]", "invalid type: sequence, expected u64", "\"total-successful-session-count\":"},
      {"+5", "expected value", ":+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // The same text feeds both the reader and after, so the marker offset matches the parsed
    // bytes.
    const std::string text = summary_with_success(c.count);
    EXPECT_EQ(error_message_or_ok(text),
              c.message == "ok" ? c.message
                                : after(text, c.message, c.marker.empty() ? c.count : c.marker));
  }
}

TEST(TlsrptReaderTest, KeysAreComparedExactlyAfterDecoding) {
  const std::string_view wrong_case =
      R"({"Organization-Name":"o","date-range":["s","e"],"report-id":"r"})";
  EXPECT_EQ(error_message_or_ok(wrong_case),
            after(wrong_case, "missing field `organization-name`", "}"));
  auto escaped = parse_tlsrpt_report(
      R"({"organization\u002dname":"o","date-range":["s","e"],"report-id":"r"})");
  ASSERT_TRUE(escaped) << escaped.error().message();
  EXPECT_EQ(escaped->organization_name, "o");
  // The closing brace first on the third line.
  EXPECT_EQ(error_message_or_ok("{\"report-id\":\"r\",\"x\":1,\n  \"x\":2\n}"),
            "missing field `organization-name` at line 3 column 1");
}

TEST(TlsrptReaderTest, SkippedValuesMayNestDeepButMustBeWellFormed) {
  // A skipped value nested 1000 arrays deep is accepted both at the top level and inside a failure
  // detail. An unclosed run of 999 brackets fails at the last bracket, because the skipped text
  // must still be complete.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(error_message_or_ok(report_with("\"x\":" + deep)), "ok");
  const std::string deep_detail = report_with_counts(
      "[1,2]", R"([{"result-type":"t","failed-session-count":1,"x":)" + deep + "}]");
  EXPECT_EQ(error_message_or_ok(deep_detail), "ok");
  const std::string unclosed = std::string(k_smallest) + ",\"x\":" + std::string(999, '[');
  EXPECT_EQ(error_message_or_ok(unclosed), after(unclosed, "EOF while parsing a list", "["));

  // Skipped values are still fully checked: numbers, escapes, commas, object keys, literals and
  // separators must all be valid JSON.
  const MarkedCase cases[] = {
      {report_with(R"("x":05)"), "invalid number", "05"},
      {report_with(R"("x":"\x")"), "invalid escape", "\\x"},
      {report_with(R"("x":[1,])"), "expected value", ",]"},
      {report_with(R"("x":{"a":1,})"), "key must be a string", ",}"},
      {report_with(R"("x":nulL)"), "expected ident", "nulL"},
      {report_with(R"("x":[1 2])"), "expected `,` or `]`", "1 2"},
  };
  expect_outcomes(cases);
}

TEST(TlsrptReaderTest, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"\xEF\xBB\xBF" + std::string(k_smallest) + "}", "expected value at line 1 column 1"},
      {std::string(k_smallest) + "}\n", "ok"},
      {std::string(k_smallest) + "}" + std::string(k_smallest) + "}",
       "trailing characters at line 1 column 97"},
      {std::string(k_smallest) + "},", "trailing characters at line 1 column 97"},
      {std::string(k_smallest) + "}" + std::string(1, '\0'),
       "trailing characters at line 1 column 97"},
      {std::string(k_smallest) + ",}", "trailing comma at line 1 column 97"},
      {std::string(k_smallest), "EOF while parsing an object at line 1 column 95"},
      {std::string(k_smallest) + ",", "EOF while parsing a value at line 1 column 96"},
      {std::string(k_smallest) + " \"x\"", "expected `,` or `}` at line 1 column 97"},
      {R"({"organization-name" "o"})", "expected `:` at line 1 column 22"},
      {R"({"organization-name":)", "EOF while parsing a value at line 1 column 21"},
      {R"({"organization-name":"o)", "EOF while parsing a string at line 1 column 23"},
      {R"({"organization-name":'o'})", "expected value at line 1 column 22"},
      {R"({organization-name:"o"})", "key must be a string at line 1 column 2"},
      {R"({"organization-name":"\ud83d\ude00"})", "missing field `date-range` at line 1 column 36"},
      {R"({"organization-name":"\ude00"})",
       "lone leading surrogate in hex escape at line 1 column 28"},
      {R"({"organization-name":"\ud83dx"})", "unexpected end of hex escape at line 1 column 29"},
      {R"({"organization-name":"\x"})", "invalid escape at line 1 column 24"},
      {"{\"organization-name\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 24"},
      {"{\"organization-name\":\"\x7f\xc3\xa9\"}",
       "missing field `date-range` at line 1 column 27"},
      {"{\"report-id\":42}", "invalid type: integer `42`, expected a string at line 1 column 15"},
      {"{\"organization-name\":null}", "invalid type: null, expected a string at line 1 column 25"},
      {"[\"o\",[\"s\",\"e\"] \"r\"]", "expected `,` or `]` at line 1 column 16"},
      {"{\"policies\":[,]}", "expected value at line 1 column 14"},
      {"{\"policies\":[", "EOF while parsing a list at line 1 column 13"},
      {"{\"policies\":[\"x\",]}",
       "invalid type: string \"x\", expected struct PolicyResult at line 1 column 16"},
      {"42", "invalid type: integer `42`, expected struct TlsReport at line 1 column 2"},
      {"\"x\\ty\"", "invalid type: string \"x\\ty\", expected struct TlsReport at line 1 column 6"},
      {"[1.5]", "invalid type: floating point `1.5`, expected a string at line 1 column 4"},
      // Columns count bytes: é is two.
      {"{\"contact-info\":\"é\" x}", "expected `,` or `}` at line 1 column 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_message_or_ok(c.text), c.message);
  }
}

TEST(TlsrptReaderTest, EveryProperPrefixFailsCleanly) {
  const std::string text = report_with(
      R"("contact-info":"c\u00e9","policies":[{"policy":{"policy-type":"sts","policy-string":["v"],)"
      R"("policy-domain":"d","mx-host":["m"]},"summary":[1,2],"failure-details":[)"
      R"({"result-type":"t","sending-mta-ip":null,"failed-session-count":3,"x":[{"y":-1.5e3}]}]}])");
  ASSERT_EQ(error_message_or_ok(text), "ok");
  // Every proper prefix, including the empty one and those that cut an escape, a number or a
  // multi-byte character, must fail rather than yield a report. The full text is checked first, so
  // these failures come from truncation alone.
  for (size_t n = 0; n < text.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_NE(error_message_or_ok(std::string_view(text).substr(0, n)), "ok");
  }
}

TEST(TlsrptReaderTest, NestedReadersLeaveTheCursorAfterTheirValue) {
  // Each list and record is followed by more of its parent, which reads on from just after it.
  const std::string policy =
      R"({"failure-details":[{"result-type":"a","failed-session-count":1}, ["b", null, null, null, 2]],)"
      R"("summary":{"total-successful-session-count":3,"total-failure-session-count":4},)"
      R"("policy":{"policy-type":"sts","policy-domain":"d"}})";
  // Two hundred policies read five records and lists each: every one gives back the depth it
  // took, or the reader would stop at its nesting limit.
  std::string policies = policy;
  // Joins 200 copies with commas inside one policies array.
  for (int i = 1; i < 200; ++i) policies += "," + policy;
  const std::string text = report_with(R"("policies":[)" + policies + "]");
  auto report = parse_tlsrpt_report(text);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->policies.size(), 200u);
  const PolicyResult& last = report->policies.back();
  // Checks the last copy, so any cursor drift or depth leak from earlier policies would show up
  // here.
  EXPECT_THAT(
      last.failure_details,
      ElementsAre(FailureDetail{"a", std::nullopt, std::nullopt, std::nullopt, 1, std::nullopt},
                  FailureDetail{"b", std::nullopt, std::nullopt, std::nullopt, 2, std::nullopt}));
  EXPECT_EQ(last.summary, (Summary{3, 4}));
  EXPECT_EQ(last.policy.policy_domain, "d");
  // The report itself ends just after its closing brace.
  const std::string tail = text + " tail";
  // The marker " t" places the error on the first non-space byte after the report. That shows the
  // reader skips trailing whitespace and stops exactly at the report's closing brace.
  EXPECT_EQ(error_message_or_ok(tail), after(tail, "trailing characters", " t"));
}

TEST(TlsrptReaderTest, ReadsTheCorpus) {
  const auto files = testing::corpus_files("tlsrpt");
  // Skips rather than fails, so the suite still passes when no corpus is installed.
  if (files.empty()) GTEST_SKIP() << "no report corpus";
  // RFC 8460's own example writes "mx-host" as a string, which the record refuses.
  const std::map<std::string, std::string> refused = {
      {"parsedmarc_rfc8460.json",
       "invalid type: string \"*.mail.company-y.example\", expected a sequence at line 15 column 46"},
      {"tlsrpt-be_testing.json",
       "invalid type: string \"*.mail.company-y.example\", expected a sequence at line 20 column 45"},
  };
  size_t read = 0;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    std::string text = testing::read_bytes(path);
    // Gzipped files are unpacked before reading. Files that are neither .gz nor .json are ignored
    // and not counted.
    if (name.ends_with(".gz")) {
      auto unpacked = testing::gunzip(text);
      ASSERT_TRUE(unpacked) << "cannot unpack";
      text = *std::move(unpacked);
    } else if (!name.ends_with(".json")) {
      continue;
    }
    auto report = parse_tlsrpt_report(text);
    // Listed files must fail with exactly the given message, including its line and column, rather
    // than merely fail.
    if (auto it = refused.find(name); it != refused.end()) {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().message(), it->second);
      continue;
    }
    // Every other corpus file must read with a non-empty organization name and at least one
    // policy.
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_FALSE(report->organization_name.empty());
    EXPECT_FALSE(report->policies.empty());
    ++read;
  }
  // Requires at least 20 files to have been read, so a corpus reduced to a few readable files
  // fails instead of passing.
  EXPECT_GE(read, 20u);
}

TEST(TlsrptReaderTest, CorpusFieldsArriveIntact) {
  // corpus_dir returns an empty value when there is no corpus, which skips the test.
  const auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no report corpus";
  auto report = parse_tlsrpt_report(
      testing::read_bytes(*dir / "tlsrpt" / "parsedmarc_empty_failure_detail_fields.json"));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->organization_name, "Reporter Example");
  EXPECT_EQ(report->date_range.end_datetime, "2024-06-01T23:59:59Z");
  ASSERT_EQ(report->policies.size(), 1u);
  const auto& result = report->policies[0];
  EXPECT_THAT(result.policy.policy_string,
              ElementsAre("version: STSv1", "mode: enforce", "mx: example.com", "max_age: 86400"));
  EXPECT_EQ(result.summary, (Summary{0, 1}));
  // In this file, empty strings in the failure detail stay as empty strings rather than becoming
  // nullopt. The policy-string lines keep their order.
  EXPECT_THAT(result.failure_details,
              ElementsAre(FailureDetail{"sts-policy-fetch-error", "", "", "", 1, ""}));
}

} // namespace
} // namespace vexmoor::reports::tlsrpt
