#pragma once

#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/fields.hpp"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

// A forward-only JSON reader over text held in memory, for readers that fill their own
// records: strict RFC 8259 syntax, whitespace is space, tab, LF and CR only, a nesting limit,
// keys that a record does not name skipped without recursion, and every fault reported as one
// message ending in " at line {} column {}" (line from 1, column in bytes from the start of
// the line; a fault found at a byte reports that byte's column counted from 1, a text that
// ends too early reports the end of the text).
namespace vexmoor::util::json {

// Whether the text's strings are already known to be UTF-8 (the caller checked the whole
// text) or must be checked here ("invalid unicode code point").
enum class Strings : uint8_t { Trusted, CheckUtf8 };

// A number read in full. Integers without fraction or exponent within u64 are Unsigned,
// negative ones within i64 are Negative; everything else ("-0", fractions, exponents, integers
// beyond those ranges) is a Float.
struct Number {
  enum class Kind : uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  uint64_t unsigned_value = 0; // when Unsigned
  int64_t negative_value = 0;  // when Negative
  double float_value = 0;      // when Float
};

// The expectation texts of the 64-bit integer kinds in "invalid type"/"invalid value" messages.
inline constexpr std::string_view k_expect_u64 = "u64";
inline constexpr std::string_view k_expect_i64 = "i64";
inline constexpr std::string_view k_expect_string = "a string";
inline constexpr std::string_view k_expect_sequence = "a sequence";

// Found-value descriptions for "invalid type: {}, expected {}":
// "integer `-1`", "floating point `5.0`", "floating point `1.8446744073709552e19`".
std::string describe_number(const Number& number);
// How describe_string shows what is not printable ASCII; both escape quotes, backslashes,
// tab, CR, LF (\t, \r, \n) and the other ASCII controls (\u{1}, \u{7f}).
enum class Shown : uint8_t {
  // A JSON text: NUL as \0; the C1 controls and the characters that do not print (soft
  // hyphen, zero-width and direction marks, line and paragraph separators, the byte-order
  // mark) as \u{ad}; a byte that is not part of a UTF-8 character as U+FFFD.
  JsonValue,
  // An XML text: NUL as \u{0}, the C1 controls as \u{85}; every other byte as it is.
  XmlText,
};
// "string \"a\\\"b\"": the text in quotes, escaped as shown says.
std::string describe_string(std::string_view text, Shown shown);
// The shortest text that reads back as the same double: 0.0, -0.0, 5.0, 0.00001, 1e16, 1e-7.
std::string format_double(double value);

// One call's reading state: the text, the byte position, the remaining nesting depth and one
// scratch buffer (decoded strings, the bracket stack of skipped values).
//
// Every read but read_string and read_number skips whitespace first, and every read leaves the
// position just after what it read. A failed read returns the error and leaves the position
// wherever it stopped; the caller gives up on the document. Records and lists are read only
// through read_record, read_list and read_tuple, which take one nesting level for the
// container and give it back once it is closed.
class Cursor {
public:
  // The readers recurse once per level: this bounds their stack on a hostile document, far
  // above the five levels of the deepest document read here (a TLS-RPT report).
  static constexpr int k_max_depth = 128;

  explicit Cursor(std::string_view text, Strings strings = Strings::Trusted)
      : m_text(text), m_strings(strings) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  size_t position() const { return m_pos; }
  bool at_end() const { return m_pos >= m_text.size(); }
  int remaining_depth() const { return m_depth; }

  // Skips whitespace and returns the next byte (not consumed), or -1 at the end of the text.
  int peek() {
    skip_whitespace();
    return m_pos < m_text.size() ? static_cast<unsigned char>(m_text[m_pos]) : -1;
  }

  // message " at line {} column {}" for a byte offset into the text.
  Error error_at(std::string_view message, size_t offset) const;
  // At the position itself: "missing field" after a "}", "duplicate field" after a key.
  Error error_here(std::string_view message) const { return error_at(message, m_pos); }
  // Describes the value at the position (after whitespace) and returns
  // "invalid type: {found}, expected {expected}", just after a scalar, just before a bracket.
  // Reading the value may find a syntax fault instead; that is returned then.
  Error invalid_type(std::string_view expected);

  // The string whose opening quote is at the position (as peek() found it): the decoded text,
  // borrowed from the input when it has no escapes, else from the scratch buffer. Valid until
  // the next read. Escapes and surrogate pairs are decoded; raw control bytes are refused.
  Result<std::string_view> read_string();
  // The number that starts at the position ("-" or a digit, as peek() found it), read in full.
  Result<Number> read_number();

  // A text field, read into the record's own field (no temporary text on the way): a JSON
  // string, or "invalid type: {}, expected {expected}".
  Result<void> read_text_into(std::string& out, std::string_view expected = k_expect_string);
  // Optional text: null (absent) or a JSON string.
  Result<void> read_optional_text_into(std::optional<std::string>& out,
                                       std::string_view expected = k_expect_string);
  // Counts: a JSON integer from 0 to 18446744073709551615; negative integers are an
  // "invalid value", floats and other values an "invalid type".
  Result<uint64_t> read_u64(std::string_view expected = k_expect_u64);
  // A JSON integer within i64; integers above it are an "invalid value", floats and other
  // values an "invalid type".
  Result<int64_t> read_i64(std::string_view expected = k_expect_i64);

  // Reads any well-formed value and drops it, to any depth, without recursion and without
  // touching the remaining depth. Numbers are checked for their grammar only ("invalid
  // number"), strings for escapes and control bytes only.
  Result<void> skip_value();

  // Reads one record in object form ({"key": value, ...}) or array form ([value, ...] in
  // declared order); fields are util::Field, keyed by name, and name is "struct Name".
  // read_field(i) reads the value of fields[i] at the
  // cursor and returns Result<void>; fields never read keep their defaults. Undeclared keys
  // are skipped, a declared key seen twice is a "duplicate field", a missing required key a
  // "missing field" (first in declared order) at the closing "}", an array that ends before a
  // required field an "invalid length {index}, expected {name} with {n} elements" at the
  // closing "]", and anything but an object or array "invalid type: {}, expected {name}".
  // At most 64 fields.
  template <typename Fields, typename ReadField>
  Result<void> read_record(const Fields& fields, std::string_view name, ReadField&& read_field);

  // Reads a list ([element, ...]); read_element() reads one element at the cursor and
  // returns Result<void>. Anything but an array is "invalid type: {}, expected {expected}".
  template <typename ReadElement>
  Result<void> read_list(ReadElement&& read_element, std::string_view expected = k_expect_sequence);

  // Reads an array of exactly size elements; read_element(i) reads element i at the cursor
  // and returns Result<void>. Fewer elements are an "invalid length {i}, expected {expected}",
  // more are "trailing characters", anything but an array "invalid type: {}, expected
  // {expected}".
  template <typename ReadElement>
  Result<void> read_tuple(size_t size, std::string_view expected, ReadElement&& read_element);

  // After the document's value: only whitespace may follow ("trailing characters").
  Result<void> finish();

private:
  // Skips space, tab, line feed and carriage return.
  void skip_whitespace() {
    while (m_pos < m_text.size() && is_blank(m_text[m_pos])) ++m_pos;
  }
  // Consumes the byte at the position; only after peek() saw one.
  void bump() { ++m_pos; }

  // A syntax fault at the byte under the position: just after that byte, or the end of text.
  Error syntax_error(std::string_view message) const;
  Error missing_field(std::string_view key) const;
  Error duplicate_field(std::string_view key) const;
  // "invalid length {n}, expected {expected}" at the position (just after a closing "]").
  Error invalid_length(size_t n, std::string_view expected) const;
  // The same for a record's array form: "expected {name} with {fields} elements".
  Error short_record(size_t n, std::string_view name, size_t fields) const;
  // "{problem}: {number}, expected {expected}" at the position.
  Error wrong_number(std::string_view problem, const Number& number,
                     std::string_view expected) const;

  // The number at the position, or "invalid type" for a value that cannot start one.
  Result<Number> read_integer_candidate(std::string_view expected);
  // The literal null, true or false whose first letter (as peek() found it) is at the position.
  Result<void> read_literal(int first);
  Result<void> read_ident(std::string_view rest);
  Error scan_string_fault(size_t at);
  Result<std::string_view> read_escaped_string(size_t run, size_t at);
  Result<size_t> read_escape(size_t at);
  Result<size_t> read_unicode_escape(size_t at);
  Result<uint32_t> read_hex4(size_t from);
  Result<void> check_utf8(size_t begin, size_t end) const {
    if (m_strings != Strings::CheckUtf8) return {};
    return find_utf8_fault(begin, end);
  }
  Result<void> find_utf8_fault(size_t begin, size_t end) const;

  Result<void> skip_string();
  Result<void> skip_number();
  Result<void> skip_value_start();
  Result<void> skip_open(char bracket);
  Result<void> skip_member_key();
  Result<void> skip_to_next_value();

  // The steps of read_record, read_list and read_tuple. Each open lowers the remaining depth,
  // which end_nested raises again once the container is complete.
  //
  // A record: "{" or "[" (returned, consumed); any other value is "invalid type: {}, expected
  // {expected}".
  Result<char> begin_record(std::string_view expected);
  // A list: "[" (consumed).
  Result<void> begin_list(std::string_view expected);
  void end_nested() { ++m_depth; }
  // Object members, after begin_record returned "{". Returns the next key (decoded, valid
  // until the next read; whitespace after it is skipped), or nothing once the closing "}" is
  // consumed. `first` starts true and is kept for the object.
  Result<std::optional<std::string_view>> next_key(bool& first);
  // The ":" after a key.
  Result<void> read_colon();
  // Array elements (lists and records in array form). Returns true when an element follows
  // (the position before it), false once the closing "]" is consumed. `first` starts true.
  Result<bool> next_element(bool& first);
  // Closes an array of a fixed size after its last element: "]", or "trailing characters"
  // when the array holds more elements (or "trailing comma").
  Result<void> end_array_form();
  // read_record's two forms, after the opening bracket.
  template <typename Fields, typename ReadField>
  Result<void> read_object_form(const Fields& fields, ReadField& read_field);
  template <typename Fields, typename ReadField>
  Result<void> read_array_form(const Fields& fields, std::string_view name, ReadField& read_field);

  std::string_view m_text;
  size_t m_pos = 0;
  int m_depth = k_max_depth;
  Strings m_strings;
  std::string m_scratch;
};

template <typename Fields, typename ReadField>
Result<void> Cursor::read_record(const Fields& fields, std::string_view name,
                                 ReadField&& read_field) {
  assert(std::size(fields) <= SeenFields::k_max_fields);
  auto open = begin_record(name);
  if (!open) return std::move(open).error();
  auto read = *open == '{' ? read_object_form(fields, read_field)
                           : read_array_form(fields, name, read_field);
  if (!read) return read;
  end_nested();
  return {};
}

template <typename Fields, typename ReadField>
inline Result<void> Cursor::read_object_form(const Fields& fields, ReadField& read_field) {
  SeenFields seen;
  bool first = true;
  for (;;) {
    auto key = next_key(first);
    if (!key) return std::move(key).error();
    if (!*key) break;
    const size_t index = find_field(fields, **key);
    if (index != k_no_field && seen.contains(index)) return duplicate_field(fields[index].name);
    if (auto colon = read_colon(); !colon) return colon;
    if (index == k_no_field) {
      if (auto skipped = skip_value(); !skipped) return skipped;
      continue;
    }
    if (Result<void> read = read_field(index); !read) return read;
    seen.insert(index);
  }
  if (const size_t missing = seen.first_missing(fields); missing != k_no_field)
    return missing_field(fields[missing].name);
  return {};
}

template <typename Fields, typename ReadField>
inline Result<void> Cursor::read_array_form(const Fields& fields, std::string_view name,
                                            ReadField& read_field) {
  const size_t size = std::size(fields);
  bool first = true;
  for (size_t i = 0; i < size; ++i) {
    auto more = next_element(first);
    if (!more) return std::move(more).error();
    if (*more) {
      if (Result<void> read = read_field(i); !read) return read;
      continue;
    }
    // The array ended: the fields left keep their defaults, if none of them is required.
    for (; i < size; ++i)
      if (fields[i].required()) return short_record(i, name, size);
    return {};
  }
  return end_array_form();
}

template <typename ReadElement>
Result<void> Cursor::read_list(ReadElement&& read_element, std::string_view expected) {
  if (auto open = begin_list(expected); !open) return open;
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) return std::move(more).error();
    if (!*more) break;
    if (Result<void> read = read_element(); !read) return read;
  }
  end_nested();
  return {};
}

template <typename ReadElement>
Result<void> Cursor::read_tuple(size_t size, std::string_view expected,
                                ReadElement&& read_element) {
  if (auto open = begin_list(expected); !open) return open;
  bool first = true;
  for (size_t i = 0; i < size; ++i) {
    auto more = next_element(first);
    if (!more) return std::move(more).error();
    if (!*more) return invalid_length(i, expected);
    if (Result<void> read = read_element(i); !read) return read;
  }
  if (auto closed = end_array_form(); !closed) return closed;
  end_nested();
  return {};
}

} // namespace vexmoor::util::json
