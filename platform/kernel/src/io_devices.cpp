// Device objects and the object namespace: creation in the arena, the "\Device" and
// "\DosDevices" directories (names compared without regard to case, as the platform does),
// stacks built by attaching, references, and deletion with the verifier's checks.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "address_map.h"
#include "book_lock.h"
#include "ex_services.h"
#include "io_internal.h"
#include "kernel/arena.h"
#include "kernel/bugcheck.h"
#include "kernel/iomgr.h"
#include "kernel/loader.h"
#include "kernel/resources.h"
#include "pnp_mgr.h"
#include "user_internal.h"

namespace kernel {
namespace io {
namespace {

const std::u16string kDeviceDirectory = u"\\Device\\";
const std::u16string kDosDevicesDirectory = u"\\DosDevices\\";
const std::u16string kDosDevicesAlias = u"\\??\\";
constexpr uint32_t kReferenceByPointer = 0x18;  // REFERENCE_BY_POINTER

struct DeviceRecord {
  PDRIVER_OBJECT driver = nullptr;
  bool named = false;   // its name is in the namespace's given names
  PDEVICE_OBJECT attached_to = nullptr;
  bool deleted = false;
  LONG references = 0;
  // A PDO its bus driver deleted while a device was still attached above it, as a bus driver
  // does with a device that is gone when REMOVE_DEVICE reaches it on its way down: the object
  // goes once the device above has detached.
  bool delete_pending = false;
  bool released = false;  // its room went back to the arena
  bool has_extension = false;  // its extension lies right behind it
  // The live devices in creation order, a list through their records.
  PDEVICE_OBJECT older = nullptr, newer = nullptr;
  bool node_pdo = false;  // the PDO of a node of the PnP tree (MarkNodePdo)
};

// Every device object until its room is handed out again (a deleted one keeps its record, so
// that a second IoDeleteDevice or a late dereference is still told apart), in one flat table by
// address, and the live ones in creation order, so that no lookup walks every device ever made.
// A device is found from its extension by the address in front of it.
struct Namespace {
  detail::BookLock lock;
  detail::AddressMap<DeviceRecord> devices;
  PDEVICE_OBJECT oldest_live = nullptr, newest_live = nullptr;
  std::size_t live_count = 0;
  std::map<std::u16string, PDEVICE_OBJECT> named;           // upper-cased name -> live device
  std::map<PDEVICE_OBJECT, std::u16string> given_names;     // live device -> name as created
  std::map<std::u16string, std::u16string> links;  // upper-cased link name -> target as given
  ULONG next_generated_name = 1;
};
Namespace names;

std::u16string Upper(std::u16string text) {
  for (auto& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && Upper(text.substr(0, prefix.size())) == Upper(prefix);
}

// The text of a counted string, or nothing when the string itself is malformed.
std::optional<std::u16string> TextOf(PCUNICODE_STRING string) {
  if (string == nullptr || (string->Length % 2) != 0 ||
      (string->Length > 0 && string->Buffer == nullptr)) {
    return std::nullopt;
  }
  return std::u16string(string->Buffer, string->Length / 2);
}

// A name in one directory: "\Device\X" with X a single non-empty component.
NTSTATUS CheckName(const std::u16string& name, const std::u16string& directory) {
  if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  if (!StartsWith(name, directory)) return STATUS_OBJECT_PATH_NOT_FOUND;
  const std::u16string leaf = name.substr(directory.size());
  if (leaf.empty()) return STATUS_OBJECT_NAME_INVALID;
  if (leaf.find(u'\\') != std::u16string::npos) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (leaf.find(u'\0') != std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;
  return STATUS_SUCCESS;
}

// Links may be given as "\??\X" too; they are kept under "\DOSDEVICES\X".
std::u16string LinkKey(const std::u16string& name) {
  if (StartsWith(name, kDosDevicesAlias)) {
    return Upper(kDosDevicesDirectory + name.substr(kDosDevicesAlias.size()));
  }
  return Upper(name);
}

// Call with the lock held.
PDEVICE_OBJECT FindNamedDevice(const std::u16string& name) {
  const auto found = names.named.find(Upper(name));
  return found == names.named.end() ? nullptr : found->second;
}

DeviceRecord* RecordOf(PDEVICE_OBJECT device) {
  return names.devices.Find(reinterpret_cast<uintptr_t>(device));
}

// A new record for a device object just placed (in room that may have held a deleted one), at
// the new end of the live list, for the caller to fill in. Call with the lock held.
DeviceRecord& AddLive(PDEVICE_OBJECT device) {
  DeviceRecord& record = names.devices.Renew(reinterpret_cast<uintptr_t>(device));
  record.older = names.newest_live;
  if (names.newest_live != nullptr) {
    RecordOf(names.newest_live)->newer = device;
  } else {
    names.oldest_live = device;
  }
  names.newest_live = device;
  ++names.live_count;
  return record;
}

// The device object's room goes back to the arena once it is deleted and nobody holds a
// reference: filled with the freed pattern and held in the arena's quarantine for a while
// before it is handed out again. Call with the lock held.
void ReleaseIfUnused(PDEVICE_OBJECT device, DeviceRecord& record) {
  if (!record.deleted || record.references > 0 || record.released) return;
  record.released = true;
  ArenaFree(device);
}

// The device is gone from the indexes of live ones (its record stays until its room is reused).
// Call with the lock held.
void MarkDeleted(PDEVICE_OBJECT device, DeviceRecord& record) {
  record.deleted = true;
  (record.older ? RecordOf(record.older)->newer : names.oldest_live) = record.newer;
  (record.newer ? RecordOf(record.newer)->older : names.newest_live) = record.older;
  record.older = record.newer = nullptr;
  --names.live_count;
  ReleaseIfUnused(device, record);
}

PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device) {
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

// The device at the bottom of the device's stack (its PDO, for a stack on one). Call with the
// lock held.
PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT device) {
  for (const DeviceRecord* record = RecordOf(device); record && record->attached_to; record = RecordOf(device)) {
    device = record->attached_to;
  }
  return device;
}

std::u16string GeneratedName() {
  char16_t digits[9];
  ULONG value = names.next_generated_name++;
  for (int i = 7; i >= 0; --i, value >>= 4) digits[i] = u"0123456789abcdef"[value & 0xF];
  digits[8] = 0;
  return kDeviceDirectory + digits;
}

// The device object, its extension right behind it, and a red zone of at least 8 bytes after
// the extension's end that AddressSanitizer watches: an overrun of the extension stops at the
// access instead of writing into the next object.
void* AllocateDeviceObject(ULONG extension_size) {
  constexpr std::size_t kRedZoneMinimum = 8;
  const std::size_t used = sizeof(DEVICE_OBJECT) + extension_size;
  auto* block = static_cast<uint8_t*>(ArenaAllocate(ArenaRegion::Objects, used + kRedZoneMinimum));
  if (block != nullptr) {
    ASAN_POISON_MEMORY_REGION(block + used, ArenaBlockSize(used + kRedZoneMinimum) - used);
  }
  return block;
}

}  // namespace

void MarkNodePdo(PDEVICE_OBJECT pdo) {
  std::lock_guard guard(names.lock);
  if (DeviceRecord* record = RecordOf(pdo)) record->node_pdo = true;
}

std::string DriverModuleName(PDRIVER_OBJECT driver) {
  if (driver == nullptr) return {};
  if (const Module* module = ModuleOfDriver(driver)) return module->name;
  return {};
}

PDRIVER_OBJECT DriverOfDevice(PDEVICE_OBJECT device) {
  std::lock_guard guard(names.lock);
  const DeviceRecord* record = RecordOf(device);
  return record ? record->driver : nullptr;
}

void ResetDevices() {
  std::lock_guard guard(names.lock);
  names.devices.Clear();
  names.oldest_live = names.newest_live = nullptr;
  names.live_count = 0;
  names.named.clear();
  names.given_names.clear();
  names.links.clear();
  names.next_generated_name = 1;
}

}  // namespace io

std::string DeviceName(PDEVICE_OBJECT device) {
  std::lock_guard guard(io::names.lock);
  const io::DeviceRecord* record = io::RecordOf(device);
  return record && record->named ? ToUtf8(io::names.given_names[device]) : std::string();
}

PDEVICE_OBJECT AttachedTo(PDEVICE_OBJECT device) {
  std::lock_guard guard(io::names.lock);
  const io::DeviceRecord* record = io::RecordOf(device);
  return record ? record->attached_to : nullptr;
}

std::vector<PDEVICE_OBJECT> LiveDevices() {
  std::lock_guard guard(io::names.lock);
  std::vector<PDEVICE_OBJECT> live;
  live.reserve(io::names.live_count);
  for (PDEVICE_OBJECT device = io::names.oldest_live; device != nullptr;
       device = io::RecordOf(device)->newer) {
    live.push_back(device);
  }
  return live;
}

bool IsLiveDevice(PDEVICE_OBJECT device) {
  std::lock_guard guard(io::names.lock);
  const io::DeviceRecord* record = io::RecordOf(device);
  return record != nullptr && !record->deleted;
}

PDEVICE_OBJECT DeviceOfExtension(const void* extension) {
  const auto address = reinterpret_cast<uintptr_t>(extension);
  if (address < sizeof(DEVICE_OBJECT)) return nullptr;
  auto* device = reinterpret_cast<PDEVICE_OBJECT>(address - sizeof(DEVICE_OBJECT));
  std::lock_guard guard(io::names.lock);
  const io::DeviceRecord* record = io::RecordOf(device);
  return record != nullptr && !record->deleted && record->has_extension ? device : nullptr;
}

NTSTATUS FindDeviceToOpen(const std::u16string& path, PDEVICE_OBJECT* device) {
  *device = LookupDevice(path);
  if (*device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Its driver has not finished setting it up (DriverEntry or AddDevice still owes the clear).
  if ((*device)->Flags & DO_DEVICE_INITIALIZING) {
    *device = nullptr;
    return STATUS_NO_SUCH_DEVICE;
  }
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT LookupDevice(const std::u16string& path) {
  std::lock_guard guard(io::names.lock);
  std::u16string name = path;
  // A link may name another link; a loop of links resolves to nothing.
  for (int depth = 0; depth < 32; ++depth) {
    if (io::StartsWith(name, io::kDeviceDirectory)) return io::FindNamedDevice(name);
    const auto link = io::names.links.find(io::LinkKey(name));
    if (link == io::names.links.end()) return nullptr;
    name = link->second;
  }
  return nullptr;
}

}  // namespace kernel

using namespace kernel;

extern "C" {

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT *DeviceObject) {
  *DeviceObject = nullptr;
  io::CheckIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice", nullptr, __builtin_return_address(0));
  if (io::ShouldFail(Fault::CreateDevice, __builtin_return_address(0))) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::u16string name;
  if (DeviceName != nullptr) {
    const auto text = io::TextOf(DeviceName);
    if (!text) return STATUS_OBJECT_NAME_INVALID;
    name = *text;
  }
  std::lock_guard guard(io::names.lock);
  if (name.empty() && (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME)) {
    name = io::GeneratedName();
  }
  if (!name.empty()) {
    const NTSTATUS valid = io::CheckName(name, io::kDeviceDirectory);
    if (!NT_SUCCESS(valid)) return valid;
    if (io::FindNamedDevice(name) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
  }
  auto* device = static_cast<PDEVICE_OBJECT>(io::AllocateDeviceObject(DeviceExtensionSize));
  if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  device->Type = IO_TYPE_DEVICE;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  device->DriverObject = DriverObject;
  device->Flags = DO_DEVICE_INITIALIZING;
  if (!name.empty()) device->Flags |= DO_DEVICE_HAS_NAME;
  if (Exclusive) device->Flags |= DO_EXCLUSIVE;
  device->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
  device->SecurityDescriptor = user::detail::SecurityForNewDevice(name);
  device->DeviceExtension = DeviceExtensionSize ? reinterpret_cast<PVOID>(device + 1) : nullptr;
  device->DeviceType = DeviceType;
  device->StackSize = 1;
  device->AlignmentRequirement = 0;
  InitializeListHead(&device->Queue.ListEntry);
  // Nobody can reach the new object before it is returned.
  detail::InitializeUnsharedEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
  device->NextDevice = DriverObject->DeviceObject;
  DriverObject->DeviceObject = device;
  // The room may have held a device before: its old record goes.
  io::DeviceRecord& record = io::AddLive(device);
  record.driver = DriverObject;
  record.has_extension = device->DeviceExtension != nullptr;
  if (!name.empty()) {
    record.named = true;
    io::names.named[io::Upper(name)] = device;
    io::names.given_names[device] = std::move(name);
  }
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  const void* caller = __builtin_return_address(0);
  io::CheckIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice", DeviceObject, caller);
  std::unique_lock guard(io::names.lock);
  io::DeviceRecord* record = io::RecordOf(DeviceObject);
  if (record == nullptr || record->deleted || record->delete_pending) {
    RaiseBugCheckAt(caller, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                    io::violation::DeleteTwice, StableAddress(DeviceObject), 0, 0,
                    "IoDeleteDevice of a device object that is not live");
  }
  if (io::VerifierOn() && record->attached_to != nullptr) {
    RaiseBugCheckAt(caller, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                    io::violation::DeleteWhileAttached, StableAddress(DeviceObject),
                    StableAddress(record->attached_to), 0,
                    "IoDeleteDevice of a device still attached to a lower device "
                    "(IoDetachDevice was not called)");
  }
  const bool pdo_with_device_above =
      DeviceObject->AttachedDevice != nullptr && record->attached_to == nullptr;
  if (io::VerifierOn() && DeviceObject->AttachedDevice != nullptr && !pdo_with_device_above) {
    RaiseBugCheckAt(caller, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                    io::violation::DeleteWithDeviceAbove, StableAddress(DeviceObject),
                    StableAddress(DeviceObject->AttachedDevice), 0,
                    "IoDeleteDevice of a device that still has a device attached above it");
  }
  // Off the driver's list; its name goes with it (links to it then lead nowhere).
  for (PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject; *link != nullptr;
       link = &(*link)->NextDevice) {
    if (*link == DeviceObject) {
      *link = DeviceObject->NextDevice;
      break;
    }
  }
  DeviceObject->NextDevice = nullptr;
  if (record->named) {
    const auto given = io::names.given_names.find(DeviceObject);
    io::names.named.erase(io::Upper(given->second));
    io::names.given_names.erase(given);
    record->named = false;
  }
  if (pdo_with_device_above) {
    record->delete_pending = true;
    return;
  }
  const bool node_pdo = record->node_pdo;
  io::MarkDeleted(DeviceObject, *record);
  guard.unlock();
  // A PDO gone takes its node's stack with it.
  if (node_pdo) pnp::detail::StackChanged(DeviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice) {
  if (io::ShouldFail(Fault::Attach, __builtin_return_address(0))) return nullptr;
  std::unique_lock guard(io::names.lock);
  // A deleted target's memory holds the freed pattern: its stack is not walked.
  const io::DeviceRecord* target_record = io::RecordOf(TargetDevice);
  if (target_record == nullptr || target_record->deleted) return nullptr;
  PDEVICE_OBJECT top = io::TopOf(TargetDevice);
  const io::DeviceRecord* top_record = io::RecordOf(top);
  if (top_record == nullptr || top_record->deleted) return nullptr;
  // A device object whose driver has not finished setting it up takes nobody above it.
  if (top->Flags & DO_DEVICE_INITIALIZING) return nullptr;
  top->AttachedDevice = SourceDevice;
  SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  SourceDevice->AlignmentRequirement =
      std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
  if (io::DeviceRecord* source = io::RecordOf(SourceDevice)) source->attached_to = top;
  const PDEVICE_OBJECT bottom = io::BottomOf(top);
  guard.unlock();
  pnp::detail::StackChanged(bottom);
  return top;
}

void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  io::CheckIrqlAtMost(PASSIVE_LEVEL, "IoDetachDevice", TargetDevice, __builtin_return_address(0));
  std::unique_lock guard(io::names.lock);
  PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
  if (upper == nullptr) {
    if (!io::VerifierOn()) return;
    RaiseBugCheckAt(__builtin_return_address(0), bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                    io::violation::DetachNotAttached, StableAddress(TargetDevice), 0, 0,
                    "IoDetachDevice of a device that has nothing attached to it");
  }
  TargetDevice->AttachedDevice = nullptr;
  if (io::DeviceRecord* record = io::RecordOf(upper)) record->attached_to = nullptr;
  if (io::DeviceRecord* lower = io::RecordOf(TargetDevice); lower && lower->delete_pending) {
    lower->delete_pending = false;
    io::MarkDeleted(TargetDevice, *lower);
  }
  const PDEVICE_OBJECT bottom = io::BottomOf(TargetDevice);
  guard.unlock();
  pnp::detail::StackChanged(bottom);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
  std::lock_guard guard(io::names.lock);
  return io::TopOf(DeviceObject);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  std::lock_guard guard(io::names.lock);
  PDEVICE_OBJECT top = io::TopOf(DeviceObject);
  if (io::DeviceRecord* record = io::RecordOf(top)) ++record->references;
  return top;
}

// Only device objects are counted; other objects live as long as the machine.
void ObReferenceObject(PVOID Object) {
  std::lock_guard guard(io::names.lock);
  if (io::DeviceRecord* record = io::RecordOf(static_cast<PDEVICE_OBJECT>(Object))) {
    ++record->references;
  }
}

void ObDereferenceObject(PVOID Object) {
  const void* caller = __builtin_return_address(0);
  std::lock_guard guard(io::names.lock);
  io::DeviceRecord* record = io::RecordOf(static_cast<PDEVICE_OBJECT>(Object));
  if (record == nullptr) return;
  if (record->references <= 0) {
    RaiseBugCheckAt(caller, io::kReferenceByPointer, StableAddress(Object), 0, 0, 0,
                    "ObDereferenceObject of a device object without a reference");
  }
  --record->references;
  io::ReleaseIfUnused(static_cast<PDEVICE_OBJECT>(Object), *record);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  const auto link = io::TextOf(SymbolicLinkName);
  const auto target = io::TextOf(DeviceName);
  if (!link || !target || target->empty()) return STATUS_OBJECT_NAME_INVALID;
  if (io::ShouldFail(Fault::Symlink, __builtin_return_address(0))) return STATUS_INSUFFICIENT_RESOURCES;
  const std::u16string key = io::LinkKey(*link);
  const NTSTATUS valid = io::CheckName(key, io::Upper(io::kDosDevicesDirectory));
  if (!NT_SUCCESS(valid)) return valid;
  std::lock_guard guard(io::names.lock);
  if (!io::names.links.emplace(key, *target).second) return STATUS_OBJECT_NAME_COLLISION;
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  const auto link = io::TextOf(SymbolicLinkName);
  if (!link) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard guard(io::names.lock);
  return io::names.links.erase(io::LinkKey(*link)) ? STATUS_SUCCESS
                                                    : STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // extern "C"
