#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// DMARC aggregate report records (RFC 7489 XML) and their reader. Each member is named for
// the element it is read from; the records own all their text.
namespace vexmoor::reports::dmarc {

// The report period in Unix seconds, as the report writes them.
struct DateRange {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

struct ReportMetadata {
  std::string org_name;
  std::string email;
  std::optional<std::string> extra_contact_info;
  std::string report_id;
  DateRange date_range;
};

struct PolicyPublished {
  std::string domain;
  std::optional<std::string> adkim;
  std::optional<std::string> aspf;
  std::string p;
  std::optional<std::string> sp;
  std::optional<std::uint8_t> pct;
};

struct PolicyEvaluated {
  std::string disposition;
  std::string dkim;
  std::string spf;
};

struct Row {
  std::optional<std::string> source_ip; // absent when missing or nil
  std::uint64_t count = 0;
  PolicyEvaluated policy_evaluated;
};

struct Identifiers {
  std::optional<std::string> header_from;
};

// One `record` element; its authentication results are not read.
struct Record {
  Row row;
  std::optional<Identifiers> identifiers;
};

struct AggregateReport {
  ReportMetadata report_metadata;
  PolicyPublished policy_published;
  std::vector<Record> record; // document order; empty when the report has none
};

// The most records one report may hold. Each costs a Record in memory however short its
// text, so the bound on the text's size alone leaves a report free to take gigabytes.
inline constexpr std::size_t k_max_records = 1'000'000;

// Reads one aggregate report from the whole attachment text (UTF-8, checked by the caller).
// The root element may have any name; elements the records don't name are skipped. Fails
// with one error at the first problem in document order (malformed XML, a missing or
// repeated field, a bad number, "report holds more than 1000000 records" at the start tag
// of the record beyond k_max_records); nothing partial is returned.
util::Result<AggregateReport> parse_dmarc_report(std::string_view text);

} // namespace vexmoor::reports::dmarc
