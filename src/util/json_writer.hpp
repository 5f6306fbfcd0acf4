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
  explicit JsonWriter(std::string& out) : m_out(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next object member; its value follows with one of the calls below.
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);

  // Appends text as a quoted JSON string with the escapes above.
  static void append_quoted(std::string& out, std::string_view text);

private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line(std::size_t level);

  std::string& m_out;
  // One flag per open container: whether it has a member yet.
  std::vector<bool> m_has_members;
  bool m_after_key = false;
};

} // namespace vexmoor::util
