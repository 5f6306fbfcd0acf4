#include "mailbox/imap.hpp"

#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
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

// Why the parser stopped short of a whole response.
struct Stop {
  ParseOutcome::State state = ParseOutcome::State::Invalid; // Incomplete or Invalid
  std::size_t literal_end = 0; // Incomplete inside a literal: the offset where it ends
};

constexpr Stop k_incomplete{ParseOutcome::State::Incomplete};
constexpr Stop k_invalid{ParseOutcome::State::Invalid};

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

// A recursive-descent reader over one response: either over a fixed buffer, where running
// out of bytes means the response is incomplete, or over a first line that asks a source
// for the next line or literal when it runs out.
class Parser {
public:
  Parser(std::string_view buffer, std::size_t start) : m_buf(buffer), m_pos(start) {}
  Parser(std::string first, ResponseSource& source)
      : m_buf(), m_pos(0), m_source(&source), m_line(std::move(first)) {
    m_buf = m_line;
  }

  std::size_t pos() const { return m_pos; }

  // The next byte, left in place.
  Parsed<char> peek() {
    if (at_end()) return k_incomplete;
    return m_buf[m_pos];
  }

  Parsed<void> expect(char c) {
    if (at_end()) return k_incomplete;
    if (m_buf[m_pos] != c) return k_invalid;
    ++m_pos;
    return {};
  }

  bool accept(char c) {
    if (!at_end() && m_buf[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }

  Parsed<void> line_end() {
    accept('\r');
    return expect('\n');
  }

  // Bytes up to the end of the line, not including it.
  Parsed<std::string_view> rest_of_line() {
    const std::size_t begin = m_pos;
    while (!at_end() && !is_line_end(m_buf[m_pos])) ++m_pos;
    if (at_end()) return k_incomplete;
    return m_buf.substr(begin, m_pos - begin);
  }

  // A non-empty run of bytes that pass accepts.
  Parsed<std::string_view> word(bool (*accepts)(char)) {
    const std::size_t begin = m_pos;
    while (!at_end() && accepts(m_buf[m_pos])) ++m_pos;
    if (at_end()) return k_incomplete;
    if (m_pos == begin) return k_invalid;
    return m_buf.substr(begin, m_pos - begin);
  }

  Parsed<std::string_view> atom() {
    const std::size_t begin = m_pos;
    bool sectioned = false;
    while (!at_end() && !ends_atom(m_buf[m_pos])) {
      if (m_buf[m_pos] == '[' && !sectioned && opens_section(m_buf.substr(begin, m_pos - begin))) {
        sectioned = true;
        while (!at_end() && m_buf[m_pos] != ']') {
          if (is_line_end(m_buf[m_pos])) return k_invalid;
          ++m_pos;
        }
        if (at_end()) return k_incomplete;
      }
      ++m_pos;
    }
    if (at_end()) return k_incomplete;
    if (m_pos == begin) return k_invalid;
    return m_buf.substr(begin, m_pos - begin);
  }

  Parsed<std::string> quoted() {
    if (auto open = expect('"'); !open) return open.stop();
    std::string out;
    for (;;) {
      if (at_end()) return k_incomplete;
      const char c = m_buf[m_pos++];
      if (c == '"') return out;
      if (is_line_end(c)) return k_invalid;
      if (c == '\\') {
        if (at_end()) return k_incomplete;
        const char escaped = m_buf[m_pos++];
        if (is_line_end(escaped)) return k_invalid;
        out.push_back(escaped);
        continue;
      }
      out.push_back(c);
    }
  }

  Parsed<Value> literal() {
    if (auto open = expect('{'); !open) return open.stop();
    const std::size_t digits = m_pos;
    while (!at_end() && util::is_ascii_digit(m_buf[m_pos])) ++m_pos;
    if (at_end()) return k_incomplete;
    const auto size =
        util::parse_unsigned_decimal<std::size_t>(m_buf.substr(digits, m_pos - digits));
    if (!size) return k_invalid;
    accept('+');
    if (auto close = expect('}'); !close) return close.stop();
    if (auto ended = line_end(); !ended) return ended.stop();
    Value v;
    v.kind = Value::Kind::String;
    if (m_source) {
      // No token spans a literal: the line so far is done with.
      m_line.clear();
      m_buf = m_line;
      m_pos = 0;
      if (!m_source->read_literal(*size, v)) return source_dry();
      return v;
    }
    if (*size > std::numeric_limits<std::size_t>::max() - m_pos) return k_invalid;
    if (m_buf.size() - m_pos < *size) return Stop{ParseOutcome::State::Incomplete, m_pos + *size};
    v.text = std::string(m_buf.substr(m_pos, *size));
    m_pos += *size;
    return v;
  }

  Parsed<Value> value(int depth) {
    auto next = peek();
    if (!next) return next.stop();
    Value v;
    if (*next == '(') {
      if (depth > 64) return k_invalid;
      auto items = list(depth + 1);
      if (!items) return items.stop();
      v.kind = Value::Kind::List;
      v.items = std::move(*items);
    } else if (*next == '"') {
      auto text = quoted();
      if (!text) return text.stop();
      v.kind = Value::Kind::String;
      v.text = std::move(*text);
    } else if (*next == '{') {
      return literal();
    } else {
      auto text = atom();
      if (!text) return text.stop();
      v.kind = Value::Kind::Atom;
      v.text = std::string(*text);
    }
    return v;
  }

  Parsed<std::vector<Value>> list(int depth) {
    if (auto open = expect('('); !open) return open.stop();
    std::vector<Value> items;
    if (accept(')')) return items;
    for (;;) {
      auto item = value(depth);
      if (!item) return item.stop();
      items.push_back(std::move(*item));
      if (accept(')')) return items;
      if (auto blank = expect(' '); !blank) return blank.stop();
    }
  }

  // Values separated by blanks up to the end of the line, each handed to take.
  template <typename Take>
  Parsed<void> values_to_line_end(Take&& take) {
    for (;;) {
      auto next = peek();
      if (!next) return next.stop();
      if (is_line_end(*next)) return {};
      auto item = value(0);
      if (!item) return item.stop();
      take(std::move(*item));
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
      for (; !at_end() && m_buf[m_pos] != ']'; ++m_pos) {
        if (is_line_end(m_buf[m_pos])) return k_invalid;
      }
      if (at_end()) return k_incomplete;
      r.code = std::string(m_buf.substr(begin, m_pos - begin));
      ++m_pos;
      accept(' ');
    }
    auto text = rest_of_line();
    if (!text) return text.stop();
    r.text = std::string(*text);
    return {};
  }

  // [SP values] to the end of the line, each value handed to take.
  template <typename Take>
  Parsed<void> optional_values(Take&& take) {
    auto next = peek();
    if (!next) return next.stop();
    if (is_line_end(*next)) return {};
    if (auto blank = expect(' '); !blank) return blank.stop();
    return values_to_line_end(take);
  }

private:
  bool at_end() { return m_pos >= m_buf.size() && !more(); }

  // Takes the next line from the source; false when there is none.
  bool more() {
    if (!m_source || m_dry) return false;
    if (!m_source->read_line(m_line)) {
      m_dry = true;
      return false;
    }
    m_buf = m_line;
    return m_pos < m_buf.size();
  }

  Stop source_dry() {
    m_dry = true;
    return k_incomplete;
  }

  std::string_view m_buf;
  std::size_t m_pos;
  ResponseSource* m_source = nullptr;
  std::string m_line; // with a source: the line being parsed
  bool m_dry = false;
};

std::optional<Status> status_of(std::string_view word) {
  if (util::equals_ignoring_ascii_case(word, "OK")) return Status::Ok;
  if (util::equals_ignoring_ascii_case(word, "NO")) return Status::No;
  if (util::equals_ignoring_ascii_case(word, "BAD")) return Status::Bad;
  if (util::equals_ignoring_ascii_case(word, "BYE")) return Status::Bye;
  if (util::equals_ignoring_ascii_case(word, "PREAUTH")) return Status::Preauth;
  return std::nullopt;
}

// A taker of values that appends them to values.
auto collect_into(std::vector<Value>& values) {
  return [&values](Value&& value) { values.push_back(std::move(value)); };
}

// What follows "* ": numbered data ("12 EXISTS", "3 FETCH (...)"), a status, or other data.
Parsed<void> parse_untagged(Parser& p, Response& r) {
  auto first = p.atom();
  if (!first) return first.stop();
  if (auto n = parse_u32(*first)) {
    r.number = n;
    if (auto blank = p.expect(' '); !blank) return blank.stop();
    auto name = p.atom();
    if (!name) return name.stop();
    r.name = util::ascii_uppercase(*name);
    if (r.name != "FETCH") return p.optional_values(collect_into(r.values));
    if (auto blank = p.expect(' '); !blank) return blank.stop();
    auto items = p.value(0);
    if (!items) return items.stop();
    if (items->kind != Value::Kind::List) return k_invalid;
    r.values.push_back(std::move(*items));
    return {};
  }
  r.name = util::ascii_uppercase(*first);
  if (auto status = status_of(*first)) {
    r.status = status;
    return p.resp_text(r);
  }
  if (r.name == "SEARCH") {
    // Each value is turned into its UID and dropped at once, not kept as a Value.
    r.uids.emplace();
    return p.optional_values([&r](Value&& value) {
      auto uid = value.kind == Value::Kind::Atom ? parse_u32(value.text) : std::nullopt;
      if (!uid) r.uids.reset();
      else if (r.uids) r.uids->push_back(*uid);
    });
  }
  return p.optional_values(collect_into(r.values));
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

std::string first_line_of(std::string_view buffer, std::size_t start) {
  std::string_view line = buffer.substr(start);
  line = line.substr(0, std::min(line.find_first_of("\r\n"), k_shown_line));
  return util::to_utf8_lossy(line);
}

util::Error unparsable_data() { return util::Error("Unable to parse status response"); }

bool is_nil(const Value& v) {
  return v.kind == Value::Kind::Atom && util::equals_ignoring_ascii_case(v.text, "NIL");
}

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

ParseOutcome parse_response(std::string_view buffer, std::size_t start) {
  ParseOutcome outcome;
  Parser p(buffer, start);
  if (auto parsed = parse_line(p, outcome.response); !parsed) {
    outcome.state = parsed.stop().state;
    outcome.literal_end = parsed.stop().literal_end;
    outcome.response = Response();
    return outcome;
  }
  outcome.response.first_line = first_line_of(buffer, start);
  outcome.state = ParseOutcome::State::Complete;
  outcome.end = p.pos();
  return outcome;
}

ParseOutcome read_response(std::string first, ResponseSource& source) {
  ParseOutcome outcome;
  std::string first_line = first_line_of(first, 0);
  Parser p(std::move(first), source);
  if (auto parsed = parse_line(p, outcome.response); !parsed) {
    outcome.state = parsed.stop().state;
    outcome.response = Response();
    return outcome;
  }
  outcome.response.first_line = std::move(first_line);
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

util::Error unparsable_response_error() {
  return util::Error("Bye Response: no explanation given");
}

util::Result<void> check_select_data(const std::vector<Response>& data) {
  for (const Response& r : data) {
    if (is_news(r)) continue;
    if (r.kind == Response::Kind::Untagged && !r.number && r.name == "LIST") continue;
    return unexpected_response(r);
  }
  return {};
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
  std::vector<Value>& items = r.values.front().items;
  if (items.size() % 2 != 0) return unparsable_data();
  FetchedMessage message;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    if (items[i].kind != Value::Kind::Atom) return unparsable_data();
    const std::string name = util::ascii_uppercase(items[i].text);
    Value& value = items[i + 1];
    if (name == "UID") {
      auto uid = value.kind == Value::Kind::Atom ? parse_u32(value.text) : std::nullopt;
      if (!uid) return unparsable_data();
      message.uid = *uid;
    } else if (name == "RFC822" || name == "BODY[]") {
      if (is_nil(value) || value.kind == Value::Kind::Dropped) continue;
      if (value.kind != Value::Kind::String) return unparsable_data();
      if (!message.body) message.body = std::move(value.text);
    }
  }
  return std::optional<FetchedMessage>(std::move(message));
}

} // namespace vexmoor::mailbox::imap
