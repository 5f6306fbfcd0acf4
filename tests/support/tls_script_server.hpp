#pragma once

// A one-connection TLS server on loopback that plays a script written in the test, for
// the replies a real IMAP server would never give. It records every byte it receives.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace vexmoor::testing {

// The server's side of the one connection.
class ScriptConnection {
public:
  virtual ~ScriptConnection() = default;
  virtual void send(std::string_view bytes) = 0;
  // The next line through its LF; what came before the end when the client closed.
  virtual std::string read_line() = 0;
  // Ends the TLS session cleanly (close_notify), then closes the socket.
  virtual void close_notify() = 0;
  // Closes the socket without ending the TLS session.
  virtual void drop() = 0;
  // Reads and records everything until the client closes.
  virtual void read_until_closed() = 0;
};

class TlsScriptServer {
public:
  enum class Mode { Tls, PlainTcp };
  // Listens on bind_address ("127.0.0.1" or "::1") at a free port. In PlainTcp mode the
  // script talks raw TCP and no handshake happens.
  TlsScriptServer(std::filesystem::path cert, std::filesystem::path key,
                  std::string bind_address = "127.0.0.1", Mode mode = Mode::Tls);
  TlsScriptServer(const TlsScriptServer&) = delete;
  TlsScriptServer& operator=(const TlsScriptServer&) = delete;
  ~TlsScriptServer();

  std::uint16_t port() const { return m_port; }

  // Accepts one connection in the background, runs the handshake and then the script.
  void serve(std::function<void(ScriptConnection&)> script);
  // Waits for the script to end; every byte received after the handshake.
  std::string received();
  // Whether the TLS handshake failed (then the script did not run).
  bool handshake_failed();

private:
  void run(std::function<void(ScriptConnection&)> script);

  std::filesystem::path m_cert;
  std::filesystem::path m_key;
  Mode m_mode;
  int m_listen_fd = -1;
  std::uint16_t m_port = 0;
  std::thread m_thread;
  std::string m_received;
  bool m_handshake_failed = false;
};

} // namespace vexmoor::testing
