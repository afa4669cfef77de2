// A booted machine with two built-in drivers whose dispatch routines each test sets, and a way to
// catch the bug check an action raises.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "kapi/kernel.h"
#include "kernel/bugcheck.h"
#include "kernel/irql.h"
#include "kernel/loader.h"
#include "kernel/system.h"

using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// What the two test drivers do with any request; by default they complete it with success.
inline Dispatch lower_dispatch, upper_dispatch;
inline PDRIVER_OBJECT lower_driver = nullptr, upper_driver = nullptr;

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS NTAPI RunDispatch(PDEVICE_OBJECT device, PIRP irp) {
  const Dispatch& dispatch = device->DriverObject == lower_driver ? lower_dispatch : upper_dispatch;
  return dispatch ? dispatch(device, irp) : Complete(irp, STATUS_SUCCESS);
}

inline NTSTATUS NTAPI TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& function : driver->MajorFunction) function = RunDispatch;
  return STATUS_SUCCESS;
}

inline std::optional<kernel::BugCheckRecord> BugCheckOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const kernel::BugCheckException& stop) {
    return stop.record();
  }
  return std::nullopt;
}

inline UNICODE_STRING Name(const char16_t* text) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, text);
  return name;
}

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under valgrind the default place of the object arena is taken (scripts/drd.sh names another).
    if (const char* base = std::getenv("FERRO_TEST_OBJECT_BASE")) {
      settings_.object_base = static_cast<uint32_t>(std::strtoul(base, nullptr, 0));
    }
    kernel::Boot(settings_);
    lower_dispatch = nullptr;
    upper_dispatch = nullptr;
    lower_driver = kernel::CreateBuiltinDriver("lowerdrv", TestDriverEntry);
    upper_driver = kernel::CreateBuiltinDriver("upperdrv", TestDriverEntry);
  }
  void TearDown() override {
    kernel::SetIrql(PASSIVE_LEVEL);
    lower_dispatch = nullptr;
    upper_dispatch = nullptr;
    kernel::Shutdown();
  }

  PDEVICE_OBJECT Create(PDRIVER_OBJECT driver, const char16_t* name = nullptr,
                        ULONG extension = 0) {
    UNICODE_STRING text = name ? Name(name) : UNICODE_STRING{};
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, extension, name ? &text : nullptr, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &device),
              STATUS_SUCCESS);
    return device;
  }
  // A lower device with an upper one attached: the usual two-level stack.
  void BuildStack() {
    lower_ = Create(lower_driver);
    upper_ = Create(upper_driver);
    lower_->Flags &= ~DO_DEVICE_INITIALIZING;  // as its driver does once it is set up
    upper_->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(IoAttachDeviceToDeviceStack(upper_, lower_), lower_);
  }

  kernel::Settings settings_;
  PDEVICE_OBJECT lower_ = nullptr, upper_ = nullptr;
};
