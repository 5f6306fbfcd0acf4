#pragma once

// A server's side of a connection made on the fly from pieces of text, each followed by a
// run of filler bytes, so that replies of hundreds of megabytes (or without end) need no
// memory of their own. Header-only.

#include "mailbox/tls_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::testing {

class GeneratedStream final : public mailbox::ByteStream {
public:
  struct Piece {
    std::string text;
    std::size_t filler = 0; // this many 'x' bytes after text
  };
  // Reads hand out at most chunk bytes (16 KiB: a full TLS record).
  explicit GeneratedStream(std::vector<Piece> pieces, std::size_t chunk = 16384)
      : m_pieces(std::move(pieces)), m_chunk(chunk) {}

  util::Result<std::size_t> read_some(std::span<char> buffer) override {
    buffer = buffer.first(std::min(buffer.size(), m_chunk));
    while (m_piece < m_pieces.size()) {
      const Piece& piece = m_pieces[m_piece];
      if (m_at < piece.text.size()) {
        const std::size_t n = std::min(buffer.size(), piece.text.size() - m_at);
        std::memcpy(buffer.data(), piece.text.data() + m_at, n);
        m_at += n;
        return n;
      }
      const std::size_t filled = m_at - piece.text.size();
      if (filled < piece.filler) {
        const std::size_t n = std::min(buffer.size(), piece.filler - filled);
        std::memset(buffer.data(), 'x', n);
        m_at += n;
        return n;
      }
      ++m_piece;
      m_at = 0;
    }
    return std::size_t{0};
  }
  util::Result<void> write_all(std::string_view) override { return {}; }

private:
  std::vector<Piece> m_pieces;
  std::size_t m_chunk;
  std::size_t m_piece = 0;
  std::size_t m_at = 0;
};

} // namespace vexmoor::testing
