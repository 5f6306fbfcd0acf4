#pragma once

#include "mailbox/roots.hpp"
#include "mailbox/tcp.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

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

// Runs the TLS 1.2/1.3 handshake over socket with host as server name (SNI for names only)
// and verifies the server's chain against roots and for host (DNS name or IP address).
// Reads and writes without progress for inactivity_limit fail with "timed out".
util::Result<std::unique_ptr<ByteStream>> connect_tls(const RootCertificates& roots,
                                                      std::string_view host, TcpSocket socket,
                                                      std::chrono::milliseconds inactivity_limit);

} // namespace vexmoor::mailbox
