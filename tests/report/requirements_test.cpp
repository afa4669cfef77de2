/*
 * Feeds ParseRequirements byte blocks laid out like IO_RESOURCE_REQUIREMENTS_LIST and checks the
 * JSON it returns. ListBuilder grows a block from header to list to descriptor, keeping the counts
 * right as it goes, and Bytes fills in the total size at the end. Well-formed blocks come first;
 * after them come no bytes at all, a descriptor cut short, a count far too large and a block
 * smaller than the header, where the parser has to keep what it could read and add an error.
 */
#include "report/requirements.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kapi/kernel.h"

namespace ferro::sim {
namespace {

// Builds IO_RESOURCE_REQUIREMENTS_LIST bytes the way a bus driver lays them out.
class ListBuilder {
 public:
  ListBuilder(ULONG bus, ULONG slot) {
    // Stops where the first list would begin. The structure's own size would include one list,
    // which List adds later.
    bytes_.resize(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List));
    Put<LONG>(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, InterfaceType), PCIBus);
    Put<ULONG>(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, BusNumber), bus);
    Put<ULONG>(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, SlotNumber), slot);
  }
  ListBuilder& List() {
    // An offset and not a pointer, as the bytes may move with each resize. The new bytes are zero,
    // so the count starts at 0 and Add raises it.
    count_at_ = bytes_.size() + offsetof(IO_RESOURCE_LIST, Count);
    bytes_.resize(bytes_.size() + offsetof(IO_RESOURCE_LIST, Descriptors));
    // Version and Revision are two bytes each and sit right before Count, so four bytes back is
    // Version.
    Put<USHORT>(count_at_ - 4, 1);  // Version
    Bump(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, AlternativeLists));
    return *this;
  }
  // Port and memory ranges have the same layout as Generic, so one function fills both.
  ListBuilder& Range(UCHAR type, UCHAR option, USHORT flags, ULONG length, ULONG alignment,
                     uint64_t minimum, uint64_t maximum) {
    IO_RESOURCE_DESCRIPTOR d{};
    d.Option = option;
    d.Type = type;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    d.Flags = flags;
    d.u.Generic.Length = length;
    d.u.Generic.Alignment = alignment;
    d.u.Generic.MinimumAddress.QuadPart = static_cast<LONGLONG>(minimum);
    d.u.Generic.MaximumAddress.QuadPart = static_cast<LONGLONG>(maximum);
    return Add(d);
  }
  // A list must be open first: until List has run, count_at_ is 0 and the increase would land on
  // ListSize.
  ListBuilder& Add(const IO_RESOURCE_DESCRIPTOR& d) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof d);
    std::memcpy(bytes_.data() + at, &d, sizeof d);
    Bump(count_at_);
    return *this;
  }
  std::vector<uint8_t> Bytes() {
    // ListSize is the first field, and its value is known only when everything has been added.
    Put<ULONG>(0, static_cast<ULONG>(bytes_.size()));
    return bytes_;
  }

 private:
  // Copies bytes because an offset into the block need not be aligned for T. The block must
  // already reach past the value, since nothing is resized here.
  template <class T>
  void Put(std::size_t at, T value) { std::memcpy(bytes_.data() + at, &value, sizeof value); }
  void Bump(std::size_t at) {
    ULONG value;
    std::memcpy(&value, bytes_.data() + at, sizeof value);
    Put<ULONG>(at, value + 1);
  }
  std::vector<uint8_t> bytes_;
  std::size_t count_at_ = 0;
};

TEST(Requirements, ParsesHeaderAndEveryAlternativeInOrder) {
  std::vector<uint8_t> bytes =
      ListBuilder(1, 0x18)
          .List()
          .Range(CmResourceTypePort, 0, CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE,
                 0x80, 0x80, 0, 0xFFFF)
          .Range(CmResourceTypeMemory, IO_RESOURCE_PREFERRED, CM_RESOURCE_MEMORY_PREFETCHABLE,
                 0x100000, 0x100000, 0x80000000, 0xFEBFFFFF)
          .List()
          .Range(CmResourceTypeMemory, IO_RESOURCE_ALTERNATIVE, 0, 0x1000, 0x1000,
                 0x1'0000'0000ull, 0x1'FFFF'FFFFull)
          .Bytes();
  const ReportJson list = ParseRequirements(bytes);

  // 32 bytes of header, two list headings of 8 and three descriptors of 32 make 144, or 0x90.
  EXPECT_EQ(list["list_size"], bytes.size());
  EXPECT_EQ(list["interface_type"], "PCIBus");
  EXPECT_EQ(list["bus_number"], 1);
  EXPECT_EQ(list["slot_number"], 0x18);
  ASSERT_EQ(list["alternatives"].size(), 2u);
  ASSERT_EQ(list["alternatives"][0].size(), 2u);
  ASSERT_EQ(list["alternatives"][1].size(), 1u);
  EXPECT_FALSE(list.contains("error"));

  const ReportJson& port = list["alternatives"][0][0];
  EXPECT_EQ(port["type"], "port");
  EXPECT_EQ(port["option"], "0x0");
  // Port I/O is 0x01 and 16-bit decode is 0x10, together 0x11.
  EXPECT_EQ(port["flags"], "0x11");
  EXPECT_EQ(port["length"], "0x80");
  EXPECT_EQ(port["alignment"], "0x80");
  EXPECT_EQ(port["minimum"], "0x0");
  EXPECT_EQ(port["maximum"], "0xffff");
  const ReportJson& memory = list["alternatives"][0][1];
  EXPECT_EQ(memory["type"], "memory");
  EXPECT_EQ(memory["option"], "0x1");
  EXPECT_EQ(memory["share"], "device_exclusive");
  EXPECT_EQ(memory["minimum"], "0x80000000");
  EXPECT_EQ(memory["maximum"], "0xfebfffff");
  // Addresses above 4 GB keep their upper half.
  EXPECT_EQ(list["alternatives"][1][0]["minimum"], "0x100000000");
  EXPECT_EQ(list["alternatives"][1][0]["maximum"], "0x1ffffffff");

  // The raw bytes are kept as they came.
  std::string hex = list["bytes"];
  EXPECT_EQ(hex.size(), bytes.size() * 2);
  EXPECT_EQ(hex.substr(0, 8), "90000000");  // ListSize 0x90, little-endian
}

// The union in a descriptor means something different for each type, so every kind is filled
// through its own member and must be read back through the same one.
TEST(Requirements, DescriptorsOtherThanRangesShowTheirOwnFields) {
  IO_RESOURCE_DESCRIPTOR interrupt{};
  interrupt.Type = CmResourceTypeInterrupt;
  interrupt.u.Interrupt.MinimumVector = 9;
  interrupt.u.Interrupt.MaximumVector = 11;
  IO_RESOURCE_DESCRIPTOR buses{};
  buses.Type = CmResourceTypeBusNumber;
  buses.u.BusNumber.Length = 4;
  buses.u.BusNumber.MinBusNumber = 2;
  buses.u.BusNumber.MaxBusNumber = 8;
  IO_RESOURCE_DESCRIPTOR secret{};
  secret.Type = CmResourceTypeDevicePrivate;
  secret.u.DevicePrivate.Data[0] = 0xAB;

  const ReportJson list =
      ParseRequirements(ListBuilder(0, 0).List().Add(interrupt).Add(buses).Add(secret).Bytes());
  const ReportJson& d = list["alternatives"][0];
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0]["type"], "interrupt");
  EXPECT_EQ(d[0]["minimum"], "0x9");
  EXPECT_EQ(d[0]["maximum"], "0xb");
  // An interrupt has no length. The key stays with a null value, so a reader of the report finds
  // the same keys in each descriptor.
  EXPECT_TRUE(d[0]["length"].is_null());
  EXPECT_EQ(d[1]["type"], "bus_number");
  EXPECT_EQ(d[1]["length"], "0x4");
  EXPECT_EQ(d[1]["minimum"], "0x2");
  EXPECT_EQ(d[1]["maximum"], "0x8");
  EXPECT_EQ(d[2]["type"], "device_private");
  EXPECT_EQ(d[2]["data"][0], "0xab");
  // Every descriptor has the same keys, whatever its type.
  for (const ReportJson& descriptor : d) {
    for (const char* key : {"option", "type", "flags", "length", "alignment", "minimum", "maximum"}) {
      EXPECT_TRUE(descriptor.contains(key)) << key;
    }
  }
}

// No bytes means that there was no list, which is not an error; a block of ten bytes, further
// down, is.
TEST(Requirements, NoListIsNull) { EXPECT_TRUE(ParseRequirements({}).is_null()); }

// The bytes come from drivers: counts that run past the end are reported, not followed.
TEST(Requirements, CountsPastTheEndAreReportedNotFollowed) {
  std::vector<uint8_t> bytes = ListBuilder(0, 0)
                                   .List()
                                   .Range(CmResourceTypePort, 0, 1, 0x10, 0x10, 0, 0xFFFF)
                                   .Range(CmResourceTypePort, 0, 1, 0x20, 0x10, 0, 0xFFFF)
                                   .Bytes();
  // Leaves 24 of the last descriptor's 32 bytes, while Count still says 2 and ListSize still gives
  // the full length. The parser has to go by the bytes it was given.
  bytes.resize(bytes.size() - 8);  // the second descriptor cut short
  ReportJson list = ParseRequirements(bytes);
  ASSERT_EQ(list["alternatives"].size(), 1u);
  // The complete first descriptor is kept. The error counts from 0, so "descriptor 1" is the
  // second.
  EXPECT_EQ(list["alternatives"][0].size(), 1u);
  EXPECT_NE(list["error"].get<std::string>().find("descriptor 1"), std::string::npos);

  // An alternative-list count far beyond the bytes.
  std::vector<uint8_t> header = ListBuilder(0, 0).Bytes();
  // The header is whole but no list follows it, so not even the first of the million can be read.
  const ULONG lists = 1000000;
  std::memcpy(header.data() + offsetof(IO_RESOURCE_REQUIREMENTS_LIST, AlternativeLists), &lists,
              sizeof lists);
  list = ParseRequirements(header);
  EXPECT_TRUE(list["alternatives"].empty());
  EXPECT_TRUE(list.contains("error"));

  // Shorter than the header.
  list = ParseRequirements(std::vector<uint8_t>(10, 0));
  EXPECT_TRUE(list.contains("error"));
  // Even when nothing can be parsed the raw bytes are kept: ten zero bytes are twenty digits.
  EXPECT_EQ(list["bytes"], std::string(20, '0'));
}

}  // namespace
}  // namespace ferro::sim
