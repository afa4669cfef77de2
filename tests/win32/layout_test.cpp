// The records a program shares with the platform, byte for byte as on the 32-bit target.
#include <gtest/gtest.h>

#include <cstddef>

#include "kapi/kernel.h"  // a program and a driver share the basic types
#include "win32api/windows.h"

TEST(Win32Layout, RecordsHaveTheTargetsSizesAndOffsets) {
  EXPECT_EQ(sizeof(SERVICE_STATUS), 28u);
  EXPECT_EQ(sizeof(SERVICE_TABLE_ENTRYW), 8u);
  EXPECT_EQ(sizeof(DEV_BROADCAST_HDR), 12u);
  EXPECT_EQ(offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid), 20u);
  EXPECT_EQ(offsetof(DEV_BROADCAST_HANDLE, dbch_data), 40u);
  EXPECT_EQ(sizeof(DEV_BROADCAST_HANDLE), 44u);
  EXPECT_EQ(sizeof(OVERLAPPED), 20u);
  // The box style the service asks for: an error icon, one OK button, on the interactive desktop.
  EXPECT_EQ(MB_SERVICE_NOTIFICATION | MB_ICONERROR, 0x00200010u);
  EXPECT_EQ(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, 0x2800u);
}
