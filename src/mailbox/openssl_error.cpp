/*
 * Reads the oldest queued OpenSSL error as text, or gives its hex code when OpenSSL has no reason
 * string.
 */
#include "mailbox/openssl_error.hpp"

#include <fmt/format.h>
#include <openssl/err.h>

namespace vexmoor::mailbox {

std::string take_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_peek_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : fmt::format("OpenSSL error {:#x}", code);
  } else {
    text = fallback;
  }
  // Emptying the queue keeps stale entries out of later calls.
  ERR_clear_error();
  return text;
}

} // namespace vexmoor::mailbox
