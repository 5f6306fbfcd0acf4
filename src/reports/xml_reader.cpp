#include "reports/xml_reader.hpp"

#include "util/ascii.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace vexmoor::reports::xml {
namespace {

constexpr std::string_view k_xml_namespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view k_xmlns_namespace = "http://www.w3.org/2000/xmlns/";
constexpr std::string_view k_instance_namespace = "http://www.w3.org/2001/XMLSchema-instance";
constexpr std::size_t k_max_declarations = 256;

util::Error syntax_error(std::string_view message) {
  return util::Error(fmt::format("syntax error: {}", message));
}

util::Error ill_formed(std::string_view message) {
  return util::Error(fmt::format("ill-formed document: {}", message));
}

util::Error attribute_error(std::string_view message) {
  return util::Error(fmt::format("error while parsing attribute: {}", message));
}

// Bytes that end an element name in a start tag.
constexpr std::array<bool, 256> k_name_end = [] {
  std::array<bool, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto c = static_cast<char>(i);
    table[i] = util::is_blank(c) || c == '/' || c == '>';
  }
  return table;
}();

std::size_t find(std::string_view text, char c, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const void* hit = std::memchr(text.data() + from, c, text.size() - from);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
             : std::string_view::npos;
}

// One attribute of a start tag as written; `position` counts from the start of the
// attribute text.
struct RawAttribute {
  std::string_view name;
  std::string_view value;
  std::size_t position = 0;
};

enum class AttributeStatus { Ok, End, Error };

// Walks the attributes of a start tag one by one; on a malformed one it stops and says why.
class AttributeCursor {
public:
  explicit AttributeCursor(std::string_view text) : m_text(text) {}

  AttributeStatus next(RawAttribute& out) {
    const std::size_t n = m_text.size();
    while (m_pos < n && util::is_blank(m_text[m_pos])) ++m_pos;
    if (m_pos == n) return AttributeStatus::End;
    out.position = m_pos;
    std::size_t p = m_pos;
    while (p < n && !util::is_blank(m_text[p]) && m_text[p] != '=' && m_text[p] != '"' &&
           m_text[p] != '\'')
      ++p;
    out.name = m_text.substr(m_pos, p - m_pos);
    if (out.name.empty()) return fail(p, "attribute name expected");
    while (p < n && util::is_blank(m_text[p])) ++p;
    if (p == n || m_text[p] != '=')
      return fail(p, "attribute key must be directly followed by `=` or space");
    ++p;
    while (p < n && util::is_blank(m_text[p])) ++p;
    if (p == n) return fail(p, "`=` must be followed by an attribute value");
    const char quote = m_text[p];
    if (quote != '"' && quote != '\'')
      return fail(p, "attribute value must be enclosed in `\"` or `'`");
    const std::size_t close = find(m_text, quote, p + 1);
    if (close == std::string_view::npos) {
      m_error_quote = quote;
      return fail(p, "missing closing quote");
    }
    out.value = m_text.substr(p + 1, close - p - 1);
    m_pos = close + 1;
    return AttributeStatus::Ok;
  }

  // The particular message of the last Error, with positions shifted by offset.
  std::string error_message(std::size_t offset) const {
    if (m_error_quote)
      return fmt::format("position {}: missing closing quote `{}` in attribute value",
                         offset + m_error_pos, m_error_quote);
    return fmt::format("position {}: {}", offset + m_error_pos, m_error_text);
  }

private:
  AttributeStatus fail(std::size_t pos, std::string_view text) {
    m_error_pos = pos;
    m_error_text = text;
    return AttributeStatus::Error;
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
  std::size_t m_error_pos = 0;
  std::string_view m_error_text;
  char m_error_quote = 0;
};

// The code point of a character reference's body ("#65", "#x41"), or an error.
util::Result<std::uint32_t> character_reference(std::string_view body) {
  std::string_view digits = body.substr(1);
  int base = 10;
  if (!digits.empty() && digits[0] == 'x') {
    digits.remove_prefix(1);
    base = 16;
  }
  if (digits.empty())
    return util::Error(fmt::format("invalid character reference: `{}` holds no number", body));
  std::uint32_t value = 0;
  for (char c : digits) {
    int digit = -1;
    if (util::is_ascii_digit(c)) digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0)
      return util::Error(fmt::format("invalid character reference: `{}` is not a number", body));
    // Saturate; anything this large names no character anyway.
    value = std::min<std::uint32_t>(value * static_cast<std::uint32_t>(base) +
                                        static_cast<std::uint32_t>(digit),
                                    0x110000);
  }
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return util::Error(
        fmt::format("invalid character reference: `{}` names no valid character", body));
  return value;
}

// Line ends normalised for the version and, with references on, entity and character
// references replaced. With out null, only checks.
std::optional<util::Error> decode(std::string_view raw, bool references, Version version,
                                  std::string* out) {
  const bool v11 = version == Version::V1_1;
  const std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n) {
      const auto c = static_cast<unsigned char>(raw[run]);
      if (c == '&' || c == '\r' || (v11 && (c == 0xC2 || c == 0xE2))) break;
      ++run;
    }
    if (out) out->append(raw.data() + i, run - i);
    i = run;
    if (i == n) break;
    const char c = raw[i];
    if (c == '\r') {
      ++i;
      if (i < n && raw[i] == '\n') ++i;
      else if (v11 && raw.substr(i, 2) == "\xC2\x85") i += 2;
      if (out) out->push_back('\n');
    } else if (c == '&') {
      if (!references) {
        if (out) out->push_back('&');
        ++i;
        continue;
      }
      const std::size_t semi = find(raw, ';', i + 1);
      if (semi == std::string_view::npos)
        return ill_formed(
            "entity or character reference not closed: `;` not found before end of input");
      const std::string_view name = raw.substr(i + 1, semi - i - 1);
      i = semi + 1;
      if (!name.empty() && name[0] == '#') {
        auto cp = character_reference(name);
        if (!cp) return std::move(cp).error();
        if (out) util::append_utf8(*out, *cp);
        continue;
      }
      char replacement = 0;
      if (name == "lt") replacement = '<';
      else if (name == "gt") replacement = '>';
      else if (name == "amp") replacement = '&';
      else if (name == "apos") replacement = '\'';
      else if (name == "quot") replacement = '"';
      else
        return util::Error(
            fmt::format("at 0..{}: unrecognized entity `{}`", name.size(), name));
      if (out) out->push_back(replacement);
    } else if (raw.substr(i, 2) == "\xC2\x85" || raw.substr(i, 3) == "\xE2\x80\xA8") {
      i += c == '\xC2' ? 2 : 3;
      if (out) out->push_back('\n');
    } else {
      if (out) out->push_back(c);
      ++i;
    }
  }
  return std::nullopt;
}

// An attribute value with its references replaced, for comparing namespace names; nothing
// when it can't be decoded.
std::optional<std::string> attribute_value(std::string_view raw) {
  std::string value;
  if (decode(raw, true, Version::V1_0, &value)) return std::nullopt;
  return value;
}

} // namespace

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), util::is_blank);
}

Reader::Reader(std::string_view text) : m_text(text) {
  if (m_text.starts_with("\xEF\xBB\xBF")) m_pos = 3;
}

bool Reader::set_error(util::Error error) {
  m_error.emplace(std::move(error));
  return false;
}

util::Error Reader::take_error() {
  util::Error error = std::move(*m_error);
  m_error.reset();
  return error;
}

// Inlined, with the common one-byte distance handled first: they run for every element.
[[gnu::always_inline]] inline void Reader::push_open(std::size_t name_offset,
                                                     std::size_t name_size) {
  const std::size_t distance = name_offset - m_open_name;
  if (distance < 0x80) [[likely]] {
    m_open.push_back(static_cast<unsigned char>(distance | 0x80));
  } else {
    unsigned shift = 7;
    while (distance >> shift >= 0x80) shift += 7;
    m_open.push_back(static_cast<unsigned char>(distance >> shift | 0x80));
    while (shift > 0) {
      shift -= 7;
      m_open.push_back(static_cast<unsigned char>(distance >> shift & 0x7F));
    }
  }
  m_open_name = name_offset;
  m_open_name_size = name_size;
  ++m_depth;
}

[[gnu::always_inline]] inline void Reader::pop_open() {
  // Read back to front: lowest bits first, up to the byte that starts the distance.
  unsigned char byte = m_open.back();
  m_open.pop_back();
  std::size_t distance = byte & 0x7F;
  for (unsigned shift = 7; !(byte & 0x80); shift += 7) {
    byte = m_open.back();
    m_open.pop_back();
    distance |= static_cast<std::size_t>(byte & 0x7F) << shift;
  }
  m_open_name -= distance;
  m_open_name_size = std::string_view::npos;
  --m_depth;
}

inline std::string_view Reader::open_name() {
  if (m_open_name_size == std::string_view::npos) {
    // Read again as the start tag read it, which found the tag's ">" after it.
    std::size_t end = m_open_name;
    while (!k_name_end[static_cast<unsigned char>(m_text[end])]) ++end;
    m_open_name_size = end - m_open_name;
  }
  return m_text.substr(m_open_name, m_open_name_size);
}

util::Result<Event> Reader::next() {
  Event event;
  if (!step(event)) return take_error();
  return event;
}

util::Result<bool> Reader::skip_element() {
  // A counter, not recursion: the reader itself checks that end tags match.
  std::size_t depth = 1;
  Event event;
  for (;;) {
    if (!step(event)) return take_error();
    switch (event.kind) {
    case EventKind::Start:
      ++depth;
      break;
    case EventKind::End:
      if (--depth == 0) return true;
      break;
    case EventKind::Eof:
      return false;
    default:
      break;
    }
  }
}

bool Reader::step(Event& event) {
  if (m_pending_end) {
    m_pending_end = false;
    event.kind = EventKind::End;
    event.text = open_name();
    pop_open();
    while (!m_bindings.empty() && m_bindings.back().depth > m_depth) m_bindings.pop_back();
    return true;
  }
  const std::size_t n = m_text.size();
  for (;;) {
    if (m_pos >= n) {
      event.kind = EventKind::Eof;
      return true;
    }
    if (m_text[m_pos] != '<') {
      std::size_t end = find(m_text, '<', m_pos);
      if (end == std::string_view::npos) end = n;
      event.kind = EventKind::Text;
      event.text = m_text.substr(m_pos, end - m_pos);
      m_pos = end;
      return true;
    }
    const char next = m_pos + 1 < n ? m_text[m_pos + 1] : '\0';
    if (next == '/') return read_end_tag(event);
    if (next == '?') {
      if (!read_processing_instruction()) return false;
      continue;
    }
    if (next == '!') {
      bool produced = false;
      if (!read_bang(event, produced)) return false;
      if (produced) return true;
      continue;
    }
    return read_start_tag(event);
  }
}

bool Reader::read_start_tag(Event& event) {
  const std::size_t n = m_text.size();
  const std::size_t start = m_pos;
  std::size_t p = start + 1;
  while (p < n && !k_name_end[static_cast<unsigned char>(m_text[p])]) ++p;
  if (p == n) return set_error(syntax_error("tag not closed: `>` not found before end of input"));
  if (p == start + 1) return set_error(syntax_error("unknown or missed symbol in markup"));
  const std::string_view name = m_text.substr(start + 1, p - start - 1);
  std::size_t gt = p;
  while (gt < n && m_text[gt] != '>') {
    const char c = m_text[gt];
    if (c == '"' || c == '\'') {
      const std::size_t close = find(m_text, c, gt + 1);
      if (close == std::string_view::npos)
        return set_error(syntax_error(fmt::format(
            "attribute value not closed: `{}` not found before end of input", c)));
      gt = close + 1;
    } else {
      ++gt;
    }
  }
  if (gt == n) return set_error(syntax_error("tag not closed: `>` not found before end of input"));
  const bool empty = m_text[gt - 1] == '/' && gt - 1 >= p;
  const std::size_t attributes_end = empty ? gt - 1 : gt;
  event.kind = EventKind::Start;
  event.text = name;
  event.attributes = m_text.substr(p, attributes_end - p);
  event.attributes_offset = p - start;
  m_pos = gt + 1;
  push_open(start + 1, name.size());
  m_root_seen = true;
  m_pending_end = empty;
  if (!event.attributes.empty() && !declare_namespaces(event.attributes)) return false;
  return true;
}

bool Reader::read_end_tag(Event& event) {
  const std::size_t gt = find(m_text, '>', m_pos + 2);
  if (gt == std::string_view::npos)
    return set_error(syntax_error("tag not closed: `>` not found before end of input"));
  std::string_view name = m_text.substr(m_pos + 2, gt - m_pos - 2);
  while (!name.empty() && util::is_blank(name.back())) name.remove_suffix(1);
  if (m_depth == 0)
    return set_error(
        ill_formed(fmt::format("close tag `</{}>` does not match any open tag", name)));
  if (const std::string_view open = open_name(); open != name)
    return set_error(
        ill_formed(fmt::format("expected `</{}>`, but `</{}>` was found", open, name)));
  pop_open();
  while (!m_bindings.empty() && m_bindings.back().depth > m_depth) m_bindings.pop_back();
  event.kind = EventKind::End;
  event.text = name;
  m_pos = gt + 1;
  return true;
}

bool Reader::read_bang(Event& event, bool& produced) {
  const std::string_view rest = m_text.substr(m_pos);
  if (rest.starts_with("<!--")) {
    const std::size_t end = m_text.find("-->", m_pos + 4);
    if (end == std::string_view::npos)
      return set_error(syntax_error("comment not closed: `-->` not found before end of input"));
    m_pos = end + 3;
    return true;
  }
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t end = m_text.find("]]>", m_pos + 9);
    if (end == std::string_view::npos)
      return set_error(syntax_error("CDATA not closed: `]]>` not found before end of input"));
    event.kind = EventKind::CData;
    event.text = m_text.substr(m_pos + 9, end - m_pos - 9);
    m_pos = end + 3;
    produced = true;
    return true;
  }
  if (rest.starts_with("<!DOCTYPE")) {
    const std::size_t n = m_text.size();
    const auto not_closed = [this] {
      return set_error(syntax_error("DOCTYPE not closed: `>` not found before end of input"));
    };
    std::size_t p = m_pos + 9;
    while (p < n && util::is_blank(m_text[p])) ++p;
    const std::size_t name_start = p;
    while (p < n && !util::is_blank(m_text[p]) && m_text[p] != '[' && m_text[p] != '>') ++p;
    if (p == n) return not_closed();
    if (p == name_start)
      return set_error(
          ill_formed("`<!DOCTYPE>` declaration does not contain a name of a document type"));
    // Passed over whole: quoted literals, comments and processing instructions in the
    // internal subset may hold ">" and brackets.
    std::size_t brackets = 0;
    while (p < n) {
      const char c = m_text[p];
      if (c == '"' || c == '\'') {
        const std::size_t close = find(m_text, c, p + 1);
        if (close == std::string_view::npos) return not_closed();
        p = close + 1;
        continue;
      }
      if (c == '<' && brackets > 0) {
        const std::string_view here = m_text.substr(p);
        const std::string_view terminator =
            here.starts_with("<!--") ? "-->" : here.starts_with("<?") ? "?>" : "";
        if (!terminator.empty()) {
          const std::size_t end = m_text.find(terminator, p + 2);
          if (end == std::string_view::npos) return not_closed();
          p = end + terminator.size();
          continue;
        }
      }
      if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        if (brackets > 0) --brackets;
      } else if (c == '>' && brackets == 0) {
        m_pos = p + 1;
        return true;
      }
      ++p;
    }
    return not_closed();
  }
  if (std::string_view("<!--").starts_with(rest))
    return set_error(syntax_error("comment not closed: `-->` not found before end of input"));
  if (std::string_view("<![CDATA[").starts_with(rest))
    return set_error(syntax_error("CDATA not closed: `]]>` not found before end of input"));
  if (std::string_view("<!DOCTYPE").starts_with(rest))
    return set_error(syntax_error("DOCTYPE not closed: `>` not found before end of input"));
  return set_error(syntax_error("unknown or missed symbol in markup"));
}

bool Reader::read_processing_instruction() {
  const std::size_t n = m_text.size();
  std::size_t p = m_pos + 2;
  while (p < n && !util::is_blank(m_text[p]) && m_text[p] != '?') ++p;
  const std::string_view target = m_text.substr(m_pos + 2, p - m_pos - 2);
  const bool declaration = target == "xml";
  const std::size_t end = m_text.find("?>", m_pos + 2);
  if (end == std::string_view::npos)
    return set_error(syntax_error(
        declaration ? "XML declaration not closed: `?>` not found before end of input"
                    : "processing instruction not closed: `?>` not found before end of input"));
  const std::size_t tag_start = m_pos;
  m_pos = end + 2;
  if (!declaration) return true;
  // The end may come before the target's end in "<?xml?>".
  const std::size_t content_start = std::min(p, end);
  return check_declaration(m_text.substr(content_start, end - content_start),
                           content_start - tag_start);
}

bool Reader::check_declaration(std::string_view content, std::size_t content_offset) {
  AttributeCursor cursor(content);
  RawAttribute first;
  const AttributeStatus status = cursor.next(first);
  if (status == AttributeStatus::End)
    return set_error(ill_formed("an XML declaration does not contain `version` attribute"));
  if (!first.name.empty() && first.name != "version")
    return set_error(ill_formed(fmt::format(
        "an XML declaration must start with `version` attribute, but in starts with `{}`",
        first.name)));
  if (status == AttributeStatus::Error)
    return set_error(attribute_error(cursor.error_message(content_offset)));
  Version version;
  if (first.value == "1.0") version = Version::V1_0;
  else if (first.value == "1.1") version = Version::V1_1;
  else return set_error(ill_formed("unknown XML version: either 1.0 or 1.1 is expected"));
  // Only the document's own declaration, before its root, decides how text is read.
  if (!m_root_seen) m_version = version;
  return true;
}

bool Reader::declare_namespaces(std::string_view attributes) {
  if (attributes.find("xmlns") == std::string_view::npos) return true;
  AttributeCursor cursor(attributes);
  RawAttribute attribute;
  std::size_t declarations = 0;
  while (cursor.next(attribute) == AttributeStatus::Ok) {
    std::string_view prefix;
    if (attribute.name == "xmlns") {
      prefix = "";
    } else if (attribute.name.starts_with("xmlns:")) {
      prefix = attribute.name.substr(6);
    } else {
      continue;
    }
    if (++declarations > k_max_declarations)
      return set_error(util::Error(fmt::format(
          "too many namespace declarations on one start tag: more than {}", k_max_declarations)));
    const std::optional<std::string> uri = attribute_value(attribute.value);
    const std::string_view name = uri ? std::string_view(*uri) : std::string_view();
    const bool named = attribute.name != "xmlns";
    if (named && prefix == "xml") {
      if (!uri || name != k_xml_namespace)
        return set_error(util::Error(fmt::format(
            "the `xml` prefix cannot be bound to `{}`: it is reserved for `{}`", attribute.value,
            k_xml_namespace)));
      continue;
    }
    if (named && prefix == "xmlns") {
      if (!uri || name != k_xmlns_namespace)
        return set_error(util::Error(fmt::format(
            "the `xmlns` prefix cannot be bound to `{}`: it is reserved for `{}`",
            attribute.value, k_xmlns_namespace)));
      continue;
    }
    if (uri && (name == k_xml_namespace || name == k_xmlns_namespace))
      return set_error(util::Error(fmt::format(
          "the namespace `{}` is reserved and cannot be bound to {}", name,
          named ? fmt::format("the prefix `{}`", prefix) : "the default namespace")));
    if (named)
      m_bindings.push_back({prefix, m_depth, uri && name == k_instance_namespace});
  }
  return true;
}

std::optional<util::Error> Reader::check_attributes(const Event& start) const {
  if (is_blank(start.attributes)) return std::nullopt;
  AttributeCursor cursor(start.attributes);
  RawAttribute attribute;
  std::vector<RawAttribute> seen;
  AttributeStatus status;
  while ((status = cursor.next(attribute)) == AttributeStatus::Ok) seen.push_back(attribute);
  // The first attribute, in document order, that repeats an earlier name.
  const RawAttribute* repeat = nullptr;
  const RawAttribute* previous = nullptr;
  if (seen.size() <= 16) {
    for (std::size_t i = 1; i < seen.size() && !repeat; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (seen[j].name == seen[i].name) {
          repeat = &seen[i];
          previous = &seen[j];
          break;
        }
  } else {
    std::vector<const RawAttribute*> order;
    order.reserve(seen.size());
    for (const auto& a : seen) order.push_back(&a);
    std::stable_sort(order.begin(), order.end(),
                     [](const RawAttribute* a, const RawAttribute* b) { return a->name < b->name; });
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (order[i]->name != order[i - 1]->name) continue;
      // Within a run of equal names, the second is the first to repeat.
      if (i >= 2 && order[i - 2]->name == order[i]->name) continue;
      if (!repeat || order[i]->position < repeat->position) {
        repeat = order[i];
        previous = order[i - 1];
      }
    }
  }
  const std::size_t offset = start.attributes_offset;
  if (repeat)
    return attribute_error(
        fmt::format("position {}: duplicated attribute, previous declaration at position {}",
                    offset + repeat->position, offset + previous->position));
  if (status == AttributeStatus::Error) return attribute_error(cursor.error_message(offset));
  return std::nullopt;
}

bool Reader::is_nil(const Event& start) const {
  if (start.attributes.find("nil") == std::string_view::npos) return false;
  AttributeCursor cursor(start.attributes);
  RawAttribute attribute;
  while (cursor.next(attribute) == AttributeStatus::Ok) {
    const std::size_t colon = attribute.name.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    if (attribute.name.substr(colon + 1) != "nil") continue;
    if (attribute.value != "true" && attribute.value != "1") continue;
    const std::string_view prefix = attribute.name.substr(0, colon);
    for (auto it = m_bindings.rbegin(); it != m_bindings.rend(); ++it) {
      if (it->prefix != prefix) continue;
      if (it->instance) return true;
      break;
    }
  }
  return false;
}

std::optional<util::Error> Reader::append_text(const Event& piece, std::string& out) const {
  return decode(piece.text, piece.kind == EventKind::Text, m_version, &out);
}

std::optional<util::Error> Reader::check_text(const Event& piece) const {
  if (piece.kind != EventKind::Text || piece.text.find('&') == std::string_view::npos)
    return std::nullopt;
  return decode(piece.text, true, m_version, nullptr);
}

} // namespace vexmoor::reports::xml
