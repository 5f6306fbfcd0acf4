#pragma once

// DMARC aggregate reports written for tests and benchmarks, on one line without blanks.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexmoor::testing {

struct DmarcRecordXml {
  DmarcRecordXml(std::string source_ip_, std::uint64_t count_)
      : source_ip(std::move(source_ip_)), count(count_) {}
  std::string source_ip;
  std::uint64_t count = 1;
  std::string dkim = "pass";
  std::string spf = "pass";
  std::string header_from = "example.com";
  std::string auth_results; // what <auth_results> holds; no such element when empty
};

struct DmarcReportXml {
  bool declaration = false; // <?xml version="1.0"?> first
  std::string org_name = "Org";
  std::string email; // no <email> when empty
  std::string report_id = "1";
  std::int64_t begin = 1706659200;
  std::int64_t end = 1706745599;
  std::string domain = "example.com";
  std::string policy = "none";
  std::vector<DmarcRecordXml> records;
};

// The report's text, every record with the disposition none.
std::string dmarc_xml(const DmarcReportXml& report);

} // namespace vexmoor::testing
