/*
 * Turns one mail attachment into a report document and decides its kind. The name and content type
 * are lowercased once; gzip, then zip, is chosen by them, else the bytes pass through unchanged.
 * The kind comes from the same name and type hints, and only if neither hints does the unpacked
 * document's first non-blank byte decide.
 */
#include "reports/attachment.hpp"

#include "reports/unpack.hpp"
#include "util/ascii.hpp"

#include <fmt/format.h>

#include <optional>

namespace vexmoor::reports {
namespace {

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// The usual blanks and form feed; not vertical tab.
bool is_skipped_blank(char c) { return util::is_blank(c) || c == '\f'; }

// "  <feedback>" gives Dmarc and "{" gives TlsRpt; any other first byte, or blank-only or empty
// content, gives no kind.
std::optional<ReportKind> sniff_kind(std::string_view content) {
  for (char c : content) {
    if (is_skipped_blank(c)) continue;
    if (c == '<') return ReportKind::Dmarc;
    if (c == '{') return ReportKind::TlsRpt;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ReportKind> kind_by_name_or_type(std::string_view name, std::string_view type) {
  // XML hints win over JSON ones, so "r.xml" sent as "application/json" is read as Dmarc.
  if (contains(name, ".xml") || contains(type, "xml")) return ReportKind::Dmarc;
  if (contains(name, ".json") || contains(type, "json") || contains(type, "tlsrpt"))
    return ReportKind::TlsRpt;
  return std::nullopt;
}

} // namespace

util::Result<ReportAttachment> decode_attachment(std::string_view filename,
                                                 std::string_view content_type,
                                                 std::string contents,
                                                 std::size_t max_unpacked_size) {
  const std::string name = util::ascii_lowercase(filename);
  const std::string type = util::ascii_lowercase(content_type);

  ReportAttachment decoded;
  // gzip first: "application/gzip" also contains "zip".
  if (name.ends_with(".gz") || contains(type, "gzip")) {
    auto data = gunzip(contents, max_unpacked_size);
    if (!data) return util::fail(std::move(data).error(), "decompressing gzip attachment");
    decoded.data = std::move(*data);
  } else if (name.ends_with(".zip") || contains(type, "zip")) {
    auto data = unzip_first_entry(contents, max_unpacked_size);
    if (!data) return util::fail(std::move(data).error(), "decompressing zip attachment");
    decoded.data = std::move(*data);
  } else {
    decoded.data = std::move(contents);
  }

  // The hints are checked on the packed name, so "r.json.gz" is unpacked and read as TlsRpt
  // without its bytes being looked at.
  auto kind = kind_by_name_or_type(name, type);
  if (!kind) kind = sniff_kind(decoded.data);
  if (!kind)
    return util::fail(util::Error("unrecognized report content"),
                      fmt::format("determining report format for attachment {}", filename));
  decoded.kind = *kind;
  decoded.filename = filename;
  return decoded;
}

} // namespace vexmoor::reports
