#include "mailbox/session.hpp"

#include "mailbox/imap.hpp"
#include "mailbox/roots.hpp"
#include "mailbox/tcp.hpp"
#include "mailbox/tls_stream.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

namespace vexmoor::mailbox {

namespace {

constexpr std::size_t k_buffer_size = 8192;
// A reply buffer grown beyond this by a large message is released rather than reused.
constexpr std::size_t k_kept_buffer = std::size_t{1} << 20;

using DataHandler = std::function<util::Result<void>(imap::Response&&)>;

util::Error connection_lost() { return util::Error("Connection Lost"); }

// An 8192-byte read buffer over the stream.
class Reader {
public:
  explicit Reader(ByteStream& stream) : m_stream(stream), m_buf(k_buffer_size) {}

  // Appends the bytes up to and including the next line feed; returns how many were
  // appended, fewer (or 0) only when the stream ended first.
  util::Result<std::size_t> read_line(std::string& out) {
    std::size_t appended = 0;
    for (;;) {
      if (m_begin == m_end) {
        auto filled = fill();
        if (!filled) return std::move(filled).error();
        if (!*filled) return appended;
      }
      const char* from = m_buf.data() + m_begin;
      const void* lf = std::memchr(from, '\n', m_end - m_begin);
      const std::size_t take =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1 : m_end - m_begin;
      out.append(from, take);
      m_begin += take;
      appended += take;
      if (lf) return appended;
    }
  }

  // Appends exactly n bytes; "Connection Lost" when the stream ends first.
  util::Result<void> read_exact(std::string& out, std::size_t n) {
    while (n > 0) {
      if (m_begin == m_end) {
        auto filled = fill();
        if (!filled) return std::move(filled).error();
        if (!*filled) return connection_lost();
      }
      const std::size_t take = std::min(n, m_end - m_begin);
      out.append(m_buf.data() + m_begin, take);
      m_begin += take;
      n -= take;
    }
    return {};
  }

private:
  util::Result<bool> fill() {
    auto got = m_stream.read_some(std::span<char>(m_buf.data(), m_buf.size()));
    if (!got) return std::move(got).error();
    m_begin = 0;
    m_end = *got;
    return m_end > 0;
  }

  ByteStream& m_stream;
  std::vector<char> m_buf;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
};

// The error with every occurrence of the quoted password in its texts masked.
util::Error redact(util::Error error, std::string_view quoted) {
  constexpr std::string_view mask = "\"***\"";
  std::vector<std::string> texts = error.chain();
  bool changed = false;
  for (std::string& text : texts) {
    for (std::size_t at = text.find(quoted); at != std::string::npos;
         at = text.find(quoted, at + mask.size())) {
      text.replace(at, quoted.size(), mask);
      changed = true;
    }
  }
  if (!changed) return error;
  util::Error masked(texts.back());
  for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it) masked = util::fail(std::move(masked), *it);
  return masked;
}

} // namespace

struct MailboxSession::Impl {
  explicit Impl(std::unique_ptr<ByteStream> s) : stream(std::move(s)), reader(*stream) {}

  // Sends one command and reads its reply to the tagged end; the untagged responses.
  util::Result<std::vector<imap::Response>> run(std::string_view text) {
    std::vector<imap::Response> data;
    auto done = run(text, [&data](imap::Response&& response) -> util::Result<void> {
      data.push_back(std::move(response));
      return {};
    });
    if (!done) return std::move(done).error();
    return data;
  }

  // Sends one command and reads its reply to the tagged end, handing each untagged response
  // to on_data as soon as it is complete; only one response is held at a time. Once on_data
  // fails, the rest of the reply is read and dropped, and a failed completion wins over
  // on_data's error.
  util::Result<void> run(std::string_view text, const DataHandler& on_data) {
    ++tag;
    const std::string tag_text = imap::tag_for(tag);
    // Written whole and flushed at once; never pipelined.
    auto sent = stream->write_all(imap::command_line(tag_text, text));
    if (!sent) return std::move(sent).error();
    return read_reply(tag_text, on_data);
  }

  util::Result<void> read_reply(std::string_view tag_text, const DataHandler& on_data) {
    std::optional<util::Error> rejected;
    std::string buf;
    for (;;) {
      auto got = reader.read_line(buf);
      if (!got) return std::move(got).error();
      if (*got == 0) return connection_lost();
      imap::ParseOutcome outcome = imap::parse_response(buf, 0);
      if (outcome.state == imap::ParseOutcome::State::Invalid)
        return imap::unparsable_response_error();
      if (outcome.state == imap::ParseOutcome::State::Incomplete) {
        // A literal is read in one go, then the line that follows it.
        if (outcome.literal_end > buf.size()) {
          auto read = reader.read_exact(buf, outcome.literal_end - buf.size());
          if (!read) return std::move(read).error();
        }
        continue;
      }
      if (outcome.response.kind == imap::Response::Kind::Tagged) {
        auto done = imap::check_completion(outcome.response, tag_text);
        if (!done) return std::move(done).error();
        if (rejected) return std::move(*rejected);
        return {};
      }
      // A response ends with its line, so the buffer holds nothing more. A message's bytes
      // are not kept while it is handled: the next one starts in a fresh buffer.
      if (buf.capacity() > k_kept_buffer) std::string().swap(buf);
      else buf.clear();
      if (rejected) continue;
      if (auto handled = on_data(std::move(outcome.response)); !handled)
        rejected = std::move(handled).error();
    }
  }

  std::unique_ptr<ByteStream> stream;
  Reader reader;
  std::uint32_t tag = 0;
  bool greeting_read = false;
};

MailboxSession::MailboxSession(std::unique_ptr<ByteStream> stream)
    : m_impl(std::make_unique<Impl>(std::move(stream))) {}
MailboxSession::MailboxSession(MailboxSession&&) noexcept = default;
MailboxSession& MailboxSession::operator=(MailboxSession&&) noexcept = default;
MailboxSession::~MailboxSession() = default;

std::uint32_t MailboxSession::tag_counter() const { return m_impl->tag; }

util::Result<void> MailboxSession::read_greeting() {
  if (m_impl->greeting_read) return {};
  std::string line;
  auto got = m_impl->reader.read_line(line);
  if (!got) return std::move(got).error();
  if (*got == 0) return connection_lost();
  m_impl->greeting_read = true;
  return {};
}

util::Result<void> MailboxSession::login(std::string_view username, std::string_view password) {
  auto user = imap::quote(username, "username", "LOGIN");
  if (!user) return std::move(user).error();
  auto pass = imap::quote(password, "password", "LOGIN");
  if (!pass) return std::move(pass).error();
  auto reply = m_impl->run(fmt::format("LOGIN {} {}", *user, *pass));
  if (!reply) {
    // A server may echo our LOGIN line in its complaint. Only the password as it went out,
    // quoted, is masked (as the reply text shows it: made valid UTF-8): masking the bare
    // value would change the server's own words and tell by its place which word it is.
    return redact(std::move(reply).error(), util::to_utf8_lossy(*pass));
  }
  return {};
}

util::Result<void> MailboxSession::select(std::string_view folder) {
  auto mailbox = imap::quote(folder, "mailbox", "SELECT");
  if (!mailbox) return std::move(mailbox).error();
  auto reply = m_impl->run(fmt::format("SELECT {}", *mailbox));
  if (!reply) return std::move(reply).error();
  return imap::check_select_data(*reply);
}

util::Result<std::vector<std::uint32_t>> MailboxSession::uid_search(std::string_view criterion) {
  std::vector<std::uint32_t> uids;
  auto done = m_impl->run(fmt::format("UID SEARCH {}", criterion),
                          [&uids](imap::Response&& response) {
                            return imap::add_search_uids(response, uids);
                          });
  if (!done) return std::move(done).error();
  // Sorted, not hashed: a reply naming every message of a large folder stays four bytes a UID.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

util::Result<void> MailboxSession::uid_fetch(std::string_view uid_set, std::string_view item,
                                             const MessageHandler& on_message) {
  return m_impl->run(fmt::format("UID FETCH {} {}", uid_set, item),
                     [&on_message](imap::Response&& response) -> util::Result<void> {
                       auto message = imap::fetched_message(response);
                       if (!message) return std::move(message).error();
                       if (*message) on_message(std::move(**message));
                       return {};
                     });
}

util::Result<void> MailboxSession::uid_store(std::string_view uid_set, std::string_view change) {
  // One FETCH response a flagged message comes back: checked as they arrive, not held.
  return m_impl->run(fmt::format("UID STORE {} {}", uid_set, change),
                     [](imap::Response&& response) { return imap::check_store_data(response); });
}

util::Result<void> MailboxSession::logout() {
  auto reply = m_impl->run("LOGOUT");
  if (!reply) return std::move(reply).error();
  return {};
}

util::Result<MailboxSession> connect_mailbox(const MailboxSettings& settings,
                                             const ConnectOptions& options) {
  auto socket = connect_tcp(settings.host, settings.port, options.inactivity_limit);
  if (!socket) {
    return util::fail(std::move(socket).error(),
                      fmt::format("opening TCP connection to {}:{}", settings.host, settings.port));
  }
  auto roots = load_native_roots();
  if (!roots) return util::fail(std::move(roots).error(), "loading native root certificates");
  auto stream = connect_tls(*roots, settings.host, std::move(*socket), options.inactivity_limit);
  if (!stream) {
    return util::fail(std::move(stream).error(), "establishing TLS connection to IMAP server");
  }
  MailboxSession session(std::move(*stream));
  if (auto greeting = session.read_greeting(); !greeting)
    return util::fail(std::move(greeting).error(), "reading IMAP greeting");
  if (auto login = session.login(settings.username, settings.password); !login)
    return util::fail(std::move(login).error(), "logging in to IMAP server");
  if (auto selected = session.select(settings.folder); !selected) {
    return util::fail(std::move(selected).error(),
                      fmt::format("selecting mailbox folder {}", settings.folder));
  }
  return session;
}

} // namespace vexmoor::mailbox
