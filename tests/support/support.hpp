#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::testing {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
  std::filesystem::path m_path;
};

// The outermost message followed by every cause.
std::vector<std::string> chain(const util::Error& error);

// The report corpus folder, or nothing when this checkout has none (tests then skip).
std::optional<std::filesystem::path> corpus_dir();

// The regular files of one corpus subfolder, sorted; empty when the corpus is absent.
std::vector<std::filesystem::path> corpus_files(std::string_view subfolder);

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::string_view data);

// The repository's source folder (for test data).
std::filesystem::path source_dir();

// A TCP port on 127.0.0.1 that was free a moment ago; throws std::runtime_error if none is.
std::uint16_t free_loopback_port();

} // namespace vexmoor::testing
