#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace vexmoor::main {

// The defaults of the two numeric options; help shows them as format_default_* makes them.
constexpr std::uint16_t k_default_imap_port = 993;
constexpr std::uint64_t k_default_poll_interval_seconds = 300;

// The parsed configuration: built once at start-up and read-only afterwards.
struct Config {
  std::string imap_host;
  std::uint16_t imap_port = k_default_imap_port;
  std::string imap_username;
  std::optional<std::string> imap_password;
  std::optional<std::filesystem::path> imap_password_file;
  std::string imap_folder;
  std::filesystem::path output;
  std::optional<std::filesystem::path> state;
  std::uint64_t poll_interval_seconds = k_default_poll_interval_seconds;
  bool once = false;
};

// Reads the process's arguments (argv[0] is the program path) and environment into a
// Config. Help and version go to standard output with exit status 0, every command-line
// error to standard error with exit status 2; neither returns.
Config parse_config(int argc, const char* const* argv);

// A parse that ends the process: its exit status and what it writes to standard output
// (help, version) or standard error (command-line errors).
struct ConfigExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Looks up one environment variable: nothing when it is unset, the text (possibly empty)
// otherwise.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The parse of parse_config over args (without the program path) and env, which is asked for
// each option's variable once, as the option is defined. Gives the Config, or how the
// process is to end; ends nothing itself.
std::variant<Config, ConfigExit> parse_config_args(std::span<const std::string> args,
                                                   const EnvLookup& env);

// The default port and pause as text, made once per process: what help shows and what an
// option given nowhere reads.
const std::string& format_default_imap_port();
const std::string& format_default_poll_interval();

} // namespace vexmoor::main
