#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexmoor::reports {

// Largest unpacked attachment accepted: 256 MiB.
inline constexpr std::size_t k_max_unpacked_size = 268435456;

// What a report document is, and so which reader reads it.
enum class ReportKind : std::uint8_t {
  Dmarc = 0,  // DMARC aggregate report, XML
  TlsRpt = 1, // SMTP TLS report, JSON
};

// One recognised report attachment: its file name (may be empty), the unpacked
// document and its kind.
struct ReportAttachment {
  std::string filename;
  std::string data;
  ReportKind kind = ReportKind::Dmarc;

  friend bool operator==(const ReportAttachment&, const ReportAttachment&) = default;
};

// Unpacks an attachment (gzip or the first zip entry when its name or content type
// says so, else the contents as they are) and decides its kind by name, then content
// type, then the first non-blank byte. Name and type match ASCII-case-insensitively.
// The report carries filename as given, and contents that are not packed become its data
// without a copy. Fails with "decompressing gzip attachment", "decompressing zip attachment"
// or "determining report format for attachment <filename>" over the cause; unpacked content
// beyond max_unpacked_size is refused while it is being unpacked.
util::Result<ReportAttachment>
decode_attachment(std::string_view filename, std::string_view content_type, std::string contents,
                  std::size_t max_unpacked_size = k_max_unpacked_size);

} // namespace vexmoor::reports
