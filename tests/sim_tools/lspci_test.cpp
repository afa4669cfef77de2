// `ferrosim lspci`: the real lspci on the machine's configuration spaces, at a snapshot, and
// its arguments handed over untouched.
#include "tool_fixture.h"

namespace ferro::sim::testing {
namespace {

class LspciTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (!HaveProgram("lspci")) GTEST_SKIP() << "lspci is not installed (scripts/setup.sh installs pciutils)";
    WriteFile(dir_ / "s.yaml", kHotPlugScenario);
    scenario_ = (dir_ / "s.yaml").string();
  }
  std::string scenario_;
};

TEST_F(LspciTest, ShowsTheMachineAtTheEndOrAtASnapshot) {
  Command end = Ferrosim({"lspci", scenario_, "--", "-n"});
  ASSERT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("00:1e.0 0604: 8086:244e"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("01:03.0 0100: 9005:00c0"), std::string::npos) << end.out;
  Command before = Ferrosim({"lspci", scenario_, "--at", "before", "--", "-n"});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_NE(before.out.find("01:01.0 0200: 8086:1229"), std::string::npos) << before.out;
  EXPECT_EQ(before.out.find("01:03.0"), std::string::npos) << before.out;

  Command verbose = Ferrosim({"lspci", scenario_, "--", "-vv", "-s", "01:01.0"});
  EXPECT_NE(verbose.out.find("Control: I/O+ Mem+ BusMaster+"), std::string::npos) << verbose.out;
}

TEST_F(LspciTest, ArgumentsReachLspciAsTheyAreAndItsStatusComesBack) {
  // A shell would run the second half; lspci takes it as a malformed slot.
  const auto witness = dir_ / "ran";
  Command odd = Ferrosim({"lspci", scenario_, "--", "-s", "01:01.0;touch " + witness.string()});
  EXPECT_NE(odd.status, 0);
  EXPECT_FALSE(std::filesystem::exists(witness));
  EXPECT_EQ(Ferrosim({"lspci", scenario_, "-vv"}).err,
            "ferrosim: lspci: unknown option '-vv' (lspci's own options go after --)\n");
  EXPECT_EQ(Ferrosim({"lspci", scenario_, "--at", "nowhere"}).status, 2);
}

}  // namespace
}  // namespace ferro::sim::testing
