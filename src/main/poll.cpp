#include "main/poll.hpp"

#include "mailbox/retrieval.hpp"
#include "mailbox/session.hpp"
#include "metrics/apply.hpp"
#include "metrics/state_file.hpp"
#include "metrics/textfile.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

namespace vexmoor::main {

util::Result<void> poll_cycle(const Config& config, std::string_view password,
                              const std::filesystem::path& state_path) {
  auto state = metrics::load_state(state_path);
  if (!state) return util::fail(std::move(state).error(), "loading persisted state");

  const mailbox::MailboxSettings settings{
      .host = config.imap_host,
      .port = config.imap_port,
      .username = config.imap_username,
      .password = std::string(password),
      .folder = config.imap_folder,
  };
  auto session = mailbox::connect_mailbox(settings);
  if (!session) return std::move(session).error();

  // Each attachment is applied as its message comes off the wire, so the cycle holds one
  // mail at a time. A skipped one is logged at once and nothing of it kept: its name alone
  // can be megabytes, and one sender can send many.
  std::size_t count = 0;
  auto unseen =
      mailbox::fetch_report_attachments(*session, [&](const reports::ReportAttachment& attachment) {
        ++count;
        if (auto applied = metrics::apply_report(*state, attachment); !applied) {
          util::log_event(
              util::LogLevel::Warn, k_log_target, "skipping unparseable attachment",
              {{"filename", attachment.filename}, {"error", applied.error().message()}});
        }
      });
  // A failed fetch closes the connection without LOGOUT when session goes out of scope.
  if (!unseen) return std::move(unseen).error();

  // The counts are on disk before any message is flagged, and the flags are set before the
  // counts take effect: a failure before the flagging leaves the messages for the next cycle,
  // and a failed flagging leaves the state file as it was.
  auto staged = metrics::stage_state(*state, state_path);
  if (!staged) return util::fail(std::move(staged).error(), "persisting state");
  // A failed flagging drops the staged file, which removes it.
  if (auto marked = mailbox::mark_seen(*session, *unseen); !marked)
    return std::move(marked).error();
  auto saved = staged->commit();
  // The reports are counted and flagged; how the server takes LOGOUT changes nothing.
  (void)session->logout();

  util::log_event(util::LogLevel::Info, k_log_target, "fetched report attachments",
                  {{"count", fmt::format("{}", count)}});

  if (!saved) return util::fail(std::move(saved).error(), "persisting state");
  if (auto written = metrics::write_textfile(*state, config.output); !written)
    return util::fail(std::move(written).error(), "writing textfile-collector output");
  return {};
}

} // namespace vexmoor::main
