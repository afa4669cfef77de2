// A child filter whose attachment failed is tried again at the next enumeration, when the
// adapter's function driver already sits on the PDO: the filter must then stay out of the stack
// rather than land on top of it, where the adapter's users' requests would stop at the filter.
#include "bridge_machine.h"
#include "kernel/bugcheck.h"
#include "kernel/faults.h"
#include "kernel/iomgr.h"

namespace bridgetest {
namespace {

using AttachRetryTest = BridgeTest;

TEST_F(AttachRetryTest, RetryAboveAFunctionDriverLeavesTheStackAlone) {
  BuildDesktop();
  PowerOn();
  kernel::FailNext(kernel::Fault::Attach, 1, "ferrofilt");
  Insert(5, Single(Function(0xF001, {Io(0x40)})));
  auto adapter = NodeOfFunction(0xF001);
  ASSERT_TRUE(adapter);
  ASSERT_EQ(adapter->state, kernel::pnp::NodeState::Started);
  const std::vector<kernel::pnp::StackLevel> unfiltered = adapter->stack;
  ASSERT_EQ(unfiltered.size(), 2u);
  EXPECT_EQ(unfiltered.back().driver, "adapter");

  // The root bus reports its children again: the adapter's PDO is the one not filtered yet.
  kernel::pnp::InvalidateRelations(root_);
  kernel::pnp::WaitIdle();
  adapter = NodeOfFunction(0xF001);
  ASSERT_TRUE(adapter);
  ASSERT_EQ(adapter->stack.size(), unfiltered.size()) << "nothing was put on top";
  EXPECT_EQ(adapter->stack.back().device, unfiltered.back().device);
  EXPECT_EQ(IoGetAttachedDevice(adapter->pdo), unfiltered.back().device);

  // A request for the adapter's users reaches the adapter's driver, and the PDO below it.
  const std::size_t from = kernel::IrpTrace().size();
  kernel::SendSynchronous(adapter->pdo,
                          [](PIO_STACK_LOCATION stack) { stack->MajorFunction = IRP_MJ_SYSTEM_CONTROL; });
  std::vector<std::string> reached;
  for (std::size_t i = from; i < kernel::IrpTrace().size(); ++i) {
    if (kernel::IrpTrace()[i].major == IRP_MJ_SYSTEM_CONTROL) reached.push_back(kernel::IrpTrace()[i].driver);
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"adapter", "pci"}));
  EXPECT_FALSE(kernel::LastBugCheck());
}

}  // namespace
}  // namespace bridgetest
