// One whole `vexmoor --once` run against a private Dovecot holding 2,000 unseen report mails
// (gzip DMARC reports of about 30 records, every tenth a TLS-RPT report): wall time of the
// process and its peak resident memory. Build the vexmoor executable first.
#include "support/archives.hpp"
#include "support/dovecot.hpp"
#include "support/mail.hpp"
#include "support/support.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace vexmoor;

constexpr int k_mails = 2000;
const std::string k_executable = std::string(VEXMOOR_BINARY_DIR) + "/src/vexmoor";

std::string dmarc_report(int i) {
  std::mt19937 random(static_cast<unsigned>(i));
  std::string xml = fmt::format(
      "<?xml version=\"1.0\"?><feedback><report_metadata><org_name>org{}.example</org_name>"
      "<email>dmarc@org{}.example</email><report_id>{}</report_id><date_range>"
      "<begin>{}</begin><end>{}</end></date_range></report_metadata><policy_published>"
      "<domain>example.com</domain><p>reject</p></policy_published>",
      i % 40, i % 40, i, 1700000000 + (i % 30) * 86400, 1700086399 + (i % 30) * 86400);
  for (int r = 0; r < 30; ++r) {
    xml += fmt::format(
        "<record><row><source_ip>198.51.{}.{}</source_ip><count>{}</count><policy_evaluated>"
        "<disposition>none</disposition><dkim>{}</dkim><spf>pass</spf></policy_evaluated></row>"
        "<identifiers><header_from>example.com</header_from></identifiers><auth_results><dkim>"
        "<domain>example.com</domain><result>pass</result></dkim></auth_results></record>",
        random() % 256, random() % 256, 1 + random() % 50, random() % 4 ? "pass" : "fail");
  }
  return xml + "</feedback>";
}

std::string tlsrpt_report(int i) {
  return fmt::format(
      R"({{"organization-name":"Provider {}","date-range":{{"start-datetime":"2023-11-{:02}T00:00:00Z",)"
      R"("end-datetime":"2023-11-{:02}T23:59:59Z"}},"contact-info":"tls@provider.example",)"
      R"("report-id":"r{}","policies":[{{"policy":{{"policy-type":"sts","policy-domain":"example.com"}},)"
      R"("summary":{{"total-successful-session-count":{},"total-failure-session-count":2}},)"
      R"("failure-details":[{{"result-type":"certificate-expired","failed-session-count":2}}]}}]}})",
      i % 5, 1 + i % 28, 1 + i % 28, i, 100 + i);
}

std::string mail(int i) {
  if (i % 10 == 9)
    return testing::report_mail(fmt::format("r{}.json", i), "application/tlsrpt+json",
                                tlsrpt_report(i));
  return testing::report_mail(fmt::format("r{}.xml.gz", i), "application/gzip",
                              testing::make_gzip(dmarc_report(i)));
}

struct Run {
  int status = -1;
  long peak_kib = 0;
};

Run run_vexmoor(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

void BM_OnceCycle2000Mails(benchmark::State& state) {
  if (!testing::DovecotServer::available()) {
    state.SkipWithError("dovecot is not installed");
    return;
  }
  std::vector<std::string> mails;
  std::size_t bytes = 0;
  for (int i = 0; i < k_mails; ++i) {
    mails.push_back(mail(i));
    bytes += mails.back().size();
  }
  long peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dovecot = std::make_unique<testing::DovecotServer>();
    for (const auto& m : mails) dovecot->deliver("INBOX", m);
    testing::TempDir dir;
    testing::write_bytes(dir / "password", dovecot->password());
    std::filesystem::create_directory(dir / "no-certs");
    const std::vector<std::string> args = {
        k_executable, "--once", "--imap-host", dovecot->host(), "--imap-port",
        std::to_string(dovecot->port()), "--imap-username", dovecot->username(),
        "--imap-password-file", (dir / "password").string(), "--output",
        (dir / "metrics.prom").string()};
    const std::vector<std::string> env = {"SSL_CERT_FILE=" + dovecot->ca_file().string(),
                                          "SSL_CERT_DIR=" + (dir / "no-certs").string()};
    state.ResumeTiming();

    const Run run = run_vexmoor(args, env);

    state.PauseTiming();
    if (run.status != 0) {
      state.SkipWithError("vexmoor --once failed");
      break;
    }
    peak_kib = std::max(peak_kib, run.peak_kib);
    dovecot.reset();
    state.ResumeTiming();
  }
  state.counters["mails"] = k_mails;
  state.counters["mail_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}

BENCHMARK(BM_OnceCycle2000Mails)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
