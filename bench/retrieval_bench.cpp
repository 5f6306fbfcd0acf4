// One cycle's fetch and flagging of 2,000 report mails (gzip attachments of a few KB) from
// an IMAP server over TLS on loopback, each report unpacked and dropped as it arrives: mails
// per second, and the peak memory the cycle adds on top of what it started with, against
// the bytes fetched.
#include "mailbox/retrieval.hpp"
#include "mailbox/session.hpp"
#include "mailbox/tls_stream.hpp"
#include "support/archives.hpp"
#include "support/dmarc_xml.hpp"
#include "support/mail.hpp"
#include "support/support.hpp"
#include "support/test_pki.hpp"
#include "support/tls_script_server.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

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
  testing::DmarcReportXml report;
  report.declaration = true;
  report.org_name = "example.net";
  report.report_id = hex(24);
  report.begin = 1700000000;
  report.end = 1700086399;
  report.domain = "example.org";
  report.policy = "reject";
  for (int r = 0; r < 30; ++r) {
    // One draw after the other, so that the report does not depend on the compiler.
    const std::string net = hex(4), subnet = hex(4), host = hex(4);
    const auto count = random() % 5000;
    const std::string from = hex(12), signer = hex(16), selector = hex(8), bounce = hex(16);
    auto& record =
        report.records.emplace_back(fmt::format("2001:db8:{}:{}::{}", net, subnet, host), count);
    record.spf = "fail";
    record.header_from = from + ".example.org";
    record.auth_results = fmt::format(
        "<dkim><domain>{}.example</domain><selector>{}</selector><result>pass</result></dkim>"
        "<spf><domain>{}.example</domain><result>fail</result></spf>",
        signer, selector, bounce);
  }
  return testing::dmarc_xml(report);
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
    box.fetch_reply +=
        fmt::format("* {} FETCH (UID {} BODY[] {{{}}}\r\n", i + 1, i + 1, mail.size());
    box.fetch_reply += mail;
    box.fetch_reply += ")\r\n";
  }
  return box;
}

// Plays one session: SEARCH finds every mail, FETCH sends them all, STORE says OK.
void play_session(testing::ScriptConnection& server, const Mailbox& box) {
  server.send("* OK ready\r\n");
  while (true) {
    std::string line = server.read_line();
    if (line.empty()) return;
    const std::string tag = line.substr(0, line.find(' '));
    const std::string command = line.substr(tag.size() + 1);
    if (command.starts_with("UID SEARCH")) {
      std::string reply = "* SEARCH";
      for (int i = 1; i <= k_mails; ++i) reply += fmt::format(" {}", i);
      server.send(reply + "\r\n" + tag + " OK done\r\n");
    } else if (command.starts_with("UID FETCH")) {
      server.send(box.fetch_reply);
      server.send(tag + " OK done\r\n");
    } else if (command.starts_with("UID STORE")) {
      server.send(tag + " OK done\r\n");
      server.read_until_closed();
      return;
    } else {
      server.send(tag + " OK done\r\n");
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
  testing::TempDir dir;
  testing::TestCa ca;
  ca.write_cert(dir / "ca.pem");
  const auto cert = ca.issue_server(dir.path(), "server", {}, {"127.0.0.1"});
  testing::ScopedEnv roots("SSL_CERT_FILE", (dir / "ca.pem").string());
  testing::ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);

  double peak_extra_kib = 0;
  size_t reports = 0;
  size_t unpacked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TlsScriptServer server(cert.cert, cert.key);
    server.serve([&](testing::ScriptConnection& connection) { play_session(connection, box); });
    auto session = mailbox::connect_mailbox({.host = "127.0.0.1",
                                             .port = server.port(),
                                             .username = "u",
                                             .password = "p",
                                             .folder = "INBOX"});
    if (!session) {
      state.SkipWithError(session.error().message().c_str());
      break;
    }
    // Peak resident memory is reset to the current level, so the high-water mark below is
    // what this cycle adds.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    state.ResumeTiming();
    {
      reports = 0;
      unpacked = 0;
      auto unseen = mailbox::fetch_report_attachments(*session, [&](reports::ReportAttachment a) {
        ++reports;
        unpacked += a.data.size();
      });
      if (!unseen || reports != static_cast<size_t>(k_mails) ||
          !mailbox::mark_seen(*session, *unseen)) {
        state.SkipWithError("fetch failed");
        break;
      }
      peak_extra_kib = std::max(peak_extra_kib, static_cast<double>(status_kib("VmHWM:") - before));
    }
    state.PauseTiming();
    { auto dropped = std::move(*session); }
    server.received();
    state.ResumeTiming();
  }
  state.counters["mails/s"] = benchmark::Counter(static_cast<double>(k_mails),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["fetched_MiB"] = static_cast<double>(box.bytes_fetched) / (1 << 20);
  state.counters["peak_extra_MiB"] = peak_extra_kib / 1024;
  state.counters["peak_per_fetched"] =
      peak_extra_kib * 1024 / static_cast<double>(box.bytes_fetched);
  // The reports themselves stay in memory until the cycle ends; the rest is overhead.
  state.counters["overhead_per_fetched"] = (peak_extra_kib * 1024 - static_cast<double>(unpacked)) /
                                           static_cast<double>(box.bytes_fetched);
  state.counters["unpacked_MiB"] = static_cast<double>(unpacked) / (1 << 20);
  state.counters["reports"] = static_cast<double>(reports);
}
BENCHMARK(BM_FetchCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
