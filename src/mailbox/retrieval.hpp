#pragma once

#include "reports/attachment.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::mailbox {

class MailboxSession;

// The elements of an IMAP sequence set that covers every UID exactly once, ascending, with
// runs of consecutive UIDs as "first:last": {30, 4, 17, 18, 19, 4} gives "4", "17:19", "30".
std::vector<std::string> collect_uid_strings(std::span<const std::uint32_t> uids);

// collect_uid_strings joined by ",": "4,17:19,30". Kept short so that a large backlog still
// fits the server's command-line limit.
std::string make_uid_set(std::span<const std::uint32_t> uids);

// Receives each recognised report attachment, in fetch order.
using AttachmentHandler = std::function<void(reports::ReportAttachment)>;

// Hands the recognised report attachments of one raw message to on_attachment, in part
// order. Logs WARN "failed to parse message body as MIME; skipping" when the bytes hold no
// message and DEBUG "skipping attachment that isn't a recognizable report" for each
// attachment that is not a report; neither is an error. The message is dropped as soon as its
// parts are out, before the first attachment is decoded.
void collect_report_attachments(std::string message, const AttachmentHandler& on_attachment);

// The unseen messages that a fetch found, to be flagged once their reports are safe.
struct UnseenMessages {
  std::string uid_set; // empty when nothing was unseen
};

// Searches the selected folder for unseen messages and fetches them all with one UID FETCH
// of BODY.PEEK[], which leaves them unseen. Each message is taken off the wire, its
// attachments are decoded and handed to on_attachment, and it is dropped before the next
// one is read. With nothing unseen only the search is sent. Fails with "searching for
// unseen messages" or "fetching unseen messages" over the IMAP client's error; attachments
// handed on before a failed fetch stand for nothing.
util::Result<UnseenMessages> fetch_report_attachments(MailboxSession& session,
                                                      const AttachmentHandler& on_attachment);

// Flags every message that the fetch found \Seen with one UID STORE, also those without a
// body or a report; sends nothing when none was found. Fails with "marking messages as seen"
// over the IMAP client's error.
util::Result<void> mark_seen(MailboxSession& session, const UnseenMessages& messages);

} // namespace vexmoor::mailbox
