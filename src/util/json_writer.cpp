#include "util/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

namespace vexmoor::util {

namespace {

// For each byte: 0 when it is written as it is, else the letter of its short escape, or
// 'u' for the \u00XX form.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}
constexpr std::array<char, 256> k_escape = make_escape_table();

} // namespace

std::string JsonWriter::take() {
  m_out.resize(m_len);
  m_len = 0;
  m_has_members.clear();
  m_after_key = false;
  return std::exchange(m_out, std::string());
}

void JsonWriter::grow(std::size_t n) {
  // Doubling, or the room reserved beforehand, keeps appends cheap; take() cuts off the
  // spare room. Only the written bytes are kept, so a reallocation copies just those, and
  // the new room is not zero-filled: every byte of it is written before it is read.
  const std::size_t size = std::max({m_len + n, m_out.size() * 2, m_out.capacity()});
  m_out.resize(m_len);
  m_out.resize_and_overwrite(size, [](char*, std::size_t room) { return room; });
}

void JsonWriter::quoted(std::string_view text) {
  // Every byte may become six.
  char* const start = room(text.size() * 6 + 2);
  char* p = start;
  *p++ = '"';
  for (const char c : text) {
    const char escape = k_escape[static_cast<unsigned char>(c)];
    if (escape == 0) {
      *p++ = c;
    } else if (escape != 'u') {
      *p++ = '\\';
      *p++ = escape;
    } else {
      constexpr std::string_view hex = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(c);
      std::memcpy(p, "\\u00", 4);
      p[4] = hex[byte >> 4];
      p[5] = hex[byte & 0xF];
      p += 6;
    }
  }
  *p++ = '"';
  m_len += static_cast<std::size_t>(p - start);
}

void JsonWriter::new_line(std::size_t level) {
  const std::size_t width = level * 2;
  char* p = room(width + 1);
  *p = '\n';
  std::memset(p + 1, ' ', width);
  m_len += width + 1;
}

void JsonWriter::before_value() {
  if (m_after_key) {
    m_after_key = false;
    return;
  }
  if (m_has_members.empty()) return; // the top-level value
  if (m_has_members.back()) {
    *room(1) = ',';
    ++m_len;
  }
  m_has_members.back() = 1;
  new_line(m_has_members.size());
}

void JsonWriter::open(char bracket) {
  before_value();
  *room(1) = bracket;
  ++m_len;
  m_has_members.push_back(0);
}

void JsonWriter::close(char bracket) {
  const bool had_members = m_has_members.back() != 0;
  m_has_members.pop_back();
  if (had_members) new_line(m_has_members.size());
  *room(1) = bracket;
  ++m_len;
}

void JsonWriter::key(std::string_view name) {
  before_value();
  quoted(name);
  std::memcpy(room(2), ": ", 2);
  m_len += 2;
  m_after_key = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  quoted(text);
}

void JsonWriter::number(std::uint64_t value) {
  before_value();
  char* p = room(24);
  m_len += static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p);
}

void JsonWriter::number(std::int64_t value) {
  before_value();
  char* p = room(24);
  m_len += static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p);
}

} // namespace vexmoor::util
