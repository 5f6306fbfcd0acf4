#include "metrics/state_file.hpp"

#include "util/fs.hpp"
#include "util/json_writer.hpp"

#include <fmt/format.h>

#include <span>
#include <sys/stat.h>

namespace vexmoor::metrics {

namespace {

// One field of a label record: its key in the file and where it lives in the record.
template <typename Sample>
struct SampleField {
  std::string_view key;
  std::string Sample::*member;
};

// The file form of a label record. The first field, report_date, may be absent when read.
template <typename Sample>
struct SampleLayout {
  std::string_view name;
  std::span<const SampleField<Sample>> fields;
};

constexpr SampleField<DmarcSample> k_dmarc_fields[] = {
    {"report_date", &DmarcSample::report_date}, {"policy_domain", &DmarcSample::policy_domain},
    {"source_ip", &DmarcSample::source_ip},     {"disposition", &DmarcSample::disposition},
    {"dkim_result", &DmarcSample::dkim_result}, {"spf_result", &DmarcSample::spf_result},
};
constexpr SampleField<TlsRptSessionSample> k_session_fields[] = {
    {"report_date", &TlsRptSessionSample::report_date},
    {"policy_domain", &TlsRptSessionSample::policy_domain},
    {"result", &TlsRptSessionSample::result},
};
constexpr SampleField<TlsRptFailureSample> k_failure_fields[] = {
    {"report_date", &TlsRptFailureSample::report_date},
    {"policy_domain", &TlsRptFailureSample::policy_domain},
    {"result_type", &TlsRptFailureSample::result_type},
};
constexpr SampleField<ReportsProcessedSample> k_processed_fields[] = {
    {"report_date", &ReportsProcessedSample::report_date},
    {"report_type", &ReportsProcessedSample::report_type},
    {"org_name", &ReportsProcessedSample::org_name},
};

constexpr SampleLayout<DmarcSample> k_dmarc_sample{"DmarcSample", k_dmarc_fields};
constexpr SampleLayout<TlsRptSessionSample> k_session_sample{"TlsRptSessionSample",
                                                             k_session_fields};
constexpr SampleLayout<TlsRptFailureSample> k_failure_sample{"TlsRptFailureSample",
                                                             k_failure_fields};
constexpr SampleLayout<ReportsProcessedSample> k_processed_sample{"ReportsProcessedSample",
                                                                  k_processed_fields};

// The top-level keys, in the order written and in which a missing one is named.
constexpr std::string_view k_state_keys[] = {
    "dmarc_messages", "tlsrpt_sessions", "tlsrpt_failure_sessions", "reports_processed",
    "last_report_timestamp_seconds",
};

// Writing

template <typename Sample>
void write_sample(util::JsonWriter& json, const Sample& sample,
                  const SampleLayout<Sample>& layout) {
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
template <typename Sample>
std::size_t estimated_size(const std::vector<std::pair<Sample, std::uint64_t>>& entries,
                           const SampleLayout<Sample>& layout) {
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
  std::string out;
  std::size_t size = 256 + estimated_size(state.dmarc_messages(), k_dmarc_sample) +
                     estimated_size(state.tlsrpt_sessions(), k_session_sample) +
                     estimated_size(state.tlsrpt_failure_sessions(), k_failure_sample) +
                     estimated_size(state.reports_processed(), k_processed_sample);
  for (const auto& [report_type, seconds] : state.last_report_timestamp_seconds())
    size += 50 + report_type.size();
  out.reserve(size);

  util::JsonWriter json(out);
  json.begin_object();
  write_list(json, k_state_keys[0], state.dmarc_messages(), write_dmarc_sample);
  write_list(json, k_state_keys[1], state.tlsrpt_sessions(), write_tlsrpt_session_sample);
  write_list(json, k_state_keys[2], state.tlsrpt_failure_sessions(),
             write_tlsrpt_failure_sample);
  write_list(json, k_state_keys[3], state.reports_processed(), write_reports_processed_sample);
  write_list(json, k_state_keys[4], state.last_report_timestamp_seconds(), write_report_type);
  json.end_object();
  return out;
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
  // Any failure here means there is no state to read yet: start from zero.
  if (::stat(path.c_str(), &st) != 0) return State();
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
  (void)bytes;
  return util::Error("not yet");
}

} // namespace vexmoor::metrics
