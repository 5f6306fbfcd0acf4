#pragma once

#include "util/ascii.hpp"

#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace vexmoor::util {

// The number that text is, written as one or more ASCII decimal digits and nothing else (no
// sign, no blank), when it is at most max; nothing otherwise. Leading zeros are allowed.
template <std::unsigned_integral T>
constexpr std::optional<T> parse_unsigned_decimal(std::string_view text,
                                                  T max = std::numeric_limits<T>::max()) {
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<T>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

} // namespace vexmoor::util
