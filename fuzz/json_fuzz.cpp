// Drives the JSON cursor directly, with strings checked for UTF-8 as the state file reads
// them. Skipping and reading must agree: a scalar that reads in full also skips, and ends at
// the same place; a value that skips leaves only whitespace or the fault's own message.
#include "util/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace json = vexmoor::util::json;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool has_position(const vexmoor::util::Error& error) {
  return error.message().find(" at line ") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Cursor skipping(text, json::Strings::CheckUtf8);
  auto skipped = skipping.skip_value();
  require(skipped || has_position(skipped.error()));
  require(skipping.position() <= text.size());
  require(skipping.remaining_depth() == json::Cursor::k_max_depth);
  if (skipped) {
    auto end = skipping.finish();
    require(end || has_position(end.error()));
  }

  // Describing reads a scalar in full; then skipping it must succeed and stop at the same byte.
  json::Cursor describing(text, json::Strings::Trusted);
  const int first = describing.peek();
  const auto described = describing.invalid_type("x");
  require(has_position(described));
  const bool scalar = first == '"' || first == '-' || (first >= '0' && first <= '9') ||
                      first == 'n' || first == 't' || first == 'f';
  if (scalar && described.message().starts_with("invalid type: ")) {
    json::Cursor again(text, json::Strings::Trusted);
    require(static_cast<bool>(again.skip_value()));
    require(again.position() == describing.position());
  }

  // Every typed scalar read ends inside the text.
  json::Cursor counting(text);
  (void)counting.read_u64();
  require(counting.position() <= text.size());
  json::Cursor seconds(text);
  (void)seconds.read_i64();
  json::Cursor optional(text, json::Strings::CheckUtf8);
  std::optional<std::string> read;
  (void)optional.read_optional_text_into(read);
  return 0;
}
