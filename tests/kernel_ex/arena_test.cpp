#include <sys/mman.h>

#include <stdexcept>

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
