/*
 * Exercises the JSON cursor: number, string and literal scanning, skipping whole values, record
 * decoding and the line-and-column text of each error. Each test builds a Cursor over a literal
 * and calls one read method. It then compares either the value and the cursor's position
 * afterwards, or the exact error message through message_or_ok. Record and list tests pass
 * callbacks that read from the same cursor, so position and remaining depth are state the caller
 * and callback share.
 */
#include "util/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vexmoor::util::json {
namespace {

// The message of a failed result, or "ok".
template <typename T>
std::string message_or_ok(const Result<T>& result) {
  // Turning success into the fixed text "ok" lets a table hold expected successes and expected
  // messages in one string column, so one comparison covers both.
  return result ? "ok" : result.error().message();
}

// A number with no fraction or exponent stays an integer when it fits u64 (non-negative) or i64
// (negative). Anything else is read as a double, including -0 and integers one past either bound.
// The read stops at the first byte that cannot continue the number.
TEST(JsonNumberTest, SplitsIntegersFromFloats) {
  struct Case {
    std::string_view text;
    std::string described; // describe_number of what was read
    size_t end;            // position after the read
  };
  // For instance, 18446744073709551616 is one past the largest u64, so it becomes a double
  // described as 1.8446744073709552e19. 1e-400 underflows to a signed zero instead of failing, and
  // a zero mantissa with a huge exponent is still 0.0.
  const Case cases[] = {
      {"0", "integer `0`", 1},
      {"18446744073709551615", "integer `18446744073709551615`", 20},
      {"18446744073709551616", "floating point `1.8446744073709552e19`", 20},
      {"-1", "integer `-1`", 2},
      {"-9223372036854775808", "integer `-9223372036854775808`", 20},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`", 20},
      {"-0", "floating point `-0.0`", 2},
      {"5.0", "floating point `5.0`", 3},
      {"1e2", "floating point `100.0`", 3},
      {"1E+2", "floating point `100.0`", 4},
      {"0.00001", "floating point `0.00001`", 7},
      {"1e-7", "floating point `1e-7`", 4},
      {"1e16", "floating point `1e16`", 4},
      {"123456789012345.5", "floating point `123456789012345.5`", 17},
      {"1e-400", "floating point `0.0`", 6},
      {"-1e-400", "floating point `-0.0`", 7},
      {"0e999999999999999999999", "floating point `0.0`", 23},
      {"7,", "integer `7`", 1},
      {"12}", "integer `12`", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Cursor cursor(c.text);
    auto number = cursor.read_number();
    ASSERT_TRUE(number) << number.error().message();
    EXPECT_EQ(describe_number(*number), c.described);
    // Checking the position shows exactly the number was consumed: "7," ends at 1 and leaves the
    // comma for the caller.
    EXPECT_EQ(cursor.position(), c.end);
  }
}

// A grammar fault reports the column just after the offending byte, and a number cut off by the
// end of text reports EOF. A well-formed number too large for a double is refused as out of range
// at the column after its last digit. So 1e400 fails, while 0e999999999999999999999 (above) and
// 1e-400 do not.
TEST(JsonNumberTest, RefusesBrokenGrammarAndHugeExponents) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"05", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Cursor cursor(c.text);
    EXPECT_EQ(message_or_ok(cursor.read_number()), c.message);
  }
}

// read_u64 and read_i64 accept only integer tokens within their own range. A float token, even -0
// or 1.0, is a type error rather than being converted, and an integer outside the range is an
// invalid value. Messages describe the token as describe_number would.
TEST(JsonNumberTest, CountsAndSecondsKeepTheirRanges) {
  struct Case {
    std::string_view text;
    std::string u64, i64; // "ok" or the message
  };
  // Leading whitespace is skipped first, so " 1.0" reports column 4, just after the token. A
  // sequence is refused at its bracket, column 2 in "  [". A leading plus sign is not the start of
  // any value.
  const Case cases[] = {
      {"0", "ok", "ok"},
      {"18446744073709551615", "ok",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20"},
      {"9223372036854775807", "ok", "ok"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2", "ok"},
      {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {" 1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 4",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 4"},
      {"\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3",
       "invalid type: string \"5\", expected i64 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4",
       "invalid type: boolean `true`, expected i64 at line 1 column 4"},
      {"  [", "invalid type: sequence, expected u64 at line 1 column 2",
       "invalid type: sequence, expected i64 at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0",
       "EOF while parsing a value at line 1 column 0"},
      {"+1", "expected value at line 1 column 1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Cursor for_u64(c.text);
    EXPECT_EQ(message_or_ok(for_u64.read_u64()), c.u64);
    Cursor for_i64(c.text);
    EXPECT_EQ(message_or_ok(for_i64.read_i64()), c.i64);
  }
  // The tables only check for success; these two check that the extreme bounds come back as exact
  // values.
  Cursor big("18446744073709551615");
  EXPECT_EQ(*big.read_u64(), std::numeric_limits<uint64_t>::max());
  Cursor low("-9223372036854775808");
  EXPECT_EQ(*low.read_i64(), std::numeric_limits<int64_t>::min());
}

// format_double prints the shortest decimal that reads back to the same double, adding ".0" to
// whole values. Plain notation covers 1e-5 up to 1e15. Beyond that it switches to an exponent with
// no plus sign or zero padding, as 9.9e-6 and 1e16 show.
TEST(JsonDescribeTest, FormatsDoublesShortest) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5.0, "5.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {1e-5, "0.00001"},
      {9.9e-6, "9.9e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {-2.5e-10, "-2.5e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_double(c.value), c.text);
  }
}

TEST(JsonDescribeTest, EscapesStrings) {
  struct Case {
    std::string_view text;
    std::string json; // as a JSON text is shown
    std::string xml;  // as an XML text is shown
  };
  const Case cases[] = {
      {"a\"b\\c", R"(string "a\"b\\c")", R"(string "a\"b\\c")"},
      {std::string_view("\0\t\r\n\x01\x1f\x7f", 7), R"(string "\0\t\r\n\u{1}\u{1f}\u{7f}")",
       R"(string "\u{0}\t\r\n\u{1}\u{1f}\u{7f}")"},
      {"é/😀", "string \"é/😀\"", "string \"é/😀\""},
      // A C1 control is escaped by both; a soft hyphen or zero-width space only in JSON.
      {"\xC2\x85", R"(string "\u{85}")", R"(string "\u{85}")"},
      {"a\xC2\xAD"
       "b\xE2\x80\x8B",
       R"(string "a\u{ad}b\u{200b}")",
       "string \"a\xC2\xAD"
       "b\xE2\x80\x8B\""},
      // Not UTF-8 (only a trusting caller lets it through): replaced in JSON, never read past.
      {"\xC3", "string \"\xEF\xBF\xBD\"", "string \"\xC3\""},
      {"\xC2"
       "A",
       "string \"\xEF\xBF\xBD"
       "A\"",
       "string \"\xC2"
       "A\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(describe_string(c.text, Shown::JsonValue), c.json);
    // Both modes are checked on the same input so each row shows exactly where they differ.
    EXPECT_EQ(describe_string(c.text, Shown::XmlText), c.xml);
  }
}

TEST(JsonStringTest, BorrowsPlainTextAndDecodesEscapes) {
  const std::string_view plain = R"("mx1.example.com" rest)";
  Cursor cursor(plain);
  auto text = cursor.read_string();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "mx1.example.com");
  EXPECT_EQ(text->data(), plain.data() + 1); // no copy
  // The 15 text bytes plus both quotes give 17; the space and the word after it are left unread.
  EXPECT_EQ(cursor.position(), 17u);

  struct Case {
    std::string_view json;
    std::string_view text;
  };
  // A raw DEL byte and multi-byte UTF-8 pass through untouched, since only bytes below 0x20 are
  // refused. The long case puts runs of plain bytes on both sides of an escape.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u00e9b")", "aéb"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\uD83D\uDE00")", "😀"},
      {R"("\ud83d\ude00x")", "😀x"},
      {"\"\x7f\xc3\xa9\"", "\x7f\xc3\xa9"},
      {R"("long run of plain bytes before an escape \n and after it, past sixteen")",
       "long run of plain bytes before an escape \n and after it, past sixteen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Cursor escaped(c.json);
    auto decoded = escaped.read_string();
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.text);
    // Position equal to the size shows the whole literal, closing quote included, was consumed.
    EXPECT_EQ(escaped.position(), c.json.size());
  }
}

TEST(JsonStringTest, RefusesBadEscapesAndControlBytes) {
  struct Case {
    std::string_view json;
    std::string message;
  };
  const Case cases[] = {
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud83d)", "EOF while parsing a string at line 1 column 7"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string_view("\"\0\"", 3),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"abc\\", "EOF while parsing a string at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Cursor cursor(c.json);
    EXPECT_EQ(message_or_ok(cursor.read_string()), c.message);
  }
}

// On empty input both reads report EOF at column 0. On a byte that cannot start the token,
// read_string gives the generic expected-value error while read_number reports an invalid number.
TEST(JsonCursorTest, ScalarReadsAtTheWrongPlaceFailCleanly) {
  Cursor empty("");
  EXPECT_EQ(message_or_ok(empty.read_string()), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(message_or_ok(empty.read_number()), "EOF while parsing a value at line 1 column 0");
  Cursor other("x");
  EXPECT_EQ(message_or_ok(other.read_string()), "expected value at line 1 column 1");
  EXPECT_EQ(message_or_ok(other.read_number()), "invalid number at line 1 column 1");
}

// UTF-8 is validated only on a cursor built with Strings::CheckUtf8; the default accepts any
// bytes. The check also covers bytes after an escape, and reports the column just after the first
// bad byte.
TEST(JsonStringTest, ChecksUtf8OnlyWhenAsked) {
  const std::string_view json = "\"ab\xff\"";
  Cursor trusted(json);
  EXPECT_EQ(message_or_ok(trusted.read_string()), "ok");
  Cursor checked(json, Strings::CheckUtf8);
  EXPECT_EQ(message_or_ok(checked.read_string()), "invalid unicode code point at line 1 column 4");
  Cursor after_escape("\"\\n\xc3(\"", Strings::CheckUtf8);
  EXPECT_EQ(message_or_ok(after_escape.read_string()),
            "invalid unicode code point at line 1 column 4");
  Cursor valid("\"\\n\xc3\xa9\"", Strings::CheckUtf8);
  EXPECT_EQ(message_or_ok(valid.read_string()), "ok");
  // Skipped values are checked for their syntax only.
  Cursor skipped("[\"\xff\"]", Strings::CheckUtf8);
  EXPECT_EQ(message_or_ok(skipped.skip_value()), "ok");
}

// skip_value accepts any grammatically valid value without converting it, so out-of-range numbers,
// long integers, unpaired surrogate escapes and duplicate keys all pass. A thousand levels of
// nesting succeed here, while read_nested below stops at 128.
TEST(JsonSkipTest, SkipsAnyWellFormedValue) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "{\"a\":[";
    for (int i = 0; i < 1000; ++i) s += "]}";
    return s;
  }();
  const std::string_view cases[] = {
      "null",
      "true",
      "false",
      "0",
      "-0.5e+10",
      "1e400",
      "123456789012345678901234567890",
      R"("a\u0041\ud800")",
      "[]",
      "{}",
      " [ 1 , [ ] , { } ] ",
      R"({"a":1,"a":{"b":[true,null,"x"]},"":{}})",
      deep,
      deep_objects,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    Cursor cursor(text);
    ASSERT_EQ(message_or_ok(cursor.skip_value()), "ok");
    // Depth back at the maximum shows the nesting was released on each exit. finish confirms
    // nothing but whitespace followed.
    EXPECT_EQ(cursor.remaining_depth(), Cursor::k_max_depth);
    EXPECT_EQ(message_or_ok(cursor.finish()), "ok");
  }
}

// Unlike read_number, skipping reports a cut-off number such as "-" or "[1." as an invalid number,
// not EOF. EOF inside a container names the list or object. A literal is compared byte by byte, so
// "nul" hits EOF and "nulL" fails at the mismatched byte. A wrong closing bracket is reported as a
// missing value, key or separator.
TEST(JsonSkipTest, RefusesMalformedValues) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"05", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"[1.", "invalid number at line 1 column 3"},
      {"[1e]", "invalid number at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u00G0")", "invalid escape at line 1 column 7"},
      {"\"\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"[1,]", "expected value at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a":1,})", "key must be a string at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"[}", "expected value at line 1 column 2"},
      {"{]", "key must be a string at line 1 column 2"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Cursor cursor(c.text);
    EXPECT_EQ(message_or_ok(cursor.skip_value()), c.message);
  }
}

// error_at maps a byte offset to a 1-based line and a column counting bytes since the last line
// feed. So CR alone never starts a line, a two-byte character counts two columns, and an offset
// past the end is clamped, as 99 in "x" gives column 1.
TEST(JsonPositionTest, CountsLinesByLineFeedAndColumnsByBytes) {
  struct Case {
    std::string_view text;
    size_t offset;
    std::string where;
  };
  const Case cases[] = {
      {"", 0, "line 1 column 0"},     {"abc", 3, "line 1 column 3"},
      {"a\nb", 2, "line 2 column 0"}, {"a\nb", 3, "line 2 column 1"},
      {"\n\n", 2, "line 3 column 0"}, {"a\r\nb", 3, "line 2 column 0"},
      {"a\rb", 3, "line 1 column 3"}, {"é", 2, "line 1 column 2"},
      {"x", 99, "line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset);
    Cursor cursor(c.text);
    EXPECT_EQ(cursor.error_at("m", c.offset).message(), "m at " + c.where);
  }
  // A fault on the byte after a two-byte character reports the byte's place plus one.
  Cursor cursor("[\"é\" x]");
  int strings = 0;
  // The callback reads one element per call from the shared cursor and passes any failure straight
  // back, which ends read_list with that error.
  const auto read = cursor.read_list([&]() -> Result<void> {
    auto text = cursor.read_string();
    if (!text) return std::move(text).error();
    ++strings;
    return {};
  });
  // One call means the list read the first string, then found x where a comma or bracket belonged.
  EXPECT_EQ(strings, 1);
  EXPECT_EQ(message_or_ok(read), "expected `,` or `]` at line 1 column 7");
}

// finish accepts only space, tab, CR and LF after the value. A form feed or NUL counts as trailing
// text, reported at the column after the first such byte.
TEST(JsonCursorTest, FinishAllowsOnlyWhitespace) {
  struct Case {
    std::string_view rest;
    std::string message;
  };
  const Case cases[] = {
      {" \t\r\n", "ok"},
      {"", "ok"},
      {" {}", "trailing characters at line 1 column 2"},
      {",", "trailing characters at line 1 column 1"},
      {std::string_view("\0", 1), "trailing characters at line 1 column 1"},
      {"\f", "trailing characters at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rest.size());
    Cursor cursor(c.rest);
    EXPECT_EQ(message_or_ok(cursor.finish()), c.message);
  }
}

// A small record for the generic record reader: two required texts around an optional one.
struct Pair {
  std::string left;
  std::optional<std::string> middle;
  std::string right;
};
// The order of these entries gives both the position in the array form and the index passed to the
// read callback: 0 left, 1 middle, 2 right.
constexpr util::Field<> k_pair_fields[] = {
    {"left", util::Presence::Required},
    {"middle", util::Presence::Optional},
    {"right", util::Presence::Required},
};

// read_record accepts either an object keyed by these names or an array in field order, and calls
// the callback with the field's index for each value. The callback dispatches on that index.
// finish then refuses any text after the record, such as a fourth array element.
Result<Pair> read_pair(Cursor& cursor) {
  Pair pair;
  auto read = cursor.read_record(k_pair_fields, "struct Pair", [&](size_t field) {
    if (field == 1) return cursor.read_optional_text_into(pair.middle);
    return cursor.read_text_into(field == 0 ? pair.left : pair.right);
  });
  if (!read) return std::move(read).error();
  if (auto end = cursor.finish(); !end) return std::move(end).error();
  return pair;
}

// Object fields may come in any order, and unknown keys are skipped even when repeated. A null
// middle leaves it unset, while the text "null" is kept as text. A missing required field is
// reported at the column after the closing brace.
TEST(JsonRecordTest, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view text;
    std::string message; // "ok" or the error
    std::string left, right;
    std::optional<std::string> middle;
  };
  // A repeated known key is refused as soon as its colon is reached, before the value, so text cut
  // off right after that colon still reports the duplicate rather than EOF.
  const Case cases[] = {
      {R"({"right":"r","left":"l"})", "ok", "l", "r", std::nullopt},
      {R"({"left":"l","x":{"left":[1]},"x":2,"middle":null,"right":"r"})", "ok", "l", "r",
       std::nullopt},
      {R"({"left":"l","middle":"","right":"r"})", "ok", "l", "r", ""},
      {R"(["l",null,"r"])", "ok", "l", "r", std::nullopt},
      {R"(["l","m","r"])", "ok", "l", "r", "m"},
      {R"({"left":"l"})", "missing field `right` at line 1 column 12", "", "", std::nullopt},
      {R"({})", "missing field `left` at line 1 column 2", "", "", std::nullopt},
      {R"({"left":"l","left":)", "duplicate field `left` at line 1 column 18", "", "",
       std::nullopt},
      {R"({"middle":null,"middle" :"x"})", "duplicate field `middle` at line 1 column 24", "", "",
       std::nullopt},
      {R"([])", "invalid length 0, expected struct Pair with 3 elements at line 1 column 2", "", "",
       std::nullopt},
      {R"(["l"])", "invalid length 2, expected struct Pair with 3 elements at line 1 column 5", "",
       "", std::nullopt},
      {R"(["l","m","r","x"])", "trailing characters at line 1 column 14", "", "", std::nullopt},
      {R"(["l","m","r",])", "trailing comma at line 1 column 14", "", "", std::nullopt},
      {R"(["l","m","r",)", "trailing characters at line 1 column 13", "", "", std::nullopt},
      {R"(["l","m","r" x)", "trailing characters at line 1 column 14", "", "", std::nullopt},
      {R"(["l","m","r")", "EOF while parsing a list at line 1 column 12", "", "", std::nullopt},
      {R"(["l",,"r"])", "expected value at line 1 column 6", "", "", std::nullopt},
      {R"({"left":"l",})", "trailing comma at line 1 column 13", "", "", std::nullopt},
      {R"({"left":"l",)", "EOF while parsing a value at line 1 column 12", "", "", std::nullopt},
      {R"({"left":"l",1})", "key must be a string at line 1 column 13", "", "", std::nullopt},
      {R"({"left":"l" "right")", "expected `,` or `}` at line 1 column 13", "", "", std::nullopt},
      {R"({"left" "l"})", "expected `:` at line 1 column 9", "", "", std::nullopt},
      {R"({"left")", "EOF while parsing an object at line 1 column 7", "", "", std::nullopt},
      {R"({)", "EOF while parsing an object at line 1 column 1", "", "", std::nullopt},
      {R"({"middle":nul})", "expected ident at line 1 column 14", "", "", std::nullopt},
      {R"({"middle":"null","left":"l","right":"r"})", "ok", "l", "r", "null"},
      {R"(null)", "invalid type: null, expected struct Pair at line 1 column 4", "", "",
       std::nullopt},
      {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3", "", "",
       std::nullopt},
      {R"(})", "expected value at line 1 column 1", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Cursor cursor(c.text);
    auto pair = read_pair(cursor);
    ASSERT_EQ(message_or_ok(pair), c.message);
    // Failed rows check only the message; their field columns are left empty and unused.
    if (!pair) continue;
    EXPECT_EQ(pair->left, c.left);
    EXPECT_EQ(pair->right, c.right);
    EXPECT_EQ(pair->middle, c.middle);
    // A successful record read leaves the depth budget as it found it.
    EXPECT_EQ(cursor.remaining_depth(), Cursor::k_max_depth);
  }
}

// Reads nested lists of lists to the end, recursing once per level.
Result<void> read_nested(Cursor& cursor) {
  // Each level's read_list takes one unit of depth, and the callback recursion follows the nesting
  // one level per call.
  return cursor.read_list([&]() { return read_nested(cursor); });
}

// With the cursor's default limit, 127 nested lists read and 128 do not. The failure is reported
// just after the 128th opening bracket, before anything inside it is read.
TEST(JsonRecordTest, StopsReadValuesAtTheDepthLimit) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  Cursor shallow(ok);
  EXPECT_EQ(message_or_ok(read_nested(shallow)), "ok");
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  Cursor too_deep(deep);
  EXPECT_EQ(message_or_ok(read_nested(too_deep)), "recursion limit exceeded at line 1 column 128");
}

} // namespace
} // namespace vexmoor::util::json
