#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The dates that apply_report files a report's counts under. Only apply.cpp uses them; they
// have a header of their own so that their tests and the apply fuzz target can reach the
// calendar directly, not for other folders.
namespace vexmoor::metrics {

// A report's date and time, worked out from the end of its date range.
struct ReportTime {
  std::string date;                    // "%Y-%m-%d", or "unknown"
  std::optional<std::int64_t> seconds; // Unix seconds; absent when the date is unknown
};

// A TLS-RPT end-datetime: a strict RFC 3339 date-time with offset. The date is the one
// written (in the report's own offset); the seconds are those of the instant, with second
// 60 read as 59 and any fraction dropped. Anything else gives "unknown" and no seconds.
ReportTime tlsrpt_report_time(std::string_view end_datetime);

// The UTC date of a DMARC end, or "unknown" beyond -262143-01-01 .. 262142-12-31.
std::string dmarc_report_date(std::int64_t end);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
  bool operator==(const CivilDate&) const = default;
};
CivilDate civil_from_days(std::int64_t days);

// "%Y-%m-%d": years 0..9999 as four digits, others signed and at least five characters.
std::string format_date(const CivilDate& date);

} // namespace vexmoor::metrics
