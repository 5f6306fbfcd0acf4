#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vexmoor::util {

// A path as text for messages: bytes that are not valid UTF-8 show as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The whole file as bytes; the error is the OS error ("... (os error N)").
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file, which must be UTF-8; invalid content gives "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

// The target path with its file name's extension replaced by extension, or ".extension"
// appended when the name has none. A target without a file name is returned unchanged.
std::filesystem::path temporary_path_for(const std::filesystem::path& target,
                                         std::string_view extension);

// Writes content to temporary_path_for(target, extension), syncs it, and renames it over
// target. Errors: "writing {tmp}" or "renaming {tmp} to {target}", the OS error as cause.
// The temporary file is left behind after a failure.
Result<void> replace_file_via_temp(const std::filesystem::path& target,
                                   std::string_view extension, std::string_view content);

} // namespace vexmoor::util
