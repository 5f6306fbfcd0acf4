/*
 * Builds IMAP server replies for scripted tests. accept_login reads one client line before each
 * reply, so the client must send LOGIN, then SELECT.
 */
#include "support/imap_script.hpp"

#include <fmt/format.h>

namespace vexmoor::testing {

std::string literal(std::string_view bytes) {
  // Example: "abc" becomes "{3}\r\nabc".
  return fmt::format("{{{}}}\r\n{}", bytes.size(), bytes);
}

void accept_login(ScriptConnection& c) {
  c.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
  c.read_line();
  c.send("a1 OK [CAPABILITY IMAP4rev1] Logged in\r\n");
  c.read_line();
  c.send("* FLAGS (\\Seen)\r\n* 2 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 5] ok\r\n"
         "a2 OK [READ-WRITE] Select completed\r\n");
}

} // namespace vexmoor::testing
