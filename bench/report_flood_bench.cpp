// Small gzip attachments that unpack to the largest text allowed, made of the shortest
// pieces a reader keeps something for: TLS-RPT failure details in array form, empty policy
// strings, minimal DMARC records, and elements nested inside an element the DMARC reader
// skips, left open or closed. Each is decoded and applied alone in a process of its own,
// and the highest resident memory of that process is reported with what became of the
// attachment.
#include "metrics/apply.hpp"
#include "metrics/state.hpp"
#include "reports/attachment.hpp"
#include "reports/dmarc.hpp"
#include "reports/tlsrpt.hpp"
#include "self_run.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

using namespace vexmoor;

struct Flood {
  std::string_view name; // names the flood to the measuring process
  std::string_view filename;
  std::string head;
  std::string_view entry; // repeated, joined by separator
  std::string_view separator;
  std::string_view closing; // repeated as often as entry, after the entries
  std::string_view tail;
  std::size_t entry_bytes; // what a reader keeps for each entry besides its text; 0: not told
};

const std::string k_tlsrpt_head =
    R"({"organization-name":"o","date-range":["","2024-01-31T23:59:59Z"],"report-id":"r",)";

const std::string k_dmarc_head =
    "<feedback><report_metadata><org_name>o</org_name><email>e</email><report_id>r"
    "</report_id><date_range><begin>0</begin><end>1706745599</end></date_range>"
    "</report_metadata><policy_published><domain>d</domain><p>none</p></policy_published>";

const Flood k_floods[] = {
    {"tlsrpt_failure_details", "flood.json.gz",
     k_tlsrpt_head + R"("policies":[[["sts",[],"d"],[0,0],[)", R"(["",null,null,null,0])", ",", "",
     "]]]}", sizeof(reports::tlsrpt::FailureDetail)},
    {"tlsrpt_policy_strings", "flood.json.gz", k_tlsrpt_head + R"("policies":[[["sts",[)", R"("")",
     ",", "", R"(],"d"],[0,0]]]})", sizeof(std::string)},
    {"dmarc_records", "flood.xml.gz", k_dmarc_head,
     "<record><row><count>1</count><policy_evaluated><disposition/><dkim/><spf/>"
     "</policy_evaluated></row></record>",
     "", "", "</feedback>", sizeof(reports::dmarc::Record)},
    // <x> is no field of the report, so all inside it is skipped.
    {"dmarc_skipped_open_elements", "flood.xml.gz", k_dmarc_head + "<x>", "<a>", "", "", "", 0},
    {"dmarc_skipped_closed_elements", "flood.xml.gz", k_dmarc_head + "<x>", "<a>", "", "</a>",
     "</x></feedback>", 0},
};

// As many entries as the bound on unpacked text lets through.
std::size_t entry_count(const Flood& flood) {
  const std::size_t room =
      reports::k_max_unpacked_size - flood.head.size() - flood.tail.size() + flood.separator.size();
  return room / (flood.entry.size() + flood.separator.size() + flood.closing.size());
}

// The flood's gzip member, compressed piece by piece so that its text is never held whole.
std::string make_gzip(const Flood& flood) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out;
  std::string chunk;
  char buffer[1 << 16];
  const auto feed = [&](int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_in = static_cast<uInt>(chunk.size());
    int rc = Z_OK;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      rc = deflate(&zs, flush);
      out.append(buffer, sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    chunk.clear();
  };
  const std::size_t n = entry_count(flood);
  chunk = flood.head;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) chunk += flood.separator;
    chunk += flood.entry;
    if (chunk.size() >= (1 << 20)) feed(Z_NO_FLUSH);
  }
  for (std::size_t i = 0; i < n && !flood.closing.empty(); ++i) {
    chunk += flood.closing;
    if (chunk.size() >= (1 << 20)) feed(Z_NO_FLUSH);
  }
  chunk += flood.tail;
  feed(Z_FINISH);
  deflateEnd(&zs);
  return out;
}

// In the measuring process: decodes and applies the flood, then prints the process's peak
// resident memory in MiB, the seconds taken, the attachment's size and the outcome (the
// innermost cause of a refusal).
int measure_flood(const Flood& flood) {
  const std::string gzip = make_gzip(flood);
  const auto start = std::chrono::steady_clock::now();
  std::string outcome = "applied";
  auto decoded = reports::decode_attachment(flood.filename, "", gzip);
  if (!decoded) {
    outcome = decoded.error().causes().empty() ? decoded.error().message()
                                               : decoded.error().causes().back();
  } else {
    metrics::State state;
    auto applied = metrics::apply_report(state, *decoded);
    if (!applied) outcome = applied.error().causes().back();
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%f %f %zu %s\n", static_cast<double>(usage.ru_maxrss) / 1024, seconds.count(),
              gzip.size(), outcome.c_str());
  return 0;
}

void BM_FloodPeakMemory(benchmark::State& bench, const Flood& flood) {
  double peak_mib = -1;
  double seconds = 0;
  std::size_t gzip_bytes = 0;
  std::string outcome;
  for (auto _ : bench) {
    const auto line = vexmoor::bench::run_self("--flood-peak", flood.name);
    int used = 0;
    if (!line || std::sscanf(line->c_str(), "%lf %lf %zu %n", &peak_mib, &seconds, &gzip_bytes,
                             &used) != 3) {
      peak_mib = -1;
      continue;
    }
    outcome = line->substr(static_cast<std::size_t>(used));
  }
  if (peak_mib < 0) {
    bench.SkipWithError("the measuring process failed");
    return;
  }
  bench.counters["gzip_KB"] = static_cast<double>(gzip_bytes) / 1e3;
  bench.counters["entries_M"] = static_cast<double>(entry_count(flood)) / 1e6;
  bench.counters["peak_RSS_MiB"] = peak_mib;
  bench.counters["seconds"] = seconds;
  if (flood.entry_bytes > 0)
    bench.counters["sizeof_entry"] = static_cast<double>(flood.entry_bytes);
  bench.SetLabel(outcome);
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--flood-peak") {
    for (const Flood& flood : k_floods)
      if (flood.name == argv[2]) return measure_flood(flood);
    return 1;
  }
  for (const Flood& flood : k_floods)
    benchmark::RegisterBenchmark(fmt::format("BM_FloodPeakMemory/{}", flood.name).c_str(),
                                 BM_FloodPeakMemory, flood)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
