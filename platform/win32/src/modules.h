// Module handles: what HMODULE and HINSTANCE stand for, and the resources behind them.
#pragma once

#include "kernel/loader.h"
#include "win32api/types.h"

namespace win32::detail {

HMODULE HandleOfModule(const kernel::Module* module);
// The module behind a handle, the calling process's program for null; null (with the last
// error set) when there is none.
const kernel::Module* ModuleOfHandle(HMODULE handle);

}  // namespace win32::detail
