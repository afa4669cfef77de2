// Whether the next call of a routine is to fail (win32/faults.h sets it up).
#pragma once

#include <optional>
#include <string_view>

#include "win32api/types.h"

namespace win32::detail {

// True when this call of `routine` is to fail; the calling thread's last error is then set
// already. `return_address` is the API routine's own, which names the program that called it.
// Not under the lock.
bool CallFails(std::string_view routine, const void* return_address);

}  // namespace win32::detail
