// Server replies of a whole session, read through the session's own buffered reader and
// response parser, as a hostile or broken IMAP server could send them.

#include "mailbox/session.hpp"
#include "mailbox/tls_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte decides how the bytes are split into reads.
  const std::size_t chunk = 1 + data[0] % 64 * 131;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  vexmoor::mailbox::MailboxSession session(std::make_unique<ScriptedStream>(input, chunk));
  if (!session.read_greeting()) return 0;
  if (!session.login("user", "pass")) return 0;
  if (!session.select("INBOX")) return 0;
  auto uids = session.uid_search("UNSEEN");
  if (!uids) return 0;
  auto fetched = session.uid_fetch("1,2", "RFC822", [](vexmoor::mailbox::FetchedMessage) {});
  if (!fetched) return 0;
  if (!session.uid_store("1,2", "+FLAGS (\\Seen)")) return 0;
  (void)session.logout();
  return 0;
}
