// Pool is not cleared, and it is watched: a new block holds a pattern where a zeroing allocator
// would have given zeros, a freed block another pattern, and under AddressSanitizer a touch of
// freed pool, of a deleted device object or of the red zone after a pool block or a device
// extension stops at the access.
#include <cstring>
#include <string>

#include "kernel/pool.h"
#include "machine_fixture.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

constexpr ULONG kTag = 0x74615750;  // "PWat"

bool Holds(const void* block, std::size_t bytes, uint8_t value) {
  const auto* p = static_cast<const uint8_t*>(block);
  for (std::size_t i = 0; i < bytes; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

TEST_F(MachineTest, NewPoolHoldsThePatternEvenWhereZerosWereWrittenBefore) {
  struct Case {
    POOL_TYPE type;
    std::size_t bytes;
  };
  const Case cases[] = {{NonPagedPool, 1}, {NonPagedPool, 13}, {PagedPool, 64}, {PagedPool, 4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes of pool type " + std::to_string(c.type));
    PVOID block = ExAllocatePoolWithTag(c.type, c.bytes, kTag);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(Holds(block, c.bytes, kernel::kPoolFreshByte));
    // The room comes back first fit: the same block, and what its last owner left is gone.
    std::memset(block, 0, c.bytes);
    ExFreePoolWithTag(block, kTag);
    PVOID again = ExAllocatePoolWithTag(c.type, c.bytes, kTag);
    ASSERT_EQ(again, block);
    EXPECT_TRUE(Holds(again, c.bytes, kernel::kPoolFreshByte));
    ExFreePoolWithTag(again, kTag);
  }
  EXPECT_FALSE(kernel::LastBugCheck());
}

// IoCreateDevice gives a zeroed extension, as the platform does, even where pool would not be.
TEST_F(MachineTest, ADeviceExtensionIsZeroedUnlikePool) {
  static DRIVER_OBJECT driver;
  PVOID pool = ExAllocatePoolWithTag(NonPagedPool, 44, kTag);
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(Holds(pool, 44, kernel::kPoolFreshByte));
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(&driver, 44, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);
  EXPECT_TRUE(Holds(device->DeviceExtension, 44, 0));
  ExFreePool(pool);
}

TEST_F(MachineTest, FreedPoolHoldsTheFreedPattern) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "freed pool is poisoned: reading it stops the run";
  auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 40, kTag));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0, 40);
  ExFreePool(block);
  EXPECT_TRUE(Holds(block, 40, kernel::kPoolFreedByte));
}

// A deleted device object holds the freed pattern for its time in quarantine; one still
// referenced keeps its memory until the last dereference.
TEST_F(MachineTest, ADeletedDeviceHoldsTheFreedPatternOnceNothingReferencesIt) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "a deleted device is poisoned: reading it stops the run";
  static DRIVER_OBJECT driver;
  PDEVICE_OBJECT device = nullptr, referenced = nullptr;
  ASSERT_EQ(IoCreateDevice(&driver, 40, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(&driver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &referenced),
            STATUS_SUCCESS);
  IoDeleteDevice(device);
  EXPECT_TRUE(Holds(device, sizeof(DEVICE_OBJECT) + 40, kernel::kPoolFreedByte));

  ObReferenceObject(referenced);
  IoDeleteDevice(referenced);
  EXPECT_EQ(referenced->Type, IO_TYPE_DEVICE) << "still the device object while referenced";
  ObDereferenceObject(referenced);
  EXPECT_TRUE(Holds(referenced, sizeof(DEVICE_OBJECT) + 16, kernel::kPoolFreedByte));

  PDEVICE_OBJECT next = nullptr;
  ASSERT_EQ(IoCreateDevice(&driver, 40, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &next), STATUS_SUCCESS);
  EXPECT_GT(next, referenced) << "a deleted device's room is not handed out again at once";
}

PDEVICE_OBJECT DeviceWithExtension(ULONG bytes) {
  static DRIVER_OBJECT driver;
  PDEVICE_OBJECT device = nullptr;
  return NT_SUCCESS(IoCreateDevice(&driver, bytes, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device))
             ? device
             : nullptr;
}

// Each action touches memory it must not; under AddressSanitizer the run stops at that access,
// before any check of the platform's own could see it.
TEST(PoolWatchDeathTest, TouchesOfFreedPoolAndRedZonesStopAtTheAccess) {
  if (!kUnderAddressSanitizer) GTEST_SKIP() << "only the sanitizer watches every access";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*act)();
  };
  const Case cases[] = {
      {"a read of freed pool",
       [] {
         auto* block = static_cast<volatile uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 24, kTag));
         ExFreePool(const_cast<uint8_t*>(block));
         (void)block[3];
       }},
      {"a write one byte past a pool block",
       [] {
         auto* block = static_cast<volatile uint8_t*>(ExAllocatePoolWithTag(PagedPool, 13, kTag));
         block[13] = 0;
       }},
      {"a write one byte past a device extension",
       [] {
         if (PDEVICE_OBJECT device = DeviceWithExtension(20)) {
           static_cast<volatile uint8_t*>(device->DeviceExtension)[20] = 0;
         }
       }},
      {"a read of a deleted device object",
       [] {
         if (PDEVICE_OBJECT device = DeviceWithExtension(20)) {
           IoDeleteDevice(device);
           volatile ULONG* flags = &device->Flags;
           (void)*flags;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          kernel::Boot(kernel::Settings{});
          c.act();
        },
        "use-after-poison");
  }
}

}  // namespace
