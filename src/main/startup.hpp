#pragma once

#include "main/config.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vexmoor::main {

// The error for a password file that cannot be read: the single message "reading {path}:
// {io error}", without causes.
util::Error make_password_file_error(const std::filesystem::path& path,
                                     const util::Error& io_error);

// The password: the whole password file as UTF-8 without its trailing CR/LF run when a file
// is given (its failure is final, the option is not consulted), else the option, else the
// error "one of --imap-password or --imap-password-file is required".
util::Result<std::string> resolve_imap_password(const Config& config);

// `--state`, else the output path with its file name's extension replaced by "state.json",
// or ".state.json" appended when the name has none (".prom" has none).
std::filesystem::path default_state_path(const Config& config);

// Creates the directory that holds output, with every missing parent. A bare file name or
// the root needs nothing. Error: "creating output directory {parent}" over the OS error.
util::Result<void> create_output_directory(const std::filesystem::path& output);

// Sleeps the whole number of seconds, resuming for the rest after an interruption.
void sleep_whole_seconds(std::uint64_t seconds);

using PollCycle = std::function<util::Result<void>()>;

// Runs cycle forever, pausing interval seconds after each; a failed cycle is logged as
// "poll failed; will retry next interval" with its outermost message and the loop goes on.
[[noreturn]] void run_poll_loop(std::uint64_t interval_seconds, const PollCycle& cycle);

// Start-up after the configuration is read: password, state path, output directory, then
// one cycle (`--once`, whose result is returned) or the endless loop.
util::Result<void> run_service(const Config& config);

// The whole process: standard streams and SIGPIPE made safe, the logger installed, the
// command line read, the service run. Returns the exit status; failures are written to
// standard error as the fatal report.
int run(int argc, const char* const* argv);

} // namespace vexmoor::main
