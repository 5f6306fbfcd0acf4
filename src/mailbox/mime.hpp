#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::mailbox {

// One attachment part of a mail, as it is handed to report recognition.
struct MimeAttachment {
  // Content-Disposition "filename", else Content-Type "name", else "attachment"; a parameter
  // that is present with an empty value gives the empty name.
  std::string filename;
  // "type/subtype", the type alone when the header has no subtype, or empty without a
  // Content-Type; never any parameters.
  std::string content_type;
  // Transfer-decoded bytes (base64 and quoted-printable only); text parts as UTF-8,
  // converted from their charset or repaired with U+FFFD; a nested message whole.
  std::string contents;
};

// The attachment parts of one raw message, in part order. Multiparts are walked, bodies
// (inline text/plain and text/html) are left out, nested messages are one part each.
// Lines ahead of the first header field are passed over when they keep the message from
// being read. Nothing when the bytes hold no message at all (an empty body, text without a
// header field). Never fails otherwise: broken structure yields whatever parts could be
// read.
std::optional<std::vector<MimeAttachment>> parse_attachments(std::string_view message);

} // namespace vexmoor::mailbox
