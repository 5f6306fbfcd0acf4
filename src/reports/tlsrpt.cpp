#include "reports/tlsrpt.hpp"

#include "util/fields.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexmoor::reports::tlsrpt {

using util::Result;
using util::json::Cursor;

namespace {

// The elements of one kind that a report has shown so far, across all of its lists, and how
// many of them it may hold.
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

// The reader of each kind of value: texts and counts, the lists, and the records through
// their layouts below. Each fills its value in place.
Result<void> read_value(Cursor& cursor, std::string& text, Counters& counters);
Result<void> read_value(Cursor& cursor, std::optional<std::string>& text, Counters& counters);
Result<void> read_value(Cursor& cursor, uint64_t& count, Counters& counters);
template <typename T>
Result<void> read_value(Cursor& cursor, std::vector<T>& list, Counters& counters);
template <typename Record>
Result<void> read_value(Cursor& cursor, Record& record, Counters& counters);

using util::Presence::Optional;
using util::Presence::Required;

// How a field's member is read; field() binds one to its member.
template <typename Record>
using ReadMember = Result<void> (*)(Cursor&, Record&, Counters&);

// The field whose value member holds, read by the reader of the member's type.
template <auto member>
constexpr auto field(std::string_view key, util::Presence presence) {
  using Record = typename util::MemberOf<decltype(member)>::Record;
  return util::Field<ReadMember<Record>>{key, presence,
                                         [](Cursor& cursor, Record& record, Counters& counters) {
                                           return read_value(cursor, record.*member, counters);
                                         }};
}

// Each record type's layout; the types below have one.
template <typename Record>
constexpr auto k_layout = nullptr;

// clang-format off
template <>
constexpr auto k_layout<DateRange> = util::make_layout("struct DateRange", {
    field<&DateRange::start_datetime>("start-datetime", Required),
    field<&DateRange::end_datetime>("end-datetime", Required),
});

template <>
constexpr auto k_layout<Policy> = util::make_layout("struct Policy", {
    field<&Policy::policy_type>("policy-type", Required),
    field<&Policy::policy_string>("policy-string", Optional),
    field<&Policy::policy_domain>("policy-domain", Required),
    field<&Policy::mx_host>("mx-host", Optional),
});

template <>
constexpr auto k_layout<Summary> = util::make_layout("struct Summary", {
    field<&Summary::total_successful_session_count>("total-successful-session-count", Required),
    field<&Summary::total_failure_session_count>("total-failure-session-count", Required),
});

template <>
constexpr auto k_layout<FailureDetail> = util::make_layout("struct FailureDetail", {
    field<&FailureDetail::result_type>("result-type", Required),
    field<&FailureDetail::sending_mta_ip>("sending-mta-ip", Optional),
    field<&FailureDetail::receiving_mx_hostname>("receiving-mx-hostname", Optional),
    field<&FailureDetail::receiving_ip>("receiving-ip", Optional),
    field<&FailureDetail::failed_session_count>("failed-session-count", Required),
    field<&FailureDetail::additional_information>("additional-information", Optional),
});

template <>
constexpr auto k_layout<PolicyResult> = util::make_layout("struct PolicyResult", {
    field<&PolicyResult::policy>("policy", Required),
    field<&PolicyResult::summary>("summary", Required),
    field<&PolicyResult::failure_details>("failure-details", Optional),
});

template <>
constexpr auto k_layout<TlsReport> = util::make_layout("struct TlsReport", {
    field<&TlsReport::organization_name>("organization-name", Required),
    field<&TlsReport::date_range>("date-range", Required),
    field<&TlsReport::contact_info>("contact-info", Optional),
    field<&TlsReport::report_id>("report-id", Required),
    field<&TlsReport::policies>("policies", Optional),
});
// clang-format on

Result<void> read_value(Cursor& cursor, std::string& text, Counters&) {
  return cursor.read_text_into(text);
}

Result<void> read_value(Cursor& cursor, std::optional<std::string>& text, Counters&) {
  return cursor.read_optional_text_into(text);
}

Result<void> read_value(Cursor& cursor, uint64_t& count, Counters&) {
  auto read = cursor.read_u64();
  if (!read) return std::move(read).error();
  count = *read;
  return {};
}

// Every list a report holds is counted: its texts are the policy strings and MX hosts, its
// records the policies and failure details. The element beyond its counter's limit is refused
// before it is read.
template <typename T>
Result<void> read_value(Cursor& cursor, std::vector<T>& list, Counters& counters) {
  Counter& counter = std::is_same_v<T, std::string> ? counters.texts : counters.entries;
  return cursor.read_list([&]() -> Result<void> {
    if (counter.count >= counter.limit) {
      return cursor.error_here(
          fmt::format("report holds more than {} {}", counter.limit, counter.what));
    }
    ++counter.count;
    return read_value(cursor, list.emplace_back(), counters);
  });
}

template <typename Record>
Result<void> read_value(Cursor& cursor, Record& record, Counters& counters) {
  const auto& layout = k_layout<Record>;
  return cursor.read_record(layout.fields, layout.name, [&](size_t i) {
    return layout.fields[i].member(cursor, record, counters);
  });
}

} // namespace

Result<TlsReport> parse_tlsrpt_report(std::string_view text) {
  Cursor cursor(text);
  TlsReport report;
  Counters counters;
  if (auto read = read_value(cursor, report, counters); !read) return std::move(read).error();
  if (auto end = cursor.finish(); !end) return std::move(end).error();
  return report;
}

} // namespace vexmoor::reports::tlsrpt
