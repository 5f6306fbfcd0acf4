#pragma once

// A private Dovecot IMAP server for tests: started from /usr/sbin/dovecot as a child
// process with a generated configuration, implicit TLS on a free 127.0.0.1 port, one
// passwd-file user and Maildir storage in a temporary folder; stopped by its PID (the
// process group it leads).
//
//   VEXMOOR_SKIP_WITHOUT_DOVECOT();
//   testing::DovecotServer dovecot;            // throws std::runtime_error if it can't start
//   auto trust = dovecot.trust_its_ca();       // SSL_CERT_FILE/SSL_CERT_DIR while in scope
//   dovecot.deliver("INBOX", "Subject: x\r\n\r\nbody\r\n");
//   ... connect to dovecot.host() / dovecot.port() as dovecot.username() / password() ...
//   dovecot.flags("INBOX", key) == "S"

#include "support/support.hpp"
#include "support/test_pki.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#define VEXMOOR_SKIP_WITHOUT_DOVECOT()                                                             \
  do {                                                                                             \
    if (!::vexmoor::testing::DovecotServer::available())                                           \
      GTEST_SKIP() << ::vexmoor::testing::DovecotServer::k_binary << " is not installed";          \
  } while (false)

namespace vexmoor::testing {

class DovecotServer {
public:
  static constexpr const char* k_binary = "/usr/sbin/dovecot";
  // Whether the Dovecot binary is installed.
  static bool available();

  // Starts Dovecot and waits until it accepts connections; throws with its log otherwise.
  DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;
  // Stops Dovecot (SIGTERM to its process group, SIGKILL if it lingers) and removes its files.
  ~DovecotServer();

  const std::string& host() const {
    return m_host;
  } // "127.0.0.1"; the certificate also names localhost
  std::uint16_t port() const { return m_port; }
  const std::string& username() const { return m_username; }
  // Holds a double quote and a backslash, so quoting is exercised for real.
  const std::string& password() const { return m_password; }
  // The CA that signed the server certificate (PEM).
  const std::filesystem::path& ca_file() const { return m_ca_file; }

  // Makes ca_file() the only trusted root until dropped.
  std::unique_ptr<ScopedTrust> trust_its_ca() const;

  // Creates a mail folder (ASCII names without '.' or '/'); INBOX always exists.
  void create_folder(std::string_view folder);

  // Puts one message into a folder as Dovecot's own delivery would (Maildir: tmp, then
  // new, or cur when flags are given, e.g. "S" for \Seen). Returns the message's key for
  // flags(). Dovecot gives it the next UID when it next looks at the folder.
  std::string deliver(std::string_view folder, std::string_view message,
                      std::string_view flags = "");

  // The Maildir flag letters of a delivered message ("" for none, "S" for \Seen, "FS" for
  // \Flagged \Seen); nothing when the message is gone.
  std::optional<std::string> flags(std::string_view folder, const std::string& key) const;

  // Dovecot's log so far, for failure messages.
  std::string log() const;

private:
  std::filesystem::path folder_dir(std::string_view folder) const;
  void write_config();
  bool start_once(std::string& why);
  void stop();

  TempDir m_dir;
  std::string m_host = "127.0.0.1";
  std::uint16_t m_port = 0;
  std::string m_username = "reporter";
  std::string m_password = "pa\"ss\\word";
  std::filesystem::path m_ca_file;
  std::filesystem::path m_maildir;
  uid_t m_mail_uid = 0;
  gid_t m_mail_gid = 0;
  pid_t m_pid = -1;
  unsigned m_delivered = 0;
};

} // namespace vexmoor::testing
