#include "reports/tlsrpt.hpp"

#include "util/json.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace vexmoor::reports::tlsrpt {

using util::Result;
using util::json::Cursor;
using util::json::Field;

namespace {

// The elements of one kind that a call has read so far, across all of its lists, and how
// many of them a report may hold.
struct Counter {
  size_t count;
  size_t limit;
  std::string_view what;
};

// The counted elements: each costs a record in memory however short its text.
struct Counters {
  Counter entries{0, k_max_policies_and_details, "policies and failure details"};
  Counter texts{0, k_max_policy_strings_and_mx_hosts, "policy strings and MX hosts"};
};

// Reads a list, each element into a new last entry by read_element(cursor, entry). Each
// element is counted in counter, and the one beyond the counter's limit is refused before it
// is read.
template <typename T, typename ReadElement>
Result<void> read_counted_list_into(Cursor& cursor, std::vector<T>& list, Counter& counter,
                                    ReadElement read_element) {
  return util::json::read_list(cursor, [&]() -> Result<void> {
    if (counter.count >= counter.limit) {
      return cursor.error_here(
          fmt::format("report holds more than {} {}", counter.limit, counter.what));
    }
    ++counter.count;
    return read_element(cursor, list.emplace_back());
  });
}

Result<void> read_text_list(Cursor& cursor, std::vector<std::string>& texts, Counter& counter) {
  return read_counted_list_into(cursor, texts, counter,
                                [](Cursor& c, std::string& text) { return c.read_text_into(text); });
}

constexpr std::array<Field, 2> k_date_range_fields{{
    {"start-datetime", true},
    {"end-datetime", true},
}};

constexpr std::array<Field, 4> k_policy_fields{{
    {"policy-type", true},
    {"policy-string", false},
    {"policy-domain", true},
    {"mx-host", false},
}};

constexpr std::array<Field, 2> k_summary_fields{{
    {"total-successful-session-count", true},
    {"total-failure-session-count", true},
}};

constexpr std::array<Field, 6> k_failure_detail_fields{{
    {"result-type", true},
    {"sending-mta-ip", false},
    {"receiving-mx-hostname", false},
    {"receiving-ip", false},
    {"failed-session-count", true},
    {"additional-information", false},
}};

constexpr std::array<Field, 3> k_policy_result_fields{{
    {"policy", true},
    {"summary", true},
    {"failure-details", false},
}};

constexpr std::array<Field, 5> k_report_fields{{
    {"organization-name", true},
    {"date-range", true},
    {"contact-info", false},
    {"report-id", true},
    {"policies", false},
}};

// Each reader fills its record in place: the record's texts are read straight into their
// fields, and list elements are read into the list's new last entry.
Result<void> read_date_range(Cursor& cursor, DateRange& range) {
  return util::json::read_record(
      cursor, k_date_range_fields, "struct DateRange", "struct DateRange with 2 elements",
      [&](size_t field) {
        return cursor.read_text_into(field == 0 ? range.start_datetime : range.end_datetime);
      });
}

Result<void> read_policy(Cursor& cursor, Policy& policy, Counters& counters) {
  return util::json::read_record(
      cursor, k_policy_fields, "struct Policy", "struct Policy with 4 elements", [&](size_t field) {
        switch (field) {
        case 0: return cursor.read_text_into(policy.policy_type);
        case 1: return read_text_list(cursor, policy.policy_string, counters.texts);
        case 2: return cursor.read_text_into(policy.policy_domain);
        default: return read_text_list(cursor, policy.mx_host, counters.texts);
        }
      });
}

Result<void> read_count(Cursor& cursor, uint64_t& count) {
  auto read = cursor.read_u64();
  if (!read) return std::move(read).error();
  count = *read;
  return {};
}

Result<void> read_summary(Cursor& cursor, Summary& summary) {
  return util::json::read_record(
      cursor, k_summary_fields, "struct Summary", "struct Summary with 2 elements", [&](size_t field) {
        return read_count(cursor, field == 0 ? summary.total_successful_session_count
                                             : summary.total_failure_session_count);
      });
}

Result<void> read_failure_detail(Cursor& cursor, FailureDetail& detail) {
  return util::json::read_record(
      cursor, k_failure_detail_fields, "struct FailureDetail", "struct FailureDetail with 6 elements",
      [&](size_t field) {
        switch (field) {
        case 0: return cursor.read_text_into(detail.result_type);
        case 1: return cursor.read_optional_text_into(detail.sending_mta_ip);
        case 2: return cursor.read_optional_text_into(detail.receiving_mx_hostname);
        case 3: return cursor.read_optional_text_into(detail.receiving_ip);
        case 4: return read_count(cursor, detail.failed_session_count);
        default: return cursor.read_optional_text_into(detail.additional_information);
        }
      });
}

Result<void> read_failure_details(Cursor& cursor, std::vector<FailureDetail>& details,
                                  Counters& counters) {
  return read_counted_list_into(cursor, details, counters.entries, read_failure_detail);
}

Result<void> read_policy_result(Cursor& cursor, PolicyResult& result, Counters& counters) {
  return util::json::read_record(
      cursor, k_policy_result_fields, "struct PolicyResult", "struct PolicyResult with 3 elements",
      [&](size_t field) {
        switch (field) {
        case 0: return read_policy(cursor, result.policy, counters);
        case 1: return read_summary(cursor, result.summary);
        default: return read_failure_details(cursor, result.failure_details, counters);
        }
      });
}

Result<void> read_policy_results(Cursor& cursor, std::vector<PolicyResult>& results,
                                 Counters& counters) {
  return read_counted_list_into(cursor, results, counters.entries,
                                [&](Cursor& c, PolicyResult& result) {
                                  return read_policy_result(c, result, counters);
                                });
}

Result<void> read_report(Cursor& cursor, TlsReport& report) {
  Counters counters;
  return util::json::read_record(
      cursor, k_report_fields, "struct TlsReport", "struct TlsReport with 5 elements", [&](size_t field) {
        switch (field) {
        case 0: return cursor.read_text_into(report.organization_name);
        case 1: return read_date_range(cursor, report.date_range);
        case 2: return cursor.read_optional_text_into(report.contact_info);
        case 3: return cursor.read_text_into(report.report_id);
        default: return read_policy_results(cursor, report.policies, counters);
        }
      });
}

// A record or list read on its own, as a value of its own.
template <typename T>
Result<T> read_value(Cursor& cursor, Result<void> (*read)(Cursor&, T&)) {
  T value{};
  if (auto done = read(cursor, value); !done) return std::move(done).error();
  return value;
}

// The same for those that hold counted elements: each value counts them from 0.
template <typename T>
Result<T> read_value(Cursor& cursor, Result<void> (*read)(Cursor&, T&, Counters&)) {
  T value{};
  Counters counters;
  if (auto done = read(cursor, value, counters); !done) return std::move(done).error();
  return value;
}

} // namespace

Result<DateRange> parse_tlsrpt_date_range(Cursor& cursor) { return read_value(cursor, read_date_range); }
Result<PolicyResult> parse_policy_result(Cursor& cursor) { return read_value(cursor, read_policy_result); }
Result<Policy> parse_tlsrpt_policy(Cursor& cursor) { return read_value(cursor, read_policy); }
Result<Summary> parse_tlsrpt_summary(Cursor& cursor) { return read_value(cursor, read_summary); }
Result<FailureDetail> parse_failure_detail(Cursor& cursor) { return read_value(cursor, read_failure_detail); }

Result<std::vector<PolicyResult>> parse_policy_result_list(Cursor& cursor) {
  return read_value(cursor, read_policy_results);
}

Result<std::vector<FailureDetail>> parse_failure_detail_list(Cursor& cursor) {
  return read_value(cursor, read_failure_details);
}

Result<TlsReport> parse_tlsrpt_report(std::string_view text) {
  Cursor cursor(text);
  TlsReport report;
  if (auto read = read_report(cursor, report); !read) return std::move(read).error();
  if (auto end = cursor.finish(); !end) return std::move(end).error();
  return report;
}

} // namespace vexmoor::reports::tlsrpt
