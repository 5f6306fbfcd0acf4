/*
 * Tests connect_mailbox and the TLS layer against scripted servers. Each test starts a
 * TlsScriptServer with a certificate from a test CA and gives it a Script that plays the server
 * side of an IMAP exchange. It then connects with a 300 ms limit and checks either the session's
 * results and tag counter, or the error chain: step name first, cause second. Most tests then
 * compare the exact bytes the server received. Some tests steer root loading through SSL_CERT_FILE
 * and SSL_CERT_DIR. One forks a child with its own /etc/hosts so localhost resolves to two
 * addresses in a known order.
 */
#include "mailbox/host_name.hpp"
#include "mailbox/session.hpp"
#include "mailbox/tls_stream.hpp"
#include "util/log.hpp"

#include "support/fetch_all.hpp"
#include "support/imap_script.hpp"
#include "support/mailbox_settings.hpp"
#include "support/support.hpp"
#include "support/test_pki.hpp"
#include "support/tls_script_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace vexmoor::mailbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vexmoor::testing::accept_login;
using vexmoor::testing::chain;
using vexmoor::testing::ScriptConnection;
using vexmoor::testing::settings_for;
using vexmoor::testing::TempDir;
using vexmoor::testing::TestCa;
using vexmoor::testing::TlsScriptServer;
using Script = std::function<void(ScriptConnection&)>;

// Every connect here uses this limit, so each "timed out" case waits for it to run out; raising it
// slows those cases.
constexpr auto k_short_limit = std::chrono::milliseconds(300);

using vexmoor::testing::TrustedCa;

// Options built from the short limit alone, so a server that never answers cannot stall the suite.
ConnectOptions quick() { return ConnectOptions{k_short_limit}; }

// The address families `host` resolves to, in the order getaddrinfo gives them.
std::vector<int> resolved_families(const char* host) {
  // Only the socket type is set; ai_family stays zero (AF_UNSPEC), so both IPv4 and IPv6 answers
  // come back.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<int> families;
  // A failed lookup gives an empty list, which the caller treats like a host with a single family.
  if (::getaddrinfo(host, "993", &hints, &found) != 0) return families;
  // Repeated families are kept; callers look only at the first two entries or compare the whole
  // list.
  for (auto* ai = found; ai; ai = ai->ai_next) families.push_back(ai->ai_family);
  ::freeaddrinfo(found);
  return families;
}

// Exit statuses of a child forked by fork_with_hosts_file besides its check's own.
constexpr int k_no_namespace = 90;
// Both codes differ from the results the checks below return (0, 1 and 2), so the parent can tell
// setup failures from check results.
constexpr int k_child_threw = 91;

// Forks a child that sees `hosts` as /etc/hosts, through its own mount namespace (needs
// CAP_SYS_ADMIN), and exits with what `check` returns there. Fork while no other thread
// runs: one holding an allocator lock would leave the child stuck. The child leaves by
// _exit so it runs none of the parent's atexit handlers (gtest, sanitizers); an alarm
// ends it should it hang all the same.
pid_t fork_with_hosts_file(const std::filesystem::path& hosts, const std::function<int()>& check) {
  // The parent gets the child's pid back at once, or -1 if fork failed; only the child, seeing 0,
  // goes on.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::alarm(20);
  // The new mount namespace is made recursively private before the bind mount, so the bind over
  // /etc/hosts stays inside the child and does not propagate to the host.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    ::_exit(k_no_namespace);
  // Stays k_child_threw unless check returns, so an exception swallowed below reports 91.
  int status = k_child_threw;
  try {
    status = check();
  } catch (...) {
  }
  ::_exit(status);
}

// Waits for the child; its exit status, or -1 when it was not forked or a signal ended it.
int exit_status(pid_t pid) {
  // fork returned -1, so there is no child to wait for.
  if (pid < 0) return -1;
  int status = 0;
  // A wait interrupted by a signal is retried; any other waitpid error gives -1.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A child killed by a signal, such as the 20-second alarm, yields -1 rather than an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConnectMailboxTest, SendsQuotedLoginAndSelect) {
  TrustedCa trust;
  auto cert = trust.server({"localhost"});
  struct Case {
    std::string password, folder, want;
  };
  const Case cases[] = {
      {"s3cret", "INBOX", "a1 LOGIN \"reporter\" \"s3cret\"\r\na2 SELECT \"INBOX\"\r\n"},
      {"", "a\"b\\c", "a1 LOGIN \"reporter\" \"\"\r\na2 SELECT \"a\\\"b\\\\c\"\r\n"},
      {"p\"w\\",
       "Ber\xC3\xAD"
       "chte/DMARC",
       "a1 LOGIN \"reporter\" \"p\\\"w\\\\\"\r\na2 SELECT \"Ber\xC3\xAD"
       "chte/DMARC\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    TlsScriptServer server(cert.cert, cert.key);
    // The session opens only if this script answers both LOGIN and SELECT; read_until_closed then
    // holds the connection until the client hangs up.
    server.serve([](ScriptConnection& conn) {
      accept_login(conn);
      conn.read_until_closed();
    });
    auto settings = settings_for("localhost", server.port());
    settings.password = c.password;
    settings.folder = c.folder;
    {
      // The session lives in an inner scope, so it is gone before received() is compared below.
      auto session = connect_mailbox(settings, quick());
      ASSERT_TRUE(session) << session.error().message();
      // LOGIN took a1 and SELECT took a2, so the counter ends at 2.
      EXPECT_EQ(session->tag_counter(), 2u);
    }
    // The expected bytes hold no LOGOUT, so dropping a session without calling logout sends
    // nothing more.
    EXPECT_EQ(server.received(), c.want);
  }
}

// One session runs SEARCH, FETCH, STORE and LOGOUT. The script reads one command line each time
// and answers with scripted untagged and tagged lines.
TEST(ConnectMailboxTest, CarriesSearchFetchStoreAndLogout) {
  TrustedCa trust;
  auto cert = trust.server({"localhost"});
  TlsScriptServer server(cert.cert, cert.key);
  server.serve([](ScriptConnection& c) {
    accept_login(c);
    c.read_line();
    // The result must be exactly 7 and 12, so the untagged EXISTS and the second SEARCH line add
    // nothing to it.
    c.send("* SEARCH 7 12\r\n* 3 EXISTS\r\n* SEARCH 7\r\na3 OK Search completed\r\n");
    c.read_line();
    // The literal arrives in pieces, in separate TLS records.
    c.send("* 1 FETCH (UID 7 RFC822 {12}\r\nSubj");
    // The {12} literal is "Subj" (4 bytes) plus "ect: x\r\n" (8 bytes). The pauses make it likely
    // that each piece arrives in its own read, so the client must join them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.send("ect: x\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // RFC822 NIL for UID 12 must come back as an absent body.
    c.send(" FLAGS (\\Seen))\r\n* 2 FETCH (UID 12 RFC822 NIL)\r\na4 OK Fetch completed\r\n");
    c.read_line();
    c.send("* 1 FETCH (UID 7 FLAGS (\\Seen))\r\na5 OK Store completed\r\n");
    c.read_line();
    c.send("* BYE Logging out\r\na6 OK Logout completed\r\n");
    c.read_until_closed();
  });
  {
    auto session = connect_mailbox(settings_for("localhost", server.port()), quick());
    ASSERT_TRUE(session) << session.error().message();
    auto uids = session->uid_search("UNSEEN");
    ASSERT_TRUE(uids) << uids.error().message();
    EXPECT_THAT(*uids, ElementsAre(7u, 12u));
    auto messages = vexmoor::testing::fetch_all(*session, "7,12", "RFC822");
    ASSERT_TRUE(messages) << messages.error().message();
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].uid, 7u);
    EXPECT_EQ((*messages)[0].body, "Subject: x\r\n");
    EXPECT_EQ((*messages)[1].uid, 12u);
    // NIL maps to an empty optional, not to an empty string.
    EXPECT_EQ((*messages)[1].body, std::nullopt);
    auto stored = session->uid_store("7,12", "+FLAGS (\\Seen)");
    EXPECT_TRUE(stored) << stored.error().message();
    auto logout = session->logout();
    EXPECT_TRUE(logout) << logout.error().message();
    // One tag per command, a1 to a6, LOGOUT included.
    EXPECT_EQ(session->tag_counter(), 6u);
  }
  // UID commands carry the set and the search or fetch arguments exactly as the caller passed
  // them.
  EXPECT_EQ(server.received(), "a1 LOGIN \"reporter\" \"s3cret\"\r\na2 SELECT \"INBOX\"\r\n"
                               "a3 UID SEARCH UNSEEN\r\na4 UID FETCH 7,12 RFC822\r\n"
                               "a5 UID STORE 7,12 +FLAGS (\\Seen)\r\na6 LOGOUT\r\n");
}

// One scripted server misbehaviour paired with the error chain it must produce.
struct FailureCase {
  const char* name;
  Script script;
  std::vector<std::string> want; // the whole chain
};

// Each case fails at one step. The chain's first entry names that step and the second gives the
// cause, so wording changes in either show up here.
TEST(ConnectMailboxTest, NamesTheStepThatFailed) {
  TrustedCa trust;
  auto cert = trust.server({"localhost"});
  const FailureCase cases[] = {
      {"close before greeting",
       [](ScriptConnection& c) { c.close_notify(); },
       {"reading IMAP greeting", "Connection Lost"}},
      {"login refused",
       [](ScriptConnection& c) {
         c.send("* OK hi\r\n");
         c.read_line();
         // The bracketed response code is dropped from the message; only the human text follows
         // "No Response:".
         c.send("a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
         c.read_until_closed();
       },
       {"logging in to IMAP server", "No Response: Authentication failed."}},
      {"reply tagged A1",
       [](ScriptConnection& c) {
         c.send("* OK hi\r\n");
         c.read_line();
         // Tags are compared case-sensitively: A1 does not match the a1 the client sent.
         c.send("A1 OK Logged in\r\n");
         c.read_until_closed();
       },
       {"logging in to IMAP server", "Tag Mismatch: expected tag a1 but got A1"}},
      {"unparsable line",
       [](ScriptConnection& c) {
         c.send("* OK hi\r\n");
         c.read_line();
         // A line that matches no response form ends the login with a Bye Response whose text is
         // "no explanation given".
         c.send("what is this\r\n");
         c.read_until_closed();
       },
       {"logging in to IMAP server", "Bye Response: no explanation given"}},
      {"preauth as the tagged reply",
       [](ScriptConnection& c) {
         // PREAUTH passes as a greeting, since the client goes on to send LOGIN. As the tagged
         // reply below, it is not a status the parser accepts.
         c.send("* PREAUTH hi\r\n");
         c.read_line();
         c.send("a1 PREAUTH fine\r\n");
         c.read_until_closed();
       },
       {"logging in to IMAP server", "Unable to parse status response"}},
      {"select refused",
       [](ScriptConnection& c) {
         c.send("* OK hi\r\n");
         c.read_line();
         c.send("a1 OK Logged in\r\n");
         c.read_line();
         c.send("a2 NO Mailbox doesn't exist: INBOX\r\n");
         c.read_until_closed();
       },
       {"selecting mailbox folder INBOX", "No Response: Mailbox doesn't exist: INBOX"}},
      {"select with foreign data",
       [](ScriptConnection& c) {
         c.send("* OK hi\r\n");
         c.read_line();
         c.send("a1 OK Logged in\r\n");
         c.read_line();
         // An untagged SEARCH during SELECT is refused even though a tagged OK follows it.
         c.send("* SEARCH 1\r\na2 OK done\r\n");
         c.read_until_closed();
       },
       {"selecting mailbox folder INBOX", "Unexpected Response: * SEARCH 1"}},
      {"lost mid-reply",
       [](ScriptConnection& c) {
         c.send("* OK hi\r\n");
         c.read_line();
         c.send("a1 OK Logged in\r\n");
         c.read_line();
         // Untagged SELECT data arrives, then a clean close comes before the tagged reply, giving
         // Connection Lost rather than an I/O error.
         c.send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n");
         c.close_notify();
       },
       {"selecting mailbox folder INBOX", "Connection Lost"}},
      {"server that never answers",
       [](ScriptConnection& c) {
         c.send("* OK hi\r\n");
         // The greeting arrives but the login reply never does, so the timeout is charged to the
         // login step.
         c.read_until_closed();
       },
       {"logging in to IMAP server", "timed out"}},
      {"silent after handshake",
       [](ScriptConnection& c) { c.read_until_closed(); },
       {"reading IMAP greeting", "timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, since each script serves a single connection.
    TlsScriptServer server(cert.cert, cert.key);
    server.serve(c.script);
    auto session = connect_mailbox(settings_for("localhost", server.port()), quick());
    ASSERT_FALSE(session);
    EXPECT_EQ(chain(session.error()), c.want);
  }
}

// The peer drops the TCP connection without close_notify in the middle of a literal. The error
// must differ from both the clean-close and the timeout messages.
TEST(ConnectMailboxTest, CutConnectionIsAnIoError) {
  TrustedCa trust;
  auto cert = trust.server({"localhost"});
  TlsScriptServer server(cert.cert, cert.key);
  server.serve([](ScriptConnection& c) {
    accept_login(c);
    c.read_line();
    // The literal announces 100 bytes, but only 3 follow before the drop.
    c.send("* 1 FETCH (UID 7 RFC822 {100}\r\nabc");
    c.drop(); // no close_notify
  });
  auto session = connect_mailbox(settings_for("localhost", server.port()), quick());
  ASSERT_TRUE(session) << session.error().message();
  auto messages = vexmoor::testing::fetch_all(*session, "7", "RFC822");
  ASSERT_FALSE(messages);
  EXPECT_NE(messages.error().message(), "Connection Lost");
  EXPECT_NE(messages.error().message(), "timed out");
}

// A BYE greeting does not fail the greeting step. The failure shows up at login, with a cause
// whose wording is not pinned here.
TEST(ConnectMailboxTest, GreetingByeIsAcceptedThenLoginFails) {
  TrustedCa trust;
  auto cert = trust.server({"localhost"});
  TlsScriptServer server(cert.cert, cert.key);
  server.serve([](ScriptConnection& c) {
    c.send("* BYE too busy\r\n");
    c.close_notify();
  });
  auto session = connect_mailbox(settings_for("localhost", server.port()), quick());
  ASSERT_FALSE(session);
  const auto got = chain(session.error());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "logging in to IMAP server");
}

// A CR or LF in a value is refused before the command is written. The error names the character,
// the argument and the command.
TEST(ConnectMailboxTest, LineBreakInAValueSendsNothing) {
  TrustedCa trust;
  auto cert = trust.server({"localhost"});
  struct Case {
    std::string password, folder;
    std::vector<std::string> want;
    std::string sent;
  };
  // In the first case nothing reaches the server. In the second, LOGIN goes out but SELECT never
  // does.
  const Case cases[] = {
      {"line one\nline two",
       "INBOX",
       {"logging in to IMAP server",
        "Invalid character '\\n' in argument 'password' of command 'LOGIN'"},
       ""},
      {"pw",
       "IN\rBOX",
       {"selecting mailbox folder IN\rBOX",
        "Invalid character '\\r' in argument 'mailbox' of command 'SELECT'"},
       "a1 LOGIN \"reporter\" \"pw\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    TlsScriptServer server(cert.cert, cert.key);
    server.serve([](ScriptConnection& conn) {
      conn.send("* OK hi\r\n");
      // Answers the login only when a line arrived; in the first case the client sends nothing, so
      // read_line is expected to come back empty.
      if (!conn.read_line().empty()) conn.send("a1 OK Logged in\r\n");
      conn.read_until_closed();
    });
    auto settings = settings_for("localhost", server.port());
    settings.password = c.password;
    settings.folder = c.folder;
    auto session = connect_mailbox(settings, quick());
    ASSERT_FALSE(session);
    EXPECT_EQ(chain(session.error()), c.want);
    EXPECT_EQ(server.received(), c.sent);
  }
}

// Where the reply repeats the password in the quoted, escaped form LOGIN sent, that form becomes
// "***". A bare password, or text that merely looks masked, stays as the server wrote it.
TEST(ConnectMailboxTest, PasswordEchoedByServerIsMaskedAsSent) {
  TrustedCa trust;
  auto cert = trust.server({"localhost"});
  struct Case {
    std::string password, reply, want;
  };
  // For example, the password pa"ss was sent as "pa\"ss"; finding that exact form in the BAD text
  // replaces it, while the unquoted pa"ss in the fourth case is kept.
  const Case cases[] = {
      {"pa\"ss", "a1 BAD Unknown command: LOGIN \"reporter\" \"pa\\\"ss\"",
       "Bad Response: Unknown command: LOGIN \"reporter\" \"***\""},
      // Only the quoted form is ours; the server's own words stay as they are.
      {"failed", "a1 NO [AUTHENTICATIONFAILED] Authentication failed.",
       "No Response: Authentication failed."},
      {"failed", "a1 NO LOGIN \"reporter\" \"failed\" failed",
       "No Response: LOGIN \"reporter\" \"***\" failed"},
      {"pa\"ss", "a1 BAD wrong password pa\"ss", "Bad Response: wrong password pa\"ss"},
      {"***", "a1 BAD echo \"***\" ***", "Bad Response: echo \"***\" ***"},
      // The reply text is made valid UTF-8; the echo is still found in it.
      {"p\xffw", "a1 BAD LOGIN \"reporter\" \"p\xffw\"",
       "Bad Response: LOGIN \"reporter\" \"***\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    TlsScriptServer server(cert.cert, cert.key);
    // The lambda holds c by reference; the case array outlives each iteration's server, which is
    // destroyed at the end of the iteration.
    server.serve([&c](ScriptConnection& conn) {
      conn.send("* OK hi\r\n");
      conn.read_line();
      conn.send(c.reply + "\r\n");
      conn.read_until_closed();
    });
    auto settings = settings_for("localhost", server.port());
    settings.password = c.password;
    auto session = connect_mailbox(settings, quick());
    ASSERT_FALSE(session);
    EXPECT_THAT(chain(session.error()), ElementsAre("logging in to IMAP server", c.want));
  }
}

// A bad certificate fails in the TLS step. The server then sees a failed handshake and receives no
// IMAP bytes.
TEST(ConnectMailboxTest, VerifiesTheServerCertificate) {
  TrustedCa trust;
  TestCa stranger("some other CA");
  TempDir other_dir;
  struct Case {
    const char* name;
    TestCa::ServerCert cert;
    std::string host, bind, want_cause; // empty want_cause: success
  };
  // An IP literal host needs a matching IP SAN; a certificate for localhost with only a DNS SAN
  // does not cover 127.0.0.1.
  const Case cases[] = {
      {"name matches", trust.server({"localhost"}), "localhost", "127.0.0.1", ""},
      {"other name", trust.server({"mail.example.org"}), "localhost", "127.0.0.1",
       "certificate verify failed: hostname mismatch"},
      {"unknown CA", stranger.issue_server(other_dir.path(), "s", {"localhost"}, {}), "localhost",
       "127.0.0.1", "certificate verify failed: unable to get local issuer certificate"},
      {"IPv4 literal with IP SAN", trust.server({}, {"127.0.0.1"}), "127.0.0.1", "127.0.0.1", ""},
      {"IPv6 literal with IP SAN", trust.server({}, {"::1"}), "::1", "::1", ""},
      {"IPv4 literal with DNS SAN only", trust.server({"localhost"}), "127.0.0.1", "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TlsScriptServer> server;
    try {
      // Binding a loopback address can throw where, for example, IPv6 is unavailable. GTEST_SKIP
      // returns from the whole test, so later cases are skipped too.
      server.emplace(c.cert.cert, c.cert.key, c.bind);
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
    server->serve([](ScriptConnection& conn) {
      accept_login(conn);
      conn.read_until_closed();
    });
    auto session = connect_mailbox(settings_for(c.host, server->port()), quick());
    if (c.want_cause.empty()) {
      EXPECT_TRUE(session) << session.error().message();
    } else {
      ASSERT_FALSE(session);
      EXPECT_THAT(chain(session.error()),
                  ElementsAre("establishing TLS connection to IMAP server", c.want_cause));
      // The failure must come from certificate checks during the handshake, before any IMAP
      // exchange.
      EXPECT_TRUE(server->handshake_failed());
      EXPECT_EQ(server->received(), "");
    }
  }
}

TEST(ConnectMailboxTest, TlsHandshakeWithSilentPeerTimesOut) {
  TrustedCa trust;
  auto cert = trust.server({"localhost"});
  // In PlainTcp mode the server accepts TCP but never speaks TLS, so the client's handshake gets
  // no answer and runs into the limit.
  TlsScriptServer server(cert.cert, cert.key, "127.0.0.1", TlsScriptServer::Mode::PlainTcp);
  server.serve([](ScriptConnection& c) { c.read_until_closed(); });
  auto session = connect_mailbox(settings_for("localhost", server.port()), quick());
  ASSERT_FALSE(session);
  EXPECT_THAT(chain(session.error()),
              ElementsAre("establishing TLS connection to IMAP server", "timed out"));
}

// Root certificates are loaded only after the TCP connection is open. A missing or empty file
// gives one message, and a PEM block with no certificate in it gives another.
TEST(ConnectMailboxTest, RootsAreLoadedAfterTcpAndMustBeUsable) {
  TrustedCa trust;
  const auto empty = trust.dir / "empty.pem";
  const auto broken = trust.dir / "broken.pem";
  vexmoor::testing::write_bytes(empty, "");
  // A block that decodes but holds no certificate.
  vexmoor::testing::write_bytes(
      broken, "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
  struct Case {
    std::filesystem::path file;
    std::string cause;
  };
  const Case cases[] = {
      {empty, "Could not load any valid native certificates"},
      {trust.dir / "missing.pem", "Could not load any valid native certificates"},
      {broken, "Could not load any valid certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Points root loading at this case's file.
    vexmoor::testing::ScopedEnv file("SSL_CERT_FILE", c.file.string());
    // No certificate is given; in PlainTcp mode the server never performs a handshake.
    TlsScriptServer server("", "", "127.0.0.1", TlsScriptServer::Mode::PlainTcp);
    server.serve([](ScriptConnection& conn) { conn.read_until_closed(); });
    auto session = connect_mailbox(settings_for("localhost", server.port()), quick());
    ASSERT_FALSE(session);
    EXPECT_THAT(chain(session.error()), ElementsAre("loading native root certificates", c.cause));
    // The connection was made, then closed without a byte.
    EXPECT_EQ(server.received(), "");
  }
}

// One unusable block sits before the test CA. Loading succeeds with one root and logs two
// warnings: one for the unreadable directory and one for the ignored block.
TEST(ConnectMailboxTest, SkipsBrokenRootsNextToGoodOnesAndWarns) {
  TrustedCa trust;
  const auto mixed = trust.dir / "mixed.pem";
  vexmoor::testing::write_bytes(
      mixed,
      "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n" + trust.ca.cert_pem());
  vexmoor::testing::ScopedEnv file("SSL_CERT_FILE", mixed.string());
  vexmoor::testing::ScopedEnv dir("SSL_CERT_DIR", (trust.dir / "missing-dir").string());
  std::string output;
  {
    // The logger is reinstalled inside this scope so it uses warn level and no colour codes; the
    // exact-text matches below depend on both.
    vexmoor::testing::ScopedEnv log("VEXMOOR_LOG", "warn");
    vexmoor::testing::ScopedEnv colour("NO_COLOR", "1");
    util::install_logger();
    ::testing::internal::CaptureStdout();
    auto roots = load_native_roots();
    output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(roots) << roots.error().message();
    // Two blocks in the file, one usable root: the broken block is counted as ignored, not loaded.
    EXPECT_EQ(roots->count(), 1u);
  }
  // Reinstalled once the scoped variables are gone, so later tests log with the restored settings.
  util::install_logger();
  EXPECT_THAT(output, HasSubstr(" WARN tls::roots: Got error while loading some native "
                                "certificates: could not read certificate directory "));
  EXPECT_THAT(output, HasSubstr(" WARN tls::roots: 1 platform CA root certificates were ignored "
                                "due to errors\n"));
}

TEST(ConnectMailboxTest, TcpFailuresNameHostAndPort) {
  // A port that was free a moment ago refuses.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind lets the kernel pick a free port, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  ::close(fd);
  auto session = connect_mailbox(settings_for("127.0.0.1", port), quick());
  ASSERT_FALSE(session);
  // The step names host and port. 111 is Linux's ECONNREFUSED, since nothing listens on the port
  // once it is closed.
  EXPECT_THAT(chain(session.error()),
              ElementsAre(fmt::format("opening TCP connection to 127.0.0.1:{}", port),
                          "Connection refused (os error 111)"));
}

// The first resolved address refuses, so connect_mailbox must move on to the second to succeed.
TEST(ConnectMailboxTest, TriesEachResolvedAddressInTurn) {
  TrustedCa trust;
  const auto families = resolved_families("localhost");
  // Two families means the first two entries differ; for example [AF_INET6, AF_INET] qualifies but
  // [AF_INET] alone does not.
  const bool two_families = families.size() >= 2 && families[0] != families[1];
  // Where localhost has one address, a child with its own hosts file sees ::1 first
  // (getaddrinfo sorts it ahead of 127.0.0.1 whatever the file's order).
  const auto hosts = trust.dir / "hosts";
  if (!two_families) {
    vexmoor::testing::write_bytes(hosts, "::1 localhost\n127.0.0.1 localhost\n");
    // A trial fork with a trivial check finds out whether the namespace can be made; only
    // k_no_namespace leads to the skip.
    if (exit_status(fork_with_hosts_file(hosts, [] { return 0; })) == k_no_namespace)
      GTEST_SKIP() << "localhost has one address here and /etc/hosts cannot be replaced "
                      "(needs CAP_SYS_ADMIN)";
  }
  // The server listens on the second address only; the first refuses.
  const std::string second = two_families && families[1] == AF_INET6 ? "::1" : "127.0.0.1";
  auto cert = trust.server({"localhost"});
  // Constructing the server starts no thread, since serve() does that, so the fork below still
  // happens while only one thread runs.
  TlsScriptServer server(cert.cert, cert.key, second);
  const auto settings = settings_for("localhost", server.port());
  const auto script = [](ScriptConnection& c) {
    accept_login(c);
    c.read_until_closed();
  };
  // With two families, the system's own order decides which address is tried first, and the server
  // waits on the second.
  if (two_families) {
    server.serve(script);
    auto session = connect_mailbox(settings, quick());
    EXPECT_TRUE(session) << session.error().message();
    return;
  }
  // The child's connection waits in the listen queue until the server thread starts.
  constexpr int k_connect_failed = 1, k_other_order = 2;
  const pid_t child = fork_with_hosts_file(hosts, [&] {
    // The child first confirms that ::1 comes before 127.0.0.1. Otherwise it returns k_other_order
    // and the parent reports the order instead of a connect failure.
    if (resolved_families("localhost") != std::vector{AF_INET6, AF_INET}) return k_other_order;
    return connect_mailbox(settings, quick()) ? 0 : k_connect_failed;
  });
  // Serving starts only after the fork; the child's connect waits in the listen queue until then.
  server.serve(script);
  const int status = exit_status(child);
  ASSERT_NE(status, k_other_order) << "localhost did not resolve to ::1, then 127.0.0.1";
  EXPECT_EQ(status, 0);
  EXPECT_THAT(server.received(), StartsWith("a1 LOGIN "));
}

// connect_tls checks the host before any handshake. A host that is neither a valid name nor an IP
// literal gives a one-entry chain.
TEST(TlsStreamTest, RefusesAHostThatIsNeitherNameNorAddress) {
  TrustedCa trust;
  auto cert = trust.server({"localhost"});
  TlsScriptServer server(cert.cert, cert.key);
  server.serve([](ScriptConnection& c) { c.read_until_closed(); });
  auto socket = connect_tcp("127.0.0.1", server.port(), k_short_limit);
  ASSERT_TRUE(socket) << socket.error().message();
  auto roots = load_native_roots();
  ASSERT_TRUE(roots) << roots.error().message();
  auto stream = connect_tls(*roots, "bad..name", std::move(*socket), k_short_limit);
  ASSERT_FALSE(stream);
  EXPECT_THAT(chain(stream.error()), ElementsAre("Invalid domain name: bad..name"));
}

// A trailing dot, underscores, hyphens inside labels and xn-- labels are accepted as names.
TEST(TlsStreamTest, TellsNamesFromAddresses) {
  for (auto name : {"localhost", "mail.example.org", "mail.example.org.", "_dmarc.x-y.example",
                    "xn--bcher-kva.example"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_valid_dns_name(name));
    EXPECT_FALSE(is_ip_literal(name));
  }
  for (auto bad : {"", ".", "a..b", "-a.example", "a-.example", "sp ace.example", "a/b", "1.2.3.4",
                   "::1", "host.123"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_dns_name(bad));
  }
  EXPECT_TRUE(is_ip_literal("192.0.2.7"));
  EXPECT_TRUE(is_ip_literal("2001:db8::1"));
}

} // namespace
} // namespace vexmoor::mailbox
