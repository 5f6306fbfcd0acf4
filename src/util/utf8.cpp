/*
 * Finds, encodes and repairs UTF-8. find_invalid_utf8 and to_utf8_lossy walk a text the same way:
 * skip_ascii jumps over ASCII runs, then sequence_length measures one multi-byte character or the
 * invalid bytes at that spot. The first returns the offset of the first invalid byte. The second
 * copies valid characters and replaces each maximal invalid subpart with U+FFFD.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vexmoor::util {

namespace {

// The length of the valid sequence starting at text[i], or the length of its maximal
// invalid subpart negated (at least 1).
long sequence_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t need;
  // The narrower second-byte ranges refuse overlong forms (after E0 and F0), surrogates (after ED)
  // and code points above U+10FFFF (after F4).
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a valid sequence.
    return -1;
  }
  for (size_t k = 1; k <= need; ++k) {
    // Example: "\xE2\x82A" fails at k = 2 and gives -2, so the two leading bytes count as one
    // invalid subpart and "A" is read afresh.
    if (i + k >= text.size()) return -static_cast<long>(k);
    const uint8_t b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -static_cast<long>(k);
  }
  return static_cast<long>(need + 1);
}

// Skips a run of ASCII eight bytes at a time; reports are nearly all ASCII.
size_t skip_ascii(std::string_view text, size_t i) {
  while (i + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // Any byte with its high bit set stops the word loop, and the byte loop below then finds its
    // exact position.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < text.size() && static_cast<uint8_t>(text[i]) < 0x80) ++i;
  return i;
}

} // namespace

std::optional<size_t> find_invalid_utf8(std::string_view text) {
  size_t i = 0;
  while (true) {
    i = skip_ascii(text, i);
    if (i >= text.size()) return std::nullopt;
    const long n = sequence_length(text, i);
    if (n < 0) return i;
    i += static_cast<size_t>(n);
  }
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Example: U+00E9 gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t ascii_end = skip_ascii(text, i);
    out.append(text.substr(i, ascii_end - i));
    i = ascii_end;
    if (i >= text.size()) break;
    const long n = sequence_length(text, i);
    if (n > 0) {
      out.append(text.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      // One replacement per invalid subpart: "a\xC0b" becomes "a", U+FFFD, "b".
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

} // namespace vexmoor::util
