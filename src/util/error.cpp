#include "util/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace vexmoor::util {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may live outside buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

namespace {

// Writes text, indenting every line after the first by indent blanks.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

} // namespace

std::string render_fatal_report(const Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  const auto causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    ";
    append_indented(out, causes[0], "    ");
    out += "\n";
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("{:>5}: ", i);
    append_indented(out, causes[i], "       ");
    out += "\n";
  }
  return out;
}

} // namespace vexmoor::util
