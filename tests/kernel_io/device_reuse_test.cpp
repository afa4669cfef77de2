// A deleted device object's room is held back while the last MiB of given-back objects is in
// quarantine, then handed out again first-fit, so that a run of any length stays within the
// object region and the same run gives the same addresses. The indexes of live devices (by
// name, by extension, liveness) follow each deletion and each reuse. (What a deleted device
// holds meanwhile: kernel_ex/pool_watch_test.cpp.)
#include <algorithm>
#include <set>
#include <vector>

#include "io_fixture.h"
#include "kernel/iomgr.h"

using namespace kernel;

namespace {

constexpr std::size_t kQuarantine = 1024 * 1024;

// Creates and deletes devices of three extension sizes in turn until more than twice the
// quarantine has been given back; the address of each creation, in order.
std::vector<uintptr_t> CreateAndDelete(PDRIVER_OBJECT driver) {
  std::vector<uintptr_t> addresses;
  const ULONG extensions[] = {40, 300, 88};
  std::size_t given_back = 0;
  for (int i = 0; given_back < 2 * kQuarantine; ++i) {
    PDEVICE_OBJECT device = nullptr;
    const ULONG extension = extensions[i % 3];
    EXPECT_EQ(IoCreateDevice(driver, extension, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    if (device == nullptr) break;
    addresses.push_back(reinterpret_cast<uintptr_t>(device));
    IoDeleteDevice(device);
    given_back += sizeof(DEVICE_OBJECT) + extension;
  }
  return addresses;
}

}  // namespace

TEST_F(IoTest, RoomIsReusedAfterTheQuarantineAndTheSameRunGivesTheSameAddresses) {
  const std::vector<uintptr_t> first = CreateAndDelete(lower_driver);
  const std::set<uintptr_t> distinct(first.begin(), first.end());
  EXPECT_LT(distinct.size(), first.size()) << "rooms handed out again";
  const uintptr_t highest = *distinct.rbegin();
  EXPECT_LT(highest - *distinct.begin(), 2 * kQuarantine) << "the run stays within quarantine and a little";

  kernel::Shutdown();
  kernel::Boot(settings_);
  lower_driver = kernel::CreateBuiltinDriver("lowerdrv", TestDriverEntry);
  upper_driver = kernel::CreateBuiltinDriver("upperdrv", TestDriverEntry);
  EXPECT_EQ(CreateAndDelete(lower_driver), first);
}

TEST_F(IoTest, ADeviceInReusedRoomIsANewLiveDeviceWithItsOwnNameAndExtension) {
  PDEVICE_OBJECT old = Create(lower_driver, u"\\Device\\old", 40);
  void* old_extension = old->DeviceExtension;
  IoDeleteDevice(old);
  EXPECT_EQ(LookupDevice(u"\\Device\\old"), nullptr);
  EXPECT_EQ(DeviceOfExtension(old_extension), nullptr);
  // Deleting others of the same size pushes the old room out of quarantine.
  PDEVICE_OBJECT reused = nullptr;
  for (std::size_t given_back = 0; given_back <= kQuarantine + 4096 && reused != old;) {
    reused = Create(lower_driver, nullptr, 40);
    if (reused == old) break;
    IoDeleteDevice(reused);
    given_back += sizeof(DEVICE_OBJECT) + 40;
  }
  ASSERT_EQ(reused, old);
  EXPECT_TRUE(IsLiveDevice(reused));
  EXPECT_EQ(DeviceOfExtension(old_extension), reused);
  EXPECT_EQ(DeviceName(reused), "");
  UNICODE_STRING name = Name(u"\\Device\\old");
  PDEVICE_OBJECT named = nullptr;
  EXPECT_EQ(IoCreateDevice(lower_driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &named), STATUS_SUCCESS)
      << "a deleted device's name is free again";
  EXPECT_EQ(LookupDevice(u"\\Device\\OLD"), named);
  EXPECT_FALSE(BugCheckOf([&] { IoDeleteDevice(reused); })) << "the new device is not the deleted one";
  EXPECT_FALSE(IsLiveDevice(reused));
}

// The books on live devices held against a plain list over a long run of creations and
// deletions (the oldest, the newest, one between; with and without an extension; rooms handed
// out again): every live device is listed in creation order, each is found from its extension,
// and no deleted one is, also when its room holds a newer device or an address near it is asked.
TEST_F(IoTest, LiveDevicesStayInCreationOrderAndAreFoundFromTheirExtensions) {
  std::vector<PDEVICE_OBJECT> model;  // the live devices, oldest first
  std::vector<void*> gone_extensions;
  uint32_t draw = 99;
  const auto next = [&] { return draw = draw * 1103515245u + 12345u, draw >> 16; };
  const ULONG extensions[] = {0, 24, 300};
  for (int step = 0; step < 6000; ++step) {
    if (model.size() < 3 || next() % 2 == 0) {
      model.push_back(Create(lower_driver, nullptr, extensions[next() % 3]));
    } else {
      const std::size_t pick[] = {0, model.size() - 1, model.size() / 2};
      const std::size_t index = pick[next() % 3];
      if (model[index]->DeviceExtension) gone_extensions.push_back(model[index]->DeviceExtension);
      IoDeleteDevice(model[index]);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(index));
    }
    if (step % 50 != 0) continue;
    ASSERT_EQ(LiveDevices(), model) << "step " << step;
    for (PDEVICE_OBJECT device : model) {
      ASSERT_TRUE(IsLiveDevice(device));
      if (device->DeviceExtension == nullptr) continue;
      ASSERT_EQ(DeviceOfExtension(device->DeviceExtension), device);
      ASSERT_EQ(DeviceOfExtension(static_cast<char*>(device->DeviceExtension) + 16), nullptr);
    }
    for (void* extension : gone_extensions) {
      PDEVICE_OBJECT found = DeviceOfExtension(extension);
      // A gone extension's room may hold a live device's extension again, never a deleted one's.
      if (found != nullptr) {
        ASSERT_NE(std::find(model.begin(), model.end(), found), model.end());
      }
    }
  }
  EXPECT_EQ(DeviceOfExtension(nullptr), nullptr);
  for (PDEVICE_OBJECT device : model) IoDeleteDevice(device);
  EXPECT_TRUE(LiveDevices().empty());
}
