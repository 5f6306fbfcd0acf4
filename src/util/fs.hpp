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

// A path cut before its last component; trailing separators belong to neither part:
// "a/b/" is "a/" and "b", "b" is "" and "b", "/" is "/" and "".
struct PathTail {
  std::string head; // up to and including the separator before the name
  std::string name;
};
PathTail split_last_component(const std::filesystem::path& path);

// path without trailing separators, its file name's extension replaced by extension, or
// ".extension" appended when the name has none. A name whose only dot leads it (".prom")
// has none, nor have "." and ".."; an empty name gets ".extension" alone ("/.extension").
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// The target path with its file name's extension replaced by extension, or ".extension"
// appended when the name has none (with_extension). A target without a file name ("/",
// ".", "..") is returned unchanged.
std::filesystem::path temporary_path_for(const std::filesystem::path& target,
                                         std::string_view extension);

// New content for target, written and synced under its temporary name but not yet in
// place: the caller decides whether it replaces target. Dropped without commit, it removes
// the temporary file and the target stays as it was.
class StagedFile {
public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::filesystem::path& temporary_path() const { return m_temporary; }
  // Renames the temporary file over the target, then syncs the target's directory so that
  // the rename survives a power loss; called once. A directory that cannot be opened or
  // synced is logged at WARN under "vexmoor" ("could not sync directory") and the commit
  // still succeeds: the target is replaced. Error: "renaming {tmp} to {target}" over the OS
  // error; the temporary file then stays with the new content.
  Result<void> commit();

private:
  friend Result<StagedFile> stage_file_via_temp(const std::filesystem::path&, std::string_view,
                                                std::string_view);
  StagedFile(std::filesystem::path temporary, std::filesystem::path target);
  void remove_temporary();

  std::filesystem::path m_temporary;
  std::filesystem::path m_target;
  bool m_owned = true; // the temporary file is removed when this is dropped uncommitted
};

// Writes content to temporary_path_for(target, extension) and syncs it. Whatever stands at
// that path is removed first and the file is created anew without following links. Error:
// "writing {tmp}" over the OS error; a temporary file it created is removed again.
Result<StagedFile> stage_file_via_temp(const std::filesystem::path& target,
                                       std::string_view extension, std::string_view content);

// stage_file_via_temp, then commit: target holds the old or the new content at every moment.
// Errors: "writing {tmp}" (what was written is removed) or "renaming {tmp} to {target}" (tmp
// stays with the new content), the OS error as cause. A directory that cannot be synced
// after the rename is logged, not an error.
Result<void> replace_file_via_temp(const std::filesystem::path& target, std::string_view extension,
                                   std::string_view content);

} // namespace vexmoor::util
