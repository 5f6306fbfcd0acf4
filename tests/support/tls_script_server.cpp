/*
 * Runs a one-shot scripted server for tests. The constructor binds a listening socket on a
 * loopback address at a kernel-chosen port. serve starts a thread that accepts one client,
 * optionally completes a TLS handshake with the given certificate and key, and hands a Connection
 * to the test's script. Connection reads one byte at a time and appends each byte to the server's
 * m_received through a reference. received and handshake_failed join that thread first, so
 * m_received and m_handshake_failed are read only after the background thread has finished.
 */
#include "support/tls_script_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

namespace vexmoor::testing {

namespace {

// Used both as the poll timeout in milliseconds and, divided by 1000, as the 10-second socket send
// and receive timeouts.
constexpr int k_wait_ms = 10000; // bounds every wait so a failing test cannot hang

class Connection final : public ScriptConnection {
public:
  Connection(int fd, SSL* ssl, std::string& received)
      : m_fd(fd), m_ssl(ssl), m_received(received) {}
  ~Connection() override { drop(); }

  // Loops because a write may accept only part of the data; an error or zero-length write ends
  // sending silently, and after drop (fd -1) nothing is sent.
  void send(std::string_view bytes) override {
    if (m_fd < 0) return;
    while (!bytes.empty()) {
      const int n = m_ssl
                        ? SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size()))
                        : static_cast<int>(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The returned line keeps its '\n'; if the peer closes or a read fails first, the partial line
  // is returned, which may be empty.
  std::string read_line() override {
    std::string line;
    char c = 0;
    while (read_byte(c)) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }

  // The TLS shutdown is sent only while the socket is still open; drop then frees the session and
  // closes the fd.
  void close_notify() override {
    if (m_ssl && m_fd >= 0) SSL_shutdown(m_ssl);
    drop();
  }

  // Both members are reset, so a second drop, or the destructor after close_notify, frees and
  // closes nothing twice.
  void drop() override {
    if (m_ssl) SSL_free(m_ssl);
    m_ssl = nullptr;
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  void read_until_closed() override {
    char c = 0;
    while (read_byte(c)) {
    }
  }

private:
  // One byte per read, so nothing beyond a line's end is consumed. On EOF or error, the thread's
  // OpenSSL error queue is cleared so later OpenSSL calls do not see stale errors.
  bool read_byte(char& c) {
    if (m_fd < 0) return false;
    const int n = m_ssl ? SSL_read(m_ssl, &c, 1) : static_cast<int>(::recv(m_fd, &c, 1, 0));
    if (n != 1) {
      ERR_clear_error();
      return false;
    }
    m_received.push_back(c);
    return true;
  }

  int m_fd;
  SSL* m_ssl;
  std::string& m_received;
};

} // namespace

TlsScriptServer::TlsScriptServer(std::filesystem::path cert, std::filesystem::path key,
                                 std::string bind_address, Mode mode)
    : m_cert(std::move(cert)), m_key(std::move(key)), m_mode(mode) {
  // Writes to a client that has gone must fail, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  const bool v6 = bind_address.find(':') != std::string::npos;
  m_listen_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen_fd < 0) throw std::runtime_error("socket failed");
  // The port field stays zero, so bind picks a free port, which getsockname reads back below.
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, bind_address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, bind_address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
      ::listen(m_listen_fd, 4) != 0) {
    ::close(m_listen_fd);
    throw std::runtime_error("cannot listen on " + bind_address + ": " + std::strerror(errno));
  }
  ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&storage), &len);
  // The port comes back in network byte order and is converted for port().
  m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// Joins before closing the listening socket, since the thread may still be polling it.
TlsScriptServer::~TlsScriptServer() {
  if (m_thread.joinable()) m_thread.join();
  if (m_listen_fd >= 0) ::close(m_listen_fd);
}

// Call at most once: assigning over a std::thread that is still joinable calls std::terminate.
void TlsScriptServer::serve(std::function<void(ScriptConnection&)> script) {
  m_thread = std::thread([this, script = std::move(script)]() mutable { run(std::move(script)); });
}

std::string TlsScriptServer::received() {
  if (m_thread.joinable()) m_thread.join();
  return m_received;
}

bool TlsScriptServer::handshake_failed() {
  if (m_thread.joinable()) m_thread.join();
  return m_handshake_failed;
}

// If no client connects within k_wait_ms or accept fails, the script never runs and received()
// stays empty.
void TlsScriptServer::run(std::function<void(ScriptConnection&)> script) {
  pollfd pfd{m_listen_fd, POLLIN, 0};
  if (::poll(&pfd, 1, k_wait_ms) != 1) return;
  const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // With these timeouts, a read or write the script blocks on fails after 10 seconds instead of
  // waiting forever.
  timeval tv{k_wait_ms / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (m_mode == Mode::PlainTcp) {
    Connection connection(fd, nullptr, m_received);
    script(connection);
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, m_cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, m_key.c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx); // the session keeps its own reference
  SSL_set_fd(ssl, fd);
  // On a failed handshake the script does not run; the flag becomes visible through
  // handshake_failed after the join.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    m_handshake_failed = true;
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  // The Connection now owns fd and ssl, and its destructor drops them when the script returns,
  // unless the script already did.
  Connection connection(fd, ssl, m_received);
  script(connection);
}

} // namespace vexmoor::testing
