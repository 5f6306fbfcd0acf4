/*
 * Tests parse_config_args, which turns argument words plus an environment lookup into either a
 * Config or a ConfigExit carrying status, out and err. The helper parse adapts a std::map to that
 * lookup callback, so each test fixes both inputs exactly and never touches the real process
 * environment. Cases cover defaults, the order command line over environment over default, number
 * and path edge cases, rejections with status 2 naming the option, help and version output with
 * status 0, and that password text never reaches err or out. k_required supplies the two variables
 * without which parsing fails.
 */
#include "main/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vexmoor::main {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::string>;

// An absent name yields nullopt while a present one yields its value even when empty, so a
// variable set to "" stays distinct from an unset one; several cases below depend on that
// difference.
std::variant<Config, ConfigExit> parse(const std::vector<std::string>& args, const Env& env) {
  return parse_config_args(args, [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Host and username have no default; with only these two set, every other field must come from its
// default, as the first test checks.
const Env k_required = {{"VEXMOOR_IMAP_HOST", "mail.example.org"},
                        {"VEXMOOR_IMAP_USERNAME", "reports"}};

// Copies k_required and layers extra over it, so a name in extra replaces the required value, e.g.
// {VEXMOOR_IMAP_HOST, x} would override mail.example.org.
Env with_required(Env extra) {
  Env env = k_required;
  for (auto& [name, value] : extra) env[name] = value;
  return env;
}

// Pins each default: optional paths and the password are absent rather than empty, and once is
// false when no flag is given.
TEST(ParseConfigTest, DefaultsWithOnlyTheRequiredVariables) {
  auto parsed = parse({}, k_required);
  // The streamed err is evaluated only when the assertion fails, so the parser's own message shows
  // up instead of a bare variant mismatch.
  ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << std::get<ConfigExit>(parsed).err;
  const auto& config = std::get<Config>(parsed);
  EXPECT_EQ(config.imap_host, "mail.example.org");
  EXPECT_EQ(config.imap_port, 993);
  EXPECT_EQ(config.imap_username, "reports");
  EXPECT_FALSE(config.imap_password);
  EXPECT_FALSE(config.imap_password_file);
  EXPECT_EQ(config.imap_folder, "INBOX");
  EXPECT_EQ(config.output, "/var/db/vexmoor/metrics.prom");
  EXPECT_FALSE(config.state);
  EXPECT_EQ(config.poll_interval_seconds, 300u);
  EXPECT_FALSE(config.once);
}

// The environment is empty, so host and username come only from the command line; the password "p
// w" shows a value word is taken whole, blank included.
TEST(ParseConfigTest, EveryOptionFromTheCommandLine) {
  auto parsed = parse({"--imap-host", "imap.test", "--imap-port", "995", "--imap-username", "u",
                       "--imap-password", "p w", "--imap-password-file", "/run/pw", "--imap-folder",
                       "Reports/DMARC", "--output", "out/m.prom", "--state", "s.json",
                       "--poll-interval-seconds", "60", "--once"},
                      {});
  ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << std::get<ConfigExit>(parsed).err;
  const auto& config = std::get<Config>(parsed);
  EXPECT_EQ(config.imap_host, "imap.test");
  EXPECT_EQ(config.imap_port, 995);
  EXPECT_EQ(config.imap_username, "u");
  EXPECT_EQ(config.imap_password, "p w");
  EXPECT_EQ(config.imap_password_file, std::filesystem::path("/run/pw"));
  EXPECT_EQ(config.imap_folder, "Reports/DMARC");
  EXPECT_EQ(config.output, "out/m.prom");
  EXPECT_EQ(config.state, std::filesystem::path("s.json"));
  EXPECT_EQ(config.poll_interval_seconds, 60u);
  EXPECT_TRUE(config.once);
}

// Each case gives its own words and environment plus a check on the resulting Config; every case
// must parse successfully.
TEST(ParseConfigTest, ResolvesEachOptionFromItsSource) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::function<void(const Config&)> check;
  };
  // Among the cases: leading zeros are read as decimal (0993 gives 993, not octal), 2^64-1 fits
  // the interval, empty host, folder and password are accepted, paths keep raw bytes, both
  // password sources may be set together, VEXMOOR_ONCE is ignored, a word after a value-taking
  // option is its value even when dash-led, and an attached value is split at the first = only, so
  // --imap-password=a=b gives a=b.
  const Case cases[] = {
      {"command line over environment",
       {"--imap-port", "995"},
       with_required({{"VEXMOOR_IMAP_PORT", "994"}}),
       [](const Config& c) { EXPECT_EQ(c.imap_port, 995); }},
      {"environment over default",
       {},
       with_required({{"VEXMOOR_IMAP_PORT", "994"}, {"VEXMOOR_POLL_INTERVAL_SECONDS", "5"}}),
       [](const Config& c) {
         // Both environment values beat their defaults: 994 over 993 and 5 over 300.
         EXPECT_EQ(c.imap_port, 994);
         EXPECT_EQ(c.poll_interval_seconds, 5u);
       }},
      {"port 0",
       {"--imap-port", "0"},
       k_required,
       [](const Config& c) { EXPECT_EQ(c.imap_port, 0); }},
      {"port 65535",
       {"--imap-port", "65535"},
       k_required,
       [](const Config& c) { EXPECT_EQ(c.imap_port, 65535); }},
      {"leading zeros are decimal",
       {"--imap-port", "0993"},
       k_required,
       [](const Config& c) { EXPECT_EQ(c.imap_port, 993); }},
      {"seconds 0",
       {"--poll-interval-seconds", "0"},
       k_required,
       [](const Config& c) { EXPECT_EQ(c.poll_interval_seconds, 0u); }},
      {"seconds at 2^64-1",
       {"--poll-interval-seconds", "18446744073709551615"},
       k_required,
       [](const Config& c) { EXPECT_EQ(c.poll_interval_seconds, 18446744073709551615u); }},
      {"empty folder from the environment",
       {},
       with_required({{"VEXMOOR_IMAP_FOLDER", ""}}),
       [](const Config& c) { EXPECT_EQ(c.imap_folder, ""); }},
      {"empty host from the environment",
       {},
       {{"VEXMOOR_IMAP_HOST", ""}, {"VEXMOOR_IMAP_USERNAME", "u"}},
       [](const Config& c) { EXPECT_EQ(c.imap_host, ""); }},
      {"empty password from the environment",
       {},
       with_required({{"VEXMOOR_IMAP_PASSWORD", ""}}),
       [](const Config& c) { EXPECT_EQ(c.imap_password, ""); }},
      {"empty text on the command line",
       {"--imap-username", "", "--imap-password", ""},
       {{"VEXMOOR_IMAP_HOST", "h"}},
       [](const Config& c) {
         // Empty strings on the command line count as given; the username comes only from here,
         // since the environment holds just the host.
         EXPECT_EQ(c.imap_username, "");
         EXPECT_EQ(c.imap_password, "");
       }},
      {"paths may be any bytes",
       {"--output", "out/\xff\xfe.prom", "--state", "\x80"},
       k_required,
       [](const Config& c) {
         // native() compares raw bytes, so output and state keep bytes that are not UTF-8, unlike
         // host and folder, which the error test rejects for that.
         EXPECT_EQ(c.output.native(), "out/\xff\xfe.prom");
         EXPECT_EQ(c.state->native(), "\x80");
       }},
      {"password file from the environment",
       {},
       with_required({{"VEXMOOR_IMAP_PASSWORD_FILE", "/run/pw"}, {"VEXMOOR_STATE", "/s"}}),
       [](const Config& c) {
         // VEXMOOR_STATE fills the optional state path the same way the password file variable
         // fills its field.
         EXPECT_EQ(c.imap_password_file, std::filesystem::path("/run/pw"));
         EXPECT_EQ(c.state, std::filesystem::path("/s"));
       }},
      {"password and password file together",
       {"--imap-password", "x", "--imap-password-file", "f"},
       k_required,
       [](const Config& c) {
         // Parsing keeps both password sources side by side rather than rejecting the pair.
         EXPECT_EQ(c.imap_password, "x");
         EXPECT_EQ(c.imap_password_file, std::filesystem::path("f"));
       }},
      {"once has no variable",
       {},
       with_required({{"VEXMOOR_ONCE", "true"}}),
       [](const Config& c) { EXPECT_FALSE(c.once); }},
      {"value attached with =",
       {"--imap-folder=Junk"},
       k_required,
       [](const Config& c) { EXPECT_EQ(c.imap_folder, "Junk"); }},
      {"value that looks like an option",
       {"--imap-password", "-secret"},
       k_required,
       [](const Config& c) { EXPECT_EQ(c.imap_password, "-secret"); }},
      {"value that looks like an attached option",
       {"--imap-password", "--once=x"},
       k_required,
       [](const Config& c) {
         // The whole word --once=x is consumed as the password value, so it never sets once.
         EXPECT_EQ(c.imap_password, "--once=x");
         EXPECT_FALSE(c.once);
       }},
      {"empty value attached with =",
       {"--imap-folder=", "--once"},
       k_required,
       [](const Config& c) {
         // An empty attached folder value is accepted, and the next word is still parsed as its
         // own option.
         EXPECT_EQ(c.imap_folder, "");
         EXPECT_TRUE(c.once);
       }},
      {"value holding =",
       {"--imap-password=a=b"},
       k_required,
       [](const Config& c) { EXPECT_EQ(c.imap_password, "a=b"); }},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases share this one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << std::get<ConfigExit>(parsed).err;
    c.check(std::get<Config>(parsed));
  }
}

// Every rejection must return status 2 with empty out, and err must contain each listed text;
// errors from environment values still name the command-line option, and the bad environment port
// also names its variable.
TEST(ParseConfigTest, CommandLineErrorsExitWithStatusTwo) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> error_mentions;
  };
  // Ports accept only plain decimal digits up to 65535, so sign, hex prefix, blank and 65536 fail;
  // 2^64 is one past the accepted interval maximum and 1.5 is not an integer. Empty output, state
  // and password file fail from either source, unlike empty folder or host. Repeated options fail,
  // --once takes no attached value even empty or true, and a stray word is reported as <value>.
  const Case cases[] = {
      {"both required options missing", {}, {}, {"--imap-host", "--imap-username"}},
      {"username missing", {"--imap-host", "h"}, {}, {"--imap-username"}},
      {"port abc in the environment",
       {},
       with_required({{"VEXMOOR_IMAP_PORT", "abc"}}),
       {"--imap-port", "VEXMOOR_IMAP_PORT"}},
      {"port 70000 in the environment",
       {},
       with_required({{"VEXMOOR_IMAP_PORT", "70000"}}),
       {"--imap-port"}},
      {"empty port in the environment",
       {},
       with_required({{"VEXMOOR_IMAP_PORT", ""}}),
       {"--imap-port"}},
      {"port 65536", {"--imap-port", "65536"}, k_required, {"--imap-port"}},
      {"negative port", {"--imap-port", "-1"}, k_required, {"--imap-port"}},
      {"signed port", {"--imap-port", "+993"}, k_required, {"--imap-port"}},
      {"hexadecimal port", {"--imap-port", "0x3e1"}, k_required, {"--imap-port"}},
      {"port with blanks", {"--imap-port", " 993"}, k_required, {"--imap-port"}},
      {"seconds beyond 2^64-1",
       {"--poll-interval-seconds", "18446744073709551616"},
       k_required,
       {"--poll-interval-seconds"}},
      {"bad seconds in the environment",
       {},
       with_required({{"VEXMOOR_POLL_INTERVAL_SECONDS", "1.5"}}),
       {"--poll-interval-seconds"}},
      {"empty output", {"--output", ""}, k_required, {"--output"}},
      {"empty output in the environment",
       {},
       with_required({{"VEXMOOR_OUTPUT", ""}}),
       {"--output"}},
      {"empty state", {"--state", ""}, k_required, {"--state"}},
      {"empty state in the environment", {}, with_required({{"VEXMOOR_STATE", ""}}), {"--state"}},
      {"empty password file", {"--imap-password-file", ""}, k_required, {"--imap-password-file"}},
      {"empty password file in the environment",
       {},
       with_required({{"VEXMOOR_IMAP_PASSWORD_FILE", ""}}),
       {"--imap-password-file"}},
      {"host that is not UTF-8",
       {"--imap-host", "\xff"},
       {{"VEXMOOR_IMAP_USERNAME", "u"}},
       {"--imap-host"}},
      {"folder that is not UTF-8 in the environment",
       {},
       with_required({{"VEXMOOR_IMAP_FOLDER", "\xc3"}}),
       {"--imap-folder"}},
      {"host given twice", {"--imap-host", "a", "--imap-host", "b"}, k_required, {"--imap-host"}},
      {"once given twice", {"--once", "--once"}, k_required, {"--once"}},
      {"value given to once", {"--once=yes"}, k_required, {"--once"}},
      {"true given to once", {"--once=true"}, k_required, {"--once"}},
      {"empty value given to once", {"--once="}, k_required, {"--once"}},
      {"empty port attached with =", {"--imap-port="}, k_required, {"--imap-port"}},
      {"empty output attached with =", {"--output=", "--once"}, k_required, {"--output"}},
      {"stray word", {"--once", "extra"}, k_required, {"not expected: <value>"}},
      {"undefined option", {"--imap-server", "x"}, k_required, {"--imap-server"}},
      {"short form that does not exist", {"-p", "993"}, k_required, {"-p"}},
      {"option without its value", {"--imap-folder"}, k_required, {"--imap-folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.args, c.env);
    // A Config here means the input was wrongly accepted, and the remaining checks would read the
    // wrong alternative.
    ASSERT_TRUE(std::holds_alternative<ConfigExit>(parsed));
    const auto& exit = std::get<ConfigExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    // Only substrings are checked, so wording around the option names can change without breaking
    // these cases.
    for (const auto& mention : c.error_mentions) EXPECT_THAT(exit.err, HasSubstr(mention));
  }
}

// With neither host nor username given, both are named in one sentence instead of two separate
// errors.
TEST(ParseConfigTest, BothMissingRequiredOptionsInOneReport) {
  auto parsed = parse({}, {});
  ASSERT_TRUE(std::holds_alternative<ConfigExit>(parsed));
  const auto& err = std::get<ConfigExit>(parsed).err;
  EXPECT_THAT(err, HasSubstr("--imap-host and --imap-username are required"));
  // The first newline in err must be the one before the --help hint, so the report is a single
  // error line followed by that hint.
  EXPECT_EQ(err.find('\n'), err.find("\nRun with --help")) << "one error line:\n" << err;
}

// Exact help text of the password option; the help test expects it followed by the variable name
// with no value shown.
const std::string k_password_text =
    "IMAP password. Prefer `--imap-password-file` over this for anything beyond local testing "
    "\u2014 a CLI arg or plain env var is visible to other processes on the host (e.g. via "
    "/proc)";

// The environment holds a password, a folder and a port that would be rejected; help shows the
// folder and port values as read but never the password value.
TEST(ParseConfigTest, HelpListsEveryOptionInOrderWithoutThePassword) {
  const Env env = {{"VEXMOOR_IMAP_PASSWORD", "hunter2-secret"},
                   {"VEXMOOR_IMAP_FOLDER", "Reports"},
                   {"VEXMOOR_IMAP_PORT", "abc"}};
  // The flag sits after a bad port and a bad --once and before an unknown option, so help is
  // honoured wherever it appears among the words.
  for (const std::string flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    // Served at once: the missing required options and the bad port do not matter.
    auto parsed = parse({"--imap-port", "x", "--once=1", flag, "--bogus"}, env);
    ASSERT_TRUE(std::holds_alternative<ConfigExit>(parsed));
    const auto& exit = std::get<ConfigExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    const auto& help = exit.out;
    // rfind from position 0 can only match at the start, so this checks the description is the
    // very first line of help.
    EXPECT_EQ(help.rfind("Polls a mailbox for DMARC aggregate and SMTP TLS-RPT reports and "
                         "exports them as Prometheus metrics\n",
                         0),
              0u)
        << help;
    EXPECT_THAT(help, HasSubstr("Usage: vexmoor"));
    EXPECT_THAT(help, Not(HasSubstr("hunter2-secret")));
    // Even when the password variable is set, its entry shows only the name, whereas folder and
    // port below show name=value, including a port value parsing would reject.
    EXPECT_THAT(help, HasSubstr(k_password_text + " [env: VEXMOOR_IMAP_PASSWORD]"));
    EXPECT_THAT(help, HasSubstr("[env: VEXMOOR_IMAP_FOLDER=Reports] [default: INBOX]"));
    EXPECT_THAT(help, HasSubstr("[env: VEXMOOR_IMAP_PORT=abc] [default: 993]"));
    EXPECT_THAT(help, HasSubstr("[default: /var/db/vexmoor/metrics.prom]"));
    EXPECT_THAT(help, HasSubstr("Seconds between mailbox polls [env: "
                                "VEXMOOR_POLL_INTERVAL_SECONDS] [default: 300]"));
    EXPECT_THAT(help, HasSubstr("-V,--version"));

    // Pieces must occur in this order; each search starts after the previous match, so a piece
    // present only earlier fails. The last piece ends in a newline, so the once text must end its
    // line.
    const std::vector<std::string> in_order = {
        "--imap-host IMAP_HOST REQUIRED",
        "IMAP server hostname [env: VEXMOOR_IMAP_HOST]",
        "--imap-port IMAP_PORT",
        "IMAP server port (implicit TLS)",
        "--imap-username IMAP_USERNAME REQUIRED",
        "IMAP username [env: VEXMOOR_IMAP_USERNAME]",
        "--imap-password IMAP_PASSWORD",
        "--imap-password-file IMAP_PASSWORD_FILE",
        "Path to a file containing the IMAP password (the whole file; trailing line breaks "
        "trimmed). Takes precedence over `--imap-password` [env: VEXMOOR_IMAP_PASSWORD_FILE]",
        "--imap-folder IMAP_FOLDER",
        "IMAP folder to poll for report emails",
        "--output OUTPUT",
        "Path to write the Prometheus textfile-collector output to [env: VEXMOOR_OUTPUT]",
        "--state STATE",
        "Path to the persisted counter state (survives restarts). Defaults next to `--output` "
        "[env: VEXMOOR_STATE]",
        "--poll-interval-seconds POLL_INTERVAL_SECONDS",
        "--once",
        "Poll once and exit, instead of running forever\n",
    };
    size_t at = 0;
    for (const auto& piece : in_order) {
      const auto found = help.find(piece, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << help;
      at = found + piece.size();
    }
  }
}

// Each case sets one variable and asks for help, expecting the exact text in shown: a folder value
// that is not UTF-8 is not echoed byte for byte, an empty state value still shows as name=, and an
// empty password shows only the name, as a set one does.
TEST(ParseConfigTest, HelpShowsEachVariableAsItWasRead) {
  struct Case {
    std::string name, value, shown;
  };
  const Case cases[] = {
      {"VEXMOOR_IMAP_FOLDER", "Re\xffports",
       "[env: VEXMOOR_IMAP_FOLDER=Re\xef\xbf\xbdports] [default: INBOX]\n"},
      {"VEXMOOR_STATE", "", "[env: VEXMOOR_STATE=]\n"},
      {"VEXMOOR_IMAP_PASSWORD", "", "(e.g. via /proc) [env: VEXMOOR_IMAP_PASSWORD]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No required variables are set; help does not need them.
    auto parsed = parse({"--help"}, {{c.name, c.value}});
    ASSERT_TRUE(std::holds_alternative<ConfigExit>(parsed));
    EXPECT_THAT(std::get<ConfigExit>(parsed).out, HasSubstr(c.shown));
  }
}

// Each case drives the secret into a path that ends in status 2 and checks that neither err nor
// out contains it: duplicates, a value swallowed by another option, a bad port, invalid UTF-8,
// stray words, misspelt or unknown options, and the password joined to its option name.
TEST(ParseConfigTest, PasswordNeverEchoedInErrors) {
  const std::string secret = "s3cr3t-pa55";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
  };
  // A single word holding a blank is not split, and a password run on to an option name does not
  // match that option, so both become unexpected words.
  const Case cases[] = {
      {"password given twice", {"--imap-password", secret, "--imap-password", secret}, k_required},
      {"password swallowed as another option's value",
       {"--imap-port", "--imap-password=" + secret},
       k_required},
      {"password taken as a port", {"--imap-port", secret}, k_required},
      {"bad port beside an environment password",
       {},
       with_required({{"VEXMOOR_IMAP_PASSWORD", secret}, {"VEXMOOR_IMAP_PORT", secret}})},
      {"password that is not UTF-8", {"--imap-password", secret + "\xff"}, k_required},
      {"password beside a stray word", {"--imap-password", secret, "stray"}, k_required},
      {"password after a misspelt option", {"--imap-pasword", secret}, k_required},
      {"password attached to a misspelt option", {"--imap-pasword=" + secret}, k_required},
      {"dash password after a misspelt option", {"--imap-pasword", "-" + secret}, k_required},
      {"password after two misspelt options", {"--bogus", "--imap-pasword", secret}, k_required},
      {"password left over after an option without its value",
       {"--imap-folder", "--imap-password", secret},
       k_required},
      {"password given twice as words", {"--imap-password", secret, secret}, k_required},
      {"password with missing required options", {"--imap-password", secret}, {}},
      {"password split at a blank", {"--imap-password", "first", secret}, k_required},
      {"option and password in one word", {"--imap-password " + secret}, k_required},
      {"password run on to its option", {"--imap-password" + secret}, k_required},
      {"password run on to the other password option",
       {"--imap-password-file" + secret},
       k_required},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.args, c.env);
    // Requiring a ConfigExit first keeps a wrongly accepted input from passing the secret checks
    // trivially.
    ASSERT_TRUE(std::holds_alternative<ConfigExit>(parsed));
    const auto& exit = std::get<ConfigExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    EXPECT_THAT(exit.err, Not(HasSubstr(secret)));
    EXPECT_THAT(exit.out, Not(HasSubstr(secret)));
  }
}

// err is compared exactly: the sentence says argument or arguments by the count of unexpected
// words, and each unexpected word appears either as written or as <value>.
TEST(ParseConfigTest, UnexpectedWordsShowOnlyOptionNames) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  // In these cases a misspelt dash name such as --imap-hots or --Imap-Host2 shows as written when
  // it is the first unexpected word, while words starting with a real option name, holding = or
  // non-ASCII bytes, plain words, a lone dash, and later unexpected words after the first show as
  // <value>.
  const Case cases[] = {
      {{"--once", "extra"}, "argument was not expected: <value>"},
      {{"--imap-password", "first", "second"}, "argument was not expected: <value>"},
      {{"--imap-password S3CRET"}, "argument was not expected: <value>"},
      {{"--imap-passwordS3CRET"}, "argument was not expected: <value>"},
      {{"--imap-hostX"}, "argument was not expected: <value>"},
      {{"--imap-hots"}, "argument was not expected: --imap-hots"},
      {{"--Imap-Host2"}, "argument was not expected: --Imap-Host2"},
      {{"-p", "993"}, "arguments were not expected: -p <value>"},
      {{"--imap-server", "x"}, "arguments were not expected: --imap-server <value>"},
      {{"--imap-pasword=S3CRET"}, "argument was not expected: <value>"},
      {{"--imap-pasword", "-S3CRET"}, "arguments were not expected: --imap-pasword <value>"},
      {{"--bogus", "--imap-pasword", "S3CRET"},
       "arguments were not expected: --bogus <value> <value>"},
      {{"--imap-folder", "--imap-password", "S3CRET"}, "argument was not expected: <value>"},
      {{"--imap-h\xc3\xb6st"}, "argument was not expected: <value>"},
      {{"--once", "-"}, "argument was not expected: <value>"},
      {{"--", "--x", "y"}, "arguments were not expected: -- <value> <value>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parse(c.args, k_required);
    ASSERT_TRUE(std::holds_alternative<ConfigExit>(parsed));
    const auto& exit = std::get<ConfigExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    // The whole err is two lines: the sentence starting The following, then the --help hint, each
    // ending in a newline.
    EXPECT_EQ(exit.err, "The following " + c.shown + "\nRun with --help for more information.\n");
  }
}

// Version needs no required options and prints the program name, a space, the VEXMOOR_VERSION
// macro and a newline on out.
TEST(ParseConfigTest, VersionIsOneLine) {
  for (const std::string flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    auto parsed = parse({flag}, {});
    ASSERT_TRUE(std::holds_alternative<ConfigExit>(parsed));
    const auto& exit = std::get<ConfigExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "vexmoor " VEXMOOR_VERSION "\n");
    EXPECT_EQ(exit.err, "");
  }
}

// The texts equal the numeric defaults 993 and 300; taking an address shows
// format_default_imap_port returns a reference, and equal addresses show both calls return the
// same object.
TEST(ParseConfigTest, DefaultTextsAreMadeOnce) {
  EXPECT_EQ(format_default_imap_port(), "993");
  EXPECT_EQ(format_default_poll_interval(), "300");
  EXPECT_EQ(&format_default_imap_port(), &format_default_imap_port());
}

} // namespace
} // namespace vexmoor::main
