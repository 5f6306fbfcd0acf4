// poll_cycle against a real Dovecot: a cycle that cannot store its counts flags nothing, and
// the next cycle that can counts every report exactly once.
#include "main/poll.hpp"

#include "support/dovecot.hpp"
#include "support/mail.hpp"
#include "support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vexmoor::main {
namespace {

using ::testing::HasSubstr;
using vexmoor::testing::chain;
using vexmoor::testing::DovecotServer;
using vexmoor::testing::read_bytes;
using vexmoor::testing::TempDir;

Config config_for(const DovecotServer& dovecot, const std::filesystem::path& output) {
  Config config;
  config.imap_host = dovecot.host();
  config.imap_port = dovecot.port();
  config.imap_username = dovecot.username();
  config.imap_folder = "INBOX";
  config.output = output;
  return config;
}

std::string dmarc_report(int source, int count) {
  return fmt::format(
      "<feedback><report_metadata><org_name>Org</org_name><email>d@example.org</email>"
      "<report_id>{0}</report_id><date_range><begin>1706659200</begin><end>1706745599</end>"
      "</date_range></report_metadata><policy_published><domain>example.com</domain><p>none</p>"
      "</policy_published><record><row><source_ip>192.0.2.{0}</source_ip><count>{1}</count>"
      "<policy_evaluated><disposition>none</disposition><dkim>pass</dkim><spf>pass</spf>"
      "</policy_evaluated></row><identifiers><header_from>example.com</header_from>"
      "</identifiers></record></feedback>",
      source, count);
}

TEST(PollCycleDovecotTest, UnstorableCountsLeaveEveryMailForTheNextCycle) {
  VEXMOOR_SKIP_WITHOUT_DOVECOT();
  DovecotServer dovecot;
  auto trust = dovecot.trust_its_ca();
  std::vector<std::string> keys;
  for (int i = 1; i <= 3; ++i) {
    keys.push_back(dovecot.deliver(
        "INBOX", testing::report_mail(fmt::format("r{}.xml", i), "text/xml", dmarc_report(i, 10 * i))));
  }
  TempDir dir;
  const auto config = config_for(dovecot, dir / "metrics.prom");
  const auto state = dir / "state" / "vexmoor.state.json";

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto failed = poll_cycle(config, dovecot.password(), state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(chain(failed.error()).front(), "persisting state");
    for (const auto& key : keys) EXPECT_EQ(dovecot.flags("INBOX", key), "") << key;
  }

  std::filesystem::create_directory(dir / "state");
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    auto done = poll_cycle(config, dovecot.password(), state);
    ASSERT_TRUE(done) << chain(done.error()).back() << "\n" << dovecot.log();
    for (const auto& key : keys) EXPECT_EQ(dovecot.flags("INBOX", key), "S") << key;
    const std::string metrics = read_bytes(dir / "metrics.prom");
    for (int i = 1; i <= 3; ++i)
      EXPECT_THAT(metrics, HasSubstr(fmt::format("source_ip=\"192.0.2.{}\",disposition=\"none\","
                                                 "dkim_result=\"pass\",spf_result=\"pass\"}} {}\n",
                                                 i, 10 * i)));
    EXPECT_THAT(metrics, HasSubstr("report_type=\"dmarc\",org_name=\"Org\"} 3\n"));
  }
}

} // namespace
} // namespace vexmoor::main
