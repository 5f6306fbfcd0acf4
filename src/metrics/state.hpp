#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmoor::metrics {

// One label of a sample type: its name (in the metrics file, and its key in the state file)
// and the member that holds its value.
template <typename Sample>
struct Label {
  std::string_view name;
  std::string Sample::*member;
};

// Whether two samples' labels are equal, byte for byte.
template <typename Sample>
bool same_labels(const Sample& a, const Sample& b) {
  for (const auto& label : Sample::k_labels)
    if (a.*label.member != b.*label.member) return false;
  return true;
}

// The label sets of the four counter lists. Each type lists its labels once, in k_labels: the
// order of the metrics file's labels and the state file's keys. Equality (byte for byte),
// hashing, rendering and the state file all go by that table.
struct DmarcSample {
  std::string report_date;
  std::string policy_domain;
  std::string source_ip;
  std::string disposition;
  std::string dkim_result;
  std::string spf_result;

  static constexpr Label<DmarcSample> k_labels[] = {
      {"report_date", &DmarcSample::report_date}, {"policy_domain", &DmarcSample::policy_domain},
      {"source_ip", &DmarcSample::source_ip},     {"disposition", &DmarcSample::disposition},
      {"dkim_result", &DmarcSample::dkim_result}, {"spf_result", &DmarcSample::spf_result},
  };
  bool operator==(const DmarcSample& other) const { return same_labels(*this, other); }
};

struct TlsRptSessionSample {
  std::string report_date;
  std::string policy_domain;
  std::string result;

  static constexpr Label<TlsRptSessionSample> k_labels[] = {
      {"report_date", &TlsRptSessionSample::report_date},
      {"policy_domain", &TlsRptSessionSample::policy_domain},
      {"result", &TlsRptSessionSample::result},
  };
  bool operator==(const TlsRptSessionSample& other) const { return same_labels(*this, other); }
};

struct TlsRptFailureSample {
  std::string report_date;
  std::string policy_domain;
  std::string result_type;

  static constexpr Label<TlsRptFailureSample> k_labels[] = {
      {"report_date", &TlsRptFailureSample::report_date},
      {"policy_domain", &TlsRptFailureSample::policy_domain},
      {"result_type", &TlsRptFailureSample::result_type},
  };
  bool operator==(const TlsRptFailureSample& other) const { return same_labels(*this, other); }
};

struct ReportsProcessedSample {
  std::string report_date;
  std::string report_type;
  std::string org_name;

  static constexpr Label<ReportsProcessedSample> k_labels[] = {
      {"report_date", &ReportsProcessedSample::report_date},
      {"report_type", &ReportsProcessedSample::report_type},
      {"org_name", &ReportsProcessedSample::org_name},
  };
  bool operator==(const ReportsProcessedSample& other) const { return same_labels(*this, other); }
};

// Whether Sample::k_labels names every member once: a member left out of the table would be
// neither compared, hashed, rendered nor saved.
template <typename Sample>
constexpr bool labels_cover_every_member() {
  const auto& labels = Sample::k_labels;
  for (std::size_t i = 0; i < std::size(labels); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (labels[i].member == labels[j].member || labels[i].name == labels[j].name) return false;
  return sizeof(Sample) == std::size(labels) * sizeof(std::string);
}
static_assert(labels_cover_every_member<DmarcSample>());
static_assert(labels_cover_every_member<TlsRptSessionSample>());
static_assert(labels_cover_every_member<TlsRptFailureSample>());
static_assert(labels_cover_every_member<ReportsProcessedSample>());

// A hash of the sample's labels, label by label; defined for the four sample types.
template <typename Sample>
std::size_t hash_key(const Sample& sample);
std::size_t hash_key(const std::string& report_type);

namespace detail {

// Positions in a list by the hash of their key; each key maps to its first position.
// Open addressing over positions, so a copy or move of the list stays valid. 100,000 updates
// to a list of 10,000 entries take about 20 ms through it, 10.8 s when each searches the list
// from the start (BM_AddSampleCount/existing:10000, bench/metrics_bench).
class PositionIndex {
public:
  static constexpr std::size_t k_none = static_cast<std::size_t>(-1);

  // The position of the first entry equal to key, or k_none. equal(pos) compares.
  template <typename Equal>
  std::size_t find(std::size_t hash, Equal&& equal) const {
    if (m_slots.empty()) return k_none;
    const auto tag = static_cast<std::uint32_t>(hash);
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const Slot& slot = m_slots[i];
      if (slot.position == k_empty) return k_none;
      if (slot.tag == tag && equal(slot.position)) return slot.position;
    }
  }
  // Records position for a key that find() did not know.
  void insert(std::size_t hash, std::size_t position);
  // Room for count positions without growing.
  void reserve(std::size_t count);

private:
  static constexpr std::uint32_t k_empty = UINT32_MAX;
  // Eight bytes a slot: lists never come near four billion entries.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t position = k_empty;
  };
  void grow(std::size_t capacity);

  std::vector<Slot> m_slots;
  std::size_t m_size = 0;
};

} // namespace detail

// One list of State: entries in first-seen order, found by key in constant time on average.
template <typename Key, typename Value>
class CounterList {
public:
  using Entry = std::pair<Key, Value>;

  const std::vector<Entry>& entries() const { return m_entries; }
  std::size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }

  // The first entry whose key equals key, or null.
  Entry* find(const Key& key, std::size_t hash) {
    const std::size_t pos =
        m_index.find(hash, [&](std::size_t p) { return m_entries[p].first == key; });
    return pos == detail::PositionIndex::k_none ? nullptr : &m_entries[pos];
  }
  // Appends as given, also when an equal key is already present (that one stays first).
  // Keeps room to grow by half: a cycle appends to a list that was just read in full, and
  // should not have to move all of it for its first new entry.
  void append(Key key, Value value, std::size_t hash) {
    const bool known = find(key, hash) != nullptr;
    const std::size_t wanted = m_entries.size() + 1 + (m_entries.size() + 1) / 2;
    if (m_entries.capacity() < wanted) m_entries.reserve(std::max<std::size_t>(16, wanted * 4 / 3));
    m_index.reserve(wanted);
    m_entries.emplace_back(std::move(key), value);
    if (!known) m_index.insert(hash, m_entries.size() - 1);
  }
  void append(Key key, Value value) {
    const std::size_t hash = hash_key(key);
    append(std::move(key), value, hash);
  }
  // Appends a key that find() has just not found.
  void append_new(Key key, Value value, std::size_t hash) {
    m_entries.emplace_back(std::move(key), value);
    m_index.insert(hash, m_entries.size() - 1);
  }
  void reserve(std::size_t count) {
    m_entries.reserve(count);
    m_index.reserve(count);
  }

  bool operator==(const CounterList& other) const { return m_entries == other.m_entries; }

private:
  std::vector<Entry> m_entries;
  detail::PositionIndex m_index;
};

using DmarcMessages = CounterList<DmarcSample, std::uint64_t>;
using TlsRptSessions = CounterList<TlsRptSessionSample, std::uint64_t>;
using TlsRptFailureSessions = CounterList<TlsRptFailureSample, std::uint64_t>;
using ReportsProcessed = CounterList<ReportsProcessedSample, std::uint64_t>;
using LastReportTimestamps = CounterList<std::string, std::int64_t>;

// The counters that the metrics file shows. Lists keep first-seen order; an update goes to
// the first entry with equal labels. Entries read from a file are kept as they are,
// duplicates included.
class State {
public:
  // Five empty lists.
  State() = default;
  // Test and benchmark seam: the five lists at once, in their order, duplicates kept, as
  // append_loaded would build them entry by entry. The program itself builds a state only
  // through append_loaded and the updates below.
  State(std::vector<DmarcMessages::Entry> dmarc_messages,
        std::vector<TlsRptSessions::Entry> tlsrpt_sessions,
        std::vector<TlsRptFailureSessions::Entry> tlsrpt_failure_sessions,
        std::vector<ReportsProcessed::Entry> reports_processed,
        std::vector<LastReportTimestamps::Entry> last_report_timestamp_seconds);

  const std::vector<DmarcMessages::Entry>& dmarc_messages() const {
    return m_dmarc_messages.entries();
  }
  const std::vector<TlsRptSessions::Entry>& tlsrpt_sessions() const {
    return m_tlsrpt_sessions.entries();
  }
  const std::vector<TlsRptFailureSessions::Entry>& tlsrpt_failure_sessions() const {
    return m_tlsrpt_failure_sessions.entries();
  }
  const std::vector<ReportsProcessed::Entry>& reports_processed() const {
    return m_reports_processed.entries();
  }
  const std::vector<LastReportTimestamps::Entry>& last_report_timestamp_seconds() const {
    return m_last_report_timestamp_seconds.entries();
  }

  // Appends one entry as read from a file: never merged with an equal one.
  void append_loaded(DmarcSample sample, std::uint64_t count);
  void append_loaded(TlsRptSessionSample sample, std::uint64_t count);
  void append_loaded(TlsRptFailureSample sample, std::uint64_t count);
  void append_loaded(ReportsProcessedSample sample, std::uint64_t count);
  void append_loaded(std::string report_type, std::int64_t seconds);

  bool operator==(const State&) const = default;

  friend void add_sample_count(State& state, DmarcSample sample, std::uint64_t n);
  friend void add_sample_count(State& state, TlsRptSessionSample sample, std::uint64_t n);
  friend void add_sample_count(State& state, TlsRptFailureSample sample, std::uint64_t n);
  friend void add_sample_count(State& state, ReportsProcessedSample sample);
  friend void note_report_timestamp(State& state, std::string_view report_type,
                                    std::int64_t seconds);

private:
  DmarcMessages m_dmarc_messages;
  TlsRptSessions m_tlsrpt_sessions;
  TlsRptFailureSessions m_tlsrpt_failure_sessions;
  ReportsProcessed m_reports_processed;
  LastReportTimestamps m_last_report_timestamp_seconds;
};

// Adds n to the first entry with the same labels, or appends the labels with count n (also
// when n is 0). The sum wraps around at 2^64.
void add_sample_count(State& state, DmarcSample sample, std::uint64_t n);
void add_sample_count(State& state, TlsRptSessionSample sample, std::uint64_t n);
void add_sample_count(State& state, TlsRptFailureSample sample, std::uint64_t n);
// Adds 1, as above.
void add_sample_count(State& state, ReportsProcessedSample sample);

// Raises the seconds of the first pair of report_type to seconds when they are smaller, or
// appends the pair when the type is new.
void note_report_timestamp(State& state, std::string_view report_type, std::int64_t seconds);

} // namespace vexmoor::metrics
