#include "util/fs.hpp"

#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vexmoor::util {

namespace {

// The service's own log target (main::k_log_target): the files it replaces are its business.
constexpr std::string_view k_log_target = "vexmoor";

// Creates path anew for writing. The name is fixed and lies beside the target: whatever
// stands there (a stale file, or a link planted to send the write elsewhere) goes, and the
// file is made anew, links not followed.
Result<FileDescriptor> create_anew(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_error(errno);
  return fd;
}

Result<void> write_synced(FileDescriptor fd, std::string_view content) {
  if (auto written = write_all(fd.get(), content); !written) return std::move(written).error();
  // Without the sync a power loss after the rename can leave an empty file behind.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  if (fd.close() != 0 && errno != EINTR) return os_error(errno);
  return {};
}

// A rename is durable only once the directory that holds the name is synced: until then a
// power loss can bring the old file back.
Result<void> sync_directory(const std::filesystem::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

} // namespace

std::string display_path(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

Result<std::string> read_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  // Read straight into the string, sized for the whole file and a byte more so that the end
  // is seen without growing; it doubles for a file that is not regular or grows meanwhile.
  std::size_t size = 65536;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    size = static_cast<std::size_t>(st.st_size) + 1;
  std::string data;
  std::size_t length = 0;
  bool at_end = false;
  int error = 0;
  while (!at_end && error == 0) {
    data.resize_and_overwrite(size, [&](char* room, std::size_t room_size) {
      while (length < room_size) {
        const ssize_t n = ::read(fd.get(), room + length, room_size - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) {
          at_end = n == 0;
          break;
        }
        length += static_cast<std::size_t>(n);
      }
      return length;
    });
    size *= 2;
  }
  if (error != 0) return os_error(error);
  return data;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto data = read_file(path);
  if (!data) return data;
  if (!is_valid_utf8(*data)) return Error("stream did not contain valid UTF-8");
  return data;
}

PathTail split_last_component(const std::filesystem::path& path) {
  std::string trimmed = path.native();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {"", std::move(trimmed)};
  return {trimmed.substr(0, slash + 1), trimmed.substr(slash + 1)};
}

std::filesystem::path with_extension(const std::filesystem::path& path,
                                     std::string_view extension) {
  auto [head, name] = split_last_component(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name != "..") name.erase(dot);
  return std::filesystem::path(fmt::format("{}{}.{}", head, name, extension));
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target,
                                         std::string_view extension) {
  const std::string name = split_last_component(target).name;
  if (name.empty() || name == "." || name == "..") return target;
  return with_extension(target, extension);
}

StagedFile::StagedFile(std::filesystem::path temporary, std::filesystem::path target)
    : m_temporary(std::move(temporary)), m_target(std::move(target)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : m_temporary(std::move(other.m_temporary)), m_target(std::move(other.m_target)),
      m_owned(std::exchange(other.m_owned, false)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this == &other) return *this;
  remove_temporary();
  m_temporary = std::move(other.m_temporary);
  m_target = std::move(other.m_target);
  m_owned = std::exchange(other.m_owned, false);
  return *this;
}

StagedFile::~StagedFile() { remove_temporary(); }

void StagedFile::remove_temporary() {
  // Nobody waits for the outcome: a file that stays is replaced by the next one staged.
  if (std::exchange(m_owned, false)) ::unlink(m_temporary.c_str());
}

Result<void> StagedFile::commit() {
  assert(m_owned);
  // Whatever the rename does, the file is no longer ours to remove: after a failed rename it
  // holds the only copy of the new content.
  m_owned = false;
  if (::rename(m_temporary.c_str(), m_target.c_str()) != 0)
    return fail(os_error(errno), fmt::format("renaming {} to {}", display_path(m_temporary),
                                             display_path(m_target)));
  std::filesystem::path directory = split_last_component(m_target).head;
  if (directory.empty()) directory = ".";
  // The target is replaced by now; an unsynced rename is only less durable. Failing here would
  // report a replacement that did happen, and would fail every time in a directory the
  // service may write and search but not read.
  if (auto synced = sync_directory(directory); !synced) {
    log_event(LogLevel::Warn, k_log_target, "could not sync directory",
              {{"directory", display_path(directory)}, {"error", synced.error().message()}});
  }
  return {};
}

Result<StagedFile> stage_file_via_temp(const std::filesystem::path& target,
                                       std::string_view extension, std::string_view content) {
  auto tmp = temporary_path_for(target, extension);
  auto fd = create_anew(tmp);
  if (!fd) return fail(std::move(fd).error(), fmt::format("writing {}", display_path(tmp)));
  // From here on the file is ours: a failed write removes what was written of it.
  StagedFile staged(tmp, target);
  if (auto written = write_synced(*std::move(fd), content); !written)
    return fail(std::move(written).error(), fmt::format("writing {}", display_path(tmp)));
  return staged;
}

Result<void> replace_file_via_temp(const std::filesystem::path& target, std::string_view extension,
                                   std::string_view content) {
  auto staged = stage_file_via_temp(target, extension, content);
  if (!staged) return std::move(staged).error();
  return staged->commit();
}

} // namespace vexmoor::util
