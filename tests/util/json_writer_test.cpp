/*
 * Checks that JsonWriter pretty-prints with two-space indentation and one member per line. It also
 * checks that empty containers stay as {} and [] and that the 64-bit extremes print exactly, and
 * that take() returns the text and resets the writer.
 */
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

namespace vexmoor::util {
namespace {

TEST(JsonWriterTest, IndentsEveryMemberAndKeepsEmptyContainersShut) {
  JsonWriter json;
  json.begin_object();
  json.key("a\n");
  json.begin_array();
  json.begin_object();
  json.end_object();
  json.begin_array();
  json.end_array();
  json.number(std::int64_t{-9223372036854775807 - 1});
  json.number(std::uint64_t{18446744073709551615u});
  json.end_array();
  json.key("b");
  json.string("\x1f\x7f");
  json.end_object();
  EXPECT_EQ(json.take(), "{\n  \"a\\n\": [\n    {},\n    [],\n    -9223372036854775808,\n"
                         "    18446744073709551615\n  ],\n  \"b\": \"\\u001f\x7f\"\n}");
  // The writer starts over after take().
  json.string("x");
  EXPECT_EQ(json.take(), "\"x\"");
}

} // namespace
} // namespace vexmoor::util
