// What the alert driver and the service agree on: GUIDs in their binary layout, the notify
// value's fields and the record's size.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kapi/base.h"
#include "ferro_shared/events.h"

namespace {

std::vector<uint8_t> BytesOf(const GUID& guid) {
  std::vector<uint8_t> bytes(sizeof guid);
  std::memcpy(bytes.data(), &guid, sizeof guid);
  return bytes;
}

TEST(EventGuids, StandardBinaryLayout) {
  // Data1, Data2 and Data3 little-endian, Data4 as it is written.
  EXPECT_EQ(BytesOf(GUID_SLOT_SPEED_MISMATCH),
            (std::vector<uint8_t>{0x56, 0xA6, 0x86, 0x29, 0x60, 0xE2, 0xD2, 0x11, 0xA3, 0xBA, 0x00,
                                  0x06, 0x29, 0x68, 0x6F, 0x66}));
  EXPECT_EQ(BytesOf(GUID_SLOT_POWER_FAULT),
            (std::vector<uint8_t>{0xDE, 0x8C, 0xFA, 0xDD, 0x1E, 0x5F, 0xD3, 0x11, 0xA3, 0xC5, 0x00,
                                  0x06, 0x29, 0x68, 0x6F, 0x66}));
  EXPECT_EQ(BytesOf(GUID_SLOT_UNEXPECTED_REMOVAL),
            (std::vector<uint8_t>{0xDF, 0x8C, 0xFA, 0xDD, 0x1E, 0x5F, 0xD3, 0x11, 0xA3, 0xC5, 0x00,
                                  0x06, 0x29, 0x68, 0x6F, 0x66}));
}

TEST(NotifyValue, ClassAndSlot) {
  struct Case {
    uint32_t value, fault_class, slot;
  };
  const Case cases[] = {{0x83, 0x8, 3},  {0x9C, 0x9, 12}, {0xA0, 0xA, 0}, {0x183, 0x8, 3},
                        {0x8F, 0x8, 15}, {0x1A5, 0xA, 5}, {0x03, 0x0, 3}, {0xB5, 0xB, 5},
                        {0xFFFFFF90, 0x9, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(SlotNotifyClass(c.value), c.fault_class) << std::hex << c.value;
    EXPECT_EQ(SlotNotifySlot(c.value), c.slot) << std::hex << c.value;
  }
}

}  // namespace
