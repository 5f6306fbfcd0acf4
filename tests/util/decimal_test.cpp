/*
 * Checks parse_unsigned_decimal against a table. Only plain digit strings parse, and leading zeros
 * are accepted. Values above max, an empty string, signs, spaces and any other character give
 * nullopt.
 */
#include "util/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace vexmoor::util {
namespace {

TEST(ParseUnsignedDecimalTest, ReadsOnlyDigitsWithinTheRange) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> expected;
  };
  constexpr std::uint64_t all = UINT64_MAX;
  // Bound cases sit at and one past each limit: UINT64_MAX, then the next integer, then a 23-digit
  // overflow; 65535 against max 65535, then 65536.
  const Case cases[] = {
      {"0", all, 0},
      {"0042", all, 42},
      {"18446744073709551615", all, UINT64_MAX},
      {"18446744073709551616", all, std::nullopt},
      {"99999999999999999999999", all, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"", all, std::nullopt},
      {"+1", all, std::nullopt},
      {"-1", all, std::nullopt},
      {" 1", all, std::nullopt},
      {"1 ", all, std::nullopt},
      {"1a", all, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_unsigned_decimal<std::uint64_t>(c.text, c.max), c.expected) << c.text;
  }
  // With no explicit max, the limit follows the target type: 65535 fits uint16_t and 65536 does
  // not.
  EXPECT_EQ(parse_unsigned_decimal<std::uint16_t>("65535"), std::uint16_t{65535});
  EXPECT_EQ(parse_unsigned_decimal<std::uint16_t>("65536"), std::nullopt);
}

} // namespace
} // namespace vexmoor::util
