// A step's function list shares every function the step did not change with the step before.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "report/function_list.h"

namespace ferro::sim {
namespace {

// The id is also put in the first configuration byte, so two functions differ in their bytes as
// well as in their address.
pcihw::FunctionInfo Function(uint32_t id, uint8_t device) {
  pcihw::FunctionInfo info;
  info.id = pcihw::FunctionId{id};
  info.bus = 0;
  info.device = device;
  info.config[0] = static_cast<uint8_t>(id);
  return info;
}

// Sharing is tested by address: a function of the later list counts as shared when it is the very
// object the earlier list holds, and equal contents alone are not enough.
TEST(FunctionList, ALaterListSharesTheFunctionsThatDidNotChangeAndCopiesTheRest) {
  const std::vector<pcihw::FunctionInfo> machine = {Function(1, 0), Function(2, 3), Function(3, 4)};
  struct Case {
    const char* what;
    std::function<void(std::vector<pcihw::FunctionInfo>&)> change;
    std::vector<bool> shared;  // for each function of the later list
  };
  // The flags follow the later list's order. With a function inserted at index 1, the two behind
  // it move up one place and are still shared, so the match cannot go by position.
  const Case cases[] = {
      {"nothing changed", [](auto&) {}, {true, true, true}},
      {"a register written", [](auto& f) { f[1].config[0x04] = 0x07; }, {true, false, true}},
      {"a bus renumbered", [](auto& f) { f[2].bus = 5; }, {true, true, false}},
      {"a power state", [](auto& f) { f[0].power = pcihw::PowerState::D3; }, {false, true, true}},
      {"a function appeared in between", [](auto& f) { f.insert(f.begin() + 1, Function(4, 2)); },
       {true, false, true, true}},
      {"a function gone", [](auto& f) { f.erase(f.begin()); }, {true, true}},
  };
  for (const Case& c : cases) {
    const FunctionList before(machine);
    // These point into before, which has to stay alive until the comparison is done.
    std::map<pcihw::FunctionId, const pcihw::FunctionInfo*> held;
    for (const pcihw::FunctionInfo& function : before) held[function.id] = &function;
    std::vector<pcihw::FunctionInfo> now = machine;
    c.change(now);

    const FunctionList after(before, now);
    // Stops here on a mismatch, because index is used on both now and shared below.
    ASSERT_EQ(after.size(), now.size()) << c.what;
    std::size_t index = 0;
    for (const pcihw::FunctionInfo& function : after) {
      EXPECT_TRUE(SameFunction(function, now[index])) << c.what << ": function " << index;
      // For an id the earlier list lacks, operator[] yields a null pointer, which equals no
      // address and so reads as not shared.
      EXPECT_EQ(held[function.id] == &function, c.shared[index]) << c.what << ": function " << index;
      ++index;
    }
  }
}

}  // namespace
}  // namespace ferro::sim
