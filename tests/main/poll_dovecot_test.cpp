// poll_cycle against a real Dovecot: a cycle that cannot store its counts flags nothing, and
// the next cycle that can counts every report exactly once.
#include "main/poll.hpp"

#include "support/dmarc_xml.hpp"
#include "support/dovecot.hpp"
#include "support/mail.hpp"
#include "support/poll_config.hpp"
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
using vexmoor::testing::config_for;
using vexmoor::testing::DovecotServer;
using vexmoor::testing::read_bytes;
using vexmoor::testing::TempDir;

// Report i holds one record from 192.0.2.i counting 10*i messages; for i=3 that is 30. deliver
// returns the key later used to read each mail's flags.
TEST(PollCycleDovecotTest, UnstorableCountsLeaveEveryMailForTheNextCycle) {
  VEXMOOR_SKIP_WITHOUT_DOVECOT();
  DovecotServer dovecot;
  auto trust = dovecot.trust_its_ca();
  std::vector<std::string> keys;
  for (unsigned i = 1; i <= 3; ++i) {
    testing::DmarcReportXml report;
    report.email = "d@example.org";
    report.report_id = std::to_string(i);
    report.records.emplace_back(fmt::format("192.0.2.{}", i), 10 * i);
    keys.push_back(
        dovecot.deliver("INBOX", testing::report_mail(fmt::format("r{}.xml", i), "text/xml",
                                                      testing::dmarc_xml(report))));
  }
  TempDir dir;
  const auto config = config_for(dovecot, dir / "metrics.prom");
  // The "state" directory does not exist yet, so persisting the state fails.
  const auto state = dir / "state" / "vexmoor.state.json";

  // A failed cycle sets no flags, so the second attempt sees the same three unseen mails and must
  // fail the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto failed = poll_cycle(config, dovecot.password(), state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(chain(failed.error()).front(), "persisting state");
    for (const auto& key : keys) EXPECT_EQ(dovecot.flags("INBOX", key), "") << key;
  }

  // Once the directory exists, the first cycle counts and flags all three mails. The second finds
  // nothing unseen, so each count must stay at 10*i and the report total at 3, not double.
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
    // Three DMARC reports are counted for the org name "Org".
    EXPECT_THAT(metrics, HasSubstr("report_type=\"dmarc\",org_name=\"Org\"} 3\n"));
  }
}

} // namespace
} // namespace vexmoor::main
