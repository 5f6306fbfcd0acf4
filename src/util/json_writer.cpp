#include "util/json_writer.hpp"

#include <array>
#include <charconv>

namespace vexmoor::util {

namespace {

constexpr std::string_view k_spaces = "                                                        "
                                      "                                                        ";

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

template <typename Int>
void append_decimal(std::string& out, Int value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

} // namespace

void JsonWriter::append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char escape = k_escape[static_cast<unsigned char>(text[i])];
    if (escape == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (escape != 'u') {
      const char pair[2] = {'\\', escape};
      out.append(pair, 2);
      continue;
    }
    constexpr std::string_view hex = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(text[i]);
    const char unicode[6] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
    out.append(unicode, 6);
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void JsonWriter::new_line(std::size_t level) {
  m_out.push_back('\n');
  std::size_t width = level * 2;
  while (width > k_spaces.size()) {
    m_out.append(k_spaces);
    width -= k_spaces.size();
  }
  m_out.append(k_spaces.data(), width);
}

void JsonWriter::before_value() {
  if (m_after_key) {
    m_after_key = false;
    return;
  }
  if (m_has_members.empty()) return; // the top-level value
  if (m_has_members.back()) m_out.push_back(',');
  m_has_members.back() = true;
  new_line(m_has_members.size());
}

void JsonWriter::open(char bracket) {
  before_value();
  m_out.push_back(bracket);
  m_has_members.push_back(false);
}

void JsonWriter::close(char bracket) {
  const bool had_members = m_has_members.back();
  m_has_members.pop_back();
  if (had_members) new_line(m_has_members.size());
  m_out.push_back(bracket);
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_quoted(m_out, name);
  m_out.append(": ");
  m_after_key = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_quoted(m_out, text);
}

void JsonWriter::number(std::uint64_t value) {
  before_value();
  append_decimal(m_out, value);
}

void JsonWriter::number(std::int64_t value) {
  before_value();
  append_decimal(m_out, value);
}

} // namespace vexmoor::util
