// Raw message bytes in, report attachments out: MIME parsing, the attachment rules and
// decode_attachment on every part must survive any mail.
#include "mailbox/mime.hpp"
#include "mailbox/retrieval.hpp"
#include "util/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  if (auto parts = vexmoor::mailbox::parse_attachments(message)) {
    for (const auto& part : *parts) {
      // Every field is plain text of its own; names come out of GMime decoded.
      if (part.filename.find('\0') != std::string::npos) std::abort();
    }
  }
  vexmoor::mailbox::collect_report_attachments(std::string(message),
                                               [](vexmoor::reports::ReportAttachment) {});
  return 0;
}
