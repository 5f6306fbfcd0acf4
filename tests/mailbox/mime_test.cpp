/*
 * Checks which MIME parts parse_attachments lists as attachments, how each one's filename, content
 * type and decoded contents are derived, and when a text is not taken as a message at all. Test
 * mails are built with the support helpers multipart_mail and base64. The local quoted_printable
 * and latin1_to_utf8 make encoded inputs and the UTF-8 results they should decode to.
 * attachments_of reduces each parsed attachment to a comparable Want. Further tests cover very
 * large parts, hostile nesting and heap growth over many calls.
 */
#include "mailbox/mime.hpp"

#include "support/mail.hpp"
#include "util/utf8.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC marks an ASan build with __SANITIZE_ADDRESS__; Clang reports it through __has_feature.
#define VEXMOOR_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXMOOR_HAS_ASAN 1
#endif
#endif
#ifdef VEXMOOR_HAS_ASAN
// Under ASan, heap_in_use reads the sanitizer's own count of allocated bytes instead of mallinfo2.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vexmoor::mailbox {
namespace {

using testing::base64;
using testing::MailPart;
using testing::multipart_mail;

struct Want {
  std::string filename;
  std::string content_type;
  std::string contents;
  // The defaulted comparison lets ElementsAre and ElementsAreArray match the three fields of
  // parsed attachments.
  bool operator==(const Want&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Want& w) {
  // Contents go through PrintToString, so binary bytes show escaped in failure output.
  return out << "{" << w.filename << " | " << w.content_type << " | "
             << ::testing::PrintToString(w.contents) << "}";
}

std::vector<Want> attachments_of(std::string_view message) {
  auto parsed = parse_attachments(message);
  // A failed parse is recorded, and an empty list is returned so the comparison that follows also
  // fails.
  EXPECT_TRUE(parsed.has_value());
  std::vector<Want> got;
  if (!parsed) return got;
  for (auto& a : *parsed) got.push_back(Want{a.filename, a.content_type, a.contents});
  return got;
}

// The length is passed because the bytes include NULs, which would end a C string early.
const std::string k_fake_gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00", 14);
// The leading text part that most cases start with is taken as the message body and never listed.
const MailPart k_text_body{{"Content-Type: text/plain; charset=utf-8"}, "Hello.\r\n"};

TEST(ParseAttachmentsTest, ListsPartsByTheMailRules) {
  struct Case {
    std::string name;
    std::string message;
    std::vector<Want> want;
  };
  // Filename comes from the disposition's filename, then from the Content-Type name, else
  // "attachment"; an empty filename stays empty. content_type is the type without its parameters
  // and stays empty when there is no Content-Type. When a part has several Content-Type fields,
  // the last one counts. RFC 2231 values such as name*= are percent-decoded.
  const Case cases[] = {
      {"plain body then gzip report",
       multipart_mail({k_text_body,
                       {{"Content-Type: application/gzip; name=\"report.xml.gz\"",
                         "Content-Transfer-Encoding: base64"},
                        base64(k_fake_gzip)}}),
       {{"report.xml.gz", "application/gzip", k_fake_gzip}}},
      {"image and report in part order",
       multipart_mail(
           {k_text_body,
            {{"Content-Type: image/png", "Content-Disposition: inline; filename=logo.png",
              "Content-Transfer-Encoding: base64"},
             base64("\x89PNG")},
            {{"Content-Type: text/xml; name=a.xml"}, "<feedback/>"},
            {{"Content-Type: application/json; name=b.json"}, "{}"}}),
       {{"logo.png", "image/png", "\x89PNG"},
        {"a.xml", "text/xml", "<feedback/>"},
        {"b.json", "application/json", "{}"}}},
      {"empty filename stays empty",
       multipart_mail({k_text_body,
                       {{"Content-Type: application/zip; name=r.zip",
                         "Content-Disposition: attachment; filename=\"\""},
                        "PK"}}),
       {{"", "application/zip", "PK"}}},
      {"name parameter when the disposition has no filename",
       multipart_mail(
           {k_text_body,
            {{"Content-Type: application/zip; name=\"r.zip\"", "Content-Disposition: attachment"},
             "PK"}}),
       {{"r.zip", "application/zip", "PK"}}},
      {"neither filename nor name",
       multipart_mail({k_text_body, {{"Content-Type: application/octet-stream"}, "x"}}),
       {{"attachment", "application/octet-stream", "x"}}},
      {"bare type without subtype keeps its parameters",
       multipart_mail({k_text_body, {{"Content-Type: application; name=\"x.xml\""}, "<a/>"}}),
       {{"x.xml", "application", "<a/>"}}},
      {"no content type is plain text, attached when disposed so",
       multipart_mail({k_text_body, {{"Content-Disposition: attachment"}, "ab\xff"}}),
       {{"attachment", "", "ab\xEF\xBF\xBD"}}},
      {"text/xml without a name is converted from its charset",
       multipart_mail(
           {k_text_body, {{"Content-Type: text/xml; charset=iso-8859-1"}, "<a>\xe9</a>"}}),
       {{"attachment", "text/xml", "<a>\xC3\xA9</a>"}}},
      {"unknown charset is repaired as UTF-8",
       multipart_mail(
           {k_text_body, {{"Content-Type: text/csv; charset=x-no-such"}, "\xc3\xa9\xe9"}}),
       {{"attachment", "text/csv", "\xC3\xA9\xEF\xBF\xBD"}}},
      {"gzip labelled text/plain, second and named, goes through UTF-8",
       multipart_mail(
           {k_text_body,
            {{"Content-Type: text/plain; name=report.xml.gz", "Content-Transfer-Encoding: base64"},
             base64(k_fake_gzip)}}),
       {{"report.xml.gz", "text/plain", util::to_utf8_lossy(k_fake_gzip)}}},
      {"forwarded message is one attachment, whole",
       multipart_mail({k_text_body,
                       {{"Content-Type: message/rfc822"},
                        "Subject: inner\r\nContent-Type: application/gzip; name=r.xml.gz\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n" +
                            base64(k_fake_gzip)}}),
       {{"attachment", "message/rfc822",
         "Subject: inner\r\nContent-Type: application/gzip; name=r.xml.gz\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
             base64(k_fake_gzip).substr(0, base64(k_fake_gzip).size() - 2)}}},
      {"alternative bodies are never attachments",
       multipart_mail(
           {k_text_body,
            {{"Content-Type: text/html", "Content-Disposition: attachment"}, "<p>x</p>"}},
           "alternative"),
       {}},
      {"inline text after the first part only with a name",
       multipart_mail({k_text_body,
                       {{"Content-Type: text/plain"}, "footer"},
                       {{"Content-Type: text/html; name=r.html"}, "<p/>"}}),
       {{"r.html", "text/html", "<p/>"}}},
      {"related text after the first part is attached",
       multipart_mail({{{"Content-Type: text/html"}, "<p/>"}, {{"Content-Type: text/plain"}, "x"}},
                      "related"),
       {{"attachment", "text/plain", "x"}}},
      {"digest parts without type are messages",
       multipart_mail({{{}, "Subject: one\r\n\r\nbody\r\n"}}, "digest"),
       {{"attachment", "", "Subject: one\r\n\r\nbody"}}},
      {"last content type counts",
       multipart_mail(
           {k_text_body,
            {{"Content-Type: text/plain", "Content-Type: application/zip; name=z.zip"}, "PK"}}),
       {{"z.zip", "application/zip", "PK"}}},
      {"encoded parameter values are decoded",
       multipart_mail(
           {k_text_body, {{"Content-Type: application/gzip; name*=utf-8''r%C3%A9.xml.gz"}, "x"}}),
       {{"r\xC3\xA9.xml.gz", "application/gzip", "x"}}},
      {"quoted-printable undone, uuencode left alone",
       multipart_mail(
           {k_text_body,
            {{"Content-Type: application/xml", "Content-Transfer-Encoding: Quoted-Printable"},
             "<a b=3D\"c\"/>=\r\n"},
            {{"Content-Type: application/octet-stream", "Content-Transfer-Encoding: x-uuencode"},
             "begin 644 x\r\n#86)C\r\n`\r\nend"}}),
       {{"attachment", "application/xml", "<a b=\"c\"/>"},
        {"attachment", "application/octet-stream", "begin 644 x\r\n#86)C\r\n`\r\nend"}}},
  };
  for (const auto& c : cases) {
    // Text parts are converted from their charset to UTF-8. An unknown charset, a missing type, or
    // a named text/plain part is repaired as UTF-8, with an invalid byte such as 0xFF turning into
    // EF BF BD. Quoted-printable is undone and its trailing soft break dropped, while x-uuencode
    // is left as written. Alternative parts are never attachments, and a forwarded message is one
    // whole attachment.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(attachments_of(c.message), ::testing::ElementsAreArray(c.want));
  }
}

// Quoted-printable with every byte outside printable ASCII (line ends and '=' included)
// escaped, in lines of 76 joined by soft breaks.
std::string quoted_printable(std::string_view data) {
  std::string out;
  size_t line = 0;
  for (const char c : data) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 33 to 126 other than '=' stay as they are; every other byte, CR, LF and blank
    // included, becomes "=" and two upper-case hex digits.
    const std::string piece = byte >= 33 && byte <= 126 && byte != '='
                                  ? std::string(1, c)
                                  : fmt::format("={:02X}", static_cast<unsigned>(byte));
    // Keeping pieces within 75 leaves room for the "=" of the soft break, so no line exceeds 76. A
    // line at 74 that meets "=E9" would reach 77, so it breaks first.
    if (line + piece.size() > 75) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  }
  // The output ends with a line end after the last piece.
  return out + "\r\n";
}

// Latin-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      // A byte of 0x80 or more becomes two bytes. For 0xE9, 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
      // 0xA9, giving C3 A9.
      out.push_back(static_cast<char>(0xC0 | byte >> 6));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

// Parts far larger than any buffer on the way, each followed by another: decoded whole, with
// nothing of the next part and nothing lost at a buffer's edge.
TEST(ParseAttachmentsTest, DecodesLargePartsWhole) {
  // A fixed seed makes the random data the same on every run.
  std::mt19937 random(7);
  // 307201 bytes is 3 × 102400 + 1, so the base64 text ends with "==" padding.
  std::string binary(300 * 1024 + 1, '\0');
  for (char& c : binary) c = static_cast<char>(random() % 256);
  std::string latin1(100 * 1024, '\0');
  // The modulus 6 picks only the six listed bytes, never the terminating NUL.
  for (char& c : latin1) c = "ab<>\xe9\xff"[random() % 6];
  const std::string mail = multipart_mail(
      {k_text_body,
       {{"Content-Type: application/gzip; name=r.gz", "Content-Transfer-Encoding: base64"},
        base64(binary)},
       {{"Content-Type: application/octet-stream; name=q.bin",
         "Content-Transfer-Encoding: quoted-printable"},
        quoted_printable(binary)},
       {{"Content-Type: text/xml; charset=iso-8859-1; name=l.xml"}, latin1},
       {{"Content-Type: application/xml; name=r.xml"}, "<feedback/>"}});
  std::string lf_mail = mail;
  // Every CR removed here belongs to a line end. Binary data is escaped or base64-encoded, and the
  // Latin-1 text holds none, so the decoded contents must stay the same.
  std::erase(lf_mail, '\r');
  const std::vector<Want> want = {{"r.gz", "application/gzip", binary},
                                  {"q.bin", "application/octet-stream", binary},
                                  {"l.xml", "text/xml", latin1_to_utf8(latin1)},
                                  {"r.xml", "application/xml", "<feedback/>"}};
  {
    SCOPED_TRACE("CRLF");
    EXPECT_THAT(attachments_of(mail), ::testing::ElementsAreArray(want));
  }
  SCOPED_TRACE("LF");
  EXPECT_THAT(attachments_of(lf_mail), ::testing::ElementsAreArray(want));
}

TEST(ParseAttachmentsTest, SingleBodyPartsOfAMessage) {
  // One text/plain part is always the body, even when marked as attached.
  EXPECT_THAT(attachments_of("Subject: x\r\nContent-Disposition: attachment\r\n\r\nhi\r\n"),
              ::testing::IsEmpty());
  // A report sent as the whole message body is its only attachment.
  EXPECT_THAT(attachments_of("Subject: x\r\nContent-Type: application/zip; name=r.zip\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\nUEsFBg==\r\n"),
              ::testing::ElementsAre(Want{"r.zip", "application/zip", "PK\x05\x06"}));
}

TEST(ParseAttachmentsTest, ReadsPastLeadingLinesThatStartNoHeaderField) {
  const std::string mail =
      multipart_mail({k_text_body, {{"Content-Type: application/xml; name=r.xml"}, "<feedback/>"}});
  std::string lf_mail = mail;
  // Each pass drops the CR of the first remaining CRLF, leaving bare LF line ends.
  for (size_t at; (at = lf_mail.find("\r\n")) != std::string::npos;) lf_mail.erase(at, 1);
  const std::string leads[] = {
      "X-Broken header without colon\r\n",
      " folded line first\r\n",
      "X-Spaced Name: value\r\n",
      // None of these starts a header field either.
      "one\r\nX-Spaced Name: value\r\n: no name\r\n\tfolded: with a colon\r\n\r\n",
  };
  for (const auto& lead : leads) {
    SCOPED_TRACE(::testing::PrintToString(lead));
    EXPECT_THAT(attachments_of(lead + mail),
                ::testing::ElementsAre(Want{"r.xml", "application/xml", "<feedback/>"}));
  }
  // A leading line that ends in bare LF, ahead of a mail with LF line ends.
  EXPECT_THAT(attachments_of("X-Broken header without colon\n" + lf_mail),
              ::testing::ElementsAre(Want{"r.xml", "application/xml", "<feedback/>"}));
}

TEST(ParseAttachmentsTest, NoMessageWithoutAHeaderField) {
  const std::string texts[] = {
      "",
      "hello world",
      "hello world\r\n",
      "just text\r\n\r\nmore text\r\n",
      "a line\r\n: no name\r\n \tfolded: x\r\nX Y: z\r\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // Failure here means no value at all, not an empty list of attachments.
    EXPECT_FALSE(parse_attachments(text).has_value());
  }
}

TEST(ParseAttachmentsTest, SurvivesHostileStructure) {
  // Deep nesting, a boundary that never comes, broken base64, a huge header.
  std::string deep = "Subject: deep\r\n";
  // 5000 multiparts, each nested in the one before with its own boundary; only a successful parse
  // is required.
  for (int i = 0; i < 5000; ++i)
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
            std::to_string(i) + "\r\n";
  deep += "Content-Type: application/zip\r\n\r\nPK\r\n";
  EXPECT_TRUE(parse_attachments(deep).has_value());

  std::string forwarded = "Subject: fwd\r\n";
  // 5000 nested message/rfc822 headers still give one attachment, the outermost forwarded message.
  for (int i = 0; i < 5000; ++i) forwarded += "Content-Type: message/rfc822\r\n\r\n";
  EXPECT_THAT(attachments_of(forwarded), ::testing::SizeIs(1));

  // The opening line uses boundary yy while the header declares zz, so no part is found.
  EXPECT_THAT(attachments_of("Subject: x\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n"
                             "--yy\r\nContent-Type: application/zip\r\n\r\nPK\r\n"),
              ::testing::IsEmpty());
  EXPECT_THAT(attachments_of(multipart_mail(
                  {k_text_body,
                   {{"Content-Type: application/gzip", "Content-Transfer-Encoding: base64"},
                    "!!!!\x01\x02=====Zm9v\r\n"}})),
              ::testing::SizeIs(1));
  // A Subject of 4 << 20, i.e. 4194304, bytes. As the body of a single-part message, the contents
  // keep their trailing CRLF.
  const std::string huge = "Subject: " + std::string(4 << 20, 'x') +
                           "\r\nContent-Type: application/zip; name=r.zip\r\n\r\nPK\r\n";
  EXPECT_THAT(attachments_of(huge),
              ::testing::ElementsAre(Want{"r.zip", "application/zip", "PK\r\n"}));
}

// Bytes the heap has handed out and not taken back.
size_t heap_in_use() {
#ifdef VEXMOOR_HAS_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks counts the bytes glibc's allocator has handed out and not yet freed.
  return mallinfo2().uordblks;
#endif
}

// GObjects slip past the leak checker, so the heap is watched over many parses instead.
TEST(ParseAttachmentsTest, KeepsNoMemoryBetweenCalls) {
  const std::string message = multipart_mail(
      {k_text_body,
       {{"Content-Type: application/gzip; name=r.xml.gz", "Content-Transfer-Encoding: base64"},
        base64(std::string(64 * 1024, 'x'))},
       {{"Content-Type: text/xml; charset=iso-8859-1"}, std::string(16 * 1024, '\xe9')},
       {{"Content-Type: message/rfc822"}, "Subject: inner\r\n\r\n" + std::string(16 * 1024, 'y')}});
  // Twenty warm-up parses let any one-time allocations happen before the baseline is taken.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(parse_attachments(message));
  const size_t before = heap_in_use();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(parse_attachments(message));
  // One leaked message or part per call would come to 20 MB and more.
  EXPECT_LT(heap_in_use(), before + 1024 * 1024);
}

} // namespace
} // namespace vexmoor::mailbox
