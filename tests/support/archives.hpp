#pragma once
// Builders of gzip members and zip archives for tests, made with zlib by hand so that tests
// can also produce archives no archiver would write (wrong CRC, encrypted flag, odd
// compression method), and gunzip to read a member back. Header-only; the support library
// hands zlib on to its users.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmoor::testing {

namespace archives_detail {

// window_bits: 16 + MAX_WBITS for gzip, -MAX_WBITS for a raw deflate stream.
inline std::string deflate_bytes(std::string_view data, int window_bits, int level,
                                 gz_header* header = nullptr) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  if (header != nullptr) deflateSetHeader(&zs, header);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

} // namespace archives_detail

inline std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// One gzip member holding data.
inline std::string make_gzip(std::string_view data, int level = Z_DEFAULT_COMPRESSION) {
  return archives_detail::deflate_bytes(data, 16 + MAX_WBITS, level);
}

// The first gzip member of data, inflated; nothing when it is not one whole member.
inline std::optional<std::string> gunzip(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int status = Z_OK;
  char buffer[65536];
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// One gzip member whose header carries every optional field: extra, name, comment, CRC.
inline std::string make_gzip_with_header_fields(std::string_view data) {
  static Bytef extra[] = {'A', 'B', 2, 0, 'x', 'y'};
  static Bytef name[] = "report.xml";
  static Bytef comment[] = "a comment";
  gz_header header{};
  header.extra = extra;
  header.extra_len = sizeof extra;
  header.name = name;
  header.comment = comment;
  header.hcrc = 1;
  header.os = 3;
  return archives_detail::deflate_bytes(data, 16 + MAX_WBITS, Z_DEFAULT_COMPRESSION, &header);
}

struct ZipEntry {
  ZipEntry(std::string name_, std::string data_, std::uint16_t method_ = 8,
           std::uint16_t flags_ = 0, std::optional<std::uint32_t> crc_ = std::nullopt)
      : name(std::move(name_)), data(std::move(data_)), method(method_), flags(flags_), crc(crc_) {}
  std::string name;
  std::string data;
  std::uint16_t method = 8;         // 0 stored, 8 deflate; others are written as stored bytes
  std::uint16_t flags = 0;          // bit 0: encrypted
  std::optional<std::uint32_t> crc; // written in place of the real CRC-32
};

// A zip archive of the entries in this order, without comment or extra fields.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  using archives_detail::put16;
  using archives_detail::put32;
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    const std::string stored =
        e.method == 8 ? archives_detail::deflate_bytes(e.data, -MAX_WBITS, Z_DEFAULT_COMPRESSION)
                      : e.data;
    const std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
    const auto offset = static_cast<std::uint32_t>(out.size());
    auto common = [&](std::string& to) {
      put16(to, 20); // version needed
      put16(to, e.flags);
      put16(to, e.method);
      put16(to, 0);    // time
      put16(to, 0x21); // date: 1980-01-01
      put32(to, crc);
      put32(to, static_cast<std::uint32_t>(stored.size()));
      put32(to, static_cast<std::uint32_t>(e.data.size()));
      put16(to, static_cast<std::uint32_t>(e.name.size()));
      put16(to, 0); // extra length
    };
    put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += stored;

    put32(central, 0x02014b50);
    put16(central, 0x031e); // made by: Unix, 3.0
    common(central);
    put16(central, 0); // comment length
    put16(central, 0); // disk
    put16(central, 0); // internal attributes
    put32(central, 0); // external attributes
    put32(central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0); // comment length
  return out;
}

} // namespace vexmoor::testing
