#include "mailbox/imap.hpp"

#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

namespace vexmoor::mailbox::imap {

namespace {

constexpr std::size_t k_shown_line = 200;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), to_upper);
  return out;
}

bool equals_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return to_upper(x) == to_upper(y); });
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Bytes that end an atom; '[' opens a section that runs to its ']'.
bool ends_atom(char c) {
  return c == ' ' || c == '(' || c == ')' || c == '{' || c == '"' || c == '\r' || c == '\n';
}

bool is_tag_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return false;
  return c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' && c != '\\' &&
         c != '+';
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Incomplete {
  std::size_t literal_end = 0;
};
struct Invalid {};

// A recursive-descent reader over one response; signals by exception inside this file only.
class Parser {
public:
  Parser(std::string_view buffer, std::size_t start) : m_buf(buffer), m_pos(start) {}

  std::size_t pos() const { return m_pos; }

  bool at_end() const { return m_pos >= m_buf.size(); }
  char peek() const {
    if (at_end()) throw Incomplete{};
    return m_buf[m_pos];
  }

  void expect(char c) {
    if (peek() != c) throw Invalid{};
    ++m_pos;
  }

  bool accept(char c) {
    if (!at_end() && m_buf[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }

  // The end of a line: CR LF, or a lone LF.
  bool at_line_end() const {
    if (at_end()) throw Incomplete{};
    const char c = m_buf[m_pos];
    return c == '\n' || c == '\r';
  }
  void line_end() {
    if (accept('\r')) {
      expect('\n');
      return;
    }
    expect('\n');
  }

  // Bytes up to the end of the line, not including it.
  std::string_view rest_of_line() {
    const std::size_t begin = m_pos;
    while (!at_line_end()) ++m_pos;
    return m_buf.substr(begin, m_pos - begin);
  }

  // A non-empty run of bytes that pass accepts.
  std::string_view word(bool (*accepts)(char)) {
    const std::size_t begin = m_pos;
    while (accepts(peek())) ++m_pos;
    if (m_pos == begin) throw Invalid{};
    return m_buf.substr(begin, m_pos - begin);
  }

  std::string_view atom() {
    const std::size_t begin = m_pos;
    while (!at_end() && !ends_atom(m_buf[m_pos])) {
      if (m_buf[m_pos] == '[') {
        while (peek() != ']') {
          if (m_buf[m_pos] == '\r' || m_buf[m_pos] == '\n') throw Invalid{};
          ++m_pos;
        }
      }
      ++m_pos;
    }
    if (at_end()) throw Incomplete{};
    if (m_pos == begin) throw Invalid{};
    return m_buf.substr(begin, m_pos - begin);
  }

  std::string quoted() {
    expect('"');
    std::string out;
    for (;;) {
      const char c = peek();
      ++m_pos;
      if (c == '"') return out;
      if (c == '\r' || c == '\n') throw Invalid{};
      if (c == '\\') {
        const char escaped = peek();
        if (escaped == '\r' || escaped == '\n') throw Invalid{};
        ++m_pos;
        out.push_back(escaped);
        continue;
      }
      out.push_back(c);
    }
  }

  std::string literal() {
    expect('{');
    const std::size_t digits = m_pos;
    while (is_digit(peek())) ++m_pos;
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(m_buf.data() + digits, m_buf.data() + m_pos, size);
    if (m_pos == digits || ec != std::errc() || end != m_buf.data() + m_pos) throw Invalid{};
    accept('+');
    expect('}');
    line_end();
    if (size > std::numeric_limits<std::size_t>::max() - m_pos) throw Invalid{};
    if (m_buf.size() - m_pos < size) throw Incomplete{m_pos + size};
    std::string out(m_buf.substr(m_pos, size));
    m_pos += size;
    return out;
  }

  Value value(int depth) {
    Value v;
    const char c = peek();
    if (c == '(') {
      if (depth > 64) throw Invalid{};
      v.kind = Value::Kind::List;
      v.items = list(depth + 1);
    } else if (c == '"') {
      v.kind = Value::Kind::String;
      v.text = quoted();
    } else if (c == '{') {
      v.kind = Value::Kind::String;
      v.text = literal();
    } else {
      v.kind = Value::Kind::Atom;
      v.text = atom();
    }
    return v;
  }

  std::vector<Value> list(int depth) {
    expect('(');
    std::vector<Value> items;
    if (accept(')')) return items;
    for (;;) {
      items.push_back(value(depth));
      if (accept(')')) return items;
      expect(' ');
    }
  }

  // Values separated by blanks up to the end of the line.
  std::vector<Value> values_to_line_end() {
    std::vector<Value> out;
    while (!at_line_end()) {
      out.push_back(value(0));
      if (at_line_end()) break;
      expect(' ');
    }
    return out;
  }

  // [SP] ["[" code "]" [SP]] text
  void resp_text(Response& r) {
    accept(' ');
    if (accept('[')) {
      const std::size_t begin = m_pos;
      while (peek() != ']') {
        if (at_line_end()) throw Invalid{};
        ++m_pos;
      }
      r.code = std::string(m_buf.substr(begin, m_pos - begin));
      ++m_pos;
      accept(' ');
    }
    r.text = std::string(rest_of_line());
  }

  std::string_view buffer() const { return m_buf; }

private:
  std::string_view m_buf;
  std::size_t m_pos;
};

std::optional<Status> status_of(std::string_view word) {
  if (equals_no_case(word, "OK")) return Status::Ok;
  if (equals_no_case(word, "NO")) return Status::No;
  if (equals_no_case(word, "BAD")) return Status::Bad;
  if (equals_no_case(word, "BYE")) return Status::Bye;
  if (equals_no_case(word, "PREAUTH")) return Status::Preauth;
  return std::nullopt;
}

void parse_untagged(Parser& p, Response& r) {
  const std::string_view first = p.atom();
  if (auto n = parse_u32(first)) {
    r.number = n;
    p.expect(' ');
    r.name = upper(p.atom());
    if (r.name == "FETCH") {
      p.expect(' ');
      Value items = p.value(0);
      if (items.kind != Value::Kind::List) throw Invalid{};
      r.values.push_back(std::move(items));
    } else if (!p.at_line_end()) {
      p.expect(' ');
      r.values = p.values_to_line_end();
    }
    return;
  }
  r.name = upper(first);
  if (auto status = status_of(first)) {
    r.status = status;
    p.resp_text(r);
    return;
  }
  if (!p.at_line_end()) {
    p.expect(' ');
    r.values = p.values_to_line_end();
  }
}

std::string first_line_of(std::string_view buffer, std::size_t start) {
  std::string_view line = buffer.substr(start);
  line = line.substr(0, std::min(line.find_first_of("\r\n"), k_shown_line));
  return util::to_utf8_lossy(line);
}

util::Error unexpected(const Response& r) {
  return util::Error(fmt::format("Unexpected Response: {}", r.first_line));
}

util::Error unparsable_data() { return util::Error("Unable to parse status response"); }

bool is_news(const Response& r) {
  if (r.kind != Response::Kind::Untagged) return false;
  if (r.status) return true;
  if (r.number) return r.name == "EXISTS" || r.name == "RECENT" || r.name == "EXPUNGE";
  return r.name == "FLAGS" || r.name == "CAPABILITY";
}

} // namespace

bool Value::is_nil() const { return kind == Kind::Atom && equals_no_case(text, "NIL"); }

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
  Response& r = outcome.response;
  try {
    if (p.accept('*')) {
      p.expect(' ');
      r.kind = Response::Kind::Untagged;
      parse_untagged(p, r);
    } else if (p.accept('+')) {
      r.kind = Response::Kind::Continuation;
      if (!p.at_line_end()) {
        p.accept(' ');
        r.text = std::string(p.rest_of_line());
      }
    } else {
      r.kind = Response::Kind::Tagged;
      r.tag = std::string(p.word(is_tag_char));
      p.expect(' ');
      const std::string_view word = p.word(is_letter);
      r.status = status_of(word);
      if (!r.status) throw Invalid{};
      r.name = upper(word);
      if (!p.at_line_end()) p.resp_text(r);
    }
    p.line_end();
  } catch (const Incomplete& incomplete) {
    outcome.state = ParseOutcome::State::Incomplete;
    outcome.literal_end = incomplete.literal_end;
    outcome.response = Response();
    return outcome;
  } catch (const Invalid&) {
    outcome.state = ParseOutcome::State::Invalid;
    outcome.response = Response();
    return outcome;
  }
  r.first_line = first_line_of(buffer, start);
  outcome.state = ParseOutcome::State::Complete;
  outcome.end = p.pos();
  return outcome;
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
    return unexpected(r);
  }
  return {};
}

util::Result<std::vector<std::uint32_t>> search_uids(const std::vector<Response>& data) {
  std::vector<std::uint32_t> uids;
  std::unordered_set<std::uint32_t> seen; // a large backlog must not cost quadratic time
  for (const Response& r : data) {
    const bool is_search = r.kind == Response::Kind::Untagged && !r.number && r.name == "SEARCH";
    if (!is_search) {
      // A flag change of another message is news too while searching.
      if (is_news(r) || (r.number && r.name == "FETCH")) continue;
      return unexpected(r);
    }
    for (const Value& v : r.values) {
      auto uid = v.kind == Value::Kind::Atom ? parse_u32(v.text) : std::nullopt;
      if (!uid) return unparsable_data();
      if (seen.insert(*uid).second) uids.push_back(*uid);
    }
  }
  return uids;
}

util::Result<std::optional<FetchedMessage>> fetched_message(Response& r) {
  if (!(r.kind == Response::Kind::Untagged && r.number && r.name == "FETCH")) {
    if (is_news(r)) return std::optional<FetchedMessage>();
    return unexpected(r);
  }
  std::vector<Value>& items = r.values.front().items;
  if (items.size() % 2 != 0) return unparsable_data();
  FetchedMessage message;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    if (items[i].kind != Value::Kind::Atom) return unparsable_data();
    const std::string name = upper(items[i].text);
    Value& value = items[i + 1];
    if (name == "UID") {
      auto uid = value.kind == Value::Kind::Atom ? parse_u32(value.text) : std::nullopt;
      if (!uid) return unparsable_data();
      message.uid = *uid;
    } else if (name == "RFC822" || name == "BODY[]") {
      if (value.is_nil()) continue;
      if (value.kind != Value::Kind::String) return unparsable_data();
      if (!message.body) message.body = std::move(value.text);
    }
  }
  return std::optional<FetchedMessage>(std::move(message));
}

util::Result<void> check_store_data(const std::vector<Response>& data) {
  for (const Response& r : data) {
    if (is_news(r) || (r.kind == Response::Kind::Untagged && r.number && r.name == "FETCH"))
      continue;
    return unexpected(r);
  }
  return {};
}

} // namespace vexmoor::mailbox::imap
