/*
 * Hashes sample labels and keeps the open-addressing index through which CounterList finds the
 * first entry for a key, and builds State's five lists on it. Loading, through the constructor and
 * append_loaded, appends every entry, keeps duplicates and indexes only the first of any equal
 * keys. Updates hash the key once and look it up, then change the first match in place or append a
 * new entry.
 */
#include "metrics/state.hpp"

#include <bit>
#include <functional>

namespace vexmoor::metrics {

namespace {

// Mixes the bits so that the low ones, which pick the slot, depend on all of them.
std::size_t spread_bits(std::uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return static_cast<std::size_t>(h);
}

// FNV-1a's 64-bit offset basis (0xcbf29ce484222325) with its halves swapped, beside FNV's prime
// in mix. Any fixed value would do: spread_bits mixes the end result, and no file holds a hash.
constexpr std::uint64_t k_hash_seed = 0x84222325cbf29ce4ULL;

// Field by field, so that "ab","c" and "a","bc" hash apart.
std::uint64_t mix(std::uint64_t h, std::string_view field) {
  // The multiply carries earlier fields into later ones, so the same texts under swapped labels
  // usually hash apart.
  return (h ^ std::hash<std::string_view>{}(field)) * 0x100000001b3ULL + field.size();
}

template <typename Sample>
void add_count(CounterList<Sample, std::uint64_t>& list, Sample sample, std::uint64_t n) {
  // The hash is worked out once and serves both the lookup and the insert.
  const std::size_t hash = hash_key(sample);
  if (auto* entry = list.find(sample, hash)) {
    entry->second += n; // wraps around modulo 2^64, by design
    return;
  }
  // append_new skips the second lookup that append would make, since find has just missed.
  list.append_new(std::move(sample), n, hash);
}

template <typename Key, typename Value>
void fill(CounterList<Key, Value>& list, std::vector<std::pair<Key, Value>> entries) {
  // Reserves half again as many as given, so the first appends after a load do not move the list;
  // 10 entries reserve 15.
  list.reserve(entries.size() + entries.size() / 2);
  // Uses append, not append_new, so duplicate keys are kept and only the first of them is indexed.
  for (auto& entry : entries) list.append(std::move(entry.first), entry.second);
}

} // namespace

template <typename Sample>
std::size_t hash_key(const Sample& sample) {
  std::uint64_t h = k_hash_seed;
  for (const auto& label : Sample::k_labels) h = mix(h, sample.*label.member);
  return spread_bits(h);
}
// The template is defined here, so only these four sample types link against it.
template std::size_t hash_key(const DmarcSample&);
template std::size_t hash_key(const TlsRptSessionSample&);
template std::size_t hash_key(const TlsRptFailureSample&);
template std::size_t hash_key(const ReportsProcessedSample&);

std::size_t hash_key(const std::string& report_type) {
  return spread_bits(mix(k_hash_seed, report_type));
}

namespace detail {

void PositionIndex::insert(std::size_t hash, std::size_t position) {
  // At most half full, so that probe runs stay short.
  if ((m_size + 1) * 2 > m_slots.size()) grow(m_slots.empty() ? 16 : m_slots.size() * 2);
  // Capacities are always powers of two (16 then doubling, or bit_ceil), so mask keeps the low
  // bits of the tag.
  const auto tag = static_cast<std::uint32_t>(hash);
  const std::size_t mask = m_slots.size() - 1;
  std::size_t i = tag & mask;
  while (m_slots[i].position != k_empty) i = (i + 1) & mask;
  m_slots[i] = Slot{tag, static_cast<std::uint32_t>(position)};
  ++m_size;
}

void PositionIndex::reserve(std::size_t count) {
  // Twice count, rounded up to a power of two for the mask, so 10 entries give 32 slots; the index
  // only grows, never shrinks.
  const std::size_t wanted = std::bit_ceil(count * 2);
  if (wanted > m_slots.size()) grow(wanted);
}

void PositionIndex::grow(std::size_t capacity) {
  std::vector<Slot> old = std::move(m_slots);
  m_slots.assign(capacity, Slot{});
  const std::size_t mask = capacity - 1;
  // Slots are placed by their stored tag alone, so rehashing needs no access to the keys.
  for (const Slot& slot : old) {
    if (slot.position == k_empty) continue;
    std::size_t i = slot.tag & mask;
    while (m_slots[i].position != k_empty) i = (i + 1) & mask;
    m_slots[i] = slot;
  }
}

} // namespace detail

State::State(std::vector<DmarcMessages::Entry> dmarc_messages,
             std::vector<TlsRptSessions::Entry> tlsrpt_sessions,
             std::vector<TlsRptFailureSessions::Entry> tlsrpt_failure_sessions,
             std::vector<ReportsProcessed::Entry> reports_processed,
             std::vector<LastReportTimestamps::Entry> last_report_timestamp_seconds) {
  fill(m_dmarc_messages, std::move(dmarc_messages));
  fill(m_tlsrpt_sessions, std::move(tlsrpt_sessions));
  fill(m_tlsrpt_failure_sessions, std::move(tlsrpt_failure_sessions));
  fill(m_reports_processed, std::move(reports_processed));
  fill(m_last_report_timestamp_seconds, std::move(last_report_timestamp_seconds));
}

// Each overload goes through append rather than add_count, so equal samples stay as separate
// entries, as they were in the file.
void State::append_loaded(DmarcSample sample, std::uint64_t count) {
  m_dmarc_messages.append(std::move(sample), count);
}
void State::append_loaded(TlsRptSessionSample sample, std::uint64_t count) {
  m_tlsrpt_sessions.append(std::move(sample), count);
}
void State::append_loaded(TlsRptFailureSample sample, std::uint64_t count) {
  m_tlsrpt_failure_sessions.append(std::move(sample), count);
}
void State::append_loaded(ReportsProcessedSample sample, std::uint64_t count) {
  m_reports_processed.append(std::move(sample), count);
}
void State::append_loaded(std::string report_type, std::int64_t seconds) {
  m_last_report_timestamp_seconds.append(std::move(report_type), seconds);
}

void add_sample_count(State& state, DmarcSample sample, std::uint64_t n) {
  add_count(state.m_dmarc_messages, std::move(sample), n);
}
void add_sample_count(State& state, TlsRptSessionSample sample, std::uint64_t n) {
  add_count(state.m_tlsrpt_sessions, std::move(sample), n);
}
void add_sample_count(State& state, TlsRptFailureSample sample, std::uint64_t n) {
  add_count(state.m_tlsrpt_failure_sessions, std::move(sample), n);
}
void add_sample_count(State& state, ReportsProcessedSample sample) {
  add_count(state.m_reports_processed, std::move(sample), 1);
}

void note_report_timestamp(State& state, std::string_view report_type, std::int64_t seconds) {
  // Copied into a std::string because that is the list's key type and find compares against one.
  std::string key(report_type);
  const std::size_t hash = hash_key(key);
  if (auto* entry = state.m_last_report_timestamp_seconds.find(key, hash)) {
    // Keeps the larger value: with 100 stored, seconds 90 leaves 100 and seconds 120 raises it to
    // 120; a later duplicate of the same type is never touched.
    if (entry->second < seconds) entry->second = seconds;
    return;
  }
  state.m_last_report_timestamp_seconds.append_new(std::move(key), seconds, hash);
}

} // namespace vexmoor::metrics
