// A booted machine for each test, and a way to catch the bug check an action raises.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "kapi/kernel.h"
#include "kernel/bugcheck.h"
#include "kernel/irql.h"
#include "kernel/system.h"

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel::Boot(settings_); }
  void TearDown() override {
    kernel::SetIrql(PASSIVE_LEVEL);
    kernel::Shutdown();
  }
  kernel::Settings settings_;
};

// The bug check that `action` raised, or nothing if it returned normally.
inline std::optional<kernel::BugCheckRecord> BugCheckOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const kernel::BugCheckException& stop) {
    return stop.record();
  }
  return std::nullopt;
}
