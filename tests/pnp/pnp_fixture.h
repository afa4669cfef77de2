// A booted machine with the test drivers installed: the root bus and any child marked as a bus
// get the bus driver as function driver; "filtered" children get the function driver with the
// filter above it; every other child gets the function driver alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kernel/pnp.h"
#include "kernel/system.h"
#include "test_drivers.h"

namespace pnptest {

class PnpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::Settings settings;
    settings.verifier = verifier_;
    kernel::Boot(settings);
    ResetRecords();
    drivers_ = CreateDrivers();
    kernel::pnp::SetDescriber([](PDEVICE_OBJECT pdo) { return DeviceOf(pdo)->name; });
    kernel::pnp::AddInstallation({"bus", [](const kernel::pnp::DeviceCandidate& c) {
                                    return DeviceOf(c.pdo)->is_bus;
                                  }, {}, drivers_.bus, {}});
    kernel::pnp::AddInstallation({"filtered", [](const kernel::pnp::DeviceCandidate& c) {
                                    return DeviceOf(c.pdo)->name.starts_with("filtered");
                                  }, {}, drivers_.function, {drivers_.filter}});
    kernel::pnp::AddInstallation({"raw", [](const kernel::pnp::DeviceCandidate& c) {
                                    return DeviceOf(c.pdo)->name.starts_with("raw");
                                  }, {}, nullptr, {}});
    kernel::pnp::AddInstallation({"adapter", [](const kernel::pnp::DeviceCandidate&) { return true; },
                                  {}, drivers_.function, {}});
    root_.name = "root";
    root_.is_bus = true;
  }
  void TearDown() override { kernel::Shutdown(); }

  kernel::pnp::NodeId Boot() {
    root_id_ = kernel::pnp::AddRootDevice(CreateRootPdo(&root_), "root");
    kernel::pnp::WaitIdle();
    return root_id_;
  }

  kernel::pnp::NodeId NodeOf(const TestDevice& d) { return kernel::pnp::FindNode(d.pdo); }

  // The usual small tree: a bridge ("bridge") on the root bus with one device ("inner") behind
  // it. The caller adds the bridge to root_.children (with any siblings) before Boot().
  struct BridgeWithChild {
    TestDevice bridge, inner;
    BridgeWithChild() {
      inner.name = "inner";
      bridge.name = "bridge";
      bridge.is_bus = true;
      bridge.children = {&inner};
    }
  };

  // The (node description, minor) pairs of the PnP requests sent since `from`.
  std::vector<std::pair<std::string, int>> RequestsSince(std::size_t from = 0) {
    std::vector<std::pair<std::string, int>> out;
    const auto all = kernel::pnp::Requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      out.emplace_back(kernel::pnp::Node(all[i].node)->description, all[i].minor);
    }
    return out;
  }

  // The minors sent to one node since `from`, in order.
  std::vector<int> MinorsTo(const std::string& name, std::size_t from = 0) {
    std::vector<int> out;
    for (const auto& [node, minor] : RequestsSince(from)) {
      if (node == name) out.push_back(minor);
    }
    return out;
  }

  bool verifier_ = true;
  Drivers drivers_;
  TestDevice root_;
  kernel::pnp::NodeId root_id_ = 0;
};

}  // namespace pnptest
