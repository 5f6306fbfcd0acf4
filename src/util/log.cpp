/*
 * Filters, formats and writes log events as single lines on standard output. install_logger reads
 * the directive text and the colour setting into one process-wide Logger. log_event then asks that
 * Logger's LogFilter whether the level and target pass, and only then has format_log_line build
 * the line. Until install_logger runs, the defaults let only ERROR events through, in colour.
 * LogFilter::parse turns comma-separated directives into a list, and enabled searches that list
 * for the longest matching target prefix. Field values pass through append_escaped, so each event
 * stays on one line.
 */
#include "util/log.hpp"

#include "util/ascii.hpp"
#include "util/fd.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace vexmoor::util {

namespace {

// Created on first use inside logger(); install_logger overwrites both members.
struct Logger {
  LogFilter filter = LogFilter::parse("", nullptr);
  bool colour = true;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

// Case-insensitive, so "WARN" and "Warn" both give Warn; any other text, the empty one included,
// gives nothing.
std::optional<LogLevel> parse_level(std::string_view text) {
  const std::string lower = ascii_lowercase(text);
  if (lower == "error") return LogLevel::Error;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "info") return LogLevel::Info;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "off") return LogLevel::Off;
  return std::nullopt;
}

// Every name is five characters wide, padded with a leading space, so the targets after it line
// up.
std::string_view level_text(LogLevel level) {
  switch (level) {
  case LogLevel::Error: return "ERROR";
  case LogLevel::Warn: return " WARN";
  case LogLevel::Info: return " INFO";
  case LogLevel::Debug: return "DEBUG";
  case LogLevel::Trace: return "TRACE";
  case LogLevel::Off: break;
  }
  return "";
}

// ANSI colour sequences; format_log_line follows each one with k_reset.
std::string_view level_colour(LogLevel level) {
  switch (level) {
  case LogLevel::Error: return "\x1b[31m";
  case LogLevel::Warn: return "\x1b[33m";
  case LogLevel::Info: return "\x1b[32m";
  case LogLevel::Debug: return "\x1b[34m";
  case LogLevel::Trace: return "\x1b[35m";
  case LogLevel::Off: break;
  }
  return "";
}

constexpr std::string_view k_dim = "\x1b[2m";
constexpr std::string_view k_italic = "\x1b[3m";
constexpr std::string_view k_reset = "\x1b[0m";

// C0 and C1 controls and DEL are written as escapes, so that a field can neither break the
// line nor steer a terminal (U+009B alone starts a control sequence on some).
void append_escaped(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A C1 control is written as its code point in hex, and the extra ++i together with the loop's
    // own step passes over both bytes of its UTF-8 form.
    if (const auto c1 = c1_control_at(value, i)) {
      out += fmt::format("\\u{{{:x}}}", *c1);
      ++i;
      continue;
    }
    const char c = value[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{{{:x}}}", byte);
    }
  }
}

} // namespace

LogFilter LogFilter::parse(std::string_view directives, std::vector<std::string>* problems) {
  LogFilter filter;
  size_t start = 0;
  // The <= lets the text after the last comma be read as a directive too; empty pieces from ",,"
  // or a trailing comma are skipped without a problem.
  while (start <= directives.size()) {
    size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view directive = directives.substr(start, comma - start);
    start = comma + 1;
    if (directive.empty()) continue;
    const auto report = [&](std::string_view reason) {
      if (problems) problems->push_back(fmt::format("ignoring `{}`: {}", directive, reason));
    };
    const size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // Without "=", a level applies to every target, while a bare word without space, tab,
      // brackets, braces or quotes is a target enabled at every level.
      if (auto level = parse_level(directive)) {
        filter.m_directives.push_back({std::nullopt, *level});
      } else if (directive.find_first_of(" \t[]{}\"") == std::string_view::npos) {
        // A bare word that is no level names a target at every level.
        filter.m_directives.push_back({std::string(directive), LogLevel::Trace});
      } else {
        report("invalid filter directive");
      }
      continue;
    }
    const std::string_view target = directive.substr(0, eq);
    const std::string_view level = directive.substr(eq + 1);
    // The level is checked before the target, so "a b=loud" reports only the bad level.
    auto parsed = parse_level(level);
    if (!parsed) {
      report("invalid level filter");
      continue;
    }
    // Example: "vexmoor=debug,warn" gives a vexmoor directive at Debug and one for all targets at
    // Warn.
    if (target.empty() || target.find_first_of(" \t[]{}\"=") != std::string_view::npos) {
      report("invalid filter directive");
      continue;
    }
    filter.m_directives.push_back({std::string(target), *parsed});
  }
  // With nothing valid, only ERROR events pass for every target, the same as the default Logger.
  if (filter.m_directives.empty()) filter.m_directives.push_back({std::nullopt, LogLevel::Error});
  return filter;
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  // The most specific directive that covers the target decides; later ones win ties.
  const Directive* best = nullptr;
  size_t best_len = 0;
  // A target directive is a plain prefix match, so "vex" also covers "vexmoor::smtp", and any
  // matching target directive beats a target-less one. With the directives above, target
  // "vexmoor::smtp" at Debug picks vexmoor and 4 <= 4 passes; target "other" at Info falls to Warn
  // and 3 <= 2 fails.
  for (const auto& d : m_directives) {
    if (d.target) {
      if (!target.starts_with(*d.target)) continue;
      if (best && best->target && d.target->size() < best_len) continue;
      best = &d;
      best_len = d.target->size();
    } else if (!best || !best->target) {
      best = &d;
    }
  }
  // An event at Off is never written; a directive at Off (0) lets nothing through, since every
  // event level is at least 1.
  if (!best || level == LogLevel::Off) return false;
  return static_cast<int>(level) <= static_cast<int>(best->level);
}

void install_logger() {
  const char* directives = std::getenv("VEXMOOR_LOG");
  std::vector<std::string> problems;
  logger().filter = LogFilter::parse(directives ? directives : "", &problems);
  for (const auto& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
  const char* no_colour = std::getenv("NO_COLOR");
  // Only a non-empty UTF-8 value turns colour off.
  logger().colour = no_colour == nullptr || *no_colour == '\0' || !is_valid_utf8(no_colour);
}

std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level,
                            std::string_view target, std::string_view message,
                            std::initializer_list<LogField> fields, bool colour) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  // UTC from whole seconds, with the microseconds added separately below; struct tm counts years
  // from 1900 and months from 0, hence the offsets in the format.
  gmtime_r(&seconds, &tm);
  std::string out;
  // 64 bytes cover the timestamp, level and separators; a long target or fields make the string
  // grow.
  out.reserve(64 + message.size());
  if (colour) out += k_dim;
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
  if (colour) out += k_reset;
  out += ' ';
  if (colour) out += level_colour(level);
  out += level_text(level);
  if (colour) out += k_reset;
  out += ' ';
  if (colour) out += k_dim;
  out += target;
  out += ':';
  if (colour) out += k_reset;
  out += ' ';
  out += message;
  for (const auto& field : fields) {
    out += ' ';
    if (colour) out += k_italic;
    out += field.name;
    if (colour) out += k_reset;
    if (colour) out += k_dim;
    out += '=';
    if (colour) out += k_reset;
    append_escaped(out, field.value);
  }
  out += '\n';
  return out;
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  // The filter is checked first, so a disabled event costs no clock read and no formatting.
  if (!logger().filter.enabled(level, target)) return;
  const std::string line = format_log_line(std::chrono::system_clock::now(), level, target, message,
                                           fields, logger().colour);
  // A log line that cannot be written is dropped.
  (void)write_all(STDOUT_FILENO, line);
}

} // namespace vexmoor::util
