#pragma once

// Prometheus' own linter over a metrics file, as node_exporter's textfile collector would
// read it. scripts/setup installs it; without it the test skips:
//
//   VEXMOOR_SKIP_WITHOUT_PROMTOOL();
//   EXPECT_EQ(testing::promtool_check(dir / "metrics.prom"), "");

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#define VEXMOOR_SKIP_WITHOUT_PROMTOOL()                                                            \
  do {                                                                                             \
    if (!::vexmoor::testing::promtool_available())                                                 \
      GTEST_SKIP() << ::vexmoor::testing::k_promtool << " is not installed";                       \
  } while (false)

namespace vexmoor::testing {

inline constexpr const char* k_promtool = "/usr/bin/promtool";

// Whether promtool is installed.
bool promtool_available();

// What `promtool check metrics` says of the file at path: its standard output and error, then
// "exit status N" when it did not exit 0. Empty when it takes the file without a remark.
std::string promtool_check(const std::filesystem::path& path);

} // namespace vexmoor::testing
