#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::util {

enum class LogLevel { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named value of a log event; numbers are passed as their decimal text.
struct LogField {
  std::string_view name;
  std::string_view value;
};

// Which events are written: directives of a level for all targets or for targets that
// begin with a text. Without a valid directive only ERROR events are written.
class LogFilter {
public:
  // Reads comma-separated directives ("warn", "vexmoor=debug"). Each directive that cannot
  // be read adds "ignoring `{}`: {}" to problems and is skipped.
  static LogFilter parse(std::string_view directives, std::vector<std::string>* problems);

  bool enabled(LogLevel level, std::string_view target) const;

private:
  struct Directive {
    std::optional<std::string> target; // none: every target
    LogLevel level;
  };
  std::vector<Directive> m_directives;
};

// Reads VEXMOOR_LOG and NO_COLOR once and installs the process-wide filter; problems with
// directives are written to standard error.
void install_logger();

// Writes one event as one line on standard output, when the filter lets it through.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// The line for one event, line feed included. Field values have ASCII control
// characters escaped so that mail-borne text can neither forge lines nor drive the terminal.
std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level,
                            std::string_view target, std::string_view message,
                            std::initializer_list<LogField> fields, bool colour);

} // namespace vexmoor::util
