#pragma once

#include "main/config.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <string_view>

namespace vexmoor::app {

// One pass of the service: load the counters from state_path, fetch the report attachments
// of every unseen message (flagging them \Seen), log out, apply each attachment, save the
// counters and rewrite the metrics file at config.output. An attachment that cannot be
// applied is logged and skipped. Errors: "loading persisted state", "persisting state" or
// "writing textfile-collector output" over the cause, or the mailbox's own error unchanged.
util::Result<void> poll_cycle(const Config& config, std::string_view password,
                              const std::filesystem::path& state_path);

} // namespace vexmoor::app
