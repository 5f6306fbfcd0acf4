/*
 * Reads a DMARC aggregate report from XML text by walking the events of an xml::Reader. Each
 * record type has a compile-time layout of fields built by field<> from member pointers.
 * read_record finds each child element by its local name in that layout and hands it to
 * read_member, which chooses by the member's type whether to read text, a number, a nested record
 * or one more list entry. Parser holds the reader and a scratch buffer that every read_number call
 * reuses. The first error goes straight up, and parse_aggregate_report returns a report only when
 * all of it was read.
 */
#include "reports/dmarc.hpp"

#include "reports/xml_reader.hpp"
#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <type_traits>

namespace vexmoor::reports::dmarc {
namespace {

using xml::Event;
using xml::EventKind;

// Declared ahead because ElementMember's read pointer takes a Parser before Parser is defined.
class Parser;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<std::vector<T>> : std::true_type {};

// How a field's member is read from its element, and whether it is a list: a run of
// elements of one name, each read into a new entry.
template <typename R>
struct ElementMember {
  // Reads the element that next() just started into this field of record.
  util::Result<void> (*read)(Parser& parser, const Event& start, R& record);
  // A list field keeps a run open in read_record, so the repeated elements that follow append
  // entries instead of failing as duplicates.
  bool list;
};

template <typename R>
using FieldDef = util::Field<ElementMember<R>>;

using util::Presence::Optional;
using util::Presence::Required;

// Numbers are trimmed of the XML blanks alone.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && util::is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && util::is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The name after the first ":", or the whole name.
std::string_view local_name(std::string_view name) {
  // "dmarc:record" gives "record"; "a:b:c" gives "b:c".
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

util::Error invalid_type(std::string_view text, std::string_view expected) {
  return util::Error(fmt::format("invalid type: {}, expected {}",
                                 util::json::describe_string(text, util::json::Shown::XmlText),
                                 expected));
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
  // For int64_t, "-9223372036854775808" is negative with limit max+1, so it parses and wraps back
  // to the minimum; for uint8_t, "-1" is refused below and "256" exceeds the limit of 255.
  text = trim_blanks(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (negative && !std::is_signed_v<Int>) return std::nullopt;
  using Unsigned = std::make_unsigned_t<Int>;
  constexpr auto max = static_cast<Unsigned>(std::numeric_limits<Int>::max());
  // The negative side allows one more than max, because the minimum's magnitude is max+1.
  const Unsigned limit = negative ? static_cast<Unsigned>(max + 1) : max;
  const auto value = util::parse_unsigned_decimal<Unsigned>(text, limit);
  if (!value) return std::nullopt;
  // The unsigned subtraction wraps modulo 2^N, so the cast back gives the negative value, even the
  // minimum, which has no positive counterpart.
  if (negative) return static_cast<Int>(Unsigned{0} - *value);
  return static_cast<Int>(*value);
}

template <typename Int>
constexpr std::string_view integer_kind() {
  // Every other integer type is reported as u8.
  if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  else return "u8";
}

class Parser {
public:
  explicit Parser(std::string_view text) : m_xml(text) {}

  util::Result<AggregateReport> parse_aggregate_report();

  // Reads the element that next() just started into record, by its layout.
  template <typename R>
  util::Result<void> read_record(const Event& start, R& record);

  util::Result<void> read_text(const Event& start, std::string& out);

  template <typename Int>
  util::Result<void> read_number(const Event& start, Int& out) {
    // read_text appends, so the reused buffer must be emptied first; the error below shows the
    // text untrimmed.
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
    // A false result means the input ended before the element closed; it is reported under the
    // start tag's name.
    if (!*closed) return not_closed(start.text);
    return {};
  }

private:
  xml::Reader m_xml;
  std::string m_number;
};

template <auto Member>
util::Result<void> read_member(Parser& parser, const Event& start,
                               typename util::MemberOf<decltype(Member)>::Record& record) {
  using T = typename util::MemberOf<decltype(Member)>::Value;
  // slot is the member inside record, so each read fills it in place.
  T& slot = record.*Member;
  if constexpr (std::is_same_v<T, std::string>) {
    return parser.read_text(start, slot);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // emplace makes the member present even for an empty element, so <sp></sp> gives an empty
    // string, not nothing.
    return parser.read_text(start, slot.emplace());
  } else if constexpr (std::is_integral_v<T>) {
    return parser.read_number(start, slot);
  } else if constexpr (std::is_same_v<T, std::optional<std::uint8_t>>) {
    return parser.read_number(start, slot.emplace());
  } else if constexpr (IsList<T>::value) {
    // The check comes before emplace_back, so the record element after the k_max_records-th fails
    // at its start tag and the list never grows past the limit.
    if (slot.size() >= k_max_records) return too_many_records();
    return parser.read_record(start, slot.emplace_back());
  } else if constexpr (IsOptional<T>::value) {
    return parser.read_record(start, slot.emplace());
  } else {
    return parser.read_record(start, slot);
  }
}

// The field read from the element called name into Member. An optional member is an
// optional field, a list one that may be left out, anything else a required one.
template <auto Member>
constexpr auto field(std::string_view name) {
  using T = typename util::MemberOf<decltype(Member)>::Value;
  using R = typename util::MemberOf<decltype(Member)>::Record;
  constexpr bool list = IsList<T>::value;
  constexpr bool required = !IsOptional<T>::value && !list;
  return FieldDef<R>{name, required ? Required : Optional, {&read_member<Member>, list}};
}

// Each record type's layout; the types below have one.
template <typename R>
constexpr auto k_layout = nullptr;

// clang-format off
template <>
constexpr auto k_layout<DateRange> = util::make_layout("struct DateRange", {
    field<&DateRange::begin>("begin"),
    field<&DateRange::end>("end"),
});

template <>
constexpr auto k_layout<ReportMetadata> = util::make_layout("struct ReportMetadata", {
    field<&ReportMetadata::org_name>("org_name"),
    field<&ReportMetadata::email>("email"),
    field<&ReportMetadata::extra_contact_info>("extra_contact_info"),
    field<&ReportMetadata::report_id>("report_id"),
    field<&ReportMetadata::date_range>("date_range"),
});

template <>
constexpr auto k_layout<PolicyPublished> = util::make_layout("struct PolicyPublished", {
    field<&PolicyPublished::domain>("domain"),
    field<&PolicyPublished::adkim>("adkim"),
    field<&PolicyPublished::aspf>("aspf"),
    field<&PolicyPublished::p>("p"),
    field<&PolicyPublished::sp>("sp"),
    field<&PolicyPublished::pct>("pct"),
});

template <>
constexpr auto k_layout<PolicyEvaluated> = util::make_layout("struct PolicyEvaluated", {
    field<&PolicyEvaluated::disposition>("disposition"),
    field<&PolicyEvaluated::dkim>("dkim"),
    field<&PolicyEvaluated::spf>("spf"),
});

template <>
constexpr auto k_layout<Row> = util::make_layout("struct Row", {
    field<&Row::source_ip>("source_ip"),
    field<&Row::count>("count"),
    field<&Row::policy_evaluated>("policy_evaluated"),
});

template <>
constexpr auto k_layout<Identifiers> = util::make_layout("struct Identifiers", {
    field<&Identifiers::header_from>("header_from"),
});

template <>
constexpr auto k_layout<Record> = util::make_layout("struct Record", {
    field<&Record::row>("row"),
    field<&Record::identifiers>("identifiers"),
});

template <>
constexpr auto k_layout<AggregateReport> = util::make_layout("struct AggregateReport", {
    field<&AggregateReport::report_metadata>("report_metadata"),
    field<&AggregateReport::policy_published>("policy_published"),
    field<&AggregateReport::record>("record"),
});
// clang-format on

template <typename R>
util::Result<void> Parser::read_record(const Event& start, R& record) {
  // static_assert keeps the layout within the fields that SeenFields can track.
  constexpr auto& fields = k_layout<R>.fields;
  static_assert(std::size(fields) <= util::SeenFields::k_max_fields);
  if (auto checked = m_xml.check_attributes(start); !checked) return checked;
  // When the parent is nil, each optional non-list child is skipped and stays unset.
  const bool nil = m_xml.is_nil(start);
  util::SeenFields seen;
  // The run of list elements: it goes on while the next element has the first one's name.
  bool in_run = false;
  // run_name is the exact tag text, so "a:record" then "b:record" ends the run and the second
  // fails as a duplicate.
  std::string_view run_name;
  const FieldDef<R>* run_field = nullptr;
  for (;;) {
    auto event = m_xml.next();
    if (!event) return std::move(event).error();
    switch (event->kind) {
    case EventKind::Start: {
      if (in_run) {
        if (event->text == run_name) {
          if (auto read = run_field->member.read(*this, *event, record); !read) return read;
          continue;
        }
        // Reaching here means another element came between entries; a later element of the list's
        // name is then a duplicate.
        in_run = false;
      }
      // Unknown children are passed over whole, with anything nested inside them.
      const std::size_t index = util::find_field(fields, local_name(event->text));
      if (index == util::k_no_field) {
        if (auto skipped = skip(*event); !skipped) return skipped;
        continue;
      }
      const FieldDef<R>& field = fields[index];
      // A repeated field fails here even when the first one was nil and skipped, since skipped
      // fields count as seen.
      if (seen.contains(index)) return util::Error(fmt::format("duplicate field `{}`", field.name));
      seen.insert(index);
      // Nil marks only skip optional non-list fields; required fields are read whether nil or not.
      if (!field.required() && !field.member.list && (nil || m_xml.is_nil(*event))) {
        if (auto skipped = skip(*event); !skipped) return skipped;
        continue;
      }
      if (auto read = field.member.read(*this, *event, record); !read) return read;
      if (field.member.list) {
        in_run = true;
        run_name = event->text;
        run_field = &field;
      }
      continue;
    }
    case EventKind::Text:
      if (auto checked = m_xml.check_text(*event); !checked) return checked;
      // Blank text between list entries keeps the run; non-blank text or CDATA ends it.
      if (!util::is_blank(event->text)) in_run = false;
      continue;
    case EventKind::CData: in_run = false; continue;
    case EventKind::End:
      // Each child's own end tag was consumed by its read or skip, so this End closes the element
      // itself; the first unseen required field is named.
      if (const std::size_t missing = seen.first_missing(fields); missing != util::k_no_field)
        return util::Error(fmt::format("missing field `{}`", fields[missing].name));
      return {};
    case EventKind::Eof: return not_closed(start.text);
    }
  }
}

// Text and CDATA pieces are appended until the end tag, so "a<![CDATA[b]]>c" gives "abc"; any
// child element fails.
util::Result<void> Parser::read_text(const Event& start, std::string& out) {
  for (;;) {
    auto event = m_xml.next();
    if (!event) return std::move(event).error();
    switch (event->kind) {
    case EventKind::Text:
    case EventKind::CData:
      if (auto appended = m_xml.append_text(*event, out); !appended) return appended;
      continue;
    case EventKind::Start: return unexpected_start(event->text);
    case EventKind::End: return {};
    case EventKind::Eof: return not_closed(start.text);
    }
  }
}

util::Result<AggregateReport> Parser::parse_aggregate_report() {
  for (;;) {
    auto event = m_xml.next();
    if (!event) return std::move(event).error();
    switch (event->kind) {
    // An empty or blank-only document ends up here.
    case EventKind::Eof: return util::Error("unexpected `Event::Eof`");
    case EventKind::Text:
      if (auto checked = m_xml.check_text(*event); !checked) return std::move(checked).error();
      // Blank text before the root is passed over; non-blank text or CDATA fails with that text
      // shown as the wrong type.
      if (util::is_blank(event->text)) continue;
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
      // The first start tag is the root whatever its name.
      if (auto read = read_record(*event, report); !read) return std::move(read).error();
      // Whatever follows the root's end tag is not looked at.
      return report;
    }
    }
  }
}

} // namespace

util::Result<AggregateReport> parse_dmarc_report(std::string_view text) {
  // Each call gets its own Parser, so no state is carried from one report to the next.
  Parser parser(text);
  return parser.parse_aggregate_report();
}

} // namespace vexmoor::reports::dmarc
