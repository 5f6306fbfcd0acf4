// Input: one byte giving the file name's length, one giving the content type's, then the
// file name, the content type and the attachment's contents (each cut short at the end).
#include "reports/attachment.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Small enough to reach from a short input, large enough for real reports.
constexpr std::size_t k_bound = 1 << 20;

std::string_view take(std::string_view& input, std::size_t n) {
  const std::string_view head = input.substr(0, n);
  input.remove_prefix(head.size());
  return head;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vexmoor::reports::ReportKind;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t name_length = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  const std::size_t type_length = input.size() < 2 ? 0 : static_cast<unsigned char>(input[1]);
  input.remove_prefix(std::min<std::size_t>(input.size(), 2));
  const std::string_view filename = take(input, name_length);
  const std::string_view content_type = take(input, type_length);

  auto decoded =
      vexmoor::reports::decode_attachment(filename, content_type, std::string(input), k_bound);
  if (decoded) {
    if (decoded->data.size() > k_bound) std::abort();
    if (decoded->kind != ReportKind::Dmarc && decoded->kind != ReportKind::TlsRpt) std::abort();
  } else if (decoded.error().chain().size() != 2) {
    std::abort(); // always the step and one cause
  }
  return 0;
}
