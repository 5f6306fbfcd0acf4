#include "main/startup.hpp"

#include "main/poll.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>

namespace vexmoor::main {

namespace {

// The directory that holds output: nothing for the root itself, empty for a bare name.
std::optional<std::filesystem::path> output_parent(const std::filesystem::path& output) {
  auto [head, name] = util::split_last_component(output);
  if (name.empty()) return std::nullopt;
  while (head.size() > 1 && head.back() == '/') head.pop_back();
  return std::filesystem::path(head);
}

// Standard descriptors that are closed would otherwise be handed to the next file opened,
// and a log line or report could land in the state file.
void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// Sleeps the whole number of seconds, resuming for the rest after an interruption.
void sleep_whole_seconds(std::uint64_t seconds) {
  // Chunks keep every request within time_t whatever the configured pause.
  constexpr std::uint64_t k_chunk = std::uint64_t{1} << 30;
  while (seconds > 0) {
    const std::uint64_t step = std::min(seconds, k_chunk);
    timespec request{static_cast<std::time_t>(step), 0};
    timespec remaining{};
    while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
    seconds -= step;
  }
}

using PollCycle = std::function<util::Result<void>()>;

[[noreturn]] void run_poll_loop(std::uint64_t interval_seconds, const PollCycle& cycle) {
  while (true) {
    if (auto done = cycle(); !done) {
      util::log_event(util::LogLevel::Error, k_log_target, "poll failed; will retry next interval",
                      {{"error", done.error().message()}});
    }
    sleep_whole_seconds(interval_seconds);
  }
}

// The password file's failure is one message, without causes.
util::Error password_file_error(const std::filesystem::path& path, const util::Error& io_error) {
  return util::Error(fmt::format("reading {}: {}", util::display_path(path), io_error.message()));
}

util::Result<void> run_service(const Config& config) {
  auto password = resolve_imap_password(config);
  if (!password) return std::move(password).error();
  const auto state_path = default_state_path(config);
  if (auto created = create_output_directory(config.output); !created)
    return std::move(created).error();

  const PollCycle cycle = [&] { return poll_cycle(config, *password, state_path); };
  if (config.once) return cycle();
  run_poll_loop(config.poll_interval_seconds, cycle);
}

} // namespace

util::Result<std::string> resolve_imap_password(const Config& config) {
  if (config.imap_password_file) {
    auto text = util::read_text_file(*config.imap_password_file);
    if (!text) return password_file_error(*config.imap_password_file, text.error());
    std::string password = std::move(*text);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
      password.pop_back();
    return password;
  }
  if (config.imap_password) return *config.imap_password;
  return util::Error("one of --imap-password or --imap-password-file is required");
}

std::filesystem::path default_state_path(const Config& config) {
  if (config.state) return *config.state;
  return util::with_extension(config.output, "state.json");
}

util::Result<void> create_output_directory(const std::filesystem::path& output) {
  const auto parent = output_parent(output);
  if (!parent || parent->empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(*parent, ec);
  if (ec) {
    return util::fail(util::os_error(ec.value()),
                      fmt::format("creating output directory {}", util::display_path(*parent)));
  }
  return {};
}

int run(int argc, const char* const* argv) {
  std::signal(SIGPIPE, SIG_IGN);
  open_missing_standard_descriptors();
  util::install_logger();
  const Config config = parse_config(argc, argv);
  auto outcome = run_service(config);
  if (outcome) return 0;
  // Nothing more can be done when standard error itself fails.
  (void)util::write_all(STDERR_FILENO, util::render_fatal_report(outcome.error()));
  return 1;
}

} // namespace vexmoor::main
