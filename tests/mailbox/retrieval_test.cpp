/*
 * Checks how UID lists become IMAP UID set text and how report attachments are pulled out of
 * single mails. make_uid_set is checked against expected strings and, for large inputs, against
 * parse_uid_set, which expands the text back into UIDs. collect_report_attachments is fed mails
 * built from MIME parts, mails with parts it must skip, and every corpus mail. Its handler, built
 * by into, appends reports in the order they are found. Skipped parts and unparsable input are
 * checked through the log lines they leave.
 */
#include "mailbox/retrieval.hpp"

#include "support/archives.hpp"
#include "support/log_capture.hpp"
#include "support/mail.hpp"
#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <map>

namespace vexmoor::mailbox {
namespace {

using reports::ReportAttachment;
using reports::ReportKind;
using testing::base64;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MailPart;
using testing::make_gzip;
using testing::multipart_mail;

const std::string k_dmarc_xml =
    "<?xml version=\"1.0\"?><feedback><report_metadata><org_name>example.net</org_name>"
    "</report_metadata></feedback>";
const std::string k_tlsrpt_json = R"({"organization-name":"example.net","policies":[]})";
const MailPart k_text_body{{"Content-Type: text/plain; charset=us-ascii"}, "A report.\r\n"};

// Splits on commas and expands each "n" or "a:b" element in text order, so a set round-trips only
// if make_uid_set writes it sorted: "4,17:19" gives 4, 17, 18, 19.
std::vector<std::uint32_t> parse_uid_set(std::string_view set) {
  std::vector<std::uint32_t> uids;
  size_t pos = 0;
  while (pos <= set.size()) {
    size_t comma = set.find(',', pos);
    if (comma == std::string_view::npos) comma = set.size();
    const std::string_view element = set.substr(pos, comma - pos);
    const size_t colon = element.find(':');
    std::uint32_t first = 0, last = 0;
    std::from_chars(element.data(), element.data() + element.size(), first);
    last = first;
    if (colon != std::string_view::npos)
      std::from_chars(element.data() + colon + 1, element.data() + element.size(), last);
    // The counter is 64-bit so that a run ending at 4294967295 stops; a 32-bit counter would wrap
    // to 0 and never exceed last.
    for (std::uint64_t uid = first; uid <= last; ++uid)
      uids.push_back(static_cast<std::uint32_t>(uid));
    // Past the last element, comma equals size, so pos becomes size + 1 and the loop ends.
    pos = comma + 1;
  }
  return uids;
}

TEST(UidSetTest, SortedRunsEachUidOnce) {
  struct Case {
    std::vector<std::uint32_t> uids;
    std::string want;
  };
  // Input is sorted, repeats are dropped and consecutive UIDs join into "first:last": 30, 4,
  // 17..23, 4 becomes "4,17:23,30". The last case reaches the largest 32-bit UID without wrapping.
  const Case cases[] = {
      {{7}, "7"},
      {{30, 12, 7}, "7,12,30"},
      {{30, 4, 17, 18, 19, 4, 20, 21, 22, 23}, "4,17:23,30"},
      {{5, 5, 5}, "5"},
      {{4294967295u, 1, 4294967294u, 2}, "1:2,4294967294:4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(make_uid_set(c.uids), c.want);
  }
  // collect_uid_strings gives one string per run or single UID instead of one joined text.
  EXPECT_THAT(collect_uid_strings(std::vector<std::uint32_t>{9, 3, 4}), ElementsAre("3:4", "9"));
}

TEST(UidSetTest, LargeSetsCoverEveryUidExactly) {
  std::vector<std::uint32_t> uids;
  // Dropping multiples of 3 and UIDs whose last three digits are 007 leaves runs of one or two,
  // such as 1:2,4:5, so the text has thousands of elements. Feeding the list in reverse checks the
  // sort.
  for (std::uint32_t uid = 1; uids.size() < 30000; ++uid)
    if (uid % 3 != 0 && uid % 1000 != 7) uids.push_back(uid);
  const std::vector<std::uint32_t> reversed(uids.rbegin(), uids.rend());
  EXPECT_EQ(parse_uid_set(make_uid_set(reversed)), uids);

  // A backlog of new mail is one run, however long.
  std::vector<std::uint32_t> backlog;
  for (std::uint32_t uid = 100; uid < 25100; ++uid) backlog.push_back(uid);
  EXPECT_EQ(make_uid_set(backlog), "100:25099");
}

// A handler that appends each attachment to out.
AttachmentHandler into(std::vector<ReportAttachment>& out) {
  return [&out](ReportAttachment a) { out.push_back(std::move(a)); };
}

std::vector<ReportAttachment> collect(std::string_view message) {
  std::vector<ReportAttachment> out;
  collect_report_attachments(std::string(message), into(out));
  return out;
}

TEST(CollectReportAttachmentsTest, PlainBodyThenGzipReport) {
  // The attachment's name comes from the name parameter of Content-Type; both its base64 and gzip
  // layers are removed before it is handed on.
  const auto got =
      collect(multipart_mail({k_text_body,
                              {{"Content-Type: application/gzip; name=\"report.xml.gz\"",
                                "Content-Transfer-Encoding: base64"},
                               base64(make_gzip(k_dmarc_xml))}}));
  EXPECT_THAT(got, ElementsAre(ReportAttachment{"report.xml.gz", k_dmarc_xml, ReportKind::Dmarc}));
}

TEST(CollectReportAttachmentsTest, ReportsComeInPartOrder) {
  const auto got = collect(multipart_mail(
      {k_text_body,
       {{"Content-Type: application/tlsrpt+gzip", "Content-Disposition: attachment; filename=t.gz",
         "Content-Transfer-Encoding: base64"},
        base64(make_gzip(k_tlsrpt_json))},
       {{"Content-Type: text/xml; charset=utf-8"}, k_dmarc_xml}}));
  // The first report takes its name from Content-Disposition's filename, while the unnamed
  // text/xml part gets "attachment". Unencoded XML is still recognized as DMARC, and reports come
  // in part order, not grouped by kind.
  EXPECT_THAT(got, ElementsAre(ReportAttachment{"t.gz", k_tlsrpt_json, ReportKind::TlsRpt},
                               ReportAttachment{"attachment", k_dmarc_xml, ReportKind::Dmarc}));
}

TEST(CollectReportAttachmentsTest, LogsWhatItSkips) {
  testing::LogCapture capture("vexmoor::mailbox=debug");
  std::vector<ReportAttachment> got;
  collect_report_attachments(
      multipart_mail(
          {k_text_body,
           {{"Content-Type: image/png; name=logo.png", "Content-Transfer-Encoding: base64"},
            base64("\x89PNG\r\n")},
           {{"Content-Type: application/zip; name=r.zip", "Content-Transfer-Encoding: base64"},
            base64(testing::make_zip({{"r.xml", k_dmarc_xml}}))}}),
      into(got));
  // A gzip report sent as named text/plain is broken by the UTF-8 conversion.
  collect_report_attachments(multipart_mail({k_text_body,
                                             {{"Content-Type: text/plain; name=report.xml.gz",
                                               "Content-Transfer-Encoding: base64"},
                                              base64(make_gzip(k_dmarc_xml))}}),
                             into(got));
  collect_report_attachments("", into(got));
  // Of all three calls only the zip yields a report. It is named after the attachment r.zip, not
  // the file r.xml inside it. The PNG and the gzip sent as text/plain each leave a DEBUG line, and
  // the empty input leaves one WARN line.
  EXPECT_THAT(got, ElementsAre(ReportAttachment{"r.zip", k_dmarc_xml, ReportKind::Dmarc}));
  EXPECT_THAT(capture.lines(),
              ElementsAre(HasSubstr("DEBUG vexmoor::mailbox: skipping attachment that isn't a "
                                    "recognizable report filename=logo.png error=determining "
                                    "report format for attachment logo.png"),
                          HasSubstr("DEBUG vexmoor::mailbox: skipping attachment that isn't a "
                                    "recognizable report filename=report.xml.gz "
                                    "error=decompressing gzip attachment"),
                          HasSubstr(" WARN vexmoor::mailbox: failed to parse message body as "
                                    "MIME; skipping")));
}

TEST(CollectReportAttachmentsTest, ForwardedReportIsNotExtracted) {
  testing::LogCapture capture("vexmoor::mailbox=debug");
  const std::string inner = "Subject: fwd\r\nContent-Type: application/gzip; name=r.xml.gz\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\n" +
                            base64(make_gzip(k_dmarc_xml));
  // A message/rfc822 part is taken as one unnamed attachment and is not opened, so the gzip inside
  // it never becomes a report; only its failed format check is logged.
  EXPECT_THAT(collect(multipart_mail({k_text_body, {{"Content-Type: message/rfc822"}, inner}})),
              IsEmpty());
  EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr("filename=attachment error=determining")));
}

TEST(CollectReportAttachmentsTest, MailWhoseFirstLineIsNoHeaderFieldIsCounted) {
  testing::LogCapture capture("vexmoor::mailbox=debug");
  std::vector<ReportAttachment> got;
  collect_report_attachments(
      "X-Broken header without colon\r\n" +
          multipart_mail(
              {k_text_body, {{"Content-Type: application/xml; name=r.xml"}, k_dmarc_xml}}),
      into(got));
  // Text without any header field is still no message.
  collect_report_attachments("no header field\r\nin this text\r\n", into(got));
  // A leading line without a colon does not stop the rest from parsing, so r.xml is still found;
  // only the headerless text leaves a WARN line.
  EXPECT_THAT(got, ElementsAre(ReportAttachment{"r.xml", k_dmarc_xml, ReportKind::Dmarc}));
  EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr(" WARN vexmoor::mailbox: failed to parse "
                                                     "message body as MIME; skipping")));
}

// Each report mail of the corpus yields its one report; the negatives yield none.
TEST(CollectReportAttachmentsTest, CorpusMails) {
  const auto files = testing::corpus_files("eml");
  // Without corpus files the test is skipped rather than passing on nothing.
  if (files.empty()) GTEST_SKIP() << "no corpus";
  // Maps each corpus mail's file name to the filename and kind of the one report it holds; any
  // corpus mail not listed must yield nothing.
  const std::map<std::string, std::pair<std::string, ReportKind>> expected = {
      {"andreialecu-dmarc-report-parser_email-source-with-gz.eml",
       {"amazonses.com!example.co!1682294400!1682380800.xml.gz", ReportKind::Dmarc}},
      {"andreialecu-dmarc-report-parser_email-source-with-zip.eml",
       {"google.com!example.com!1682294400!1682380799.zip", ReportKind::Dmarc}},
      {"ceusmedia-mail_parserMailSingle-faulty-microsoft-dmarc-report.eml",
       {"protection.outlook.com!mail.itflow.de!1739750400!1739836800.xml.gz", ReportKind::Dmarc}},
      {"email-report-processor_dmarc_report.eml",
       {"google.com!example.com!1705363200!1705449599.zip", ReportKind::Dmarc}},
      {"email-report-processor_tlsrpt_report.eml",
       {"google.com!blogreen.org!1675296000!1675382399!001.json.gz", ReportKind::TlsRpt}},
      {"mail-tls-rpt_email.eml",
       {"google.com!fastmaildmarc.com!1583107200!1583193599!001.json.gz", ReportKind::TlsRpt}},
      {"parsedmarc_Report domain- borschow.com Submitter- google.com Report-ID- "
       "949348866075514174.eml",
       {"google.com!borschow.com!1549929600!1550015999.zip", ReportKind::Dmarc}},
      {"parsedmarc_google.com_smtp_tls_report.eml",
       {"google.com!cardinalhealth.ca!1725321600!1725407999!001.json.gz", ReportKind::TlsRpt}},
      {"parsedmarc_mimecast-weird-gzip.eml",
       {"mimecast.org!ab.id.au!1693353600!1693439999!"
        "157a5fe30ec76f4bc0d8bccfc96c118a167a1280fee7c7465af5115e73082e5e.xml.gz",
        ReportKind::Dmarc}},
      {"parsedmarc_twilight.eml",
       {"google.com!twlnet.com!1549756800!1549843199.zip", ReportKind::Dmarc}},
      {"tlsrpt-be_test.eml",
       {"mail.sender.example!example.com!1013662812!1013749130.json.gz", ReportKind::TlsRpt}},
      {"tlsrpt-digest_tlsrpt_failure.eml",
       {"google.com!example.com!1778544000!1778630399!001.json.gz", ReportKind::TlsRpt}},
      {"tlsrpt-digest_tlsrpt_success_google_1.eml",
       {"google.com!example.com!1778457600!1778543999!001.json.gz", ReportKind::TlsRpt}},
      {"tlsrpt-digest_tlsrpt_success_google_2.eml",
       {"google.com!example.com!1778544000!1778630399!001.json.gz", ReportKind::TlsRpt}},
      {"tlsrpt-digest_tlsrpt_success_microsoft.eml",
       {"microsoft.com!example.com!1778630400!1778716799!134232617934286362.json.gz",
        ReportKind::TlsRpt}},
  };
  size_t reports = 0;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const auto got = collect(testing::read_bytes(path));
    const auto want = expected.find(name);
    if (want == expected.end()) {
      EXPECT_THAT(got, IsEmpty());
      continue;
    }
    ++reports;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].filename, want->second.first);
    EXPECT_EQ(got[0].kind, want->second.second);
    // This is a loose check that the data was decoded: DMARC data should contain '<' and TLS-RPT
    // data '{'.
    const char first = got[0].kind == ReportKind::Dmarc ? '<' : '{';
    EXPECT_NE(got[0].data.find(first), std::string::npos);
  }
  // reports counts only listed mails that were found, so equality shows that every listed mail
  // exists in the corpus.
  EXPECT_EQ(reports, expected.size());
}

} // namespace
} // namespace vexmoor::mailbox
