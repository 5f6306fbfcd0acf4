#pragma once

#include "util/error.hpp"

#include <string_view>

namespace vexmoor::util {

// An open file descriptor, closed when dropped; -1 holds none.
class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes now and returns close()'s result (errno set on failure); then holds none.
  int close();

private:
  int m_fd = -1;
};

// Writes all of data to fd, continuing after interrupted and partial writes. Errors: the OS
// error, or "failed to write whole buffer" when a write accepts nothing.
Result<void> write_all(int fd, std::string_view data);

} // namespace vexmoor::util
