#pragma once

#include "util/error.hpp"
#include "util/fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace vexmoor::mailbox {

// A blocking byte stream in both directions.
class ByteStream {
public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into buffer; 0 when the peer has ended the stream cleanly.
  virtual util::Result<std::size_t> read_some(std::span<char> buffer) = 0;
  // Writes every byte of data.
  virtual util::Result<void> write_all(std::string_view data) = 0;
};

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

// The trusted roots of one connection, loaded from the system's store.
class RootCertificates {
public:
  RootCertificates(RootCertificates&&) noexcept;
  RootCertificates& operator=(RootCertificates&&) noexcept;
  ~RootCertificates();
  // Test seam, for checking which certificates were taken: how many the store holds.
  std::size_t count() const;

private:
  struct Impl;
  explicit RootCertificates(std::unique_ptr<Impl> impl);
  friend util::Result<RootCertificates> load_native_roots();
  friend util::Result<std::unique_ptr<ByteStream>> connect_tls(
      const RootCertificates& roots, std::string_view host, TcpSocket socket,
      std::chrono::milliseconds inactivity_limit);

  std::unique_ptr<Impl> m_impl;
};

// Loads the roots from SSL_CERT_FILE and SSL_CERT_DIR when set, else from OpenSSL's default
// file and directory. Loader errors and unparsable certificates are logged at WARN under
// the TLS layer's target; fails when nothing usable remains.
util::Result<RootCertificates> load_native_roots();

// Runs the TLS 1.2/1.3 handshake over socket with host as server name (SNI for names only)
// and verifies the server's chain against roots and for host (DNS name or IP address).
// Reads and writes without progress for inactivity_limit fail with "timed out".
util::Result<std::unique_ptr<ByteStream>> connect_tls(const RootCertificates& roots,
                                                      std::string_view host, TcpSocket socket,
                                                      std::chrono::milliseconds inactivity_limit);

// Whether host is a syntactically valid DNS name (not an IP address literal).
bool is_valid_dns_name(std::string_view host);
// Whether host is an IPv4 or IPv6 address literal.
bool is_ip_literal(std::string_view host);

} // namespace vexmoor::mailbox
