// The reader of callgrind profiles that fit-instructions.sh --apart takes functions' costs from:
// each activation counted once, whatever the recursion and however many callers.
#include <gtest/gtest.h>

#include <sstream>

#include "callgrind_calls.h"

namespace ferro::bench {
namespace {

uint64_t CostOf(const std::string& profile, const std::string& function, uint64_t* calls = nullptr) {
  std::istringstream text(profile);
  const ProfileCosts costs = InclusiveCosts(text, {function});
  EXPECT_EQ(costs.error, "");
  if (calls) *calls = costs.costs.at(0).calls;
  return costs.costs.at(0).cost;
}

// main calls F twice and G once; G calls F; F recurses once (F'2), which calls H. Compressed
// names, as callgrind writes them.
const char* const kProfile = R"(# callgrind format
version: 1
positions: line
events: Ir
summary: 1000

ob=(1) prog
fl=(1) a.c
fn=(1) main
10 5
cfl=(1)
cfn=(2) F
calls=2 20
10 300
cfn=(3) G(int)
calls=1 30
11 200
fn=(2)
20 50
cfn=(4) F'2
calls=1 20
21 100
fn=(4)
20 60
cfi=(2) b.c
cfn=(5) H
calls=1 40
22 40
fn=(3)
30 10
jump=1 32
32
cfn=(2)
calls=1 20
31 150
fn=(5)
40 40

totals: 1000
)";

TEST(CallgrindInclusive, CountsEveryOutermostActivationOnce) {
  struct Case {
    const char* function;
    uint64_t cost, calls;
  } cases[] = {
      {"F", 450, 3},       // two callers added; F'2 is inside F's cost already
      {"G", 200, 1},       // a C++ name found without its parameter list
      {"G(int)", 200, 1},  // and with it
      {"H", 40, 1},        // called only from a nested activation, from a record in another file
      {"F'2", 100, 1},     // the nested activations alone, when asked for by name
      {"main", 0, 0},      // never called: nothing measured into it
      {"Nowhere", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    uint64_t calls = 0;
    EXPECT_EQ(CostOf(kProfile, c.function, &calls), c.cost);
    EXPECT_EQ(calls, c.calls);
  }
  std::istringstream text(kProfile);
  EXPECT_EQ(InclusiveCosts(text, {}).total, 1000u);
}

TEST(CallgrindInclusive, ReadsUncompressedNamesAndInstructionPositions) {
  // Recursion not told apart (--separate-recs=1): F calling F is inside the outer F.
  const char* const profile = R"(positions: instr line
events: Ir Dr
fn=main
0x10 1 5 0
cfn=F
calls=1 0x20 2
0x10 1 90 7
fn=F
0x20 2 30 1
cfn=F
calls=1 0x20 2
+4 * 60 6
summary: 95
)";
  uint64_t calls = 0;
  EXPECT_EQ(CostOf(profile, "F", &calls), 90u);
  EXPECT_EQ(calls, 1u);
}

TEST(CallgrindInclusive, RefusesWhatIsNotAProfile) {
  std::istringstream text("hello\nworld\n");
  EXPECT_NE(InclusiveCosts(text, {"F"}).error, "");
}

}  // namespace
}  // namespace ferro::bench
