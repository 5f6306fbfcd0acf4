/*
 * Tests the UTF-8 helpers: finding the first invalid byte, lossy conversion, and recognising
 * two-byte C1 control characters. Each helper takes raw bytes and is checked against literal byte
 * sequences.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace vexmoor::util {
namespace {

// find_invalid_utf8 returns the offset where the first ill-formed sequence starts, or nullopt when
// every byte is valid. Overlong forms, encoded surrogates, values past U+10FFFF and sequences cut
// off by the end all count as invalid.
TEST(Utf8Test, FindsFirstInvalidSequence) {
  struct Case {
    std::string text;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii that is longer than eight bytes", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"abcdefghij\xff", 10},
      {"\xc0\xaf", 0},         // overlong
      {"ab\xed\xa0\x80", 2},   // surrogate
      {"\xf4\x90\x80\x80", 0}, // beyond U+10FFFF
      {"x\xe2\x82", 1},        // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_invalid_utf8(c.text), c.want);
  }
}

// A truncated but otherwise valid prefix becomes a single replacement sequence. An overlong pair,
// whose lead byte can never start a sequence, becomes one replacement per byte.
TEST(Utf8Test, LossyReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(to_utf8_lossy("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(to_utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(to_utf8_lossy("a\xe2\x82z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(to_utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
}

// c1_control_at returns the code point only when the bytes at the offset are C2 followed by 80
// through 9F. A lone continuation byte, a different lead byte or a sequence cut short gives
// nullopt.
TEST(Utf8Test, C1ControlsAreC2ThenEightyToNinetyF) {
  struct Case {
    std::string_view text;
    size_t at;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"\xc2\x80", 0, 0x80},
      {"a\xc2\x9b", 1, 0x9b},
      {"\xc2\x9f", 0, 0x9f},
      {"\xc2\xa0", 0, std::nullopt}, // no-break space, the first character after them
      {"\xc2\x7f", 0, std::nullopt},
      {"\xc3\x80", 0, std::nullopt},
      {"\xc2\x80", 1, std::nullopt}, // the second byte alone
      {"a\xc2", 1, std::nullopt},    // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.at << " in " << c.text);
    EXPECT_EQ(c1_control_at(c.text, c.at), c.want);
  }
}

} // namespace
} // namespace vexmoor::util
