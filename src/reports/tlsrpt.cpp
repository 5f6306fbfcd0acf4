#include "reports/tlsrpt.hpp"

#include "util/json.hpp"

#include <array>
#include <utility>

namespace vexmoor::reports::tlsrpt {

using util::Result;
using util::json::Cursor;
using util::json::Field;

namespace {

// Stores a read value into its field, or passes the read's error on.
template <typename T, typename U>
Result<void> store(Result<T> read, U& field) {
  if (!read) return std::move(read).error();
  field = std::move(*read);
  return {};
}

Result<std::vector<std::string>> parse_text_list(Cursor& cursor) {
  std::vector<std::string> texts;
  auto read = util::json::read_list(cursor, [&]() -> Result<void> {
    auto text = cursor.read_text();
    if (!text) return std::move(text).error();
    texts.push_back(std::move(*text));
    return {};
  });
  if (!read) return std::move(read).error();
  return texts;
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

} // namespace

Result<DateRange> parse_tlsrpt_date_range(Cursor& cursor) {
  DateRange range;
  auto read = util::json::read_record(
      cursor, k_date_range_fields, "struct DateRange", "struct DateRange with 2 elements",
      [&](size_t field) -> Result<void> {
        return store(cursor.read_text(), field == 0 ? range.start_datetime : range.end_datetime);
      });
  if (!read) return std::move(read).error();
  return range;
}

Result<Policy> parse_tlsrpt_policy(Cursor& cursor) {
  Policy policy;
  auto read = util::json::read_record(
      cursor, k_policy_fields, "struct Policy", "struct Policy with 4 elements",
      [&](size_t field) -> Result<void> {
        switch (field) {
        case 0: return store(cursor.read_text(), policy.policy_type);
        case 1: return store(parse_text_list(cursor), policy.policy_string);
        case 2: return store(cursor.read_text(), policy.policy_domain);
        default: return store(parse_text_list(cursor), policy.mx_host);
        }
      });
  if (!read) return std::move(read).error();
  return policy;
}

Result<Summary> parse_tlsrpt_summary(Cursor& cursor) {
  Summary summary;
  auto read = util::json::read_record(
      cursor, k_summary_fields, "struct Summary", "struct Summary with 2 elements",
      [&](size_t field) -> Result<void> {
        return store(cursor.read_u64(), field == 0 ? summary.total_successful_session_count
                                                   : summary.total_failure_session_count);
      });
  if (!read) return std::move(read).error();
  return summary;
}

Result<FailureDetail> parse_failure_detail(Cursor& cursor) {
  FailureDetail detail;
  auto read = util::json::read_record(
      cursor, k_failure_detail_fields, "struct FailureDetail", "struct FailureDetail with 6 elements",
      [&](size_t field) -> Result<void> {
        switch (field) {
        case 0: return store(cursor.read_text(), detail.result_type);
        case 1: return store(cursor.read_optional_text(), detail.sending_mta_ip);
        case 2: return store(cursor.read_optional_text(), detail.receiving_mx_hostname);
        case 3: return store(cursor.read_optional_text(), detail.receiving_ip);
        case 4: return store(cursor.read_u64(), detail.failed_session_count);
        default: return store(cursor.read_optional_text(), detail.additional_information);
        }
      });
  if (!read) return std::move(read).error();
  return detail;
}

Result<std::vector<FailureDetail>> parse_failure_detail_list(Cursor& cursor) {
  std::vector<FailureDetail> details;
  auto read = util::json::read_list(cursor, [&]() -> Result<void> {
    auto detail = parse_failure_detail(cursor);
    if (!detail) return std::move(detail).error();
    details.push_back(std::move(*detail));
    return {};
  });
  if (!read) return std::move(read).error();
  return details;
}

Result<PolicyResult> parse_policy_result(Cursor& cursor) {
  PolicyResult result;
  auto read = util::json::read_record(
      cursor, k_policy_result_fields, "struct PolicyResult", "struct PolicyResult with 3 elements",
      [&](size_t field) -> Result<void> {
        switch (field) {
        case 0: return store(parse_tlsrpt_policy(cursor), result.policy);
        case 1: return store(parse_tlsrpt_summary(cursor), result.summary);
        default: return store(parse_failure_detail_list(cursor), result.failure_details);
        }
      });
  if (!read) return std::move(read).error();
  return result;
}

Result<std::vector<PolicyResult>> parse_policy_result_list(Cursor& cursor) {
  std::vector<PolicyResult> results;
  auto read = util::json::read_list(cursor, [&]() -> Result<void> {
    auto result = parse_policy_result(cursor);
    if (!result) return std::move(result).error();
    results.push_back(std::move(*result));
    return {};
  });
  if (!read) return std::move(read).error();
  return results;
}

Result<TlsReport> parse_tlsrpt_report(std::string_view text) {
  Cursor cursor(text);
  TlsReport report;
  auto read = util::json::read_record(
      cursor, k_report_fields, "struct TlsReport", "struct TlsReport with 5 elements",
      [&](size_t field) -> Result<void> {
        switch (field) {
        case 0: return store(cursor.read_text(), report.organization_name);
        case 1: return store(parse_tlsrpt_date_range(cursor), report.date_range);
        case 2: return store(cursor.read_optional_text(), report.contact_info);
        case 3: return store(cursor.read_text(), report.report_id);
        default: return store(parse_policy_result_list(cursor), report.policies);
        }
      });
  if (!read) return std::move(read).error();
  if (auto end = cursor.finish(); !end) return std::move(end).error();
  return report;
}

} // namespace vexmoor::reports::tlsrpt
