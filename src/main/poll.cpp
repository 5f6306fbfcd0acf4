#include "main/poll.hpp"

#include "mailbox/retrieval.hpp"
#include "mailbox/session.hpp"
#include "metrics/apply.hpp"
#include "metrics/state_file.hpp"
#include "metrics/textfile.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

namespace vexmoor::app {

namespace {

constexpr std::string_view k_log_target = "vexmoor";

} // namespace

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

  // A failed fetch closes the connection without LOGOUT when session goes out of scope.
  auto attachments = mailbox::fetch_report_attachments(*session);
  if (!attachments) return std::move(attachments).error();
  // The reports are already in hand and flagged; how the server takes LOGOUT changes nothing.
  (void)session->logout();

  util::log_event(util::LogLevel::Info, k_log_target, "fetched report attachments",
                  {{"count", fmt::format("{}", attachments->size())}});

  for (const auto& attachment : *attachments) {
    if (auto applied = metrics::apply_report(*state, attachment); !applied) {
      util::log_event(util::LogLevel::Warn, k_log_target, "skipping unparseable attachment",
                      {{"filename", attachment.filename}, {"error", applied.error().message()}});
    }
  }

  if (auto saved = metrics::save_state(*state, state_path); !saved)
    return util::fail(std::move(saved).error(), "persisting state");
  if (auto written = metrics::write_textfile(*state, config.output); !written)
    return util::fail(std::move(written).error(), "writing textfile-collector output");
  return {};
}

} // namespace vexmoor::app
