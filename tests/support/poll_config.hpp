#pragma once

// The configuration of a poll cycle against a test server (header-only: the support library
// does not link the main library; only main tests include this).

#include "main/config.hpp"
#include "support/dovecot.hpp"
#include "support/tls_script_server.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace vexmoor::testing {

// The INBOX of username at host:port, the metrics file written to output.
inline main::Config config_for(std::string host, std::uint16_t port, std::string username,
                               const std::filesystem::path& output) {
  main::Config config;
  config.imap_host = std::move(host);
  config.imap_port = port;
  config.imap_username = std::move(username);
  config.imap_folder = "INBOX";
  config.output = output;
  return config;
}

// A scripted server on 127.0.0.1, which takes any login.
inline main::Config config_for(const TlsScriptServer& server, const std::filesystem::path& output) {
  return config_for("127.0.0.1", server.port(), "reporter", output);
}

// The private Dovecot's user.
inline main::Config config_for(const DovecotServer& dovecot, const std::filesystem::path& output) {
  return config_for(dovecot.host(), dovecot.port(), dovecot.username(), output);
}

} // namespace vexmoor::testing
