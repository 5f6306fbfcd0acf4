#pragma once

// Pieces of a scripted IMAP server's side of the conversation.

#include "support/tls_script_server.hpp"

#include <string>
#include <string_view>

namespace vexmoor::testing {

// bytes as an IMAP literal: their size in braces, CRLF, then the bytes.
std::string literal(std::string_view bytes);

// Greeting, then OK to LOGIN (a1) and SELECT (a2).
void accept_login(ScriptConnection& c);

} // namespace vexmoor::testing
