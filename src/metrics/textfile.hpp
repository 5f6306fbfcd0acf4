#pragma once

#include "metrics/state.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vexmoor::metrics {

// The whole metrics file in the Prometheus text format: the five families in their fixed
// order, each with its HELP and TYPE lines and one line per entry, sorted by labels.
std::string render_textfile(const State& state);

// value with backslash, double quote and line feed escaped for a label value.
std::string escape_label_value(std::string_view value);

// Renders state and replaces output with it through a temporary file beside it, output's name
// with its extension replaced by ".prom.tmp" ("metrics.prom" -> "metrics.prom.tmp", "x.txt"
// -> "x.prom.tmp", "x" -> "x.prom.tmp"; util::temporary_path_for). Errors are those of
// util::replace_file_via_temp ("writing {}", "renaming {} to {}"); a directory that cannot be
// synced after the rename is logged at WARN, not an error.
util::Result<void> write_textfile(const State& state, const std::filesystem::path& output);

} // namespace vexmoor::metrics
