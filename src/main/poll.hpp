#pragma once

#include "main/config.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <string_view>

namespace vexmoor::main {

// The log target of the service's own events: the poll cycle's and the loop's.
inline constexpr std::string_view k_log_target = "vexmoor";

// One pass of the service: load the counters from state_path; fetch every unseen message,
// one at a time, applying each report attachment to the counters as it arrives; write the
// new counters beside state_path; flag the messages \Seen; put the new state file in place;
// log out; rewrite the metrics file at config.output. An attachment that cannot be applied
// is logged and skipped. A cycle that fails before the flagging leaves the messages unseen
// and the state file as it was. Errors: "loading persisted state", "persisting state" or
// "writing textfile-collector output" over the cause, or the mailbox's own error unchanged.
util::Result<void> poll_cycle(const Config& config, std::string_view password,
                              const std::filesystem::path& state_path);

} // namespace vexmoor::main
