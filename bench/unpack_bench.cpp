// Unpacking one report attachment: gunzip and the first zip entry, for a large DMARC report
// (14 MB of XML, as a big mailbox provider sends for a busy domain) and one of 30 records.
// Throughput is in bytes of unpacked document per second.
#include "large_dmarc_report.hpp"
#include "reports/attachment.hpp"
#include "reports/unpack.hpp"
#include "support/archives.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using namespace vexmoor;

constexpr int k_large_records = 21000; // 13.9 MB
constexpr int k_small_records = 30;

template <typename Unpack>
void run(benchmark::State& state, const std::string& packed, std::size_t unpacked_size,
         Unpack unpack) {
  for (auto _ : state) {
    auto data = unpack(packed, reports::k_max_unpacked_size);
    if (!data || data->size() != unpacked_size) {
      state.SkipWithError("unpacking failed");
      break;
    }
    benchmark::DoNotOptimize(data->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(unpacked_size));
  state.counters["packed_KiB"] = static_cast<double>(packed.size()) / 1024.0;
  state.counters["unpacked_MiB"] = static_cast<double>(unpacked_size) / (1024.0 * 1024.0);
}

void BM_Gunzip(benchmark::State& state) {
  const std::string xml = bench::large_dmarc_report(0, static_cast<int>(state.range(0)));
  run(state, testing::make_gzip(xml), xml.size(), reports::gunzip);
}

void BM_UnzipFirstEntry(benchmark::State& state) {
  const std::string xml = bench::large_dmarc_report(0, static_cast<int>(state.range(0)));
  run(state, testing::make_zip({{"report.xml", xml}}), xml.size(), reports::unzip_first_entry);
}

BENCHMARK(BM_Gunzip)->Arg(k_large_records)->Arg(k_small_records)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnzipFirstEntry)
    ->Arg(k_large_records)
    ->Arg(k_small_records)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
