/*
 * Finds the unseen messages of the selected folder, fetches them without setting \Seen, splits
 * each into MIME parts and hands the recognised reports to a handler. The UIDs are packed into one
 * IMAP sequence set, which fetch_report_attachments returns inside UnseenMessages. mark_seen later
 * stores \Seen over that same set, so it should be called only once the handed-on reports have
 * been kept.
 */
#include "mailbox/retrieval.hpp"

#include "mailbox/mime.hpp"
#include "mailbox/session.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

namespace vexmoor::mailbox {

std::vector<std::string> collect_uid_strings(std::span<const std::uint32_t> uids) {
  // Runs can only be found in input that is sorted and free of duplicates.
  const std::vector<std::uint32_t> sorted =
      imap::ascending_unique(std::vector<std::uint32_t>(uids.begin(), uids.end()));

  std::vector<std::string> elements;
  for (size_t i = 0; i < sorted.size();) {
    size_t last = i;
    while (last + 1 < sorted.size() && sorted[last + 1] == sorted[last] + 1) ++last;
    elements.push_back(last == i ? fmt::format("{}", sorted[i])
                                 : fmt::format("{}:{}", sorted[i], sorted[last]));
    // Resumes after the run, so each UID is written once.
    i = last + 1;
  }
  return elements;
}

std::string make_uid_set(std::span<const std::uint32_t> uids) {
  return fmt::format("{}", fmt::join(collect_uid_strings(uids), ","));
}

void collect_report_attachments(std::string message, const AttachmentHandler& on_attachment) {
  auto parts = parse_attachments(message);
  // The parts hold all that is still needed: a large report is not kept twice while it is read.
  std::string().swap(message);
  if (!parts) {
    util::log_event(util::LogLevel::Warn, k_log_target,
                    "failed to parse message body as MIME; skipping");
    return;
  }
  for (auto& part : *parts) {
    auto decoded =
        reports::decode_attachment(part.filename, part.content_type, std::move(part.contents));
    if (!decoded) {
      util::log_event(util::LogLevel::Debug, k_log_target,
                      "skipping attachment that isn't a recognizable report",
                      {{"filename", part.filename}, {"error", decoded.error().message()}});
      continue;
    }
    on_attachment(std::move(*decoded));
  }
}

util::Result<UnseenMessages> fetch_report_attachments(MailboxSession& session,
                                                      const AttachmentHandler& on_attachment) {
  auto uids = session.uid_search("UNSEEN");
  if (!uids) return util::fail(std::move(uids).error(), "searching for unseen messages");
  // The empty uid_set makes mark_seen send nothing.
  if (uids->empty()) return UnseenMessages{};

  UnseenMessages unseen{make_uid_set(*uids)};
  // The peeking fetch leaves every message unseen until mark_seen: a cycle that fails
  // before its counts are stored loses nothing.
  auto fetched = session.uid_fetch(unseen.uid_set, "BODY.PEEK[]", [&](FetchedMessage message) {
    // A message without a body yields no attachments, yet its UID stays in the set and mark_seen
    // still flags it.
    if (message.body) collect_report_attachments(std::move(*message.body), on_attachment);
  });
  if (!fetched) return util::fail(std::move(fetched).error(), "fetching unseen messages");
  return unseen;
}

util::Result<void> mark_seen(MailboxSession& session, const UnseenMessages& messages) {
  if (messages.uid_set.empty()) return {};
  auto stored = session.uid_store(messages.uid_set, "+FLAGS (\\Seen)");
  if (!stored) return util::fail(std::move(stored).error(), "marking messages as seen");
  return {};
}

} // namespace vexmoor::mailbox
