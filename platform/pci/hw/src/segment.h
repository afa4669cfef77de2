// A physical bus segment and the devices on it; a device and its up to eight functions.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "function.h"

namespace pcihw {

class Device {
 public:
  explicit Device(bool answers_on_every_function) : every_function_(answers_on_every_function) {}

  void add(std::unique_ptr<Function> function);
  // The function with that number, if the device has one.
  Function* function(uint8_t number) const { return number < 8 ? functions_[number].get() : nullptr; }
  // The function that claims a cycle for that number: itself, or function 0 on a device that
  // does not decode function numbers.
  Function* answering(uint8_t number) const;

  template <typename Visit>
  void for_each_function(Visit&& visit) const {
    for (const auto& function : functions_) {
      if (function) visit(*function);
    }
  }

 private:
  bool every_function_;
  std::array<std::unique_ptr<Function>, 8> functions_;
};

class Segment {
 public:
  Segment(SegmentId id, Function* bridge) : id_(id), bridge_(bridge) {}

  SegmentId id() const { return id_; }
  // The bridge whose secondary side this is; null for the root segment.
  Function* bridge() const { return bridge_; }

  Device* device(uint8_t number) const { return number < 32 ? devices_[number].get() : nullptr; }
  void place(uint8_t number, std::unique_ptr<Device> device) {
    devices_[number] = std::move(device);
    list_bridges();
  }
  std::unique_ptr<Device> take(uint8_t number) {
    std::unique_ptr<Device> device = std::move(devices_[number]);
    list_bridges();
    return device;
  }
  // The bridge functions on the segment in device and function order: the ones a cycle for
  // another bus may go through, so that routing looks at them alone.
  const std::vector<Function*>& bridges() const { return bridges_; }

  template <typename Visit>
  void for_each_device(Visit&& visit) const {
    for (uint8_t number = 0; number < 32; ++number) {
      if (devices_[number]) visit(number, *devices_[number]);
    }
  }

 private:
  void list_bridges() {
    bridges_.clear();
    for_each_device([&](uint8_t, const Device& device) {
      device.for_each_function([&](Function& function) {
        if (function.secondary()) bridges_.push_back(&function);
      });
    });
  }

  SegmentId id_;
  Function* bridge_;
  std::array<std::unique_ptr<Device>, 32> devices_;
  std::vector<Function*> bridges_;
};

}  // namespace pcihw
