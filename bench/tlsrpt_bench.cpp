// Reading a large TLS report against a floor: finding every quotation mark of the same
// buffer with memchr, which any JSON reader has to get past at least.
#include "reports/tlsrpt.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A report of about `target` bytes: many policies, each with failure details, RFC 8460 keys
// that the reader skips and an undeclared nested object. Pretty-printed when `pretty`.
std::string make_report(size_t target, bool pretty) {
  // Compact output uses empty separators, so both layouts share one structure. The indents are 2,
  // 4, 6 and 8 spaces deep.
  const char* nl = pretty ? "\n" : "";
  const char* in1 = pretty ? "  " : "";
  const char* in2 = pretty ? "    " : "";
  const char* in3 = pretty ? "      " : "";
  const char* in4 = pretty ? "        " : "";
  const char* sp = pretty ? " " : "";
  std::string out;
  // The loop stops only after passing target, so the final policy overshoots. The extra 4096 bytes
  // leave room for it.
  out.reserve(target + 4096);
  // Doubled braces are literal braces in fmt.
  out += fmt::format(
      R"({{{}{}"organization-name":{}"Example Mail Provider, Inc.",{}{}"date-range":{}{{"start-datetime":"2024-05-01T00:00:00Z","end-datetime":"2024-05-01T23:59:59Z"}},{})"
      R"({}"contact-info":{}"smtp-tls-reporting@provider.example",{}{}"report-id":{}"2024-05-01T00:00:00Z_bench",{}{}"policies":{}[)",
      nl, in1, sp, nl, in1, sp, nl, in1, sp, nl, in1, sp, nl, in1, sp);
  // Whole policies are appended until the text reaches target, so the report always ends on a
  // complete policy.
  for (size_t i = 0; out.size() < target; ++i) {
    if (i > 0) out += ",";
    // The index i varies the domains, the successful count (1000 + i * 7), the failure count (i %
    // 13) and the region (i % 5).
    out += fmt::format(
        R"({}{}{{{}{}"policy":{}{{"policy-type":"sts","policy-string":["version: STSv1","mode: enforce","mx: *.mail{}.example","max_age: 604800"],)"
        R"("policy-domain":"domain{}.example","mx-host":["*.mail{}.example","mx{}.backup.example"]}},{})"
        R"({}"summary":{}{{"total-successful-session-count":{},"total-failure-session-count":{}}},{})"
        R"({}"x-vendor-extension":{}{{"region":"eu-west-{}","samples":[[1,2.5,-3e4],{{"a":null,"b":true}}],"note":"escaped \"text\" \u00e9"}},{})"
        R"({}"failure-details":{}[)",
        nl, in2, nl, in3, sp, i, i, i, i, nl, in3, sp, 1000 + i * 7, i % 13, nl, in3, sp, i % 5, nl,
        in3, sp);
    // Six failure details per policy, alternating the two result types by j % 2.
    for (size_t j = 0; j < 6; ++j) {
      if (j > 0) out += ",";
      out += fmt::format(
          R"({}{}{{"result-type":"{}","sending-mta-ip":"198.51.{}.{}","receiving-mx-hostname":"mx{}.mail{}.example",)"
          R"("receiving-mx-helo":"mx{}.mail{}.example","receiving-ip":"203.0.113.{}","failed-session-count":{},)"
          R"("additional-information":"https://reports.provider.example/info?id={}-{}","failure-reason-code":"X509_V_ERR_{}"}})",
          nl, in4, j % 2 ? "certificate-expired" : "validation-failure", i % 256, j, j, i, j, i, j,
          j + 1, i, j, 20 + j);
    }
    // Closes the failure-details array, then the policy object.
    out += fmt::format("{}{}]{}{}}}", nl, in3, nl, in2);
  }
  // Closes the policies array and the report; the trailing newline appears only when pretty.
  out += fmt::format("{}{}]{}}}{}", nl, in1, nl, nl);
  return out;
}

const std::string& report(bool pretty) {
  // 32u << 20 is 33,554,432 bytes. Both layouts are built on the first call and kept.
  static const std::string compact = make_report(32u << 20, false);
  static const std::string spaced = make_report(32u << 20, true);
  return pretty ? spaced : compact;
}

void BM_MemchrQuotes(benchmark::State& state) {
  // Arg 0 selects compact and Arg 1 pretty-printed; the reporter tells them apart by the "/1" in
  // the name.
  const bool pretty = state.range(0) != 0;
  const std::string& text = report(pretty);
  size_t quotes = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter shows one pass's count.
    quotes = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    // memchr searches only the bytes left. Stepping p past each hit counts every quotation mark
    // once, and the search ends when none remain.
    while ((p = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)))) !=
           nullptr) {
      ++quotes;
      ++p;
    }
    benchmark::DoNotOptimize(quotes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["quotes"] = static_cast<double>(quotes);
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_ParseTlsrptReport(benchmark::State& state) {
  const bool pretty = state.range(0) != 0;
  const std::string& text = report(pretty);
  size_t policies = 0;
  for (auto _ : state) {
    auto parsed = vexmoor::reports::tlsrpt::parse_tlsrpt_report(text);
    // Returning skips setting counters for a failed parse.
    if (!parsed) {
      state.SkipWithError(parsed.error().message().c_str());
      return;
    }
    policies = parsed->policies.size();
    benchmark::DoNotOptimize(parsed);
    // Freeing the report is the caller's business, not the reader's.
    state.PauseTiming();
    // Assigning an Error releases the parsed report while timing is paused.
    parsed = vexmoor::util::Error("freed");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["policies"] = static_cast<double>(policies);
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

} // namespace

BENCHMARK(BM_MemchrQuotes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseTlsrptReport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

namespace {

// Prints, after the table, the reader's throughput as a share of the floor's for each layout.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregate rows and failed runs carry no usable time.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      // CPU time: the reader runs on one thread, and a loaded machine stretches wall time.
      const double seconds = run.GetAdjustedCPUTime() / 1e3; // milliseconds per iteration
      const bool pretty = name.find("/1") != std::string::npos;
      // Decimal megabytes of the same text that run read, regenerated from the cached report.
      const double mb = static_cast<double>(report(pretty).size()) / 1e6;
      if (name.starts_with("BM_MemchrQuotes")) m_floor[pretty] = mb / seconds;
      if (name.starts_with("BM_ParseTlsrptReport")) m_reader[pretty] = mb / seconds;
    }
    // The table prints as usual; the ratios wait for Finalize.
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int pretty = 0; pretty < 2; ++pretty) {
      // A layout is skipped when either throughput is missing, for example when filtered out or
      // failed.
      if (m_floor[pretty] <= 0 || m_reader[pretty] <= 0) continue;
      // For example, a reader at 400 MB/s against a floor of 8000 MB/s prints 5.0%.
      fmt::print("{}: reader {:.0f} MB/s, memchr floor {:.0f} MB/s, ratio {:.1f}%\n",
                 pretty ? "pretty-printed" : "compact", m_reader[pretty], m_floor[pretty],
                 100 * m_reader[pretty] / m_floor[pretty]);
    }
  }

private:
  // Indexed by layout: 0 compact, 1 pretty-printed.
  double m_floor[2] = {0, 0};
  double m_reader[2] = {0, 0};
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown flags end the run with status 1 before any benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
