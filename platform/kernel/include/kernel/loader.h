// The module loader: each deliverable is a shared module loaded with dlopen(RTLD_LOCAL) and
// entered at DriverEntry with a driver object; the platform's own drivers are entered the same
// way from inside the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kapi/kernel.h"

namespace kernel {

struct Module {
  std::string name;          // "ferrofilt"
  std::string path;          // the file it was loaded from; empty for a built-in driver
  void* handle = nullptr;    // dlopen's handle; null for a built-in driver
  std::span<const uint8_t> resources;  // the module's compiled resources (.res bytes)
  uintptr_t base = 0, end = 0;         // address range of its code, for attributing calls
};

// Loads a driver module from a file, creates its driver object ("\Driver\NAME") and calls its
// DriverEntry. Throws std::runtime_error naming the module if it cannot be loaded or has no
// DriverEntry; a failed DriverEntry unloads it and throws too.
PDRIVER_OBJECT LoadDriver(const std::string& name, const std::string& path);
// A driver built into the platform (PCI bus driver, ACPI driver, generic function driver).
PDRIVER_OBJECT CreateBuiltinDriver(const std::string& name, PDRIVER_INITIALIZE entry);
// Calls DriverUnload where the driver set one, checks that it freed its pool (a verifier
// finding otherwise) and unloads the module.
void UnloadDriver(PDRIVER_OBJECT driver);

// Loads a module without entering it, for its resources (and a program's entry point).
const Module& LoadModuleFile(const std::string& name, const std::string& path);
// Puts the module's writable data (its initialised data and zero-filled globals) back to what
// they held once it was loaded: a program started again in a new process begins with its
// globals as a fresh image has them. The caller makes sure no thread runs the module's code.
void RestoreModuleData(const Module& module);
const Module* FindModule(const std::string& name);
// The module whose code holds the address, or nullptr (platform code).
const Module* ModuleOfAddress(const void* address);
// The module of a driver object.
const Module* ModuleOfDriver(PDRIVER_OBJECT driver);
// The module a driver routine belongs to: by its code range, or for a built-in driver (whose
// code lies in the platform's) its DriverEntry and the routines its driver object names. The
// routine's name goes to `name` when given ("pci!AddDevice", "ferrofilt!HotpDispatchPnp").
const Module* ModuleOfRoutine(const void* routine, std::string* name = nullptr);

// The address of a module's exported variable ("HotpTraceLevel"), or nullptr.
void* ModuleVariable(const std::string& module, const std::string& symbol);
// "module!Routine" for a routine address, from the module's symbol table; "module+0xOFF"
// where no symbol covers it; "" for platform code.
std::string DescribeRoutine(const void* routine);

// Where the deliverables' modules are found (the build's output directory by default).
void SetModuleDirectory(const std::string& directory);
std::string ModulePath(const std::string& name);

}  // namespace kernel
