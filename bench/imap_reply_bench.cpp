// Replies that are costly by their shape rather than their size: one FETCH response made of
// many tiny literals (the time per literal must not grow with their number), and replies
// without end, a line or a literal, or made of millions of small values, whose peak resident
// memory is measured in a process of its own.
#include "mailbox/retrieval.hpp"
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
#include <functional>
#include <limits>
#include <memory>
#include <new>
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

// A server's side written on the fly by next, which appends the next bytes to its argument
// and returns false once there are none, so that a reply of millions of values costs no
// memory of its own.
class WrittenStream final : public mailbox::ByteStream {
public:
  explicit WrittenStream(std::function<bool(std::string&)> next) : m_next(std::move(next)) {}

  util::Result<std::size_t> read_some(std::span<char> buffer) override {
    while (m_at == m_chunk.size()) {
      m_chunk.clear();
      m_at = 0;
      if (!m_next(m_chunk)) return std::size_t{0};
    }
    const std::size_t n = std::min(buffer.size(), m_chunk.size() - m_at);
    std::memcpy(buffer.data(), m_chunk.data() + m_at, n);
    m_at += n;
    return n;
  }
  util::Result<void> write_all(std::string_view) override { return {}; }

private:
  std::function<bool(std::string&)> m_next;
  std::string m_chunk;
  std::size_t m_at = 0;
};

// head, then unit count times, then tail.
std::unique_ptr<mailbox::ByteStream> repeated(std::string head, std::string unit, std::size_t count,
                                              std::string tail) {
  constexpr std::size_t k_per_chunk = 8192;
  std::size_t step = 0;
  return std::make_unique<WrittenStream>([=](std::string& out) mutable {
    if (step == 0) out = head;
    else if (step <= count) {
      const std::size_t n = std::min(k_per_chunk, count - (step - 1));
      for (std::size_t i = 0; i < n; ++i) out += unit;
      step += n - 1;
    } else if (step == count + 1) {
      out = tail;
    } else {
      return false;
    }
    ++step;
    return true;
  });
}

constexpr std::uint32_t k_search_uids = 2'000'000;

// A cycle's replies for a folder of k_search_uids unseen messages, every other UID: the
// SEARCH naming them all, a FETCH of two small messages and the STORE.
std::unique_ptr<mailbox::ByteStream> large_search_cycle() {
  std::uint32_t next_uid = 1;
  int step = 0;
  return std::make_unique<WrittenStream>([=](std::string& out) mutable {
    switch (step) {
    case 0: out = "* SEARCH"; break;
    case 1:
      for (int i = 0; i < 4096 && next_uid < 2 * k_search_uids; ++i, next_uid += 2)
        fmt::format_to(std::back_inserter(out), " {}", next_uid);
      if (next_uid < 2 * k_search_uids) return true;
      out += "\r\na1 OK Search completed\r\n"
             "* 1 FETCH (UID 1 BODY[] {18}\r\nSubject: x\r\n\r\nhi\r\n)\r\n"
             "* 2 FETCH (UID 3 BODY[] {18}\r\nSubject: y\r\n\r\nho\r\n)\r\n"
             "a2 OK Fetch completed\r\na3 OK Store completed\r\n";
      break;
    default: return false;
    }
    ++step;
    return true;
  });
}

struct Flood {
  std::string_view name;
  std::function<std::unique_ptr<mailbox::ByteStream>()> stream;
  enum class Run { Fetch, Cycle } run = Run::Fetch;
};

std::unique_ptr<mailbox::ByteStream> generated(std::vector<GeneratedStream::Piece> pieces) {
  return std::make_unique<GeneratedStream>(std::move(pieces));
}

std::vector<Flood> floods() {
  return {
      {"endless_line",
       [] {
         return generated({{"* 1 FETCH (UID 1 BODY[] ", std::numeric_limits<std::size_t>::max()}});
       }},
      {"endless_literal",
       [] {
         return generated({{"* 1 FETCH (UID 1 BODY[] {1000000000000}\r\n", k_gib}});
       }},
      {"literal_at_bound",
       [] {
         return generated({{"* 1 FETCH (UID 1 BODY[] {402653184}\r\n", std::size_t{384} << 20},
                           {")\r\na1 OK done\r\n"}});
       }},
      // 30 million atoms on one line of 60 MB, after the body.
      {"atoms_after_body",
       [] {
         return repeated("* 1 FETCH (UID 1 BODY[] {2}\r\nhi", " X", 30'000'000,
                         ")\r\na1 OK done\r\n");
       }},
      // 4 million empty literals, each with an atom before it.
      {"empty_literals",
       [] {
         return repeated("* 1 FETCH (UID 1 BODY[] \"hi\"", " X {0}\r\n", 4'000'000,
                         ")\r\na1 OK done\r\n");
       }},
      {"search_2m_uids_cycle", large_search_cycle, Flood::Run::Cycle},
  };
}

// The outcome of reading the flood: its fetch, or a whole cycle of search, fetch and store.
std::string read_flood(const Flood& flood) {
  mailbox::MailboxSession session(flood.stream());
  if (flood.run == Flood::Run::Cycle) {
    std::size_t attachments = 0;
    auto unseen = mailbox::fetch_report_attachments(
        session, [&attachments](reports::ReportAttachment) { ++attachments; });
    if (!unseen) return unseen.error().message();
    auto seen = mailbox::mark_seen(session, *unseen);
    if (!seen) return seen.error().message();
    return fmt::format("cycle done, {} bytes of UID set", unseen->uid_set.size());
  }
  std::size_t body = 0;
  auto fetched = session.uid_fetch("1", "BODY.PEEK[]", [&body](mailbox::FetchedMessage m) {
    if (m.body) body = m.body->size();
  });
  return fetched ? fmt::format("read, body of {} bytes", body) : fetched.error().message();
}

// In the measuring process, whose address space is capped at 1.5 GiB as a small service's
// might be: reads the flood, then prints the peak resident memory in MiB and the outcome.
int measure_flood(const Flood& flood) {
  const rlimit cap{3 * k_gib / 2, 3 * k_gib / 2};
  ::setrlimit(RLIMIT_AS, &cap);
  std::string outcome;
  try {
    outcome = read_flood(flood);
  } catch (const std::bad_alloc&) {
    outcome = "out of memory";
  }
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
