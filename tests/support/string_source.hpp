#pragma once

// Responses read from a string through the parser's ResponseSource, as the session reads
// them off a connection: lines in pieces of a chosen size, literals kept up to a chosen
// size, and the source running dry where the string ends. Header-only, with no test
// framework, so that the fuzz targets can use it too.

#include "mailbox/imap.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace vexmoor::testing {

class StringSource final : public mailbox::imap::ResponseSource {
public:
  // Reads bytes, which must outlive the source. Reads of a line hand out at most piece bytes;
  // literals larger than keep are read past.
  explicit StringSource(std::string_view bytes,
                        std::size_t piece = std::numeric_limits<std::size_t>::max(),
                        std::size_t keep = std::numeric_limits<std::size_t>::max())
      : m_rest(bytes), m_piece(std::max<std::size_t>(piece, 1)), m_keep(keep) {}

  bool read_line(std::string& line) override {
    if (m_rest.empty()) return false;
    const std::size_t lf = m_rest.find('\n');
    const std::size_t n = std::min(lf == std::string_view::npos ? m_rest.size() : lf + 1, m_piece);
    line.append(m_rest.substr(0, n));
    m_rest.remove_prefix(n);
    return true;
  }

  Literal read_literal(std::size_t n, std::string& text) override {
    if (n > m_keep) return skip_literal(n) ? Literal::Skipped : Literal::Unread;
    if (n > m_rest.size()) {
      m_rest = {};
      return Literal::Unread;
    }
    text.assign(m_rest.substr(0, n));
    m_rest.remove_prefix(n);
    return Literal::Kept;
  }

  bool skip_literal(std::size_t n) override {
    if (n > m_rest.size()) {
      m_rest = {};
      return false;
    }
    m_rest.remove_prefix(n);
    return true;
  }

  // The bytes not read yet.
  std::string_view rest() const { return m_rest; }

private:
  std::string_view m_rest;
  std::size_t m_piece;
  std::size_t m_keep;
};

// The next response of source: its first line and all the rest read through source.
inline mailbox::imap::ParseOutcome next_response(StringSource& source) {
  return mailbox::imap::read_response(std::string(), source);
}

} // namespace vexmoor::testing
