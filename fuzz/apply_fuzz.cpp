// Input: a report document; its first non-blank byte picks the reader ('{' TLS-RPT, else
// DMARC). The report is applied to a small state, which must change only on success, and the
// result is rendered. The input is also read as a TLS-RPT end-datetime.
#include "metrics/apply.hpp"
#include "metrics/report_time.hpp"
#include "metrics/state.hpp"
#include "metrics/textfile.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexmoor;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const metrics::ReportTime time = metrics::tlsrpt_report_time(input);
  check(time.date == "unknown" ? !time.seconds : time.seconds && input.substr(0, 10) == time.date);

  std::int64_t end = 0;
  std::memcpy(&end, data, std::min(size, sizeof end));
  const std::string date = metrics::dmarc_report_date(end);
  check(date == "unknown" || date.size() >= 10);

  const size_t first = input.find_first_not_of(" \t\r\n");
  const auto kind = first != std::string_view::npos && input[first] == '{'
                        ? reports::ReportKind::TlsRpt
                        : reports::ReportKind::Dmarc;
  metrics::State state;
  metrics::add_sample_count(state, metrics::ReportsProcessedSample{"unknown", "dmarc", "x"});
  metrics::note_report_timestamp(state, "tlsrpt", 0);
  const metrics::State before = state;
  auto applied =
      metrics::apply_report(state, reports::ReportAttachment{"fuzz", std::string(input), kind});
  if (!applied) check(state == before);
  const std::string text = metrics::render_textfile(state);
  check(!text.empty() && text.back() == '\n');
  return 0;
}
