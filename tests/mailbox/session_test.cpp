/*
 * Checks how MailboxSession reads IMAP replies from a byte stream. The same commands must give the
 * same results whether replies arrive a byte at a time or all at once, and an early end of stream
 * must surface as "Connection Lost". Size bounds decide which literals are kept and which lines
 * fail a command. ScriptedStream plays back a fixed reply text and records what the session
 * writes, while GeneratedStream supplies replies too large to hold in a string. Other tests pin
 * that a status text ending like a literal's length is read as text, and that a STORE's outcome
 * comes from its tagged status alone.
 */
#include "mailbox/session.hpp"
#include "mailbox/tls_stream.hpp"

#include "support/fetch_all.hpp"
#include "support/generated_stream.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace vexmoor::mailbox {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vexmoor::testing::GeneratedStream;

// Replies from a string, in reads of at most chunk bytes; keeps what the session wrote.
class ScriptedStream final : public ByteStream {
public:
  // The replies are fixed up front and played back whatever is written; written is held by
  // reference and must outlive the stream.
  ScriptedStream(std::string replies, std::size_t chunk, std::string& written)
      : m_replies(std::move(replies)), m_chunk(chunk), m_written(written) {}
  util::Result<std::size_t> read_some(std::span<char> buffer) override {
    // Each read returns at most chunk bytes, so a small chunk splits lines and literals across
    // reads; once the replies are used up, it returns 0.
    const std::size_t n = std::min({buffer.size(), m_chunk, m_replies.size() - m_at});
    std::memcpy(buffer.data(), m_replies.data() + m_at, n);
    m_at += n;
    return n;
  }
  util::Result<void> write_all(std::string_view data) override {
    m_written.append(data);
    return {};
  }

private:
  std::string m_replies;
  std::size_t m_at = 0;
  std::size_t m_chunk;
  std::string& m_written;
};

const std::string k_body(20000, 'x'); // spans several reads and the 8192-byte buffer

// There is one tagged reply per command, from a1 LOGIN to a6 LOGOUT, after the greeting. UID 9's
// body is an empty {0} literal followed by a FLAGS item in the same FETCH.
std::string session_replies() {
  return "* OK ready\r\n"
         "a1 OK Logged in\r\n"
         "* 2 EXISTS\r\na2 OK [READ-WRITE] Select completed\r\n"
         "* SEARCH 9 4\r\n* SEARCH 4\r\na3 OK Search completed\r\n" // ascending, once each
         "* 1 FETCH (UID 4 RFC822 {20000}\r\n" +
         k_body +
         ")\r\n"
         "* 2 FETCH (UID 9 BODY[] {0}\r\n FLAGS (\\Seen))\r\na4 OK Fetch completed\r\n"
         "a5 OK Store completed\r\n"
         "* BYE bye\r\na6 OK Logout completed\r\n";
}

TEST(MailboxSessionTest, SameResultWhateverTheReadSizes) {
  // A chunk of 1 splits every token, 7 splits at odd offsets, 8192 matches the buffer size and 1
  // MiB delivers all replies in one read.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, std::size_t{8192}, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    std::string written;
    MailboxSession session(std::make_unique<ScriptedStream>(session_replies(), chunk, written));
    ASSERT_TRUE(session.read_greeting());
    ASSERT_TRUE(session.login("u", "p"));
    ASSERT_TRUE(session.select("INBOX"));
    auto uids = session.uid_search("UNSEEN");
    ASSERT_TRUE(uids) << uids.error().message();
    EXPECT_THAT(*uids, ElementsAre(4u, 9u));
    auto messages = testing::fetch_all(session, "4,9", "RFC822");
    ASSERT_TRUE(messages) << messages.error().message();
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].body, k_body);
    EXPECT_EQ((*messages)[1].body, "");
    EXPECT_TRUE(session.uid_store("4,9", "+FLAGS (\\Seen)"));
    EXPECT_TRUE(session.logout());
    // Tags run from a1 to a6 in command order, and each command is written as one CRLF-ended line.
    EXPECT_EQ(written, "a1 LOGIN \"u\" \"p\"\r\na2 SELECT \"INBOX\"\r\na3 UID SEARCH UNSEEN\r\n"
                       "a4 UID FETCH 4,9 RFC822\r\na5 UID STORE 4,9 +FLAGS (\\Seen)\r\n"
                       "a6 LOGOUT\r\n");
  }
}

// Drops the UIDs so that the search fits the same Result<void> as the other steps.
util::Result<void> uids_only(MailboxSession& session) {
  auto uids = session.uid_search("UNSEEN");
  if (!uids) return uids.error();
  return {};
}

TEST(MailboxSessionTest, EndOfStreamIsConnectionLost) {
  const std::string replies = session_replies();
  struct Case {
    const char* name;
    std::size_t cut; // replies end after this many bytes
    int failing_step;
  };
  // find("xxx") lands on the body's first byte, so the cut leaves 100 of its 20000 bytes.
  const std::size_t in_literal = replies.find("xxx") + 100;
  const Case cases[] = {
      {"no greeting", 0, 0},
      {"inside the login reply", replies.find("Logged"), 1},
      {"inside a literal", in_literal, 4},
      {"right after a literal", replies.find(")\r\n* 2 FETCH"), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written;
    MailboxSession session(
        std::make_unique<ScriptedStream>(replies.substr(0, c.cut), 4096, written));
    util::Result<void> step;
    int failed = -1;
    // Steps run in order until the first failure, whose index lands in failed; with no failure,
    // failed stays -1.
    for (int i = 0; i <= 4 && failed < 0; ++i) {
      switch (i) {
      case 0: step = session.read_greeting(); break;
      case 1: step = session.login("u", "p"); break;
      case 2: step = session.select("INBOX"); break;
      case 3: step = uids_only(session); break;
      case 4: {
        auto fetched = testing::fetch_all(session, "4,9", "RFC822");
        step = fetched ? util::Result<void>() : util::Result<void>(fetched.error());
        break;
      }
      }
      if (!step) failed = i;
    }
    // Each cut fails the step whose reply it falls in. Even a cut right after the whole literal
    // fails the fetch, because its closing parenthesis and tagged line never arrive.
    EXPECT_EQ(failed, c.failing_step);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message(), "Connection Lost");
  }
}

// 384 MiB is the largest literal kept; the 402653185 in the warning below is this plus one.
constexpr std::size_t k_kept_literal = std::size_t{384} << 20;

TEST(MailboxSessionTest, KeepsLiteralUpToTheAttachmentBoundAndSkipsLarger) {
  for (std::size_t size : {k_kept_literal, k_kept_literal + 1}) {
    SCOPED_TRACE(size);
    const bool kept = size == k_kept_literal;
    MailboxSession session(std::make_unique<GeneratedStream>(
        std::vector<GeneratedStream::Piece>{
            {fmt::format("* 1 FETCH (UID 4 BODY[] {{{}}}\r\n", size), size},
            {" FLAGS (\\Seen))\r\n* 2 FETCH (UID 9 BODY[] {2}\r\nok)\r\na1 OK done\r\n"}},
        std::size_t{1} << 20));
    testing::LogCapture capture("vexmoor::mailbox=warn");
    std::vector<std::uint32_t> uids;
    std::vector<std::optional<std::size_t>> sizes;
    auto fetched = session.uid_fetch("4,9", "BODY.PEEK[]", [&](FetchedMessage message) {
      uids.push_back(message.uid);
      // An oversized literal still reports its message's UID, but with no body.
      sizes.push_back(message.body ? std::optional(message.body->size()) : std::nullopt);
      // The literal's last byte, not the bytes after it.
      if (kept && message.uid == 4) {
        EXPECT_EQ(message.body->back(), 'x');
      }
    });
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_THAT(uids, ElementsAre(4u, 9u));
    // Message 9 is still parsed after the skipped literal, so skipping leaves the stream at the
    // literal's end and the FLAGS item after it is read as such.
    EXPECT_THAT(sizes, ElementsAre(kept ? std::optional(size) : std::nullopt, 2u));
    if (kept) {
      EXPECT_THAT(capture.lines(), ElementsAre());
    } else {
      EXPECT_THAT(capture.lines(),
                  ElementsAre(AllOf(HasSubstr(" WARN vexmoor::mailbox: skipping oversized literal"),
                                    HasSubstr("size=402653185"))));
    }
  }
}

TEST(MailboxSessionTest, LineLongerThanTheBoundFailsTheCommand) {
  constexpr std::size_t k_bound = std::size_t{64} << 20;
  // An endless line never reaches a CRLF, so only the bound can end its read.
  constexpr std::size_t k_endless = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    std::vector<GeneratedStream::Piece> pieces;
    bool store;
    bool ok;
  };
  // The two bounded cases differ by one byte: the line at the bound is accepted, and one byte more
  // fails with the bound in the message (67108864 = 64 << 20).
  const Case cases[] = {
      {"endless line after a literal, in a STORE reply",
       {{"* X {1}\r\nx Y ", k_endless}},
       true,
       false},
      {"line at the bound, in a STORE reply",
       {{"* OK ", k_bound - 5}, {"\r\na1 OK done\r\n"}},
       true,
       true},
      {"line one past the bound", {{"* OK ", k_bound - 4}, {"\r\na1 OK done\r\n"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxSession session(std::make_unique<GeneratedStream>(c.pieces));
    // STORE and FETCH replies are both held to the same line bound.
    auto done = c.store ? session.uid_store("4", "+FLAGS (\\Seen)")
                        : session.uid_fetch("4", "BODY.PEEK[]", [](FetchedMessage) {});
    if (c.ok) {
      EXPECT_TRUE(done) << done.error().message();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), "IMAP response line exceeds 67108864 bytes");
    }
  }
}

// A status response's text runs to its line end, though it ends like a literal's length:
// the reply is read in step, and the next command reads its own reply.
TEST(MailboxSessionTest, StoreReadsStatusTextsEndingLikeALiteral) {
  // Each line ends in what looks like a literal length, including lowercase "ok" and "no", a bare
  // LF ending and a non-synchronizing {12+}. If it were read as a literal, it would swallow bytes
  // of the tagged line after it.
  const std::string_view statuses[] = {
      "* OK [ALERT] Mailbox is at 95% of quota {1}\r\n",
      "* NO [ALERT] Over quota soon {0}\r\n",
      "* BAD {12+}\r\n",
      "* BYE [UNAVAILABLE] going soon {1}\r\n",
      "* PREAUTH {1}\r\n",
      "* ok [X {1}] {1}\r\n",
      "* no {12}\n",
      "* Bye\r\n* OK {1}\r\n* 1 FETCH (FLAGS (\\Seen))\r\n",
  };
  for (auto status : statuses) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << status << " in reads of " << chunk);
      std::string written;
      MailboxSession session(std::make_unique<ScriptedStream>(
          std::string(status) + "a1 OK Store completed\r\n* BYE bye\r\na2 OK Logout completed\r\n",
          chunk, written));
      auto stored = session.uid_store("4", "+FLAGS (\\Seen)");
      EXPECT_TRUE(stored) << stored.error().message();
      // A successful LOGOUT shows that the STORE left the stream right after its own a1 line, so
      // LOGOUT reads its own BYE and a2.
      auto logged_out = session.logout();
      EXPECT_TRUE(logged_out) << logged_out.error().message();
    }
  }
}

// Every other reply reads a status text ending like a literal's length as text too.
TEST(MailboxSessionTest, EveryReplyReadsStatusTextsEndingLikeALiteral) {
  // Every reply, from the greeting to the continuation, has lines ending like a literal length,
  // and all of it is read in 3-byte chunks.
  const std::string replies = "* OK [CAPABILITY IMAP4rev1] ready {1}\r\n"
                              "* OK [ALERT] first login {0}\r\na1 OK in {1}\r\n"
                              "* NO [ALERT] quota {12+}\r\n* 1 EXISTS\r\na2 OK [READ-WRITE] {2}\r\n"
                              "* BYE soon {1}\r\n* SEARCH 4\r\na3 OK {1}\r\n"
                              "* OK {1}\r\n* 1 FETCH (UID 4 BODY[] {2}\r\nhi)\r\na4 OK {0}\r\n"
                              "+ go on {1}\r\na5 OK done\r\n";
  std::string written;
  MailboxSession session(std::make_unique<ScriptedStream>(replies, 3, written));
  ASSERT_TRUE(session.read_greeting());
  auto logged_in = session.login("u", "p");
  ASSERT_TRUE(logged_in) << logged_in.error().message();
  auto selected = session.select("INBOX");
  ASSERT_TRUE(selected) << selected.error().message();
  auto uids = session.uid_search("UNSEEN");
  ASSERT_TRUE(uids) << uids.error().message();
  EXPECT_THAT(*uids, ElementsAre(4u));
  auto messages = testing::fetch_all(session, "4", "BODY.PEEK[]");
  ASSERT_TRUE(messages) << messages.error().message();
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].body, "hi");
  // A continuation is one line too, and the tagged line after it is still read.
  auto stored = session.uid_store("4", "+FLAGS (\\Seen)");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "Unexpected Response: + go on {1}");
  // The counter stands at 5 after five commands, a1 LOGIN through a5 STORE.
  EXPECT_EQ(session.tag_counter(), 5u);
}

TEST(MailboxSessionTest, StoreOutcomeIsTheTaggedStatusAlone) {
  struct Case {
    const char* reply;
    const char* want; // empty: success
  };
  // Untagged lines of any shape are ignored; only the tagged a1 line decides. The {12} literal
  // holds text like "a1 NO fake", which must be skipped as data, and {3+} is a non-synchronizing
  // literal. A literal length too large to read fails with a Bye Response, and a literal cut short
  // fails as "Connection Lost".
  const Case cases[] = {
      {"* STATUS INBOX (UNSEEN 0)\r\na1 OK Store completed\r\n", ""},
      {"* 1 FETCH (FLAGS (\\Seen a[b))\r\n* 3 EXISTS\r\na1 OK done\r\n", ""},
      {"* ((( unparsable \"\r\n*\r\na1 OK done\r\n", ""},
      // Literals are read past whole, whatever they hold.
      {"* 1 FETCH (X {12}\r\na1 NO fake\r\n Y {3+}\r\n\r\n) Z)\r\na1 OK done\r\n", ""},
      {"* X {0}\r\n\r\na1 OK done\r\n", ""},
      {"* 1 FETCH (FLAGS (\\Seen))\r\na1 NO read-only\r\n", "No Response: read-only"},
      {"a1 BAD nonsense\r\n", "Bad Response: nonsense"},
      {"a1 BYE going\r\n", "Bye Response: going"},
      {"a2 OK done\r\n", "Tag Mismatch: expected tag a1 but got a2"},
      {"+ go on\r\na1 OK done\r\n", "Unexpected Response: + go on"},
      {"* X {99999999999999999999999}\r\na1 OK done\r\n", "Bye Response: no explanation given"},
      {"* 1 FETCH (X {10}\r\nabc", "Connection Lost"},
      {"* 1 FETCH (X {1}\r\na", "Connection Lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string written;
    // Reads of 5 bytes split tags, literal lengths and line ends.
    MailboxSession session(std::make_unique<ScriptedStream>(c.reply, 5, written));
    auto stored = session.uid_store("4", "+FLAGS (\\Seen)");
    if (*c.want) {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().message(), c.want);
    } else {
      EXPECT_TRUE(stored) << stored.error().message();
    }
  }
}

} // namespace
} // namespace vexmoor::mailbox
