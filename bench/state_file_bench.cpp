// Saving and loading a state of 1,000,000 DMARC entries (plus a few of every other list).
// Throughput is in bytes of state file per second; the load's peak memory is reported as
// counters (extra resident memory at its highest, against the file's size).
#include "metrics/state_file.hpp"

#include "support/support.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#endif

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace vexmoor::metrics;

// Number of DMARC entries make_state appends. Every throughput here scales with the state built
// from it.
constexpr std::size_t k_entries = 1'000'000;

// Each DMARC field is derived from the index i. For example, i = 56001 gives day 2, domain mail0,
// host 1, and (56001 % 5 != 0) the IPv4 source 198.19.0.1.
State make_state() {
  static const char* const dispositions[] = {"none", "quarantine", "reject"};
  static const char* const results[] = {"pass", "fail"};
  State state;
  for (std::size_t i = 0; i < k_entries; ++i) {
    // Day runs through 1..28, so every date is a valid May date. The domain changes every 28
    // entries and repeats after 56000. The host steps once per 56000 entries, so it runs 0..17
    // over the million.
    const std::size_t day = i % 28 + 1;
    const std::size_t domain = i / 28 % 2000;
    const std::size_t host = i / 56000;
    // Every fifth source is IPv6, as in real reports.
    std::string source =
        i % 5 == 0 ? fmt::format("2001:db8:{:x}::{:x}", host, i % 56000)
                   : fmt::format("198.{}.{}.{}", 18 + host % 2, host / 2 % 256, i % 56000 % 250);
    // The last argument, i * 7 + 1, differs for every entry and is never zero. Dispositions cycle
    // every 3 entries, and the two results flip every 3 and every 7 entries, so the combinations
    // vary.
    state.append_loaded(DmarcSample{fmt::format("2024-05-{:02}", day),
                                    fmt::format("mail{}.example.org", domain), std::move(source),
                                    dispositions[i % 3], results[i / 3 % 2], results[i / 7 % 2]},
                        i * 7 + 1);
  }
  // Each of the 100 rounds adds one TLS-RPT session, one TLS-RPT failure and one processed-report
  // sample. The organisation name carries quotation marks that the JSON rendering has to escape.
  for (std::size_t i = 0; i < 100; ++i) {
    add_sample_count(state,
                     TlsRptSessionSample{"2024-05-01", fmt::format("mx{}.example", i),
                                         i % 2 ? "success" : "failure"},
                     i);
    add_sample_count(
        state,
        TlsRptFailureSample{"2024-05-01", fmt::format("mx{}.example", i), "certificate-expired"},
        i);
    add_sample_count(state,
                     ReportsProcessedSample{"2024-05-01", "dmarc", fmt::format("Org \"{}\"", i)});
  }
  note_report_timestamp(state, "dmarc", 1714607999);
  note_report_timestamp(state, "tlsrpt", 1714521600);
  return state;
}

// Built once, on the first call. Each benchmark calls this before its timed loop, so building the
// million entries is never timed.
const State& big_state() {
  static const State state = make_state();
  return state;
}

// The rendered document is the parse input and the byte count behind the save and load
// throughputs.
const std::string& big_document() {
  static const std::string doc = render_state_json(big_state());
  return doc;
}

// One temporary directory, held in a static for the whole run.
const std::filesystem::path& scratch_dir() {
  static vexmoor::testing::TempDir dir;
  return dir.path();
}

// The state file on disk, written once.
const std::filesystem::path& big_file() {
  // Aborts if saving fails, since both load benchmarks need this file.
  static const std::filesystem::path path = [] {
    const auto p = scratch_dir() / "metrics.state.json";
    if (!save_state(big_state(), p)) std::abort();
    return p;
  }();
  return path;
}

// Finds the line starting with "field:" and parses the kB number after it. std::stol skips the
// leading spaces and stops at " kB", so "VmRSS:   12345 kB" gives 12345. Returns -1 when the field
// is absent.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

void BM_RenderState(benchmark::State& bench) {
  const State& state = big_state();
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string doc = render_state_json(state);
    // Summing the real document sizes makes the throughput bytes of rendered text.
    bytes += doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_SaveState(benchmark::State& bench) {
  const State& state = big_state();
  const auto path = scratch_dir() / "saved.state.json";
  for (auto _ : bench) {
    if (!save_state(state, path)) bench.SkipWithError("save failed");
  }
  // Each iteration counts as one rendered document's size.
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * big_document().size()));
}

void BM_ParseState(benchmark::State& bench) {
  const std::string& doc = big_document();
  for (auto _ : bench) {
    auto state = parse_state_json(doc);
    if (!state) bench.SkipWithError(state.error().message().c_str());
    benchmark::DoNotOptimize(state);
    // Freeing the state belongs to the end of a poll cycle, not to reading it.
    bench.PauseTiming();
    state = State();
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * doc.size()));
}

void BM_LoadState(benchmark::State& bench) {
  const auto& path = big_file();
  for (auto _ : bench) {
    auto state = load_state(path);
    if (!state) bench.SkipWithError(state.error().message().c_str());
    benchmark::DoNotOptimize(state);
    bench.PauseTiming();
    // As in BM_ParseState, the loaded state is released while the clock is paused.
    state = State();
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * big_document().size()));
}

// The highest resident memory of a process that only loads the file, less what it held
// before: run apart, so that memory freed by other benchmarks cannot be reused unseen.
double load_peak_mib(const std::filesystem::path& path) {
  // VmRSS is the resident memory now and VmHWM the highest so far. For example, 10,000 kB before
  // and a 410,000 kB peak give 400,000 / 1024 ≈ 390.6 MiB.
  const long before = status_kib("VmRSS");
  auto state = load_state(path);
  // -1 signals a failed load; the parent reads it as a negative peak.
  if (!state) return -1;
  benchmark::DoNotOptimize(state);
  return static_cast<double>(status_kib("VmHWM") - before) / 1024;
}

void BM_LoadStatePeakMemory(benchmark::State& bench) {
  const auto& path = big_file();
  const double file_mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  double peak_mib = -1;
  for (auto _ : bench) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    // The child is this executable with --load-peak and the path, both quoted. main recognises
    // this exact three-argument form.
    const std::string command = fmt::format("'{}' --load-peak '{}'", self.string(), path.string());
    std::FILE* child = ::popen(command.c_str(), "r");
    // A child that cannot start or prints no number leaves -1.
    if (child == nullptr || std::fscanf(child, "%lf", &peak_mib) != 1) peak_mib = -1;
    if (child != nullptr) ::pclose(child);
  }
  // A negative peak covers all three failures: spawning, reading the output, and loading in the
  // child.
  if (peak_mib < 0) {
    bench.SkipWithError("the measuring process failed");
    return;
  }
  bench.counters["file_MiB"] = file_mib;
  bench.counters["peak_MiB"] = peak_mib;
  // For example, a 390.6 MiB peak for a 100 MiB file gives 3.9.
  bench.counters["peak_per_file"] = peak_mib / file_mib;
}

#if __has_include(<nlohmann/json.hpp>)
// For comparison: a general-purpose JSON library reading the same document into its tree,
// and writing that tree back with the same indentation.
void BM_GeneralLibraryParse(benchmark::State& bench) {
  const std::string& doc = big_document();
  for (auto _ : bench) {
    auto tree = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(tree);
    bench.PauseTiming();
    // Assigning null drops the parsed tree while timing is paused.
    tree = nullptr;
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * doc.size()));
}

void BM_GeneralLibraryDump(benchmark::State& bench) {
  // Parsed once, outside the loop, so only dump(2) is timed.
  const auto tree = nlohmann::json::parse(big_document());
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string doc = tree.dump(2);
    bytes += doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_GeneralLibraryParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GeneralLibraryDump)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK(BM_RenderState)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveState)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseState)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadState)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each iteration spawns a whole process, so one run is enough.
BENCHMARK(BM_LoadStatePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  // The measuring mode prints only the peak and returns before benchmark::Initialize. The parent's
  // fscanf therefore sees that number first.
  if (argc == 3 && std::string_view(argv[1]) == "--load-peak") {
    std::printf("%f\n", load_peak_mib(argv[2]));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
