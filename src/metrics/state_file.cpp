#include "metrics/state_file.hpp"

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <sys/stat.h>

namespace vexmoor::metrics {

namespace {

namespace json = util::json;

// One field of a label record: its key in the file, whether a record read from the file
// must have it, and where it lives in the record.
template <typename Sample>
struct SampleField {
  using Record = Sample;
  std::string_view key;
  bool required;
  std::string Sample::*member;
};

// The file form of a label record: its name in messages and its fields in key order.
template <typename Sample, std::size_t N>
struct SampleLayout {
  std::string_view name;
  std::string_view array_name;
  std::array<SampleField<Sample>, N> fields;

  // The keys as the JSON reader matches them.
  constexpr std::array<json::Field, N> keys() const {
    std::array<json::Field, N> keys{};
    for (std::size_t i = 0; i < N; ++i) keys[i] = {fields[i].key, fields[i].required};
    return keys;
  }
};

// Only report_date may be absent from a record; it then reads as the empty text.
constexpr SampleLayout<DmarcSample, 6> k_dmarc_sample{
    "struct DmarcSample",
    "struct DmarcSample with 6 elements",
    {{{"report_date", false, &DmarcSample::report_date},
      {"policy_domain", true, &DmarcSample::policy_domain},
      {"source_ip", true, &DmarcSample::source_ip},
      {"disposition", true, &DmarcSample::disposition},
      {"dkim_result", true, &DmarcSample::dkim_result},
      {"spf_result", true, &DmarcSample::spf_result}}},
};
constexpr SampleLayout<TlsRptSessionSample, 3> k_session_sample{
    "struct TlsRptSessionSample",
    "struct TlsRptSessionSample with 3 elements",
    {{{"report_date", false, &TlsRptSessionSample::report_date},
      {"policy_domain", true, &TlsRptSessionSample::policy_domain},
      {"result", true, &TlsRptSessionSample::result}}},
};
constexpr SampleLayout<TlsRptFailureSample, 3> k_failure_sample{
    "struct TlsRptFailureSample",
    "struct TlsRptFailureSample with 3 elements",
    {{{"report_date", false, &TlsRptFailureSample::report_date},
      {"policy_domain", true, &TlsRptFailureSample::policy_domain},
      {"result_type", true, &TlsRptFailureSample::result_type}}},
};
constexpr SampleLayout<ReportsProcessedSample, 3> k_processed_sample{
    "struct ReportsProcessedSample",
    "struct ReportsProcessedSample with 3 elements",
    {{{"report_date", false, &ReportsProcessedSample::report_date},
      {"report_type", true, &ReportsProcessedSample::report_type},
      {"org_name", true, &ReportsProcessedSample::org_name}}},
};

// The top-level keys, in the order written and in which a missing one is named.
constexpr json::Field k_state_keys[] = {
    {"dmarc_messages", true},    {"tlsrpt_sessions", true},
    {"tlsrpt_failure_sessions", true}, {"reports_processed", true},
    {"last_report_timestamp_seconds", true},
};
constexpr std::string_view k_pair = "a tuple of size 2";

// Reading

// Each reader fills its value in place.
template <const auto& layout, typename Sample>
util::Result<void> read_sample(json::Cursor& cursor, Sample& sample) {
  static constexpr auto keys = layout.keys();
  return cursor.read_record(keys, layout.name, [&](std::size_t i) {
    return cursor.read_text_into(sample.*layout.fields[i].member);
  });
}

util::Result<void> read_dmarc_sample(json::Cursor& cursor, DmarcSample& sample) {
  return read_sample<k_dmarc_sample>(cursor, sample);
}
util::Result<void> read_tlsrpt_session_sample(json::Cursor& cursor, TlsRptSessionSample& sample) {
  return read_sample<k_session_sample>(cursor, sample);
}
util::Result<void> read_tlsrpt_failure_sample(json::Cursor& cursor, TlsRptFailureSample& sample) {
  return read_sample<k_failure_sample>(cursor, sample);
}
util::Result<void> read_reports_processed_sample(json::Cursor& cursor,
                                                 ReportsProcessedSample& sample) {
  return read_sample<k_processed_sample>(cursor, sample);
}
util::Result<void> read_report_type(json::Cursor& cursor, std::string& report_type) {
  return cursor.read_text_into(report_type);
}
util::Result<void> read_count(json::Cursor& cursor, std::uint64_t& count) {
  auto read = cursor.read_u64();
  if (!read) return std::move(read).error();
  count = *read;
  return {};
}
util::Result<void> read_seconds(json::Cursor& cursor, std::int64_t& seconds) {
  auto read = cursor.read_i64();
  if (!read) return std::move(read).error();
  seconds = *read;
  return {};
}

// One list: pairs of exactly two values, each appended to the state in file order.
template <typename Key, typename Value>
util::Result<void> read_list(json::Cursor& cursor, State& state,
                             util::Result<void> (*read_key)(json::Cursor&, Key&),
                             util::Result<void> (*read_value)(json::Cursor&, Value&)) {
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

// Writing

template <typename Sample, std::size_t N>
void write_sample(util::JsonWriter& json, const Sample& sample,
                  const SampleLayout<Sample, N>& layout) {
  json.begin_object();
  for (const auto& field : layout.fields) {
    json.key(field.key);
    json.string(sample.*field.member);
  }
  json.end_object();
}

void write_dmarc_sample(util::JsonWriter& json, const DmarcSample& sample) {
  write_sample(json, sample, k_dmarc_sample);
}
void write_tlsrpt_session_sample(util::JsonWriter& json, const TlsRptSessionSample& sample) {
  write_sample(json, sample, k_session_sample);
}
void write_tlsrpt_failure_sample(util::JsonWriter& json, const TlsRptFailureSample& sample) {
  write_sample(json, sample, k_failure_sample);
}
void write_reports_processed_sample(util::JsonWriter& json,
                                    const ReportsProcessedSample& sample) {
  write_sample(json, sample, k_processed_sample);
}
void write_report_type(util::JsonWriter& json, const std::string& report_type) {
  json.string(report_type);
}

// Each list is written as an array of [key, value] pairs.
template <typename Key, typename Value>
void write_list(util::JsonWriter& json, std::string_view name,
                const std::vector<std::pair<Key, Value>>& entries,
                void (*write_key)(util::JsonWriter&, const Key&)) {
  json.key(name);
  json.begin_array();
  for (const auto& [key, value] : entries) {
    json.begin_array();
    write_key(json, key);
    json.number(value);
    json.end_array();
  }
  json.end_array();
}

// Room for the document without escapes, so that rendering a large state does not copy it
// over and over as it grows.
template <typename Sample, std::size_t N>
std::size_t estimated_size(const std::vector<std::pair<Sample, std::uint64_t>>& entries,
                           const SampleLayout<Sample, N>& layout) {
  // Brackets, indentation and the count around a record.
  std::size_t per_entry = 60;
  for (const auto& field : layout.fields) per_entry += field.key.size() + 16;
  std::size_t total = entries.size() * per_entry;
  for (const auto& entry : entries)
    for (const auto& field : layout.fields) total += (entry.first.*field.member).size();
  return total;
}

} // namespace

std::string render_state_json(const State& state) {
  std::size_t size = 256 + estimated_size(state.dmarc_messages(), k_dmarc_sample) +
                     estimated_size(state.tlsrpt_sessions(), k_session_sample) +
                     estimated_size(state.tlsrpt_failure_sessions(), k_failure_sample) +
                     estimated_size(state.reports_processed(), k_processed_sample);
  for (const auto& [report_type, seconds] : state.last_report_timestamp_seconds())
    size += 50 + report_type.size();
  util::JsonWriter json;
  json.reserve(size);
  json.begin_object();
  write_list(json, k_state_keys[0].key, state.dmarc_messages(), write_dmarc_sample);
  write_list(json, k_state_keys[1].key, state.tlsrpt_sessions(), write_tlsrpt_session_sample);
  write_list(json, k_state_keys[2].key, state.tlsrpt_failure_sessions(),
             write_tlsrpt_failure_sample);
  write_list(json, k_state_keys[3].key, state.reports_processed(), write_reports_processed_sample);
  write_list(json, k_state_keys[4].key, state.last_report_timestamp_seconds(), write_report_type);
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

util::Result<void> add_writing_context(util::Result<void> result,
                                       const std::filesystem::path& tmp) {
  if (result) return result;
  return util::fail(std::move(result).error(),
                    fmt::format("writing {}", util::display_path(tmp)));
}

util::Result<void> add_renaming_context(util::Result<void> result,
                                        const std::filesystem::path& tmp,
                                        const std::filesystem::path& path) {
  if (result) return result;
  return util::fail(std::move(result).error(),
                    fmt::format("renaming {} to {}", util::display_path(tmp),
                                util::display_path(path)));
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
  auto read = cursor.read_record(k_state_keys, "struct State", [&](std::size_t i) {
    switch (i) {
    case 0: return read_list(cursor, state, read_dmarc_sample, read_count);
    case 1: return read_list(cursor, state, read_tlsrpt_session_sample, read_count);
    case 2: return read_list(cursor, state, read_tlsrpt_failure_sample, read_count);
    case 3: return read_list(cursor, state, read_reports_processed_sample, read_count);
    default: return read_list(cursor, state, read_report_type, read_seconds);
    }
  });
  if (!read) return std::move(read).error();
  if (auto finished = cursor.finish(); !finished) return std::move(finished).error();
  return state;
}

} // namespace vexmoor::metrics
