#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::reports::tlsrpt {

// The period a report covers; the date-times are kept as the report writes them.
struct DateRange {
  std::string start_datetime;
  std::string end_datetime;

  bool operator==(const DateRange&) const = default;
};

struct Policy {
  std::string policy_type;
  std::vector<std::string> policy_string; // empty when the report has none
  std::string policy_domain;
  std::vector<std::string> mx_host; // empty when the report has none

  bool operator==(const Policy&) const = default;
};

struct Summary {
  uint64_t total_successful_session_count = 0;
  uint64_t total_failure_session_count = 0;

  bool operator==(const Summary&) const = default;
};

struct FailureDetail {
  std::string result_type;
  std::optional<std::string> sending_mta_ip;
  std::optional<std::string> receiving_mx_hostname;
  std::optional<std::string> receiving_ip;
  uint64_t failed_session_count = 0;
  std::optional<std::string> additional_information;

  bool operator==(const FailureDetail&) const = default;
};

// One element of a report's "policies".
struct PolicyResult {
  Policy policy;
  Summary summary;
  std::vector<FailureDetail> failure_details; // empty when the report has none

  bool operator==(const PolicyResult&) const = default;
};

// An SMTP TLS report (RFC 8460). Owns all of its texts; holds nothing of the input.
struct TlsReport {
  std::string organization_name;
  DateRange date_range;
  std::optional<std::string> contact_info; // absent when missing or null
  std::string report_id;
  std::vector<PolicyResult> policies; // empty when the report has none

  bool operator==(const TlsReport&) const = default;
};

// The most policies and failure details, counted together, that one report may hold. Each
// costs a record in memory however short its text, so the bound on the text's size alone
// leaves a report free to take gigabytes.
inline constexpr size_t k_max_policies_and_details = 1'000'000;
// The same for policy strings and MX hosts, counted together over all of a report's policies.
inline constexpr size_t k_max_policy_strings_and_mx_hosts = 1'000'000;

// Reads one whole report from UTF-8 JSON text. Keys the records do not declare are skipped;
// anything but whitespace after the report is refused, and so are the policy or failure
// detail beyond k_max_policies_and_details ("report holds more than 1000000 policies and
// failure details") and the policy string or MX host beyond
// k_max_policy_strings_and_mx_hosts ("report holds more than 1000000 policy strings and MX
// hosts"), where it starts. On failure the error's message is the reader's alone, ending in
// " at line {} column {}"; callers add the file name.
util::Result<TlsReport> parse_tlsrpt_report(std::string_view text);

} // namespace vexmoor::reports::tlsrpt
