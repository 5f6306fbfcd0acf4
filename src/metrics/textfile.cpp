#include "metrics/textfile.hpp"

#include "util/fs.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <compare>
#include <string_view>
#include <vector>

namespace vexmoor::metrics {

namespace {

// Orders samples by their labels' bytes, label by label in table order. Inline: sorting a
// large state calls it millions of times.
template <typename Sample>
inline bool labels_before(const Sample& a, const Sample& b) {
  for (const auto& label : Sample::k_labels) {
    if (const auto order = a.*label.member <=> b.*label.member; order != 0) return order < 0;
  }
  return false;
}

bool needs_escape(char c) { return c == '\\' || c == '"' || c == '\n'; }

void append_escaped(std::string& out, std::string_view value) {
  auto start = value.begin();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!needs_escape(*it)) continue;
    out.append(start, it);
    out.push_back('\\');
    out.push_back(*it == '\n' ? 'n' : *it);
    start = it + 1;
  }
  out.append(start, value.end());
}

template <typename Int>
void append_number(std::string& out, Int value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec; // 24 characters hold every 64-bit number
  out.append(buf, end);
}

// A metric family: the name its lines start with, and its HELP and TYPE lines.
struct Family {
  std::string_view name;
  std::string_view help;
  std::string_view type;
};

constexpr Family k_dmarc_messages{
    "dmarc_messages_total", "DMARC aggregate report message counts by policy result.", "counter"};
constexpr Family k_tlsrpt_sessions{"tlsrpt_sessions_total", "SMTP TLS-RPT session outcome counts.",
                                   "counter"};
constexpr Family k_tlsrpt_failure_sessions{"tlsrpt_failure_sessions_total",
                                           "SMTP TLS-RPT failed-session counts by failure reason.",
                                           "counter"};
constexpr Family k_reports_processed{"reports_processed_total",
                                     "Number of report documents processed.", "counter"};
constexpr Family k_last_report_timestamp{"last_report_timestamp_seconds",
                                         "Unix timestamp of the most recently processed report.",
                                         "gauge"};

// The HELP and TYPE lines, in pieces.
std::array<std::string_view, 9> header(const Family& family) {
  return {"# HELP ",   family.name, " ",         family.help, "\n# TYPE ",
          family.name, " ",         family.type, "\n"};
}

void append_header(std::string& out, const Family& family) {
  for (const std::string_view piece : header(family)) out.append(piece);
}

// A last_report_timestamp_seconds line is the name, these around the report type, the
// seconds and a line feed.
constexpr std::string_view k_report_type_before = "{report_type=\"";
constexpr std::string_view k_report_type_after = "\"} ";

// The family's header, then one line per entry in label order; equal labels keep state order.
template <typename Sample>
void render_family(std::string& out, const Family& family,
                   const std::vector<std::pair<Sample, std::uint64_t>>& entries) {
  append_header(out, family);
  std::vector<const std::pair<Sample, std::uint64_t>*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return labels_before(a->first, b->first); });
  for (const auto* entry : sorted) {
    out.append(family.name);
    char separator = '{';
    for (const auto& label : Sample::k_labels) {
      out.push_back(separator);
      out.append(label.name);
      out.append("=\"");
      append_escaped(out, entry->first.*label.member);
      out.push_back('"');
      separator = ',';
    }
    out.append("} ");
    append_number(out, entry->second);
    out.push_back('\n');
  }
}

// The most a count or timestamp takes: 20 digits, or a sign and 19.
constexpr std::size_t k_max_number_size = 20;

std::size_t header_size(const Family& family) {
  std::size_t size = 0;
  for (const std::string_view piece : header(family)) size += piece.size();
  return size;
}

// What render_family writes for entries when no value needs escapes: the header, then per
// line the name, each label with '{' or ',' before it and its value in '="' and '"', "} ",
// the count and a line feed.
template <typename Sample>
std::size_t rendered_size(const Family& family,
                          const std::vector<std::pair<Sample, std::uint64_t>>& entries) {
  std::size_t per_line = family.name.size() + 2 + k_max_number_size + 1;
  for (const auto& label : Sample::k_labels) per_line += 1 + label.name.size() + 3;
  std::size_t size = header_size(family);
  for (const auto& entry : entries) {
    size += per_line;
    for (const auto& label : Sample::k_labels) size += (entry.first.*label.member).size();
  }
  return size;
}

} // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_escaped(out, value);
  return out;
}

std::string render_textfile(const State& state) {
  std::string out;
  // Room for all of it, so that a large state is not copied over and over as it grows.
  std::size_t size = rendered_size(k_dmarc_messages, state.dmarc_messages()) +
                     rendered_size(k_tlsrpt_sessions, state.tlsrpt_sessions()) +
                     rendered_size(k_tlsrpt_failure_sessions, state.tlsrpt_failure_sessions()) +
                     rendered_size(k_reports_processed, state.reports_processed()) +
                     header_size(k_last_report_timestamp);
  for (const auto& [report_type, seconds] : state.last_report_timestamp_seconds())
    size += k_last_report_timestamp.name.size() + k_report_type_before.size() + report_type.size() +
            k_report_type_after.size() + k_max_number_size + 1;
  out.reserve(size);
  render_family(out, k_dmarc_messages, state.dmarc_messages());
  render_family(out, k_tlsrpt_sessions, state.tlsrpt_sessions());
  render_family(out, k_tlsrpt_failure_sessions, state.tlsrpt_failure_sessions());
  render_family(out, k_reports_processed, state.reports_processed());

  append_header(out, k_last_report_timestamp);
  std::vector<const LastReportTimestamps::Entry*> sorted;
  sorted.reserve(state.last_report_timestamp_seconds().size());
  for (const auto& entry : state.last_report_timestamp_seconds()) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return *a < *b; });
  for (const auto* entry : sorted) {
    out.append(k_last_report_timestamp.name);
    out.append(k_report_type_before);
    append_escaped(out, entry->first);
    out.append(k_report_type_after);
    append_number(out, entry->second);
    out.push_back('\n');
  }
  return out;
}

util::Result<void> write_textfile(const State& state, const std::filesystem::path& output) {
  return util::replace_file_via_temp(output, "prom.tmp", render_textfile(state));
}

} // namespace vexmoor::metrics
