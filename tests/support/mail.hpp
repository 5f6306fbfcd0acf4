#pragma once

// Builders of test mails (header-only).

#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::testing {

// Base64 in lines of 76 characters, each ended by CRLF.
inline std::string base64(std::string_view data) {
  static constexpr char k_alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t line = 0;
  auto put = [&](char c) {
    out.push_back(c);
    if (++line == 76) {
      out.append("\r\n");
      line = 0;
    }
  };
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    put(k_alphabet[v >> 18 & 63]);
    put(k_alphabet[v >> 12 & 63]);
    put(k_alphabet[v >> 6 & 63]);
    put(k_alphabet[v & 63]);
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    put(k_alphabet[v >> 18 & 63]);
    put(k_alphabet[v >> 12 & 63]);
    put(i + 1 < data.size() ? k_alphabet[v >> 6 & 63] : '=');
    put('=');
  }
  if (line != 0) out.append("\r\n");
  return out;
}

// One body part: its header lines (each without line end) and its body as written.
struct MailPart {
  std::vector<std::string> headers;
  std::string body;
};

// A mail of the given multipart subtype holding the parts, with CRLF line ends.
inline std::string multipart_mail(const std::vector<MailPart>& parts,
                                  std::string_view subtype = "mixed",
                                  std::string_view subject = "Report") {
  std::string out = "From: reports@example.net\r\nTo: dmarc@example.org\r\nSubject: ";
  out.append(subject);
  out.append("\r\nMIME-Version: 1.0\r\nContent-Type: multipart/");
  out.append(subtype);
  out.append("; boundary=\"=-b0und4ry\"\r\n\r\nThis is a multi-part message.\r\n");
  for (const auto& part : parts) {
    out.append("--=-b0und4ry\r\n");
    for (const auto& header : part.headers) out.append(header).append("\r\n");
    out.append("\r\n").append(part.body);
    if (!part.body.ends_with("\r\n")) out.append("\r\n");
  }
  out.append("--=-b0und4ry--\r\n");
  return out;
}

// A typical report mail: a short text body, then the report base64-encoded as an attachment.
inline std::string report_mail(std::string_view filename, std::string_view content_type,
                               std::string_view bytes, std::string_view subject = "Report") {
  return multipart_mail(
      {MailPart{{"Content-Type: text/plain; charset=us-ascii"}, "This is an aggregate report.\r\n"},
       MailPart{{"Content-Type: " + std::string(content_type) + "; name=\"" +
                     std::string(filename) + "\"",
                 "Content-Transfer-Encoding: base64",
                 "Content-Disposition: attachment; filename=\"" + std::string(filename) + "\""},
                base64(bytes)}},
      "mixed", subject);
}

} // namespace vexmoor::testing
