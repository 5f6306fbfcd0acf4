// The real binary with --once against a private Dovecot, then promtool and node_exporter
// reading what it wrote.
#include "metrics/state_file.hpp"

#include "support/child_process.hpp"
#include "support/dovecot.hpp"
#include "support/mail.hpp"
#include "support/promtool.hpp"
#include "support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace vexmoor::main {
namespace {

using ::testing::HasSubstr;
using vexmoor::testing::ChildProcess;
using vexmoor::testing::corpus_dir;
using vexmoor::testing::DovecotServer;
using vexmoor::testing::ProcessResult;
using vexmoor::testing::promtool_available;
using vexmoor::testing::promtool_check;
using vexmoor::testing::read_bytes;
using vexmoor::testing::run_process;
using vexmoor::testing::TempDir;
using vexmoor::testing::write_bytes;

// Fixed install path; the node exporter test skips when this file is not executable.
constexpr const char* k_node_exporter = "/usr/bin/prometheus-node-exporter";

// Child processes get only this environment: colour off, a fixed PATH, and the sanitizer option
// variables copied through when the test itself has them set.
std::vector<std::string> base_environment() {
  std::vector<std::string> env = {"NO_COLOR=1", "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Runs `vexmoor --once` against dovecot, writing into dir.
ProcessResult run_once(const DovecotServer& dovecot, const TempDir& dir) {
  // The password reaches vexmoor only through this file, written with a trailing newline that the
  // help text says is trimmed.
  write_bytes(dir / "password", dovecot.password() + "\n");
  auto env = base_environment();
  env.push_back("SSL_CERT_FILE=" + dovecot.ca_file().string());
  // SSL_CERT_DIR points to an empty directory, leaving the server's CA file as the certificate
  // source the TLS library is pointed at.
  env.push_back("SSL_CERT_DIR=" + (dir / "no-certs").string());
  env.push_back("VEXMOOR_IMAP_PASSWORD_FILE=" + (dir / "password").string());
  env.push_back("VEXMOOR_LOG=info");
  // Created before the run since the empty certificate directory must exist when vexmoor starts.
  std::filesystem::create_directories(dir / "no-certs");
  // Host, port and username come from the command line while the password file comes from the
  // environment, so both sources are exercised in one run.
  return run_process({VEXMOOR_EXECUTABLE, "--once", "--imap-host", dovecot.host(), "--imap-port",
                      std::to_string(dovecot.port()), "--imap-username", dovecot.username(),
                      "--output", (dir / "out" / "metrics.prom").string()},
                     env);
}

// The sample lines of a metrics file: series (name and labels) to value.
std::map<std::string, std::string> samples(const std::string& text) {
  // Skips blank and # lines; the key is everything before the last space, so blanks inside label
  // values stay in it, e.g. a{b="x y"} 3 gives key a{b="x y"} and value 3.
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Moves past the newline; on a final line without one this passes size and ends the loop.
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Sums every reports_processed count in the saved state; a load failure fails the test and yields
// 0.
std::uint64_t total_reports(const std::filesystem::path& state_file) {
  auto state = metrics::load_state(state_file);
  EXPECT_TRUE(state) << state.error().message();
  if (!state) return 0;
  std::uint64_t total = 0;
  for (const auto& [sample, count] : state->reports_processed()) total += count;
  return total;
}

// Inode number of path, used to tell a file replaced by a new one from one rewritten in place.
ino_t inode(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// A .json.gz name matches .gz first, so compressed TLS reports are sent as gzip; any other name is
// sent as text/xml.
std::string content_type_for(const std::string& name) {
  if (name.ends_with(".gz")) return "application/gzip";
  if (name.ends_with(".zip")) return "application/zip";
  if (name.ends_with(".json")) return "application/tlsrpt+json";
  return "text/xml";
}

// Report files of the corpus that every reader takes, in plain, gzip and zip form.
const std::vector<std::string> k_corpus_reports = {
    "dmarc/mail-dmarc_test_dmarc.xml",
    "dmarc/dmarc-report-converter_test.xml.gz",
    "dmarc/email-report-processor_google.com!example.com!1705363200!1705449599.zip",
    "tlsrpt/dmarc-report-viewer_rfc-example.json",
    "tlsrpt/tls-rpt-monitor_microsoft-report.json.gz",
};

// Delivers each corpus file as its own mail into INBOX and returns the keys from deliver in corpus
// order. Dereferences corpus_dir(), so callers must check it first.
std::vector<std::string> deliver_corpus_reports(DovecotServer& dovecot) {
  std::vector<std::string> keys;
  for (const auto& relative : k_corpus_reports) {
    const auto path = *corpus_dir() / relative;
    const std::string name = path.filename().string();
    keys.push_back(dovecot.deliver(
        "INBOX", testing::report_mail(name, content_type_for(name), read_bytes(path))));
  }
  return keys;
}

TEST(EndToEndTest, OnceAgainstDovecotCountsTheCorpusReportsAndAddsUp) {
  VEXMOOR_SKIP_WITHOUT_DOVECOT();
  if (!corpus_dir()) GTEST_SKIP() << "no report corpus";
  DovecotServer dovecot;
  TempDir dir;
  const auto metrics_file = dir / "out" / "metrics.prom";
  const auto state_file = dir / "out" / "metrics.state.json";

  auto keys = deliver_corpus_reports(dovecot);
  const auto first = run_once(dovecot, dir);
  // Dovecot's log is appended so a failed login or fetch can be traced from the test output.
  ASSERT_EQ(first.exit_status, 0) << first.err << "\n" << dovecot.log();
  // 5 is the size of k_corpus_reports, one attachment per delivered mail.
  EXPECT_THAT(first.out, HasSubstr("INFO vexmoor: fetched report attachments count=5"));
  EXPECT_THAT(first.out, ::testing::Not(HasSubstr("WARN")));
  EXPECT_EQ(total_reports(state_file), 5u);
  // The flags string of each processed message must be exactly S; the third run's count=0 depends
  // on these messages not being fetched again.
  for (const auto& key : keys) EXPECT_EQ(dovecot.flags("INBOX", key), "S") << key;

  const std::string first_metrics = read_bytes(metrics_file);
  for (const char* family :
       {"dmarc_messages_total{", "tlsrpt_sessions_total{", "tlsrpt_failure_sessions_total{",
        "reports_processed_total{", "last_report_timestamp_seconds{report_type=\"dmarc\"}",
        "last_report_timestamp_seconds{report_type=\"tlsrpt\"}"})
    EXPECT_THAT(first_metrics, HasSubstr(family));
  // Only this check waits for promtool: the rest of the run stands without it.
  if (promtool_available()) {
    EXPECT_EQ(promtool_check(metrics_file), "");
  }

  // The same reports once more: every counter doubles, the newest times stay.
  auto more = deliver_corpus_reports(dovecot);
  const auto second = run_once(dovecot, dir);
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(total_reports(state_file), 10u);
  const auto before = samples(first_metrics);
  const auto after = samples(read_bytes(metrics_file));
  // Redelivering the same reports adds no new label combination, so the series sets match and each
  // count exactly doubles.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [series, value] : before) {
    SCOPED_TRACE(series);
    ASSERT_TRUE(after.contains(series));
    if (series.starts_with("last_report_timestamp_seconds")) {
      EXPECT_EQ(after.at(series), value);
    } else {
      // e.g. a count of 3 after the first run must read 6 after the second; the timestamp series
      // above stay equal because no newer report arrived.
      EXPECT_EQ(std::stoull(after.at(series)), 2 * std::stoull(value));
    }
  }
  for (const auto& key : more) EXPECT_EQ(dovecot.flags("INBOX", key), "S") << key;

  // Nothing new: both files are written again with the same bytes.
  const std::string metrics_before = read_bytes(metrics_file);
  const std::string state_before = read_bytes(state_file);
  // Same bytes but new inodes afterwards show both files are replaced by new files rather than
  // skipped or edited in place.
  const auto metrics_inode = inode(metrics_file);
  const auto state_inode = inode(state_file);
  const auto third = run_once(dovecot, dir);
  ASSERT_EQ(third.exit_status, 0) << third.err;
  EXPECT_THAT(third.out, HasSubstr("fetched report attachments count=0"));
  EXPECT_EQ(read_bytes(metrics_file), metrics_before);
  EXPECT_EQ(read_bytes(state_file), state_before);
  EXPECT_NE(inode(metrics_file), metrics_inode) << "replaced, not left alone";
  EXPECT_NE(inode(state_file), state_inode);
}

std::string sample_dmarc_report() {
  return R"(<?xml version="1.0"?>
<feedback>
  <report_metadata><org_name>Sample Org</org_name><email>d@example.org</email>
    <report_id>7</report_id><date_range><begin>1706659200</begin><end>1706745599</end></date_range>
  </report_metadata>
  <policy_published><domain>example.com</domain><p>reject</p></policy_published>
  <record><row><source_ip>192.0.2.44</source_ip><count>9</count><policy_evaluated>
    <disposition>none</disposition><dkim>pass</dkim><spf>fail</spf></policy_evaluated></row>
    <identifiers><header_from>example.com</header_from></identifiers></record>
</feedback>)";
}

// GET path from 127.0.0.1:port over HTTP/1.0; empty when nothing answers.
std::string http_get(int port, const std::string& path) {
  // Connects to loopback, sends one HTTP/1.0 request and reads until the server closes, so the end
  // of the stream marks the end of the response; a failed connect or short write returns an empty
  // string.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return response;
}

TEST(EndToEndTest, NodeExporterServesTheMetricsFile) {
  VEXMOOR_SKIP_WITHOUT_DOVECOT();
  if (::access(k_node_exporter, X_OK) != 0) GTEST_SKIP() << k_node_exporter << " is not installed";
  DovecotServer dovecot;
  TempDir dir;
  dovecot.deliver("INBOX", testing::report_mail("sample.xml", "text/xml", sample_dmarc_report()));
  const auto run = run_once(dovecot, dir);
  ASSERT_EQ(run.exit_status, 0) << run.err;

  std::string metrics;
  // Up to three attempts, each on a new port from free_loopback_port and each polling every 50 ms
  // for up to 15 seconds until any response arrives.
  for (int attempt = 0; attempt < 3 && metrics.empty(); ++attempt) {
    const int port = testing::free_loopback_port();
    // Default collectors are off, so only the textfile collector runs, reading the directory
    // vexmoor wrote into.
    ChildProcess exporter({k_node_exporter, fmt::format("--web.listen-address=127.0.0.1:{}", port),
                           "--collector.disable-defaults", "--collector.textfile",
                           "--collector.textfile.directory=" + (dir / "out").string()},
                          base_environment());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (metrics.empty() && std::chrono::steady_clock::now() < deadline) {
      metrics = http_get(port, "/metrics");
      if (metrics.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_THAT(metrics, HasSubstr("HTTP/1.0 200"));
  // A scrape error of 0 shows the exporter accepted the whole file written by vexmoor.
  EXPECT_THAT(metrics, HasSubstr("\nnode_textfile_scrape_error 0\n"));
  EXPECT_THAT(metrics, HasSubstr("dmarc_messages_total{"));
  EXPECT_THAT(metrics, HasSubstr("source_ip=\"192.0.2.44\""));
  EXPECT_THAT(metrics, HasSubstr("reports_processed_total{org_name=\"Sample Org\""));
  // 1706745599 is the sample report's end time; the exporter prints it in exponent form.
  EXPECT_THAT(metrics,
              HasSubstr("last_report_timestamp_seconds{report_type=\"dmarc\"} 1.706745599e+09"));
}

} // namespace
} // namespace vexmoor::main
