#pragma once

// Settings for connect_mailbox in tests (header-only: the support library does not link the
// mailbox library; only mailbox tests include this).

#include "mailbox/session.hpp"
#include "support/dovecot.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace vexmoor::testing {

// A scripted server at host:port, which takes any login.
inline mailbox::MailboxSettings settings_for(std::string host, std::uint16_t port) {
  return mailbox::MailboxSettings{std::move(host), port, "reporter", "s3cret", "INBOX"};
}

// The private Dovecot's user and one of its folders.
inline mailbox::MailboxSettings settings_for(const DovecotServer& dovecot,
                                             std::string folder = "INBOX") {
  return mailbox::MailboxSettings{dovecot.host(), dovecot.port(), dovecot.username(),
                                  dovecot.password(), std::move(folder)};
}

} // namespace vexmoor::testing
