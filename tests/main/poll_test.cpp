// poll_cycle against a scripted IMAP server over real TLS on loopback.
#include "main/poll.hpp"

#include "support/archives.hpp"
#include "support/child_process.hpp"
#include "support/dmarc_xml.hpp"
#include "support/imap_script.hpp"
#include "support/log_capture.hpp"
#include "support/mail.hpp"
#include "support/poll_config.hpp"
#include "support/support.hpp"
#include "support/test_pki.hpp"
#include "support/tls_script_server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexmoor::main {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vexmoor::testing::accept_login;
using vexmoor::testing::chain;
using vexmoor::testing::ChildProcess;
using vexmoor::testing::config_for;
using vexmoor::testing::literal;
using vexmoor::testing::LogCapture;
using vexmoor::testing::read_bytes;
using vexmoor::testing::ScriptConnection;
using vexmoor::testing::TempDir;
using vexmoor::testing::TestCa;
using vexmoor::testing::TlsScriptServer;
using vexmoor::testing::TrustedCa;
using vexmoor::testing::write_bytes;

// A TLS-RPT report with one sts policy for example.com, 10 successful sessions and 2 failed ones.
// The tests check the 10 through result="success".
const std::string k_tlsrpt_report =
    R"({"organization-name":"Tls Org","date-range":{"start-datetime":"2024-01-31T00:00:00Z",
"end-datetime":"2024-01-31T23:59:59Z"},"contact-info":"x@example.com","report-id":"r1",
"policies":[{"policy":{"policy-type":"sts","policy-domain":"example.com"},
"summary":{"total-successful-session-count":10,"total-failure-session-count":2}}]})";

// The reply to UID FETCH for the messages, UIDs from 1.
std::string fetch_reply(const std::vector<std::string>& mails) {
  // Message i is given sequence number and UID i+1, with its body sent as a literal. Tag a4
  // matches the client's fetch command when the search came back non-empty.
  std::string out;
  for (size_t i = 0; i < mails.size(); ++i)
    out += fmt::format("* {0} FETCH (UID {0} BODY[] {1})\r\n", i + 1, literal(mails[i]));
  return out + "a4 OK Fetch completed\r\n";
}

// search_reply(3) gives "* SEARCH 1 2 3" followed by a3 OK. With a count of 0, it sends a bare "*
// SEARCH", meaning nothing is unseen.
std::string search_reply(size_t count) {
  std::string out = "* SEARCH";
  for (size_t i = 1; i <= count; ++i) out += fmt::format(" {}", i);
  return out + "\r\na3 OK Search completed\r\n";
}

// A server holding mails; logout answers LOGOUT (or drops the line).
std::function<void(ScriptConnection&)>
serve_mails(std::vector<std::string> mails, std::function<void(ScriptConnection&)> logout,
            std::string store_reply = "a5 OK Store completed\r\n") {
  // accept_login handles everything up to the search. When there are no mails, the client sends
  // neither fetch nor store, so the next line it sends is LOGOUT.
  return [mails = std::move(mails), logout = std::move(logout),
          store_reply = std::move(store_reply)](ScriptConnection& c) {
    accept_login(c);
    c.read_line();
    c.send(search_reply(mails.size()));
    if (!mails.empty()) {
      c.read_line();
      c.send(fetch_reply(mails));
      c.read_line();
      c.send(store_reply);
    }
    // Reads the LOGOUT command before the callback decides how to answer it.
    c.read_line();
    logout(c);
  };
}

std::vector<std::string> three_mails() {
  testing::DmarcReportXml first;
  first.declaration = true;
  first.org_name = "First Org";
  first.email = "d@example.org";
  first.report_id = "42";
  first.records.emplace_back("192.0.2.1", 5);
  return {testing::report_mail("first.xml", "text/xml", testing::dmarc_xml(first)),
          testing::report_mail("broken.xml", "text/xml", "<feedback><report_metadata>"),
          testing::report_mail("third.json", "application/tlsrpt+json", k_tlsrpt_report)};
}

// A test's scripted IMAP servers on 127.0.0.1, their certificate from a CA that is the only
// trusted root while the test runs.
class PollCycleTest : public ::testing::Test {
protected:
  // A new server that plays script to its first client.
  TlsScriptServer& start_server(std::function<void(ScriptConnection&)> script) {
    // The fixture owns every server through unique_ptr, so each stays at one address until the
    // test ends, even when the vector grows.
    auto& server =
        *m_servers.emplace_back(std::make_unique<TlsScriptServer>(m_cert.cert, m_cert.key));
    server.serve(std::move(script));
    return server;
  }

  // Lets every user read the trusted CA, for a cycle run as another user.
  void share_trust() {
    ::chmod(m_trust.dir.path().c_str(), 0755);
    ::chmod((m_trust.dir / "no-certs").c_str(), 0755);
    ::chmod((m_trust.dir / "ca.pem").c_str(), 0644);
  }

private:
  // m_trust must be declared before m_cert, because members are initialised in declaration order
  // and m_cert's initializer calls m_trust.
  TrustedCa m_trust;
  TestCa::ServerCert m_cert = m_trust.server({"localhost"}, {"127.0.0.1"});
  std::vector<std::unique_ptr<TlsScriptServer>> m_servers;
};

// Shares the fixture's servers and trust, for tests that run the binary itself rather than
// poll_cycle.
class PollLoopTest : public PollCycleTest {};

TEST_F(PollCycleTest, AppliesEveryGoodAttachmentAndWarnsAboutTheBadOne) {
  auto& server = start_server(serve_mails(three_mails(), [](ScriptConnection& c) {
    c.send("* BYE Logging out\r\na6 OK Logout completed\r\n");
    c.read_until_closed();
  }));
  TempDir dir;
  // Collects log lines at info and above that are written while the cycle runs.
  LogCapture capture("info");
  auto done = poll_cycle(config_for(server, dir / "m.prom"), "s3cret", dir / "m.state.json");
  const auto lines = capture.lines();
  ASSERT_TRUE(done) << chain(done.error()).front();
  const auto received = server.received();
  EXPECT_THAT(received, HasSubstr("a1 LOGIN \"reporter\" \"s3cret\"\r\n"));
  // All three UIDs, including the one whose attachment was skipped, are flagged in one STORE over
  // the range 1:3. LOGOUT follows directly.
  EXPECT_THAT(received, HasSubstr("a5 UID STORE 1:3 +FLAGS (\\Seen)\r\na6 LOGOUT\r\n"));

  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // The WARN is written as the attachment is skipped, before the cycle's count.
  EXPECT_THAT(lines[0], HasSubstr(" WARN vexmoor: skipping unparseable attachment "
                                  "filename=broken.xml error=parsing DMARC report broken.xml"));
  // count=3 counts every fetched attachment, including the one that was skipped.
  EXPECT_THAT(lines[1], HasSubstr(" INFO vexmoor: fetched report attachments count=3"));

  const auto metrics = read_bytes(dir / "m.prom");
  EXPECT_THAT(metrics, HasSubstr("source_ip=\"192.0.2.1\""));
  // The "} 1" means one processed report for each org.
  EXPECT_THAT(metrics, HasSubstr("org_name=\"First Org\"} 1"));
  EXPECT_THAT(metrics, HasSubstr("org_name=\"Tls Org\"} 1"));
  // These are the 10 successful sessions from k_tlsrpt_report.
  EXPECT_THAT(metrics, HasSubstr("result=\"success\"} 10"));
  const auto state = read_bytes(dir / "m.state.json");
  EXPECT_THAT(state, HasSubstr("\"First Org\""));
  EXPECT_THAT(state, HasSubstr("\"Tls Org\""));
}

// However the server answers LOGOUT, or whether it answers at all, the cycle succeeds and both
// files are written.
TEST_F(PollCycleTest, LogoutOutcomeIsIgnored) {
  struct Case {
    std::string name;
    std::function<void(ScriptConnection&)> logout;
  };
  const Case cases[] = {
      {"NO",
       [](ScriptConnection& c) {
         c.send("a6 NO not now\r\n");
         c.read_until_closed();
       }},
      {"BAD",
       [](ScriptConnection& c) {
         c.send("a6 BAD what\r\n");
         c.read_until_closed();
       }},
      {"closed without reply", [](ScriptConnection& c) { c.close_notify(); }},
      {"dropped without reply", [](ScriptConnection& c) { c.drop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server is started for each case, because each server plays its script to its first
    // client only.
    auto& server = start_server(serve_mails(three_mails(), c.logout));
    TempDir dir;
    auto done = poll_cycle(config_for(server, dir / "m.prom"), "pw", dir / "m.state.json");
    ASSERT_TRUE(done) << chain(done.error()).front();
    EXPECT_THAT(server.received(), HasSubstr("a6 LOGOUT\r\n"));
    EXPECT_THAT(read_bytes(dir / "m.prom"), HasSubstr("org_name=\"Tls Org\"} 1"));
    EXPECT_TRUE(std::filesystem::exists(dir / "m.state.json"));
  }
}

TEST_F(PollCycleTest, NothingUnseenStillLogsOutAndRewritesBothFiles) {
  auto& server = start_server(serve_mails({}, [](ScriptConnection& c) {
    c.send("* BYE\r\na4 OK Logout completed\r\n");
    c.read_until_closed();
  }));
  TempDir dir;
  // An earlier state holding seven DMARC reports from Earlier Org and nothing else.
  const std::string state = "{\n  \"dmarc_messages\": [],\n  \"tlsrpt_sessions\": [],\n"
                            "  \"tlsrpt_failure_sessions\": [],\n  \"reports_processed\": [\n"
                            "    [\n      {\n        \"report_date\": \"2024-01-31\",\n"
                            "        \"report_type\": \"dmarc\",\n"
                            "        \"org_name\": \"Earlier Org\"\n      },\n      7\n"
                            "    ]\n  ],\n  \"last_report_timestamp_seconds\": []\n}";
  write_bytes(dir / "m.state.json", state);
  LogCapture capture("info");
  auto done = poll_cycle(config_for(server, dir / "m.prom"), "pw", dir / "m.state.json");
  const auto lines = capture.lines();
  ASSERT_TRUE(done) << chain(done.error()).front();
  // With nothing unseen, LOGOUT follows the search directly and takes tag a4, since no fetch or
  // store used up a tag.
  EXPECT_THAT(server.received(), HasSubstr("a3 UID SEARCH UNSEEN\r\na4 LOGOUT\r\n"));
  EXPECT_THAT(lines, ElementsAre(HasSubstr("fetched report attachments count=0")));
  // The metrics are rewritten from the loaded state alone, so the earlier count of 7 still shows.
  EXPECT_THAT(read_bytes(dir / "m.prom"), HasSubstr("org_name=\"Earlier Org\"} 7"));
  EXPECT_THAT(read_bytes(dir / "m.state.json"), HasSubstr("\"Earlier Org\""));
}

TEST_F(PollCycleTest, FailedFetchSendsNoLogoutAndWritesNothing) {
  auto& server = start_server([](ScriptConnection& c) {
    accept_login(c);
    c.read_line();
    c.send(search_reply(2));
    c.read_line();
    c.send("a4 NO [SERVERBUG] fetch failed\r\n");
    c.read_until_closed();
  });
  TempDir dir;
  auto done = poll_cycle(config_for(server, dir / "m.prom"), "pw", dir / "m.state.json");
  ASSERT_FALSE(done);
  // message() is the top-level context only; the server's NO text sits further down the chain.
  EXPECT_EQ(done.error().message(), "fetching unseen messages");
  // On this failure path the client leaves without LOGOUT, unlike after a successful store.
  EXPECT_THAT(server.received(), Not(HasSubstr("LOGOUT")));
  EXPECT_FALSE(std::filesystem::exists(dir / "m.prom"));
  EXPECT_FALSE(std::filesystem::exists(dir / "m.state.json"));
}

TEST_F(PollCycleTest, FailedConnectIsReturnedUnchanged) {
  auto& server = start_server([](ScriptConnection& c) {
    c.send("* OK ready\r\n");
    c.read_line();
    c.send("a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
    c.read_until_closed();
  });
  TempDir dir;
  auto done = poll_cycle(config_for(server, dir / "m.prom"), "pw", dir / "m.state.json");
  ASSERT_FALSE(done);
  // The login failure comes back with its own context, with no extra layer added by poll_cycle.
  EXPECT_EQ(done.error().message(), "logging in to IMAP server");
  EXPECT_FALSE(std::filesystem::exists(dir / "m.prom"));
  EXPECT_FALSE(std::filesystem::exists(dir / "m.state.json"));
}

// The state file's directory is missing, so writing the state fails after the fetch. STORE is
// never sent, and neither is LOGOUT.
TEST_F(PollCycleTest, UnwritableStateFlagsNothingAndLeavesTheMetricsFileAlone) {
  auto& server = start_server(serve_mails(three_mails(), [](ScriptConnection& c) {
    c.send("a6 OK bye\r\n");
    c.read_until_closed();
  }));
  TempDir dir;
  write_bytes(dir / "m.prom", "old\n");
  const auto state = dir / "missing" / "m.state.json";
  LogCapture capture("info");
  auto done = poll_cycle(config_for(server, dir / "m.prom"), "pw", state);
  ASSERT_FALSE(done);
  // The chain shows that the state is first written to a .tmp file beside its target, and that
  // this write failed.
  EXPECT_THAT(chain(done.error()),
              ElementsAre("persisting state",
                          "writing " + (dir / "missing" / "m.state.json.tmp").string(),
                          "No such file or directory (os error 2)"));
  // Nothing is flagged, so the next cycle fetches the same reports again.
  const auto received = server.received();
  // BODY.PEEK fetches without setting \Seen, so the mails stay unseen when nothing is stored.
  EXPECT_THAT(received, HasSubstr("a4 UID FETCH 1:3 BODY.PEEK[]\r\n"));
  EXPECT_THAT(received, Not(HasSubstr("STORE")));
  EXPECT_THAT(received, Not(HasSubstr("LOGOUT")));
  // The skipped attachment was reported as it was skipped; the count is not, as the cycle failed.
  EXPECT_THAT(capture.lines(),
              ElementsAre(HasSubstr("skipping unparseable attachment filename=broken.xml")));
  // The metrics file keeps its old content, since it is written only after the state.
  EXPECT_EQ(read_bytes(dir / "m.prom"), "old\n");
}

// STORE either gets a NO or the connection drops right after the fetch reply. In both cases the
// temporary state is discarded and the real file is left alone. Together with the other tests,
// this shows the order: write .tmp, send STORE, then rename.
TEST_F(PollCycleTest, FailedFlaggingLeavesTheStateFileAsItWas) {
  struct Case {
    std::string name;
    std::function<void(ScriptConnection&)> store;
    std::string cause;
  };
  const Case cases[] = {
      {"store refused",
       [](ScriptConnection& c) {
         c.read_line();
         c.send("a5 NO [CANNOT] read-only\r\n");
         c.read_until_closed();
       },
       "No Response: read-only"},
      {"connection cut after the fetch reply", [](ScriptConnection& c) { c.drop(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& server = start_server([&c](ScriptConnection& connection) {
      accept_login(connection);
      connection.read_line();
      connection.send(search_reply(3));
      connection.read_line();
      connection.send(fetch_reply(three_mails()));
      c.store(connection);
    });
    TempDir dir;
    // Compact one-line JSON, compared byte for byte below, to show the file was not rewritten.
    const std::string before = "{\"dmarc_messages\":[],\"tlsrpt_sessions\":[],"
                               "\"tlsrpt_failure_sessions\":[],\"reports_processed\":[],"
                               "\"last_report_timestamp_seconds\":[]}\n";
    write_bytes(dir / "m.state.json", before);
    auto done = poll_cycle(config_for(server, dir / "m.prom"), "pw", dir / "m.state.json");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "marking messages as seen");
    if (!c.cause.empty()) {
      EXPECT_THAT(chain(done.error()), ElementsAre(_, c.cause));
    }
    EXPECT_EQ(read_bytes(dir / "m.state.json"), before);
    // The .tmp written before STORE is gone again after the failure.
    EXPECT_FALSE(std::filesystem::exists(dir / "m.state.json.tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "m.prom"));
    EXPECT_THAT(server.received(), Not(HasSubstr("LOGOUT")));
  }
}

TEST_F(PollCycleTest, FailedRenameAfterTheFlaggingStillLogsOutAndLogs) {
  TempDir dir;
  const auto state = dir / "m.state.json";
  // The script runs while poll_cycle waits for the STORE reply, so the state path is swapped out
  // between the write of .tmp and the rename.
  auto& server = start_server([&](ScriptConnection& c) {
    accept_login(c);
    c.read_line();
    c.send(search_reply(3));
    c.read_line();
    c.send(fetch_reply(three_mails()));
    c.read_line();
    // Something takes the state file's place while the messages are flagged.
    std::filesystem::create_directory(state);
    write_bytes(state / "keep", "x");
    c.send("a5 OK Store completed\r\n");
    c.read_line();
    c.send("a6 OK bye\r\n");
    c.read_until_closed();
  });
  LogCapture capture("info");
  auto done = poll_cycle(config_for(server, dir / "m.prom"), "pw", state);
  ASSERT_FALSE(done);
  EXPECT_THAT(chain(done.error()), ElementsAre("persisting state",
                                               "renaming " + (dir / "m.state.json.tmp").string() +
                                                   " to " + state.string(),
                                               "Is a directory (os error 21)"));
  // The flags were already stored, so the client still logs out even though the cycle then fails.
  EXPECT_THAT(server.received(), HasSubstr("a6 LOGOUT\r\n"));
  // The count is logged here, although the cycle fails. When the state could not be written before
  // STORE, the count was not logged.
  EXPECT_THAT(capture.lines(),
              ElementsAre(HasSubstr("skipping unparseable attachment filename=broken.xml"),
                          HasSubstr("fetched report attachments count=3")));
  // The new state stays in the .tmp file when the rename fails.
  EXPECT_THAT(read_bytes(dir / "m.state.json.tmp"), HasSubstr("\"Tls Org\""));
  // No metrics file is written once the state could not be put in place.
  EXPECT_FALSE(std::filesystem::exists(dir / "m.prom"));
}

// Runs one cycle as a user that may write and search the folder of the state and metrics
// files but not read it (nobody, when the tests run as root, whom permission bits do not
// stop); prints the log lines, and the error when the cycle fails; exits 0 when it succeeds.
[[noreturn]] void poll_as_user_who_cannot_read_the_folder(const Config& config,
                                                          const std::filesystem::path& state) {
  // The user is switched only when running as root; otherwise the current user is already limited
  // by permission bits. If the switch fails, the child exits with 2, which fails the EXPECT_EXIT
  // that waits for 0.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    std::fprintf(stderr, "cannot drop privileges");
    std::_Exit(2);
  }
  std::vector<std::string> lines;
  util::Result<void> done;
  {
    // The capture is scoped so that it ends before anything is printed below.
    LogCapture capture("vexmoor=info");
    done = poll_cycle(config, "pw", state);
    lines = capture.lines();
  }
  // EXPECT_EXIT matches its regex against this stderr output, one log line per line.
  for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  if (!done) {
    // Each cause is followed by " | ", so a failing cycle shows its whole chain in the mismatch
    // message.
    for (const auto& text : chain(done.error())) std::fprintf(stderr, "%s | ", text.c_str());
  }
  // Without the exit handlers: the leak checker's would look for the server's thread, which
  // the fork did not copy.
  std::_Exit(done ? 0 : 1);
}

TEST_F(PollCycleTest, FolderThatCannotBeSyncedIsLoggedAndTheCycleSucceeds) {
  auto& server = start_server(serve_mails(three_mails(), [](ScriptConnection& c) {
    c.send("a6 OK bye\r\n");
    c.read_until_closed();
  }));
  // The forked child may run as another user, and it must read the CA to verify the server.
  share_trust();
  TempDir dir;
  const auto folder = dir / "unreadable";
  std::filesystem::create_directory(folder);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0333);
  // The expected order is: skip warning, sync warning after the state rename, the count, then a
  // sync warning after the metrics rename. So the count is logged between persisting the state and
  // writing the metrics.
  const std::string could_not_sync = "[^\n]* WARN vexmoor: could not sync directory "
                                     "directory=[^ ]*/unreadable/ "
                                     "error=Permission denied \\(os error 13\\)\n";
  // Once for the state file, once for the metrics file, each after its rename.
  EXPECT_EXIT(poll_as_user_who_cannot_read_the_folder(config_for(server, folder / "m.prom"),
                                                      folder / "m.state.json"),
              ::testing::ExitedWithCode(0),
              "^[^\n]* WARN vexmoor: skipping unparseable attachment filename=broken.xml [^\n]*\n" +
                  could_not_sync + "[^\n]* INFO vexmoor: fetched report attachments count=3\n" +
                  could_not_sync + "$");
  // The STORE sent by the forked child is seen by the server in the parent process.
  EXPECT_THAT(server.received(), HasSubstr("a5 UID STORE 1:3 +FLAGS (\\Seen)\r\na6 LOGOUT\r\n"));
  EXPECT_THAT(read_bytes(folder / "m.state.json"), HasSubstr("\"Tls Org\""));
  // Creating and renaming need only write and search permission on the folder, so both files are
  // in place and no .tmp is left, despite the sync warnings.
  EXPECT_FALSE(std::filesystem::exists(folder / "m.state.json.tmp"));
  EXPECT_THAT(read_bytes(folder / "m.prom"), HasSubstr("org_name=\"Tls Org\"} 1"));
  EXPECT_FALSE(std::filesystem::exists(folder / "m.prom.tmp"));
}

// A gzip of the text made by repeating unit count times between head and tail.
std::string gzip_flood(std::string_view head, std::string_view unit, std::size_t count,
                       std::string_view tail) {
  std::string text;
  // Reserving the full size up front avoids growing a buffer of some hundred megabytes again and
  // again.
  text.reserve(head.size() + unit.size() * count + tail.size());
  text += head;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  text += tail;
  return testing::make_gzip(text);
}

TEST_F(PollCycleTest, FloodAttachmentsAreSkippedAndTheGoodReportsCounted) {
  // Each unpacks to some hundred megabytes, one record (or one policy or failure detail)
  // beyond what the readers take.
  const std::string dmarc_flood = gzip_flood(
      "<feedback>",
      "<record><row><count>1</count><policy_evaluated><disposition>none</disposition><dkim>pass"
      "</dkim><spf>pass</spf></policy_evaluated></row></record>",
      1'000'001, "</feedback>");
  // The head already holds one failure detail, and 999'999 more are appended, for 1'000'000 in
  // all.
  const std::string tlsrpt_flood = gzip_flood(
      R"({"organization-name":"Flood","date-range":["x","2024-01-31T23:59:59Z"],"report-id":"r",)"
      R"("policies":[[["sts",[],"d.example"],[0,0],[["t",null,null,null,1])",
      R"(,["t",null,null,null,1])", 999'999, "]]]}");
  std::vector<std::string> mails = three_mails();
  // The DMARC flood replaces the broken XML mail, and the TLS-RPT flood is added as a fourth mail.
  mails[1] = testing::report_mail("flood.xml.gz", "application/gzip", dmarc_flood);
  mails.push_back(testing::report_mail("flood.json.gz", "application/tlsrpt+gzip", tlsrpt_flood));

  auto& server = start_server(serve_mails(mails, [](ScriptConnection& c) {
    c.send("a6 OK bye\r\n");
    c.read_until_closed();
  }));
  TempDir dir;
  LogCapture capture("info");
  auto done = poll_cycle(config_for(server, dir / "m.prom"), "pw", dir / "m.state.json");
  ASSERT_TRUE(done) << chain(done.error()).front();
  // The two flood warnings come in mail order, and the count covers all four attachments.
  EXPECT_THAT(capture.lines(),
              ElementsAre(HasSubstr("skipping unparseable attachment filename=flood.xml.gz "
                                    "error=parsing DMARC report flood.xml.gz"),
                          HasSubstr("skipping unparseable attachment filename=flood.json.gz "
                                    "error=parsing TLS-RPT report flood.json.gz"),
                          HasSubstr("fetched report attachments count=4")));
  const auto metrics = read_bytes(dir / "m.prom");
  EXPECT_THAT(metrics, HasSubstr("org_name=\"First Org\"} 1"));
  EXPECT_THAT(metrics, HasSubstr("org_name=\"Tls Org\"} 1"));
  // Nothing from either flood reaches the metrics: not the org name, not the policy domain.
  EXPECT_THAT(metrics, Not(HasSubstr("Flood")));
  EXPECT_THAT(metrics, Not(HasSubstr("d.example")));
}

// The metrics directory is missing. The state is already saved when the metrics write fails, and
// the error names that step.
TEST_F(PollCycleTest, FailedMetricsWriteComesAfterTheStateIsSaved) {
  auto& server = start_server(serve_mails(three_mails(), [](ScriptConnection& c) {
    c.send("a6 OK bye\r\n");
    c.read_until_closed();
  }));
  TempDir dir;
  auto done = poll_cycle(config_for(server, dir / "missing" / "m.prom"), "pw", dir / "s.json");
  ASSERT_FALSE(done);
  EXPECT_THAT(chain(done.error()),
              ElementsAre("writing textfile-collector output",
                          "writing " + (dir / "missing" / "m.prom.tmp").string(),
                          "No such file or directory (os error 2)"));
  // The state holds the cycle's counts even though the cycle returned an error.
  EXPECT_THAT(read_bytes(dir / "s.json"), HasSubstr("\"Tls Org\""));
}

TEST_F(PollCycleTest, AcceptedStoreCountsWhateverUntaggedDataComesWithIt) {
  const struct {
    const char* name;
    const char* untagged;
  } cases[] = {
      {"status of the folder", "* STATUS INBOX (UNSEEN 0)\r\n"},
      {"unparsable", "* ((( \"\r\n"},
      {"keyword with a bracket, and a literal", "* 1 FETCH (FLAGS (a[b) X {3}\r\n)\r\n)\r\n"},
  };
  // Untagged data of any kind before the tagged OK must not stop the STORE from being accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& server = start_server(serve_mails(
        three_mails(),
        [](ScriptConnection& connection) {
          connection.send("a6 OK bye\r\n");
          connection.read_until_closed();
        },
        std::string(c.untagged) + "a5 OK Store completed\r\n"));
    TempDir dir;
    auto done = poll_cycle(config_for(server, dir / "m.prom"), "pw", dir / "m.state.json");
    ASSERT_TRUE(done) << chain(done.error()).back();
    EXPECT_THAT(server.received(), HasSubstr("a6 LOGOUT\r\n"));
    EXPECT_THAT(read_bytes(dir / "m.state.json"), HasSubstr("\"Tls Org\""));
    EXPECT_FALSE(std::filesystem::exists(dir / "m.state.json.tmp"));
    EXPECT_THAT(read_bytes(dir / "m.prom"), HasSubstr("org_name=\"Tls Org\"} 1"));
  }
}

// The program itself, once: a quota alert in the STORE reply whose text ends like a literal's
// length is read as the one line it is, and the flags it came with stand.
TEST_F(PollLoopTest, OnceReadsAStoreReplyWithAnAlertEndingLikeALiteral) {
  // A single mail, the TLS-RPT report, so STORE names UID 1 alone.
  auto& server = start_server(serve_mails(
      {three_mails()[2]},
      [](ScriptConnection& c) {
        c.send("* BYE Logging out\r\na6 OK Logout completed\r\n");
        c.read_until_closed();
      },
      "* OK [ALERT] Mailbox is at 95% of quota {1}\r\na5 OK Store completed\r\n"));
  TempDir dir;
  // SSL_CERT_FILE and SSL_CERT_DIR are passed on when set, so the child sees the same trusted
  // roots as the test. VEXMOOR_LOG=info puts the count line on stdout.
  std::vector<std::string> env = {"NO_COLOR=1", "PATH=/usr/bin:/bin", "VEXMOOR_LOG=info"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // No --state is given, yet the state appears as m.state.json beside the output file.
  const auto result =
      testing::run_process({VEXMOOR_EXECUTABLE, "--once", "--imap-host", "127.0.0.1", "--imap-port",
                            std::to_string(server.port()), "--imap-username", "reporter",
                            "--imap-password", "pw", "--output", (dir / "m.prom").string()},
                           env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The STORE for UID 1 is followed directly by LOGOUT, so the "{1}" at the end of the alert was
  // not waited on as a literal.
  EXPECT_THAT(server.received(), HasSubstr("a5 UID STORE 1 +FLAGS (\\Seen)\r\na6 LOGOUT\r\n"));
  EXPECT_THAT(result.out, HasSubstr("fetched report attachments count=1"));
  EXPECT_THAT(read_bytes(dir / "m.state.json"), HasSubstr("\"Tls Org\""));
  EXPECT_THAT(read_bytes(dir / "m.prom"), HasSubstr("org_name=\"Tls Org\"} 1"));
}

// n filler bytes, sent a megabyte at a time; what the client no longer reads is dropped.
void send_filler(ScriptConnection& c, std::size_t n) {
  // A 1 MiB chunk; the filler is sent in whole chunks, plus a shorter last one when n is not a
  // multiple.
  const std::string chunk(std::size_t{1} << 20, 'x');
  while (n > 0) {
    const std::size_t take = std::min(n, chunk.size());
    c.send(std::string_view(chunk).substr(0, take));
    n -= take;
  }
}

// The program itself in its endless loop: a reply larger than any buffer may hold costs one
// cycle at most, and a body too large to be a report is passed over.
TEST_F(PollLoopTest, OversizedRepliesLeaveTheServiceRunning) {
  // First cycle: a line that does not end within 64 MiB.
  auto& server = start_server([](ScriptConnection& c) {
    accept_login(c);
    c.read_line();
    c.send(search_reply(1));
    c.read_line();
    c.send("* 1 FETCH (UID 1 BODY[] ");
    // 65 MiB with no line end is more than the 64 MiB the first cycle is meant to outlast.
    send_filler(c, std::size_t{65} << 20);
    c.read_until_closed();
  });
  TempDir dir;
  std::vector<std::string> env = {"NO_COLOR=1", "PATH=/usr/bin:/bin", "VEXMOOR_LOG=info"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // An interval of 0 starts the second cycle right after the first one fails.
  ChildProcess child({VEXMOOR_EXECUTABLE, "--imap-host", "127.0.0.1", "--imap-port",
                      std::to_string(server.port()), "--imap-username", "reporter",
                      "--imap-password", "pw", "--output", (dir / "m.prom").string(),
                      "--poll-interval-seconds", "0"},
                     env);
  EXPECT_THAT(server.received(), HasSubstr("a4 UID FETCH 1 BODY.PEEK[]\r\n"));

  // Second cycle: a body one byte over 384 MiB, then a report.
  static constexpr std::size_t k_oversized = (std::size_t{384} << 20) + 1;
  // Set on the same server, this script serves the next connection, which is the second cycle.
  server.serve([](ScriptConnection& c) {
    accept_login(c);
    c.read_line();
    c.send(search_reply(2));
    c.read_line();
    // In fmt, "{{" and "}}" are literal braces, so the header reads {402653185}.
    c.send(fmt::format("* 1 FETCH (UID 1 BODY[] {{{}}}\r\n", k_oversized));
    send_filler(c, k_oversized);
    // Closes the FETCH item after the literal.
    c.send(")\r\n");
    c.send(fmt::format("* 2 FETCH (UID 2 BODY[] {})\r\na4 OK Fetch completed\r\n",
                       literal(three_mails()[2])));
    c.read_line();
    c.send("a5 OK Store completed\r\n");
    c.read_line();
    c.send("a6 OK bye\r\n");
    c.read_until_closed();
  });
  // The metrics file comes last in a cycle and is put in place whole.
  const bool counted = child.wait_for_output(
      [&dir](const std::string&) { return std::filesystem::exists(dir / "m.prom"); },
      std::chrono::seconds(60));
  // The child is killed before the check, so its output can be printed if the metrics file never
  // appeared.
  const auto ended = child.kill();
  ASSERT_TRUE(counted) << ended.out << ended.err;
  EXPECT_THAT(ended.out, HasSubstr(" ERROR vexmoor: poll failed; will retry next interval "
                                   "error=fetching unseen messages"));
  EXPECT_THAT(ended.out, AllOf(HasSubstr(" WARN vexmoor::mailbox: skipping oversized literal"),
                               HasSubstr("size=402653185")));
  EXPECT_THAT(ended.out, HasSubstr("fetched report attachments count=1"));
  // Both UIDs are flagged, including the one whose body was skipped as oversized.
  EXPECT_THAT(server.received(), HasSubstr("a5 UID STORE 1:2 +FLAGS (\\Seen)\r\n"));
  EXPECT_THAT(read_bytes(dir / "m.prom"), HasSubstr("org_name=\"Tls Org\"} 1"));
}

} // namespace
} // namespace vexmoor::main
