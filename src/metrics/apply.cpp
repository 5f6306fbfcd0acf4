/*
 * Checks a report attachment for valid UTF-8, parses it as TLS-RPT or DMARC according to its kind,
 * and adds the parsed report's counts to the shared State. apply_report is the entry point; only a
 * report that parsed reaches apply_tlsrpt or apply_dmarc, so State is touched only after the whole
 * report has been read. Both helpers take the report by value and move its strings into the
 * samples. Each report adds one reports-processed sample keyed by date, kind and organization,
 * then samples per policy or per record.
 */
#include "metrics/apply.hpp"

#include "metrics/report_time.hpp"
#include "reports/dmarc.hpp"
#include "reports/tlsrpt.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

namespace vexmoor::metrics {

namespace {

void apply_tlsrpt(State& state, reports::tlsrpt::TlsReport report) {
  const ReportTime time = tlsrpt_report_time(report.date_range.end_datetime);
  add_sample_count(
      state, ReportsProcessedSample{time.date, "tlsrpt", std::move(report.organization_name)});
  // The TLS-RPT end time may yield no seconds, and then no timestamp is noted; the DMARC path
  // always notes its end.
  if (time.seconds) note_report_timestamp(state, "tlsrpt", *time.seconds);
  for (auto& policy : report.policies) {
    // A reference is safe here because only the failure details' result_type is moved below, never
    // policy_domain.
    const std::string& domain = policy.policy.policy_domain;
    // Each policy gives two session samples, success and failure, counted by their summary totals.
    add_sample_count(state, TlsRptSessionSample{time.date, domain, "success"},
                     policy.summary.total_successful_session_count);
    add_sample_count(state, TlsRptSessionSample{time.date, domain, "failure"},
                     policy.summary.total_failure_session_count);
    for (auto& detail : policy.failure_details) {
      add_sample_count(state, TlsRptFailureSample{time.date, domain, std::move(detail.result_type)},
                       detail.failed_session_count);
    }
  }
}

void apply_dmarc(State& state, reports::dmarc::AggregateReport report) {
  const std::int64_t end = report.report_metadata.date_range.end;
  const std::string date = dmarc_report_date(end);
  add_sample_count(
      state, ReportsProcessedSample{date, "dmarc", std::move(report.report_metadata.org_name)});
  note_report_timestamp(state, "dmarc", end);
  const std::string& domain = report.policy_published.domain;
  for (auto& record : report.record) {
    auto& row = record.row;
    // A record without a source IP is counted under an empty source label.
    add_sample_count(state,
                     DmarcSample{date, domain, std::move(row.source_ip).value_or(std::string()),
                                 std::move(row.policy_evaluated.disposition),
                                 std::move(row.policy_evaluated.dkim),
                                 std::move(row.policy_evaluated.spf)},
                     row.count);
  }
}

} // namespace

util::Result<void> apply_report(State& state, const reports::ReportAttachment& attachment) {
  // The error carries the byte offset of the first invalid sequence.
  if (auto bad = util::find_invalid_utf8(attachment.data)) {
    return util::fail(util::Error(fmt::format("invalid utf-8 sequence at byte {}", *bad)),
                      fmt::format("attachment {} is not valid UTF-8", attachment.filename));
  }
  // Everything is read before the first update, so a failing report changes nothing.
  if (attachment.kind == reports::ReportKind::TlsRpt) {
    auto report = reports::tlsrpt::parse_tlsrpt_report(attachment.data);
    if (!report)
      return util::fail(std::move(report).error(),
                        fmt::format("parsing TLS-RPT report {}", attachment.filename));
    apply_tlsrpt(state, std::move(report).value());
    return {};
  }
  // Any kind other than TlsRpt is parsed as DMARC.
  auto report = reports::dmarc::parse_dmarc_report(attachment.data);
  if (!report)
    return util::fail(std::move(report).error(),
                      fmt::format("parsing DMARC report {}", attachment.filename));
  apply_dmarc(state, std::move(report).value());
  return {};
}

} // namespace vexmoor::metrics
