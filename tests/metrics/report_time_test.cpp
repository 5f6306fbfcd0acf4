/*
 * Checks the day-count conversions and the two report-time helpers against fixed tables. Day
 * counts run from 1970-01-01 and are negative before it. dmarc_report_date turns Unix seconds into
 * a UTC date text. tlsrpt_report_time parses a timestamp text into a date text plus optional
 * seconds, and rejected or out-of-range input is expected to give the date "unknown" with no
 * seconds.
 */
#include "metrics/report_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>

namespace vexmoor::metrics {

// gtest finds this through argument-dependent lookup, so a failed CivilDate comparison prints
// year, month and day joined by hyphens instead of raw bytes.
void PrintTo(const CivilDate& d, std::ostream* os) {
  *os << d.year << '-' << d.month << '-' << d.day;
}

namespace {

TEST(CivilDaysTest, RoundTripsAcrossTheWholeRange) {
  struct Case {
    std::int64_t days;
    CivilDate date;
  };
  // Edge rows: 11016 is a leap day, and -719468 and -719469 straddle the end of February in year
  // 0, which is a leap year. -96465292 and 95026236 are the first and last days that
  // dmarc_report_date still formats.
  const Case cases[] = {
      {0, {1970, 1, 1}},        {-1, {1969, 12, 31}},         {19753, {2024, 1, 31}},
      {11016, {2000, 2, 29}},   {-719528, {0, 1, 1}},         {-719529, {-1, 12, 31}},
      {2932897, {10000, 1, 1}}, {-96465292, {-262143, 1, 1}}, {95026236, {262142, 12, 31}},
      {-719468, {0, 3, 1}},     {-719469, {0, 2, 29}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(civil_from_days(c.days), c.date);
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days);
  }
  // Beyond the table, round-trips every seventh day over about 2190 years on either side of 1970.
  // ASSERT stops at the first mismatch rather than reporting thousands.
  for (std::int64_t d = -800000; d < 800000; d += 7) {
    const CivilDate date = civil_from_days(d);
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), d);
  }
}

TEST(DmarcReportDateTest, FloorsToTheUtcDateAndFormatsWideYears) {
  struct Case {
    std::int64_t end;
    std::string_view want;
  };
  // Dates floor rather than truncate toward zero: -1 and -86400 both fall on 1969-12-31, while
  // -86401 is a day earlier. Years are zero-padded to four digits (year 10 gives 0010); years
  // above 9999 gain a plus sign and years below 0 a minus sign. The last accepted second is
  // 95026236 × 86400 + 86399 = 8210266876799, and one more gives "unknown".
  const Case cases[] = {
      {0, "1970-01-01"},
      {1706745599, "2024-01-31"},
      {1706745600, "2024-02-01"},
      {-1, "1969-12-31"},
      {-86400, "1969-12-31"},
      {-86401, "1969-12-30"},
      {253402300799, "9999-12-31"},
      {253402300800, "+10000-01-01"},
      {-62167219200, "0000-01-01"},
      {-62167219201, "-0001-12-31"},
      {-30610224000, "1000-01-01"},
      {-61851600000, "0010-01-01"},
      {-8334601228800, "-262143-01-01"},
      {-8334601228801, "unknown"},
      {8210266876799, "+262142-12-31"},
      {8210266876800, "unknown"},
      {std::numeric_limits<std::int64_t>::max(), "unknown"},
      {std::numeric_limits<std::int64_t>::min(), "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    EXPECT_EQ(dmarc_report_date(c.end), c.want);
  }
}

TEST(TlsRptReportTimeTest, AcceptsStrictDateTimesWithOffset) {
  struct Case {
    std::string_view text;
    std::string_view date;
    std::optional<std::int64_t> seconds;
  };
  // The date is the one written in the text, while the seconds are UTC. 23:59:59-05:00 on Jan 31
  // and 04:59:59Z on Feb 1 both give 1706763599 but different dates. Fractions are dropped, second
  // 60 counts as 59, and lowercase t and z or a space separator are accepted. The three-byte
  // sequence before 05:00 acts as a minus sign: 18:59:59 at that offset is 23:59:59 UTC,
  // 1706745599.
  const Case cases[] = {
      {"2024-01-31T23:59:59-05:00", "2024-01-31", 1706763599},
      {"2024-02-01T04:59:59Z", "2024-02-01", 1706763599},
      {"2024-01-31T23:59:59Z", "2024-01-31", 1706745599},
      {"2024-01-31 23:59:59.123456789Z", "2024-01-31", 1706745599},
      {"2024-01-31t23:59:59z", "2024-01-31", 1706745599},
      {"2024-02-01T01:29:59+01:30", "2024-02-01", 1706745599},
      {"2024-01-31T18:59:59\xE2\x88\x92"
       "05:00",
       "2024-01-31", 1706745599},
      {"2024-01-31T23:59:59+23:59", "2024-01-31", 1706659259},
      {"2016-12-31T23:59:60Z", "2016-12-31", 1483228799},
      {"2024-02-29T00:00:00Z", "2024-02-29", 1709164800},
      {"0000-01-01T00:00:00Z", "0000-01-01", -62167219200},
      {"9999-12-31T23:59:59-23:59", "9999-12-31", 253402387139},
      {"1969-12-31T23:59:59Z", "1969-12-31", -1},
      // Not accepted: no time is noted.
      {"2024-01-31T23:59:59", "unknown", std::nullopt},
      {"2024-01-31T23:59:59+0500", "unknown", std::nullopt},
      {"2024-01-31T23:59:59+24:00", "unknown", std::nullopt},
      {"2024-01-31T23:59:59+05:60", "unknown", std::nullopt},
      {"2024-02-30T00:00:00Z", "unknown", std::nullopt},
      {"2023-02-29T00:00:00Z", "unknown", std::nullopt},
      {"1900-02-29T00:00:00Z", "unknown", std::nullopt},
      {"2024-13-01T00:00:00Z", "unknown", std::nullopt},
      {"2024-00-01T00:00:00Z", "unknown", std::nullopt},
      {"2024-01-00T00:00:00Z", "unknown", std::nullopt},
      {"2024-01-31T24:00:00Z", "unknown", std::nullopt},
      {"2024-01-31T23:60:00Z", "unknown", std::nullopt},
      {"2024-01-31T23:59:61Z", "unknown", std::nullopt},
      {"2024-01-31T23:59:59Z ", "unknown", std::nullopt},
      {" 2024-01-31T23:59:59Z", "unknown", std::nullopt},
      {"2024-01-31T23:59:59.Z", "unknown", std::nullopt},
      {"2024-01-31T23:59Z", "unknown", std::nullopt},
      {"2024-01-31_23:59:59Z", "unknown", std::nullopt},
      {"2024-1-31T23:59:59Z", "unknown", std::nullopt},
      {"+2024-01-31T23:59:59Z", "unknown", std::nullopt},
      {"2024-01-31", "unknown", std::nullopt},
      {"2024-01-31T23:59:59ZZ", "unknown", std::nullopt},
      {"2024-01-31T23:59:59+05:00:00", "unknown", std::nullopt},
      {"2024-01-31T23:59:59\xE2\x88"
       "05:00",
       "unknown", std::nullopt},
      {"", "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both fields are checked on every row, so a rejected text must also give no seconds, not just
    // the "unknown" date.
    const ReportTime got = tlsrpt_report_time(c.text);
    EXPECT_EQ(got.date, c.date);
    EXPECT_EQ(got.seconds, c.seconds);
  }
}

} // namespace
} // namespace vexmoor::metrics
