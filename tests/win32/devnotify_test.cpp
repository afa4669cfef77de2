// Device notifications on a handle: what the service's handler receives for a custom
// notification and for the platform's removal events, byte for byte, and the end of delivery.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/pnp.h"
#include "kernel/resources.h"
#include "kernel/system.h"
#include "machine.h"
#include "test_device.h"
#include "win32api/windows.h"

namespace {

// {DDFA8CDE-5F1E-11D3-A3C5-000629686F66}
const GUID kReported = {0xDDFA8CDE, 0x5F1E, 0x11D3, {0xA3, 0xC5, 0x00, 0x06, 0x29, 0x68, 0x6F, 0x66}};

// The device exists before the service starts, so control 140 finds it when the service registers
// for its events. Tests may therefore assume a registration that succeeded and an event log
// without deliveries.
class DeviceEvents : public win32_test::Win32Machine {
 protected:
  void SetUp() override {
    Win32Machine::SetUp();
    device_ = win32_test::CreateTestDevice();
    StartTestService();
    ASSERT_EQ(Control(140), 0u);
    ASSERT_EQ(Logged("registered"), std::vector<std::string>{"0"});
  }

  // A 40-byte custom notification, as the alert driver reports one, with "12" as its text.
  void Report() {
    // The 40 bytes are a 28-byte header as laid out on the 32-bit target and 12 bytes of custom
    // data. The text fills 6 of those, two UTF-16 units and their terminator, and the last 6 stay
    // zero.
    uint8_t record[40] = {};
    auto* notification = reinterpret_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(record);
    notification->Size = sizeof record;
    notification->Event = kReported;
    notification->NameBufferOffset = 0;
    const char16_t text[] = u"12";
    std::memcpy(record + 28, text, sizeof text);
    ASSERT_EQ(IoReportTargetDeviceChangeAsynchronous(device_.pdo, notification, nullptr, nullptr),
              STATUS_SUCCESS);
    // The report is asynchronous, so its success says nothing about delivery; checking the log
    // without settling first would race with the handler.
    Settle();
  }
  // The order follows an event's path: Plug and Play work may still hand something to the service,
  // so that has to be idle before waiting for the service is conclusive.
  void Settle() {
    kernel::pnp::WaitIdle();
    ASSERT_TRUE(win32::WaitForQuiescence());
  }
  // The event types the service's handler saw, in order.
  std::vector<std::string> EventTypes() const { return Logged("device event"); }

  win32_test::TestDevice device_;
};

TEST_F(DeviceEvents, ACustomNotificationArrivesAsADevBroadcastHandle) {
  kernel::SetStep(5);
  Report();
  // The logged type is hexadecimal: 8006 is DBT_CUSTOMEVENT.
  ASSERT_EQ(EventTypes(), std::vector<std::string>{"8006"});
  const auto event = win32::ApplicationLog().back();
  const std::vector<uint8_t>& bytes = event.data;
  // The custom data starts at offset 40, so 40 + 12 = 52. The structure's own size, 44, includes
  // padding after its one-byte data member and does not serve as the header size here.
  ASSERT_EQ(bytes.size(), 52u);  // up to the end of the 12 bytes of custom data
  DEV_BROADCAST_HANDLE header;
  std::memcpy(&header, bytes.data(), offsetof(DEV_BROADCAST_HANDLE, dbch_data));
  EXPECT_EQ(header.dbch_size, 52u);
  EXPECT_EQ(header.dbch_devicetype, static_cast<DWORD>(DBT_DEVTYP_HANDLE));
  EXPECT_EQ(header.dbch_reserved, 0u);
  // The handle is compared as decimal text, the form in which the service logged it.
  EXPECT_EQ(std::to_string(reinterpret_cast<uintptr_t>(header.dbch_handle)),
            Logged("device handle").at(0));
  EXPECT_NE(header.dbch_hdevnotify, nullptr);
  EXPECT_EQ(std::memcmp(bytes.data() + 20, &kReported, sizeof kReported), 0);
  EXPECT_EQ(header.dbch_nameoffset, 0);
  const std::vector<uint8_t> data(bytes.begin() + 40, bytes.end());
  EXPECT_EQ(data, (std::vector<uint8_t>{'1', 0, '2', 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  const auto deliveries = win32::DeviceEventDeliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].step, 5);
  EXPECT_EQ(deliveries[0].service, win32_test::kService);
  EXPECT_EQ(deliveries[0].event_type, static_cast<uint32_t>(DBT_CUSTOMEVENT));
  EXPECT_EQ(deliveries[0].broadcast, bytes);
  EXPECT_TRUE(deliveries[0].delivered);
}

TEST_F(DeviceEvents, RemovalEventsArriveAsTheirCodesAndTheServiceMayRefuse) {
  EXPECT_EQ(Control(142), 0u);  // the service refuses the next query-remove
  EXPECT_FALSE(NT_SUCCESS(kernel::pnp::Remove(device_.node, kernel::pnp::RemovalKind::Orderly)));
  Settle();
  // 8001 is DBT_DEVICEQUERYREMOVE and 8002 DBT_DEVICEQUERYREMOVEFAILED: after the refusal the
  // service is also told that the removal is off.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"8001", "8002"}));
  for (const auto& delivery : win32::DeviceEventDeliveries()) {
    EXPECT_EQ(delivery.broadcast.size(), sizeof(DEV_BROADCAST_HANDLE));
  }
}

TEST_F(DeviceEvents, NothingArrivesOnceUnregisteredOrStopped) {
  EXPECT_EQ(Control(141), 0u);
  EXPECT_EQ(Logged("unregistered"), std::vector<std::string>{"0"});
  Report();
  EXPECT_TRUE(EventTypes().empty());
  EXPECT_TRUE(win32::DeviceEventDeliveries().empty());
}

// Control 141 is not sent here, so the end of the process alone has to end the registration.
TEST_F(DeviceEvents, AStoppedServicesRegistrationEndsWithItsProcess) {
  EXPECT_EQ(Control(SERVICE_CONTROL_STOP), 0u);
  Report();
  EXPECT_TRUE(EventTypes().empty());
  EXPECT_TRUE(win32::DeviceEventDeliveries().empty());
  EXPECT_EQ(win32_test::SeenMajors().back(), IRP_MJ_CLOSE);  // its handle was closed
}

}  // namespace
