#pragma once
// A report text more than one benchmark unpacks and reads.

#include <fmt/format.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace vexmoor::bench {

// The report's text up to its first record.
inline std::string large_dmarc_report_head(int i) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feedback>\n  <report_metadata>\n"
      "    <org_name>big-provider.example</org_name>\n"
      "    <email>noreply-dmarc@big-provider.example</email>\n"
      "    <report_id>large-{}</report_id>\n    <date_range>\n      <begin>{}</begin>\n"
      "      <end>{}</end>\n    </date_range>\n  </report_metadata>\n  <policy_published>\n"
      "    <domain>example.com</domain>\n    <adkim>r</adkim>\n    <aspf>r</aspf>\n"
      "    <p>reject</p>\n    <sp>reject</sp>\n    <pct>100</pct>\n  </policy_published>\n",
      i, 1700000000 + (i % 30) * 86400, 1700086399 + (i % 30) * 86400);
}

// One record, drawn from random.
inline std::string large_dmarc_record(std::mt19937& random) {
  static constexpr const char* k_results[] = {"pass", "fail"};
  const char* dkim = k_results[random() % 5 == 0];
  const char* spf = k_results[random() % 7 == 0];
  const bool rejected = dkim[0] == 'f' && spf[0] == 'f';
  const auto source = random() % 1024;
  const auto count = 1 + random() % 2000;
  const auto envelope = random() % 0x10000;
  const auto signer = random() % 0x100000;
  const auto selector = random() % 16;
  return fmt::format(
      "  <record>\n    <row>\n      <source_ip>198.51.{}.{}</source_ip>\n"
      "      <count>{}</count>\n      <policy_evaluated>\n"
      "        <disposition>{}</disposition>\n        <dkim>{}</dkim>\n"
      "        <spf>{}</spf>\n      </policy_evaluated>\n    </row>\n"
      "    <identifiers>\n      <envelope_from>b{:04x}.example.net</envelope_from>\n"
      "      <header_from>example.com</header_from>\n    </identifiers>\n"
      "    <auth_results>\n      <dkim>\n        <domain>d{:05x}.example.net</domain>\n"
      "        <selector>s{}</selector>\n        <result>{}</result>\n      </dkim>\n"
      "      <spf>\n        <domain>b{:04x}.example.net</domain>\n"
      "        <result>{}</result>\n      </spf>\n    </auth_results>\n  </record>\n",
      100 + source / 256, source % 256, count, rejected ? "reject" : "none", dkim, spf, envelope,
      signer, selector, dkim, envelope, spf);
}

inline constexpr std::string_view k_large_dmarc_report_tail = "</feedback>\n";

// What a big mailbox provider sends for a busy domain: thousands of records whose senders
// come from a pool of 1,024 addresses (so the counters stay those of one domain), each with
// the DKIM signatures and SPF domain it was seen with (random, so the text is no easier to
// compress than a real one).
inline std::string large_dmarc_report(int i, int records) {
  std::mt19937 random(static_cast<unsigned>(1000003 + i));
  std::string xml = large_dmarc_report_head(i);
  for (int r = 0; r < records; ++r) xml += large_dmarc_record(random);
  return xml.append(k_large_dmarc_report_tail);
}

// Such a report of exactly the given size (at least that of a report with one record): as
// many records as fit, then blanks up to the size.
inline std::string large_dmarc_report_of_size(int i, std::size_t bytes) {
  std::mt19937 random(static_cast<unsigned>(1000003 + i));
  std::string xml = large_dmarc_report_head(i);
  xml.reserve(bytes);
  while (true) {
    const std::string record = large_dmarc_record(random);
    if (xml.size() + record.size() + k_large_dmarc_report_tail.size() > bytes) break;
    xml += record;
  }
  xml.append(bytes - xml.size() - k_large_dmarc_report_tail.size(), ' ');
  return xml.append(k_large_dmarc_report_tail);
}

} // namespace vexmoor::bench
