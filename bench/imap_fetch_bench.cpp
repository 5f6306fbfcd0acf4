// Reading one large UID FETCH reply through the session's reader and parser.

#include "mailbox/session.hpp"
#include "mailbox/tls_stream.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Hands out the reply in pieces the size of full TLS records.
class ReplyStream final : public vexmoor::mailbox::ByteStream {
public:
  // Keeps only a reference to the reply, so the string must outlive the stream; BM_UidFetch builds
  // it once before its loop and each session reads it from the start.
  explicit ReplyStream(const std::string& reply) : m_reply(reply) {}
  vexmoor::util::Result<std::size_t> read_some(std::span<char> buffer) override {
    // n is the smallest of the caller's room, what is left of the reply and 16,384 bytes; once
    // m_at reaches the end, n is 0 and the read returns 0.
    const std::size_t n = std::min({buffer.size(), m_reply.size() - m_at, std::size_t{16384}});
    std::memcpy(buffer.data(), m_reply.data() + m_at, n);
    m_at += n;
    return n;
  }
  vexmoor::util::Result<void> write_all(std::string_view) override { return {}; }

private:
  const std::string& m_reply;
  std::size_t m_at = 0;
};

std::string fetch_reply(int messages, std::size_t message_size) {
  std::string body;
  while (body.size() < message_size)
    body += "Content-Line: 0123456789abcdefghijklmnopqrstuvwxyz\r\n";
  // The 52-byte line is repeated past the size and then cut, so a body may end in the middle of a
  // line.
  body.resize(message_size);
  std::string reply;
  for (int i = 1; i <= messages; ++i)
    reply += fmt::format("* {} FETCH (UID {} RFC822 {{{}}}\r\n{} FLAGS (\\Seen))\r\n", i, i + 100,
                         body.size(), body);
  reply += "a1 OK Fetch completed\r\n";
  return reply;
}

void BM_UidFetch(benchmark::State& state) {
  const std::string reply =
      fetch_reply(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    // A fresh session and stream each iteration, so every pass reads the whole reply from offset
    // 0.
    vexmoor::mailbox::MailboxSession session(std::make_unique<ReplyStream>(reply));
    std::size_t bytes = 0;
    auto fetched = session.uid_fetch("1:*", "RFC822", [&bytes](vexmoor::mailbox::FetchedMessage m) {
      if (m.body) bytes += m.body->size();
    });
    if (!fetched) state.SkipWithError(fetched.error().message().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  // Counts the whole reply, FETCH framing and final OK line included, not just the bodies.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(reply.size()));
}
// 2,000 messages of 32 KiB add up to 62.5 MiB against one 64 MiB message, so the two runs compare
// many literals with one at about the same volume.
BENCHMARK(BM_UidFetch)->Args({1, 64 << 20})->Args({2000, 32 << 10})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
