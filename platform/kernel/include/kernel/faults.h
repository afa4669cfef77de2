// Fault injection for the I/O manager: the next calls of a kind fail the way the platform fails
// them when it runs out (IoCreateDevice with STATUS_INSUFFICIENT_RESOURCES,
// IoAttachDeviceToDeviceStack with NULL, IoAllocateIrp and the IoBuild*Request routines with
// NULL, IoCreateSymbolicLink with STATUS_INSUFFICIENT_RESOURCES). Rules are forgotten at Boot.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kernel {

enum class Fault { CreateDevice, Attach, Irp, Symlink };

// Makes the next `count` calls of that kind fail; only calls made by the named module's code
// count when `module` is given, otherwise any caller's.
void FailNext(Fault what, int count, std::optional<std::string> module = std::nullopt);
// How many calls of that kind have been made to fail since Boot.
std::size_t InjectedFaults(Fault what);

}  // namespace kernel
