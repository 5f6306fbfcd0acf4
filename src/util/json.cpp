/*
 * Reads and skips JSON values from text held by a Cursor, whose position m_pos only moves forward
 * and whose errors name a 1-based line and column. Strings without escapes come back as views into
 * the text; escaped ones are decoded into m_scratch, so such a view lasts only until the next
 * read_string, read_escaped_string or skip_value reuses that buffer. skip_value also uses
 * m_scratch, as a stack of open brackets, so skipping nests without recursion. Records and lists
 * are read by calling begin_record or begin_list, then next_key with read_colon or next_element
 * per member, and finish once at the end; each container opened this way spends one unit of
 * m_depth.
 */
#include "util/json.hpp"

#include "util/ascii.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexmoor::util::json {

namespace {

// Error texts that several readers share; at end of text the reader picks the one that names the
// container open at that point.
constexpr std::string_view k_eof_value = "EOF while parsing a value";
constexpr std::string_view k_eof_list = "EOF while parsing a list";
constexpr std::string_view k_eof_object = "EOF while parsing an object";
constexpr std::string_view k_eof_string = "EOF while parsing a string";
constexpr std::string_view k_control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";

// Only bytes below 0x20, the quotation mark and the backslash end a plain run; bytes from 0x80 up
// pass, so UTF-8 is checked separately over each run.
constexpr std::array<bool, 256> make_string_special_table() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}
constexpr std::array<bool, 256> k_string_special = make_string_special_table();

// The first byte at or after p that ends a run of plain string bytes: a quotation mark, a
// backslash or a control byte; end when there is none. Strings are most of a report's bytes.
const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes are tested per step; the scalar loop below handles the final bytes, fewer than
  // sixteen, and every byte when SSE2 is absent.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
    const int mask = _mm_movemask_epi8(hit);
    // The lowest set bit marks the first special byte of the block: a mask of 0b1000 gives p + 3.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !k_string_special[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Whether a number whose parse overflowed or underflowed a double is large (rather than tiny):
// the decimal order of its first significant digit, plus its exponent, is positive.
bool is_large_magnitude(std::string_view number) {
  // A leading minus does not change the magnitude, so it is skipped.
  size_t i = number.empty() || number[0] != '-' ? 0 : 1;
  long long order = 0;
  bool found = false;
  long long int_digits = 0;
  while (i < number.size() && is_ascii_digit(number[i])) {
    // Leading zeros of the integer part do not count: "00120" gives int_digits 3, so order 3.
    if (number[i] != '0' || int_digits > 0) ++int_digits;
    ++i;
  }
  if (int_digits > 0) {
    order = int_digits;
    found = true;
  }
  // When the integer part is all zeros the order comes from the fraction: "0.00012" counts three
  // zeros before the 1, so order is -3, and with "e5" the sum is 2 and the number is large.
  if (i < number.size() && number[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < number.size() && is_ascii_digit(number[i])) {
      if (!found) {
        if (number[i] == '0') {
          ++zeros;
        } else {
          order = -zeros;
          found = true;
        }
      }
      ++i;
    }
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    // Once the exponent reaches the cap it stops growing, so a long run of exponent digits cannot
    // overflow long long; the digits are still consumed.
    constexpr long long k_cap = 1'000'000'000'000LL;
    while (i < number.size() && is_ascii_digit(number[i])) {
      if (exponent < k_cap) exponent = exponent * 10 + (number[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  // A number with no nonzero digit has found false and never counts as large, whatever its
  // exponent.
  return found && order + exponent > 0;
}

// Where a number's grammar ends: scan_number's answer.
struct NumberScan {
  size_t end = 0;        // just after the number, or at the byte that breaks its grammar
  bool complete = false; // false: the grammar breaks at end (or the text ends there)
  bool negative = false;
  bool is_float = false;  // a fraction or an exponent
  bool overflow = false;  // integer digits beyond u64
  uint64_t magnitude = 0; // the integer digits' value, when neither of the two above
};

// The digits of a fraction or exponent from p, of which there must be one.
bool skip_required_digits(std::string_view text, size_t& p) {
  // p is left after the last digit; on failure it stays where the missing digit was due.
  if (p >= text.size() || !is_ascii_digit(text[p])) return false;
  while (p < text.size() && is_ascii_digit(text[p])) ++p;
  return true;
}

// Walks the number grammar from p, where the text holds a byte: the one walk that both
// reading and skipping a number make. Inlined into both, like the other small steps marked
// inline here: they run for every value of a report.
[[gnu::always_inline]] inline NumberScan scan_number(std::string_view text, size_t p) {
  // text[p] is read before any bounds check, so p must be below text.size().
  const size_t size = text.size();
  NumberScan scan;
  scan.negative = text[p] == '-';
  if (scan.negative) ++p;
  auto fault = [&](size_t at) {
    scan.end = at;
    return scan;
  };
  // A lone "-" fails at the end of the text.
  if (p >= size) return fault(p);
  // JSON allows no leading zero: in "012" the grammar breaks at the 1.
  if (text[p] == '0') {
    ++p;
    if (p < size && is_ascii_digit(text[p])) return fault(p);
  } else if (is_ascii_digit(text[p])) {
    for (; p < size && is_ascii_digit(text[p]); ++p) {
      const auto digit = static_cast<uint64_t>(text[p] - '0');
      // After an overflow the remaining digits are still walked so that end lands after the
      // number.
      if (scan.overflow) continue;
      // magnitude * 10 + digit fits exactly when magnitude <= (max - digit) / 10:
      // 1844674407370955161 takes a 5 to reach the u64 maximum, but a 6 sets overflow.
      if (scan.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10)
        scan.overflow = true;
      else scan.magnitude = scan.magnitude * 10 + digit;
    }
  } else {
    return fault(p);
  }
  if (p < size && text[p] == '.') {
    scan.is_float = true;
    ++p;
    // "1." fails just after the dot, where a fraction digit is required.
    if (!skip_required_digits(text, p)) return fault(p);
  }
  if (p < size && (text[p] == 'e' || text[p] == 'E')) {
    scan.is_float = true;
    ++p;
    if (p < size && (text[p] == '+' || text[p] == '-')) ++p;
    // After "e", an optional sign, then at least one digit: "1e+" fails at the end of the text.
    if (!skip_required_digits(text, p)) return fault(p);
  }
  scan.end = p;
  scan.complete = true;
  return scan;
}

} // namespace

// Zero is tested first because only signbit tells -0.0 from 0.0; NaN and infinities have no digits
// to format.
std::string format_double(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, e.g. "-1.8446744073709552e+19".
  char buffer[64];
  // to_chars in scientific form without a precision gives the shortest digits that read back to
  // the same double.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exponent = 0;
  // The exponent is parsed after "e", skipping the "+" that to_chars writes for a non-negative
  // one.
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  const int n = static_cast<int>(digits.size());
  // Exponents from -5 to 15 print in plain decimal: 1.5e2 gives "150.0", 1.2345e2 gives "123.45",
  // 1.5e-3 gives "0." then two zeros then "15", that is "0.0015".
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      if (n <= exponent + 1) {
        out += digits;
        out.append(static_cast<size_t>(exponent + 1 - n), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<size_t>(exponent + 1));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(exponent + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // Otherwise the mantissa keeps its dot only when it has more than one digit and the exponent has
  // no "+" or padding: 1e16 gives "1e16", and 1.8446744073709552e+19 gives
  // "1.8446744073709552e19".
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out += fmt::format("e{}", exponent);
  return out;
}

// Numbers described as error messages quote them: integers as written, floats through
// format_double.
std::string describe_number(const Number& number) {
  switch (number.kind) {
  case Number::Kind::Unsigned: return fmt::format("integer `{}`", number.unsigned_value);
  case Number::Kind::Negative: return fmt::format("integer `{}`", number.negative_value);
  case Number::Kind::Float: break;
  }
  return fmt::format("floating point `{}`", format_double(number.float_value));
}

std::string describe_string(std::string_view text, Shown shown) {
  std::string out = "string \"";
  out.reserve(text.size() + 10);
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c == '\0' && shown == Shown::JsonValue) out += "\\0";
        else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // XML text is not checked as UTF-8: each byte is copied except a C1 control, which
    // c1_control_at reports and which takes two bytes.
    if (shown == Shown::XmlText) {
      // The C1 controls escaped; any other byte as it is.
      if (const auto c1 = c1_control_at(text, i)) {
        out += fmt::format("\\u{{{:x}}}", *c1);
        i += 2;
      } else {
        out.push_back(static_cast<char>(c));
        ++i;
      }
      continue;
    }
    // One UTF-8 character; a broken sequence shows as U+FFFD.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Only one byte is replaced and skipped, so the bytes after a broken lead byte are shown on
    // their own.
    if (len == 1 || i + len > text.size() || !is_valid_utf8(text.substr(i, len))) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // Invisible or line-breaking code points are escaped: C1 controls, soft hyphen, zero-width and
    // direction marks, line and paragraph separators, and the byte order mark.
    if (cp < 0xA0 || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
        cp == 0xFEFF)
      out += fmt::format("\\u{{{:x}}}", cp);
    else out.append(text.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return out;
}

Error Cursor::error_at(std::string_view message, size_t offset) const {
  // Offsets past the text are clamped so that substr stays in range.
  offset = std::min(offset, m_text.size());
  const std::string_view before = m_text.substr(0, offset);
  const size_t last_lf = before.rfind('\n');
  const size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  const size_t line =
      1 + static_cast<size_t>(std::count(
              before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  return Error(fmt::format("{} at line {} column {}", message, line, offset - line_start));
}

Error Cursor::syntax_error(std::string_view message) const {
  // m_pos + 1 makes the column of the byte at m_pos 1-based; at the end of the text the column
  // points just past the last byte.
  return error_at(message, m_pos < m_text.size() ? m_pos + 1 : m_text.size());
}

Error Cursor::missing_field(std::string_view key) const {
  return error_here(fmt::format("missing field `{}`", key));
}

Error Cursor::duplicate_field(std::string_view key) const {
  return error_here(fmt::format("duplicate field `{}`", key));
}

Error Cursor::invalid_length(size_t n, std::string_view expected) const {
  return error_here(fmt::format("invalid length {}, expected {}", n, expected));
}

Error Cursor::short_record(size_t n, std::string_view name, size_t fields) const {
  return invalid_length(n, fmt::format("{} with {} elements", name, fields));
}

// The offending value is read in full to describe it, which moves m_pos past it; a syntax error
// inside that value is returned instead of the type error.
Error Cursor::invalid_type(std::string_view expected) {
  std::string found;
  switch (const int c = peek()) {
  case -1: return syntax_error(k_eof_value);
  case 'n':
  case 't':
  case 'f':
    if (auto literal = read_literal(c); !literal) return std::move(literal).error();
    found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
    break;
  case '"': {
    auto text = read_string();
    if (!text) return std::move(text).error();
    found = describe_string(*text, Shown::JsonValue);
    break;
  }
  case '-':
  case '0':
  case '1':
  case '2':
  case '3':
  case '4':
  case '5':
  case '6':
  case '7':
  case '8':
  case '9': {
    auto number = read_number();
    if (!number) return std::move(number).error();
    found = describe_number(*number);
    break;
  }
  case '[': found = "sequence"; break;
  case '{': found = "map"; break;
  default: return syntax_error("expected value");
  }
  return error_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// The first letter was already seen by peek; bump consumes it and read_ident compares the rest, so
// "nul" at the end gives "EOF while parsing a value". Any first other than 'n' or 't' is taken as
// 'f'.
Result<void> Cursor::read_literal(int first) {
  bump();
  using namespace std::string_view_literals;
  return read_ident(first == 'n' ? "ull"sv : first == 't' ? "rue"sv : "alse"sv);
}

Result<void> Cursor::read_ident(std::string_view rest) {
  for (const char want : rest) {
    if (at_end()) return syntax_error(k_eof_value);
    // A wrong byte is reported at its own position, since m_pos has not passed it.
    if (m_text[m_pos] != want) return syntax_error("expected ident");
    ++m_pos;
  }
  return {};
}

// find_invalid_utf8 answers relative to begin; the extra 1 makes the column point at the bad byte.
Result<void> Cursor::find_utf8_fault(size_t begin, size_t end) const {
  if (const auto bad = find_invalid_utf8(m_text.substr(begin, end - begin)))
    return error_at("invalid unicode code point", begin + *bad + 1);
  return {};
}

// The fault at a string's special byte `at` that is not a quotation mark or backslash.
Error Cursor::scan_string_fault(size_t at) {
  // m_pos moves to the faulty byte so that syntax_error reports its column.
  m_pos = at;
  if (at >= m_text.size()) return syntax_error(k_eof_string);
  return syntax_error(k_control_character);
}

// Without escapes the result is a view into m_text and needs no copy; the first backslash, control
// byte or end of text hands over to read_escaped_string.
Result<std::string_view> Cursor::read_string() {
  if (at_end()) return syntax_error(k_eof_value);
  if (m_text[m_pos] != '"') return syntax_error("expected value");
  const size_t start = m_pos + 1;
  const char* base = m_text.data();
  const char* end = base + m_text.size();
  const char* stop = find_string_special(base + start, end);
  if (stop < end && *stop == '"') {
    const auto close = static_cast<size_t>(stop - base);
    if (auto valid = check_utf8(start, close); !valid) return std::move(valid).error();
    m_pos = close + 1;
    return m_text.substr(start, close - start);
  }
  return read_escaped_string(start, static_cast<size_t>(stop - base));
}

// The rest of a string that holds an escape, decoded into the scratch buffer: the plain run
// from `run` ends at the special byte `at`.
Result<std::string_view> Cursor::read_escaped_string(size_t run, size_t at) {
  m_scratch.clear();
  const size_t size = m_text.size();
  const char* base = m_text.data();
  for (;;) {
    // Invariant: the bytes from run to at are plain and at is special; only a backslash continues
    // the loop and only a quotation mark ends it.
    if (at >= size || (m_text[at] != '\\' && m_text[at] != '"')) return scan_string_fault(at);
    // Each plain run is checked for UTF-8 before it is copied; bytes decoded from escapes are
    // produced as valid UTF-8 and are not checked again.
    if (auto valid = check_utf8(run, at); !valid) return std::move(valid).error();
    m_scratch.append(base + run, at - run);
    if (m_text[at] == '"') {
      m_pos = at + 1;
      return std::string_view(m_scratch);
    }
    auto after = read_escape(at);
    if (!after) return std::move(after).error();
    run = *after;
    at = static_cast<size_t>(find_string_special(base + run, base + size) - base);
  }
}

// The escape whose backslash is at `at`, appended decoded to the scratch buffer: the position
// just after it.
Result<size_t> Cursor::read_escape(size_t at) {
  // p is the escape letter after the backslash; a backslash as the last byte ends the text inside
  // the string.
  const size_t p = at + 1;
  if (p >= m_text.size()) return scan_string_fault(m_text.size());
  char decoded = 0;
  switch (m_text[p]) {
  case '"': decoded = '"'; break;
  case '\\': decoded = '\\'; break;
  case '/': decoded = '/'; break;
  case 'b': decoded = '\b'; break;
  case 'f': decoded = '\f'; break;
  case 'n': decoded = '\n'; break;
  case 'r': decoded = '\r'; break;
  case 't': decoded = '\t'; break;
  case 'u': return read_unicode_escape(p);
  // m_pos is set to the escape letter so that the column names it.
  default: m_pos = p; return syntax_error("invalid escape");
  }
  m_scratch.push_back(decoded);
  return p + 1;
}

// A "\u" escape whose "u" is at `at`, with the low half that a high surrogate needs: the code
// point appended to the scratch buffer, and the position just after the escape.
Result<size_t> Cursor::read_unicode_escape(size_t at) {
  const size_t size = m_text.size();
  // The four hex digits start just after the "u"; last is the position of the fourth.
  auto unit = read_hex4(at + 1);
  if (!unit) return std::move(unit).error();
  size_t last = at + 4;
  uint32_t cp = *unit;
  // A low surrogate on its own is rejected before any pairing is tried.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    m_pos = last;
    return syntax_error("lone leading surrogate in hex escape");
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (const char want : {'\\', 'u'}) {
      if (++last >= size) return scan_string_fault(size);
      if (m_text[last] != want) {
        m_pos = last;
        return syntax_error("unexpected end of hex escape");
      }
    }
    auto low = read_hex4(last + 1);
    if (!low) return std::move(low).error();
    last += 4;
    if (*low < 0xDC00 || *low > 0xDFFF) {
      m_pos = last;
      return syntax_error("lone leading surrogate in hex escape");
    }
    // Pairs combine into one code point: D83D with DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(m_scratch, cp);
  return last + 1;
}

// Four hexadecimal digits from `from`: the code unit they write.
inline Result<uint32_t> Cursor::read_hex4(size_t from) {
  // from must not exceed the text size, which holds for all callers since they pass one past a
  // byte inside the text; fewer than four bytes left means the string ran out.
  if (m_text.size() - from < 4) return scan_string_fault(m_text.size());
  uint32_t unit = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int digit = hex_digit_value(m_text[from + k]);
    if (digit < 0) {
      // Any bad digit is reported at the fourth digit's position, not at its own.
      m_pos = from + 3;
      return syntax_error("invalid escape");
    }
    unit = unit << 4 | static_cast<uint32_t>(digit);
  }
  return unit;
}

// Checks a string's grammar without decoding it or touching m_scratch; escapes are checked for
// form only, so surrogates are not paired and the bytes are not checked as UTF-8. m_pos must be at
// the opening quotation mark.
Result<void> Cursor::skip_string() {
  const size_t size = m_text.size();
  const char* base = m_text.data();
  size_t at = m_pos + 1;
  for (;;) {
    at = static_cast<size_t>(find_string_special(base + at, base + size) - base);
    if (at >= size) return scan_string_fault(size);
    const char c = m_text[at];
    if (c == '"') {
      m_pos = at + 1;
      return {};
    }
    if (c != '\\') return scan_string_fault(at);
    const size_t p = at + 1;
    if (p >= size) return scan_string_fault(size);
    switch (m_text[p]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': at = p + 1; break;
    case 'u':
      if (auto unit = read_hex4(p + 1); !unit) return std::move(unit).error();
      at = p + 5;
      break;
    default: m_pos = p; return syntax_error("invalid escape");
    }
  }
}

Result<Number> Cursor::read_number() {
  if (at_end()) return syntax_error(k_eof_value);
  const size_t start = m_pos;
  const NumberScan scan = scan_number(m_text, start);
  m_pos = scan.end;
  // m_pos is left at the byte that broke the grammar; a number cut off by the end of the text
  // reads as "EOF while parsing a value".
  if (!scan.complete) return syntax_error(at_end() ? k_eof_value : "invalid number");
  Number number;
  if (!scan.is_float && !scan.overflow) {
    if (!scan.negative) {
      number.kind = Number::Kind::Unsigned;
      number.unsigned_value = scan.magnitude;
      return number;
    }
    // Negatives reach down to -2^63; negating 2^63 as int64_t would overflow, so that value is
    // mapped to the minimum directly. "-0" has magnitude 0 and becomes the float -0.0.
    constexpr uint64_t k_min_magnitude = uint64_t{1} << 63;
    if (scan.magnitude != 0 && scan.magnitude <= k_min_magnitude) {
      number.kind = Number::Kind::Negative;
      number.negative_value = scan.magnitude == k_min_magnitude
                                  ? std::numeric_limits<int64_t>::min()
                                  : -static_cast<int64_t>(scan.magnitude);
      return number;
    }
  }
  // Fractions, exponents and integers too large for their kind are parsed from the original text:
  // "18446744073709551616" becomes the float 1.8446744073709552e19.
  const std::string_view digits = m_text.substr(start, scan.end - start);
  number.kind = Number::Kind::Float;
  const auto parsed =
      std::from_chars(digits.data(), digits.data() + digits.size(), number.float_value);
  // from_chars reports both overflow and underflow as out of range; is_large_magnitude separates
  // them, so "1e-400" reads as 0.0 while "1e400" is an error.
  if (parsed.ec == std::errc::result_out_of_range) {
    if (is_large_magnitude(digits)) return error_here("number out of range");
    number.float_value = scan.negative ? -0.0 : 0.0;
  } else if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() ||
             std::isinf(number.float_value)) {
    // The grammar was checked above; a value past the double range is the only failure left.
    return error_here("number out of range");
  }
  return number;
}

// Like read_number without building the value; m_pos must hold a byte, which skip_value_start
// ensures by peeking first.
Result<void> Cursor::skip_number() {
  const NumberScan scan = scan_number(m_text, m_pos);
  m_pos = scan.end;
  if (!scan.complete) return syntax_error("invalid number");
  return {};
}

Result<void> Cursor::read_text_into(std::string& out, std::string_view expected) {
  const int c = peek();
  if (c == '"') {
    auto text = read_string();
    if (!text) return std::move(text).error();
    out.assign(*text);
    return {};
  }
  if (c < 0) return syntax_error(k_eof_value);
  return invalid_type(expected);
}

// null clears out; any other value reads into the held string, creating an empty one first.
Result<void> Cursor::read_optional_text_into(std::optional<std::string>& out,
                                             std::string_view expected) {
  if (peek() == 'n') {
    if (auto literal = read_literal('n'); !literal) return literal;
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return read_text_into(*out, expected);
}

// Only a minus or a digit goes on to read_number; anything else is read and described as the wrong
// type.
Result<Number> Cursor::read_integer_candidate(std::string_view expected) {
  const int c = peek();
  if (c < 0) return syntax_error(k_eof_value);
  if (c != '-' && !is_ascii_digit(static_cast<char>(c))) return invalid_type(expected);
  return read_number();
}

Error Cursor::wrong_number(std::string_view problem, const Number& number,
                           std::string_view expected) const {
  return error_here(fmt::format("{}: {}, expected {}", problem, describe_number(number), expected));
}

// A negative integer is a wrong value and a float a wrong type: "-1" gives "invalid value: integer
// `-1`, expected ...", and "1.0" gives "invalid type: floating point `1.0`, expected ...".
Result<uint64_t> Cursor::read_u64(std::string_view expected) {
  auto number = read_integer_candidate(expected);
  if (!number) return std::move(number).error();
  switch (number->kind) {
  case Number::Kind::Unsigned: return number->unsigned_value;
  case Number::Kind::Negative: return wrong_number("invalid value", *number, expected);
  case Number::Kind::Float: break;
  }
  return wrong_number("invalid type", *number, expected);
}

// An unsigned integer above the int64_t maximum is a wrong value, not a wrong type.
Result<int64_t> Cursor::read_i64(std::string_view expected) {
  auto number = read_integer_candidate(expected);
  if (!number) return std::move(number).error();
  switch (number->kind) {
  case Number::Kind::Unsigned:
    if (number->unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return wrong_number("invalid value", *number, expected);
    return static_cast<int64_t>(number->unsigned_value);
  case Number::Kind::Negative: return number->negative_value;
  case Number::Kind::Float: break;
  }
  return wrong_number("invalid type", *number, expected);
}

// Skipping uses m_scratch as its bracket stack instead of recursing, so nesting depth is bounded
// only by memory and m_depth is not spent; clearing it ends any string view decoded into it.
Result<void> Cursor::skip_value() {
  // The brackets of the containers open around the position, innermost last.
  m_scratch.clear();
  for (;;) {
    const size_t open = m_scratch.size();
    if (auto started = skip_value_start(); !started) return started;
    // A container that holds something was opened: its first value is due.
    if (m_scratch.size() > open) continue;
    // Nothing was pushed and no container was open: a scalar or empty container at the top level
    // was the whole value.
    if (open == 0) return {};
    if (auto closed = skip_to_next_value(); !closed) return closed;
    // The bracket stack emptied: the outermost container is closed and the skip is done.
    if (m_scratch.empty()) return {};
  }
}

// A skipped value that is due: a whole scalar or empty container, or the opening of one that
// holds something (see skip_open).
inline Result<void> Cursor::skip_value_start() {
  switch (const int c = peek()) {
  case -1: return syntax_error(k_eof_value);
  case 'n':
  case 't':
  case 'f': return read_literal(c);
  case '"': return skip_string();
  case '-':
  case '0':
  case '1':
  case '2':
  case '3':
  case '4':
  case '5':
  case '6':
  case '7':
  case '8':
  case '9': return skip_number();
  case '[':
  case '{': return skip_open(static_cast<char>(c));
  default: return syntax_error("expected value");
  }
}

// The opening bracket of a skipped container: an empty one is read whole; one that holds
// something goes on the bracket stack, an object's first key and colon read.
Result<void> Cursor::skip_open(char bracket) {
  // m_pos must be at the bracket; the byte after it decides between an empty container and a
  // non-empty one.
  const bool list = bracket == '[';
  bump();
  const int next = peek();
  if (next < 0) return syntax_error(list ? k_eof_list : k_eof_object);
  if (next == (list ? ']' : '}')) {
    bump();
    return {};
  }
  m_scratch.push_back(bracket);
  // For an object the first key and its colon are consumed here, so that what is due next is
  // always a value.
  return list ? Result<void>() : skip_member_key();
}

// A skipped object's member key and its colon.
Result<void> Cursor::skip_member_key() {
  const int c = peek();
  if (c < 0) return syntax_error(k_eof_object);
  if (c != '"') return syntax_error("key must be a string");
  if (auto key = skip_string(); !key) return key;
  return read_colon();
}

// After a complete value: closes brackets until another value is due (after a comma, and
// an object member's key and colon) or the bracket stack is empty.
[[gnu::always_inline]] inline Result<void> Cursor::skip_to_next_value() {
  while (!m_scratch.empty()) {
    const bool list = m_scratch.back() == '[';
    const int next = peek();
    if (next < 0) return syntax_error(list ? k_eof_list : k_eof_object);
    if (next == ',') {
      bump();
      // After a comma a list's element is due at once, while an object's key and colon are read
      // first; in "[1,]" the ']' then gives "expected value".
      return list ? Result<void>() : skip_member_key();
    }
    if (next != (list ? ']' : '}'))
      return syntax_error(list ? "expected `,` or `]`" : "expected `,` or `}`");
    bump();
    m_scratch.pop_back();
  }
  return {};
}

// Accepts an object or an array and returns the bracket so that the caller reads the record in
// either form; each call spends one unit of m_depth and refuses when only one is left.
Result<char> Cursor::begin_record(std::string_view expected) {
  const int c = peek();
  if (c == '{' || c == '[') {
    if (m_depth <= 1) return syntax_error("recursion limit exceeded");
    --m_depth;
    bump();
    return static_cast<char>(c);
  }
  if (c < 0) return syntax_error(k_eof_value);
  return invalid_type(expected);
}

Result<void> Cursor::begin_list(std::string_view expected) {
  const int c = peek();
  if (c == '[') {
    if (m_depth <= 1) return syntax_error("recursion limit exceeded");
    --m_depth;
    bump();
    return {};
  }
  if (c < 0) return syntax_error(k_eof_value);
  return invalid_type(expected);
}

// first belongs to the caller: true before the first key, set false here. A closing brace is
// consumed and gives no key; the key may be a view into m_scratch and the caller reads the colon
// with read_colon.
Result<std::optional<std::string_view>> Cursor::next_key(bool& first) {
  int c = peek();
  if (c < 0) return syntax_error(k_eof_object);
  if (c == '}') {
    bump();
    return std::optional<std::string_view>();
  }
  if (first) {
    first = false;
  } else {
    if (c != ',') return syntax_error("expected `,` or `}`");
    bump();
    c = peek();
    if (c < 0) return syntax_error(k_eof_value);
    // "{\"a\":1,}" fails here with "trailing comma" at the brace.
    if (c == '}') return syntax_error("trailing comma");
  }
  if (c != '"') return syntax_error("key must be a string");
  auto key = read_string();
  if (!key) return std::move(key).error();
  skip_whitespace();
  return std::optional<std::string_view>(*key);
}

Result<void> Cursor::read_colon() {
  const int c = peek();
  if (c < 0) return syntax_error(k_eof_object);
  if (c != ':') return syntax_error("expected `:`");
  bump();
  return {};
}

// True means an element is due at the position; first is kept by the caller as in next_key, and a
// closing bracket is consumed and gives false.
Result<bool> Cursor::next_element(bool& first) {
  int c = peek();
  if (c < 0) return syntax_error(k_eof_list);
  if (c == ']') {
    bump();
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return syntax_error("expected `,` or `]`");
  bump();
  c = peek();
  if (c == ']') return syntax_error("trailing comma");
  // End of text here is the element reader's "EOF while parsing a value".
  return true;
}

// Ends a record read in array form once its fields are read: only ']' is accepted. In "[1,2,3]"
// read as two fields the comma is consumed and the error names the 3; "[1,2,]" gives "trailing
// comma" instead.
Result<void> Cursor::end_array_form() {
  int c = peek();
  if (c < 0) return syntax_error(k_eof_list);
  if (c == ']') {
    bump();
    return {};
  }
  if (c == ',') {
    bump();
    c = peek();
    if (c == ']') return syntax_error("trailing comma");
  }
  return syntax_error("trailing characters");
}

// Called once after the top-level value: any byte peek still sees is "trailing characters".
Result<void> Cursor::finish() {
  if (peek() >= 0) return syntax_error("trailing characters");
  return {};
}

} // namespace vexmoor::util::json
