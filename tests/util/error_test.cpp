/*
 * Tests util::Error, Result and render_fatal_report. fail wraps an error under a new outer
 * message, so chain lists messages outermost first and causes() lists the rest. os_error builds
 * text that ends with the errno number. Result holds a value or an Error, and the static_asserts
 * pin down which conversions it allows. The fatal report's layout depends on the number of causes
 * and on line breaks within messages.
 */
#include "util/error.hpp"

#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vexmoor::util {
namespace {

using ::testing::ElementsAre;
using vexmoor::testing::chain;

TEST(ErrorTest, WrapPutsTheStepOutermost) {
  // Each fail makes its text the new message and pushes the previous chain down one level;
  // causes() excludes the outermost message.
  Error error = fail(fail(Error("inner"), "middle"), "outer");
  EXPECT_EQ(error.message(), "outer");
  EXPECT_THAT(chain(error), ElementsAre("outer", "middle", "inner"));
  EXPECT_THAT(std::vector<std::string>(error.causes().begin(), error.causes().end()),
              ElementsAre("middle", "inner"));
}

TEST(ErrorTest, OsErrorTextNamesTheNumber) {
  // The expected text uses the platform's strerror wording for errno values 2 and 13.
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(13).message(), "Permission denied (os error 13)");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<std::string> ok = std::string("x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "x");
  EXPECT_EQ(ok->size(), 1u);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "nope");
  // A default-constructed Result<void> counts as success.
  Result<void> done;
  EXPECT_TRUE(done);
  Result<void> failed = Error("x");
  EXPECT_FALSE(failed);
}

// A Result takes only what converts to its value implicitly, as a return statement would.
static_assert(!std::is_constructible_v<Result<std::vector<int>>, int>);
// Rejected cases need an explicit constructor in the value type: vector from int, string from
// string_view, and unique_ptr from a raw pointer.
static_assert(!std::is_convertible_v<int, Result<std::vector<int>>>);
static_assert(!std::is_constructible_v<Result<std::string>, std::string_view>);
static_assert(!std::is_constructible_v<Result<std::unique_ptr<int>>, int*>);
// Accepted cases each convert implicitly to the value type, including move-only unique_ptr<int> to
// unique_ptr<const int>; an Error converts to any Result.
static_assert(std::is_convertible_v<const char*, Result<std::string>>);
static_assert(std::is_convertible_v<std::string_view, Result<std::string_view>>);
static_assert(std::is_convertible_v<int, Result<long>>);
static_assert(std::is_convertible_v<std::vector<int>, Result<std::vector<int>>>);
static_assert(std::is_convertible_v<std::unique_ptr<int>, Result<std::unique_ptr<const int>>>);
static_assert(std::is_convertible_v<Error, Result<std::vector<int>>>);

TEST(FatalReportTest, Layouts) {
  struct Case {
    Error error;
    std::string want;
  };
  // A lone message gives only the "Error:" line. One cause is indented four spaces without a
  // number. Two or more causes are numbered from 0. Continuation lines of a multi-line message
  // line up under its text, e.g. "    0: a" then "       b".
  const Case cases[] = {
      {Error("one of --imap-password or --imap-password-file is required"),
       "Error: one of --imap-password or --imap-password-file is required\n"},
      {fail(Error("Permission denied (os error 13)"), "creating output directory /x"),
       "Error: creating output directory /x\n\nCaused by:\n    Permission denied (os error 13)\n"},
      {fail(fail(Error("No such file"), "reading state file s"), "loading persisted state"),
       "Error: loading persisted state\n\nCaused by:\n    0: reading state file s\n"
       "    1: No such file\n"},
      {fail(Error("a\nb"), "top"), "Error: top\n\nCaused by:\n    a\n    b\n"},
      {fail(fail(Error("c"), "a\nb"), "top"),
       "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(render_fatal_report(c.error), c.want);
  }
}

TEST(FatalReportTest, NumbersRightAlignedInFiveColumns) {
  // The loop wraps c10 down to c0 around c11, so c0 is outermost and causes c1..c11 get numbers
  // 0..10.
  Error error("c11");
  for (int i = 10; i >= 0; --i)
    error = fail(std::move(error), std::string("c").append(std::to_string(i)));
  const std::string report = render_fatal_report(error);
  // Numbers are right-aligned so that "0:" and "10:" end in the same column: four spaces before 0,
  // three before 10.
  EXPECT_NE(report.find("\n    0: c1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n   10: c11\n"), std::string::npos) << report;
}

} // namespace
} // namespace vexmoor::util
