#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::util {

// Appends pretty-printed JSON to a string: two spaces per level, one member per line, "[]"
// and "{}" for empty containers, no line feed after the last bracket. Control characters,
// '"' and '\' are escaped; every other byte (DEL, non-ASCII) is copied as it is. The caller
// keeps the calls well nested; nothing is checked.
class JsonWriter {
public:
  // Room for about n bytes of text, so that a large document is not copied as it grows.
  void reserve(std::size_t n) { m_out.reserve(n); }
  // The text written so far; the writer starts over empty.
  std::string take();

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next object member; its value follows with one of the calls below.
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);

private:
  // Room for n more bytes at the end of the text; the caller then advances m_len.
  char* room(std::size_t n) {
    if (m_out.size() - m_len < n) grow(n);
    return m_out.data() + m_len;
  }
  void grow(std::size_t n);
  void quoted(std::string_view text);
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line(std::size_t level);

  // Written up to m_len; the bytes after it are spare room.
  std::string m_out;
  std::size_t m_len = 0;
  // One flag per open container: whether it has a member yet.
  std::vector<char> m_has_members;
  bool m_after_key = false;
};

} // namespace vexmoor::util
