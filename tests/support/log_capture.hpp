#pragma once

// Captures the log lines written while it lives, under a given filter and without colour;
// the logger is set up from the environment again when it ends. Header-only.

#include "util/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vexmoor::testing {

class LogCapture {
public:
  explicit LogCapture(const char* filter)
      : m_log(saved("VEXMOOR_LOG")), m_no_color(saved("NO_COLOR")) {
    ::setenv("VEXMOOR_LOG", filter, 1);
    ::setenv("NO_COLOR", "1", 1);
    util::install_logger();
    ::testing::internal::CaptureStdout();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    finish();
    restore("VEXMOOR_LOG", m_log);
    restore("NO_COLOR", m_no_color);
    util::install_logger();
  }

  // The lines written so far, without their line feeds; ends the capture.
  std::vector<std::string> lines() {
    finish();
    std::vector<std::string> out;
    size_t start = 0;
    while (start < m_text.size()) {
      size_t end = m_text.find('\n', start);
      if (end == std::string::npos) end = m_text.size();
      out.push_back(m_text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

private:
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  void finish() {
    if (m_done) return;
    m_text = ::testing::internal::GetCapturedStdout();
    m_done = true;
  }

  std::optional<std::string> m_log;
  std::optional<std::string> m_no_color;
  std::string m_text;
  bool m_done = false;
};

} // namespace vexmoor::testing
