/*
 * Exercises the IMAP helpers end to end: building tagged command lines, quoting arguments, parsing
 * server responses, and checking the parsed responses for SELECT, SEARCH, FETCH and command
 * completion. Response text goes into a StringSource, which can hand it out in small pieces and
 * caps the size of body literal it keeps. next_response reads one response from it and returns a
 * ParseOutcome holding a Complete, Incomplete or Invalid state plus the Response. The local
 * helpers parse_all, responses, search_uids, fetched_messages and select_data chain these steps.
 * The later tests then run check_completion, add_search_uids, fetched_message and
 * check_select_data on already parsed responses.
 */
#include "mailbox/imap.hpp"

#include "support/string_source.hpp"
#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vexmoor::mailbox::imap {
namespace {

using ::testing::ElementsAre;
using vexmoor::testing::chain;
using vexmoor::testing::next_response;
using vexmoor::testing::StringSource;

// tag_for writes the counter in decimal after an "a". The largest 32-bit value, 4294967295, shows
// the tag neither wraps nor truncates. command_line joins tag and command with one blank and ends
// the line with CRLF.
TEST(ImapCommandTest, TagsAndLines) {
  EXPECT_EQ(tag_for(1), "a1");
  EXPECT_EQ(tag_for(4294967295u), "a4294967295");
  EXPECT_EQ(command_line("a3", "UID SEARCH UNSEEN"), "a3 UID SEARCH UNSEEN\r\n");
}

// quote wraps the value in double quotes and puts a backslash before each backslash and each
// quote. No other byte is changed, so UTF-8, tabs, other control bytes and "{5}" pass through as
// they are.
TEST(ImapQuoteTest, EscapesBackslashThenQuote) {
  struct Case {
    std::string_view value, want;
  };
  // First case: a"b\c is five bytes, the two escapes add two and the surrounding quotes add two,
  // giving the nine bytes checked again at the end.
  const Case cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""}, // nine bytes: " a \ " b \ \ c "
      {"", "\"\""},
      {"Ber\xC3\xAD"
       "cht\xC3\xA9",
       "\"Ber\xC3\xAD"
       "cht\xC3\xA9\""},                      // UTF-8 stays as it is
      {"tab\there\x01", "\"tab\there\x01\""}, // other controls pass
      {"{5}", "\"{5}\""},                     // never a literal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The argument and command names only appear in error text, as RefusesLineBreaks shows.
    auto got = quote(c.value, "mailbox", "SELECT");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(quote("a\"b\\c", "mailbox", "SELECT")->size(), 9u);
}

// Only CR and LF are refused; the error names the byte in escaped form, then the argument and the
// command.
TEST(ImapQuoteTest, RefusesLineBreaks) {
  auto lf = quote("two\nlines", "password", "LOGIN");
  ASSERT_FALSE(lf);
  // The chain holds exactly this one message and no wrapped cause.
  EXPECT_THAT(chain(lf.error()),
              ElementsAre("Invalid character '\\n' in argument 'password' of command 'LOGIN'"));
  auto cr = quote("x\r", "mailbox", "SELECT");
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().message(),
            "Invalid character '\\r' in argument 'mailbox' of command 'SELECT'");
}

// The one response that text holds, read through a source that hands out pieces of at most
// piece bytes; Incomplete or Invalid as the parser left it, and Invalid when bytes are left.
ParseOutcome parse_all(std::string_view text,
                       std::size_t piece = std::numeric_limits<std::size_t>::max()) {
  // With the default piece size the source hands out the whole text in one piece.
  StringSource source(text, piece);
  auto got = next_response(source);
  // A Complete response that leaves bytes behind means the text held more than one response or the
  // parser stopped short. The test is marked failed and the state is turned Invalid, so the
  // caller's own state check fails as well.
  if (got.state == ParseOutcome::State::Complete && !source.rest().empty()) {
    ADD_FAILURE() << "left unread: " << source.rest();
    got.state = ParseOutcome::State::Invalid;
  }
  return got;
}

// Status words match in any case ("no"), while the tag keeps its case ("A1"). A bracketed code is
// split off from the text, and a bare LF ends a line like CRLF. An unbalanced quote or a trailing
// "{1}" in the text stays plain text, with no string or literal read.
TEST(ImapParseTest, ReadsTaggedStatus) {
  struct Case {
    std::string_view line;
    Status status;
    std::string_view tag, code, text;
  };
  const Case cases[] = {
      {"a1 OK LOGIN completed\r\n", Status::Ok, "a1", "", "LOGIN completed"},
      {"a2 no [TRYCREATE] no such folder\r\n", Status::No, "a2", "TRYCREATE", "no such folder"},
      {"a3 BAD\r\n", Status::Bad, "a3", "", ""},
      {"A1 OK [READ-WRITE] done\n", Status::Ok, "A1", "READ-WRITE", "done"},
      {"a9 BYE bye \"quote\r\n", Status::Bye, "a9", "", "bye \"quote"},
      {"a5 OK done {1}\r\n", Status::Ok, "a5", "", "done {1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_all(c.line);
    ASSERT_EQ(got.state, ParseOutcome::State::Complete);
    EXPECT_EQ(got.response.kind, Response::Kind::Tagged);
    EXPECT_EQ(got.response.status, c.status);
    EXPECT_EQ(got.response.tag, c.tag);
    EXPECT_EQ(got.response.code, c.code);
    EXPECT_EQ(got.response.text, c.text);
  }
}

// The leading count of EXISTS goes to number and the word after it to name. SEARCH fills uids, and
// first_line keeps the line without its CRLF. An untagged OK keeps a code that holds its own
// parentheses. A continuation's text is everything after "+ ", its "{3}" included.
TEST(ImapParseTest, ReadsUntaggedData) {
  auto exists = parse_all("* 23 EXISTS\r\n");
  ASSERT_EQ(exists.state, ParseOutcome::State::Complete);
  EXPECT_EQ(exists.response.number, 23u);
  EXPECT_EQ(exists.response.name, "EXISTS");

  auto search = parse_all("* SEARCH 4 17 23\r\n");
  ASSERT_EQ(search.state, ParseOutcome::State::Complete);
  EXPECT_EQ(search.response.name, "SEARCH");
  EXPECT_THAT(search.response.uids, ::testing::Optional(ElementsAre(4u, 17u, 23u)));

  auto flags = parse_all("* FLAGS (\\Answered \\Seen $Junk)\r\n");
  ASSERT_EQ(flags.state, ParseOutcome::State::Complete);
  EXPECT_EQ(flags.response.name, "FLAGS");
  EXPECT_EQ(flags.response.first_line, "* FLAGS (\\Answered \\Seen $Junk)");

  auto status = parse_all("* OK [PERMANENTFLAGS (\\Seen \\*)] Flags permitted.\r\n");
  ASSERT_EQ(status.state, ParseOutcome::State::Complete);
  EXPECT_EQ(status.response.status, Status::Ok);
  EXPECT_EQ(status.response.code, "PERMANENTFLAGS (\\Seen \\*)");
  EXPECT_EQ(status.response.text, "Flags permitted.");

  auto cont = parse_all("+ go ahead {3}\r\n");
  ASSERT_EQ(cont.state, ParseOutcome::State::Complete);
  EXPECT_EQ(cont.response.kind, Response::Kind::Continuation);
  EXPECT_EQ(cont.response.text, "go ahead {3}");
}

// A status response's text runs to the end of its line, whatever it ends with.
TEST(ImapParseTest, StatusTextEndingLikeALiteralIsText) {
  struct Case {
    std::string_view line;
    Status status;
    std::string_view code, text;
  };
  const Case cases[] = {
      {"* OK [ALERT] Mailbox is at 95% of quota {1}\r\n", Status::Ok, "ALERT",
       "Mailbox is at 95% of quota {1}"},
      {"* no [ALERT] Over quota soon {0}\r\n", Status::No, "ALERT", "Over quota soon {0}"},
      {"* BAD {12+}\r\n", Status::Bad, "", "{12+}"},
      {"* Bye [X {2}] {2}\n", Status::Bye, "X {2}", "{2}"},
      {"* PREAUTH {1}\r\n", Status::Preauth, "", "{1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each status line is followed by a tagged line. If the parser took "{n}" as a literal it
    // would eat n bytes of that tagged line, so rest() must hold the tagged line intact.
    const std::string reply = std::string(c.line) + "a5 OK done\r\n";
    StringSource source(reply);
    auto status = next_response(source);
    ASSERT_EQ(status.state, ParseOutcome::State::Complete);
    EXPECT_EQ(status.response.status, c.status);
    EXPECT_EQ(status.response.code, c.code);
    EXPECT_EQ(status.response.text, c.text);
    EXPECT_EQ(source.rest(), "a5 OK done\r\n");
  }
}

// A status line is "* ", then OK, NO, BAD, BYE or PREAUTH in any case, then a blank or the line
// end. "OKAY" and "OK{1}" fail because the word does not end there, a second blank fails, tagged
// lines fail, and "* OK" fails while its line end has not arrived.
TEST(ImapParseTest, TellsStatusLinesFromData) {
  struct Case {
    std::string_view line;
    bool status;
  };
  const Case cases[] = {
      {"* OK [ALERT] quota {1}\r\n", true},
      {"* ok\r\n", true},
      {"* NO x {0}\r\n", true},
      {"* Bad\n", true},
      {"* BYE {3}\r\n", true},
      {"* preauth {2+}\r\n", true},
      {"* OKAY {1}\r\n", false},
      {"* OK{1}\r\n", false},
      {"* 1 FETCH (X {1}\r\n", false},
      {"*  OK {1}\r\n", false},
      {"a5 OK {1}\r\n", false},
      {"* OK", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_status_line(c.line), c.status);
  }
}

TEST(ImapParseTest, ReadsFetchWithLiteralAndNeedsWholeLiteral) {
  const std::string reply = "* 1 FETCH (UID 7 RFC822 {11}\r\nHello\r\nBody FLAGS (\\Seen))\r\n"
                            "* 2 FETCH (BODY[] \"q\\\"x\" UID 8)\r\n";
  StringSource source(reply);
  auto first = next_response(source);
  // The literal {11} takes exactly the 11 bytes "Hello\r\nBody", its inner CRLF included; the line
  // then goes on with " FLAGS (\Seen))".
  ASSERT_EQ(first.state, ParseOutcome::State::Complete);
  EXPECT_FALSE(first.response.unreadable_items);
  EXPECT_EQ(first.response.fetched.uid, 7u);
  EXPECT_EQ(first.response.fetched.body, "Hello\r\nBody");
  // first_line stops at the literal announcement, before the literal's bytes.
  EXPECT_EQ(first.response.first_line, "* 1 FETCH (UID 7 RFC822 {11}");
  auto second = next_response(source);
  ASSERT_EQ(second.state, ParseOutcome::State::Complete);
  EXPECT_EQ(second.response.fetched.uid, 8u);
  // The quoted body has its escaped quote undone: "q\"x" becomes q"x.
  EXPECT_EQ(second.response.fetched.body, "q\"x");
  EXPECT_EQ(source.rest(), "");

  // Cut inside the literal.
  const std::size_t literal_start = reply.find("Hello");
  // literal_start + 3 keeps "Hel", three of the literal's eleven bytes, so the parser must wait
  // for more rather than fail.
  EXPECT_EQ(parse_all(std::string_view(reply).substr(0, literal_start + 3)).state,
            ParseOutcome::State::Incomplete);
}

TEST(ImapParseTest, EveryProperPrefixIsIncomplete) {
  const std::string replies[] = {
      "* 3 FETCH (UID 9 BODY[] {4}\r\nab\r\n FLAGS (\\Seen) X \"y\\\\\" NIL)\r\n",
      "* 3 FETCH (BODY[HEADER.FIELDS (A B)]<0> {2}\r\nab RFC822 {0}\r\n BODY[] \"x\")\r\n",
      "* SEARCH 1 (2 {1}\r\nx) \"3\"\r\n",
      "* OK [ALERT] quota {1}\r\n",
      "a5 NO [X] no {0}\r\n",
      "+ more\r\n",
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply);
    ASSERT_EQ(parse_all(reply).state, ParseOutcome::State::Complete);
    // n runs from 0 (an empty source) to one byte short of the reply, so the cut before the final
    // LF is covered too. No prefix may read as Complete or Invalid.
    for (std::size_t n = 0; n < reply.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(parse_all(std::string_view(reply).substr(0, n)).state,
                ParseOutcome::State::Incomplete);
    }
  }
}

// However the lines come in pieces, the response reads the same.
TEST(ImapParseTest, SameResponseWhateverThePieces) {
  // UID 4294967295 is the largest 32-bit value. "a[b" inside FLAGS is a keyword, not a section.
  const std::string reply = "* 12 FETCH (FLAGS (\\Seen a[b) UID 4294967295 "
                            "BODY[HEADER.FIELDS (A B)] {3}\r\nhdr BODY[] {5+}\r\nab\r\nc "
                            "RFC822 \"later\" X ((\"q\\\"\" {1}\r\nz) NIL))\r\n";
  // Pieces from one byte up to the whole reply: one-byte pieces split every CRLF and every literal
  // count "{3}" or "{5+}" across reads.
  for (std::size_t piece = 1; piece <= reply.size(); ++piece) {
    SCOPED_TRACE(piece);
    auto got = parse_all(reply, piece);
    ASSERT_EQ(got.state, ParseOutcome::State::Complete);
    EXPECT_EQ(got.response.number, 12u);
    EXPECT_FALSE(got.response.unreadable_items);
    EXPECT_EQ(got.response.fetched.uid, 4294967295u);
    // The body is the BODY[] literal announced as "{5+}". The HEADER.FIELDS section before it is
    // not a body, and the RFC822 string after it comes too late to be taken.
    EXPECT_EQ(got.response.fetched.body, "ab\r\nc");
    EXPECT_EQ(got.response.first_line,
              "* 12 FETCH (FLAGS (\\Seen a[b) UID 4294967295 BODY[HEADER.FIELDS (A B)] {3}");
  }
}

TEST(ImapParseTest, RejectsUnparsableLines) {
  const std::string_view cases[] = {
      "garbage\r\n",                             // a tag without a status
      "a1 MAYBE fine\r\n",                       // unknown status
      "\r\n",                                    // empty line
      "* 1 FETCH UID 3\r\n",                     // FETCH without its list
      "* SEARCH \"open\r\n",                     // unterminated quoted string
      "* LIST (\\A\r\n",                         // unbalanced list
      "* 1 FETCH (X {z}\r\n",                    // bad literal size
      "*  OK\r\n",                               // two blanks
      "* 1 FETCH \"x\"",                         // not a list, though the bytes end right after it
      "* 1 FETCH {1}\r\nx\r\n",                  // nor a literal
      "* 1 FETCH (X {18446744073709551616}\r\n", // a length past 2^64
      "* 1 FETCH (BODY[1 FLAGS (\\Seen))\r\n",   // a section left open
      "* X (a)(b)\r\n",                          // values without a blank between
  };
  for (auto line : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parse_all(line).state, ParseOutcome::State::Invalid);
  }
  // A literal longer than the bytes to come leaves the source dry, however long it is.
  EXPECT_EQ(parse_all("* 1 FETCH (X {18446744073709551615}\r\n").state,
            ParseOutcome::State::Incomplete);
}

// Lists nest 65 deep at most, counting a FETCH response's own.
TEST(ImapParseTest, NestingIsBounded) {
  const auto nested = [](std::string_view head, int depth) {
    // Builds the head, then depth opening and depth closing parentheses, then CRLF.
    return std::string(head) + std::string(static_cast<std::size_t>(depth), '(') +
           std::string(static_cast<std::size_t>(depth), ')') + "\r\n";
  };
  for (std::string_view head : {"* FLAGS ", "* 1 FETCH (X ", "* SEARCH "}) {
    SCOPED_TRACE(head);
    // The FETCH head already opens one list, so its added depth is one less, and an extra ")"
    // closes the FETCH list. 64 added plus 1 own gives the allowed 65; 65 added plus 1 own gives
    // 66, which must fail.
    const int own = head.ends_with("(X ") ? 1 : 0;
    auto deepest = nested(head, 65 - own);
    auto deeper = nested(head, 66 - own);
    if (own) {
      // Inserting at size() − 2 puts the ")" just before the CRLF.
      deepest.insert(deepest.size() - 2, ")");
      deeper.insert(deeper.size() - 2, ")");
    }
    EXPECT_EQ(parse_all(deepest).state, ParseOutcome::State::Complete);
    EXPECT_EQ(parse_all(deeper).state, ParseOutcome::State::Invalid);
  }
}

// Parses one complete response and returns it, recording a failure but still returning it when the
// parse did not complete.
Response tagged(std::string_view line) {
  auto got = parse_all(line);
  EXPECT_EQ(got.state, ParseOutcome::State::Complete) << line;
  return got.response;
}

// check_completion succeeds only for OK under the expected tag. NO, BAD and BYE give errors naming
// the status and the text, or "no explanation given" when the text is empty; the bracketed code is
// left out of the message. A tagged PREAUTH is a parse error. The tag is compared case by case, so
// "A1" does not match "a1".
TEST(ImapCompletionTest, MapsStatusToOutcome) {
  struct Case {
    std::string_view line, want; // empty want: success
  };
  const Case cases[] = {
      {"a1 OK done\r\n", ""},
      {"a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
       "No Response: Authentication failed."},
      {"a1 NO\r\n", "No Response: no explanation given"},
      {"a1 BAD Error in IMAP command\r\n", "Bad Response: Error in IMAP command"},
      {"a1 BYE going away\r\n", "Bye Response: going away"},
      {"a1 PREAUTH hello\r\n", "Unable to parse status response"},
      {"A1 OK done\r\n", "Tag Mismatch: expected tag a1 but got A1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = check_completion(tagged(c.line), "a1");
    if (c.want.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(chain(got.error()), ElementsAre(std::string(c.want)));
    }
  }
}

// Every response of text, read in turn; the first body literal of each kept when it is no
// larger than keep.
std::vector<Response> responses(std::string_view text,
                                std::size_t keep = std::numeric_limits<std::size_t>::max()) {
  std::vector<Response> out;
  // Pieces are unbounded here and keep is the largest body literal the source retains.
  StringSource source(text, std::numeric_limits<std::size_t>::max(), keep);
  while (!source.rest().empty()) {
    auto got = next_response(source);
    EXPECT_EQ(got.state, ParseOutcome::State::Complete) << source.rest();
    // A failed parse ends the loop; the responses read so far are still returned.
    if (got.state != ParseOutcome::State::Complete) break;
    out.push_back(std::move(got.response));
  }
  return out;
}

// The UIDs of a SEARCH reply's untagged responses, in the order written.
util::Result<std::vector<std::uint32_t>> search_uids(const std::vector<Response>& data) {
  std::vector<std::uint32_t> uids;
  for (const Response& r : data) {
    // add_search_uids appends to uids in place; the first error ends the walk and is returned.
    if (auto added = add_search_uids(r, uids); !added) return std::move(added).error();
  }
  return uids;
}

TEST(ImapSearchTest, CollectsTheUidsOfEverySearchResponse) {
  // Duplicate UIDs stay in written order, EXISTS and FETCH responses add nothing without failing,
  // and an empty "* SEARCH" adds none.
  auto uids = search_uids(responses("* SEARCH 7 12 7\r\n* 3 EXISTS\r\n* SEARCH 30 12\r\n"
                                    "* 4 FETCH (FLAGS (\\Seen))\r\n* SEARCH\r\n"));
  ASSERT_TRUE(uids) << uids.error().message();
  EXPECT_THAT(*uids, ElementsAre(7u, 12u, 7u, 30u, 12u));
}

TEST(ImapSearchTest, RejectsForeignDataAndBadNumbers) {
  auto unexpected = search_uids(responses("* LIST () \"/\" INBOX\r\n"));
  ASSERT_FALSE(unexpected);
  EXPECT_EQ(unexpected.error().message(), "Unexpected Response: * LIST () \"/\" INBOX");
  // Every SEARCH item must be a bare number within 32 bits. An atom, 4294967296 (2^32), a list, a
  // quoted string or a literal each fail with the same message, while a non-SEARCH response fails
  // as unexpected and names its first line.
  for (auto text : {"* SEARCH 1 x\r\n", "* SEARCH 4294967296\r\n", "* SEARCH (1)\r\n",
                    "* SEARCH 1 \"2\"\r\n", "* SEARCH x 1\r\n", "* SEARCH 1 {1}\r\n2\r\n"}) {
    SCOPED_TRACE(text);
    auto bad = search_uids(responses(text));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Unable to parse status response");
  }
}

TEST(ImapSearchTest, AscendingUniqueUids) {
  // Sorted and deduplicated: the seven inputs give five UIDs, with 4294967295 kept at the top, and
  // an empty input gives an empty result.
  EXPECT_THAT(ascending_unique({30, 4, 17, 4294967295u, 4, 17, 1}),
              ElementsAre(1u, 4u, 17u, 30u, 4294967295u));
  EXPECT_THAT(ascending_unique({}), ElementsAre());
}

// The messages of a FETCH reply's untagged responses, as the session hands them on.
util::Result<std::vector<FetchedMessage>> fetched_messages(std::vector<Response>& data) {
  std::vector<FetchedMessage> messages;
  for (Response& r : data) {
    // An error ends the walk. An empty optional, as for EXPUNGE, adds no message.
    auto message = fetched_message(r);
    if (!message) return std::move(message).error();
    if (*message) messages.push_back(std::move(**message));
  }
  return messages;
}

TEST(ImapFetchTest, TakesFirstBodyThatIsNotNil) {
  // Six FETCH responses and one EXPUNGE give six messages. A NIL body is skipped for the next one,
  // and a missing body stays nullopt while a {0} literal is an empty string. BODY[TEXT] is not a
  // body, and a missing UID reads as 0. Item names match in any case, and of three bodies the
  // first is taken.
  auto data = responses("* 1 FETCH (UID 7 RFC822 {3}\r\nabc)\r\n"
                        "* 2 FETCH (RFC822 NIL BODY[] \"xy\" UID 12)\r\n"
                        "* 3 FETCH (UID 30 FLAGS (\\Seen))\r\n"
                        "* 4 FETCH (UID 31 RFC822 {0}\r\n)\r\n"
                        "* 9 EXPUNGE\r\n"
                        "* 5 FETCH (BODY[TEXT] \"no\" RFC822.SIZE 44)\r\n"
                        "* 6 FETCH (body[] {2}\r\nab rfc822 {3}\r\ncde BODY[] \"f\" uid 40)\r\n");
  auto got = fetched_messages(data);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 6u);
  EXPECT_EQ((*got)[0].uid, 7u);
  EXPECT_EQ((*got)[0].body, "abc");
  EXPECT_EQ((*got)[1].uid, 12u);
  EXPECT_EQ((*got)[1].body, "xy");
  EXPECT_EQ((*got)[2].body, std::nullopt);
  EXPECT_EQ((*got)[3].body, "");
  EXPECT_EQ((*got)[4].uid, 0u);
  EXPECT_EQ((*got)[4].body, std::nullopt);
  EXPECT_EQ((*got)[5].uid, 40u);
  EXPECT_EQ((*got)[5].body, "ab");
}

// A body larger than the source keeps is passed over for the next one that is not.
TEST(ImapFetchTest, BodyTooLargeToKeepIsPassedOver) {
  // keep = 3: the five-byte BODY[] literal is too large, so the three-byte RFC822 literal after it
  // is taken. The second message has only the large body, so its body is nullopt though its UID is
  // read.
  auto data = responses("* 1 FETCH (UID 7 BODY[] {5}\r\nlarge RFC822 {3}\r\nabc)\r\n"
                        "* 2 FETCH (UID 8 BODY[] {5}\r\nlarge)\r\n",
                        3);
  auto got = fetched_messages(data);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].body, "abc");
  EXPECT_EQ((*got)[1].uid, 8u);
  EXPECT_EQ((*got)[1].body, std::nullopt);
}

TEST(ImapFetchTest, RejectsMalformedItems) {
  // Each case breaks a UID or body value or an item name. A UID must be a bare number within 32
  // bits, and a body must be NIL, a string or a literal. An item name must be a bare atom, and an
  // item left without a value fails. Items after the body are still checked.
  const std::string_view cases[] = {
      "* 1 FETCH (UID)\r\n",
      "* 1 FETCH (UID x)\r\n",
      "* 1 FETCH (UID \"7\")\r\n",
      "* 1 FETCH (UID {1}\r\n7)\r\n",
      "* 1 FETCH (UID 4294967296)\r\n",
      "* 1 FETCH (RFC822 (a b))\r\n",
      "* 1 FETCH (RFC822 atom)\r\n",
      "* 1 FETCH (BODY[] \"x\" RFC822 atom)\r\n", // after the body too
      "* 1 FETCH (\"UID\" 7)\r\n",
      "* 1 FETCH ((UID) 7)\r\n",
      "* 1 FETCH ({3}\r\nUID 7)\r\n",
      "* 1 FETCH (UID 7 BODY[] {1}\r\nx FLAGS)\r\n",
  };
  for (auto text : cases) {
    SCOPED_TRACE(text);
    auto data = responses(text);
    auto got = fetched_messages(data);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Unable to parse status response");
  }
  // A response other than FETCH or the ones fetched_message passes over fails as unexpected,
  // naming its first line.
  auto data = responses("* SEARCH 1\r\n");
  auto got = fetched_messages(data);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Unexpected Response: * SEARCH 1");
}

// The reply data of SELECT, each response in turn.
util::Result<void> select_data(std::string_view text) {
  for (const Response& r : responses(text)) {
    // The first response that fails decides the result; later ones are not checked.
    if (auto checked = check_select_data(r); !checked) return checked;
  }
  return {};
}

TEST(ImapSelectTest, AcceptsStatusDataOnly) {
  // FLAGS, untagged OK with codes, EXISTS and RECENT are accepted, and a status text ending in
  // "{1}" is still text.
  EXPECT_TRUE(select_data(
      "* FLAGS (\\Answered \\Seen)\r\n* OK [PERMANENTFLAGS (\\Seen \\*)] ok\r\n* 0 EXISTS\r\n"
      "* 0 RECENT\r\n* OK [UIDVALIDITY 1] ok\r\n* OK [UIDNEXT 1] ok {1}\r\n"));
  // The FETCH fails first, so its line is the one named and the SEARCH after it is never reached.
  auto got = select_data("* 0 EXISTS\r\n* 1 FETCH (UID 3)\r\n* SEARCH 1\r\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Unexpected Response: * 1 FETCH (UID 3)");
}

// A keyword may hold '['; only a fetch item's name opens a section with it.
TEST(ImapParseTest, BracketInKeywordIsAnAtomByte) {
  struct Case {
    std::string_view text;
    std::uint32_t uid; // the UID item that follows the keywords, read as one
  };
  const Case cases[] = {
      {"* 1 FETCH (FLAGS (\\Seen a[b) UID 7)\r\n", 7},
      {"* 1 FETCH (FLAGS ([ a[ [b] x]y) UID 8)\r\n", 8},
      // An item name that takes no section leaves "[a" to an atom of its own and "b]" to the
      // next: the UID stands as a name, and the items do not pair up.
      {"* 1 FETCH (BODYX[a b] NIL UID 9)\r\n", 0},
      {"* 1 FETCH (BODY[HEADER.FIELDS (A B)]<0> NIL body.peek[1] NIL BINARY.SIZE[2] 5 UID 10)\r\n",
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_all(c.text);
    ASSERT_EQ(got.state, ParseOutcome::State::Complete);
    // unreadable_items is expected exactly in the case whose UID stays 0.
    EXPECT_EQ(got.response.unreadable_items, c.uid == 0);
    EXPECT_EQ(got.response.fetched.uid, c.uid);
  }
  auto status = parse_all("* OK [PERMANENTFLAGS (a[b \\*)] ok\r\n");
  ASSERT_EQ(status.state, ParseOutcome::State::Complete);
  EXPECT_EQ(status.response.code, "PERMANENTFLAGS (a[b \\*)");
  EXPECT_EQ(status.response.text, "ok");
}

TEST(ImapFetchTest, KeywordWithBracketAroundTheBody) {
  // A bracketed keyword before or after the body literal leaves the literal's bytes and the UID
  // pairing intact.
  auto data = responses("* 1 FETCH (FLAGS (\\Seen a[b) UID 7 BODY[] {3}\r\nabc)\r\n"
                        "* 2 FETCH (UID 8 BODY[] {2}\r\nxy FLAGS (a[b \\Seen))\r\n");
  ASSERT_EQ(data.size(), 2u);
  auto got = fetched_messages(data);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].uid, 7u);
  EXPECT_EQ((*got)[0].body, "abc");
  EXPECT_EQ((*got)[1].uid, 8u);
  EXPECT_EQ((*got)[1].body, "xy");
}

// announced_literal finds "{n}" or "{n+}" only when it sits right before the line end. Anywhere
// else, or with empty digits or a missing brace, it gives an empty optional rather than an error.
// The largest 64-bit length is accepted.
TEST(ImapLiteralTest, AnnouncedAtTheLineEnd) {
  struct Case {
    std::string_view line;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"* 1 FETCH (X {12}\r\n", 12},
      {"* X {0}\n", 0},
      {"Y {3+}\r\n", 3},
      {"* 1 FETCH (X {12} Y)\r\n", {}},
      {"* X {}\r\n", {}},
      {"* X }\r\n", {}},
      {"* X 12}\r\n", {}},
      {"* X {1\r\n", {}},
      {"{18446744073709551615}\r\n", 18446744073709551615u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = announced_literal(c.line);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // 2^64 does not fit the length, so this is an error and not an empty optional.
  auto too_long = announced_literal("* X {18446744073709551616}\r\n");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "Bye Response: no explanation given");
}

} // namespace
} // namespace vexmoor::mailbox::imap
