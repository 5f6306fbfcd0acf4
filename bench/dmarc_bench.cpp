// Reads a generated aggregate report of some tens of MB, and scans the same buffer for "<"
// with memchr as the floor that no XML reader can beat. The closing lines give the
// reader's throughput as a share of that floor and its peak heap use.
#include "reports/dmarc.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

namespace {

// Heap bytes in use and their high-water mark, counted by the operators below (the
// benchmark runs on one thread).
std::size_t g_heap_now = 0;
std::size_t g_heap_peak = 0;

} // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  void* block = std::malloc(size);
  if (!block) throw std::bad_alloc();
  g_heap_now += malloc_usable_size(block);
  g_heap_peak = std::max(g_heap_peak, g_heap_now);
  return block;
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (!p) return;
  g_heap_now -= malloc_usable_size(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// A report as the big mail providers write them: pretty-printed, one record per sending
// address, each with identifiers and the authentication results that the reader skips.
std::string generate_report(std::size_t target_bytes) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
      "<feedback>\n"
      "  <version>1.0</version>\n"
      "  <report_metadata>\n"
      "    <org_name>google.com</org_name>\n"
      "    <email>noreply-dmarc-support@google.com</email>\n"
      "    <extra_contact_info>https://support.google.com/a/answer/2466580</extra_contact_info>\n"
      "    <report_id>5717107811868587391</report_id>\n"
      "    <date_range>\n      <begin>1700000000</begin>\n      <end>1700086399</end>\n"
      "    </date_range>\n"
      "  </report_metadata>\n"
      "  <policy_published>\n    <domain>example.com</domain>\n    <adkim>r</adkim>\n"
      "    <aspf>r</aspf>\n    <p>reject</p>\n    <sp>reject</sp>\n    <pct>100</pct>\n"
      "    <np>reject</np>\n  </policy_published>\n";
  text.reserve(target_bytes + 4096);
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  static constexpr const char* k_results[] = {"pass", "fail", "none", "softfail"};
  while (text.size() < target_bytes) {
    const std::uint32_t r = next();
    const char* dkim = k_results[r & 1];
    const char* spf = k_results[(r >> 1) & 3];
    fmt::format_to(std::back_inserter(text),
                   "  <record>\n"
                   "    <row>\n"
                   "      <source_ip>{}.{}.{}.{}</source_ip>\n"
                   "      <count>{}</count>\n"
                   "      <policy_evaluated>\n"
                   "        <disposition>{}</disposition>\n"
                   "        <dkim>{}</dkim>\n"
                   "        <spf>{}</spf>\n"
                   "      </policy_evaluated>\n"
                   "    </row>\n"
                   "    <identifiers>\n"
                   "      <header_from>example.com</header_from>\n"
                   "    </identifiers>\n"
                   "    <auth_results>\n"
                   "      <dkim>\n"
                   "        <domain>mail{}.example.com</domain>\n"
                   "        <selector>s{}</selector>\n"
                   "        <result>{}</result>\n"
                   "      </dkim>\n"
                   "      <spf>\n"
                   "        <domain>bounce.example.com</domain>\n"
                   "        <scope>mfrom</scope>\n"
                   "        <result>{}</result>\n"
                   "      </spf>\n"
                   "    </auth_results>\n"
                   "  </record>\n",
                   (r >> 24) & 0xFF, (r >> 16) & 0xFF, (r >> 8) & 0xFF, r & 0xFF, 1 + (r % 500),
                   dkim[0] == 'p' ? "none" : "reject", dkim, spf[0] == 'p' ? "pass" : "fail", r % 7,
                   r % 3, dkim, spf);
  }
  text += "</feedback>\n";
  return text;
}

const std::string& report_text() {
  static const std::string text = generate_report(48u << 20);
  return text;
}

void BM_MemchrFloor(benchmark::State& state) {
  const std::string& text = report_text();
  for (auto _ : state) {
    std::size_t count = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p))))) {
      ++count;
      ++p;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemchrFloor)->Unit(benchmark::kMillisecond);

void BM_ParseDmarcReport(benchmark::State& state) {
  const std::string& text = report_text();
  std::size_t records = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_heap_now;
    g_heap_peak = before;
    auto report = vexmoor::reports::dmarc::parse_dmarc_report(text);
    if (!report) {
      state.SkipWithError(report.error().message().c_str());
      return;
    }
    records = report->record.size();
    peak = std::max(peak, g_heap_peak - before);
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["records"] = static_cast<double>(records);
  state.counters["document_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  // The document itself plus everything the reader held at its peak, records included.
  state.counters["peak_over_document"] =
      static_cast<double>(text.size() + peak) / static_cast<double>(text.size());
}
BENCHMARK(BM_ParseDmarcReport)->Unit(benchmark::kMillisecond);

// An element the reader does not know, nested a million levels deep: passing over it holds
// nothing but the stack of open elements, whose size the peak heap use shows.
void BM_SkipDeepNesting(benchmark::State& state) {
  constexpr std::size_t k_depth = 1'000'000;
  std::string text = "<feedback>";
  for (std::size_t i = 0; i < k_depth; ++i) text += "<x>";
  for (std::size_t i = 0; i < k_depth; ++i) text += "</x>";
  text += "</feedback>";
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_heap_now;
    g_heap_peak = before;
    // Refused for its missing fields, once the nesting has been passed over.
    auto report = vexmoor::reports::dmarc::parse_dmarc_report(text);
    peak = std::max(peak, g_heap_peak - before);
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["document_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_SkipDeepNesting)->Unit(benchmark::kMillisecond);

// Prints the usual table, then the reader's share of the memchr floor.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) m_rates[run.benchmark_name()] = rate->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto floor = m_rates.find("BM_MemchrFloor");
    const auto reader = m_rates.find("BM_ParseDmarcReport");
    if (floor == m_rates.end() || reader == m_rates.end() || floor->second <= 0) return;
    std::printf("memchr floor: %.0f MB/s\nreader: %.0f MB/s\nreader / floor: %.1f%%\n",
                floor->second / 1e6, reader->second / 1e6, 100.0 * reader->second / floor->second);
  }

private:
  std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
