// Server replies as a hostile or broken IMAP server could send them, read two ways: response
// by response through the parser and a string-backed source that hands lines out in pieces,
// and as a whole session through the session's own buffered reader.

#include "mailbox/imap.hpp"
#include "mailbox/session.hpp"
#include "mailbox/tls_stream.hpp"
#include "support/string_source.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace {

namespace imap = vexmoor::mailbox::imap;

class ScriptedStream final : public vexmoor::mailbox::ByteStream {
public:
  ScriptedStream(std::string_view input, std::size_t chunk) : m_input(input), m_chunk(chunk) {}

  vexmoor::util::Result<std::size_t> read_some(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), m_input.size(), m_chunk});
    std::memcpy(buffer.data(), m_input.data(), n);
    m_input.remove_prefix(n);
    return n;
  }
  vexmoor::util::Result<void> write_all(std::string_view) override { return {}; }

private:
  std::string_view m_input;
  std::size_t m_chunk;
};

// Every response of input in turn, each handed to what the session does with one.
void read_responses(std::string_view input, std::size_t piece, std::size_t keep) {
  vexmoor::testing::StringSource source(input, piece, keep);
  while (!source.rest().empty()) {
    auto got = vexmoor::testing::next_response(source);
    if (got.state != imap::ParseOutcome::State::Complete) return;
    imap::Response& response = got.response;
    if (response.kind == imap::Response::Kind::Tagged) (void)imap::check_completion(response, "a1");
    (void)imap::check_select_data(response);
    std::vector<std::uint32_t> uids;
    (void)imap::add_search_uids(response, uids);
    (void)imap::fetched_message(response);
  }
}

void run_session(std::string_view input, std::size_t chunk) {
  vexmoor::mailbox::MailboxSession session(std::make_unique<ScriptedStream>(input, chunk));
  if (!session.read_greeting()) return;
  if (!session.login("user", "pass")) return;
  if (!session.select("INBOX")) return;
  auto uids = session.uid_search("UNSEEN");
  if (!uids) return;
  auto fetched = session.uid_fetch("1,2", "RFC822", [](vexmoor::mailbox::FetchedMessage) {});
  if (!fetched) return;
  if (!session.uid_store("1,2", "+FLAGS (\\Seen)")) return;
  (void)session.logout();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte decides how the bytes are split into reads, and whether the responses
  // read one by one keep only small literals.
  const std::size_t chunk = 1 + data[0] % 64 * 131;
  const std::size_t keep = data[0] & 0x80 ? 8 : std::numeric_limits<std::size_t>::max();
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  read_responses(input, chunk, keep);
  run_session(input, chunk);
  return 0;
}
