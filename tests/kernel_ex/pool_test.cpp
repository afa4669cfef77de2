/*
 * Checks the kernel's pool: how outstanding blocks are counted, which misuses raise a bug check
 * and with which parameters, and how rules make chosen allocations fail. Tests call the
 * driver-facing allocation routines directly and compare the result with the kernel's own records.
 * Those records, the failure rules and the first bug check last as long as the machine, so a test
 * that needs a clean start within its body calls Boot again.
 */
#include <cstring>

#include "kernel/arena.h"
#include "kernel/pool.h"
#include "machine_fixture.h"

namespace {

using kernel::bugcode::BAD_POOL_CALLER;
using kernel::bugcode::SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION;

// A tag's first character is its lowest byte: 0x48, 0x70, 0x46 and 0x4D read as H, p, F and M.
constexpr ULONG kTagA = 0x4D467048;  // "HpFM"
constexpr ULONG kTagB = 0x4C436548;  // "HeCL"

// Bug check parameters are 32 bits wide, so addresses are narrowed to that width for comparison.
uint32_t Address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// One call site that the failure rules can name.
__attribute__((noinline)) PVOID AllocateHere(ULONG tag) {
  // Kept out of line so that allocations made through here share one call site. Inlined, the call
  // would have a different address in each caller.
  return ExAllocatePoolWithTag(NonPagedPool, 8, tag);
}

TEST_F(MachineTest, OutstandingPoolIsGroupedByTagAndType) {
  PVOID a1 = ExAllocatePoolWithTag(NonPagedPool, 10, kTagA);
  PVOID a2 = ExAllocatePoolWithTag(NonPagedPool, 30, kTagA);
  PVOID a3 = ExAllocatePoolWithTag(PagedPool, 5, kTagA);
  PVOID b = ExAllocatePoolWithTag(NonPagedPool, 7, kTagB);
  PVOID untagged = ExAllocatePool(NonPagedPool, 3);
  ASSERT_TRUE(a1 && a2 && a3 && b && untagged);
  EXPECT_TRUE(kernel::ArenaContains(a1)) << "pool comes from the arena, at stable addresses";
  EXPECT_EQ(kernel::TagText(kTagA), "HpFM");

  auto usage = kernel::OutstandingPool();
  ASSERT_EQ(usage.size(), 4u);
  // The groups come in order of tag and then of pool type, which is what makes the fixed indices
  // valid.
  EXPECT_EQ(kernel::TagText(usage[0].tag), "HeCL");
  EXPECT_EQ(usage[1].tag, kTagA);
  EXPECT_EQ(usage[1].type, NonPagedPool);
  EXPECT_EQ(usage[1].count, 2u);
  // The two nonpaged blocks of 10 and 30 bytes add up to 40: the sizes asked for are summed,
  // without rounding or overhead.
  EXPECT_EQ(usage[1].bytes, 40u);
  EXPECT_EQ(usage[2].type, PagedPool);
  // ExAllocatePool takes no tag, and its blocks are listed under "None".
  EXPECT_EQ(kernel::TagText(usage[3].tag), "None");
  EXPECT_TRUE(kernel::OutstandingPoolOf("ferrofilt").empty());
  EXPECT_EQ(kernel::OutstandingPoolOf("").size(), 4u) << "the test's own code is platform code";

  ExFreePoolWithTag(a1, kTagA);
  // A tagged block may be freed without giving its tag. Only ExFreePoolWithTag compares tags.
  ExFreePool(a2);
  ExFreePoolWithTag(a3, kTagA);
  ExFreePool(b);
  ExFreePool(untagged);
  EXPECT_TRUE(kernel::OutstandingPool().empty());
  EXPECT_FALSE(kernel::LastBugCheck());
}

TEST_F(MachineTest, PoolMisuseIsABugCheckWithThePublishedParameters) {
  struct Case {
    const char* what;
    // Returns the expected parameters, having set up the fault; `act` commits it.
    std::function<std::array<uint32_t, 4>(std::function<void()>& act)> arrange;
    uint32_t code;
  };
  const Case cases[] = {
      {"zero bytes",
       [](auto& act) {
         act = [] { ExAllocatePoolWithTag(PagedPool, 0, kTagA); };
         return std::array<uint32_t, 4>{0x00, 0, PagedPool, kTagA};
       },
       BAD_POOL_CALLER},
      {"paged pool at DISPATCH_LEVEL",
       [](auto& act) {
         // The level is raised inside act, so the setup still runs at PASSIVE_LEVEL.
         act = [] {
           kernel::SetIrql(DISPATCH_LEVEL);
           ExAllocatePoolWithTag(PagedPool, 12, kTagA);
         };
         return std::array<uint32_t, 4>{0x08, DISPATCH_LEVEL, PagedPool, 12};
       },
       BAD_POOL_CALLER},
      {"freeing paged pool at DISPATCH_LEVEL",
       [](auto& act) {
         PVOID p = ExAllocatePoolWithTag(PagedPool, 12, kTagA);
         // The block is allocated before the level goes up, since allocating paged pool at
         // DISPATCH_LEVEL would itself be the bug check. The pointer is captured by value because
         // act runs after arrange has returned.
         act = [p] {
           kernel::SetIrql(DISPATCH_LEVEL);
           ExFreePool(p);
         };
         return std::array<uint32_t, 4>{0x09, DISPATCH_LEVEL, PagedPool, Address(p)};
       },
       BAD_POOL_CALLER},
      {"freed twice",
       [](auto& act) {
         PVOID p = ExAllocatePoolWithTag(NonPagedPool, 12, kTagA);
         ExFreePool(p);
         act = [p] { ExFreePool(p); };
         return std::array<uint32_t, 4>{0x07, 0, 0, Address(p)};
       },
       BAD_POOL_CALLER},
      {"inside a block",
       [](auto& act) {
         auto* p = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTagA));
         act = [p] { ExFreePool(p + 16); };
         return std::array<uint32_t, 4>{0x46, Address(p + 16), 0, 0};
       },
       BAD_POOL_CALLER},
      {"never pool",
       [](auto& act) {
         // Static, so the variable still exists when act runs, and the lambda can use it without a
         // capture.
         static int not_pool;
         act = [] { ExFreePool(&not_pool); };
         return std::array<uint32_t, 4>{0x42, Address(&not_pool), 0, 0};
       },
       BAD_POOL_CALLER},
      {"wrong tag",
       [](auto& act) {
         PVOID p = ExAllocatePoolWithTag(NonPagedPool, 12, kTagA);
         act = [p] { ExFreePoolWithTag(p, kTagB); };
         return std::array<uint32_t, 4>{0x0A, Address(p), kTagA, kTagB};
       },
       BAD_POOL_CALLER},
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer stops the write itself (pool_watch_test)
      {"written past the end",
       [](auto& act) {
         auto* p = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 13, kTagA));
         // Writes indices 0 to 13 of a 13-byte block, so one byte too many. The write goes
         // unnoticed until the block is freed, and the second parameter then gives the address of
         // the first damaged byte, p + 13.
         std::memset(p, 'x', 14);
         act = [p] { ExFreePool(p); };
         return std::array<uint32_t, 4>{Address(p), Address(p + 13), 0, 0x24};
       },
       SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case: the level an earlier case raised would carry over, and
    // LastBugCheck would go on reporting the first case's record.
    kernel::Boot(settings_);
    std::function<void()> act;
    // The setup runs outside BugCheckOf, so a bug check raised by the setup is not taken for the
    // expected one.
    const auto parameters = c.arrange(act);
    auto stop = BugCheckOf(act);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code, c.code);
    EXPECT_EQ(stop->parameters, parameters);
    EXPECT_EQ(kernel::LastBugCheck()->code, c.code);
  }
}

TEST_F(MachineTest, CorrectUseNearTheLimitsIsNoBugCheck) {
  auto* p = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 13, kTagA));
  std::memset(p, 'x', 13);  // every byte the caller asked for
  // Nonpaged pool may be allocated and freed up to and including DISPATCH_LEVEL, and paged pool up
  // to APC_LEVEL. Both are used here exactly at their limit.
  kernel::SetIrql(DISPATCH_LEVEL);
  PVOID q = ExAllocatePoolWithTag(NonPagedPool, 1, kTagB);
  ExFreePoolWithTag(p, kTagA);
  ExFreePool(q);
  kernel::SetIrql(APC_LEVEL);
  ExFreePool(ExAllocatePoolWithTag(PagedPool, 1, kTagB));
  EXPECT_FALSE(kernel::LastBugCheck());
}

TEST_F(MachineTest, TheFirstBugCheckOfAMachineStands) {
  kernel::SetStep(5);
  auto first = BugCheckOf([] { ExFreePool(nullptr); });
  kernel::SetStep(6);
  auto second = BugCheckOf([] { KeBugCheckEx(0xE2, 1, 2, 3, 4); });
  ASSERT_TRUE(first && second);
  // The second exception carries its own record. Only the record kept by the machine stays that of
  // the first, with the step at which it happened.
  EXPECT_EQ(second->code, 0xE2u);
  EXPECT_EQ(second->parameters, (std::array<uint32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(kernel::LastBugCheck()->code, BAD_POOL_CALLER);
  EXPECT_EQ(kernel::LastBugCheck()->step, 5);
  kernel::Boot(settings_);
  EXPECT_FALSE(kernel::LastBugCheck());
}

TEST_F(MachineTest, FailureRulesMatchEveryCriterionTheyGive) {
  // A call site, learnt from one allocation made there.
  PVOID probe = AllocateHere(kTagA);
  // The probe is the only block outstanding, so it is entry 0. Its call site remains usable in a
  // rule after the block is freed.
  const uintptr_t site = kernel::OutstandingBlocks().at(0).call_site;
  ExFreePool(probe);

  struct Case {
    const char* what;
    kernel::PoolFailureRule rule;
    std::function<PVOID()> allocate;
    bool fails;
  };
  kernel::PoolFailureRule by_tag;
  by_tag.tag = kTagA;
  kernel::PoolFailureRule by_module;
  by_module.module = "ferrofilt";
  kernel::PoolFailureRule by_platform;
  by_platform.module = "";
  kernel::PoolFailureRule by_site;
  by_site.call_site = site;
  // Copies the site rule and adds a tag, so both have to match. The table tries this rule with the
  // right site and each of the two tags.
  kernel::PoolFailureRule by_tag_and_site = by_site;
  by_tag_and_site.tag = kTagB;
  const Case cases[] = {
      {"tag matches", by_tag, [] { return ExAllocatePoolWithTag(PagedPool, 4, kTagA); }, true},
      {"tag differs", by_tag, [] { return ExAllocatePoolWithTag(PagedPool, 4, kTagB); }, false},
      {"another module", by_module, [] { return ExAllocatePool(PagedPool, 4); }, false},
      {"platform code", by_platform, [] { return ExAllocatePool(PagedPool, 4); }, true},
      {"call site matches", by_site, [] { return AllocateHere(kTagB); }, true},
      {"another call site", by_site, [] { return ExAllocatePoolWithTag(PagedPool, 4, kTagB); }, false},
      {"site matches, tag not", by_tag_and_site, [] { return AllocateHere(kTagA); }, false},
      {"site and tag match", by_tag_and_site, [] { return AllocateHere(kTagB); }, true},
      {"must succeed never fails", by_tag,
       [] { return ExAllocatePoolWithTag(NonPagedPoolMustSucceed, 4, kTagA); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearPoolFailures();
    kernel::AddPoolFailure(c.rule);
    // The count runs on over the machine's life and is not taken as zero here, so each case looks
    // at the difference.
    const std::size_t injected = kernel::InjectedPoolFailures();
    PVOID p = c.allocate();
    EXPECT_EQ(p == nullptr, c.fails);
    EXPECT_EQ(kernel::InjectedPoolFailures() - injected, c.fails ? 1u : 0u);
    if (p) ExFreePool(p);
  }
}

TEST_F(MachineTest, AFailureRuleExpiresAfterItsCount) {
  kernel::PoolFailureRule rule;
  rule.tag = kTagA;
  // The count goes down only on allocations the rule fails. The four calls below give null, a
  // block, null and a block: the last has the rule's tag, but the rule is used up.
  rule.count = 2;
  kernel::AddPoolFailure(rule);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, kTagA), nullptr);
  PVOID other = ExAllocatePoolWithTag(NonPagedPool, 4, kTagB);  // not counted against the rule
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, kTagA), nullptr);
  PVOID after = ExAllocatePoolWithTag(NonPagedPool, 4, kTagA);
  EXPECT_NE(after, nullptr);
  EXPECT_EQ(kernel::InjectedPoolFailures(), 2u);
  ExFreePool(other);
  ExFreePool(after);
  kernel::Boot(settings_);
  EXPECT_EQ(kernel::InjectedPoolFailures(), 0u);
}

TEST_F(MachineTest, RandomFailuresAreTheSameForTheSameSeed) {
  // Boot clears the previous rule and its random state. With 64 attempts and a count of 64 the
  // rule cannot run out, even if each attempt failed, so the string of dots and crosses depends on
  // the seed alone.
  auto pattern = [&](uint32_t seed) {
    kernel::Boot(settings_);
    kernel::PoolFailureRule rule;
    rule.count = 64;
    rule.chance = 0.5;
    rule.seed = seed;
    kernel::AddPoolFailure(rule);
    std::string failed;
    for (int i = 0; i < 64; ++i) {
      PVOID p = ExAllocatePoolWithTag(NonPagedPool, 4, kTagA);
      failed += p ? '.' : 'x';
      if (p) ExFreePool(p);
    }
    return failed;
  };
  const std::string first = pattern(7);
  EXPECT_EQ(pattern(7), first);
  EXPECT_NE(pattern(8), first);
  // Half of 64 is 32, with a standard deviation of 4, so the accepted 17 to 47 leaves wide room.
  // The seed is fixed, so the number does not change from run to run.
  const auto failures = std::count(first.begin(), first.end(), 'x');
  EXPECT_GT(failures, 16);
  EXPECT_LT(failures, 48);
}

}  // namespace
