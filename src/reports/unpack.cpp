#include "reports/unpack.hpp"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>

namespace vexmoor::reports {
namespace {

constexpr std::size_t k_min_buffer = 16 * 1024;
// Deflate cannot expand by more than about 1032 to 1; larger first guesses are lies.
constexpr std::size_t k_max_deflate_ratio = 1032;

util::Error too_large(std::size_t max_size) {
  return util::Error(fmt::format("decompressed attachment exceeds {} bytes", max_size));
}

// The output buffer may hold one byte more than allowed, so that an overflow is seen
// the moment it happens without ever holding more than that.
std::size_t buffer_limit(std::size_t max_size) {
  return max_size == std::numeric_limits<std::size_t>::max() ? max_size : max_size + 1;
}

// Grows out (whose first `written` bytes are used) so that it has room to write into;
// fails when it already holds more than max_size bytes.
bool grow(std::string& out, std::size_t written, std::size_t max_size) {
  if (written < out.size()) return true;
  const std::size_t limit = buffer_limit(max_size);
  if (out.size() >= limit) return false;
  const std::size_t doubled = out.size() > limit / 2 ? limit : out.size() * 2;
  out.resize(std::clamp(doubled, std::min(k_min_buffer, limit), limit));
  return true;
}

std::size_t first_guess(std::size_t input_size, std::size_t max_size) {
  const std::size_t guess = input_size > std::numeric_limits<std::size_t>::max() / 4
                                ? std::numeric_limits<std::size_t>::max()
                                : input_size * 4;
  return std::min(std::max(guess, k_min_buffer), buffer_limit(max_size));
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

  std::string out(first_guess(data.size(), max_size), '\0');
  std::size_t written = 0;
  std::size_t consumed = 0;
  for (;;) {
    if (zs.avail_in == 0 && consumed < data.size()) {
      const std::size_t chunk = std::min<std::size_t>(data.size() - consumed, UINT_MAX);
      // zlib never writes through next_in; its type just predates const.
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
      zs.avail_in = static_cast<uInt>(chunk);
      consumed += chunk;
    }
    if (!grow(out, written, max_size)) return too_large(max_size);
    const std::size_t room = std::min<std::size_t>(out.size() - written, UINT_MAX);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    written += room - zs.avail_out;
    if (written > max_size) return too_large(max_size);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // No progress: either the output is full (grown on the next turn) or input ran out.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && consumed == data.size())
      return util::Error("unexpected end of gzip data");
    return util::Error(zlib_text(zs, rc));
  }
  out.resize(written);
  return out;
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

  // The declared size is only a hint: it may lie, so the bound is kept while reading.
  std::size_t guess = first_guess(data.size(), max_size);
  if ((stat.valid & ZIP_STAT_SIZE) != 0) {
    const std::size_t plausible =
        data.size() > std::numeric_limits<std::size_t>::max() / k_max_deflate_ratio
            ? std::numeric_limits<std::size_t>::max()
            : data.size() * k_max_deflate_ratio;
    const std::uint64_t declared = stat.size;
    guess = static_cast<std::size_t>(
        std::min<std::uint64_t>({declared + 1, plausible, buffer_limit(max_size)}));
    guess = std::max<std::size_t>(guess, 1);
  }
  std::string out(guess, '\0');
  std::size_t written = 0;
  for (;;) {
    if (!grow(out, written, max_size)) return too_large(max_size);
    const zip_int64_t n = zip_fread(entry.get(), out.data() + written, out.size() - written);
    if (n < 0) return util::Error(zip_file_strerror(entry.get()));
    if (n == 0) break;
    written += static_cast<std::size_t>(n);
    if (written > max_size) return too_large(max_size);
  }
  out.resize(written);
  return out;
}

} // namespace vexmoor::reports
