#pragma once

// Every message of one UID FETCH reply, collected (header-only; for mailbox tests).

#include "mailbox/session.hpp"
#include "util/error.hpp"

#include <string_view>
#include <vector>

namespace vexmoor::testing {

inline util::Result<std::vector<mailbox::FetchedMessage>>
fetch_all(mailbox::MailboxSession& session, std::string_view uid_set, std::string_view item) {
  std::vector<mailbox::FetchedMessage> messages;
  auto fetched = session.uid_fetch(uid_set, item, [&messages](mailbox::FetchedMessage message) {
    messages.push_back(std::move(message));
  });
  if (!fetched) return std::move(fetched).error();
  return messages;
}

} // namespace vexmoor::testing
