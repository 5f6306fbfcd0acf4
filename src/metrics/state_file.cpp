#include "metrics/state_file.hpp"

#include "util/fields.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <sys/stat.h>
#include <type_traits>

namespace vexmoor::metrics {

namespace {

namespace json = util::json;

// A label as a field of its record in the file. Only report_date may be absent from a record
// read from the file; it then reads as the empty text.
template <typename Sample>
constexpr auto sample_layout(std::string_view name) {
  util::Layout<util::Field<std::string Sample::*>, std::size(Sample::k_labels)> layout{name, {}};
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    const Label<Sample>& label = Sample::k_labels[i];
    layout.fields[i] = {label.name,
                        label.name == "report_date" ? util::Presence::Optional
                                                    : util::Presence::Required,
                        label.member};
  }
  return layout;
}

// Each sample type's layout, named as in the reader's messages.
template <typename Sample>
constexpr auto k_sample_layout = nullptr;
template <>
constexpr auto k_sample_layout<DmarcSample> = sample_layout<DmarcSample>("struct DmarcSample");
template <>
constexpr auto k_sample_layout<TlsRptSessionSample> =
    sample_layout<TlsRptSessionSample>("struct TlsRptSessionSample");
template <>
constexpr auto k_sample_layout<TlsRptFailureSample> =
    sample_layout<TlsRptFailureSample>("struct TlsRptFailureSample");
template <>
constexpr auto k_sample_layout<ReportsProcessedSample> =
    sample_layout<ReportsProcessedSample>("struct ReportsProcessedSample");

constexpr std::string_view k_pair = "a tuple of size 2";

// Each list entry is a pair [key, value]: a sample and its count, or a report type and its
// seconds. The readers fill their value in place.
template <typename Sample>
util::Result<void> read_key(json::Cursor& cursor, Sample& sample) {
  const auto& layout = k_sample_layout<Sample>;
  return cursor.read_record(layout.fields, layout.name, [&](std::size_t i) {
    return cursor.read_text_into(sample.*layout.fields[i].member);
  });
}
util::Result<void> read_key(json::Cursor& cursor, std::string& report_type) {
  return cursor.read_text_into(report_type);
}

util::Result<void> read_value(json::Cursor& cursor, std::uint64_t& count) {
  auto read = cursor.read_u64();
  if (!read) return std::move(read).error();
  count = *read;
  return {};
}
util::Result<void> read_value(json::Cursor& cursor, std::int64_t& seconds) {
  auto read = cursor.read_i64();
  if (!read) return std::move(read).error();
  seconds = *read;
  return {};
}

// One list: pairs of exactly two values, each appended to the state in file order.
template <typename Key, typename Value>
util::Result<void> read_entries(json::Cursor& cursor, State& state) {
  return cursor.read_list([&]() -> util::Result<void> {
    Key key{};
    Value value{};
    auto pair = cursor.read_tuple(2, k_pair, [&](std::size_t i) {
      return i == 0 ? read_key(cursor, key) : read_value(cursor, value);
    });
    if (!pair) return pair;
    state.append_loaded(std::move(key), value);
    return {};
  });
}

template <typename Sample>
void write_key(util::JsonWriter& json, const Sample& sample) {
  json.begin_object();
  for (const auto& label : Sample::k_labels) {
    json.key(label.name);
    json.string(sample.*label.member);
  }
  json.end_object();
}
void write_key(util::JsonWriter& json, const std::string& report_type) { json.string(report_type); }

template <typename Key, typename Value>
void write_entries(util::JsonWriter& json, const std::vector<std::pair<Key, Value>>& entries) {
  json.begin_array();
  for (const auto& [key, value] : entries) {
    json.begin_array();
    write_key(json, key);
    json.number(value);
    json.end_array();
  }
  json.end_array();
}

// Room for an entry without escapes, so that rendering a large state does not copy it over
// and over as it grows: the key's texts, and brackets, indentation and the value around them.
template <typename Sample>
std::size_t estimated_size(const Sample& sample) {
  std::size_t size = 60;
  for (const auto& label : Sample::k_labels)
    size += label.name.size() + 16 + (sample.*label.member).size();
  return size;
}
std::size_t estimated_size(const std::string& report_type) { return 50 + report_type.size(); }

// How one list of the document is read, written and measured.
struct ListAccess {
  util::Result<void> (*read)(json::Cursor&, State&);
  void (*write)(util::JsonWriter&, const State&);
  std::size_t (*estimated_size)(const State&);
};

// The list that the State member function entries returns, under key. Every list must be there.
template <auto entries>
constexpr util::Field<ListAccess> list_field(std::string_view key) {
  using Entries = std::remove_cvref_t<std::invoke_result_t<decltype(entries), const State&>>;
  using Entry = typename Entries::value_type;
  return {
      key,
      util::Presence::Required,
      {
          [](json::Cursor& cursor, State& state) {
            return read_entries<typename Entry::first_type, typename Entry::second_type>(cursor,
                                                                                         state);
          },
          [](util::JsonWriter& json, const State& state) {
            write_entries(json, (state.*entries)());
          },
          [](const State& state) {
            std::size_t size = 0;
            for (const auto& entry : (state.*entries)()) size += estimated_size(entry.first);
            return size;
          },
      },
  };
}

// The lists in the order written and in which a missing one is named.
// clang-format off
constexpr auto k_state_layout = util::make_layout("struct State", {
    list_field<&State::dmarc_messages>("dmarc_messages"),
    list_field<&State::tlsrpt_sessions>("tlsrpt_sessions"),
    list_field<&State::tlsrpt_failure_sessions>("tlsrpt_failure_sessions"),
    list_field<&State::reports_processed>("reports_processed"),
    list_field<&State::last_report_timestamp_seconds>("last_report_timestamp_seconds"),
});
// clang-format on
constexpr const auto& k_lists = k_state_layout.fields;

} // namespace

std::string render_state_json(const State& state) {
  std::size_t size = 256;
  for (const auto& list : k_lists) size += list.member.estimated_size(state);
  util::JsonWriter json;
  json.reserve(size);
  json.begin_object();
  for (const auto& list : k_lists) {
    json.key(list.name);
    list.member.write(json, state);
  }
  json.end_object();
  return json.take();
}

util::Result<util::StagedFile> stage_state(const State& state, const std::filesystem::path& path) {
  return util::stage_file_via_temp(path, "json.tmp", render_state_json(state));
}

util::Result<void> save_state(const State& state, const std::filesystem::path& path) {
  // The shared replacement step names the temporary file and the rename in its errors.
  return util::replace_file_via_temp(path, "json.tmp", render_state_json(state));
}

util::Result<State> load_state(const std::filesystem::path& path) {
  struct stat st {};
  // Only a missing file means there is no state yet. Any other failure (a directory on the
  // way that may not be searched, an I/O error) hides counts that exist: starting from zero
  // would replace them at the next save.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return State();
    return util::fail(util::os_error(errno),
                      fmt::format("reading state file {}", util::display_path(path)));
  }
  auto bytes = util::read_file(path);
  if (!bytes)
    return util::fail(std::move(bytes).error(),
                      fmt::format("reading state file {}", util::display_path(path)));
  auto state = parse_state_json(*bytes);
  if (!state)
    return util::fail(std::move(state).error(),
                      fmt::format("parsing state file {}", util::display_path(path)));
  return state;
}

util::Result<State> parse_state_json(std::string_view bytes) {
  json::Cursor cursor(bytes, json::Strings::CheckUtf8);
  State state;
  auto read = cursor.read_record(k_lists, k_state_layout.name, [&](std::size_t i) {
    return k_lists[i].member.read(cursor, state);
  });
  if (!read) return std::move(read).error();
  if (auto finished = cursor.finish(); !finished) return std::move(finished).error();
  return state;
}

} // namespace vexmoor::metrics
