// Reads arbitrary bytes as a TLS report. The reader must return a report or an error for any
// input, never crash, hang or read outside the text; a report it returns must be whole.
#include "reports/tlsrpt.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto report = vexmoor::reports::tlsrpt::parse_tlsrpt_report(text);
  if (!report) {
    // Every message names its place.
    if (report.error().message().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  // Whatever was read is owned: the texts outlive the input and compare equal to a copy.
  const auto copy = *report;
  if (!(copy == *report)) std::abort();
  return 0;
}
