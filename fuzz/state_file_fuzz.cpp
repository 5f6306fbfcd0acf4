// Any bytes as a state file: the reader must fail cleanly or yield a state that the writer
// renders into a document that reads back to the same state and renders the same again.
#include "metrics/state_file.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexmoor::metrics;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto state = parse_state_json(bytes);
  if (!state) return 0;
  const std::string doc = render_state_json(*state);
  auto again = parse_state_json(doc);
  if (!again || !(*again == *state) || render_state_json(*again) != doc) std::abort();
  return 0;
}
