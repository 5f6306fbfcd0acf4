#include "mailbox/mime.hpp"

#include "util/ascii.hpp"
#include "util/utf8.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vexmoor::mailbox {
namespace {

// Owns one GObject reference; everything GMime hands out with a reference goes in here.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

void ensure_gmime() {
  static const bool initialised = [] {
    g_mime_init();
    return true;
  }();
  (void)initialised;
}

// The value of the last header field of that name: when a part repeats a field, the last
// one counts, as it does for GMime's own view of the part.
const char* last_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  if (headers == nullptr) return nullptr;
  const char* value = nullptr;
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* header_name = g_mime_header_get_name(header);
    if (header_name != nullptr && util::equals_ignoring_ascii_case(header_name, name)) {
      const char* header_value = g_mime_header_get_value(header);
      value = header_value != nullptr ? header_value : "";
    }
  }
  return value;
}

// A Content-Type as written. GMime turns a type without subtype into
// application/octet-stream and drops its parameters, so the type is read here and only
// the parameters are left to GMime.
struct ContentType {
  std::string type;
  std::string subtype;
  bool has_subtype = false;
  GRef<GMimeParamList> params;
};

size_t skip_blanks_and_comments(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (util::is_blank(c)) {
      ++pos;
    } else if (c == '(') {
      int depth = 0;
      while (pos < text.size()) {
        if (text[pos] == '\\') {
          pos += 2;
          continue;
        }
        if (text[pos] == '(') ++depth;
        if (text[pos] == ')' && --depth == 0) {
          ++pos;
          break;
        }
        ++pos;
      }
    } else {
      break;
    }
  }
  return pos < text.size() ? pos : text.size();
}

size_t token_end(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (util::is_blank(c) || c == '/' || c == ';' || c == '(') break;
    ++pos;
  }
  return pos;
}

std::optional<ContentType> read_content_type(GMimeObject* object) {
  const char* header = last_header(object, "Content-Type");
  if (header == nullptr) return std::nullopt;
  const std::string_view text = header;
  ContentType result;
  size_t pos = skip_blanks_and_comments(text, 0);
  size_t end = token_end(text, pos);
  result.type.assign(text.substr(pos, end - pos));
  pos = skip_blanks_and_comments(text, end);
  if (pos < text.size() && text[pos] == '/') {
    pos = skip_blanks_and_comments(text, pos + 1);
    end = token_end(text, pos);
    result.subtype.assign(text.substr(pos, end - pos));
    result.has_subtype = true;
    pos = end;
  }
  const size_t semicolon = text.find(';', pos);
  if (semicolon != std::string_view::npos) {
    const std::string rest(text.substr(semicolon));
    result.params.reset(g_mime_param_list_parse(nullptr, rest.c_str()));
  }
  return result;
}

const char* param_value(GMimeParamList* params, const char* name) {
  if (params == nullptr) return nullptr;
  GMimeParam* param = g_mime_param_list_get_parameter(params, name);
  return param != nullptr ? g_mime_param_get_value(param) : nullptr;
}

GRef<GMimeContentDisposition> read_disposition(GMimeObject* object) {
  const char* header = last_header(object, "Content-Disposition");
  if (header == nullptr) return nullptr;
  return GRef<GMimeContentDisposition>(g_mime_content_disposition_parse(nullptr, header));
}

std::string attachment_file_name(GMimeContentDisposition* disposition,
                                 const std::optional<ContentType>& type) {
  if (disposition != nullptr) {
    if (const char* filename = g_mime_content_disposition_get_parameter(disposition, "filename"))
      return filename;
  }
  if (type) {
    if (const char* name = param_value(type->params.get(), "name")) return name;
  }
  return "attachment";
}

std::string attachment_content_type(const std::optional<ContentType>& type) {
  if (!type || type->type.empty()) return {};
  if (!type->has_subtype) return type->type;
  return type->type + "/" + type->subtype;
}

// A read-only stream over bytes that outlive it: GMime parses the message where it lies, and
// each part's content is a bounded view into the same bytes rather than a copy. Reads, seeks
// and bounds behave as on GMime's memory stream, but it never grows.
struct ByteView {
  GMimeStream parent;
  const char* data;
  gint64 size;
};
struct ByteViewClass {
  GMimeStreamClass parent_class;
};

GType byte_view_type();

ByteView* as_byte_view(GMimeStream* stream) { return reinterpret_cast<ByteView*>(stream); }

gint64 view_end(GMimeStream* stream) {
  const gint64 size = as_byte_view(stream)->size;
  return stream->bound_end != -1 ? std::min(stream->bound_end, size) : size;
}

GMimeStream* new_byte_view(const char* data, gint64 size, gint64 start, gint64 end) {
  auto* view = static_cast<ByteView*>(g_object_new(byte_view_type(), nullptr));
  view->data = data;
  view->size = size;
  g_mime_stream_construct(&view->parent, start, end);
  return &view->parent;
}

ssize_t view_read(GMimeStream* stream, char* buffer, size_t length) {
  const gint64 left = view_end(stream) - stream->position;
  if (left < 0 || stream->position < 0) {
    errno = EINVAL;
    return -1;
  }
  const gint64 n = std::min(left, static_cast<gint64>(length));
  std::memcpy(buffer, as_byte_view(stream)->data + stream->position, static_cast<size_t>(n));
  stream->position += n;
  return static_cast<ssize_t>(n);
}

ssize_t view_write(GMimeStream*, const char*, size_t) {
  errno = EBADF;
  return -1;
}

gboolean view_eos(GMimeStream* stream) { return stream->position >= view_end(stream); }

int view_reset(GMimeStream*) { return 0; }

gint64 view_seek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  const gint64 end = view_end(stream);
  gint64 target = stream->position;
  switch (whence) {
  case GMIME_STREAM_SEEK_SET: target = offset; break;
  case GMIME_STREAM_SEEK_CUR: target = stream->position + offset; break;
  case GMIME_STREAM_SEEK_END: target = end + offset; break;
  }
  if (target < stream->bound_start || target > end) {
    errno = EINVAL;
    return -1;
  }
  stream->position = target;
  return target;
}

gint64 view_tell(GMimeStream* stream) { return stream->position; }

gint64 view_length(GMimeStream* stream) { return view_end(stream) - stream->bound_start; }

GMimeStream* view_substream(GMimeStream* stream, gint64 start, gint64 end) {
  const ByteView* view = as_byte_view(stream);
  return new_byte_view(view->data, view->size, start, end);
}

void byte_view_class_init(gpointer klass, gpointer) {
  auto* stream_class = static_cast<GMimeStreamClass*>(klass);
  stream_class->read = view_read;
  stream_class->write = view_write;
  stream_class->eos = view_eos;
  stream_class->reset = view_reset;
  stream_class->seek = view_seek;
  stream_class->tell = view_tell;
  stream_class->length = view_length;
  stream_class->substream = view_substream;
}

GType byte_view_type() {
  static const GType type =
      g_type_register_static_simple(GMIME_TYPE_STREAM, "VexmoorByteView", sizeof(ByteViewClass),
                                    byte_view_class_init, sizeof(ByteView), nullptr, GTypeFlags{});
  return type;
}

// A write-only stream that appends to a string the caller owns and keeps alive while the
// stream lives: decoded content goes straight into the attachment's bytes.
struct StringSink {
  GMimeStream parent;
  std::string* out;
};
struct StringSinkClass {
  GMimeStreamClass parent_class;
};

ssize_t sink_write(GMimeStream* stream, const char* buffer, size_t length) {
  reinterpret_cast<StringSink*>(stream)->out->append(buffer, length);
  stream->position += static_cast<gint64>(length);
  return static_cast<ssize_t>(length);
}

void string_sink_class_init(gpointer klass, gpointer) {
  static_cast<GMimeStreamClass*>(klass)->write = sink_write;
}

GType string_sink_type() {
  static const GType type = g_type_register_static_simple(
      GMIME_TYPE_STREAM, "VexmoorStringSink", sizeof(StringSinkClass), string_sink_class_init,
      sizeof(StringSink), nullptr, GTypeFlags{});
  return type;
}

GRef<GMimeStream> new_string_sink(std::string& out) {
  auto* sink = static_cast<StringSink*>(g_object_new(string_sink_type(), nullptr));
  sink->out = &out;
  g_mime_stream_construct(&sink->parent, 0, -1);
  return GRef<GMimeStream>(&sink->parent);
}

// Room for the decoded bytes, so that they are written once: base64 decodes to at most
// three bytes for every four, anything else to at most as many bytes as it has.
size_t decoded_bound(GMimeStream* raw, GMimeContentEncoding encoding) {
  const gint64 length = g_mime_stream_length(raw);
  if (length <= 0) return 0;
  const auto bytes = static_cast<size_t>(length);
  return encoding == GMIME_CONTENT_ENCODING_BASE64 ? bytes / 4 * 3 + 3 : bytes;
}

// Only base64 and quoted-printable are undone; any other encoding (uuencode included)
// leaves the bytes as they stand in the message.
std::string part_contents(GMimePart* part) {
  std::string contents;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return contents;
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (raw != nullptr) contents.reserve(decoded_bound(raw, encoding));
  GRef<GMimeStream> out = new_string_sink(contents);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
      encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
    g_mime_data_wrapper_write_to_stream(content, out.get());
  } else if (raw != nullptr) {
    g_mime_stream_reset(raw);
    g_mime_stream_write_to_stream(raw, out.get());
  }
  return contents;
}

// GMime keeps a nested message parsed, not as bytes: it is written out again with the line
// ends of the mail around it.
std::string message_contents(GMimeMessagePart* part, GMimeFormatOptions* format) {
  std::string contents;
  GMimeMessage* message = g_mime_message_part_get_message(part);
  if (message == nullptr) return contents;
  GRef<GMimeStream> out = new_string_sink(contents);
  g_mime_object_write_to_stream(GMIME_OBJECT(message), format, out.get());
  return contents;
}

// Text already valid UTF-8 is kept as it is, not copied.
std::string utf8_or_repaired(std::string bytes) {
  if (util::is_valid_utf8(bytes)) return bytes;
  return util::to_utf8_lossy(bytes);
}

std::string to_utf8(std::string bytes, const char* charset) {
  if (charset == nullptr) return utf8_or_repaired(std::move(bytes));
  const char* canonical = g_mime_charset_canon_name(charset);
  if (canonical != nullptr && util::equals_ignoring_ascii_case(canonical, "utf-8"))
    return utf8_or_repaired(std::move(bytes));
  iconv_t converter = g_mime_iconv_open("UTF-8", charset);
  if (converter == reinterpret_cast<iconv_t>(-1)) return utf8_or_repaired(std::move(bytes));
  std::unique_ptr<void, void (*)(iconv_t)> closer(converter,
                                                  [](iconv_t cd) { g_mime_iconv_close(cd); });
  iconv(converter, nullptr, nullptr, nullptr, nullptr);

  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char buffer[4096];
  char* in = bytes.data();
  size_t in_left = bytes.size();
  // A byte the charset can't read becomes U+FFFD and conversion goes on after it.
  while (true) {
    char* out_ptr = buffer;
    size_t out_left = sizeof buffer;
    const size_t done = in_left > 0 ? iconv(converter, &in, &in_left, &out_ptr, &out_left)
                                    : iconv(converter, nullptr, nullptr, &out_ptr, &out_left);
    out.append(buffer, static_cast<size_t>(out_ptr - buffer));
    if (done != static_cast<size_t>(-1)) {
      if (in_left == 0) {
        char* flush_ptr = buffer;
        size_t flush_left = sizeof buffer;
        iconv(converter, nullptr, nullptr, &flush_ptr, &flush_left);
        out.append(buffer, static_cast<size_t>(flush_ptr - buffer));
        break;
      }
      continue;
    }
    if (errno == E2BIG) continue;
    out.append("\xEF\xBF\xBD");
    if (errno == EILSEQ && in_left > 0) {
      ++in;
      --in_left;
      continue;
    }
    break; // an incomplete sequence at the end, or an error iconv can't explain
  }
  if (!util::is_valid_utf8(out)) return util::to_utf8_lossy(out);
  return out;
}

struct Parent {
  bool related = false;     // the multipart holding the part is multipart/related
  bool alternative = false; // some multipart above it is multipart/alternative
};

struct Pending {
  GMimeObject* object;
  std::optional<Parent> parent; // none for the message's own top-level part
  int index;                    // position within its multipart
};

// Text parts other than plain and html are reports in their own right; plain and html
// are the message's bodies unless something marks them as attached.
bool is_listed_text(std::string_view subtype, const Pending& item,
                    GMimeContentDisposition* disposition, const std::optional<ContentType>& type) {
  const bool plain = util::equals_ignoring_ascii_case(subtype, "plain");
  if (!plain && !util::equals_ignoring_ascii_case(subtype, "html")) return true;
  if (item.parent && item.parent->alternative) return false;
  if (!item.parent && plain) return false;
  if (disposition != nullptr) {
    const char* kind = g_mime_content_disposition_get_disposition(disposition);
    if (kind != nullptr && util::equals_ignoring_ascii_case(kind, "attachment")) return true;
  }
  if (!item.parent || item.index == 0) return false;
  return item.parent->related || (type && param_value(type->params.get(), "name") != nullptr);
}

void collect_leaf(const Pending& item, GMimeFormatOptions* format,
                  std::vector<MimeAttachment>& out) {
  GMimeObject* object = item.object;
  const std::optional<ContentType> type = read_content_type(object);
  GRef<GMimeContentDisposition> disposition = read_disposition(object);

  std::string contents;
  if (GMIME_IS_MESSAGE_PART(object)) {
    contents = message_contents(GMIME_MESSAGE_PART(object), format);
  } else if (GMIME_IS_PART(object)) {
    // Without a (readable) Content-Type a part counts as text/plain.
    const bool has_type = type && !type->type.empty();
    const bool text = !has_type || util::equals_ignoring_ascii_case(type->type, "text");
    if (text) {
      const std::string_view subtype = has_type ? std::string_view(type->subtype) : "plain";
      if (!is_listed_text(subtype, item, disposition.get(), type)) return;
      const char* charset = type ? param_value(type->params.get(), "charset") : nullptr;
      contents = to_utf8(part_contents(GMIME_PART(object)), charset);
    } else {
      contents = part_contents(GMIME_PART(object));
    }
  } else {
    return;
  }
  out.push_back(MimeAttachment{attachment_file_name(disposition.get(), type),
                               attachment_content_type(type), std::move(contents)});
}

GRef<GMimeMessage> construct_message(std::string_view text) {
  GRef<GMimeStream> stream(new_byte_view(text.data(), static_cast<gint64>(text.size()), 0, -1));
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return GRef<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// A header field's start: a name of printable ASCII other than the colon, blanks allowed
// before the colon as in obsolete mail.
bool starts_header_field(std::string_view line) {
  size_t pos = 0;
  while (pos < line.size() && line[pos] > ' ' && line[pos] <= '~' && line[pos] != ':') ++pos;
  if (pos == 0) return false;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  return pos < line.size() && line[pos] == ':';
}

// Where the first line below the first one that starts a header field begins, if any.
std::optional<size_t> later_header_field(std::string_view text) {
  for (size_t eol = text.find('\n'); eol != std::string_view::npos;) {
    const size_t start = eol + 1;
    eol = text.find('\n', start);
    const size_t end = eol == std::string_view::npos ? text.size() : eol;
    if (starts_header_field(text.substr(start, end - start))) return start;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::vector<MimeAttachment>> parse_attachments(std::string_view message) {
  ensure_gmime();
  GRef<GMimeMessage> parsed = construct_message(message);
  // GMime gives up on a mail whose first line is not a header field (a stray line, a
  // folded line with nothing to continue); the header fields after it still make a
  // message. Tried once, from the first such field, so the cost stays linear.
  if (!parsed) {
    if (const auto start = later_header_field(message)) {
      message.remove_prefix(*start);
      parsed = construct_message(message);
    }
  }
  if (!parsed) return std::nullopt;

  std::vector<MimeAttachment> attachments;
  GMimeObject* top = g_mime_message_get_mime_part(parsed.get());
  if (top == nullptr) return attachments;

  std::unique_ptr<GMimeFormatOptions, void (*)(GMimeFormatOptions*)> format(
      g_mime_format_options_new(), g_mime_format_options_free);
  const size_t first_line_end = message.find('\n');
  if (first_line_end != std::string_view::npos && first_line_end > 0 &&
      message[first_line_end - 1] == '\r')
    g_mime_format_options_set_newline_format(format.get(), GMIME_NEWLINE_FORMAT_DOS);

  // Walked with a stack of its own: hostile mail nests deeper than a call stack should go.
  std::vector<Pending> pending{Pending{top, std::nullopt, 0}};
  while (!pending.empty()) {
    const Pending item = pending.back();
    pending.pop_back();
    if (!GMIME_IS_MULTIPART(item.object)) {
      collect_leaf(item, format.get(), attachments);
      continue;
    }
    GMimeMultipart* multipart = GMIME_MULTIPART(item.object);
    GMimeContentType* type = g_mime_object_get_content_type(item.object);
    Parent parent;
    parent.related = type != nullptr && g_mime_content_type_is_type(type, "multipart", "related");
    parent.alternative =
        (item.parent && item.parent->alternative) ||
        (type != nullptr && g_mime_content_type_is_type(type, "multipart", "alternative"));
    for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
      pending.push_back(Pending{g_mime_multipart_get_part(multipart, i), parent, i});
  }
  return attachments;
}

} // namespace vexmoor::mailbox
