// Whole `vexmoor --once` runs against a private Dovecot holding unseen report mails: wall
// time, CPU time and peak resident memory of the process, the size of the mail and of the
// state file it leaves. Each iteration starts a fresh Dovecot; a run that fails, or whose
// textfile does not count one report per mail, is an error. Build the vexmoor executable
// first.
//
// VEXMOOR_BENCH_EXECUTABLE names another vexmoor executable to run (a build of another
// commit, say); by default it is this build's src/vexmoor.
//
// The backlogs, gzip DMARC reports of 30 records and every tenth mail a TLS-RPT report:
//   Mixed2000Mails      senders spread so wide that nearly every record adds a label set
//   Backlog2000Mails, Backlog20000Mails
//                       mails with senders from a settled pool, one in 500 of them a large
//                       DMARC report (9.4 MB unpacked); 20,000 are 46 MB of mail in all
//   SameLabels2000Mails, SameLabels100000Mails
//                       every report with the same labels, so the counters do not grow
//                       with the backlog
//   LongNamedBroken10Mails, LongNamedBroken100Mails
//                       a sender's flood: attachments named by 4 MiB of text holding broken
//                       XML, each skipped with a WARN line; the peak must not grow with the
//                       number of mails
//   PlainReport200MB    one mail whose DMARC report is 200,000,000 bytes of plain XML sent as
//                       base64 application/xml in lines of 76 (a literal of 274 MB): how many
//                       times the report is held at once
//
// The large backlogs take minutes (mostly delivering the mail and starting and stopping
// Dovecot), so a run without --benchmark_filter leaves them out; a filter selects what it
// names, for example
//   bench_poll_cycle --benchmark_filter='Backlog|SameLabels'
//   VEXMOOR_BENCH_EXECUTABLE=/path/to/vexmoor bench_poll_cycle --benchmark_filter=.
// The wall time includes Dovecot's work, which on a disk shared with other work varies from
// run to run: TMPDIR=/dev/shm puts Dovecot's files in memory, and timing two executables
// one right after the other on a quiet machine compares them best.
#include "large_dmarc_report.hpp"
#include "mailbox/session.hpp"
#include "support/archives.hpp"
#include "support/dmarc_xml.hpp"
#include "support/dovecot.hpp"
#include "support/mail.hpp"
#include "support/support.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vexmoor;

std::string executable() {
  if (const char* path = std::getenv("VEXMOOR_BENCH_EXECUTABLE"); path && *path) return path;
  return std::string(VEXMOOR_BINARY_DIR) + "/src/vexmoor";
}

// How far the labels of generated reports spread: senders anywhere in 198.51.0.0/16, so
// nearly every DMARC record adds a label set; senders among the 1,024 addresses of
// 198.51.100.0/22, as for a domain with a settled set of senders; or one organisation, day,
// sender and result for every report, so that the counters never grow.
enum class Labels { Spread, Pool, Same };

std::string dmarc_report(int i, Labels labels) {
  const bool same = labels == Labels::Same;
  const int org = same ? 0 : i % 40;
  const int day = same ? 0 : i % 30;
  testing::DmarcReportXml report;
  report.declaration = true;
  report.org_name = fmt::format("org{}.example", org);
  report.email = fmt::format("dmarc@org{}.example", org);
  report.report_id = std::to_string(i);
  report.begin = 1700000000 + day * 86400;
  report.end = 1700086399 + day * 86400;
  report.policy = "reject";
  std::mt19937 random(static_cast<unsigned>(i));
  for (int r = 0; r < 30; ++r) {
    const auto net = same ? 100 : labels == Labels::Pool ? 100 + random() % 4 : random() % 256;
    const auto host = same ? 7 : random() % 256;
    const auto count = 1 + random() % 50;
    const bool dkim_failed = !same && random() % 4 == 0;
    auto& record = report.records.emplace_back(fmt::format("198.51.{}.{}", net, host), count);
    record.dkim = dkim_failed ? "fail" : "pass";
    record.auth_results = "<dkim><domain>example.com</domain><result>pass</result></dkim>";
  }
  return testing::dmarc_xml(report);
}

std::string tlsrpt_report(int provider, int day, std::string_view id, int successful) {
  return fmt::format(
      R"({{"organization-name":"Provider {}","date-range":{{"start-datetime":"2023-11-{:02}T00:00:00Z",)"
      R"("end-datetime":"2023-11-{:02}T23:59:59Z"}},"contact-info":"tls@provider.example",)"
      R"("report-id":"{}","policies":[{{"policy":{{"policy-type":"sts","policy-domain":"example.com"}},)"
      R"("summary":{{"total-successful-session-count":{},"total-failure-session-count":2}},)"
      R"("failure-details":[{{"result-type":"certificate-expired","failed-session-count":2}}]}}]}})",
      provider, day, day, id, successful);
}

std::string mixed_mail(int i, Labels labels) {
  if (i % 10 == 9) {
    const bool same = labels == Labels::Same;
    return testing::report_mail(
        fmt::format("r{}.json", i), "application/tlsrpt+json",
        tlsrpt_report(same ? 0 : i % 5, same ? 14 : 1 + i % 28, fmt::format("r{}", i), 100 + i));
  }
  return testing::report_mail(fmt::format("r{}.xml.gz", i), "application/gzip",
                              testing::make_gzip(dmarc_report(i, labels)));
}

// The mails of one folder: distinct texts, and which one each delivered mail is, so a large
// backlog can repeat a few texts instead of holding each mail.
struct Backlog {
  std::vector<std::string> texts;
  std::vector<std::uint32_t> order;
  std::size_t bytes = 0;
  bool all_reports_count = true; // false: none may count

  void add(std::string text) {
    order.push_back(static_cast<std::uint32_t>(texts.size()));
    bytes += text.size();
    texts.push_back(std::move(text));
  }
  void repeat(std::uint32_t text) {
    order.push_back(text);
    bytes += texts[text].size();
  }
};

Backlog long_named_broken_backlog(int mails) {
  Backlog backlog;
  backlog.all_reports_count = false;
  backlog.add(testing::report_mail(std::string(std::size_t{4} << 20, 'n') + ".xml", "text/xml",
                                   "<feedback><report_metadata>"));
  for (int i = 1; i < mails; ++i) backlog.repeat(0);
  return backlog;
}

Backlog plain_report_backlog(std::size_t bytes) {
  Backlog backlog;
  backlog.add(testing::report_mail("large.xml", "application/xml",
                                   bench::large_dmarc_report_of_size(0, bytes)));
  return backlog;
}

Backlog mixed_backlog(int mails) {
  Backlog backlog;
  for (int i = 0; i < mails; ++i) backlog.add(mixed_mail(i, Labels::Spread));
  return backlog;
}

// One mail in 500 is a large DMARC report of 14,150 records (9.4 MB unpacked, 380 KB of
// gzip), which brings 20,000 mails to 46 MB.
Backlog large_backlog(int mails) {
  constexpr int k_large_every = 500;
  constexpr int k_large_records = 14150;
  Backlog backlog;
  for (int i = 0; i < mails; ++i) {
    if (i % k_large_every == k_large_every / 2) {
      backlog.add(
          testing::report_mail(fmt::format("large{}.xml.gz", i), "application/gzip",
                               testing::make_gzip(bench::large_dmarc_report(i, k_large_records))));
    } else {
      backlog.add(mixed_mail(i, Labels::Pool));
    }
  }
  return backlog;
}

// Ten texts, repeated in turn.
Backlog same_labels_backlog(int mails) {
  constexpr int k_texts = 10;
  Backlog backlog;
  for (int i = 0; i < mails; ++i) {
    if (i < k_texts) backlog.add(mixed_mail(i, Labels::Same));
    else backlog.repeat(static_cast<std::uint32_t>(i % k_texts));
  }
  return backlog;
}

// The peak resident memory that wait4 reports for a child is never below what the parent
// held when it started it (the child begins as a copy of the parent, or, spawned, shares
// its memory until exec). This process holds the mail, so it does not start vexmoor itself:
// it runs itself anew with this flag first, small, and that process starts vexmoor.
constexpr std::string_view k_measure_flag = "--measure-child";

// Runs argv with stdout on /dev/null, waits and prints
// "{exit status} {peak KiB} {wall ns} {user CPU ns} {system CPU ns}".
int measure_child(char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0) ::_exit(127);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return 1;
  const auto wall = std::chrono::steady_clock::now() - start;
  const auto nanoseconds = [](const timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000LL;
  };
  fmt::print("{} {} {} {} {}\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss,
             std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count(),
             nanoseconds(usage.ru_utime), nanoseconds(usage.ru_stime));
  return 0;
}

struct Run {
  int status = -1;
  long peak_kib = 0;
  double seconds = 0;
  double user_seconds = 0;
  double system_seconds = 0;
};

Run run_vexmoor(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> measured = {"/proc/self/exe", std::string(k_measure_flag)};
  measured.insert(measured.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (const auto& a : measured) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) report.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run run;
  long long wall_ns = 0;
  long long user_ns = 0;
  long long system_ns = 0;
  if (std::sscanf(report.c_str(), "%d %ld %lld %lld %lld", &run.status, &run.peak_kib, &wall_ns,
                  &user_ns, &system_ns) != 5)
    throw std::runtime_error("no measurement of " + args[0]);
  run.seconds = static_cast<double>(wall_ns) / 1e9;
  run.user_seconds = static_cast<double>(user_ns) / 1e9;
  run.system_seconds = static_cast<double>(system_ns) / 1e9;
  return run;
}

// The sum of reports_processed_total in a textfile: one report per mail, when every mail
// was counted.
double reports_counted(const std::filesystem::path& textfile) {
  constexpr std::string_view k_family = "reports_processed_total{";
  double sum = 0;
  std::istringstream lines(testing::read_bytes(textfile));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(k_family)) sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

// Dovecot moves new mail into place and indexes it when a folder is first selected; a real
// mailbox has done that as the mail came in, so it happens here before the clock runs.
bool index_folder(const testing::DovecotServer& dovecot, std::string& why) {
  const auto trust = dovecot.trust_its_ca();
  auto session = mailbox::connect_mailbox({.host = dovecot.host(),
                                           .port = dovecot.port(),
                                           .username = dovecot.username(),
                                           .password = dovecot.password(),
                                           .folder = "INBOX"});
  if (!session) {
    why = session.error().message();
    return false;
  }
  (void)session->logout();
  return true;
}

void BM_OnceCycle(benchmark::State& state, Backlog (*make_backlog)()) {
  if (!testing::DovecotServer::available()) {
    state.SkipWithError("dovecot is not installed");
    return;
  }
  const Backlog backlog = make_backlog();
  const std::string vexmoor = executable();
  long peak_kib = 0;
  long least_peak_kib = 0;
  std::uintmax_t state_bytes = 0;
  double user_seconds = 0;
  double system_seconds = 0;
  for (auto _ : state) {
    auto dovecot = std::make_unique<testing::DovecotServer>();
    for (const std::uint32_t text : backlog.order) dovecot->deliver("INBOX", backlog.texts[text]);
    if (std::string why; !index_folder(*dovecot, why)) {
      state.SkipWithError(("cannot select INBOX: " + why).c_str());
      break;
    }
    testing::TempDir dir;
    testing::write_bytes(dir / "password", dovecot->password());
    std::filesystem::create_directory(dir / "no-certs");
    const std::vector<std::string> args = {vexmoor,
                                           "--once",
                                           "--imap-host",
                                           dovecot->host(),
                                           "--imap-port",
                                           std::to_string(dovecot->port()),
                                           "--imap-username",
                                           dovecot->username(),
                                           "--imap-password-file",
                                           (dir / "password").string(),
                                           "--output",
                                           (dir / "metrics.prom").string(),
                                           "--state",
                                           (dir / "state.json").string()};
    const std::vector<std::string> env = {"SSL_CERT_FILE=" + dovecot->ca_file().string(),
                                          "SSL_CERT_DIR=" + (dir / "no-certs").string()};
    const Run run = run_vexmoor(args, env);
    if (run.status != 0) {
      state.SkipWithError(fmt::format("{} --once exited with {}", vexmoor, run.status).c_str());
      break;
    }
    const double expected =
        backlog.all_reports_count ? static_cast<double>(backlog.order.size()) : 0.0;
    if (const double counted = reports_counted(dir / "metrics.prom"); counted != expected) {
      state.SkipWithError(
          fmt::format("{} counted {} reports, not {}", vexmoor, counted, expected).c_str());
      break;
    }
    peak_kib = std::max(peak_kib, run.peak_kib);
    least_peak_kib = least_peak_kib == 0 ? run.peak_kib : std::min(least_peak_kib, run.peak_kib);
    state.SetIterationTime(run.seconds);
    user_seconds += run.user_seconds;
    system_seconds += run.system_seconds;
    state_bytes = std::filesystem::file_size(dir / "state.json");
  }
  state.counters["mails"] = static_cast<double>(backlog.order.size());
  state.counters["mail_MiB"] = static_cast<double>(backlog.bytes) / (1024.0 * 1024.0);
  // The highest peak of the iterations, and the lowest: how much the peak varies from run
  // to run.
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["least_peak_rss_MiB"] = static_cast<double>(least_peak_kib) / 1024.0;
  // vexmoor's own CPU time per cycle, in user space and in the kernel; the wall time
  // includes Dovecot's.
  const auto per_cycle_ms = [](double seconds) {
    return benchmark::Counter(seconds * 1e3, benchmark::Counter::kAvgIterations);
  };
  state.counters["cpu_ms"] = per_cycle_ms(user_seconds + system_seconds);
  state.counters["user_cpu_ms"] = per_cycle_ms(user_seconds);
  state.counters["system_cpu_ms"] = per_cycle_ms(system_seconds);
  state.counters["state_MiB"] = static_cast<double>(state_bytes) / (1024.0 * 1024.0);
}

Backlog mixed_2000() { return mixed_backlog(2000); }
Backlog large_2000() { return large_backlog(2000); }
Backlog large_20000() { return large_backlog(20000); }
Backlog same_labels_2000() { return same_labels_backlog(2000); }
Backlog same_labels_100000() { return same_labels_backlog(100000); }
Backlog long_named_broken_10() { return long_named_broken_backlog(10); }
Backlog long_named_broken_100() { return long_named_broken_backlog(100); }
Backlog plain_report_200mb() { return plain_report_backlog(200'000'000); }

BENCHMARK_CAPTURE(BM_OnceCycle, Mixed2000Mails, mixed_2000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnceCycle, Backlog2000Mails, large_2000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnceCycle, Backlog20000Mails, large_20000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnceCycle, SameLabels2000Mails, same_labels_2000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnceCycle, SameLabels100000Mails, same_labels_100000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnceCycle, LongNamedBroken10Mails, long_named_broken_10)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnceCycle, LongNamedBroken100Mails, long_named_broken_100)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnceCycle, PlainReport200MB, plain_report_200mb)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  if (argc > 2 && argv[1] == k_measure_flag) return measure_child(argv + 2);
  std::vector<char*> args(argv, argv + argc);
  const bool filtered = std::getenv("BENCHMARK_FILTER") != nullptr ||
                        std::any_of(args.begin() + 1, args.end(), [](const char* arg) {
                          return std::string_view(arg).starts_with("--benchmark_filter");
                        });
  std::string skip_large = "--benchmark_filter=-Backlog20000|100000";
  if (!filtered) args.push_back(skip_large.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
