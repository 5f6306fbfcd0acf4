#include "metrics/textfile.hpp"

#include "util/fs.hpp"

#include <algorithm>
#include <charconv>
#include <compare>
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

// The family's header, then one line per entry in label order; equal labels keep state order.
template <typename Sample>
void render_family(std::string& out, std::string_view name, std::string_view header,
                   const std::vector<std::pair<Sample, std::uint64_t>>& entries) {
  out.append(header);
  std::vector<const std::pair<Sample, std::uint64_t>*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return labels_before(a->first, b->first); });
  for (const auto* entry : sorted) {
    out.append(name);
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

template <typename Sample>
std::size_t estimated_size(const std::vector<std::pair<Sample, std::uint64_t>>& entries,
                           std::size_t per_line) {
  std::size_t size = 0;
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
  out.reserve(1024 + estimated_size(state.dmarc_messages(), 130) +
              estimated_size(state.tlsrpt_sessions(), 80) +
              estimated_size(state.tlsrpt_failure_sessions(), 90) +
              estimated_size(state.reports_processed(), 90));
  render_family(out, "dmarc_messages_total",
                "# HELP dmarc_messages_total DMARC aggregate report message counts by policy "
                "result.\n# TYPE dmarc_messages_total counter\n",
                state.dmarc_messages());
  render_family(out, "tlsrpt_sessions_total",
                "# HELP tlsrpt_sessions_total SMTP TLS-RPT session outcome counts.\n"
                "# TYPE tlsrpt_sessions_total counter\n",
                state.tlsrpt_sessions());
  render_family(out, "tlsrpt_failure_sessions_total",
                "# HELP tlsrpt_failure_sessions_total SMTP TLS-RPT failed-session counts by "
                "failure reason.\n# TYPE tlsrpt_failure_sessions_total counter\n",
                state.tlsrpt_failure_sessions());
  render_family(out, "reports_processed_total",
                "# HELP reports_processed_total Number of report documents processed.\n"
                "# TYPE reports_processed_total counter\n",
                state.reports_processed());

  out.append("# HELP last_report_timestamp_seconds Unix timestamp of the most recently "
             "processed report.\n# TYPE last_report_timestamp_seconds gauge\n");
  std::vector<const LastReportTimestamps::Entry*> sorted;
  for (const auto& entry : state.last_report_timestamp_seconds()) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return *a < *b; });
  for (const auto* entry : sorted) {
    out.append("last_report_timestamp_seconds{report_type=\"");
    append_escaped(out, entry->first);
    out.append("\"} ");
    append_number(out, entry->second);
    out.push_back('\n');
  }
  return out;
}

util::Result<void> write_textfile(const State& state, const std::filesystem::path& output) {
  return util::replace_file_via_temp(output, "prom.tmp", render_textfile(state));
}

} // namespace vexmoor::metrics
