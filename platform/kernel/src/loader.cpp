// The module loader: driver modules are loaded with dlopen, given a driver object in the arena
// and entered at DriverEntry; built-in drivers get the same driver object and entry from inside
// the process. The loader also answers which module an address belongs to, and names routines
// from the modules' own symbol tables.
#include "kernel/loader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "ex_services.h"
#include "io_default.h"
#include "io_internal.h"
#include "kernel/arena.h"
#include "kernel/bugcheck.h"
#include "kernel/findings.h"
#include "kernel/irql.h"
#include "kernel/pool.h"
#include "loader_elf.h"

#ifndef FERRO_MODULE_DIR
#define FERRO_MODULE_DIR "modules"
#endif

namespace kernel {
namespace {

// A writable range of a loaded module and the bytes it held just after loading.
struct DataImage {
  uintptr_t address = 0;
  std::vector<uint8_t> bytes;
};

struct LoadedModule {
  Module module;
  uintptr_t bias = 0;  // what the symbols' values are relative to
  detail::ElfSymbols symbols;
  std::vector<DataImage> data;  // its writable data as loaded
  // A built-in driver's routines, by address, with the names reports give them.
  std::map<uintptr_t, std::string> builtin_routines;
};


// Driver code runs without this lock held: it calls back into pool and bug checks, which ask
// which module an address belongs to, from any thread.
std::mutex loader_lock;
std::list<LoadedModule> modules;  // a list: Module references stay valid while loaded
std::map<PDRIVER_OBJECT, LoadedModule*> driver_modules;
std::string module_directory = FERRO_MODULE_DIR;

// Which module's code holds an address, and which built-in driver a routine belongs to, answered
// without the loader's lock: a fault check asks at every call it counts. Made again under the
// lock whenever the modules change, and read whole through one pointer. An index that was
// replaced stays until every module is unloaded at shutdown, when no driver code runs, so a
// reader that took it a moment before never reads freed memory.
struct CodeIndex {
  struct Range {
    uintptr_t base, end;
    const Module* module;
  };
  uint32_t generation = 0;    // one more for each index made, never 0
  std::vector<Range> ranges;  // loaded modules' code, in the modules' order
  std::vector<std::pair<uintptr_t, const Module*>> routines;  // built-in routines, by address

  const Module* Holding(uintptr_t address) const {
    for (const Range& range : ranges) {
      if (address >= range.base && address < range.end) return range.module;
    }
    return nullptr;
  }
  const Module* OfRoutine(uintptr_t address) const {
    const auto found = std::lower_bound(
        routines.begin(), routines.end(), address,
        [](const std::pair<uintptr_t, const Module*>& entry, uintptr_t key) { return entry.first < key; });
    return found != routines.end() && found->first == address ? found->second : nullptr;
  }
};
std::vector<std::unique_ptr<CodeIndex>> code_indexes;  // every index made; the current one last
std::atomic<const CodeIndex*> code_index{nullptr};
uint32_t last_generation = 0;  // under the lock

// Each thread's last answers: a driver's calls come from one module's code, and the routines
// running when the bus driver makes a cycle are the same for the cycles of one request. An
// answer holds for as long as the index it came from is the current one.
struct AnswerMemo {
  uint32_t generation = 0;
  uintptr_t base = 0, end = 0;  // the range of the last address found in a module
  const Module* holding = nullptr;
  uintptr_t routine = 0;        // the last routine asked after, and its module (or none)
  const Module* of_routine = nullptr;
};
thread_local AnswerMemo memo;

// Call with the lock held, after any change of the modules or their routines. A routine that
// two built-in drivers name belongs to the one loaded first, as a search in load order finds it.
void IndexCodeLocked() {
  auto index = std::make_unique<CodeIndex>();
  index->generation = ++last_generation;
  for (const auto& loaded : modules) {
    if (loaded.module.end > loaded.module.base) {
      index->ranges.push_back({loaded.module.base, loaded.module.end, &loaded.module});
    }
    for (const auto& [address, name] : loaded.builtin_routines) {
      index->routines.emplace_back(address, &loaded.module);
    }
  }
  std::stable_sort(index->routines.begin(), index->routines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  index->routines.erase(std::unique(index->routines.begin(), index->routines.end(),
                                    [](const auto& a, const auto& b) { return a.first == b.first; }),
                        index->routines.end());
  code_index.store(index.get(), std::memory_order_release);
  code_indexes.push_back(std::move(index));
}

// The writable data of each module file as its first load in the process found it, by path.
// Kept across boots: a file loaded again at the same address begins from these bytes, so that
// a module the process still maps (another handle holds it, as a fuzzer's coverage does) starts
// with its globals as a fresh image has them, not as its last run left them.
struct FirstImage {
  uintptr_t bias = 0;
  std::vector<DataImage> data;
};
std::map<std::string, FirstImage> first_images;

const char* const kMajorNames[IRP_MJ_MAXIMUM_FUNCTION + 1] = {
    "Create", "CreateNamedPipe", "Close", "Read", "Write", "QueryInformation",
    "SetInformation", "QueryEa", "SetEa", "FlushBuffers", "QueryVolumeInformation",
    "SetVolumeInformation", "DirectoryControl", "FileSystemControl", "DeviceControl",
    "InternalDeviceControl", "Shutdown", "LockControl", "Cleanup", "CreateMailslot",
    "QuerySecurity", "SetSecurity", "Power", "SystemControl", "DeviceChange", "QueryQuota",
    "SetQuota", "Pnp"};

// A built-in driver's routines are the ones its driver object names once DriverEntry is done.
void NoteBuiltinRoutines(LoadedModule& loaded, PDRIVER_OBJECT driver) {
  std::lock_guard guard(loader_lock);
  auto note = [&](const void* routine, const std::string& name) {
    if (routine == nullptr || routine == reinterpret_cast<const void*>(IopInvalidDeviceRequest)) return;
    loaded.builtin_routines.try_emplace(reinterpret_cast<uintptr_t>(routine),
                                        loaded.module.name + "!" + name);
  };
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    note(reinterpret_cast<const void*>(driver->MajorFunction[major]),
         std::string("Dispatch") + kMajorNames[major]);
  }
  note(reinterpret_cast<const void*>(driver->DriverExtension->AddDevice), "AddDevice");
  note(reinterpret_cast<const void*>(driver->DriverUnload), "DriverUnload");
  note(reinterpret_cast<const void*>(driver->DriverStartIo), "StartIo");
  IndexCodeLocked();
}

LoadedModule* FindLocked(const std::string& name) {
  for (auto& loaded : modules) {
    if (loaded.module.name == name) return &loaded;
  }
  return nullptr;
}

const LoadedModule* HoldingLocked(uintptr_t address) {
  for (const auto& loaded : modules) {
    if (address >= loaded.module.base && address < loaded.module.end) return &loaded;
  }
  return nullptr;
}

// The extent of the loaded object's segments, found among the process's objects by load bias.
void FindAddressRange(LoadedModule& loaded) {
  struct Search {
    uintptr_t bias;
    uintptr_t low = UINTPTR_MAX, high = 0;
  } search{loaded.bias};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_addr != s->bias) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          s->low = std::min<uintptr_t>(s->low, info->dlpi_addr + segment.p_vaddr);
          s->high = std::max<uintptr_t>(s->high, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
        return 1;
      },
      &search);
  if (search.high != 0) {
    loaded.module.base = search.low;
    loaded.module.end = search.high;
  }
}

// Copies byte by byte and outside the address sanitizer's view: a module's data segment holds the
// red zones the sanitizer puts between its globals, which an ordinary copy would be stopped at.
__attribute__((no_sanitize("address"))) void CopyRaw(volatile uint8_t* to, const volatile uint8_t* from,
                                                     std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) to[i] = from[i];
}

// The writable ranges of the loaded object's segments, less what the loader made read-only after
// relocating (RELRO, whole pages), each with a copy of what it holds now.
void TakeDataImage(LoadedModule& loaded) {
  struct Search {
    uintptr_t bias;
    std::vector<std::pair<uintptr_t, uintptr_t>> writable;
    uintptr_t relro_low = 0, relro_high = 0;
  } search{loaded.bias, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_addr != s->bias) return 0;
        const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          const uintptr_t low = info->dlpi_addr + segment.p_vaddr;
          const uintptr_t high = low + segment.p_memsz;
          if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0) {
            s->writable.emplace_back(low, high);
          } else if (segment.p_type == PT_GNU_RELRO) {
            s->relro_low = low & ~(page - 1);
            s->relro_high = high & ~(page - 1);
          }
        }
        return 1;
      },
      &search);
  for (auto [low, high] : search.writable) {
    if (search.relro_high > search.relro_low && low < search.relro_high && high > search.relro_low) {
      if (low < search.relro_low) {
        loaded.data.push_back({low, std::vector<uint8_t>(search.relro_low - low)});
      }
      low = std::max(low, search.relro_high);
    }
    if (high > low) loaded.data.push_back({low, std::vector<uint8_t>(high - low)});
  }
  for (DataImage& image : loaded.data) {
    CopyRaw(image.bytes.data(), reinterpret_cast<const volatile uint8_t*>(image.address),
            image.bytes.size());
  }
}

bool SameRanges(const std::vector<DataImage>& a, const std::vector<DataImage>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].address != b[i].address || a[i].bytes.size() != b[i].bytes.size()) return false;
  }
  return true;
}

void StartFromFirstImage(LoadedModule& loaded) {
  auto [first, fresh] = first_images.try_emplace(loaded.module.path, FirstImage{loaded.bias, loaded.data});
  if (fresh) return;
  if (first->second.bias != loaded.bias || !SameRanges(first->second.data, loaded.data)) {
    first->second = FirstImage{loaded.bias, loaded.data};
    return;
  }
  loaded.data = first->second.data;
  for (const DataImage& image : loaded.data) {
    CopyRaw(reinterpret_cast<volatile uint8_t*>(image.address), image.bytes.data(), image.bytes.size());
  }
}

std::span<const uint8_t> FindResources(void* handle) {
  const auto* bytes = static_cast<const uint8_t*>(dlsym(handle, "ModuleResources"));
  const auto* size = static_cast<const uint32_t*>(dlsym(handle, "ModuleResourcesSize"));
  if (bytes == nullptr || size == nullptr) return {};
  return {bytes, *size};
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A counted string whose buffer (with a terminator) is placed at `room` in the arena block.
char16_t* PlaceString(UNICODE_STRING& string, char16_t* room, const std::u16string& text) {
  text.copy(room, text.size());
  room[text.size()] = 0;
  string.Buffer = room;
  string.Length = static_cast<USHORT>(text.size() * 2);
  string.MaximumLength = static_cast<USHORT>(text.size() * 2 + 2);
  return room + text.size() + 1;
}

// The driver object, its extension and its names, in one block of the Objects region.
PDRIVER_OBJECT CreateDriverObject(const Module& module, PDRIVER_INITIALIZE entry) {
  const std::u16string driver_name = u"\\Driver\\" + Widen(module.name);
  const std::u16string service_name = Widen(module.name);
  const std::size_t bytes = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) +
                            (driver_name.size() + 1 + service_name.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<uint8_t*>(ArenaAllocate(ArenaRegion::Objects, bytes));
  if (block == nullptr) throw std::runtime_error(module.name + ": no room for its driver object");
  auto* driver = reinterpret_cast<PDRIVER_OBJECT>(block);
  auto* extension = reinterpret_cast<PDRIVER_EXTENSION>(block + sizeof(DRIVER_OBJECT));
  auto* strings = reinterpret_cast<char16_t*>(block + sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION));
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverStart = reinterpret_cast<PVOID>(module.base);
  driver->DriverSize = static_cast<ULONG>(module.end - module.base);
  driver->DriverExtension = extension;
  driver->DriverInit = entry;
  for (auto& dispatch : driver->MajorFunction) dispatch = IopInvalidDeviceRequest;
  extension->DriverObject = driver;
  strings = PlaceString(driver->DriverName, strings, driver_name);
  PlaceString(extension->ServiceKeyName, strings, service_name);
  return driver;
}

void ForgetModule(LoadedModule* loaded) {
  void* handle = loaded->module.handle;
  {
    std::lock_guard guard(loader_lock);
    std::erase_if(driver_modules, [&](const auto& entry) { return entry.second == loaded; });
    modules.remove_if([&](const LoadedModule& m) { return &m == loaded; });
    IndexCodeLocked();
  }
  if (handle != nullptr) dlclose(handle);
}

// Enters the driver at PASSIVE_LEVEL with its registry path, which (as on the platform) lives
// only for the call: a driver that keeps it must copy it.
NTSTATUS EnterDriver(PDRIVER_OBJECT driver, PDRIVER_INITIALIZE entry, const std::string& name) {
  std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + Widen(name);
  UNICODE_STRING registry_path{};
  registry_path.Buffer = path.data();
  registry_path.Length = static_cast<USHORT>(path.size() * 2);
  registry_path.MaximumLength = registry_path.Length;
  IrqlScope passive(PASSIVE_LEVEL);
  RoutineScope scope(reinterpret_cast<const void*>(entry));
  return entry(driver, &registry_path);
}

// A DriverEntry that fails leaves the driver unloaded; what it allocated and did not free is
// still a leak, which the verifier reports as at any unload.
PDRIVER_OBJECT StartDriver(LoadedModule* loaded, PDRIVER_INITIALIZE entry) {
  PDRIVER_OBJECT driver = CreateDriverObject(loaded->module, entry);
  {
    std::lock_guard guard(loader_lock);
    driver_modules[driver] = loaded;
  }
  const std::string name = loaded->module.name;
  const NTSTATUS status = EnterDriver(driver, entry, name);
  // The I/O manager finishes the device objects a driver made in DriverEntry; those of AddDevice
  // are the driver's to finish.
  for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
    device->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  if (!NT_SUCCESS(status)) {
    CheckModulePoolFreed(name);
    ForgetModule(loaded);
    char text[64];
    std::snprintf(text, sizeof text, "DriverEntry failed with status 0x%08x",
                  static_cast<unsigned>(status));
    throw std::runtime_error(name + ": " + text);
  }
  return driver;
}

LoadedModule* LoadModuleFileLocked(const std::string& name, const std::string& path) {
  if (LoadedModule* existing = FindLocked(name)) {
    if (existing->module.path == path) return existing;
    throw std::runtime_error(name + ": a module of that name is loaded already from " +
                             (existing->module.path.empty() ? "the platform" : existing->module.path));
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    throw std::runtime_error(name + ": cannot load " + path + ": " + (error ? error : "unknown error"));
  }
  LoadedModule loaded;
  loaded.module.name = name;
  loaded.module.path = path;
  loaded.module.handle = handle;
  loaded.module.resources = FindResources(handle);
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) loaded.bias = map->l_addr;
  FindAddressRange(loaded);
  TakeDataImage(loaded);
  StartFromFirstImage(loaded);
  loaded.symbols = detail::ElfSymbols::Read(path);
  modules.push_back(std::move(loaded));
  IndexCodeLocked();
  return &modules.back();
}

}  // namespace

const Module& LoadModuleFile(const std::string& name, const std::string& path) {
  std::lock_guard guard(loader_lock);
  return LoadModuleFileLocked(name, path)->module;
}

PDRIVER_OBJECT LoadDriver(const std::string& name, const std::string& path) {
  LoadedModule* loaded;
  {
    std::lock_guard guard(loader_lock);
    loaded = LoadModuleFileLocked(name, path);
  }
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(loaded->module.handle, "DriverEntry"));
  if (entry == nullptr) {
    ForgetModule(loaded);
    throw std::runtime_error(name + ": " + path + " has no DriverEntry");
  }
  return StartDriver(loaded, entry);
}

PDRIVER_OBJECT CreateBuiltinDriver(const std::string& name, PDRIVER_INITIALIZE entry) {
  LoadedModule* loaded;
  {
    std::lock_guard guard(loader_lock);
    if (FindLocked(name) != nullptr) {
      throw std::runtime_error(name + ": a module of that name is loaded already");
    }
    modules.emplace_back();
    loaded = &modules.back();
    loaded->module.name = name;
    loaded->builtin_routines[reinterpret_cast<uintptr_t>(entry)] = name + "!DriverEntry";
    IndexCodeLocked();
  }
  PDRIVER_OBJECT driver = StartDriver(loaded, entry);
  NoteBuiltinRoutines(*loaded, driver);
  return driver;
}

namespace {

// Findings for device objects and requests a driver still has after its unload routine: the
// platform's verifier reports both. True when device objects are left.
bool ReportWhatUnloadLeft(PDRIVER_OBJECT driver) {
  const std::string routine = DescribeRoutine(reinterpret_cast<const void*>(driver->DriverUnload));
  int devices = 0;
  for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
    ++devices;
  }
  if (devices > 0) {
    ReportFindingIn(routine, rule::UnloadWithDevices, driver->DeviceObject,
                    "the driver was unloaded with " + std::to_string(devices) +
                        " device object(s) not deleted");
  }
  PDEVICE_OBJECT holder = nullptr;
  const Module* module = ModuleOfDriver(driver);
  const int outstanding = io::OutstandingRequestsOf(driver, module ? module->base : 0,
                                                    module ? module->end : 0, &holder);
  if (outstanding > 0) {
    ReportFindingIn(routine, rule::UnloadWithRequests, holder,
                    "the driver was unloaded with " + std::to_string(outstanding) +
                        " request(s) outstanding: held by its devices, or sent with a "
                        "completion routine of its own still to run");
  }
  return devices > 0;
}

}  // namespace

void UnloadDriver(PDRIVER_OBJECT driver) {
  LoadedModule* loaded;
  {
    std::lock_guard guard(loader_lock);
    const auto it = driver_modules.find(driver);
    if (it == driver_modules.end()) throw std::logic_error("UnloadDriver: not a loaded driver");
    loaded = it->second;
  }
  const std::string name = loaded->module.name;
  bool devices_left = false;
  {
    // The unload routine is the one at fault when the module still holds pool after it.
    IrqlScope passive(PASSIVE_LEVEL);
    RoutineScope scope(reinterpret_cast<const void*>(driver->DriverUnload));
    if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
    devices_left = ReportWhatUnloadLeft(driver);
    CheckModulePoolFreed(name);
  }
  // Device objects still alive call into the image: it stays mapped, as the platform keeps a
  // driver whose objects are still alive.
  if (!devices_left) ForgetModule(loaded);
}

void RestoreModuleData(const Module& module) {
  std::lock_guard guard(loader_lock);
  for (const LoadedModule& loaded : modules) {
    if (&loaded.module != &module) continue;
    for (const DataImage& image : loaded.data) {
      CopyRaw(reinterpret_cast<volatile uint8_t*>(image.address), image.bytes.data(),
              image.bytes.size());
    }
    return;
  }
}

const Module* FindModule(const std::string& name) {
  std::lock_guard guard(loader_lock);
  const LoadedModule* loaded = FindLocked(name);
  return loaded ? &loaded->module : nullptr;
}

const Module* ModuleOfAddress(const void* address) {
  const CodeIndex* index = code_index.load(std::memory_order_acquire);
  if (index == nullptr) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (memo.generation != index->generation) memo = AnswerMemo{index->generation};
  if (at - memo.base < memo.end - memo.base) return memo.holding;
  const Module* module = index->Holding(at);
  if (module != nullptr) {
    memo.base = module->base;
    memo.end = module->end;
    memo.holding = module;
  }
  return module;
}

const Module* ModuleOfDriver(PDRIVER_OBJECT driver) {
  std::lock_guard guard(loader_lock);
  const auto it = driver_modules.find(driver);
  return it == driver_modules.end() ? nullptr : &it->second->module;
}

const Module* ModuleOfRoutine(const void* routine, std::string* name) {
  const auto address = reinterpret_cast<uintptr_t>(routine);
  if (name == nullptr) {
    const CodeIndex* index = code_index.load(std::memory_order_acquire);
    if (index == nullptr) return nullptr;
    if (memo.generation != index->generation) memo = AnswerMemo{index->generation};
    if (memo.routine == address && address != 0) return memo.of_routine;
    const Module* module = index->Holding(address);
    if (module == nullptr) module = index->OfRoutine(address);
    memo.routine = address;
    memo.of_routine = module;
    return module;
  }
  std::lock_guard guard(loader_lock);
  if (const LoadedModule* loaded = HoldingLocked(address)) {
    if (name != nullptr) {
      const std::string* routine = loaded->symbols.NameCovering(static_cast<uint32_t>(address - loaded->bias));
      *name = routine ? loaded->module.name + "!" + *routine : loaded->module.name;
    }
    return &loaded->module;
  }
  for (const auto& loaded : modules) {
    const auto found = loaded.builtin_routines.find(address);
    if (found == loaded.builtin_routines.end()) continue;
    if (name != nullptr) *name = found->second;
    return &loaded.module;
  }
  return nullptr;
}

void* ModuleVariable(const std::string& module, const std::string& symbol) {
  std::lock_guard guard(loader_lock);
  const LoadedModule* loaded = FindLocked(module);
  if (loaded == nullptr || loaded->module.handle == nullptr) return nullptr;
  return dlsym(loaded->module.handle, symbol.c_str());
}

std::string DescribeRoutine(const void* routine) {
  const auto address = reinterpret_cast<uintptr_t>(routine);
  std::lock_guard guard(loader_lock);
  const LoadedModule* loaded = HoldingLocked(address);
  if (loaded == nullptr) return "";
  if (const std::string* routine = loaded->symbols.NameCovering(static_cast<uint32_t>(address - loaded->bias))) {
    return loaded->module.name + "!" + *routine;
  }
  char offset[16];
  std::snprintf(offset, sizeof offset, "+0x%x", static_cast<unsigned>(address - loaded->module.base));
  return loaded->module.name + offset;
}

void SetModuleDirectory(const std::string& directory) {
  std::lock_guard guard(loader_lock);
  module_directory = directory;
}

std::string ModulePath(const std::string& name) {
  std::lock_guard guard(loader_lock);
  return module_directory + "/" + name + ".so";
}

namespace detail {
void UnloadAllModules() {
  std::list<LoadedModule> unloading;
  {
    std::lock_guard guard(loader_lock);
    driver_modules.clear();
    unloading.swap(modules);
    code_index.store(nullptr, std::memory_order_release);
    code_indexes.clear();
  }
  for (auto& loaded : unloading) {
    if (loaded.module.handle != nullptr) dlclose(loaded.module.handle);
  }
}
}  // namespace detail
}  // namespace kernel
