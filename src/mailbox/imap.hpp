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

// One value of response data: an atom (numbers and NIL included), a string (quoted or
// literal), a parenthesised list, or a literal too large to keep, read past unseen.
struct Value {
  enum class Kind { Atom, String, List, Dropped };
  Kind kind = Kind::Atom;
  std::string text;         // atom or string bytes
  std::vector<Value> items; // list members
};

// One whole response, literals included.
struct Response {
  enum class Kind { Tagged, Untagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;                     // tagged only
  std::optional<std::uint32_t> number; // "* 12 EXISTS": 12
  std::string name;                    // upper case: "OK", "SEARCH", "FETCH", "EXISTS", ...
  std::optional<Status> status;        // status responses, tagged or not
  std::string code;                    // status responses: what stood in "[...]"
  std::string text;                    // status responses and continuations
  std::vector<Value> values;           // the data after the name (not for SEARCH)
  // Unnumbered SEARCH responses: the UIDs in the order written, kept as numbers because one
  // response can name every message of the folder; nothing when a value is not a UID.
  std::optional<std::vector<std::uint32_t>> uids;
  std::string first_line; // its first line, shortened, for messages
};

struct ParseOutcome {
  enum class State { Complete, Incomplete, Invalid };
  State state = State::Invalid;
  Response response;   // when Complete
  std::size_t end = 0; // when Complete: the offset just past the response
  // When Incomplete: a literal runs to this offset; 0 when only the line is unfinished.
  std::size_t literal_end = 0;
};

// Parses the response that starts at offset start of buffer.
ParseOutcome parse_response(std::string_view buffer, std::size_t start);

// Where the rest of a response comes from when it is read off a connection.
class ResponseSource {
public:
  virtual ~ResponseSource() = default;
  // Appends the next line, its line end included, to line; false when there is none.
  virtual bool read_line(std::string& line) = 0;
  // The n bytes of a literal into value (kind String), or read past and value marked
  // Dropped; false when they could not be read.
  virtual bool read_literal(std::size_t n, Value& value) = 0;
};

// Reads the response whose first line, line end included, is first: further lines and
// literals are taken from source as the parser reaches them, so each byte is looked at
// once. Incomplete when source ran dry; end is not set.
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

// The reply data of SELECT: status data, FLAGS, EXISTS, RECENT and unsolicited news pass;
// anything else gives "Unexpected Response: {}".
util::Result<void> check_select_data(const std::vector<Response>& data);

// One untagged response of a SEARCH reply: the UIDs of a SEARCH response appended to uids;
// unsolicited news and FETCH responses pass; "Unable to parse status response" for a value
// that is not a UID, "Unexpected Response: {}" for anything else.
util::Result<void> add_search_uids(const Response& response, std::vector<std::uint32_t>& uids);

// One untagged response of a FETCH reply: the message of a FETCH response (its body moved
// out of response), nothing for unsolicited news, "Unexpected Response: {}" otherwise.
util::Result<std::optional<FetchedMessage>> fetched_message(Response& response);

// "Unexpected Response: {}" with the response's first line.
util::Error unexpected_response(const Response& response);

} // namespace vexmoor::mailbox::imap
