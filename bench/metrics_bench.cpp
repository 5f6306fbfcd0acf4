// Report application and rendering against large states.
#include "metrics/apply.hpp"
#include "metrics/report_time.hpp"
#include "metrics/state.hpp"
#include "metrics/textfile.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vexmoor;
using metrics::DmarcSample;
using metrics::State;

// Both the number of records in the generated report and the number of samples BM_AddSampleCount
// applies.
constexpr int k_report_records = 100000;
// 2024-01-31T23:59:59Z: the generated report's date.
constexpr std::int64_t k_report_end = 1706745599;

std::string ipv4(std::uint32_t n) {
  return fmt::format("{}.{}.{}.{}", 10 + (n >> 24) % 200, (n >> 16) & 255, (n >> 8) & 255, n & 255);
}

// n entries spread over a year of dates, 50 domains and many sources, in shuffled order,
// none of them dated like the generated report.
std::vector<metrics::DmarcMessages::Entry> dmarc_entries(std::size_t n) {
  static constexpr const char* k_results[] = {"pass", "fail", "softfail", "neutral"};
  // A fixed seed makes the base identical for every argument and every run.
  std::mt19937_64 rng(42);
  std::vector<metrics::DmarcMessages::Entry> entries;
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = rng();
    // Day i % 365 counted from 1672531200, so the dates span one year and repeat every 365
    // entries.
    const std::int64_t day = 1672531200 + static_cast<std::int64_t>(i % 365) * 86400;
    // Bits of r pick the domain (r % 50), quarantine for a third of entries, DKIM from pass or
    // fail only and SPF from all four results; the count r % 1000 can be 0.
    entries.push_back(
        {DmarcSample{metrics::dmarc_report_date(day), fmt::format("domain{}.example.com", r % 50),
                     ipv4(static_cast<std::uint32_t>(i)), (r >> 8) % 3 == 0 ? "quarantine" : "none",
                     k_results[(r >> 12) % 2], k_results[(r >> 16) % 4]},
         r % 1000});
  }
  return entries;
}

// A state as loading a state file builds it: all lists at once (with room to grow), or one
// entry at a time (the vector and the index grow by doubling, so an update may have to move
// the whole list once).
State loaded_state(std::vector<metrics::DmarcMessages::Entry> entries, bool one_by_one = false) {
  // The bulk path hands all entries to the constructor together with the same "dmarc" pair that
  // the one-by-one path appends last.
  if (!one_by_one) return State(std::move(entries), {}, {}, {}, {{"dmarc", 1672531200}});
  State state;
  for (auto& [sample, count] : entries) state.append_loaded(std::move(sample), count);
  state.append_loaded(std::string("dmarc"), std::int64_t{1672531200});
  return state;
}

State state_with_dmarc_entries(std::size_t n) { return loaded_state(dmarc_entries(n)); }

std::string dmarc_report_xml(int records) {
  // The range covers one day: begin is 86,399 seconds before k_report_end.
  std::string xml = fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<feedback>
  <report_metadata>
    <org_name>example.net</org_name>
    <email>noreply-dmarc@example.net</email>
    <report_id>1234567890</report_id>
    <date_range><begin>{}</begin><end>{}</end></date_range>
  </report_metadata>
  <policy_published>
    <domain>domain7.example.com</domain><adkim>r</adkim><aspf>r</aspf><p>none</p>
    <sp>none</sp><pct>100</pct>
  </policy_published>
)",
                                k_report_end - 86399, k_report_end);
  // Sources are ipv4(i * 7919), which stays distinct for each i below 100,000, so no record
  // repeats another or a base entry; counts run from 1 to 17 and every third record fails SPF.
  for (int i = 0; i < records; ++i) {
    xml += fmt::format(R"(  <record>
    <row>
      <source_ip>{}</source_ip>
      <count>{}</count>
      <policy_evaluated>
        <disposition>none</disposition><dkim>pass</dkim><spf>{}</spf>
      </policy_evaluated>
    </row>
    <identifiers><header_from>domain7.example.com</header_from></identifiers>
    <auth_results><dkim><domain>domain7.example.com</domain><result>pass</result></dkim>
      <spf><domain>domain7.example.com</domain><result>pass</result></spf></auth_results>
  </record>
)",
                       ipv4(static_cast<std::uint32_t>(i) * 7919u), i % 17 + 1,
                       i % 3 == 0 ? "fail" : "pass");
  }
  xml += "</feedback>\n";
  return xml;
}

// apply_report end to end: UTF-8 check, XML reading and 100,000 updates, each a new entry.
void BM_ApplyDmarcReport(benchmark::State& bench) {
  // Built once outside the timing; loaded_state takes its entries by value, so each iteration
  // starts from its own copy.
  const auto base = dmarc_entries(static_cast<std::size_t>(bench.range(0)));
  const reports::ReportAttachment report{"report.xml", dmarc_report_xml(k_report_records),
                                         reports::ReportKind::Dmarc};
  for (auto _ : bench) {
    bench.PauseTiming();
    State state = loaded_state(base, bench.range(1) != 0);
    bench.ResumeTiming();
    auto applied = metrics::apply_report(state, report);
    if (!applied) {
      // Only the last message of the error chain is reported.
      bench.SkipWithError(applied.error().chain().back().c_str());
      break;
    }
    benchmark::DoNotOptimize(state);
    bench.PauseTiming();
    { State drop = std::move(state); }
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * k_report_records);
}
// Four runs: 10,000 or 1,000,000 existing entries, each built in bulk or one at a time.
BENCHMARK(BM_ApplyDmarcReport)
    ->ArgsProduct({{10000, 1000000}, {0, 1}})
    ->ArgNames({"existing", "one_by_one"})
    ->Unit(benchmark::kMillisecond);

// The counter updates alone: 100,000 samples, half new and half already present.
void BM_AddSampleCount(benchmark::State& bench) {
  const auto existing = static_cast<std::size_t>(bench.range(0));
  const auto base = dmarc_entries(existing);
  std::vector<DmarcSample> samples;
  for (int i = 0; i < k_report_records; ++i) {
    if (i % 2 == 0) {
      // Even samples copy base entries chosen by stepping 7919; for example, i = 2 with 10,000
      // existing picks 15,838 % 10,000 = 5,838, so some entries are hit more than once.
      samples.push_back(base[static_cast<std::size_t>(i) * 7919 % existing].first);
    } else {
      // Odd samples are dated after every base entry and have distinct sources, so each one is
      // new.
      samples.push_back(DmarcSample{"2024-01-31", "domain7.example.com",
                                    ipv4(static_cast<std::uint32_t>(i) * 7919u), "none", "pass",
                                    "pass"});
    }
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    State state = loaded_state(base, bench.range(1) != 0);
    // Copied while paused, because add_sample_count receives each sample by move and empties the
    // batch.
    std::vector<DmarcSample> batch = samples;
    bench.ResumeTiming();
    for (auto& sample : batch) metrics::add_sample_count(state, std::move(sample), 3);
    benchmark::DoNotOptimize(state);
    bench.PauseTiming();
    { State drop = std::move(state); }
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * k_report_records);
}
BENCHMARK(BM_AddSampleCount)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
    ->ArgNames({"existing", "one_by_one"})
    ->Unit(benchmark::kMillisecond);

void BM_RenderTextfile(benchmark::State& bench) {
  const State state = state_with_dmarc_entries(static_cast<std::size_t>(bench.range(0)));
  std::size_t bytes = 0;
  for (auto _ : bench) {
    // Each iteration renders the whole state; only the last size is kept for the MB counter.
    std::string text = metrics::render_textfile(state);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  bench.counters["MB"] = static_cast<double>(bytes) / 1e6;
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}
BENCHMARK(BM_RenderTextfile)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Label by label, as rendering orders entries.
bool labels_before(const DmarcSample& a, const DmarcSample& b) {
  // The first label that differs decides the order; if all are equal the result is false, so the
  // stable sorts keep the loaded order for ties.
  for (const auto& label : DmarcSample::k_labels) {
    if (const auto order = a.*label.member <=> b.*label.member; order != 0) return order < 0;
  }
  return false;
}

// Baseline: a stable sort of a copy of the entries by their labels, nothing else.
void BM_SortEntriesCopy(benchmark::State& bench) {
  const State state = state_with_dmarc_entries(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    // Copying the whole vector, strings included, is timed along with the sort.
    auto copy = state.dmarc_messages();
    std::stable_sort(copy.begin(), copy.end(),
                     [](const auto& a, const auto& b) { return labels_before(a.first, b.first); });
    benchmark::DoNotOptimize(copy);
  }
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}
BENCHMARK(BM_SortEntriesCopy)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Baseline: a stable sort of pointers to the entries, as rendering does.
void BM_SortEntryPointers(benchmark::State& bench) {
  const State state = state_with_dmarc_entries(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    // Only pointers are moved, but every comparison reads through them, and building the vector is
    // timed too.
    std::vector<const metrics::DmarcMessages::Entry*> sorted;
    sorted.reserve(state.dmarc_messages().size());
    for (const auto& entry : state.dmarc_messages()) sorted.push_back(&entry);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
      return labels_before(a->first, b->first);
    });
    benchmark::DoNotOptimize(sorted);
  }
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}
BENCHMARK(BM_SortEntryPointers)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

// Runs every benchmark registered above with the library's default reporter.
BENCHMARK_MAIN();
