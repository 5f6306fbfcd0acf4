#include "reports/dmarc.hpp"

#include "reports/xml_reader.hpp"
#include "util/ascii.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <iterator>
#include <type_traits>

namespace vexmoor::reports::dmarc {
namespace {

using xml::Event;
using xml::EventKind;

enum class ValueKind : unsigned char {
  Text,
  OptionalText,
  Signed64,
  Unsigned64,
  OptionalUnsigned8,
  Record,
  OptionalRecord,
  RecordList,
};

constexpr bool is_optional(ValueKind kind) {
  return kind == ValueKind::OptionalText || kind == ValueKind::OptionalUnsigned8 ||
         kind == ValueKind::OptionalRecord;
}

class Parser;

// One field of record type R: the local name of the element it is read from, and how.
template <typename R>
struct FieldDef {
  std::string_view name;
  ValueKind kind;
  bool required;
  // Reads the element that next() just started into this field of record.
  util::Result<void> (*read)(Parser& parser, const Event& start, R& record);
};

// The fields of record type R, as `static constexpr FieldDef<R> fields[]`. A field's place
// in the table is its number: the order in which a missing field is named.
template <typename R>
struct RecordLayout;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
constexpr ValueKind value_kind() {
  if constexpr (std::is_same_v<T, std::string>) return ValueKind::Text;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return ValueKind::OptionalText;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ValueKind::Signed64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return ValueKind::Unsigned64;
  else if constexpr (std::is_same_v<T, std::optional<std::uint8_t>>)
    return ValueKind::OptionalUnsigned8;
  else if constexpr (std::is_same_v<T, std::vector<Record>>) return ValueKind::RecordList;
  else if constexpr (IsOptional<T>::value) return ValueKind::OptionalRecord;
  else return ValueKind::Record;
}

template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using record = R;
  using value = T;
};

// Numbers are trimmed of the XML blanks alone.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && util::is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && util::is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The name after the first ":", or the whole name.
std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// `string "..."` with quotes, backslashes and control characters escaped.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  out.reserve(text.size() + 10);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the second block of control characters.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

util::Error invalid_type(std::string_view text, std::string_view expected) {
  return util::Error(fmt::format("invalid type: {}, expected {}", describe_string(text), expected));
}

util::Error not_closed(std::string_view name) {
  return util::Error(fmt::format(
      "ill-formed document: start tag not closed: `</{}>` not found before end of input", name));
}

util::Error too_many_records() {
  return util::Error(fmt::format("report holds more than {} records", k_max_records));
}

util::Error unexpected_start(std::string_view name) {
  return util::Error(fmt::format("unexpected `Event::Start(\"{}\")`", name));
}

// The decimal integer in text, trimmed of blanks: an optional sign ("-" only where Int is
// signed) and one or more digits, within Int's range.
template <typename Int>
std::optional<Int> parse_integer(std::string_view text) {
  text = trim_blanks(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  if (negative && !std::is_signed_v<Int>) return std::nullopt;
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) + 1
               : static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  std::uint64_t value = 0;
  for (char c : text) {
    if (!util::is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) return static_cast<Int>(0 - value);
  return static_cast<Int>(value);
}

template <typename Int>
constexpr std::string_view integer_kind() {
  if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  else return "u8";
}

class Parser {
public:
  explicit Parser(std::string_view text) : m_xml(text) {}

  util::Result<AggregateReport> parse_aggregate_report();

  // Reads the element that next() just started into record, by its RecordLayout.
  template <typename R>
  util::Result<void> read_record(const Event& start, R& record);

  util::Result<void> read_text(const Event& start, std::string& out);

  template <typename Int>
  util::Result<void> read_number(const Event& start, Int& out) {
    m_number.clear();
    if (auto read = read_text(start, m_number); !read) return read;
    auto value = parse_integer<Int>(m_number);
    if (!value) return invalid_type(m_number, integer_kind<Int>());
    out = *value;
    return {};
  }

  // Passes over the element that next() just started.
  util::Result<void> skip(const Event& start) {
    auto closed = m_xml.skip_element();
    if (!closed) return std::move(closed).error();
    if (!*closed) return not_closed(start.text);
    return {};
  }

private:
  xml::Reader m_xml;
  std::string m_number;
};

template <auto Member>
util::Result<void> read_member(Parser& parser, const Event& start,
                               typename MemberOf<decltype(Member)>::record& record) {
  using T = typename MemberOf<decltype(Member)>::value;
  T& slot = record.*Member;
  constexpr ValueKind kind = value_kind<T>();
  if constexpr (kind == ValueKind::Text) {
    return parser.read_text(start, slot);
  } else if constexpr (kind == ValueKind::OptionalText) {
    return parser.read_text(start, slot.emplace());
  } else if constexpr (kind == ValueKind::Signed64 || kind == ValueKind::Unsigned64) {
    return parser.read_number(start, slot);
  } else if constexpr (kind == ValueKind::OptionalUnsigned8) {
    return parser.read_number(start, slot.emplace());
  } else if constexpr (kind == ValueKind::RecordList) {
    if (slot.size() >= k_max_records) return too_many_records();
    return parser.read_record(start, slot.emplace_back());
  } else if constexpr (kind == ValueKind::OptionalRecord) {
    return parser.read_record(start, slot.emplace());
  } else {
    return parser.read_record(start, slot);
  }
}

template <auto Member>
constexpr FieldDef<typename MemberOf<decltype(Member)>::record> field(std::string_view name) {
  using T = typename MemberOf<decltype(Member)>::value;
  constexpr ValueKind kind = value_kind<T>();
  return {name, kind, !is_optional(kind) && kind != ValueKind::RecordList, &read_member<Member>};
}

template <>
struct RecordLayout<DateRange> {
  static constexpr FieldDef<DateRange> fields[] = {
      field<&DateRange::begin>("begin"),
      field<&DateRange::end>("end"),
  };
};

template <>
struct RecordLayout<ReportMetadata> {
  static constexpr FieldDef<ReportMetadata> fields[] = {
      field<&ReportMetadata::org_name>("org_name"),
      field<&ReportMetadata::email>("email"),
      field<&ReportMetadata::extra_contact_info>("extra_contact_info"),
      field<&ReportMetadata::report_id>("report_id"),
      field<&ReportMetadata::date_range>("date_range"),
  };
};

template <>
struct RecordLayout<PolicyPublished> {
  static constexpr FieldDef<PolicyPublished> fields[] = {
      field<&PolicyPublished::domain>("domain"), field<&PolicyPublished::adkim>("adkim"),
      field<&PolicyPublished::aspf>("aspf"),     field<&PolicyPublished::p>("p"),
      field<&PolicyPublished::sp>("sp"),         field<&PolicyPublished::pct>("pct"),
  };
};

template <>
struct RecordLayout<PolicyEvaluated> {
  static constexpr FieldDef<PolicyEvaluated> fields[] = {
      field<&PolicyEvaluated::disposition>("disposition"),
      field<&PolicyEvaluated::dkim>("dkim"),
      field<&PolicyEvaluated::spf>("spf"),
  };
};

template <>
struct RecordLayout<Row> {
  static constexpr FieldDef<Row> fields[] = {
      field<&Row::source_ip>("source_ip"),
      field<&Row::count>("count"),
      field<&Row::policy_evaluated>("policy_evaluated"),
  };
};

template <>
struct RecordLayout<Identifiers> {
  static constexpr FieldDef<Identifiers> fields[] = {
      field<&Identifiers::header_from>("header_from"),
  };
};

template <>
struct RecordLayout<Record> {
  static constexpr FieldDef<Record> fields[] = {
      field<&Record::row>("row"),
      field<&Record::identifiers>("identifiers"),
  };
};

template <>
struct RecordLayout<AggregateReport> {
  static constexpr FieldDef<AggregateReport> fields[] = {
      field<&AggregateReport::report_metadata>("report_metadata"),
      field<&AggregateReport::policy_published>("policy_published"),
      field<&AggregateReport::record>("record"),
  };
};

// The field number of a child element's local name among fields, or -1 to skip it.
template <typename R, std::size_t N>
int field_index(const FieldDef<R> (&fields)[N], std::string_view local) {
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].name == local) return static_cast<int>(i);
  return -1;
}

template <typename R>
util::Result<void> Parser::read_record(const Event& start, R& record) {
  constexpr auto& fields = RecordLayout<R>::fields;
  static_assert(std::size(fields) <= 32, "the fields seen are bits of a 32-bit mask");
  if (auto checked = m_xml.check_attributes(start); !checked) return checked;
  const bool nil = m_xml.is_nil(start);
  std::uint32_t seen = 0;
  // The run of list elements: it goes on while the next element has the first one's name.
  bool in_run = false;
  std::string_view run_name;
  const FieldDef<R>* run_field = nullptr;
  for (;;) {
    auto event = m_xml.next();
    if (!event) return std::move(event).error();
    switch (event->kind) {
    case EventKind::Start: {
      if (in_run) {
        if (event->text == run_name) {
          if (auto read = run_field->read(*this, *event, record); !read) return read;
          continue;
        }
        in_run = false;
      }
      const int index = field_index(fields, local_name(event->text));
      if (index < 0) {
        if (auto skipped = skip(*event); !skipped) return skipped;
        continue;
      }
      const FieldDef<R>& field = fields[static_cast<std::size_t>(index)];
      const std::uint32_t bit = 1u << index;
      if (seen & bit) return util::Error(fmt::format("duplicate field `{}`", field.name));
      seen |= bit;
      if (is_optional(field.kind) && (nil || m_xml.is_nil(*event))) {
        if (auto skipped = skip(*event); !skipped) return skipped;
        continue;
      }
      if (auto read = field.read(*this, *event, record); !read) return read;
      if (field.kind == ValueKind::RecordList) {
        in_run = true;
        run_name = event->text;
        run_field = &field;
      }
      continue;
    }
    case EventKind::Text:
      if (auto checked = m_xml.check_text(*event); !checked) return checked;
      if (!xml::is_blank(event->text)) in_run = false;
      continue;
    case EventKind::CData:
      in_run = false;
      continue;
    case EventKind::End:
      for (std::size_t i = 0; i < std::size(fields); ++i)
        if (fields[i].required && !(seen & (1u << i)))
          return util::Error(fmt::format("missing field `{}`", fields[i].name));
      return {};
    case EventKind::Eof:
      return not_closed(start.text);
    }
  }
}

util::Result<void> Parser::read_text(const Event& start, std::string& out) {
  for (;;) {
    auto event = m_xml.next();
    if (!event) return std::move(event).error();
    switch (event->kind) {
    case EventKind::Text:
    case EventKind::CData:
      if (auto appended = m_xml.append_text(*event, out); !appended) return appended;
      continue;
    case EventKind::Start:
      return unexpected_start(event->text);
    case EventKind::End:
      return {};
    case EventKind::Eof:
      return not_closed(start.text);
    }
  }
}

util::Result<AggregateReport> Parser::parse_aggregate_report() {
  for (;;) {
    auto event = m_xml.next();
    if (!event) return std::move(event).error();
    switch (event->kind) {
    case EventKind::Eof:
      return util::Error("unexpected `Event::Eof`");
    case EventKind::Text:
      if (auto checked = m_xml.check_text(*event); !checked) return std::move(checked).error();
      if (xml::is_blank(event->text)) continue;
      [[fallthrough]];
    case EventKind::CData: {
      std::string text;
      if (auto appended = m_xml.append_text(*event, text); !appended)
        return std::move(appended).error();
      return invalid_type(text, "struct AggregateReport");
    }
    case EventKind::End: // the reader refuses an end tag before any start tag
      return util::Error(fmt::format("unexpected end tag `</{}>`", event->text));
    case EventKind::Start: {
      AggregateReport report;
      if (auto read = read_record(*event, report); !read) return std::move(read).error();
      // Whatever follows the root's end tag is not looked at.
      return report;
    }
    }
  }
}

} // namespace

util::Result<AggregateReport> parse_dmarc_report(std::string_view text) {
  Parser parser(text);
  return parser.parse_aggregate_report();
}

} // namespace vexmoor::reports::dmarc
