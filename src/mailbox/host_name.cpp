/*
 * Tells DNS names from IP address literals: is_ip_literal asks inet_pton for either family, and
 * is_valid_dns_name refuses such literals and then checks the name label by label.
 */
#include "mailbox/host_name.hpp"

#include "util/ascii.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace vexmoor::mailbox {

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a NUL-terminated string, which a string_view need not be.
  const std::string text(host);
  in6_addr addr6;
  in_addr addr4;
  return ::inet_pton(AF_INET, text.c_str(), &addr4) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &addr6) == 1;
}

bool is_valid_dns_name(std::string_view host) {
  // A single trailing root dot is dropped first, so "mail.example." is checked as "mail.example".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253 || is_ip_literal(host)) return false;
  std::string_view last;
  while (true) {
    const std::size_t dot = host.find('.');
    // When no dot is left, dot is npos and substr takes the whole remainder as the last label.
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!util::is_ascii_letter(c) && !util::is_ascii_digit(c) && c != '-' && c != '_')
        return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // An all-numeric last label would read as an address, not a name.
  return !std::all_of(last.begin(), last.end(), util::is_ascii_digit);
}

} // namespace vexmoor::mailbox
