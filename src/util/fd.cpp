/*
 * Closes the held descriptor on move-assignment and destruction, and writes a whole buffer by
 * retrying interrupted writes and continuing after partial ones.
 */
#include "util/fd.hpp"

#include <cerrno>
#include <unistd.h>

namespace vexmoor::util {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (m_fd >= 0) ::close(m_fd);
}

int FileDescriptor::close() {
  const int rc = ::close(m_fd);
  // Set to -1 whatever close returns, so the destructor never closes this number a second time.
  m_fd = -1;
  return rc;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    // A partial write drops only the accepted bytes; the loop writes the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

} // namespace vexmoor::util
