#include "mailbox/session.hpp"

#include "mailbox/imap.hpp"
#include "mailbox/roots.hpp"
#include "mailbox/tcp.hpp"
#include "mailbox/tls_stream.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

namespace vexmoor::mailbox {

namespace {

constexpr std::size_t k_buffer_size = 8192;
// A line buffer grown beyond this is released rather than reused.
constexpr std::size_t k_kept_buffer = std::size_t{1} << 20;
// The longest line, outside literals, that a response may hold. What one response costs
// beyond its kept literal is bounded by it: the line itself (one quoted string taken from it
// at most as long again), lists nested at most 64 deep, and for SEARCH four bytes a UID;
// values that nobody reads are checked and dropped as they are read, not kept.
constexpr std::size_t k_max_line = std::size_t{64} << 20;
// A larger literal cannot carry a report: it is read past, not kept.
// 384 MiB: one attachment at the 256 MiB unpacked bound, base64 with CRLF (~367 MB), + headers.
constexpr std::size_t k_max_literal = std::size_t{384} << 20;

using DataHandler = std::function<util::Result<void>(imap::Response&&)>;

// What a reply's untagged responses are to the command: data to parse, or to read past.
enum class Untagged { Parse, Skip };

util::Error connection_lost() { return util::Error("Connection Lost"); }

// An 8192-byte read buffer over the stream.
class Reader {
public:
  explicit Reader(ByteStream& stream) : m_stream(stream), m_buf(k_buffer_size) {}

  // Appends the bytes up to and including the next line feed; returns how many were
  // appended, fewer (or 0) only when the stream ended first. A line whose bytes before its
  // CR LF exceed k_max_line fails as soon as that is certain.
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
      // Room for the CR and LF beyond the longest line allowed.
      if (appended + take > k_max_line + 1 &&
          (!lf || line_length(out, appended, from, take) > k_max_line))
        return util::Error(fmt::format("IMAP response line exceeds {} bytes", k_max_line));
      out.append(from, take);
      m_begin += take;
      appended += take;
      if (lf) return appended;
    }
  }

  // Sets out to exactly n bytes, allocated once and read straight into; "Connection Lost"
  // when the stream ends first.
  util::Result<void> read_exact(std::string& out, std::size_t n) {
    std::optional<util::Error> failed;
    out.resize_and_overwrite(n, [&](char* data, std::size_t) noexcept {
      std::size_t got = std::min(n, m_end - m_begin);
      std::memcpy(data, m_buf.data() + m_begin, got);
      m_begin += got;
      while (got < n) {
        // Large rests bypass the buffer; small ones fill it, so the bytes after stay there.
        if (n - got >= m_buf.size()) {
          auto read = m_stream.read_some(std::span<char>(data + got, n - got));
          if (!read || *read == 0) {
            failed = read ? connection_lost() : std::move(read).error();
            break;
          }
          got += *read;
          continue;
        }
        auto filled = fill();
        if (!filled || !*filled) {
          failed = filled ? connection_lost() : std::move(filled).error();
          break;
        }
        const std::size_t take = std::min(n - got, m_end - m_begin);
        std::memcpy(data + got, m_buf.data() + m_begin, take);
        m_begin += take;
        got += take;
      }
      return got;
    });
    if (failed) return std::move(*failed);
    return {};
  }

  // Reads past n bytes without keeping them; "Connection Lost" when the stream ends first.
  util::Result<void> skip(std::size_t n) {
    while (n > 0) {
      if (m_begin == m_end) {
        auto filled = fill();
        if (!filled) return std::move(filled).error();
        if (!*filled) return connection_lost();
      }
      const std::size_t take = std::min(n, m_end - m_begin);
      m_begin += take;
      n -= take;
    }
    return {};
  }

private:
  // The length without its line end of the line whose last piece, from, is being appended.
  static std::size_t line_length(const std::string& out, std::size_t appended, const char* from,
                                 std::size_t take) {
    std::size_t length = appended + take - 1;
    const char before_lf = take >= 2 ? from[take - 2] : (appended > 0 ? out.back() : '\0');
    if (length > 0 && before_lf == '\r') --length;
    return length;
  }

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
  for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it)
    masked = util::fail(std::move(masked), *it);
  return masked;
}

// The lines and literals of one response, read from the stream as the parser reaches them.
class StreamSource final : public imap::ResponseSource {
public:
  explicit StreamSource(Reader& reader) : m_reader(reader) {}

  bool read_line(std::string& line) override {
    auto got = m_reader.read_line(line);
    if (!got) m_error = std::move(got).error();
    return got && *got > 0;
  }

  Literal read_literal(std::size_t n, std::string& text) override {
    if (n > k_max_literal) return skip_literal(n) ? Literal::Skipped : Literal::Unread;
    return keep(m_reader.read_exact(text, n)) ? Literal::Kept : Literal::Unread;
  }

  bool skip_literal(std::size_t n) override {
    if (n > k_max_literal) {
      util::log_event(util::LogLevel::Warn, k_log_target, "skipping oversized literal",
                      {{"size", fmt::format("{}", n)}});
    }
    return keep(m_reader.skip(n));
  }

  // Why the source ran dry: the stream's error, or the end of the stream.
  util::Error error() && { return m_error ? std::move(*m_error) : connection_lost(); }

private:
  bool keep(util::Result<void> done) {
    if (!done) m_error = std::move(done).error();
    return static_cast<bool>(done);
  }

  Reader& m_reader;
  std::optional<util::Error> m_error;
};

} // namespace

struct MailboxSession::Impl {
  explicit Impl(std::unique_ptr<ByteStream> s) : stream(std::move(s)), reader(*stream) {}

  // Sends one command and reads its reply to the tagged end, dropping its untagged responses.
  util::Result<void> run(std::string_view text) {
    return run(text, [](imap::Response&&) -> util::Result<void> { return {}; });
  }

  // Sends one command and reads its reply to the tagged end, handing each untagged response
  // to on_data as soon as it is complete; only one response is held at a time. Once on_data
  // fails, the rest of the reply is read and dropped, and a failed completion wins over
  // on_data's error.
  // With Untagged::Skip, untagged responses are not parsed but read past by their line and
  // literal framing, whatever they hold, and on_data never sees them.
  util::Result<void> run(std::string_view text, const DataHandler& on_data,
                         Untagged untagged = Untagged::Parse) {
    ++tag;
    const std::string tag_text = imap::tag_for(tag);
    // Written whole and flushed at once; never pipelined.
    auto sent = stream->write_all(imap::command_line(tag_text, text));
    if (!sent) return std::move(sent).error();
    return read_reply(tag_text, on_data, untagged);
  }

  util::Result<void> read_reply(std::string_view tag_text, const DataHandler& on_data,
                                Untagged untagged) {
    std::optional<util::Error> rejected;
    std::string line;
    for (;;) {
      // A long line skipped before does not keep its buffer for the rest of the reply.
      if (line.capacity() > k_kept_buffer) std::string().swap(line);
      else line.clear();
      auto got = reader.read_line(line);
      if (!got) return std::move(got).error();
      if (*got == 0) return connection_lost();
      if (untagged == Untagged::Skip && line.front() == '*') {
        if (auto skipped = skip_response(line); !skipped) return skipped;
        continue;
      }
      StreamSource source(reader);
      imap::ParseOutcome outcome = imap::read_response(std::move(line), source);
      line = std::string();
      if (outcome.state == imap::ParseOutcome::State::Invalid)
        return imap::unparsable_response_error();
      if (outcome.state == imap::ParseOutcome::State::Incomplete) return std::move(source).error();
      if (outcome.response.kind == imap::Response::Kind::Tagged) {
        auto done = imap::check_completion(outcome.response, tag_text);
        if (!done) return std::move(done).error();
        if (rejected) return std::move(*rejected);
        return {};
      }
      if (rejected) continue;
      if (auto handled = on_data(std::move(outcome.response)); !handled)
        rejected = std::move(handled).error();
    }
  }

  // Reads past the rest of the response whose first line is line: each literal it announces
  // and the line after it, keeping no literal byte. A status response's text may end in what
  // looks like a literal's length; it is text all the same, and the response this one line.
  util::Result<void> skip_response(std::string& line) {
    if (imap::is_status_line(line)) return {};
    for (;;) {
      auto literal = imap::announced_literal(line);
      if (!literal) return std::move(literal).error();
      if (!*literal) return {};
      if (auto skipped = reader.skip(**literal); !skipped) return skipped;
      line.clear();
      auto got = reader.read_line(line);
      if (!got) return std::move(got).error();
      if (*got == 0) return connection_lost();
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
  return m_impl->run(fmt::format("SELECT {}", *mailbox),
                     [](imap::Response&& response) { return imap::check_select_data(response); });
}

util::Result<std::vector<std::uint32_t>> MailboxSession::uid_search(std::string_view criterion) {
  std::vector<std::uint32_t> uids;
  auto done =
      m_impl->run(fmt::format("UID SEARCH {}", criterion), [&uids](imap::Response&& response) {
        return imap::add_search_uids(response, uids);
      });
  if (!done) return std::move(done).error();
  return imap::ascending_unique(std::move(uids));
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
  // The tagged status alone decides: the flags are set once the server says OK, whatever
  // untagged data (the new flags, news, or something this client cannot read) comes with it.
  // Only a continuation, which no STORE asks for, reaches the handler.
  return m_impl->run(
      fmt::format("UID STORE {} {}", uid_set, change),
      [](imap::Response&& response) -> util::Result<void> {
        return imap::unexpected_response(response);
      },
      Untagged::Skip);
}

util::Result<void> MailboxSession::logout() { return m_impl->run("LOGOUT"); }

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
