// Parsing mails that GMime does not take at first sight: lines ahead of the first header
// field, or none at all. The cost must grow linearly with the lines however many there are.
#include "mailbox/mime.hpp"
#include "support/mail.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace vexmoor;

std::string junk_lines(benchmark::IterationCount lines) {
  std::string out;
  for (benchmark::IterationCount i = 0; i < lines; ++i) out += "junk line without a colon\r\n";
  return out;
}

void run(benchmark::State& state, const std::string& message, bool want_message) {
  for (auto _ : state) {
    auto parts = mailbox::parse_attachments(message);
    if (parts.has_value() != want_message) {
      state.SkipWithError("unexpected parse result");
      break;
    }
    benchmark::DoNotOptimize(parts);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}

void BM_LinesAheadOfTheHeader(benchmark::State& state) {
  const std::string message =
      junk_lines(state.range(0)) +
      testing::multipart_mail({{{"Content-Type: application/xml; name=r.xml"}, "<feedback/>"}});
  run(state, message, true);
}
BENCHMARK(BM_LinesAheadOfTheHeader)->RangeMultiplier(4)->Range(1 << 8, 1 << 18)->Complexity();

void BM_NoHeaderFieldAtAll(benchmark::State& state) {
  run(state, junk_lines(state.range(0)), false);
}
BENCHMARK(BM_NoHeaderFieldAtAll)->RangeMultiplier(4)->Range(1 << 8, 1 << 18)->Complexity();

} // namespace

BENCHMARK_MAIN();
