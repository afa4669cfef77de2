#include <sys/mman.h>

#include <stdexcept>
#include <vector>

#include "kernel/arena.h"
#include "machine_fixture.h"

using kernel::ArenaAllocate;
using kernel::ArenaFree;
using kernel::ArenaRegion;

namespace {

uintptr_t Address(void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST_F(MachineTest, ObjectsArePlacedInOrderFromTheBaseAndNeverReused) {
  void* first = ArenaAllocate(ArenaRegion::Objects, 100);
  void* second = ArenaAllocate(ArenaRegion::Objects, 1);
  EXPECT_EQ(Address(first), settings_.object_base);
  EXPECT_EQ(Address(second), settings_.object_base + 112);  // 100 rounded up to 16
  ArenaFree(first);
  void* third = ArenaAllocate(ArenaRegion::Objects, 100);
  EXPECT_EQ(Address(third), settings_.object_base + 128);
  EXPECT_TRUE(kernel::ArenaContains(third));
  EXPECT_FALSE(kernel::ArenaContains(&third));
}

TEST_F(MachineTest, IrpsAndPoolReuseTheLowestBlockThatFits) {
  for (auto region : {ArenaRegion::Irps, ArenaRegion::Pool}) {
    void* a = ArenaAllocate(region, 64);
    void* b = ArenaAllocate(region, 64);
    void* c = ArenaAllocate(region, 64);
    ArenaFree(a);
    ArenaFree(b);
    // a and b merged: a block of 128 fits where they were; a bigger one goes after c.
    EXPECT_EQ(ArenaAllocate(region, 256), static_cast<char*>(c) + 64);
    void* reused = ArenaAllocate(region, 128);
    EXPECT_EQ(reused, a);
    EXPECT_EQ(static_cast<unsigned char*>(reused)[127], 0) << "blocks are handed out zeroed";
  }
}

// The lowest free block that fits, and free neighbours merged, over a long mixed run: held
// against a plain model of the same rule (a byte map of the region's start), so that a merge
// missed on either side, a block split wrongly or a block found past a lower one shows as an
// address that differs.
TEST_F(MachineTest, FirstFitPlacementAgreesWithAModelOverAMixedRun) {
  for (auto region : {ArenaRegion::Irps, ArenaRegion::Pool}) {
    SCOPED_TRACE(region == ArenaRegion::Irps ? "irps" : "pool");
    constexpr std::size_t kUnit = 16, kUnits = 1 << 16;
    std::vector<bool> taken(kUnits, false);  // the model, in 16-byte units from the first block
    const auto model_take = [&](std::size_t units) -> std::size_t {
      for (std::size_t start = 0, run = 0; start + run < kUnits;) {
        if (taken[start + run]) {
          start += run + 1;
          run = 0;
        } else if (++run == units) {
          for (std::size_t i = start; i < start + units; ++i) taken[i] = true;
          return start;
        }
      }
      return kUnits;
    };
    struct Held {
      void* block;
      std::size_t start, units;
    };
    std::vector<Held> held;
    uintptr_t origin = 0;
    uint32_t draw = 12345;
    const auto next = [&] { return draw = draw * 1103515245u + 12345u, draw >> 16; };
    for (int step = 0; step < 2000; ++step) {
      if (held.empty() || next() % 3 != 0) {
        const std::size_t units = 1 + next() % 24;
        const std::size_t start = model_take(units);
        ASSERT_LT(start, kUnits);
        void* block = ArenaAllocate(region, units * kUnit - next() % kUnit);
        ASSERT_NE(block, nullptr);
        if (origin == 0) origin = Address(block) - start * kUnit;
        ASSERT_EQ(Address(block), origin + start * kUnit) << "step " << step;
        held.push_back({block, start, units});
      } else {
        const std::size_t index = next() % held.size();
        ArenaFree(held[index].block);
        for (std::size_t i = 0; i < held[index].units; ++i) taken[held[index].start + i] = false;
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
      }
    }
    for (const Held& h : held) ArenaFree(h.block);
    EXPECT_EQ(Address(ArenaAllocate(region, 16)), origin) << "everything merged back";
  }
}

TEST_F(MachineTest, FreeingWhatWasNotHandedOutIsAPlatformFault) {
  void* block = ArenaAllocate(ArenaRegion::Irps, 32);
  ArenaFree(block);
  EXPECT_THROW(ArenaFree(block), std::logic_error);
  EXPECT_THROW(ArenaFree(static_cast<char*>(block) + 16), std::logic_error);
}

TEST_F(MachineTest, AnotherBootGivesTheSameAddresses) {
  void* object = ArenaAllocate(ArenaRegion::Objects, 40);
  void* irp = ArenaAllocate(ArenaRegion::Irps, 200);
  kernel::Boot(settings_);
  EXPECT_EQ(ArenaAllocate(ArenaRegion::Objects, 40), object);
  EXPECT_EQ(ArenaAllocate(ArenaRegion::Irps, 200), irp);
}

TEST(ArenaPlacement, ARangeAlreadyTakenFailsWithAClearMessage) {
  kernel::Settings settings;
  settings.object_base = 0x09000000;  // low, so that the space-padded forms can be shown
  void* taken = mmap(reinterpret_cast<void*>(settings.object_base + 0x1000), 4096, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_NE(taken, MAP_FAILED);
  try {
    kernel::Boot(settings);
    ADD_FAILURE() << "Boot placed the arena over a mapping";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("0x09000000"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(kernel::IsBooted());
  munmap(taken, 4096);
  kernel::Boot(settings);
  EXPECT_EQ(kernel::ArenaAllocate(ArenaRegion::Objects, 8), reinterpret_cast<void*>(0x09000000));
  kernel::Shutdown();
}

}  // namespace
