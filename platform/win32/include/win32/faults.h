// Fault injection for the Win32 stand-in: the next calls of a named routine fail. The rules
// live in the kernel's registry of faults (kernel/faults.h), which lists them for reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace win32 {

// Makes the next `count` calls of `routine` ("CreateEventW", "SetServiceStatus", ...) fail as
// the real routine fails when it runs out of resources: it returns its failure value and sets
// ERROR_NOT_ENOUGH_MEMORY (or `error` when given) as the calling thread's last error. Throws
// std::invalid_argument for a routine the stand-in does not have. With `skip`, the first `skip`
// calls from now succeed and the `count` after them fail. With `module`, only the calls of that
// program ("ferrowatch") count.
void FailCalls(const std::string& routine, int count = 1, std::optional<uint32_t> error = {},
               int skip = 0, std::optional<std::string> module = {});
void ClearFaults();
// Whether the stand-in has a routine of that name that can be made to fail.
bool CanFail(std::string_view routine);

}  // namespace win32
