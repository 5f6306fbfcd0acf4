/*
 * Runs the mailbox session against a real Dovecot server started for each test, and skips when
 * Dovecot is unavailable. Each test delivers messages into a folder, trusts the server's CA, and
 * connects without a ConnectOptions argument. It checks both the IMAP results and the Maildir
 * flags Dovecot stores for each delivered message. The tests cover the search, fetch, store and
 * logout cycle, login and SELECT errors as a real server words them, and a keyword containing a
 * bracket passing through fetch_report_attachments and mark_seen.
 */
#include "mailbox/session.hpp"

#include "mailbox/retrieval.hpp"
#include "support/dovecot.hpp"
#include "support/fetch_all.hpp"
#include "support/mail.hpp"
#include "support/mailbox_settings.hpp"
#include "support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexmoor::mailbox {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::StartsWith;
using vexmoor::testing::chain;
using vexmoor::testing::DovecotServer;
using vexmoor::testing::settings_for;

TEST(DovecotSessionTest, SearchesFetchesAndFlagsSeen) {
  VEXMOOR_SKIP_WITHOUT_DOVECOT();
  DovecotServer dovecot;
  auto trust = dovecot.trust_its_ca();
  const std::string first = "From: a@example.org\r\nSubject: one\r\n\r\nfirst body\r\n";
  const std::string second = "From: b@example.org\r\nSubject: two\r\n\r\nsecond\r\n";
  const auto key1 = dovecot.deliver("INBOX", first);
  // Delivered already flagged S, so UNSEEN below must skip it and return two UIDs.
  const auto key_seen = dovecot.deliver("INBOX", "Subject: old\r\n\r\nold\r\n", "S");
  const auto key2 = dovecot.deliver("INBOX", second);

  auto session = connect_mailbox(settings_for(dovecot));
  ASSERT_TRUE(session) << session.error().message() << "\n" << dovecot.log();
  auto uids = session->uid_search("UNSEEN");
  ASSERT_TRUE(uids) << uids.error().message();
  ASSERT_THAT(*uids, SizeIs(2));
  // For example, UIDs 1 and 3 give the set "1,3".
  const std::string uid_set = fmt::format("{},{}", (*uids)[0], (*uids)[1]);
  auto messages = vexmoor::testing::fetch_all(*session, uid_set, "RFC822");
  ASSERT_TRUE(messages) << messages.error().message();
  ASSERT_THAT(*messages, SizeIs(2));
  EXPECT_EQ((*messages)[0].body, first);
  EXPECT_EQ((*messages)[1].body, second);
  EXPECT_EQ((*messages)[0].uid, (*uids)[0]);
  auto stored = session->uid_store(uid_set, "+FLAGS (\\Seen)");
  EXPECT_TRUE(stored) << stored.error().message();
  auto logout = session->logout();
  EXPECT_TRUE(logout) << logout.error().message();
  // Six tags, a1 to a6, as with the scripted server.
  EXPECT_EQ(session->tag_counter(), 6u);

  EXPECT_EQ(dovecot.flags("INBOX", key1), "S");
  EXPECT_EQ(dovecot.flags("INBOX", key2), "S");
  // The message that was already seen keeps its S flag unchanged.
  EXPECT_EQ(dovecot.flags("INBOX", key_seen), "S");
  // Nothing unseen is left for the next session.
  auto again = connect_mailbox(settings_for(dovecot));
  ASSERT_TRUE(again) << again.error().message();
  auto none = again->uid_search("UNSEEN");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(*none, SizeIs(0));
}

TEST(DovecotSessionTest, NamesWrongPasswordAndMissingFolder) {
  VEXMOOR_SKIP_WITHOUT_DOVECOT();
  DovecotServer dovecot;
  auto trust = dovecot.trust_its_ca();

  auto wrong = settings_for(dovecot);
  wrong.password = "not the password";
  auto refused = connect_mailbox(wrong);
  ASSERT_FALSE(refused);
  EXPECT_THAT(chain(refused.error()),
              ElementsAre("logging in to IMAP server", "No Response: Authentication failed."));

  // Only the prefix is checked, because Dovecot may append more text after the folder name.
  auto missing = connect_mailbox(settings_for(dovecot, "Nope"));
  ASSERT_FALSE(missing);
  const auto got = chain(missing.error());
  ASSERT_THAT(got, SizeIs(2));
  EXPECT_EQ(got[0], "selecting mailbox folder Nope");
  EXPECT_THAT(got[1], StartsWith("No Response: Mailbox doesn't exist: Nope"));

  // Once the folder exists, the same SELECT succeeds.
  dovecot.create_folder("Reports");
  auto folder = connect_mailbox(settings_for(dovecot, "Reports"));
  EXPECT_TRUE(folder) << folder.error().message();
}

// Another client set the keyword "a[b" on the report: the folder's FLAGS line, its
// PERMANENTFLAGS and the FETCH responses then carry it.
TEST(DovecotSessionTest, KeywordWithBracketDoesNotStopTheCycle) {
  VEXMOOR_SKIP_WITHOUT_DOVECOT();
  DovecotServer dovecot;
  auto trust = dovecot.trust_its_ca();
  const std::string report =
      R"({"organization-name":"Tls Org","date-range":{"start-datetime":"2024-01-31T00:00:00Z",)"
      R"("end-datetime":"2024-01-31T23:59:59Z"},"contact-info":"x@example.com","report-id":"r1",)"
      R"("policies":[{"policy":{"policy-type":"sts","policy-domain":"example.com"},)"
      R"("summary":{"total-successful-session-count":1,"total-failure-session-count":0}}]})";
  const auto key =
      dovecot.deliver("INBOX", testing::report_mail("r.json", "application/tlsrpt+json", report));
  {
    auto other = connect_mailbox(settings_for(dovecot));
    ASSERT_TRUE(other) << other.error().message();
    auto uids = other->uid_search("ALL");
    ASSERT_TRUE(uids) << uids.error().message();
    ASSERT_THAT(*uids, SizeIs(1));
    // A second client sets the bracketed keyword first, so the later session meets it in SELECT
    // data and FETCH replies.
    auto stored = other->uid_store(fmt::format("{}", uids->front()), "+FLAGS (a[b)");
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(other->logout());
  }

  auto session = connect_mailbox(settings_for(dovecot));
  ASSERT_TRUE(session) << session.error().message();
  auto uids = session->uid_search("UNSEEN");
  ASSERT_TRUE(uids) << uids.error().message();
  ASSERT_THAT(*uids, SizeIs(1));
  // BODY.PEEK leaves \Seen unset, so the message is still unseen for fetch_report_attachments
  // below.
  auto flagged = vexmoor::testing::fetch_all(*session, fmt::format("{}", uids->front()),
                                             "(FLAGS BODY.PEEK[])");
  ASSERT_TRUE(flagged) << flagged.error().message();
  ASSERT_THAT(*flagged, SizeIs(1));
  EXPECT_TRUE((*flagged)[0].body.has_value());

  std::vector<reports::ReportAttachment> found;
  auto unseen = fetch_report_attachments(
      *session, [&found](reports::ReportAttachment a) { found.push_back(std::move(a)); });
  ASSERT_TRUE(unseen) << unseen.error().message();
  ASSERT_THAT(found, SizeIs(1));
  EXPECT_EQ(found[0].kind, reports::ReportKind::TlsRpt);
  // Flags exactly the UIDs that fetch_report_attachments returned, adding \Seen beside the
  // keyword.
  auto marked = mark_seen(*session, *unseen);
  EXPECT_TRUE(marked) << marked.error().message();
  EXPECT_TRUE(session->logout());
  // Maildir names the keyword with a lower-case letter beside the S of \Seen.
  EXPECT_THAT(dovecot.flags("INBOX", key),
              ::testing::Optional(::testing::AllOf(::testing::HasSubstr("S"),
                                                   ::testing::MatchesRegex(".*[a-z].*"))));
}

} // namespace
} // namespace vexmoor::mailbox
