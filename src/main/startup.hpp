#pragma once

#include "main/config.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <string>

namespace vexmoor::main {

// The whole process: standard streams and SIGPIPE made safe, the logger installed, the
// command line read; then the password, the state path and the output directory, and one
// poll cycle (`--once`) or cycles forever, pausing the configured interval after each. A
// failed cycle in the loop is logged as "poll failed; will retry next interval" and the
// loop goes on. Returns the exit status; a failure is written to standard error as the
// fatal report.
int run(int argc, const char* const* argv);

// The start-up steps of run, in the order it takes them.

// The password: the whole password file as UTF-8 without its trailing CR/LF run when a file
// is given (its failure is final, the option is not consulted: the single message "reading
// {path}: {io error}", without causes), else the option, else the error "one of
// --imap-password or --imap-password-file is required".
util::Result<std::string> resolve_imap_password(const Config& config);

// `--state`, else the output path with its file name's extension replaced by "state.json",
// or ".state.json" appended when the name has none (".prom" has none).
std::filesystem::path default_state_path(const Config& config);

// Creates the directory that holds output, with every missing parent. A bare file name or
// the root needs nothing. Error: "creating output directory {parent}" over the OS error.
util::Result<void> create_output_directory(const std::filesystem::path& output);

} // namespace vexmoor::main
