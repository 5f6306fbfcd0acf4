// fetch_report_attachments and mark_seen against a real Dovecot: real report mails arrive
// with the right kind, stay unseen until flagged and then end up \Seen, and a backlog larger
// than the server's command-line limit allows in UIDs one by one is still fetched and
// flagged in one cycle.
#include "mailbox/retrieval.hpp"

#include "mailbox/session.hpp"
#include "support/dovecot.hpp"
#include "support/mail.hpp"
#include "support/mailbox_settings.hpp"
#include "support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace vexmoor::mailbox {
namespace {

using reports::ReportKind;
using ::testing::IsEmpty;
using vexmoor::testing::settings_for;

// Reads the unseen UIDs through a fresh session, so the result is the server's state and not what
// the session under test believes. On a failed connect or search it returns an empty list, but the
// EXPECT lines have already failed the test, so an empty result never passes on its own.
std::vector<std::uint32_t> unseen_uids(const testing::DovecotServer& dovecot) {
  auto session = connect_mailbox(settings_for(dovecot));
  EXPECT_TRUE(session) << session.error().message();
  if (!session) return {};
  auto uids = session->uid_search("UNSEEN");
  EXPECT_TRUE(uids) << uids.error().message();
  EXPECT_TRUE(session->logout());
  return uids ? *uids : std::vector<std::uint32_t>{};
}

// Every report attachment of one fetch, in the order handed on.
util::Result<std::vector<reports::ReportAttachment>> fetch_all_reports(MailboxSession& session,
                                                                       UnseenMessages& unseen) {
  // Reports are appended in the order fetch_report_attachments hands them to the handler. The
  // UnseenMessages value leaves through the out-parameter, so the caller can check flags before
  // passing it to mark_seen; on failure that parameter is left as it was.
  std::vector<reports::ReportAttachment> found;
  auto fetched = fetch_report_attachments(
      session, [&found](reports::ReportAttachment a) { found.push_back(std::move(a)); });
  if (!fetched) return std::move(fetched).error();
  unseen = *std::move(fetched);
  return found;
}

TEST(FetchReportAttachmentsDovecotTest, RealReportMailsArriveAndEndSeen) {
  VEXMOOR_SKIP_WITHOUT_DOVECOT();
  const auto corpus = testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "no corpus";
  testing::DovecotServer dovecot;
  // Holding the returned value in a named variable keeps it alive to the end of the test instead
  // of dropping it at once.
  auto trust = dovecot.trust_its_ca();

  using Expected = std::pair<std::string, ReportKind>;
  std::vector<Expected> want;
  // One key per delivered mail, corpus and built alike, used to read each mail's flags back.
  std::vector<std::string> keys;
  // The corpus mails as they are; four of them carry no report.
  for (const auto& path : testing::corpus_files("eml"))
    keys.push_back(dovecot.deliver("INBOX", testing::read_bytes(path)));
  // Report files sent the way providers send them.
  const struct {
    std::string file;
    std::string content_type;
    ReportKind kind;
  } built[] = {
      {"dmarc/dmarc-report-viewer_google.xml", "text/xml", ReportKind::Dmarc},
      {"dmarc/dmarc-report-converter_test.xml.gz", "application/gzip", ReportKind::Dmarc},
      {"dmarc/avvertix-dmarc-report-parser_dmarc.zip", "application/zip", ReportKind::Dmarc},
      {"tlsrpt/parsedmarc_rfc8460.json", "application/tlsrpt+json", ReportKind::TlsRpt},
      {"tlsrpt/mailweave_google.com!example.com!1747094400!1747180799!001.json.gz",
       "application/tlsrpt+gzip", ReportKind::TlsRpt},
  };
  for (const auto& b : built) {
    // Only the last path component travels in the mail, so it is also the expected report
    // filename: "dmarc/dmarc-report-viewer_google.xml" is expected as
    // "dmarc-report-viewer_google.xml".
    const std::string filename = std::filesystem::path(b.file).filename().string();
    keys.push_back(
        dovecot.deliver("INBOX", testing::report_mail(filename, b.content_type,
                                                      testing::read_bytes(*corpus / b.file))));
    want.emplace_back(filename, b.kind);
  }

  auto session = connect_mailbox(settings_for(dovecot));
  ASSERT_TRUE(session) << session.error().message() << "\n" << dovecot.log();
  UnseenMessages unseen;
  auto found = fetch_all_reports(*session, unseen);
  ASSERT_TRUE(found) << found.error().message() << "\n" << dovecot.log();
  // The fetch must set no flag: between fetching and mark_seen every mail's flag string is still
  // empty.
  for (const auto& key : keys) EXPECT_EQ(dovecot.flags("INBOX", key), "") << key;
  auto marked = mark_seen(*session, unseen);
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_TRUE(session->logout());

  std::vector<Expected> got;
  size_t from_corpus = 0;
  // A report whose filename matches a built mail is checked for its kind; every other report is
  // counted as coming from the corpus.
  for (const auto& report : *found) {
    EXPECT_FALSE(report.data.empty()) << report.filename;
    const bool is_built = std::any_of(
        want.begin(), want.end(), [&](const Expected& w) { return w.first == report.filename; });
    if (is_built) got.emplace_back(report.filename, report.kind);
    else ++from_corpus;
  }
  EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
  EXPECT_EQ(from_corpus, 15u); // every corpus mail but the four negatives

  for (const auto& key : keys) EXPECT_EQ(dovecot.flags("INBOX", key), "S") << key;
  // A second session confirms that the server itself has no UNSEEN mail left.
  EXPECT_THAT(unseen_uids(dovecot), IsEmpty());
}

TEST(FetchReportAttachmentsDovecotTest, BacklogBeyondTheLineLimitIsFetchedInOneCycle) {
  VEXMOOR_SKIP_WITHOUT_DOVECOT();
  testing::DovecotServer dovecot;
  auto trust = dovecot.trust_its_ca();

  // 20,500 unseen mails around one already seen: sent one by one, the UID set alone would
  // be about 115 KB, far past Dovecot's default 64 KiB line limit.
  constexpr int k_mails = 20500;
  std::vector<std::string> keys;
  size_t reports = 0;
  for (int i = 0; i < k_mails; ++i) {
    // Delivered with the "S" flag in the middle of the loop, this mail splits the unseen UIDs into
    // two runs; its key is not kept, as it is never checked.
    if (i == 10000) dovecot.deliver("INBOX", "Subject: already read\r\n\r\nold\r\n", "S");
    // Every thousandth mail, i = 0, 1000, ..., 20000, carries a report, which makes 21 reports
    // among 20,500 mails.
    if (i % 1000 == 0) {
      keys.push_back(dovecot.deliver(
          "INBOX", testing::report_mail(fmt::format("r{}.xml", i), "text/xml",
                                        fmt::format("<feedback><n>{}</n></feedback>", i))));
      ++reports;
    } else {
      keys.push_back(dovecot.deliver("INBOX", fmt::format("Subject: note {}\r\n\r\nhello\r\n", i)));
    }
  }

  auto session = connect_mailbox(settings_for(dovecot));
  ASSERT_TRUE(session) << session.error().message() << "\n" << dovecot.log();
  UnseenMessages unseen;
  auto found = fetch_all_reports(*session, unseen);
  ASSERT_TRUE(found) << testing::chain(found.error())[0] << ": " << found.error().causes().front()
                     << "\n"
                     << dovecot.log();
  // Exactly one attachment per report mail, from both sides of the seen mail.
  EXPECT_EQ(found->size(), reports);
  for (const auto& report : *found) EXPECT_EQ(report.kind, ReportKind::Dmarc);
  auto marked = mark_seen(*session, unseen);
  ASSERT_TRUE(marked) << testing::chain(marked.error())[0] << "\n" << dovecot.log();
  EXPECT_TRUE(session->logout());

  EXPECT_THAT(unseen_uids(dovecot), IsEmpty());
  // The first and last delivered mails lie on either side of the already seen one, so this shows
  // that both runs of the UID set were flagged.
  EXPECT_EQ(dovecot.flags("INBOX", keys.front()), "S");
  EXPECT_EQ(dovecot.flags("INBOX", keys.back()), "S");
}

TEST(FetchReportAttachmentsDovecotTest, ConnectionCutAfterTheFetchLeavesEveryMailUnseen) {
  VEXMOOR_SKIP_WITHOUT_DOVECOT();
  testing::DovecotServer dovecot;
  auto trust = dovecot.trust_its_ca();
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(dovecot.deliver(
        "INBOX", testing::report_mail(fmt::format("r{}.xml", i), "text/xml",
                                      fmt::format("<feedback><n>{}</n></feedback>", i))));
  }

  // The first attempt drops its session without mark_seen, so the second must find the same three
  // reports again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto session = connect_mailbox(settings_for(dovecot));
    ASSERT_TRUE(session) << session.error().message() << "\n" << dovecot.log();
    UnseenMessages unseen;
    auto found = fetch_all_reports(*session, unseen);
    ASSERT_TRUE(found) << found.error().message() << "\n" << dovecot.log();
    EXPECT_EQ(found->size(), 3u);
    // Dropping the session closes the connection and sends nothing more.
  }
  // After two fetches and no mark_seen, no mail carries a flag and the server still counts all
  // three as unseen.
  for (const auto& key : keys) EXPECT_EQ(dovecot.flags("INBOX", key), "") << key;
  EXPECT_EQ(unseen_uids(dovecot).size(), 3u);
}

} // namespace
} // namespace vexmoor::mailbox
