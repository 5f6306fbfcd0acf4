#pragma once

#include "util/error.hpp"
#include "util/fd.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

namespace vexmoor::mailbox {

// A connected TCP socket; closed when dropped.
class TcpSocket {
public:
  explicit TcpSocket(util::FileDescriptor fd) : m_fd(std::move(fd)) {}
  int fd() const { return m_fd.get(); }

private:
  util::FileDescriptor m_fd;
};

// Connects to host and port: an IP address literal directly, any other name through the
// resolver, trying each address in turn. The cause is the last attempt's error, or "could
// not resolve to any addresses". A connect without progress for inactivity_limit fails
// with "timed out".
util::Result<TcpSocket> connect_tcp(std::string_view host, std::uint16_t port,
                                    std::chrono::milliseconds inactivity_limit);

// Waits until fd is ready for events (poll flags), retrying after signals. TimedOut when the
// limit passed first; Failed leaves the reason in errno.
enum class Wait { Ready, TimedOut, Failed };
Wait wait_for(int fd, short events, std::chrono::milliseconds limit);

} // namespace vexmoor::mailbox
