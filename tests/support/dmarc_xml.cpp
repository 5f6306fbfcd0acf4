/*
 * Builds a DMARC aggregate report as one line of XML from a DmarcReportXml, appending each piece
 * through a back_inserter into a single string. The optional parts, the XML declaration, <email>
 * and each record's <auth_results>, appear only when set.
 */
#include "support/dmarc_xml.hpp"

#include <fmt/format.h>

#include <iterator>

namespace vexmoor::testing {

std::string dmarc_xml(const DmarcReportXml& report) {
  std::string xml = report.declaration ? "<?xml version=\"1.0\"?>" : "";
  auto out = std::back_inserter(xml);
  // Values are written exactly as given, with no XML escaping, so a value holding markup ends up
  // in the output as markup.
  fmt::format_to(out, "<feedback><report_metadata><org_name>{}</org_name>", report.org_name);
  if (!report.email.empty()) fmt::format_to(out, "<email>{}</email>", report.email);
  fmt::format_to(out,
                 "<report_id>{}</report_id><date_range><begin>{}</begin><end>{}</end>"
                 "</date_range></report_metadata><policy_published><domain>{}</domain>"
                 "<p>{}</p></policy_published>",
                 report.report_id, report.begin, report.end, report.domain, report.policy);
  for (const auto& record : report.records) {
    fmt::format_to(out,
                   "<record><row><source_ip>{}</source_ip><count>{}</count><policy_evaluated>"
                   "<disposition>none</disposition><dkim>{}</dkim><spf>{}</spf>"
                   "</policy_evaluated></row><identifiers><header_from>{}</header_from>"
                   "</identifiers>",
                   record.source_ip, record.count, record.dkim, record.spf, record.header_from);
    if (!record.auth_results.empty())
      fmt::format_to(out, "<auth_results>{}</auth_results>", record.auth_results);
    // The closing tag comes after the optional auth_results, so that element stays inside its own
    // record.
    xml += "</record>";
  }
  xml += "</feedback>";
  return xml;
}

} // namespace vexmoor::testing
