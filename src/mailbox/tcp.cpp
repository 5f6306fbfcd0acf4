/*
 * Opens a TCP connection to a host given either as an IPv4 or IPv6 address literal, used directly,
 * or as a name resolved through getaddrinfo, whose addresses are tried in order until one
 * connects. Each attempt puts a close-on-exec socket into non-blocking mode only for the connect,
 * so that poll can bound the wait by the inactivity limit. It then reads the outcome from SO_ERROR
 * and returns the socket to blocking mode. The TLS layer uses wait_for as well, to bound its sends
 * and receives.
 */
#include "mailbox/tcp.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <string>

namespace vexmoor::mailbox {

namespace {

// poll takes an int count of milliseconds, so the limit is clamped: a negative limit becomes 0,
// which polls without waiting, and anything above INT_MAX (about 24.8 days) is cut to INT_MAX
// rather than wrapping negative, which poll would read as an infinite wait.
int poll_timeout(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INT_MAX));
}

enum class IoMode { Blocking, NonBlocking };

// False on failure, with errno set.
bool set_io_mode(int fd, IoMode mode) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // Only O_NONBLOCK changes; the other status flags are written back as they were read.
  const int wanted = mode == IoMode::NonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

util::Result<TcpSocket> connect_address(const sockaddr* addr, socklen_t len,
                                        std::chrono::milliseconds limit) {
  // The socket owns the descriptor from here on, so every early return below closes it; a failed
  // socket() leaves -1, caught by the next line.
  TcpSocket socket(util::FileDescriptor(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  if (socket.fd() < 0) return util::os_error(errno);
  // Non-blocking only while connecting, so that a silent peer cannot hold us forever.
  if (!set_io_mode(socket.fd(), IoMode::NonBlocking)) return util::os_error(errno);
  if (::connect(socket.fd(), addr, len) != 0) {
    // EINPROGRESS is the usual answer of a non-blocking connect, and after EINTR the connect goes
    // on in the background, so both wait for writability.
    if (errno != EINPROGRESS && errno != EINTR) return util::os_error(errno);
    switch (wait_for(socket.fd(), POLLOUT, limit)) {
    case Wait::Ready: break;
    case Wait::TimedOut: return util::Error("timed out");
    case Wait::Failed: return util::os_error(errno);
    }
    // Writability only says the attempt ended; SO_ERROR says whether it succeeded, e.g. a refused
    // connection surfaces here rather than from connect.
    int error = 0;
    socklen_t error_len = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &error_len) != 0)
      return util::os_error(errno);
    if (error != 0) return util::os_error(error);
  }
  if (!set_io_mode(socket.fd(), IoMode::Blocking)) return util::os_error(errno);
  return socket;
}

} // namespace

// Each retry after a signal starts the full limit over.
Wait wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd pfd{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&pfd, 1, poll_timeout(limit));
    // Error and hang-up conditions also count as ready; the caller learns of them from SO_ERROR or
    // from the next send or recv.
    if (rc > 0) return Wait::Ready;
    if (rc == 0) return Wait::TimedOut;
    if (errno != EINTR) return Wait::Failed;
  }
}

util::Result<TcpSocket> connect_tcp(std::string_view host, std::uint16_t port,
                                    std::chrono::milliseconds inactivity_limit) {
  const std::string text(host);
  sockaddr_in addr4{};
  sockaddr_in6 addr6{};
  // Literals are checked first so that an address never reaches the resolver; the zeroed structs
  // leave every unset field 0.
  if (::inet_pton(AF_INET, text.c_str(), &addr4.sin_addr) == 1) {
    addr4.sin_family = AF_INET;
    addr4.sin_port = htons(port);
    return connect_address(reinterpret_cast<const sockaddr*>(&addr4), sizeof addr4,
                           inactivity_limit);
  }
  if (::inet_pton(AF_INET6, text.c_str(), &addr6.sin6_addr) == 1) {
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = htons(port);
    return connect_address(reinterpret_cast<const sockaddr*>(&addr6), sizeof addr6,
                           inactivity_limit);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The port goes to the resolver as a decimal service string, e.g. 993 becomes "993".
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(text.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the reason is in errno, not in the resolver's own codes.
    const std::string reason = rc == EAI_SYSTEM ? util::os_error_text(errno) : ::gai_strerror(rc);
    return util::Error(fmt::format("failed to lookup address information: {}", reason));
  }
  // The list is freed on every return, including the successful one from inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::optional<util::Error> last;
  // Each address gets its own full limit, so the whole call can take the limit times the number of
  // addresses.
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    auto socket = connect_address(ai->ai_addr, ai->ai_addrlen, inactivity_limit);
    if (socket) return socket;
    last = std::move(socket).error();
  }
  // Only the last attempt's error is kept; the fallback message is reached only when the resolver
  // succeeded with an empty list.
  if (last) return std::move(*last);
  return util::Error("could not resolve to any addresses");
}

} // namespace vexmoor::mailbox
