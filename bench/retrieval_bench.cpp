// One cycle's fetch of 2,000 report mails (gzip attachments of a few KB) from an IMAP
// server on loopback TCP: mails per second, and the peak memory the cycle adds on top of
// what it started with, against the bytes fetched.
#include "mailbox/retrieval.hpp"
#include "mailbox/session.hpp"
#include "mailbox/tls_stream.hpp"
#include "support/archives.hpp"
#include "support/mail.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace vexmoor;

constexpr int k_mails = 2000;

// A report of about 12 KB whose addresses and names vary as real ones do, so that its gzip
// form is a few KB.
std::string dmarc_report(int i) {
  std::mt19937 random(static_cast<unsigned>(i));
  auto hex = [&](int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out.push_back("0123456789abcdef"[random() % 16]);
    return out;
  };
  std::string xml = fmt::format(
      "<?xml version=\"1.0\"?><feedback><report_metadata><org_name>example.net</org_name>"
      "<report_id>{}</report_id><date_range><begin>1700000000</begin><end>1700086399</end>"
      "</date_range></report_metadata><policy_published><domain>example.org</domain>"
      "<p>reject</p></policy_published>",
      hex(24));
  for (int r = 0; r < 30; ++r)
    xml += fmt::format("<record><row><source_ip>2001:db8:{}:{}::{}</source_ip><count>{}</count>"
                       "<policy_evaluated><disposition>none</disposition><dkim>pass</dkim>"
                       "<spf>fail</spf></policy_evaluated></row><identifiers><header_from>"
                       "{}.example.org</header_from></identifiers><auth_results><dkim><domain>"
                       "{}.example</domain><selector>{}</selector><result>pass</result></dkim>"
                       "<spf><domain>{}.example</domain><result>fail</result></spf></auth_results>"
                       "</record>",
                       hex(4), hex(4), hex(4), random() % 5000, hex(12), hex(16), hex(8), hex(16));
  return xml + "</feedback>";
}

// The untagged FETCH responses of all mails, as the server sends them.
struct Mailbox {
  std::string fetch_reply;
  size_t bytes_fetched = 0;
};

Mailbox make_mailbox() {
  Mailbox box;
  for (int i = 0; i < k_mails; ++i) {
    const std::string mail = testing::report_mail(
        fmt::format("example.net!example.org!1700000000!1700086399!{}.xml.gz", i),
        "application/gzip", testing::make_gzip(dmarc_report(i)));
    box.bytes_fetched += mail.size();
    box.fetch_reply += fmt::format("* {} FETCH (UID {} RFC822 {{{}}}\r\n", i + 1, i + 1, mail.size());
    box.fetch_reply += mail;
    box.fetch_reply += ")\r\n";
  }
  return box;
}

class FdStream : public mailbox::ByteStream {
public:
  explicit FdStream(int fd) : m_fd(fd) {}
  ~FdStream() override { ::close(m_fd); }
  util::Result<std::size_t> read_some(std::span<char> buffer) override {
    const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
    if (n < 0) return util::os_error(errno);
    return static_cast<std::size_t>(n);
  }
  util::Result<void> write_all(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(m_fd, data.data(), data.size());
      if (n < 0) return util::os_error(errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

private:
  int m_fd;
};

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Answers one session: SEARCH finds every mail, FETCH sends them all, STORE says OK.
void serve(int listener, const Mailbox& box) {
  const int fd = ::accept(listener, nullptr, nullptr);
  std::string in;
  char buffer[4096];
  while (true) {
    size_t end;
    while ((end = in.find("\r\n")) == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buffer, static_cast<size_t>(n));
    }
    const std::string line = in.substr(0, end);
    in.erase(0, end + 2);
    const std::string tag = line.substr(0, line.find(' '));
    const std::string command = line.substr(tag.size() + 1);
    if (command.starts_with("UID SEARCH")) {
      std::string reply = "* SEARCH";
      for (int i = 1; i <= k_mails; ++i) reply += fmt::format(" {}", i);
      write_all(fd, reply + "\r\n" + tag + " OK done\r\n");
    } else if (command.starts_with("UID FETCH")) {
      write_all(fd, box.fetch_reply);
      write_all(fd, tag + " OK done\r\n");
    } else {
      write_all(fd, tag + " OK done\r\n");
    }
  }
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

void BM_FetchCycle(benchmark::State& state) {
  const Mailbox box = make_mailbox();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 4);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  double peak_extra_kib = 0;
  size_t reports = 0;
  size_t unpacked = 0;
  for (auto _ : state) {
    std::thread server(serve, listener, std::cref(box));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    mailbox::MailboxSession session(std::make_unique<FdStream>(fd));

    // Peak resident memory is reset to the current level, so the high-water mark below is
    // what this cycle adds.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    {
      auto found = mailbox::fetch_report_attachments(session);
      if (!found || found->size() != static_cast<size_t>(k_mails)) {
        state.SkipWithError("fetch failed");
        break;
      }
      reports = found->size();
      unpacked = 0;
      for (const auto& report : *found) unpacked += report.data.size();
      peak_extra_kib = std::max(peak_extra_kib, static_cast<double>(status_kib("VmHWM:") - before));
    }
    session = mailbox::MailboxSession(std::make_unique<FdStream>(::socket(AF_INET, SOCK_STREAM, 0)));
    server.join();
  }
  ::close(listener);
  state.counters["mails/s"] =
      benchmark::Counter(static_cast<double>(k_mails), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["fetched_MiB"] = static_cast<double>(box.bytes_fetched) / (1 << 20);
  state.counters["peak_extra_MiB"] = peak_extra_kib / 1024;
  state.counters["peak_per_fetched"] = peak_extra_kib * 1024 / static_cast<double>(box.bytes_fetched);
  state.counters["unpacked_MiB"] = static_cast<double>(unpacked) / (1 << 20);
  state.counters["reports"] = static_cast<double>(reports);
}
BENCHMARK(BM_FetchCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
