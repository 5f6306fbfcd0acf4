#include "support/promtool.hpp"

#include "support/child_process.hpp"

#include <fmt/format.h>

#include <unistd.h>

namespace vexmoor::testing {

bool promtool_available() { return ::access(k_promtool, X_OK) == 0; }

std::string promtool_check(const std::filesystem::path& path) {
  // The file goes in on standard input: that is how promtool checks metrics.
  auto checked = run_process(
      {"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\" 2>&1", k_promtool, path.string()},
      {"PATH=/usr/bin:/bin"});
  std::string said = checked.out + checked.err;
  if (checked.exit_status != 0) said += fmt::format("exit status {}", checked.exit_status);
  return said;
}

} // namespace vexmoor::testing
