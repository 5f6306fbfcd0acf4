#pragma once

#include "reports/attachment.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::mailbox {

class MailboxSession;

// The log target of mailbox retrieval.
inline constexpr std::string_view k_mailbox_log_target = "vexmoor::mailbox";

// The elements of an IMAP sequence set that covers every UID exactly once, ascending, with
// runs of consecutive UIDs as "first:last": {30, 4, 17, 18, 19, 4} gives "4", "17:19", "30".
std::vector<std::string> collect_uid_strings(std::span<const std::uint32_t> uids);

// collect_uid_strings joined by ",": "4,17:19,30". Kept short so that a large backlog still
// fits the server's command-line limit.
std::string make_uid_set(std::span<const std::uint32_t> uids);

// Appends the recognised report attachments of one raw message to out, in part order.
// Logs WARN "failed to parse message body as MIME; skipping" when the bytes hold no message
// and DEBUG "skipping attachment that isn't a recognizable report" for each attachment
// that is not a report; neither is an error.
void collect_report_attachments(std::string_view message,
                                std::vector<reports::ReportAttachment>& out);

// Searches the selected folder for unseen messages, fetches them all with one UID FETCH,
// collects their report attachments in fetch order and flags every found UID \Seen with
// one UID STORE. With nothing unseen only the search is sent. Fails with "searching for
// unseen messages", "fetching unseen messages" or "marking messages as seen" over the IMAP
// client's error; a failed STORE drops everything collected.
util::Result<std::vector<reports::ReportAttachment>>
fetch_report_attachments(MailboxSession& session);

} // namespace vexmoor::mailbox
