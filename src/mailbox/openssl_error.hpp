#pragma once

#include <string>
#include <string_view>

namespace vexmoor::mailbox {

// The reason of the oldest queued OpenSSL error, or fallback when none is queued; the
// queue is emptied either way.
std::string take_openssl_error(std::string_view fallback);

} // namespace vexmoor::mailbox
