// A booted machine for the Win32 tests, with the tests' own service installed but not started.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/system.h"

namespace win32_test {

inline constexpr char kService[] = "FERROSVC";  // the test service carries the service's strings
inline constexpr char kModule[] = "w32testsvc";

// A service of the installation with the defaults (own process, automatic start, LocalSystem).
inline win32::ServiceConfig Config(const std::string& name, const std::string& module) {
  win32::ServiceConfig config;
  config.name = name;
  config.module = module;
  return config;
}

class Win32Machine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the test service and waits until it has settled.
  void StartTestService();
  // Sends a control and waits until the service has settled again.
  uint32_t Control(uint32_t control);
  // The second string of every Application log event whose first string is `label`.
  std::vector<std::string> Logged(const std::string& label) const;
};

}  // namespace win32_test
