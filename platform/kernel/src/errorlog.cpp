// The error log: entries from pool, written into the System log with their insertion strings and
// the text rendered from the logging module's own message table.
//
// An entry is handed out as it comes from pool, not cleared: the platform promises nothing about
// its contents, and a driver that leaves a field unset shows it in the packet (the stand-in fills
// new entries with 0xEE bytes).
#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "ex_services.h"
#include "kernel/bugcheck.h"
#include "kernel/errorlog.h"
#include "kernel/faults.h"
#include "kernel/iomgr.h"
#include "kernel/loader.h"
#include "kernel/resources.h"
#include "kernel/system.h"

namespace kernel {
namespace {

constexpr ULONG kEntryTag = 0x6C457249;  // "IrEl"
constexpr uint8_t kUnsetByte = 0xEE;
constexpr uint16_t kMessageTableType = 11;
constexpr uint16_t kEnglishUs = 0x0409;

struct ErrorLog {
  std::mutex lock;
  std::vector<SystemLogEntry> entries;
  std::map<void*, std::pair<std::size_t, PVOID>> live;  // entry -> size, I/O object
};
ErrorLog error_log;


PDRIVER_OBJECT DriverOf(PVOID io_object) {
  const CSHORT type = *static_cast<const CSHORT*>(io_object);
  if (type == IO_TYPE_DEVICE) return static_cast<PDEVICE_OBJECT>(io_object)->DriverObject;
  if (type == IO_TYPE_DRIVER) return static_cast<PDRIVER_OBJECT>(io_object);
  return nullptr;
}

// %1: the device's name, or for an unnamed device (or a driver object) the driver's name
// without its "\Driver\" directory.
std::u16string ObjectName(PVOID io_object, PDRIVER_OBJECT driver) {
  if (*static_cast<const CSHORT*>(io_object) == IO_TYPE_DEVICE) {
    const std::string name = DeviceName(static_cast<PDEVICE_OBJECT>(io_object));
    if (!name.empty()) return FromUtf8(name);
  }
  if (driver == nullptr || driver->DriverName.Buffer == nullptr) return {};
  std::u16string name(driver->DriverName.Buffer, driver->DriverName.Length / 2);
  const std::u16string directory = u"\\Driver\\";
  if (name.compare(0, directory.size(), directory) == 0) name.erase(0, directory.size());
  return name;
}

// The packet's strings, each ended by a zero unit; one that runs past the entry ends there.
std::vector<std::u16string> StringsOf(const uint8_t* entry, std::size_t size) {
  IO_ERROR_LOG_PACKET packet;
  std::memcpy(&packet, entry, sizeof packet);
  std::vector<std::u16string> strings;
  std::size_t at = packet.StringOffset;
  for (USHORT i = 0; i < packet.NumberOfStrings && at < size; ++i) {
    std::u16string text;
    while (at + 1 < size) {
      char16_t unit;
      std::memcpy(&unit, entry + at, 2);
      at += 2;
      if (unit == 0) break;
      text.push_back(unit);
    }
    strings.push_back(std::move(text));
  }
  return strings;
}

std::string Render(const Module* module, uint32_t code, const std::vector<std::u16string>& inserts) {
  if (module != nullptr && !module->resources.empty()) {
    try {
      if (const auto table = FindResource(module->resources, kMessageTableType, 1, kEnglishUs)) {
        if (const auto text = LookupMessage(*table, code)) {
          return ToUtf8(FormatInserts(*text, inserts));
        }
      }
    } catch (const std::exception&) {
      // Malformed resources render as a missing description.
    }
  }
  char text[160];
  std::snprintf(text, sizeof text, "The description for event 0x%08X from source %s cannot be found.",
                code, module ? module->name.c_str() : "(unknown)");
  return text;
}

void ResetErrorLog() {
  std::lock_guard guard(error_log.lock);
  error_log.entries.clear();
  error_log.live.clear();  // pool is reset with the machine
}

[[maybe_unused]] const bool registered = [] {
  OnBoot(&ResetErrorLog);
  return true;
}();

}  // namespace

const std::vector<SystemLogEntry>& SystemLog() { return error_log.entries; }

void FailErrorLogAllocations(int count, std::optional<std::string> module) {
  FailNext(Fault::ErrorLog, count, std::move(module));
}

}  // namespace kernel

using namespace kernel;

extern "C" {

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
  const void* caller = __builtin_return_address(0);
  detail::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateErrorLogEntry", caller);
  if (IoObject == nullptr || EntrySize > ERROR_LOG_MAXIMUM_SIZE ||
      EntrySize < sizeof(IO_ERROR_LOG_PACKET)) {
    return nullptr;
  }
  if (CheckFault(Fault::ErrorLog, caller)) return nullptr;
  void* entry = ExAllocatePoolWithTag(NonPagedPool, EntrySize, kEntryTag);
  if (entry == nullptr) return nullptr;
  std::memset(entry, kUnsetByte, EntrySize);
  std::lock_guard guard(error_log.lock);
  error_log.live[entry] = {EntrySize, IoObject};
  return entry;
}

void IoWriteErrorLogEntry(PVOID ElEntry) {
  const void* caller = __builtin_return_address(0);
  detail::RequireIrqlAtMost(DISPATCH_LEVEL, "IoWriteErrorLogEntry", caller);
  std::size_t size;
  PVOID io_object;
  {
    std::lock_guard guard(error_log.lock);
    const auto it = error_log.live.find(ElEntry);
    if (it == error_log.live.end()) {
      RaiseBugCheckAt(caller, bugcode::BAD_POOL_CALLER, 0x42, StableAddress(ElEntry), 0, 0,
                      "IoWriteErrorLogEntry of something that is not an error-log entry");
    }
    std::tie(size, io_object) = it->second;
    error_log.live.erase(it);
  }
  const auto* bytes = static_cast<const uint8_t*>(ElEntry);
  IO_ERROR_LOG_PACKET packet;
  std::memcpy(&packet, bytes, sizeof packet);
  PDRIVER_OBJECT driver = DriverOf(io_object);
  const Module* module = driver ? ModuleOfDriver(driver) : nullptr;

  SystemLogEntry entry;
  entry.step = CurrentStep();
  entry.source = module ? module->name : std::string();
  const std::u16string object_name = ObjectName(io_object, driver);
  entry.device = ToUtf8(object_name);
  entry.code = static_cast<uint32_t>(packet.ErrorCode);
  entry.final_status = static_cast<uint32_t>(packet.FinalStatus);
  entry.strings = StringsOf(bytes, size);
  std::vector<std::u16string> inserts{object_name};
  inserts.insert(inserts.end(), entry.strings.begin(), entry.strings.end());
  entry.text = Render(module, entry.code, inserts);
  entry.packet.assign(bytes, bytes + size);
  ExFreePoolWithTag(ElEntry, kEntryTag);
  std::lock_guard guard(error_log.lock);
  entry.sequence = NextSequence();
  if (KeepsRecords(records::SystemLog)) error_log.entries.push_back(std::move(entry));
}

void IoFreeErrorLogEntry(PVOID ElEntry) {
  {
    std::lock_guard guard(error_log.lock);
    if (error_log.live.erase(ElEntry) == 0) {
      RaiseBugCheckAt(__builtin_return_address(0), bugcode::BAD_POOL_CALLER, 0x42,
                      StableAddress(ElEntry), 0, 0,
                      "IoFreeErrorLogEntry of something that is not an error-log entry");
    }
  }
  ExFreePoolWithTag(ElEntry, kEntryTag);
}

}  // extern "C"
