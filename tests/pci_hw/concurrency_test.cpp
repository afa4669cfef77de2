// Cycles from several threads while cards come and go: each thread sees its own function's
// registers intact, and a removed card is never touched after it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "machine_fixtures.h"

namespace pcihw::test {
namespace {

TEST(Concurrency, CyclesFromManyThreadsWhileASlotIsHotPlugged) {
  Machine machine;
  for (uint8_t device = 0; device < 4; ++device) machine.add_device(machine.root_segment(), device, single(adapter(device)));
  machine.add_slot(9, machine.root_segment(), 9);
  const Card card{"nic", single(adapter(0x9050, {{BarKind::mem, 0x1000}}))};
  std::atomic<int> events{0};
  machine.add_slot_observer([&](const SlotEvent&) { ++events; });

  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (uint8_t device = 0; device < 4; ++device) {
    threads.emplace_back([&, device] {
      for (uint32_t i = 0; i < 2000; ++i) {
        const uint32_t value = (i * 0x01010101u) ^ device;
        machine.write_register(0, device, 0, 0x40, 4, value);
        if (machine.read_register(0, device, 0, 0x40, 4) != value) torn = true;
        const uint32_t card_vendor = machine.read_register(0, 9, 0, reg::kVendorId, 2);
        if (card_vendor != 0xFFFF && card_vendor != 0x10b7) torn = true;
        machine.write_register(0, 9, 0, reg::kBar0, 4, 0xFFFFFFFF);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      machine.insert_card(9, card);
      machine.remove_card(9);
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(events, 400);
}

}  // namespace
}  // namespace pcihw::test
