/*
 * Tests how decode_attachment turns an e-mail attachment into report text and a ReportKind. It
 * gunzips or unzips by file name, then by content type, and otherwise passes the bytes through. It
 * picks the kind from the name, then the type, then the first non-blank byte of the content.
 * gunzip and unzip_first_entry are also called directly with an explicit size bound. Inputs come
 * from the support helpers make_gzip and make_zip, plus two local builders: a streamed gzip of
 * zeros and a copy with one bit flipped. Failures are compared as the whole error chain, outer
 * step first and then the cause, so a change to either message shows up here.
 */
#include "reports/attachment.hpp"

#include "reports/unpack.hpp"
#include "support/archives.hpp"
#include "support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::reports {

// gtest looks up PrintTo by argument-dependent lookup, so failing EXPECT_EQ on kinds prints
// "Dmarc" or "TlsRpt" instead of raw bytes; any other value prints "?".
static void PrintTo(ReportKind kind, std::ostream* os) {
  *os << (kind == ReportKind::Dmarc ? "Dmarc" : kind == ReportKind::TlsRpt ? "TlsRpt" : "?");
}

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using vexmoor::testing::chain;
using vexmoor::testing::make_gzip;
using vexmoor::testing::make_zip;
using vexmoor::testing::ZipEntry;

// Starts with '<', so content sniffing alone makes it DMARC; the TLS-RPT document below starts
// with '{' and sniffs as TLS-RPT.
constexpr std::string_view k_dmarc = "<?xml version=\"1.0\"?>\n<feedback></feedback>\n";
constexpr std::string_view k_tlsrpt = "{\"organization-name\": \"x\"}";

// A document whose deflated form is tiny next to its size.
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// A gzip member of n zero bytes, made without holding them all.
std::string gzip_of_zeros(std::size_t n) {
  // Window bits of 16 + MAX_WBITS ask zlib for a gzip wrapper rather than a zlib one; on init
  // failure the empty string is returned and the caller's decode then fails.
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // One 1 MiB block of zeros is fed again and again, so a 256 MiB document costs only this block
  // plus the compressed output.
  const std::string chunk(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  while (true) {
    // For n = k_max_unpacked_size + 1 this takes 256 full blocks and then a final block of 1 byte.
    const std::size_t take = std::min(n, chunk.size());
    n -= take;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs.avail_in = static_cast<uInt>(take);
    // Z_FINISH is passed only with the last block, after n has dropped to zero, so the gzip
    // trailer is written exactly once.
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // deflate is called until it leaves room in the 64 KiB buffer, which means it has taken all of
    // this block's input (or finished the stream).
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      rc = deflate(&zs, flush);
      out.append(buffer, sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0);
    // After the final block the inner loop has already run Z_FINISH to completion, so the outer
    // loop can stop.
    if (rc == Z_STREAM_END || n == 0) break;
  }
  deflateEnd(&zs);
  return out;
}

// Flips the lowest bit of the byte from_end places before the end (from_end 1 is the last byte);
// from_end must lie between 1 and data.size(). In a gzip member the last 8 bytes are the CRC-32
// and then the length, so from_end 8 corrupts the CRC and 4 the length, and gz.size() - 2 hits
// byte 2, the method byte.
std::string with_byte_flipped(std::string data, std::size_t from_end) {
  data[data.size() - from_end] = static_cast<char>(data[data.size() - from_end] ^ 0x01);
  return data;
}

// A name ending in ".gz" (any case) is gunzipped even when the type says zip. "zip" in a
// lower-cased type or a ".zip" name unzips, and the kind is then taken from the name, the type or
// the unpacked content.
TEST(DecodeAttachmentTest, UnpacksByNameThenContentType) {
  struct Case {
    std::string filename, content_type, contents, want_data;
    ReportKind want_kind;
  };
  const std::string gz_dmarc = make_gzip(k_dmarc);
  const std::string zip_dmarc = make_zip({{"inner.json", std::string(k_dmarc)}});
  const Case cases[] = {
      {"REPORT.XML.GZ", "", gz_dmarc, std::string(k_dmarc), ReportKind::Dmarc},
      {"report.gz", "application/tlsrpt+gzip", make_gzip(k_tlsrpt), std::string(k_tlsrpt),
       ReportKind::TlsRpt},
      // Neither name nor type names a kind, and the zip entry's name is not looked at.
      {"report.zip", "application/zip", zip_dmarc, std::string(k_dmarc), ReportKind::Dmarc},
      {"R.ZIP", "", zip_dmarc, std::string(k_dmarc), ReportKind::Dmarc},
      {"", "Application/X-Zip-Compressed", zip_dmarc, std::string(k_dmarc), ReportKind::Dmarc},
      // application/gzip also contains "zip"; gzip is tested first.
      {"", "application/gzip", gz_dmarc, std::string(k_dmarc), ReportKind::Dmarc},
      {"a.gz", "application/zip", gz_dmarc, std::string(k_dmarc), ReportKind::Dmarc},
      // Not gzip by name: .tgz, and .gz not at the end.
      {"a.tgz", "", "<a/>", "<a/>", ReportKind::Dmarc},
      {"a.gz.txt", "", "<a/>", "<a/>", ReportKind::Dmarc},
      {"gz", "", "<a/>", "<a/>", ReportKind::Dmarc},
      {"a.zipx", "text/plain", "{}", "{}", ReportKind::TlsRpt},
      // Non-ASCII bytes are kept; the ASCII letters around them still fold.
      {"R\xC3\x89SUM\xC3\x89.JSON.GZ", "", make_gzip(k_tlsrpt), std::string(k_tlsrpt),
       ReportKind::TlsRpt},
  };
  for (const auto& c : cases) {
    // All cases share one test body, so each failure is tagged with the case's name and type.
    SCOPED_TRACE(::testing::Message() << c.filename << " | " << c.content_type);
    auto got = decode_attachment(c.filename, c.content_type, c.contents);
    // Prints the full error chain, not just its top message, so the failing step and its cause
    // both show.
    ASSERT_TRUE(got) << ::testing::PrintToString(chain(got.error()));
    EXPECT_EQ(got->data, c.want_data);
    EXPECT_EQ(got->kind, c.want_kind);
  }
}

// For plain content the returned data is the body unchanged; only the kind is decided here. Name
// and type are matched by substring after ASCII case folding, and sniffing skips spaces, tabs,
// form feeds, CR and LF.
TEST(DecodeAttachmentTest, DecidesKindByNameThenTypeThenContent) {
  struct Case {
    std::string_view filename, content_type, body;
    ReportKind want;
  };
  const Case cases[] = {
      {"x.xml", "", "{}", ReportKind::Dmarc},          // name wins over content
      {"x.xml", "", "", ReportKind::Dmarc},            // and needs no content
      {"a.json", "text/xml", "{}", ReportKind::Dmarc}, // xml tests come first
      {"a.json", "", "<a/>", ReportKind::TlsRpt},
      {"a.XMLish", "", "{}", ReportKind::Dmarc}, // contains, not ends with
      {"", "TEXT/XML; charset=utf-8", "{}", ReportKind::Dmarc},
      {"", "application/json", "<a/>", ReportKind::TlsRpt},
      {"", "application/tlsrpt", "<a/>", ReportKind::TlsRpt},
      {"xml", "", "{}", ReportKind::TlsRpt}, // ".xml" needs its dot
      {"report.txt", "text/plain", "<a/>", ReportKind::Dmarc},
      {"", "", "\r\n  {", ReportKind::TlsRpt}, // sniffed past blanks
      {"", "", "\t\f\r\n <", ReportKind::Dmarc},
      // Fullwidth letters are not ASCII and are not folded to "xml".
      {"", "text/\xEF\xBC\xB8\xEF\xBC\xAD\xEF\xBC\xAC", "{}", ReportKind::TlsRpt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.filename << " | " << c.content_type);
    auto got = decode_attachment(c.filename, c.content_type, std::string(c.body));
    ASSERT_TRUE(got) << ::testing::PrintToString(chain(got.error()));
    EXPECT_EQ(got->kind, c.want);
    EXPECT_EQ(got->data, c.body);
  }
}

// The first five cases fail kind detection: all blanks, a vertical tab (not skipped as a blank), a
// byte order mark before '<', and bytes that start with neither '<' nor '{'. The rest fail inside
// gunzip or unzip, with zlib's or libzip's own message kept as the cause.
TEST(DecodeAttachmentTest, FailuresNameTheStepAndKeepTheCause) {
  struct Case {
    std::string filename, content_type, contents;
    std::vector<std::string> want;
  };
  const std::string gz = make_gzip(k_dmarc);
  const std::string zip = make_zip({{"a.xml", std::string(k_dmarc)}});
  const std::string gzip_step = "decompressing gzip attachment";
  const std::string zip_step = "decompressing zip attachment";
  const std::string unknown = "unrecognized report content";
  const Case cases[] = {
      {"", "", "", {"determining report format for attachment ", unknown}},
      {"", "", " \r\n\t", {"determining report format for attachment ", unknown}},
      // The message keeps the name as given, unfolded.
      {"Odd Name.BIN",
       "",
       "\v<a/>",
       {"determining report format for attachment Odd Name.BIN", unknown}},
      {"", "", "\xEF\xBB\xBF<a/>", {"determining report format for attachment ", unknown}},
      {"r",
       "application/octet-stream",
       "x\x9c",
       {"determining report format for attachment r", unknown}},
      {"a.gz", "", "", {gzip_step, "unexpected end of gzip data"}},
      {"a.gz", "", "<a/>", {gzip_step, "incorrect header check"}},
      {"a.gz", "", gz.substr(0, gz.size() - 1), {gzip_step, "unexpected end of gzip data"}},
      {"a.gz", "", gz.substr(0, 10), {gzip_step, "unexpected end of gzip data"}},
      {"a.gz", "", with_byte_flipped(gz, 8), {gzip_step, "incorrect data check"}},
      {"a.gz", "", with_byte_flipped(gz, 4), {gzip_step, "incorrect length check"}},
      {"a.gz", "", with_byte_flipped(gz, gz.size() - 2), {gzip_step, "unknown compression method"}},
      {"a.gz", "", gz.substr(0, 10) + "\xff\xff\xff", {gzip_step, "invalid block type"}},
      // Zero bytes hold no end-of-central-directory record, whatever libzip makes of them.
      {"a.zip", "", "", {zip_step, "Not a zip archive"}},
      {"a.zip", "", "<", {zip_step, "Not a zip archive"}},
      {"a.zip", "", std::string(22, '\0'), {zip_step, "Not a zip archive"}},
      {"a.zip", "", "<a/>", {zip_step, "Not a zip archive"}},
      {"a.zip", "", zip.substr(0, zip.size() - 1), {zip_step, "Not a zip archive"}},
      {"a.zip", "", make_zip({}), {zip_step, "zip attachment has no entries"}},
      {"a.zip", "", make_zip({{"a.xml", "<a/>", 0, 1}}), {zip_step, "No password provided"}},
      {"a.zip",
       "",
       make_zip({{"a.xml", "<a/>", 12}}),
       {zip_step, "Compression method not supported"}},
      {"a.zip", "", make_zip({{"a.xml", "<a/>", 8, 0, 0x12345678}}), {zip_step, "CRC error"}},
      {"a.zip", "", make_zip({{"a.xml", "<a/>", 0, 0, 0x12345678}}), {zip_step, "CRC error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.filename << " | " << c.content_type << " | "
                                      << ::testing::PrintToString(c.contents));
    auto got = decode_attachment(c.filename, c.content_type, c.contents);
    // ElementsAreArray needs the chain to hold exactly these entries in this order: the step, then
    // the cause.
    ASSERT_FALSE(got);
    EXPECT_THAT(chain(got.error()), ElementsAreArray(c.want));
  }
}

// Only the first gzip member is read. A second member, zero padding, garbage, or a lone gzip magic
// number after it are all ignored, and the first member's text comes back unchanged.
TEST(GunzipTest, ReadsOneMemberAndIgnoresWhatFollows) {
  const std::string first = make_gzip(k_dmarc);
  const std::string trailers[] = {make_gzip("<second/>"), std::string(2, '\0'), "garbage",
                                  "\x1f\x8b"};
  for (const auto& trailer : trailers) {
    SCOPED_TRACE(::testing::PrintToString(trailer));
    auto got = decode_attachment("r.xml.gz", "", first + trailer);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, k_dmarc);
  }
}

TEST(GunzipTest, ReadsOptionalHeaderFields) {
  // The header-field variant uses gzip's optional header fields, which gunzip must step over; a
  // bound of 1000 comfortably holds k_dmarc.
  auto got = gunzip(vexmoor::testing::make_gzip_with_header_fields(k_dmarc), 1000);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, k_dmarc);
}

// About 3 MB of varied rows, so the unpacked text cannot fit any small first output buffer and has
// to grow several times.
TEST(GunzipTest, ReadsLargeContentThatOutgrowsItsFirstBuffer) {
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i)
    big += "<row><count>" + std::to_string(i) + "</count></row>\n";
  auto got = gunzip(make_gzip(big), k_max_unpacked_size);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, big);
}

// The last four bytes of a gzip attachment state the unpacked size only when nothing
// follows the first member; whatever they say, the result and the bound stay the same.
TEST(GunzipTest, TheStatedSizeChangesNothing) {
  std::string doc;
  for (int i = 0; doc.size() < 100'000; ++i) doc += "<row>" + std::to_string(i) + "</row>\n";
  const std::string gz = make_gzip(doc);
  // Encodes size as four little-endian bytes, the gzip length field's layout; 1u << 31 gives 00 00
  // 00 80. Appended after the member, these bytes become the last four of the input, which is
  // where a reader trusting the trailer would look.
  const auto stating = [](std::size_t size) {
    std::string tail(4, '\0');
    for (int i = 0; i < 4; ++i) tail[i] = static_cast<char>(size >> (8 * i) & 0xff);
    return tail;
  };
  struct Case {
    std::string name;
    std::string contents;
    std::size_t bound;
    bool fits;
  };
  // The bound is inclusive: doc.size() fits and doc.size() - 1 fails, whatever the appended bytes
  // claim.
  const Case cases[] = {
      {"as stated", gz, doc.size(), true},
      {"stating nothing", gz + stating(0), doc.size(), true},
      {"stating one byte less", gz + stating(doc.size() - 1), doc.size(), true},
      {"stating twice as much", gz + stating(2 * doc.size()), doc.size(), true},
      {"stating more than deflate makes", gz + stating(1u << 31), doc.size(), true},
      {"stating less than the bound", gz + stating(doc.size() - 2), doc.size() - 1, false},
      {"stating the bound", gz + stating(doc.size() - 1), doc.size() - 1, false},
      {"as stated, past the bound", gz, doc.size() - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = gunzip(c.contents, c.bound);
    if (c.fits) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, doc);
    } else {
      ASSERT_FALSE(got);
      // The message names the bound that was passed, not the stated or real size.
      EXPECT_EQ(got.error().message(),
                "decompressed attachment exceeds " + std::to_string(c.bound) + " bytes");
    }
  }
}

// The first entry in archive order is returned as it is stored. Names are ignored (b.xml comes
// before a.xml), a directory entry yields its empty content, and a gzip stored inside the zip is
// not unpacked again.
TEST(ZipTest, TakesTheFirstEntryAsItIs) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string want;
  };
  const std::string gz = make_gzip(k_dmarc);
  const Case cases[] = {
      {"two entries", {{"b.xml", "<first/>"}, {"a.xml", "<second/>"}}, "<first/>"},
      {"stored", {{"a.xml", std::string(k_dmarc), 0}}, std::string(k_dmarc)},
      {"directory first", {{"dir/", ""}, {"dir/a.xml", "<a/>"}}, ""},
      {"not unpacked twice", {{"a.xml.gz", gz, 0}}, gz},
      {"empty entry", {{"a.xml", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = unzip_first_entry(make_zip(c.entries), k_max_unpacked_size);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Cut anywhere, an archive fails cleanly: no crash, no hang, no partial result.
TEST(UnpackTest, EveryProperPrefixFails) {
  const std::string gz = make_gzip(k_dmarc);
  // n runs from 0 to size - 1, so every strict prefix is tried, down to the empty string.
  for (std::size_t n = 0; n < gz.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decode_attachment("a.xml.gz", "", gz.substr(0, n)));
  }
  const std::string zip = make_zip({{"a.xml", std::string(k_dmarc)}, {"b.xml", "<b/>"}});
  for (std::size_t n = 0; n < zip.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decode_attachment("a.xml.zip", "", zip.substr(0, n)));
  }
}

// doc is 3 + 994 + 4 = 1001 bytes, so a bound of 1001 accepts it and 1000 refuses it. This holds
// for gzip, deflated zip and stored zip alike.
TEST(UnpackTest, RefusesContentBeyondTheBound) {
  struct Case {
    std::string filename, contents;
    std::size_t bound;
    std::vector<std::string> want; // empty: success
  };
  const std::string doc = "<a>" + zeros(994) + "</a>"; // 1001 bytes
  const std::string gz = make_gzip(doc);
  const std::string zip = make_zip({{"a.xml", doc}});
  const std::string stored = make_zip({{"a.xml", doc, 0}});
  // The bound is hit long before a trailer that would fail, and before the end of a
  // stream that is cut short: it is checked while inflating.
  const std::string bomb = make_gzip(zeros(8 << 20), 9);
  const std::string too_big = "decompressed attachment exceeds 1000 bytes";
  const Case cases[] = {
      {"a.gz", gz, 1001, {}},
      {"a.gz", gz, 1000, {"decompressing gzip attachment", too_big}},
      {"a.zip", zip, 1001, {}},
      {"a.zip", zip, 1000, {"decompressing zip attachment", too_big}},
      {"a.zip", stored, 1000, {"decompressing zip attachment", too_big}},
      {"a.gz", with_byte_flipped(bomb, 8), 1000, {"decompressing gzip attachment", too_big}},
      {"a.gz", bomb.substr(0, bomb.size() / 2), 1000, {"decompressing gzip attachment", too_big}},
      {"a.zip",
       make_zip({{"a.xml", zeros(8 << 20), 8, 0, 0x12345678}}),
       1000,
       {"decompressing zip attachment", too_big}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.filename << " bound " << c.bound);
    // The fourth argument overrides the default bound of k_max_unpacked_size.
    auto got = decode_attachment(c.filename, "", c.contents, c.bound);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->data, doc);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(chain(got.error()), ElementsAreArray(c.want));
    }
  }
}

// 268435456 is 256 × 1024 × 1024, one byte short of this bomb's unpacked size.
TEST(UnpackTest, DefaultBoundIs256MiB) {
  const std::string bomb = gzip_of_zeros(k_max_unpacked_size + 1);
  auto got = decode_attachment("bomb.xml.gz", "", bomb);
  ASSERT_FALSE(got);
  EXPECT_THAT(chain(got.error()), ElementsAre("decompressing gzip attachment",
                                              "decompressed attachment exceeds 268435456 bytes"));
}

// Real reports: each is recognised with its kind; the odd packagings are refused, or
// recognised by name alone, as the rules say.
TEST(DecodeAttachmentTest, RecognisesTheCorpus) {
  auto dmarc = vexmoor::testing::corpus_files("dmarc");
  auto tlsrpt = vexmoor::testing::corpus_files("tlsrpt");
  // Skips only when both corpus directories are empty; one kind alone is still checked.
  if (dmarc.empty() && tlsrpt.empty()) GTEST_SKIP() << "no report corpus";
  for (const auto& [files, want] :
       {std::pair{dmarc, ReportKind::Dmarc}, std::pair{tlsrpt, ReportKind::TlsRpt}}) {
    for (const auto& path : files) {
      const std::string name = path.filename().string();
      SCOPED_TRACE(name);
      auto got = decode_attachment(name, "", vexmoor::testing::read_bytes(path));
      // ".zlib" files are refused at kind detection, with the file name echoed in the first chain
      // entry.
      if (name.ends_with(".zlib")) {
        // A raw zlib stream is neither gzip nor zip, and its first byte is "x".
        ASSERT_FALSE(got);
        EXPECT_THAT(chain(got.error()),
                    ElementsAre("determining report format for attachment " + name,
                                "unrecognized report content"));
        continue;
      }
      ASSERT_TRUE(got) << ::testing::PrintToString(chain(got.error()));
      EXPECT_EQ(got->kind, want);
      // For ".gz.gz" files only the outer gzip is removed, so the data still begins with the gzip
      // magic bytes.
      if (name.ends_with(".gz.gz")) {
        // Unpacked once only; the name alone makes it DMARC, and its reader refuses it.
        EXPECT_TRUE(got->data.starts_with("\x1f\x8b"));
      } else if (!got->data.empty()) {
        // Sniffs the unpacked text for the report kinds' usual openings; '\xEF' is the first byte
        // of a UTF-8 byte order mark.
        const auto first = got->data.find_first_not_of(" \t\r\n");
        const char c = got->data[first];
        EXPECT_TRUE(c == '<' || c == '{' || c == '\xEF') << got->data.substr(0, 16);
      }
    }
  }
}

} // namespace
} // namespace vexmoor::reports
