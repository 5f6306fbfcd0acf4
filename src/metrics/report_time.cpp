/*
 * Turns the end of a report's date range into the date its counts are filed under and, for
 * TLS-RPT, the Unix seconds of that instant. A DMARC end in Unix seconds is floored to a day and
 * converted by civil_from_days. A TLS-RPT text is read field by field with read_digits and
 * read_char and checked against the calendar. Its local time then goes through days_from_civil
 * before the offset is taken off, and any failed step yields "unknown" with no seconds.
 */
#include "metrics/report_time.hpp"

#include "util/ascii.hpp"
#include "util/decimal.hpp"

#include <fmt/format.h>

namespace vexmoor::metrics {

namespace {

constexpr std::int64_t k_seconds_per_day = 86400;
// -262143-01-01T00:00:00Z and 262142-12-31T23:59:59Z, the dates a report may carry.
constexpr std::int64_t k_min_dated_end = -8334601228800;
constexpr std::int64_t k_max_dated_end = 8210266876799;

constexpr std::string_view k_unknown_date = "unknown";

// Floor division: a negative time falls on the day before, not toward 1970.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Example: floor_div(-1, 86400) has q 0 and a nonzero remainder with the signs apart, so it
  // gives -1, the day 1969-12-31, where plain division would give 0.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be 1..12, because k_days is indexed by month - 1; tlsrpt_report_time checks
  // the month before calling.
  return month == 2 && is_leap(year) ? 29 : k_days[month - 1];
}

// Reads exactly count digits at pos into value, advancing pos.
bool read_digits(std::string_view text, size_t& pos, size_t count, unsigned& value) {
  // pos never passes text.size(), so the subtraction cannot wrap; with fewer than count characters
  // left it fails and leaves value and pos as they were.
  if (text.size() - pos < count) return false;
  const auto number = util::parse_unsigned_decimal<unsigned>(text.substr(pos, count));
  if (!number) return false;
  value = *number;
  pos += count;
  return true;
}

bool read_char(std::string_view text, size_t& pos, char want) {
  if (pos >= text.size() || text[pos] != want) return false;
  ++pos;
  return true;
}

} // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Counted in 400-year eras that start on 1 March, so the leap day ends each year.
  year -= month <= 2;
  // Traced for 1970-01-01: year becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 is 719468, so the result is 0.
  const std::int64_t era = floor_div(year, 400);
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  // These are the same March-based eras as in days_from_civil, undone; 146097 is the number of
  // days in 400 Gregorian years. floor_div puts days before era 0 in era -1, so doe stays
  // non-negative.
  const std::int64_t era = floor_div(days, 146097);
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
  return {year, month, day};
}

std::string format_date(const CivilDate& date) {
  if (date.year >= 0 && date.year <= 9999)
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
  // Example: year -1 gives "-0001-..." and year 12345 gives "+12345-...".
  return fmt::format("{}{:04}-{:02}-{:02}", date.year < 0 ? '-' : '+',
                     date.year < 0 ? -date.year : date.year, date.month, date.day);
}

std::string dmarc_report_date(std::int64_t end) {
  if (end < k_min_dated_end || end > k_max_dated_end) return std::string(k_unknown_date);
  return format_date(civil_from_days(floor_div(end, k_seconds_per_day)));
}

ReportTime tlsrpt_report_time(std::string_view text) {
  ReportTime unknown{std::string(k_unknown_date), std::nullopt};
  size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The date must be exactly four, two and two digits joined by hyphens, so a short year or a
  // missing leading zero gives unknown.
  if (!read_digits(text, pos, 4, year) || !read_char(text, pos, '-') ||
      !read_digits(text, pos, 2, month) || !read_char(text, pos, '-') ||
      !read_digits(text, pos, 2, day))
    return unknown;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return unknown;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
    return unknown;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !read_char(text, pos, ':') ||
      !read_digits(text, pos, 2, minute) || !read_char(text, pos, ':') ||
      !read_digits(text, pos, 2, second))
    return unknown;
  if (hour > 23 || minute > 59 || second > 60) return unknown;
  // A fraction needs at least one digit after the dot; its digits are skipped and never reach the
  // seconds.
  if (pos < text.size() && text[pos] == '.') {
    const size_t digits = ++pos;
    while (pos < text.size() && util::is_ascii_digit(text[pos])) ++pos;
    if (pos == digits) return unknown;
  }
  std::int64_t offset = 0;
  const std::string_view rest = text.substr(pos);
  // Z must be the whole rest of the text. "Zx", for example, falls to the branch below, which
  // starts with neither sign, and so gives unknown.
  if (rest == "Z" || rest == "z") {
    pos = text.size();
  } else {
    int sign = 0;
    if (rest.starts_with('+')) {
      sign = 1, pos += 1;
    } else if (rest.starts_with('-')) {
      sign = -1, pos += 1;
    } else if (rest.starts_with("\xE2\x88\x92")) { // U+2212 MINUS SIGN
      // The minus sign takes three bytes in UTF-8, hence the step of 3.
      sign = -1, pos += 3;
    } else {
      return unknown;
    }
    unsigned offset_hours = 0, offset_minutes = 0;
    if (!read_digits(text, pos, 2, offset_hours) || !read_char(text, pos, ':') ||
        !read_digits(text, pos, 2, offset_minutes) || pos != text.size())
      return unknown;
    if (offset_hours > 23 || offset_minutes > 59) return unknown;
    offset = sign * static_cast<std::int64_t>(offset_hours * 3600 + offset_minutes * 60);
  }
  // A leap second is read as the last ordinary second of its minute.
  const std::int64_t local = days_from_civil(year, month, day) * k_seconds_per_day + hour * 3600 +
                             minute * 60 + (second == 60 ? 59 : second);
  // Example: "1970-01-02T01:00:00+02:00" keeps the date "1970-01-02" as written, but gives 86400 +
  // 3600 - 7200 = 82800 seconds, an instant on 1970-01-01 in UTC.
  return {std::string(text.substr(0, 10)), local - offset};
}

} // namespace vexmoor::metrics
