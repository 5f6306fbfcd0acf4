// Feeds arbitrary bytes to the DMARC report reader: it must return a report or an error,
// never crash, hang or read past the input; from UTF-8 input it must give UTF-8 back.
#include "reports/dmarc.hpp"
#include "util/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void require_utf8(std::string_view text) {
  if (!vexmoor::util::is_valid_utf8(text)) std::abort();
}

void require_utf8_if_present(const std::optional<std::string>& text) {
  if (text) require_utf8(*text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto report = vexmoor::reports::dmarc::parse_dmarc_report(text);
  if (!vexmoor::util::is_valid_utf8(text)) return 0;
  if (!report) {
    require_utf8(report.error().message());
    return 0;
  }
  const auto& metadata = report->report_metadata;
  for (std::string_view field :
       {std::string_view(metadata.org_name), std::string_view(metadata.email),
        std::string_view(metadata.report_id), std::string_view(report->policy_published.domain),
        std::string_view(report->policy_published.p)})
    require_utf8(field);
  require_utf8_if_present(metadata.extra_contact_info);
  for (const auto& record : report->record) {
    require_utf8_if_present(record.row.source_ip);
    require_utf8(record.row.policy_evaluated.disposition);
    require_utf8(record.row.policy_evaluated.dkim);
    require_utf8(record.row.policy_evaluated.spf);
    if (record.identifiers) require_utf8_if_present(record.identifiers->header_from);
  }
  return 0;
}
