/*
 * Tests parse_dmarc_report, which reads DMARC aggregate XML into an AggregateReport or returns an
 * error whose chain holds the messages. Small builders (row, record, report) wrap fixed valid
 * metadata, policy and evaluated fragments, so each case changes one piece and the rest stays
 * valid. error_chain_or_ok flattens a result into one string that is compared verbatim, and parsed
 * records a test failure and returns an empty report. Cases cover required, missing and duplicate
 * fields, number ranges, how text is kept, local-name matching, xsi:nil, what is ignored outside
 * the root, and a corpus checked against record counts from its CHECK.md.
 */
#include "reports/dmarc.hpp"

#include "support/archives.hpp"
#include "support/support.hpp"
#include "util/utf8.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zip.h>

#include <map>
#include <optional>
#include <string>

namespace vexmoor::reports::dmarc {
namespace {

// Holds every required metadata field (org_name, email, report_id, and date_range with begin and
// end). k_policy holds the required domain and p, and k_evaluated the required disposition, dkim
// and spf.
constexpr std::string_view k_metadata =
    "<report_metadata><org_name>Org</org_name><email>a@example.org</email>"
    "<report_id>r1</report_id><date_range><begin>1</begin><end>2</end></date_range>"
    "</report_metadata>";
constexpr std::string_view k_policy =
    "<policy_published><domain>example.com</domain><p>none</p></policy_published>";
constexpr std::string_view k_evaluated =
    "<policy_evaluated><disposition>none</disposition><dkim>pass</dkim><spf>fail</spf>"
    "</policy_evaluated>";

// A row with the given source_ip and count elements, written as given.
std::string row(std::string_view source_ip, std::string_view count = "<count>3</count>",
                std::string_view attributes = "") {
  // source_ip and count are raw XML, so "" drops an element; row("") gives a row with no source_ip
  // and count 3. attributes is pasted straight after "row", so it must begin with a space.
  return fmt::format("<row{}>{}{}{}</row>", attributes, source_ip, count, k_evaluated);
}

std::string record(std::string_view inner = "") {
  return fmt::format("<record>{}</record>",
                     inner.empty() ? row("<source_ip>192.0.2.1</source_ip>") : inner);
}

// A report with metadata and policy, then body, under the root element `feedback`.
std::string report(std::string_view body = "", std::string_view policy = k_policy) {
  // body goes after the policy. Passing a policy string replaces k_policy, so a case can repeat or
  // reshape it.
  return fmt::format("<feedback>{}{}{}</feedback>", k_metadata, policy, body);
}

// "ok" or the error's whole chain.
std::string error_chain_or_ok(std::string_view text) {
  auto parsed = parse_dmarc_report(text);
  if (parsed) return "ok";
  std::string out;
  // Joins the chain with " | "; a one-entry chain comes out as the bare message, which is what the
  // refusal cases compare against.
  for (const auto& line : parsed.error().chain()) out += (out.empty() ? "" : " | ") + line;
  return out;
}

// On error the default-constructed report lets the caller's checks run on and fail too, instead of
// reading an empty expected.
AggregateReport parsed(std::string_view text) {
  auto report = parse_dmarc_report(text);
  if (!report) {
    ADD_FAILURE() << report.error().message();
    return {};
  }
  return *std::move(report);
}

// The second record, built with row(""), shows that a missing source_ip and missing identifiers
// read as nullopt. version, extra_contact_info's neighbours, reason and auth_results show that
// other elements are accepted around the known fields.
TEST(DmarcReaderTest, ReadsAFullReport) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<feedback xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
      " <version>1.0</version>\n"
      " <report_metadata>\n"
      "  <org_name>google.com</org_name><email>noreply@google.com</email>\n"
      "  <extra_contact_info>https://support.google.com/</extra_contact_info>\n"
      "  <report_id>1234</report_id>\n"
      "  <date_range><begin>1700000000</begin><end>1700086399</end></date_range>\n"
      " </report_metadata>\n"
      " <policy_published><domain>example.com</domain><adkim>r</adkim><aspf>s</aspf>"
      "<p>reject</p><sp>none</sp><pct>100</pct><fo>1</fo></policy_published>\n"
      " <record>\n"
      "  <row><source_ip>192.0.2.1</source_ip><count>2</count>"
      "<policy_evaluated><disposition>none</disposition><dkim>pass</dkim><spf>fail</spf>"
      "<reason><type>forwarded</type></reason></policy_evaluated></row>\n"
      "  <identifiers><header_from>example.com</header_from></identifiers>\n"
      "  <auth_results><dkim><domain>example.com</domain><result>pass</result></dkim>"
      "</auth_results>\n"
      " </record>\n"
      " <record>" +
      row("") + "</record>\n</feedback>\n";
  const AggregateReport report = parsed(text);
  EXPECT_EQ(report.report_metadata.org_name, "google.com");
  EXPECT_EQ(report.report_metadata.email, "noreply@google.com");
  EXPECT_EQ(report.report_metadata.extra_contact_info, "https://support.google.com/");
  EXPECT_EQ(report.report_metadata.report_id, "1234");
  EXPECT_EQ(report.report_metadata.date_range.begin, 1700000000);
  EXPECT_EQ(report.report_metadata.date_range.end, 1700086399);
  EXPECT_EQ(report.policy_published.domain, "example.com");
  EXPECT_EQ(report.policy_published.adkim, "r");
  EXPECT_EQ(report.policy_published.aspf, "s");
  EXPECT_EQ(report.policy_published.p, "reject");
  EXPECT_EQ(report.policy_published.sp, "none");
  EXPECT_EQ(report.policy_published.pct, 100);
  ASSERT_EQ(report.record.size(), 2u);
  EXPECT_EQ(report.record[0].row.source_ip, "192.0.2.1");
  EXPECT_EQ(report.record[0].row.count, 2u);
  EXPECT_EQ(report.record[0].row.policy_evaluated.disposition, "none");
  EXPECT_EQ(report.record[0].row.policy_evaluated.dkim, "pass");
  EXPECT_EQ(report.record[0].row.policy_evaluated.spf, "fail");
  ASSERT_TRUE(report.record[0].identifiers);
  EXPECT_EQ(report.record[0].identifiers->header_from, "example.com");
  EXPECT_EQ(report.record[1].row.source_ip, std::nullopt);
  EXPECT_EQ(report.record[1].identifiers, std::nullopt);
}

// The root's name is never checked: any name, a prefixed one, or one in another case all work.
// Absent optional fields are nullopt and no records give an empty vector.
TEST(DmarcReaderTest, MinimalReportUnderAnyRootName) {
  for (std::string_view root : {"feedback", "x", "d:feedback", "Feedback"}) {
    SCOPED_TRACE(root);
    const std::string text = fmt::format("<{0}>{1}{2}</{0}>", root, k_metadata, k_policy);
    const AggregateReport report = parsed(text);
    EXPECT_EQ(report.report_metadata.org_name, "Org");
    EXPECT_EQ(report.report_metadata.extra_contact_info, std::nullopt);
    EXPECT_EQ(report.policy_published.adkim, std::nullopt);
    EXPECT_EQ(report.policy_published.pct, std::nullopt);
    EXPECT_TRUE(report.record.empty());
  }
}

// Each case expects exactly one message, the first problem met while reading forwards. A record's
// missing fields are reported at its end tag, so a duplicate or a bad number earlier wins over a
// field missing later. Duplicates are found by local name, so prefixed copies and a run of records
// split by anything also count.
TEST(DmarcReaderTest, RefusesWithTheFirstProblemInDocumentOrder) {
  const std::string no_email =
      "<report_metadata><org_name>O</org_name><report_id>r</report_id>"
      "<date_range><begin>1</begin><end>2</end></date_range></report_metadata>";
  const std::string policy_first = fmt::format("<feedback>{}{}</feedback>", k_policy, no_email);
  struct Case {
    std::string name, text, want;
  };
  // Syntax is checked even where content is skipped or ignored: inside unknown elements, in text
  // directly under the root, and on namespace declarations.
  const Case cases[] = {
      {"empty", "", "unexpected `Event::Eof`"},
      {"blanks", " \r\n\t", "unexpected `Event::Eof`"},
      {"prolog only", "<?xml version='1.0'?><!-- x --><?pi?>\n", "unexpected `Event::Eof`"},
      {"text before root", " some\ttext <feedback/>",
       "invalid type: string \" some\\ttext \", expected struct AggregateReport"},
      {"cdata before root", "<![CDATA[]]><feedback/>",
       "invalid type: string \"\", expected struct AggregateReport"},
      {"empty root", "<feedback/>", "missing field `report_metadata`"},
      {"text-only root", "<feedback>text</feedback>", "missing field `report_metadata`"},
      {"no policy", fmt::format("<feedback>{}</feedback>", k_metadata),
       "missing field `policy_published`"},
      {"no email", fmt::format("<f>{}{}</f>", no_email, k_policy), "missing field `email`"},
      {"no org_name nor email",
       "<f><report_metadata><report_id>r</report_id></report_metadata></f>",
       "missing field `org_name`"},
      {"missing field at its record's end", policy_first, "missing field `email`"},
      {"empty date_range",
       "<f><report_metadata><org_name>O</org_name><email>e</email><report_id>r</report_id>"
       "<date_range/></report_metadata></f>",
       "missing field `begin`"},
      {"two org_name, first empty",
       "<f><report_metadata><org_name/><org_name>O</org_name></report_metadata></f>",
       "duplicate field `org_name`"},
      {"prefixed duplicate",
       "<f><report_metadata><a:org_name>x</a:org_name><b:org_name>y</b:org_name>"
       "</report_metadata></f>",
       "duplicate field `org_name`"},
      {"duplicate optional", report(record(fmt::format("{}<identifiers/><identifiers/>", row("")))),
       "duplicate field `identifiers`"},
      {"duplicate policy", report("", fmt::format("{0}{0}", k_policy)),
       "duplicate field `policy_published`"},
      {"record run split by an element", report(record() + "<other/>" + record()),
       "duplicate field `record`"},
      {"record run split by text", report(record() + " x " + record()), "duplicate field `record`"},
      {"record run split by CDATA", report(record() + "<![CDATA[]]>" + record()),
       "duplicate field `record`"},
      {"record run split by another prefix",
       report(record() + "<d:record>" + row("") + "</d:record>"), "duplicate field `record`"},
      {"bad number before a missing policy",
       fmt::format("<f>{}{}</f>", k_metadata, record(row("", "<count>x</count>"))),
       "invalid type: string \"x\", expected u64"},
      {"child in a text element",
       "<f><report_metadata><org_name>a<b/></org_name></report_metadata></f>",
       "unexpected `Event::Start(\"b\")`"},
      {"child in a number element", report(record(row("", "<count><n:c>1</n:c></count>"))),
       "unexpected `Event::Start(\"n:c\")`"},
      {"cut inside report_metadata", "<feedback><report_metadata><org_name>x</org_name>",
       "ill-formed document: start tag not closed: `</report_metadata>` not found before end "
       "of input"},
      {"cut inside org_name", "<feedback><report_metadata><org_name>x",
       "ill-formed document: start tag not closed: `</org_name>` not found before end of "
       "input"},
      {"cut inside a skipped element", "<feedback><report_metadata><extra><deeper><deepest>",
       "ill-formed document: start tag not closed: `</extra>` not found before end of input"},
      {"cut inside the root", "<d:feedback>",
       "ill-formed document: start tag not closed: `</d:feedback>` not found before end of "
       "input"},
      {"mismatched end tag", "<feedback><report_metadata></feedback>",
       "ill-formed document: expected `</report_metadata>`, but `</feedback>` was found"},
      {"mismatched end tag in a skipped element",
       report("<record>" + row("") + "<auth_results><dkim></spf></auth_results></record>"),
       "ill-formed document: expected `</dkim>`, but `</spf>` was found"},
      {"unknown entity in ignored text", "<feedback>&nbsp;</feedback>",
       "at 0..4: unrecognized entity `nbsp`"},
      {"unclosed reference", "<feedback><report_metadata><org_name>a &amp b</org_name>",
       "ill-formed document: entity or character reference not closed: `;` not found before "
       "end of input"},
      {"duplicated attribute on a record element",
       report(record(row("", "<count>1</count>", " a='1' a='2'"))),
       "error while parsing attribute: position 11: duplicated attribute, previous declaration "
       "at position 5"},
      {"bad namespace declaration in a skipped element",
       report("<x><y xmlns:xml='urn:other'/></x>"),
       "the `xml` prefix cannot be bound to `urn:other`: it is reserved for "
       "`http://www.w3.org/XML/1998/namespace`"},
      {"bad declaration", "<?xml version='2.0'?>" + report(),
       "ill-formed document: unknown XML version: either 1.0 or 1.1 is expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_chain_or_ok(c.text), c.want) << c.text;
  }
}

// pct is read as an unsigned 8-bit value, count as an unsigned 64-bit one, and begin and end as
// signed 64-bit ones. Surrounding blanks, a leading '+' and leading zeros are accepted, while "-0"
// is refused for unsigned types and only ASCII digits count.
TEST(DmarcReaderTest, ReadsNumbersWithinTheirRanges) {
  struct Case {
    std::string_view element, value;
    std::optional<std::string_view> expected; // the kind in the refusal, none when read
  };
  const Case cases[] = {
      {"pct", "100", {}},
      {"pct", " 50 ", {}},
      {"pct", "+0", {}},
      {"pct", "255", {}},
      {"pct", "00255", {}},
      {"pct", "256", "u8"},
      {"pct", "-1", "u8"},
      {"pct", "-0", "u8"},
      {"pct", "5%", "u8"},
      {"pct", "", "u8"},
      {"pct", "+", "u8"},
      {"count", "+7", {}},
      {"count", "\r\n 7\t", {}},
      {"count", "18446744073709551615", {}},
      {"count", "18446744073709551616", "u64"},
      {"count", "-1", "u64"},
      {"count", "1.0", "u64"},
      {"count", "1e3", "u64"},
      {"count", "1 000", "u64"},
      {"count", "0x10", "u64"},
      {"count", "\xD9\xA1", "u64"}, // an Arabic-Indic digit one
      {"end", "-9223372036854775808", {}},
      {"end", "9223372036854775807", {}},
      {"end", "-9223372036854775809", "i64"},
      {"end", "9223372036854775808", "i64"},
      {"end", "", "i64"},
      {"end", "--1", "i64"},
      {"begin", "-1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} '{}'", c.element, c.value));
    const std::string element = fmt::format("<{0}>{1}</{0}>", c.element, c.value);
    std::string text;
    // Each element is put in its own parent. For begin and end the other member of the pair is
    // filled with 0, so date_range stays complete.
    if (c.element == "pct") {
      text = report("", fmt::format("<policy_published><domain>d</domain><p>p</p>{}"
                                    "</policy_published>",
                                    element));
    } else if (c.element == "count") {
      text = report(record(row("", element)));
    } else {
      text = fmt::format("<f><report_metadata><org_name>O</org_name><email>e</email>"
                         "<report_id>r</report_id><date_range>{}{}{}</date_range>"
                         "</report_metadata></f>",
                         c.element == "begin" ? "" : "<begin>0</begin>", element,
                         c.element == "end" ? "" : "<end>0</end>");
      // text.size() - 4 is just before "</f>", so the policy lands after report_metadata inside
      // the root.
      text.insert(text.size() - 4, k_policy);
    }
    auto report = parse_dmarc_report(text);
    if (c.expected) {
      ASSERT_FALSE(report);
      // The refusal quotes the value exactly as written, blanks included, and names the target
      // type.
      EXPECT_EQ(report.error().message(),
                fmt::format("invalid type: string \"{}\", expected {}", c.value, *c.expected));
      continue;
    }
    ASSERT_TRUE(report) << report.error().message();
    const std::string value(c.value);
    if (c.element == "pct") {
      // stoi, stoull and stoll also skip leading blanks and take '+', so " 50 " gives 50 and "\r\n
      // 7\t" gives 7, matching what the reader stored.
      EXPECT_EQ(report->policy_published.pct, std::stoi(value));
    } else if (c.element == "count") {
      EXPECT_EQ(report->record.at(0).row.count, std::stoull(value));
    } else if (c.element == "end") {
      EXPECT_EQ(report->report_metadata.date_range.end, std::stoll(value));
    } else {
      EXPECT_EQ(report->report_metadata.date_range.begin, std::stoll(value));
    }
  }
}

TEST(DmarcReaderTest, ShowsRefusedNumbersEscaped) {
  const std::string text =
      report(record(row("", "<count> \"a\\b\"\t\r\n\x01\x7F\xC2\x85\xC3\xA9 </count>")));
  EXPECT_EQ(error_chain_or_ok(text),
            "invalid type: string \" \\\"a\\\\b\\\"\\t\\n\\u{1}\\u{7f}\\u{85}\xC3\xA9 \", "
            "expected u64");
}

// Text is not trimmed. Entity and character references are resolved, CDATA is taken literally,
// comments and processing instructions drop out with the pieces around them joined, and CR LF or a
// lone CR become LF. Malformed or repeated attributes on source_ip do not stop it being read.
TEST(DmarcReaderTest, KeepsTextAsWritten) {
  struct Case {
    std::string_view source_ip, want;
  };
  const Case cases[] = {
      {"<source_ip> 192.0.2.1 </source_ip>", " 192.0.2.1 "},
      {"<source_ip>\t</source_ip>", "\t"},
      {"<source_ip></source_ip>", ""},
      {"<source_ip/>", ""},
      {"<source_ip>a &amp; b</source_ip>", "a & b"},
      {"<source_ip>&#x31;&#50;</source_ip>", "12"},
      {"<source_ip><![CDATA[a &amp; <b>]]></source_ip>", "a &amp; <b>"},
      {"<source_ip>a<!-- c -->b<?pi?><![CDATA[c]]>d</source_ip>", "abcd"},
      {"<source_ip>a\r\nb\rc</source_ip>", "a\nb\nc"},
      {"<source_ip nonsense=unquoted x x='1' x='2'>x</source_ip>", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_ip);
    const AggregateReport got = parsed(report(record(row(c.source_ip))));
    ASSERT_EQ(got.record.size(), 1u);
    EXPECT_EQ(got.record[0].row.source_ip, c.want);
  }
  // Under version 1.1 NEL and LINE SEPARATOR are line ends too.
  const std::string text = report(record(row("<source_ip>a\xC2\x85"
                                             "b\xE2\x80\xA8</source_ip>")));
  // Without a 1.1 declaration, NEL and LINE SEPARATOR stay as their UTF-8 bytes.
  EXPECT_EQ(parsed(text).record.at(0).row.source_ip, "a\xC2\x85"
                                                     "b\xE2\x80\xA8");
  EXPECT_EQ(parsed("<?xml version='1.1'?>" + text).record.at(0).row.source_ip, "a\nb\n");
}

// Matching uses the local name, case-sensitively. Record, RECORD and ROW are unknown and skipped,
// while d:row, n:source_ip and x:count match, so only one record with one row is read.
TEST(DmarcReaderTest, MatchesNamesExactlyByLocalName) {
  const AggregateReport got = parsed(
      report("<Record>" + row("") + "</Record><RECORD/>" +
             record("<ROW/><d:row><n:source_ip>ip</n:source_ip><x:count>4</x:count>"
                    "<policy_evaluated><disposition>q</disposition><dkim>a</dkim><spf>b</spf>"
                    "<dkim_extra/></policy_evaluated></d:row>")));
  ASSERT_EQ(got.record.size(), 1u);
  EXPECT_EQ(got.record[0].row.source_ip, "ip");
  EXPECT_EQ(got.record[0].row.count, 4u);
}

TEST(DmarcReaderTest, ReadsTheRunOfRecords) {
  // Records may come before the metadata. Comments, processing instructions and blank text between
  // them do not end the run, whereas the elements, non-blank text or CDATA in the refusal cases
  // do.
  const std::string run = record(row("<source_ip>1</source_ip>")) + "\n <!-- c --> <?pi?>\n" +
                          record(row("<source_ip>2</source_ip>")) + "\t" +
                          record(row("<source_ip>3</source_ip>"));
  const AggregateReport got = parsed(fmt::format("<f>{}{}{}</f>", run, k_metadata, k_policy));
  ASSERT_EQ(got.record.size(), 3u);
  EXPECT_EQ(got.record[0].row.source_ip, "1");
  EXPECT_EQ(got.record[2].row.source_ip, "3");
  // A prefixed run goes on while the names match byte for byte.
  const std::string prefixed = "<d:record>" + row("") + "</d:record>";
  EXPECT_EQ(parsed(report(prefixed + prefixed)).record.size(), 2u);
}

// xsi:nil set to true or 1 drops an optional element, and its content is not read, so even a bad
// entity inside goes unnoticed. It counts only when the prefix is bound to the XML Schema instance
// namespace.
TEST(DmarcReaderTest, NilMakesOptionalFieldsAbsent) {
  constexpr std::string_view xsi = " xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'";
  struct Case {
    std::string name, record;
    std::optional<std::string> source_ip;
    bool identifiers;
  };
  const Case cases[] = {
      {"nil source_ip", record(row("<source_ip xsi:nil='true'>192.0.2.1</source_ip>")), {}, false},
      {"nil=1 with bad content",
       record(row("<source_ip xsi:nil='1'><x>&bad;</x></source_ip>")),
       {},
       false},
      {"nil false", record(row("<source_ip xsi:nil='false'>ip</source_ip>")), "ip", false},
      {"unprefixed nil", record(row("<source_ip nil='true'>ip</source_ip>")), "ip", false},
      {"unbound prefix", record(row("<source_ip i:nil='true'>ip</source_ip>")), "ip", false},
      {"other namespace", record(row("<source_ip xmlns:xsi='urn:x' xsi:nil='true'>ip</source_ip>")),
       "ip", false},
      {"nil row",
       record(row("<source_ip>ip</source_ip>", "<count>3</count>", " xsi:nil='true'")),
       {},
       false},
      {"nil identifiers",
       record(row("") + "<identifiers xsi:nil='true'><header_from>h"
                        "</header_from></identifiers>"),
       {},
       false},
      {"empty identifiers", record(row("") + "<identifiers/>"), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // xsi is declared on the root, so the prefixed nil attributes in each record resolve against
    // it.
    const std::string text =
        fmt::format("<feedback{}>{}{}{}</feedback>", xsi, k_metadata, k_policy, c.record);
    const AggregateReport report = parsed(text);
    ASSERT_EQ(report.record.size(), 1u);
    EXPECT_EQ(report.record[0].row.source_ip, c.source_ip);
    EXPECT_EQ(report.record[0].identifiers.has_value(), c.identifiers);
    if (c.identifiers) {
      EXPECT_EQ(report.record[0].identifiers->header_from, std::nullopt);
    }
  }
  // A nil required element is read as usual.
  EXPECT_EQ(error_chain_or_ok(fmt::format("<f{}><report_metadata xsi:nil='true'/></f>", xsi)),
            "missing field `org_name`");
  const std::string nil_count =
      fmt::format("<feedback{}>{}{}{}</feedback>", xsi, k_metadata, k_policy,
                  record(row("", "<count xsi:nil='true'>9</count>")));
  EXPECT_EQ(parsed(nil_count).record.at(0).row.count, 9u);
}

// Nothing after the root's end tag is read, not even a second root, an unknown entity or broken
// markup.
TEST(DmarcReaderTest, IgnoresEverythingAfterTheRoot) {
  for (std::string_view tail :
       {"", "\n<feedback/>", "loose text &nbsp;", "<unclosed", "</x>", "<![CDATA[", "<a></b>"}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(error_chain_or_ok(report(record()) + std::string(tail)), "ok");
  }
}

// A byte order mark before the declaration and a DOCTYPE with an internal subset are stepped over;
// a "]>" inside a comment there does not end the subset early.
TEST(DmarcReaderTest, SkipsTheByteOrderMarkAndTheDocumentType) {
  EXPECT_EQ(error_chain_or_ok("\xEF\xBB\xBF<?xml version='1.0'?>" + report()), "ok");
  EXPECT_EQ(error_chain_or_ok("<!DOCTYPE feedback [<!ENTITY e 'x'> <!-- ]> -->]>" + report()),
            "ok");
  // A declared entity is not available.
  EXPECT_EQ(error_chain_or_ok("<!DOCTYPE f [<!ENTITY e 'x'>]><f><report_metadata><org_name>&e;"
                              "</org_name></report_metadata></f>"),
            "at 0..1: unrecognized entity `e`");
}

// Cutting a valid report at any byte, even just before the root's final '>', must give an error
// rather than a partial report.
TEST(DmarcReaderTest, EveryProperPrefixFails) {
  const std::string text = report(record() + record(row("") + "<identifiers/>"));
  ASSERT_EQ(error_chain_or_ok(text), "ok");
  for (std::size_t n = 0; n < text.size(); ++n)
    EXPECT_NE(error_chain_or_ok(std::string_view(text).substr(0, n)), "ok") << n;
}

// The first entry of a zip archive, or nothing.
std::optional<std::string> first_zip_entry(const std::string& data) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (!source) return std::nullopt;
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);
    return std::nullopt;
  }
  std::optional<std::string> out;
  zip_stat_t stat;
  if (zip_stat_index(archive, 0, 0, &stat) == 0) {
    if (zip_file_t* file = zip_fopen_index(archive, 0, 0)) {
      // A short read leaves out empty, so a damaged entry gives nullopt rather than truncated
      // text.
      std::string content(stat.size, '\0');
      if (zip_fread(file, content.data(), stat.size) == static_cast<zip_int64_t>(stat.size))
        out = std::move(content);
      zip_fclose(file);
    }
  }
  zip_close(archive);
  return out;
}

// The record counts that the corpus's own sanity pass found, by file name.
std::map<std::string, std::size_t> counts_from_check(const std::filesystem::path& dir) {
  std::map<std::string, std::size_t> counts;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / "CHECK.md", ec)) return counts;
  const std::string check = testing::read_bytes(dir / "CHECK.md");
  std::size_t pos = 0;
  while (pos < check.size()) {
    std::size_t end = check.find('\n', pos);
    if (end == std::string::npos) end = check.size();
    const std::string_view line = std::string_view(check).substr(pos, end - pos);
    pos = end + 1;
    // | dmarc/NAME | DMARC | packaging | yes | COUNT | remarks |
    if (!line.starts_with("| dmarc/")) continue;
    std::vector<std::string_view> cells;
    // Starting after the first '|', each cell runs up to the next bar and is trimmed of spaces.
    // For "| dmarc/a.xml | DMARC | plain | yes | 3 | x |" this gives cells[0] "dmarc/a.xml",
    // cells[3] "yes" and cells[4] "3", so counts["a.xml"] = 3.
    std::size_t at = 1;
    while (at < line.size()) {
      const std::size_t bar = line.find('|', at);
      if (bar == std::string_view::npos) break;
      std::string_view cell = line.substr(at, bar - at);
      while (!cell.empty() && cell.front() == ' ') cell.remove_prefix(1);
      while (!cell.empty() && cell.back() == ' ') cell.remove_suffix(1);
      cells.push_back(cell);
      at = bar + 1;
    }
    if (cells.size() < 5 || cells[3] != "yes") continue;
    // substr(6) removes the "dmarc/" prefix, so keys match the file names used below. Only rows
    // marked "yes" with at least five cells are taken.
    counts[std::string(cells[0].substr(6))] = std::stoul(std::string(cells[4]));
  }
  return counts;
}

TEST(DmarcReaderTest, ReadsTheCorpus) {
  const auto files = testing::corpus_files("dmarc");
  if (files.empty()) GTEST_SKIP() << "no report corpus";
  // CHECK.md sits in the parent of the dmarc directory that holds the corpus files.
  const auto counts = counts_from_check(files.front().parent_path().parent_path());
  // Files that are refused, with the reason. The sanity pass reads them with a lenient
  // reader; these lack a required element or repeat a single-valued one.
  const std::map<std::string, std::string> refused = {
      {"parsedmarc_empty.xml", "unexpected `Event::Eof`"},
      {"parsedmarc_ikea.com!example.de!1538690400!1538776800.xml",
       "ill-formed document: start tag not closed: `</xs:schema>` not found before end of "
       "input"},
      {"parsedmarc_invalid_xml.xml", "unexpected `Event::Start(\"bad-xml@bad-xml.net\")`"},
      {"qt_dmarc_parser_feedback-invalid-two-meta.xml", "duplicate field `report_metadata`"},
      {"qt_dmarc_parser_feedback-invalid-unexpected.xml", "missing field `policy_evaluated`"},
      {"qt_dmarc_parser_metadata-invalid-dr-two-begins.xml", "duplicate field `begin`"},
      {"qt_dmarc_parser_metadata-invalid-no-reportid.xml", "missing field `report_id`"},
      {"qt_dmarc_parser_policy-invalid-two-ps.xml", "duplicate field `p`"},
      {"dmarcgo_aol.com!georgestarcher.com!1342497600!1342584000.zip", "missing field `dkim`"},
      {"qt_dmarc_parser_real-aol-1.xml", "missing field `dkim`"},
      {"qt_dmarc_parser_real-aol-2.xml", "missing field `dkim`"},
      {"qt_dmarc_parser_record-invalid-two-rows.xml", "missing field `policy_evaluated`"},
  };
  // Read here although the sanity pass refused them.
  const std::map<std::string, std::size_t> extra_counts = {
      {"pkerrigan-dmarc-parser_dmarc-1-space.xml", 3}, // blanks before the declaration
  };
  // read counts files that parsed and were not expected to be refused; the final check needs at
  // least one.
  std::size_t read = 0;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    std::optional<std::string> content = testing::read_bytes(path);
    const std::string ext = path.extension().string();
    // Files are unpacked here with the test's own gunzip and first_zip_entry, so this test depends
    // only on the reader, not on decode_attachment.
    if (ext == ".gz") content = testing::gunzip(*content);
    else if (ext == ".zip") content = first_zip_entry(*content);
    else if (ext == ".zlib") continue; // not an attachment format
    ASSERT_TRUE(content) << "cannot unpack";
    // The caller refuses what isn't UTF-8 (the invalid-UTF-8 sample, a gzip inside gzip);
    // the reader must still come back from it.
    if (!util::is_valid_utf8(*content)) {
      (void)parse_dmarc_report(*content);
      continue;
    }
    auto report = parse_dmarc_report(*content);
    if (auto it = refused.find(name); it != refused.end()) {
      ASSERT_FALSE(report) << "read, but should be refused";
      EXPECT_EQ(report.error().message(), it->second);
      continue;
    }
    ASSERT_TRUE(report) << report.error().message();
    ++read;
    // A count in extra_counts takes precedence over CHECK.md, and files listed in neither are
    // checked only for parsing.
    if (auto it = extra_counts.find(name); it != extra_counts.end()) {
      EXPECT_EQ(report->record.size(), it->second);
    } else if (auto count = counts.find(name); count != counts.end()) {
      EXPECT_EQ(report->record.size(), count->second);
    }
  }
  EXPECT_GT(read, 0u);
}

} // namespace
} // namespace vexmoor::reports::dmarc
