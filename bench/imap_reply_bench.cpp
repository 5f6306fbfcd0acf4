// Replies that are costly by their shape rather than their size: one FETCH response made of
// many tiny literals (the time per literal must not grow with their number), and replies
// without end, a line or a literal, whose peak resident memory is measured in a process of
// its own.
#include "mailbox/session.hpp"
#include "mailbox/tls_stream.hpp"
#include "self_run.hpp"
#include "support/generated_stream.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vexmoor;
using testing::GeneratedStream;

// One FETCH response whose list holds count literals of one byte each.
std::string tiny_literals_reply(std::size_t count) {
  std::string reply = "* 1 FETCH (UID 1 X (";
  for (std::size_t i = 0; i < count; ++i) reply += i + 1 < count ? "{1}\r\na " : "{1}\r\na";
  reply += "))\r\na1 OK done\r\n";
  return reply;
}

void BM_TinyLiterals(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string reply = tiny_literals_reply(count);
  for (auto _ : state) {
    mailbox::MailboxSession session(
        std::make_unique<GeneratedStream>(std::vector<GeneratedStream::Piece>{{reply}}));
    std::size_t messages = 0;
    auto fetched =
        session.uid_fetch("1", "X", [&messages](mailbox::FetchedMessage) { ++messages; });
    if (!fetched || messages != 1) state.SkipWithError("the reply was not read");
    benchmark::DoNotOptimize(messages);
  }
  // Seconds per literal, so the three sizes compare directly.
  state.counters["per_literal"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_TinyLiterals)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

constexpr std::size_t k_gib = std::size_t{1} << 30;

struct Flood {
  std::string_view name;
  std::vector<GeneratedStream::Piece> pieces;
};

std::vector<Flood> floods() {
  return {
      {"endless_line", {{"* 1 FETCH (UID 1 BODY[] ", std::numeric_limits<std::size_t>::max()}}},
      {"endless_literal", {{"* 1 FETCH (UID 1 BODY[] {1000000000000}\r\n", k_gib}}},
      {"literal_at_bound",
       {{"* 1 FETCH (UID 1 BODY[] {268435456}\r\n", std::size_t{256} << 20},
        {")\r\na1 OK done\r\n"}}},
  };
}

// In the measuring process: reads the flood through a session, then prints the peak
// resident memory in MiB and the outcome.
int measure_flood(const Flood& flood) {
  mailbox::MailboxSession session(std::make_unique<GeneratedStream>(flood.pieces));
  std::size_t body = 0;
  auto fetched = session.uid_fetch("1", "BODY.PEEK[]", [&body](mailbox::FetchedMessage m) {
    if (m.body) body = m.body->size();
  });
  const std::string outcome =
      fetched ? fmt::format("read, body of {} bytes", body) : fetched.error().message();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%f %s\n", static_cast<double>(usage.ru_maxrss) / 1024, outcome.c_str());
  return 0;
}

void BM_FloodPeakMemory(benchmark::State& bench, std::string_view name) {
  double peak_mib = -1;
  std::string outcome;
  for (auto _ : bench) {
    const auto line = vexmoor::bench::run_self("--flood-peak", name);
    int used = 0;
    if (!line || std::sscanf(line->c_str(), "%lf %n", &peak_mib, &used) != 1) {
      peak_mib = -1;
      continue;
    }
    outcome = line->substr(static_cast<std::size_t>(used));
  }
  if (peak_mib < 0) {
    bench.SkipWithError("the measuring process failed");
    return;
  }
  bench.counters["peak_RSS_MiB"] = peak_mib;
  bench.SetLabel(outcome);
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--flood-peak") {
    for (const Flood& flood : floods())
      if (flood.name == argv[2]) return measure_flood(flood);
    return 1;
  }
  // The heap is kept between iterations: on this kind of machine a page fault costs as much
  // as parsing dozens of literals, and glibc's trimming would make the measure one of the
  // kernel rather than of the reader.
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
  for (const Flood& flood : floods())
    benchmark::RegisterBenchmark(fmt::format("BM_FloodPeakMemory/{}", flood.name).c_str(),
                                 BM_FloodPeakMemory, flood.name)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
