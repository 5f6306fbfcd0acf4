#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::util {

// The byte offset of the first invalid UTF-8 sequence in text, or nothing when all is valid.
// Overlong forms, surrogates and code points beyond U+10FFFF are invalid.
std::optional<size_t> find_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !find_invalid_utf8(text).has_value(); }

// The text with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string to_utf8_lossy(std::string_view text);

// The C1 control character (U+0080 to U+009F, C2 80 to C2 9F in UTF-8) that starts at
// text[i], or nothing. Text shown to people escapes these: some terminals take U+009B alone
// as the start of a control sequence.
inline std::optional<std::uint32_t> c1_control_at(std::string_view text, size_t i) {
  if (i + 1 >= text.size() || static_cast<unsigned char>(text[i]) != 0xC2) return std::nullopt;
  const auto next = static_cast<unsigned char>(text[i + 1]);
  if (next < 0x80 || next > 0x9F) return std::nullopt;
  return next;
}

// Appends the UTF-8 encoding of a code point (at most U+10FFFF; callers refuse the rest).
void append_utf8(std::string& out, std::uint32_t code_point);

} // namespace vexmoor::util
