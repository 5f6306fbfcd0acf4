#pragma once

#include "mailbox/imap.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::mailbox {

class ByteStream;

// The log target of everything the mailbox side logs.
inline constexpr std::string_view k_log_target = "vexmoor::mailbox";

// The connection settings of one poll cycle.
struct MailboxSettings {
  std::string host;       // host name or IP address literal; also the TLS server name
  std::uint16_t port = 0; // always set from the configuration, which holds the default
  std::string username;
  std::string password;
  std::string folder;
};

struct ConnectOptions {
  // How long connect, a read or a write may go without progress before it fails with
  // "timed out": a server that accepts and then falls silent must not hold the service.
  std::chrono::milliseconds inactivity_limit = std::chrono::seconds(300);
};

// A logged-in IMAP session with the folder selected. Commands are tagged "a1", "a2", ...
// and never pipelined. Errors of the command methods are the IMAP client's own ("No
// Response: {}", "Connection Lost", ...); callers wrap them with the step they were taking.
// Destroying the session closes the connection and sends nothing.
class MailboxSession {
public:
  // A session over an established stream: tag counter 0, greeting not read yet.
  explicit MailboxSession(std::unique_ptr<ByteStream> stream);
  MailboxSession(MailboxSession&&) noexcept;
  MailboxSession& operator=(MailboxSession&&) noexcept;
  ~MailboxSession();

  // Reads the one greeting line without looking at it; "Connection Lost" at end of stream.
  util::Result<void> read_greeting();
  // LOGIN with both values quoted. A value holding CR or LF fails before anything is sent.
  util::Result<void> login(std::string_view username, std::string_view password);
  // SELECT with the folder quoted (sent as its UTF-8 bytes); the status data is dropped.
  util::Result<void> select(std::string_view folder);

  // "UID SEARCH {criterion}", criterion unquoted: the UIDs of every untagged SEARCH
  // response, each once, ascending.
  util::Result<std::vector<std::uint32_t>> uid_search(std::string_view criterion);
  using MessageHandler = std::function<void(FetchedMessage)>;
  // "UID FETCH {uid_set} {item}", both unquoted: each FETCH response goes to on_message as
  // soon as it is off the wire, in reply order, and is dropped before the next is read.
  // Responses seen before a failure have been handed on already; a failed reply is still
  // read to its end.
  util::Result<void> uid_fetch(std::string_view uid_set, std::string_view item,
                               const MessageHandler& on_message);
  // "UID STORE {uid_set} {change}", both unquoted, e.g. "+FLAGS (\Seen)": its outcome is
  // the tagged status alone; the untagged responses are read past unparsed and dropped.
  util::Result<void> uid_store(std::string_view uid_set, std::string_view change);
  // LOGOUT; the untagged BYE that precedes the tagged OK is expected and dropped.
  util::Result<void> logout();

  // Test seam, for checking that no command was sent twice or left out: the tag number of
  // the last command sent (0 before the first).
  std::uint32_t tag_counter() const;

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// TCP to host and port, the system's root certificates, TLS verified for host, the
// greeting, LOGIN and SELECT. The error's outermost message names the failing step:
// "opening TCP connection to {}:{}", "loading native root certificates", "establishing TLS
// connection to IMAP server", "reading IMAP greeting", "logging in to IMAP server",
// "selecting mailbox folder {}". The password never appears in an error.
util::Result<MailboxSession> connect_mailbox(const MailboxSettings& settings,
                                             const ConnectOptions& options = {});

} // namespace vexmoor::mailbox
