#pragma once

#include <string_view>

namespace vexmoor::mailbox {

// Whether host is a syntactically valid DNS name (not an IP address literal).
bool is_valid_dns_name(std::string_view host);
// Whether host is an IPv4 or IPv6 address literal.
bool is_ip_literal(std::string_view host);

} // namespace vexmoor::mailbox
