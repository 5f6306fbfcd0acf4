#pragma once

// The IMAP wire form without any I/O: command lines, quoting, and reading the
// responses of a reply from bytes.

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::mailbox {

// One untagged FETCH response of a UID FETCH reply.
struct FetchedMessage {
  std::uint32_t uid = 0; // 0 when the response carried no UID item
  // The first RFC822 or BODY[] item that is not NIL and was not too large to keep; none
  // when the response has neither.
  std::optional<std::string> body;
};

} // namespace vexmoor::mailbox

namespace vexmoor::mailbox::imap {

// "a" and the counter: "a1", "a2", ...
std::string tag_for(std::uint32_t counter);

// The line for one command: tag, a blank, the text, CR LF.
std::string command_line(std::string_view tag, std::string_view text);

// value as an IMAP quoted string: backslashes doubled, double quotes escaped, enclosed in
// double quotes. A CR or LF fails with "Invalid character '\r' in argument '{}' of command
// '{}'" (or '\n'); every other byte, control or not, passes.
util::Result<std::string> quote(std::string_view value, std::string_view argument,
                                std::string_view command);

enum class Status { Ok, No, Bad, Bye, Preauth };

// One whole response, literals included. Its values are read and checked but not kept: only
// what the client reads of them is, SEARCH's UIDs and a FETCH response's UID and body.
struct Response {
  enum class Kind { Tagged, Untagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;                     // tagged only
  std::optional<std::uint32_t> number; // "* 12 EXISTS": 12
  std::string name;                    // upper case: "OK", "SEARCH", "FETCH", "EXISTS", ...
  std::optional<Status> status;        // status responses, tagged or not
  std::string code;                    // status responses: what stood in "[...]"
  std::string text;                    // status responses and continuations
  // Unnumbered SEARCH responses: the UIDs in the order written, kept as numbers because one
  // response can name every message of the folder; nothing when a value is not a UID.
  std::optional<std::vector<std::uint32_t>> uids;
  // FETCH responses: the last UID item and the first body as FetchedMessage describes it.
  FetchedMessage fetched;
  // FETCH responses whose items cannot be read as name and value pairs: an odd count, a name
  // that is not an atom, a UID that is not a number, a body neither NIL nor a string.
  bool unreadable_items = false;
  std::string first_line; // its first line, shortened, for messages
};

struct ParseOutcome {
  enum class State { Complete, Incomplete, Invalid };
  State state = State::Invalid;
  Response response; // when Complete
};

// Where the lines and literals of a response come from.
class ResponseSource {
public:
  enum class Literal { Kept, Skipped, Unread };

  virtual ~ResponseSource() = default;
  // Appends the next line, or the next piece of it, its line end included once reached;
  // false when there is none.
  virtual bool read_line(std::string& line) = 0;
  // Sets text to the n bytes of a literal that the response keeps (Kept), or reads past them
  // when the source keeps no literal that large (Skipped); Unread when they could not be
  // read.
  virtual Literal read_literal(std::size_t n, std::string& text) = 0;
  // Reads past the n bytes of a literal that nothing reads; false when they could not be.
  virtual bool skip_literal(std::size_t n) = 0;
};

// Reads the response whose first line, or the start of it, is first: further lines and
// literals are taken from source as the parser reaches them, so each byte is looked at once.
// Incomplete when source ran dry.
ParseOutcome read_response(std::string first, ResponseSource& source);

// Whether line, the first line of an untagged response, is a status response ("* OK",
// "* NO", "* BAD", "* BYE" or "* PREAUTH", any case, then a blank or the line end), whose
// text runs to the end of its line whatever it ends with.
bool is_status_line(std::string_view line);

// The length of the literal that line announces just before its line end ("{n}" or
// "{n+}"); nothing when it announces none. A length that does not fit is unparsable.
util::Result<std::optional<std::size_t>> announced_literal(std::string_view line);

// The outcome of a command from its tagged response: success for OK; "No Response: {}",
// "Bad Response: {}", "Bye Response: {}" with the text or "no explanation given";
// "Unable to parse status response" for PREAUTH; a tag-mismatch error for a foreign tag.
util::Result<void> check_completion(const Response& tagged, std::string_view expected_tag);

// The error for a response that could not be parsed at all.
util::Error unparsable_response_error();

// One untagged response of a SELECT reply: status data, FLAGS, EXISTS, RECENT and unsolicited
// news pass; anything else gives "Unexpected Response: {}".
util::Result<void> check_select_data(const Response& response);

// One untagged response of a SEARCH reply: the UIDs of a SEARCH response appended to uids;
// unsolicited news and FETCH responses pass; "Unable to parse status response" for a value
// that is not a UID, "Unexpected Response: {}" for anything else.
util::Result<void> add_search_uids(const Response& response, std::vector<std::uint32_t>& uids);

// One untagged response of a FETCH reply: the message of a FETCH response (its body moved
// out of response), nothing for unsolicited news, "Unexpected Response: {}" otherwise.
util::Result<std::optional<FetchedMessage>> fetched_message(Response& response);

// "Unexpected Response: {}" with the response's first line.
util::Error unexpected_response(const Response& response);

// uids ascending, each once. Sorted, not hashed: a reply naming every message of a large
// folder stays four bytes a UID.
std::vector<std::uint32_t> ascending_unique(std::vector<std::uint32_t> uids);

} // namespace vexmoor::mailbox::imap
