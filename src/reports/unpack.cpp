#include "reports/unpack.hpp"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace vexmoor::reports {
namespace {

constexpr std::size_t k_min_buffer = 16 * 1024;
// Deflate cannot expand by more than about 1032 to 1; larger stated sizes are lies.
constexpr std::size_t k_max_deflate_ratio = 1032;
// A 10-byte header, an empty deflate block and the 8-byte trailer.
constexpr std::size_t k_min_gzip_size = 20;

util::Error too_large(std::size_t max_size) {
  return util::Error(fmt::format("decompressed attachment exceeds {} bytes", max_size));
}

// The output buffer may hold one byte more than allowed, so that an overflow is seen
// the moment it happens without ever holding more than that.
std::size_t buffer_limit(std::size_t max_size) {
  return max_size == std::numeric_limits<std::size_t>::max() ? max_size : max_size + 1;
}

std::size_t times(std::size_t size, std::size_t factor) {
  return size > std::numeric_limits<std::size_t>::max() / factor
             ? std::numeric_limits<std::size_t>::max()
             : size * factor;
}

// The first output buffer for input_size bytes of packed data that state their unpacked size:
// room for one byte more than stated, so that the end is seen without growing. The statement
// may lie, so it counts only when deflate could expand the input that far and the bound lets
// it through; otherwise four times the input. The bound is kept while unpacking either way.
//
// The room is rounded up to a power of two. It costs no memory, since the buffer is not
// zero-filled and pages never written are never touched, but it keeps glibc's malloc, which
// raises its mmap threshold to the largest block freed, from holding on to heap memory the
// size of the last document: the poll-cycle benchmark's 20,000-mail backlog with 40 reports
// of 9.4 MB peaked at 60.4 MiB with exact sizes and at 50.8 MiB rounded.
std::size_t first_size(std::optional<std::uint64_t> stated, std::size_t input_size,
                       std::size_t max_size) {
  const std::size_t limit = buffer_limit(max_size);
  if (stated && *stated <= times(input_size, k_max_deflate_ratio) && *stated < limit) {
    const auto room = static_cast<std::size_t>(*stated) + 1;
    return room > limit / 2 ? limit : std::min(std::bit_ceil(room), limit);
  }
  return std::min(std::max(times(input_size, 4), k_min_buffer), limit);
}

// What one step of an unpacker did: there is more to come, or the data is complete.
enum class Step { More, Done };

// Unpacks into a string through fill(room, n, written), which writes at most n bytes at room
// and adds their number to written. The string starts at start_size bytes and doubles while
// it is full; it is never zero-filled, and growing copies only the bytes written. Fails with
// fill's error, or as soon as the output passes max_size.
template <typename Fill>
util::Result<std::string> unpack_to_string(std::size_t start_size, std::size_t max_size,
                                           Fill fill) {
  const std::size_t limit = buffer_limit(max_size);
  std::string out;
  std::size_t size = start_size;
  std::size_t written = 0;
  std::optional<util::Result<Step>> last;
  for (;;) {
    out.resize_and_overwrite(size, [&](char* data, std::size_t allocated) {
      // The string may allocate more than asked for; the room asked for is what is used.
      const std::size_t room = std::min(allocated, size);
      while (written < room) {
        last.emplace(fill(data + written, room - written, written));
        if (written > max_size || !*last || **last == Step::Done) break;
      }
      return written;
    });
    if (written > max_size) return too_large(max_size);
    if (last && !*last) return std::move(*last).error();
    if (last && **last == Step::Done) return out;
    // Full: grow, unless it already holds one byte past the bound.
    if (size >= limit) return too_large(max_size);
    size = std::clamp(size > limit / 2 ? limit : size * 2, std::min(k_min_buffer, limit), limit);
  }
}

class Inflater {
public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (m_open) inflateEnd(&m_stream);
  }
  // 16 + MAX_WBITS: a gzip header and trailer are required around the deflate data.
  bool open() { return m_open = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK; }
  z_stream& stream() { return m_stream; }

private:
  z_stream m_stream{};
  bool m_open = false;
};

std::string zlib_text(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return stream.msg;
  const char* text = zError(code);
  return text != nullptr ? text : fmt::format("zlib error {}", code);
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

} // namespace

util::Result<std::string> gunzip(std::string_view data, std::size_t max_size) {
  if (data.empty()) return util::Error("unexpected end of gzip data");
  Inflater inflater;
  if (!inflater.open()) return util::Error("cannot initialise the gzip decompressor");
  z_stream& zs = inflater.stream();

  // The last four bytes are the unpacked size (modulo 2^32) of the member they end. When
  // more follows the first member they belong to another, or to no member at all: a wrong
  // guess costs a regrowth or spare room, never a different result.
  std::optional<std::uint64_t> stated;
  if (data.size() >= k_min_gzip_size) {
    const auto* end = reinterpret_cast<const unsigned char*>(data.data() + data.size());
    stated = std::uint64_t{end[-4]} | std::uint64_t{end[-3]} << 8 | std::uint64_t{end[-2]} << 16 |
             std::uint64_t{end[-1]} << 24;
  }
  std::size_t consumed = 0;
  const auto fill = [&](char* room, std::size_t n, std::size_t& written) -> util::Result<Step> {
    if (zs.avail_in == 0 && consumed < data.size()) {
      const std::size_t chunk = std::min<std::size_t>(data.size() - consumed, UINT_MAX);
      // zlib never writes through next_in; its type just predates const.
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
      zs.avail_in = static_cast<uInt>(chunk);
      consumed += chunk;
    }
    const auto avail = static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX));
    zs.next_out = reinterpret_cast<Bytef*>(room);
    zs.avail_out = avail;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    written += avail - zs.avail_out;
    if (rc == Z_STREAM_END) return Step::Done;
    if (rc == Z_OK) return Step::More;
    // No progress: either the output is full (grown on the next turn) or input ran out.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) return Step::More;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && consumed == data.size())
      return util::Error("unexpected end of gzip data");
    return util::Error(zlib_text(zs, rc));
  };
  return unpack_to_string(first_size(stated, data.size(), max_size), max_size, fill);
}

util::Result<std::string> unzip_first_entry(std::string_view data, std::size_t max_size) {
  // libzip opens zero bytes as a new, empty archive, but without an end-of-central-directory
  // record there is nothing to open.
  if (data.empty()) return util::Error(zip_error_text(ZIP_ER_NOZIP));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return util::Error(std::move(text));
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return util::Error(std::move(text));
  }
  zip_error_fini(&error);

  if (zip_get_num_entries(archive.get(), 0) <= 0)
    return util::Error("zip attachment has no entries");

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), 0, 0, &stat) != 0)
    return util::Error(zip_strerror(archive.get()));
  // Never ask for a password; libzip would refuse too, but this does not depend on it.
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE)
    return util::Error(zip_error_text(ZIP_ER_NOPASSWD));
  if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method != ZIP_CM_STORE &&
      stat.comp_method != ZIP_CM_DEFLATE)
    return util::Error(zip_error_text(ZIP_ER_COMPNOTSUPP));

  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), 0, 0));
  if (!entry) return util::Error(zip_strerror(archive.get()));

  std::optional<std::uint64_t> stated;
  if ((stat.valid & ZIP_STAT_SIZE) != 0) stated = stat.size;
  const auto fill = [&](char* room, std::size_t n, std::size_t& written) -> util::Result<Step> {
    const zip_int64_t read = zip_fread(entry.get(), room, n);
    if (read < 0) return util::Error(zip_file_strerror(entry.get()));
    written += static_cast<std::size_t>(read);
    return read == 0 ? Step::Done : Step::More;
  };
  return unpack_to_string(first_size(stated, data.size(), max_size), max_size, fill);
}

} // namespace vexmoor::reports
