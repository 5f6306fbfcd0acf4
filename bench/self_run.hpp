#pragma once

// Peak memory is a whole process's: a benchmark measures a case by running itself anew for
// that case alone and reading back what the fresh process printed.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::bench {

// The first line that this executable, run anew as `{flag} {name}`, printed, without its line
// end; nothing when it could not be run or printed nothing.
inline std::optional<std::string> run_self(std::string_view flag, std::string_view name) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = fmt::format("'{}' {} {}", self.string(), flag, name);
  std::FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return std::nullopt;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, child) != nullptr;
  ::pclose(child);
  if (!read) return std::nullopt;
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

} // namespace vexmoor::bench
