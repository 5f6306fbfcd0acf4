#pragma once

// Readable failure output for the counter state's records in GoogleTest.
#include "metrics/state.hpp"

#include <ostream>

namespace vexmoor::metrics {

inline void PrintTo(const DmarcSample& s, std::ostream* os) {
  *os << "{" << s.report_date << "|" << s.policy_domain << "|" << s.source_ip << "|"
      << s.disposition << "|" << s.dkim_result << "|" << s.spf_result << "}";
}
inline void PrintTo(const TlsRptSessionSample& s, std::ostream* os) {
  *os << "{" << s.report_date << "|" << s.policy_domain << "|" << s.result << "}";
}
inline void PrintTo(const TlsRptFailureSample& s, std::ostream* os) {
  *os << "{" << s.report_date << "|" << s.policy_domain << "|" << s.result_type << "}";
}
inline void PrintTo(const ReportsProcessedSample& s, std::ostream* os) {
  *os << "{" << s.report_date << "|" << s.report_type << "|" << s.org_name << "}";
}

} // namespace vexmoor::metrics
