#include "mailbox/retrieval.hpp"

#include "mailbox/mime.hpp"
#include "mailbox/session.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vexmoor::mailbox {

std::vector<std::string> collect_uid_strings(std::span<const std::uint32_t> uids) {
  std::vector<std::uint32_t> sorted(uids.begin(), uids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  std::vector<std::string> elements;
  for (size_t i = 0; i < sorted.size();) {
    size_t last = i;
    while (last + 1 < sorted.size() && sorted[last + 1] == sorted[last] + 1) ++last;
    elements.push_back(last == i ? fmt::format("{}", sorted[i])
                                 : fmt::format("{}:{}", sorted[i], sorted[last]));
    i = last + 1;
  }
  return elements;
}

std::string make_uid_set(std::span<const std::uint32_t> uids) {
  return fmt::format("{}", fmt::join(collect_uid_strings(uids), ","));
}

void collect_report_attachments(std::string_view message,
                                std::vector<reports::ReportAttachment>& out) {
  auto parts = parse_attachments(message);
  if (!parts) {
    util::log_event(util::LogLevel::Warn, k_mailbox_log_target,
                    "failed to parse message body as MIME; skipping");
    return;
  }
  for (auto& part : *parts) {
    auto decoded = reports::decode_attachment(part.filename, part.content_type, part.contents);
    if (!decoded) {
      util::log_event(util::LogLevel::Debug, k_mailbox_log_target,
                      "skipping attachment that isn't a recognizable report",
                      {{"filename", part.filename}, {"error", decoded.error().message()}});
      continue;
    }
    // Reports stay in memory until the cycle ends: keep no spare room from unpacking.
    decoded->data.shrink_to_fit();
    out.push_back(reports::ReportAttachment{std::move(part.filename), std::move(decoded->data),
                                            decoded->kind});
  }
}

util::Result<std::vector<reports::ReportAttachment>>
fetch_report_attachments(MailboxSession& session) {
  auto uids = session.uid_search("UNSEEN");
  if (!uids) return util::fail(std::move(uids.error()), "searching for unseen messages");
  if (uids->empty()) return std::vector<reports::ReportAttachment>{};

  const std::string uid_set = make_uid_set(*uids);
  std::vector<reports::ReportAttachment> found;
  {
    auto fetched = session.uid_fetch(uid_set, "RFC822");
    if (!fetched) return util::fail(std::move(fetched.error()), "fetching unseen messages");
    // Each message is released once read, so the raw mail and its reports are not both
    // held whole.
    for (auto& message : *fetched) {
      if (!message.body) continue;
      collect_report_attachments(*message.body, found);
      message.body.reset();
    }
  }

  // Every found UID, also those without a body or a report, so none is looked at again.
  auto stored = session.uid_store(uid_set, "+FLAGS (\\Seen)");
  if (!stored) return util::fail(std::move(stored.error()), "marking messages as seen");
  return found;
}

} // namespace vexmoor::mailbox
