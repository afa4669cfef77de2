// Offsets and bits of the configuration header that the model gives behaviour to.
#pragma once

#include <cstdint>

namespace pcihw::reg {

inline constexpr uint32_t kSpaceSize = 256;

// Common to every header type.
inline constexpr uint32_t kVendorId = 0x00;
inline constexpr uint32_t kDeviceId = 0x02;
inline constexpr uint32_t kCommand = 0x04;
inline constexpr uint32_t kStatus = 0x06;
inline constexpr uint32_t kRevisionId = 0x08;
inline constexpr uint32_t kClassCode = 0x09;  // programming interface, sub class, base class
inline constexpr uint32_t kCacheLineSize = 0x0C;
inline constexpr uint32_t kLatencyTimer = 0x0D;
inline constexpr uint32_t kHeaderType = 0x0E;
inline constexpr uint32_t kBist = 0x0F;
inline constexpr uint32_t kBar0 = 0x10;
inline constexpr uint32_t kInterruptLine = 0x3C;
inline constexpr uint32_t kInterruptPin = 0x3D;

// Type 0 (device).
inline constexpr uint32_t kSubsystemVendorId = 0x2C;
inline constexpr uint32_t kSubsystemId = 0x2E;
inline constexpr uint32_t kType0BarCount = 6;

// Type 1 (PCI-to-PCI bridge); the three bus numbers sit at the same offsets in a type 2 header.
inline constexpr uint32_t kPrimaryBus = 0x18;
inline constexpr uint32_t kSecondaryBus = 0x19;
inline constexpr uint32_t kSubordinateBus = 0x1A;
inline constexpr uint32_t kSecondaryLatency = 0x1B;
inline constexpr uint32_t kIoBase = 0x1C;
inline constexpr uint32_t kIoLimit = 0x1D;
inline constexpr uint32_t kSecondaryStatus = 0x1E;
inline constexpr uint32_t kMemoryBase = 0x20;
inline constexpr uint32_t kMemoryLimit = 0x22;
inline constexpr uint32_t kPrefetchBase = 0x24;
inline constexpr uint32_t kPrefetchLimit = 0x26;
inline constexpr uint32_t kPrefetchBaseUpper = 0x28;
inline constexpr uint32_t kPrefetchLimitUpper = 0x2C;
inline constexpr uint32_t kBridgeControl = 0x3E;
inline constexpr uint32_t kType1BarCount = 2;

// Header Type.
inline constexpr uint8_t kHeaderDevice = 0;
inline constexpr uint8_t kHeaderBridge = 1;
inline constexpr uint8_t kHeaderCardBus = 2;
inline constexpr uint8_t kMultiFunction = 0x80;

// Command.
inline constexpr uint16_t kCommandIoSpace = 0x0001;
inline constexpr uint16_t kCommandMemorySpace = 0x0002;
inline constexpr uint16_t kCommandBusMaster = 0x0004;
inline constexpr uint16_t kCommandFastBackToBack = 0x0200;
inline constexpr uint16_t kCommandInterruptDisable = 0x0400;
inline constexpr uint16_t kDefaultCommandMask = 0x03FF;

// Status: the error bits are cleared by writing one; the rest is read-only.
inline constexpr uint16_t kStatusCapabilitiesList = 0x0010;
inline constexpr uint16_t kStatus66MHz = 0x0020;
inline constexpr uint16_t kStatusFastBackToBack = 0x0080;
inline constexpr uint16_t kStatusErrorBits = 0xF900;  // bits 8 and 11 to 15

// Base Address Registers.
inline constexpr uint32_t kBarIoSpace = 0x1;
inline constexpr uint32_t kBarMemoryType64 = 0x4;  // bits 2:1 = 10
inline constexpr uint32_t kBarPrefetchable = 0x8;

}  // namespace pcihw::reg
