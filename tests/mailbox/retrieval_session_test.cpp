// fetch_report_attachments and mark_seen against a scripted IMAP server on an in-memory
// stream.
#include "mailbox/retrieval.hpp"

#include "mailbox/session.hpp"
#include "mailbox/tls_stream.hpp"
#include "support/archives.hpp"
#include "support/imap_script.hpp"
#include "support/log_capture.hpp"
#include "support/mail.hpp"
#include "support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

namespace vexmoor::mailbox {
namespace {

using reports::ReportAttachment;
using reports::ReportKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vexmoor::testing::literal;

// Replies to each command line (tag stripped) with the scripted text, "{tag}" filled in.
class ScriptedStream : public ByteStream {
public:
  // sent is not owned: the vector it points to must outlive the stream, and every complete command
  // line is appended to it.
  ScriptedStream(std::map<std::string, std::string> replies, std::vector<std::string>* sent)
      : m_replies(std::move(replies)), m_sent(sent) {}

  // Serves only replies that write_all has queued. A read before any command, or after every reply
  // is consumed, therefore returns 0.
  util::Result<std::size_t> read_some(std::span<char> buffer) override {
    const size_t n = std::min(buffer.size(), m_pending.size() - m_read);
    std::memcpy(buffer.data(), m_pending.data() + m_read, n);
    m_read += n;
    return n; // 0 at the end: the server has gone
  }

  // Bytes are buffered until a CRLF, so a command written in several pieces is still matched as
  // one line. Each line's tag is everything before its first space, and the lookup key is
  // everything after it, matched exactly: "a3 UID SEARCH UNSEEN" looks up "UID SEARCH UNSEEN".
  util::Result<void> write_all(std::string_view data) override {
    m_partial.append(data);
    size_t end;
    while ((end = m_partial.find("\r\n")) != std::string::npos) {
      const std::string line = m_partial.substr(0, end);
      m_partial.erase(0, end + 2);
      m_sent->push_back(line);
      // With no space, find returns npos, so the tag is the whole line; npos + 1 wraps to 0, so
      // the whole line is also the key.
      const size_t space = line.find(' ');
      const std::string tag = line.substr(0, space);
      auto reply = m_replies.find(line.substr(space + 1));
      // An unscripted command gets a BAD reply, so a command the test did not expect fails with a
      // Bad Response.
      std::string text = reply != m_replies.end() ? reply->second : "{tag} BAD unknown command\r\n";
      // Every "{tag}", five characters long, becomes this command's tag, so one scripted reply may
      // carry the tag on several lines.
      for (size_t pos; (pos = text.find("{tag}")) != std::string::npos;) text.replace(pos, 5, tag);
      m_pending.append(text);
    }
    return {};
  }

private:
  std::map<std::string, std::string> m_replies;
  std::vector<std::string>* m_sent;
  std::string m_partial;
  // Replies queued for reading, in command order; m_read counts how much of it has been handed
  // out.
  std::string m_pending;
  size_t m_read = 0;
};

// A session as connect_mailbox leaves it: LOGIN and SELECT done, so the next tag is a3.
MailboxSession scripted_session(std::map<std::string, std::string> replies,
                                std::vector<std::string>* sent) {
  // emplace leaves a caller's own reply for LOGIN or SELECT in place; only missing entries get
  // these defaults.
  replies.emplace("LOGIN \"u\" \"p\"", "{tag} OK logged in\r\n");
  replies.emplace("SELECT \"INBOX\"", "* 4 EXISTS\r\n{tag} OK [READ-WRITE] selected\r\n");
  MailboxSession session(std::make_unique<ScriptedStream>(std::move(replies), sent));
  // No greeting is scripted, so the session starts straight at LOGIN, which takes tag a1, and
  // SELECT takes a2.
  EXPECT_TRUE(session.login("u", "p"));
  EXPECT_TRUE(session.select("INBOX"));
  return session;
}

// What a poll cycle does with the mailbox: fetch, then flag what was found.
util::Result<std::vector<ReportAttachment>> fetch_and_mark_seen(MailboxSession& session) {
  // mark_seen runs only after a successful fetch, so a failed fetch sends no STORE, and a failed
  // STORE discards every report already collected.
  std::vector<ReportAttachment> found;
  auto unseen = fetch_report_attachments(
      session, [&found](ReportAttachment a) { found.push_back(std::move(a)); });
  if (!unseen) return std::move(unseen).error();
  if (auto marked = mark_seen(session, *unseen); !marked) return std::move(marked).error();
  return found;
}

const std::string k_dmarc_xml = "<feedback><report_metadata/></feedback>";
const std::string k_tlsrpt_json = R"({"organization-name":"example.net"})";

TEST(FetchReportAttachmentsTest, NothingUnseenSendsOnlyTheSearch) {
  std::vector<std::string> sent;
  // An empty SEARCH answer leaves nothing to fetch, so no FETCH or STORE follows it.
  auto session = scripted_session({{"UID SEARCH UNSEEN", "* SEARCH\r\n{tag} OK done\r\n"}}, &sent);
  auto got = fetch_and_mark_seen(session);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_THAT(sent,
              ElementsAre("a1 LOGIN \"u\" \"p\"", "a2 SELECT \"INBOX\"", "a3 UID SEARCH UNSEEN"));
}

TEST(FetchReportAttachmentsTest, FetchesEveryUnseenMessageOnceAndFlagsThemAll) {
  const std::string tls_mail = testing::report_mail("t.json.gz", "application/tlsrpt+gzip",
                                                    testing::make_gzip(k_tlsrpt_json));
  const std::string dmarc_mail =
      testing::report_mail("d.xml.gz", "application/gzip", testing::make_gzip(k_dmarc_xml));
  // Reply order, not UID order, decides the order of the reports.
  const std::string fetch_reply = "* 4 FETCH (UID 31 RFC822 " + literal(tls_mail) + ")\r\n" +
                                  "* 1 FETCH (UID 7 RFC822 NIL)\r\n"
                                  "* 2 FETCH (UID 12 FLAGS (\\Seen))\r\n"
                                  "* 3 FETCH (UID 30 RFC822 " +
                                  literal("") + ")\r\n" + "* 5 FETCH (UID 9 BODY[] " +
                                  literal(dmarc_mail) + ")\r\n" + "{tag} OK fetched\r\n";
  std::vector<std::string> sent;
  // Two SEARCH lines, 30 7 12 7 and 31 9, merge into one sorted set without the repeated 7:
  // 7,9,12,30:31. The FETCH reply mixes RFC822 and BODY[] items, a NIL body (UID 7), a FLAGS-only
  // item (UID 12) and an empty literal (UID 30); only UIDs 31 and 9 hold reports. STORE uses the
  // same set, so UIDs without reports are still flagged.
  auto session = scripted_session(
      {{"UID SEARCH UNSEEN", "* SEARCH 30 7 12 7\r\n* SEARCH 31 9\r\n{tag} OK done\r\n"},
       {"UID FETCH 7,9,12,30:31 BODY.PEEK[]", fetch_reply},
       {"UID STORE 7,9,12,30:31 +FLAGS (\\Seen)",
        "* 1 FETCH (FLAGS (\\Seen))\r\n{tag} OK stored\r\n"}},
      &sent);
  testing::LogCapture capture("vexmoor::mailbox=debug");
  auto got = fetch_and_mark_seen(session);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(ReportAttachment{"t.json.gz", k_tlsrpt_json, ReportKind::TlsRpt},
                                ReportAttachment{"d.xml.gz", k_dmarc_xml, ReportKind::Dmarc}));
  // The first two lines are the LOGIN and SELECT from scripted_session; the cycle itself sends
  // exactly three commands.
  EXPECT_THAT(std::vector<std::string>(sent.begin() + 2, sent.end()),
              ElementsAre("a3 UID SEARCH UNSEEN", "a4 UID FETCH 7,9,12,30:31 BODY.PEEK[]",
                          "a5 UID STORE 7,9,12,30:31 +FLAGS (\\Seen)"));
  // Only the empty body is worth a line; the NIL and missing bodies pass silently.
  EXPECT_THAT(capture.lines(),
              ElementsAre(HasSubstr(
                  " WARN vexmoor::mailbox: failed to parse message body as MIME; skipping")));
}

TEST(FetchReportAttachmentsTest, FailuresNameTheCommand) {
  const std::string mail =
      testing::report_mail("d.xml.gz", "application/gzip", testing::make_gzip(k_dmarc_xml));
  // want_chain lists the outer context, which names the command, and then the cause; last_sent
  // checks that nothing was sent after the failing command.
  struct Case {
    std::string name;
    std::map<std::string, std::string> replies;
    std::vector<std::string> want_chain;
    std::string last_sent;
  };
  const Case cases[] = {
      {"search refused",
       {{"UID SEARCH UNSEEN", "{tag} BAD no search today\r\n"}},
       {"searching for unseen messages", "Bad Response: no search today"},
       "a3 UID SEARCH UNSEEN"},
      {"fetch refused: nothing stored",
       {{"UID SEARCH UNSEEN", "* SEARCH 5\r\n{tag} OK\r\n"},
        {"UID FETCH 5 BODY.PEEK[]", "{tag} NO too much\r\n"}},
       {"fetching unseen messages", "No Response: too much"},
       "a4 UID FETCH 5 BODY.PEEK[]"},
      {"store refused: everything collected is dropped",
       {{"UID SEARCH UNSEEN", "* SEARCH 5\r\n{tag} OK\r\n"},
        {"UID FETCH 5 BODY.PEEK[]",
         "* 1 FETCH (UID 5 BODY[] " + literal(mail) + ")\r\n{tag} OK\r\n"},
        {"UID STORE 5 +FLAGS (\\Seen)", "{tag} NO read-only\r\n"}},
       {"marking messages as seen", "No Response: read-only"},
       "a5 UID STORE 5 +FLAGS (\\Seen)"},
      {"unexpected data amid the messages: the reply is still read to its end",
       {{"UID SEARCH UNSEEN", "* SEARCH 5 6\r\n{tag} OK\r\n"},
        {"UID FETCH 5:6 BODY.PEEK[]", "* 1 FETCH (UID 5 BODY[] " + literal(mail) +
                                          ")\r\n* LIST () \"/\" x\r\n* 2 FETCH (UID 6 BODY[] " +
                                          literal(mail) + ")\r\n{tag} OK\r\n"}},
       {"fetching unseen messages", "Unexpected Response: * LIST () \"/\" x"},
       "a4 UID FETCH 5:6 BODY.PEEK[]"},
      {"a refused fetch wins over unexpected data",
       {{"UID SEARCH UNSEEN", "* SEARCH 5\r\n{tag} OK\r\n"},
        {"UID FETCH 5 BODY.PEEK[]", "* LIST () \"/\" x\r\n{tag} NO too much\r\n"}},
       {"fetching unseen messages", "No Response: too much"},
       "a4 UID FETCH 5 BODY.PEEK[]"},
      {"server gone during fetch",
       {{"UID SEARCH UNSEEN", "* SEARCH 5\r\n{tag} OK\r\n"},
        {"UID FETCH 5 BODY.PEEK[]", "* 1 FETCH (UID 5 BODY[] {100}\r\nshort"}},
       {"fetching unseen messages", "Connection Lost"},
       "a4 UID FETCH 5 BODY.PEEK[]"},
  };
  // In "fetch refused" last_sent shows that no STORE followed. In "store refused" the reports
  // already fetched are not returned.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sent;
    auto session = scripted_session(c.replies, &sent);
    auto got = fetch_and_mark_seen(session);
    ASSERT_FALSE(got);
    EXPECT_EQ(testing::chain(got.error()), c.want_chain);
    EXPECT_EQ(sent.back(), c.last_sent);
  }
}

} // namespace
} // namespace vexmoor::mailbox
