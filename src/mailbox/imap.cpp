#include "mailbox/imap.hpp"

#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

namespace vexmoor::mailbox::imap {

namespace {

constexpr std::size_t k_shown_line = 200;

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  return util::parse_unsigned_decimal<std::uint32_t>(text);
}

// Bytes that end an atom. '[' is an atom byte like any other (a keyword may hold it); only
// after the name of a fetch item does it open a section.
bool ends_atom(char c) {
  return c == ' ' || c == '(' || c == ')' || c == '{' || c == '"' || c == '\r' || c == '\n';
}

// Fetch items whose name is followed by a section in brackets, which may hold blanks.
bool opens_section(std::string_view name) {
  constexpr std::array<std::string_view, 5> names = {"BODY", "BODY.PEEK", "BINARY", "BINARY.PEEK",
                                                     "BINARY.SIZE"};
  return std::any_of(names.begin(), names.end(), [name](std::string_view known) {
    return util::equals_ignoring_ascii_case(name, known);
  });
}

bool is_tag_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return false;
  return c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' && c != '\\' &&
         c != '+';
}

// The first byte of a line's end: CR LF, or a lone LF.
bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// line up to its line end, at most k_shown_line bytes, as UTF-8.
std::string first_line_of(std::string_view line) {
  line = line.substr(0, std::min(line.find_first_of("\r\n"), k_shown_line));
  return util::to_utf8_lossy(line);
}

// A list nested deeper than this is refused: the parser recurses once a level, and the server
// must not choose how deep its stack goes.
constexpr int k_max_nesting = 64;

// Why the parser stopped short of a whole response: Incomplete or Invalid.
using Stop = ParseOutcome::State;

constexpr Stop k_incomplete = ParseOutcome::State::Incomplete;
constexpr Stop k_invalid = ParseOutcome::State::Invalid;

// What one step of the parser read, or the Stop that ends the parse: util::Result's shape
// with a Stop in place of an Error, as running out of bytes is no error but the common case
// while a reply arrives.
template <typename T>
class [[nodiscard]] Parsed {
public:
  Parsed(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
  Parsed(Stop stop) : m_v(std::in_place_index<1>, stop) {}
  explicit operator bool() const { return m_v.index() == 0; }
  T& operator*() { return std::get<0>(m_v); }
  T* operator->() { return &std::get<0>(m_v); }
  Stop stop() const { return std::get<1>(m_v); }

private:
  std::variant<T, Stop> m_v;
};

template <>
class [[nodiscard]] Parsed<void> {
public:
  Parsed() = default;
  Parsed(Stop stop) : m_stop(stop) {}
  explicit operator bool() const { return !m_stop; }
  Stop stop() const { return *m_stop; }

private:
  std::optional<Stop> m_stop;
};

// Whether a value starting with c is an atom (numbers and NIL included) rather than a list,
// a quoted string or a literal.
bool starts_atom(char c) { return c != '(' && c != '"' && c != '{'; }

// A recursive-descent reader over one response that asks its source for the next line or
// literal when it runs out. Values are checked as they are read and kept only by the caller
// that wants them: nothing is built for a value that nobody reads.
class Parser {
public:
  Parser(std::string first, ResponseSource& source) : m_source(source), m_line(std::move(first)) {}

  // The first line of the response, shortened, for messages.
  std::string first_line() const { return m_first_line ? *m_first_line : first_line_of(m_line); }

  // The next byte, left in place.
  Parsed<char> peek() {
    if (at_end()) return k_incomplete;
    return m_line[m_pos];
  }

  Parsed<void> expect(char c) {
    if (at_end()) return k_incomplete;
    if (m_line[m_pos] != c) return k_invalid;
    ++m_pos;
    return {};
  }

  bool accept(char c) {
    if (!at_end() && m_line[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }

  Parsed<void> line_end() {
    accept('\r');
    return expect('\n');
  }

  // Bytes up to the end of the line, not including it; valid until the parser reads on.
  Parsed<std::string_view> rest_of_line() {
    const std::size_t begin = m_pos;
    while (!at_end() && !is_line_end(m_line[m_pos])) ++m_pos;
    if (at_end()) return k_incomplete;
    return view(begin);
  }

  // A non-empty run of bytes that pass accepts; valid until the parser reads on.
  Parsed<std::string_view> word(bool (*accepts)(char)) {
    const std::size_t begin = m_pos;
    while (!at_end() && accepts(m_line[m_pos])) ++m_pos;
    if (at_end()) return k_incomplete;
    if (m_pos == begin) return k_invalid;
    return view(begin);
  }

  // Valid until the parser reads on.
  Parsed<std::string_view> atom() {
    const std::size_t begin = m_pos;
    bool sectioned = false;
    while (!at_end() && !ends_atom(m_line[m_pos])) {
      if (m_line[m_pos] == '[' && !sectioned && opens_section(view(begin))) {
        sectioned = true;
        while (!at_end() && m_line[m_pos] != ']') {
          if (is_line_end(m_line[m_pos])) return k_invalid;
          ++m_pos;
        }
        if (at_end()) return k_incomplete;
      }
      ++m_pos;
    }
    if (at_end()) return k_incomplete;
    if (m_pos == begin) return k_invalid;
    return view(begin);
  }

  // A quoted string, its bytes unescaped into out, or read past when out is null.
  Parsed<void> quoted(std::string* out) {
    if (auto open = expect('"'); !open) return open.stop();
    for (;;) {
      if (at_end()) return k_incomplete;
      const char c = m_line[m_pos++];
      if (c == '"') return {};
      if (is_line_end(c)) return k_invalid;
      if (c == '\\') {
        if (at_end()) return k_incomplete;
        const char escaped = m_line[m_pos++];
        if (is_line_end(escaped)) return k_invalid;
        if (out) out->push_back(escaped);
        continue;
      }
      if (out) out->push_back(c);
    }
  }

  // A literal into text: Kept, or Skipped when the source keeps none that large.
  Parsed<ResponseSource::Literal> kept_literal(std::string& text) {
    auto size = literal_size();
    if (!size) return size.stop();
    const auto read = m_source.read_literal(*size, text);
    if (read == ResponseSource::Literal::Unread) return source_dry();
    return read;
  }

  // A literal read past.
  Parsed<void> skipped_literal() {
    auto size = literal_size();
    if (!size) return size.stop();
    if (!m_source.skip_literal(*size)) return source_dry();
    return {};
  }

  // Any value read past, at nesting depth depth.
  Parsed<void> skip_value(int depth) {
    auto next = peek();
    if (!next) return next.stop();
    switch (*next) {
    case '(':
      if (depth > k_max_nesting) return k_invalid;
      return list([this, depth] { return skip_value(depth + 1); });
    case '"': return quoted(nullptr);
    case '{': return skipped_literal();
    default: break;
    }
    auto text = atom();
    if (!text) return text.stop();
    return {};
  }

  // A parenthesised list whose members item reads, one a call.
  template <typename Item>
  Parsed<void> list(Item&& item) {
    if (auto open = expect('('); !open) return open.stop();
    if (accept(')')) return {};
    for (;;) {
      if (auto read = item(); !read) return read.stop();
      if (accept(')')) return {};
      if (auto blank = expect(' '); !blank) return blank.stop();
    }
  }

  // [SP values] to the end of the line, each value read by one call of item.
  template <typename Item>
  Parsed<void> optional_values(Item&& item) {
    auto next = peek();
    if (!next) return next.stop();
    if (is_line_end(*next)) return {};
    if (auto blank = expect(' '); !blank) return blank.stop();
    for (;;) {
      next = peek();
      if (!next) return next.stop();
      if (is_line_end(*next)) return {};
      if (auto read = item(); !read) return read.stop();
      next = peek();
      if (!next) return next.stop();
      if (is_line_end(*next)) return {};
      if (auto blank = expect(' '); !blank) return blank.stop();
    }
  }

  // [SP] ["[" code "]" [SP]] text
  Parsed<void> resp_text(Response& r) {
    accept(' ');
    if (accept('[')) {
      const std::size_t begin = m_pos;
      for (; !at_end() && m_line[m_pos] != ']'; ++m_pos) {
        if (is_line_end(m_line[m_pos])) return k_invalid;
      }
      if (at_end()) return k_incomplete;
      r.code = std::string(view(begin));
      ++m_pos;
      accept(' ');
    }
    auto text = rest_of_line();
    if (!text) return text.stop();
    r.text = std::string(*text);
    return {};
  }

private:
  std::string_view view(std::size_t begin) const {
    return std::string_view(m_line).substr(begin, m_pos - begin);
  }

  // "{n}" or "{n+}" and the line end after it: n. The literal's bytes come next from the
  // source; no token spans a literal, so the line so far is done with.
  Parsed<std::size_t> literal_size() {
    if (auto open = expect('{'); !open) return open.stop();
    const std::size_t digits = m_pos;
    while (!at_end() && util::is_ascii_digit(m_line[m_pos])) ++m_pos;
    if (at_end()) return k_incomplete;
    const auto size = util::parse_unsigned_decimal<std::size_t>(view(digits));
    if (!size) return k_invalid;
    accept('+');
    if (auto close = expect('}'); !close) return close.stop();
    if (auto ended = line_end(); !ended) return ended.stop();
    if (!m_first_line) m_first_line = first_line_of(m_line);
    m_line.clear();
    m_pos = 0;
    return *size;
  }

  bool at_end() { return m_pos >= m_line.size() && !more(); }

  // Takes the next line, or piece of one, from the source; false when there is none.
  bool more() {
    if (m_dry) return false;
    if (!m_source.read_line(m_line)) {
      m_dry = true;
      return false;
    }
    return m_pos < m_line.size();
  }

  Stop source_dry() {
    m_dry = true;
    return k_incomplete;
  }

  ResponseSource& m_source;
  std::string m_line; // the line being parsed, from its start or from the last literal on
  std::size_t m_pos = 0;
  bool m_dry = false;
  std::optional<std::string> m_first_line; // once a literal has ended it
};

std::optional<Status> status_of(std::string_view word) {
  if (util::equals_ignoring_ascii_case(word, "OK")) return Status::Ok;
  if (util::equals_ignoring_ascii_case(word, "NO")) return Status::No;
  if (util::equals_ignoring_ascii_case(word, "BAD")) return Status::Bad;
  if (util::equals_ignoring_ascii_case(word, "BYE")) return Status::Bye;
  if (util::equals_ignoring_ascii_case(word, "PREAUTH")) return Status::Preauth;
  return std::nullopt;
}

// One value of a SEARCH response: a UID, or anything else, which spoils the response's UIDs.
Parsed<void> search_uid(Parser& p, Response& r) {
  auto next = p.peek();
  if (!next) return next.stop();
  if (!starts_atom(*next)) {
    r.uids.reset();
    return p.skip_value(0);
  }
  auto text = p.atom();
  if (!text) return text.stop();
  const auto uid = parse_u32(*text);
  if (!uid) r.uids.reset();
  else if (r.uids) r.uids->push_back(*uid);
  return {};
}

// The FETCH items that the client reads.
enum class FetchItem { Uid, Body, Other };

// The name of a FETCH item; unreadable_items when it is no atom.
Parsed<FetchItem> fetch_item_name(Parser& p, Response& r) {
  auto next = p.peek();
  if (!next) return next.stop();
  if (!starts_atom(*next)) {
    r.unreadable_items = true;
    if (auto skipped = p.skip_value(1); !skipped) return skipped.stop();
    return FetchItem::Other;
  }
  auto name = p.atom();
  if (!name) return name.stop();
  if (util::equals_ignoring_ascii_case(*name, "UID")) return FetchItem::Uid;
  if (util::equals_ignoring_ascii_case(*name, "RFC822") ||
      util::equals_ignoring_ascii_case(*name, "BODY[]"))
    return FetchItem::Body;
  return FetchItem::Other;
}

// The value of a FETCH item, folded into r.fetched: the UID, and the first body that is not
// NIL and was kept. A later body is read past.
Parsed<void> fetch_item_value(Parser& p, Response& r, FetchItem item) {
  if (item == FetchItem::Other) return p.skip_value(1);
  auto next = p.peek();
  if (!next) return next.stop();
  if (starts_atom(*next)) {
    auto text = p.atom();
    if (!text) return text.stop();
    if (item == FetchItem::Uid) {
      const auto uid = parse_u32(*text);
      if (uid) r.fetched.uid = *uid;
      else r.unreadable_items = true;
    } else if (!util::equals_ignoring_ascii_case(*text, "NIL")) {
      r.unreadable_items = true;
    }
    return {};
  }
  const bool wanted = item == FetchItem::Body && !r.fetched.body;
  if (*next == '(' || item == FetchItem::Uid) {
    r.unreadable_items = true;
    return p.skip_value(1);
  }
  if (!wanted) return p.skip_value(1);
  std::string body;
  if (*next == '"') {
    if (auto read = p.quoted(&body); !read) return read.stop();
  } else {
    auto read = p.kept_literal(body);
    if (!read) return read.stop();
    if (*read == ResponseSource::Literal::Skipped) return {};
  }
  r.fetched.body = std::move(body);
  return {};
}

// "(" items ")" of a FETCH response, read as name and value pairs.
Parsed<void> fetch_items(Parser& p, Response& r) {
  auto next = p.peek();
  if (!next) return next.stop();
  if (*next != '(') {
    // Read whole first: a value cut short is an incomplete response rather than a bad one.
    if (auto skipped = p.skip_value(0); !skipped) return skipped.stop();
    return k_invalid;
  }
  std::size_t count = 0;
  FetchItem item = FetchItem::Other;
  auto read = p.list([&]() -> Parsed<void> {
    if (count++ % 2 != 0) return fetch_item_value(p, r, item);
    auto name = fetch_item_name(p, r);
    if (!name) return name.stop();
    item = *name;
    return {};
  });
  if (!read) return read;
  if (count % 2 != 0) r.unreadable_items = true;
  return {};
}

// What follows "* ": numbered data ("12 EXISTS", "3 FETCH (...)"), a status, or other data.
Parsed<void> parse_untagged(Parser& p, Response& r) {
  const auto skip = [&p] { return p.skip_value(0); };
  auto first = p.atom();
  if (!first) return first.stop();
  if (auto n = parse_u32(*first)) {
    r.number = n;
    if (auto blank = p.expect(' '); !blank) return blank.stop();
    auto name = p.atom();
    if (!name) return name.stop();
    r.name = util::ascii_uppercase(*name);
    if (r.name != "FETCH") return p.optional_values(skip);
    if (auto blank = p.expect(' '); !blank) return blank.stop();
    return fetch_items(p, r);
  }
  r.name = util::ascii_uppercase(*first);
  if (auto status = status_of(*first)) {
    r.status = status;
    return p.resp_text(r);
  }
  if (r.name == "SEARCH") {
    r.uids.emplace();
    return p.optional_values([&p, &r] { return search_uid(p, r); });
  }
  return p.optional_values(skip);
}

Parsed<void> parse_continuation(Parser& p, Response& r) {
  auto next = p.peek();
  if (!next) return next.stop();
  if (is_line_end(*next)) return {};
  p.accept(' ');
  auto text = p.rest_of_line();
  if (!text) return text.stop();
  r.text = std::string(*text);
  return {};
}

Parsed<void> parse_tagged(Parser& p, Response& r) {
  auto tag = p.word(is_tag_char);
  if (!tag) return tag.stop();
  r.tag = std::string(*tag);
  if (auto blank = p.expect(' '); !blank) return blank.stop();
  auto word = p.word(util::is_ascii_letter);
  if (!word) return word.stop();
  r.status = status_of(*word);
  if (!r.status) return k_invalid;
  r.name = util::ascii_uppercase(*word);
  auto next = p.peek();
  if (!next) return next.stop();
  if (is_line_end(*next)) return {};
  return p.resp_text(r);
}

Parsed<void> parse_line(Parser& p, Response& r) {
  Parsed<void> body;
  if (p.accept('*')) {
    if (auto blank = p.expect(' '); !blank) return blank.stop();
    r.kind = Response::Kind::Untagged;
    body = parse_untagged(p, r);
  } else if (p.accept('+')) {
    r.kind = Response::Kind::Continuation;
    body = parse_continuation(p, r);
  } else {
    r.kind = Response::Kind::Tagged;
    body = parse_tagged(p, r);
  }
  if (!body) return body;
  return p.line_end();
}

util::Error unparsable_data() { return util::Error("Unable to parse status response"); }

bool is_news(const Response& r) {
  if (r.kind != Response::Kind::Untagged) return false;
  if (r.status) return true;
  if (r.number) return r.name == "EXISTS" || r.name == "RECENT" || r.name == "EXPUNGE";
  return r.name == "FLAGS" || r.name == "CAPABILITY";
}

} // namespace

std::string tag_for(std::uint32_t counter) { return fmt::format("a{}", counter); }

std::string command_line(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 3);
  line.append(tag);
  line.push_back(' ');
  line.append(text);
  line.append("\r\n");
  return line;
}

util::Result<std::string> quote(std::string_view value, std::string_view argument,
                                std::string_view command) {
  for (char c : value) {
    if (c == '\r' || c == '\n') {
      return util::Error(fmt::format("Invalid character {} in argument '{}' of command '{}'",
                                     c == '\r' ? "'\\r'" : "'\\n'", argument, command));
    }
  }
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

ParseOutcome read_response(std::string first, ResponseSource& source) {
  ParseOutcome outcome;
  Parser p(std::move(first), source);
  if (auto parsed = parse_line(p, outcome.response); !parsed) {
    outcome.state = parsed.stop();
    outcome.response = Response();
    return outcome;
  }
  outcome.response.first_line = p.first_line();
  outcome.state = ParseOutcome::State::Complete;
  return outcome;
}

bool is_status_line(std::string_view line) {
  if (!line.starts_with("* ")) return false;
  line.remove_prefix(2);
  const std::size_t word = line.find_first_of(" \r\n");
  return word != std::string_view::npos && status_of(line.substr(0, word));
}

util::Result<std::optional<std::size_t>> announced_literal(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.ends_with('}')) return std::optional<std::size_t>();
  line.remove_suffix(1);
  if (line.ends_with('+')) line.remove_suffix(1);
  const std::size_t open = line.find_last_not_of("0123456789");
  if (open == std::string_view::npos || line[open] != '{' || open + 1 == line.size())
    return std::optional<std::size_t>();
  auto size = util::parse_unsigned_decimal<std::size_t>(line.substr(open + 1));
  if (!size) return unparsable_response_error();
  return std::optional<std::size_t>(*size);
}

util::Error unexpected_response(const Response& response) {
  return util::Error(fmt::format("Unexpected Response: {}", response.first_line));
}

util::Result<void> check_completion(const Response& tagged, std::string_view expected_tag) {
  if (tagged.tag != expected_tag) {
    return util::Error(
        fmt::format("Tag Mismatch: expected tag {} but got {}", expected_tag, tagged.tag));
  }
  const std::string_view text =
      tagged.text.empty() ? std::string_view("no explanation given") : tagged.text;
  switch (tagged.status.value_or(Status::Preauth)) {
  case Status::Ok: return {};
  case Status::No: return util::Error(fmt::format("No Response: {}", util::to_utf8_lossy(text)));
  case Status::Bad: return util::Error(fmt::format("Bad Response: {}", util::to_utf8_lossy(text)));
  case Status::Bye: return util::Error(fmt::format("Bye Response: {}", util::to_utf8_lossy(text)));
  case Status::Preauth: break;
  }
  return unparsable_data();
}

// What the client reports for a response it cannot parse at all, as though the server had
// hung up without a word: the session cannot go on after it either way.
util::Error unparsable_response_error() {
  return util::Error("Bye Response: no explanation given");
}

util::Result<void> check_select_data(const Response& r) {
  if (is_news(r)) return {};
  if (r.kind == Response::Kind::Untagged && !r.number && r.name == "LIST") return {};
  return unexpected_response(r);
}

util::Result<void> add_search_uids(const Response& r, std::vector<std::uint32_t>& uids) {
  const bool is_search = r.kind == Response::Kind::Untagged && !r.number && r.name == "SEARCH";
  if (!is_search) {
    // A flag change of another message is news too while searching.
    if (is_news(r) || (r.number && r.name == "FETCH")) return {};
    return unexpected_response(r);
  }
  if (!r.uids) return unparsable_data();
  uids.insert(uids.end(), r.uids->begin(), r.uids->end());
  return {};
}

util::Result<std::optional<FetchedMessage>> fetched_message(Response& r) {
  if (!(r.kind == Response::Kind::Untagged && r.number && r.name == "FETCH")) {
    if (is_news(r)) return std::optional<FetchedMessage>();
    return unexpected_response(r);
  }
  if (r.unreadable_items) return unparsable_data();
  return std::optional<FetchedMessage>(std::move(r.fetched));
}

std::vector<std::uint32_t> ascending_unique(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

} // namespace vexmoor::mailbox::imap
