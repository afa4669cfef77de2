/*
 * Translates numeric kernel codes into the names the report prints. Most lookups scan a small
 * constant table through Find, and the public functions differ mainly in what they do with an
 * unlisted code: statuses and bug checks give an empty string, IRP codes give hex, and pool,
 * resource, share and interface types give decimal. Nothing here changes state, so calls may come
 * in any order.
 */
#include "report/names.h"

#include "kapi/kernel.h"
#include "kernel/bugcheck.h"
#include "report/hex.h"

namespace ferro::sim {
namespace {

// The code is unsigned, so constants of other types are compared by their bit pattern once
// converted.
struct CodeName {
  unsigned code;
  const char* name;
};

// Takes the table by reference so its length is deduced and cannot get out of step with the
// entries. The scan returns the first match, so the tables need no sorting, but a second entry
// with the same code would never be found. Null means unlisted, and each caller supplies its own
// fallback. The names are string literals, so the returned pointer stays valid for the whole run.
template <std::size_t N>
const char* Find(const CodeName (&table)[N], unsigned code) {
  for (const CodeName& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

// The casts are needed because NTSTATUS is a signed type and error statuses are negative in it;
// brace initialization refuses to narrow a negative constant to unsigned.
constexpr CodeName kStatuses[] = {
    {static_cast<unsigned>(STATUS_SUCCESS), "STATUS_SUCCESS"},
    {static_cast<unsigned>(STATUS_TIMEOUT), "STATUS_TIMEOUT"},
    {static_cast<unsigned>(STATUS_PENDING), "STATUS_PENDING"},
    {static_cast<unsigned>(STATUS_MORE_PROCESSING_REQUIRED), "STATUS_MORE_PROCESSING_REQUIRED"},
    {static_cast<unsigned>(STATUS_NO_MEMORY), "STATUS_NO_MEMORY"},
    {static_cast<unsigned>(STATUS_UNSUCCESSFUL), "STATUS_UNSUCCESSFUL"},
    {static_cast<unsigned>(STATUS_NOT_IMPLEMENTED), "STATUS_NOT_IMPLEMENTED"},
    {static_cast<unsigned>(STATUS_INVALID_HANDLE), "STATUS_INVALID_HANDLE"},
    {static_cast<unsigned>(STATUS_INVALID_PARAMETER), "STATUS_INVALID_PARAMETER"},
    {static_cast<unsigned>(STATUS_NO_SUCH_DEVICE), "STATUS_NO_SUCH_DEVICE"},
    {static_cast<unsigned>(STATUS_INVALID_DEVICE_REQUEST), "STATUS_INVALID_DEVICE_REQUEST"},
    {static_cast<unsigned>(STATUS_ACCESS_DENIED), "STATUS_ACCESS_DENIED"},
    {static_cast<unsigned>(STATUS_BUFFER_TOO_SMALL), "STATUS_BUFFER_TOO_SMALL"},
    {static_cast<unsigned>(STATUS_OBJECT_NAME_INVALID), "STATUS_OBJECT_NAME_INVALID"},
    {static_cast<unsigned>(STATUS_OBJECT_NAME_NOT_FOUND), "STATUS_OBJECT_NAME_NOT_FOUND"},
    {static_cast<unsigned>(STATUS_OBJECT_NAME_COLLISION), "STATUS_OBJECT_NAME_COLLISION"},
    {static_cast<unsigned>(STATUS_OBJECT_PATH_NOT_FOUND), "STATUS_OBJECT_PATH_NOT_FOUND"},
    {static_cast<unsigned>(STATUS_DELETE_PENDING), "STATUS_DELETE_PENDING"},
    {static_cast<unsigned>(STATUS_INSUFFICIENT_RESOURCES), "STATUS_INSUFFICIENT_RESOURCES"},
    {static_cast<unsigned>(STATUS_DEVICE_NOT_READY), "STATUS_DEVICE_NOT_READY"},
    {static_cast<unsigned>(STATUS_NOT_SUPPORTED), "STATUS_NOT_SUPPORTED"},
    {static_cast<unsigned>(STATUS_CANCELLED), "STATUS_CANCELLED"},
    {static_cast<unsigned>(STATUS_DEVICE_DOES_NOT_EXIST), "STATUS_DEVICE_DOES_NOT_EXIST"},
    {static_cast<unsigned>(STATUS_DEVICE_REMOVED), "STATUS_DEVICE_REMOVED"},
    {static_cast<unsigned>(STATUS_DEVICE_BUSY), "STATUS_DEVICE_BUSY"},
    {static_cast<unsigned>(STATUS_NO_MORE_ENTRIES), "STATUS_NO_MORE_ENTRIES"},
    {static_cast<unsigned>(STATUS_INVALID_DEVICE_STATE), "STATUS_INVALID_DEVICE_STATE"},
    {static_cast<unsigned>(STATUS_POWER_STATE_INVALID), "STATUS_POWER_STATE_INVALID"},
};

// A major function missing from this table still appears in the report, as hex from MajorName.
constexpr CodeName kMajors[] = {
    {IRP_MJ_CREATE, "IRP_MJ_CREATE"},
    {IRP_MJ_CREATE_NAMED_PIPE, "IRP_MJ_CREATE_NAMED_PIPE"},
    {IRP_MJ_CLOSE, "IRP_MJ_CLOSE"},
    {IRP_MJ_READ, "IRP_MJ_READ"},
    {IRP_MJ_WRITE, "IRP_MJ_WRITE"},
    {IRP_MJ_QUERY_INFORMATION, "IRP_MJ_QUERY_INFORMATION"},
    {IRP_MJ_SET_INFORMATION, "IRP_MJ_SET_INFORMATION"},
    {IRP_MJ_FLUSH_BUFFERS, "IRP_MJ_FLUSH_BUFFERS"},
    {IRP_MJ_DEVICE_CONTROL, "IRP_MJ_DEVICE_CONTROL"},
    {IRP_MJ_INTERNAL_DEVICE_CONTROL, "IRP_MJ_INTERNAL_DEVICE_CONTROL"},
    {IRP_MJ_SHUTDOWN, "IRP_MJ_SHUTDOWN"},
    {IRP_MJ_CLEANUP, "IRP_MJ_CLEANUP"},
    {IRP_MJ_POWER, "IRP_MJ_POWER"},
    {IRP_MJ_SYSTEM_CONTROL, "IRP_MJ_SYSTEM_CONTROL"},
    {IRP_MJ_PNP, "IRP_MJ_PNP"},
};

// Kept apart from the power minors because minor codes are numbered afresh under each major: 0 is
// IRP_MN_START_DEVICE here and IRP_MN_WAIT_WAKE in the power table.
constexpr CodeName kPnpMinors[] = {
    {IRP_MN_START_DEVICE, "IRP_MN_START_DEVICE"},
    {IRP_MN_QUERY_REMOVE_DEVICE, "IRP_MN_QUERY_REMOVE_DEVICE"},
    {IRP_MN_REMOVE_DEVICE, "IRP_MN_REMOVE_DEVICE"},
    {IRP_MN_CANCEL_REMOVE_DEVICE, "IRP_MN_CANCEL_REMOVE_DEVICE"},
    {IRP_MN_STOP_DEVICE, "IRP_MN_STOP_DEVICE"},
    {IRP_MN_QUERY_STOP_DEVICE, "IRP_MN_QUERY_STOP_DEVICE"},
    {IRP_MN_CANCEL_STOP_DEVICE, "IRP_MN_CANCEL_STOP_DEVICE"},
    {IRP_MN_QUERY_DEVICE_RELATIONS, "IRP_MN_QUERY_DEVICE_RELATIONS"},
    {IRP_MN_QUERY_INTERFACE, "IRP_MN_QUERY_INTERFACE"},
    {IRP_MN_QUERY_CAPABILITIES, "IRP_MN_QUERY_CAPABILITIES"},
    {IRP_MN_QUERY_RESOURCES, "IRP_MN_QUERY_RESOURCES"},
    {IRP_MN_QUERY_RESOURCE_REQUIREMENTS, "IRP_MN_QUERY_RESOURCE_REQUIREMENTS"},
    {IRP_MN_QUERY_DEVICE_TEXT, "IRP_MN_QUERY_DEVICE_TEXT"},
    {IRP_MN_FILTER_RESOURCE_REQUIREMENTS, "IRP_MN_FILTER_RESOURCE_REQUIREMENTS"},
    {IRP_MN_READ_CONFIG, "IRP_MN_READ_CONFIG"},
    {IRP_MN_WRITE_CONFIG, "IRP_MN_WRITE_CONFIG"},
    {IRP_MN_EJECT, "IRP_MN_EJECT"},
    {IRP_MN_SET_LOCK, "IRP_MN_SET_LOCK"},
    {IRP_MN_QUERY_ID, "IRP_MN_QUERY_ID"},
    {IRP_MN_QUERY_PNP_DEVICE_STATE, "IRP_MN_QUERY_PNP_DEVICE_STATE"},
    {IRP_MN_QUERY_BUS_INFORMATION, "IRP_MN_QUERY_BUS_INFORMATION"},
    {IRP_MN_DEVICE_USAGE_NOTIFICATION, "IRP_MN_DEVICE_USAGE_NOTIFICATION"},
    {IRP_MN_SURPRISE_REMOVAL, "IRP_MN_SURPRISE_REMOVAL"},
};

// Consulted by MinorName only when the major is IRP_MJ_POWER.
constexpr CodeName kPowerMinors[] = {
    {IRP_MN_WAIT_WAKE, "IRP_MN_WAIT_WAKE"},
    {IRP_MN_POWER_SEQUENCE, "IRP_MN_POWER_SEQUENCE"},
    {IRP_MN_SET_POWER, "IRP_MN_SET_POWER"},
    {IRP_MN_QUERY_POWER, "IRP_MN_QUERY_POWER"},
};

// Matched on the whole value, so a type with extra bits set finds no entry and is printed as a
// number.
constexpr CodeName kPoolTypes[] = {
    {NonPagedPool, "NonPagedPool"},
    {PagedPool, "PagedPool"},
    {NonPagedPoolMustSucceed, "NonPagedPoolMustSucceed"},
    {NonPagedPoolCacheAligned, "NonPagedPoolCacheAligned"},
    {PagedPoolCacheAligned, "PagedPoolCacheAligned"},
};

// These are the report's own lowercase words, not the constants' names, so changing one changes
// the report's output.
constexpr CodeName kResourceTypes[] = {
    {CmResourceTypeNull, "null"},
    {CmResourceTypePort, "port"},
    {CmResourceTypeInterrupt, "interrupt"},
    {CmResourceTypeMemory, "memory"},
    {CmResourceTypeDma, "dma"},
    {CmResourceTypeDeviceSpecific, "device_specific"},
    {CmResourceTypeBusNumber, "bus_number"},
    {CmResourceTypeDevicePrivate, "device_private"},
};

constexpr CodeName kShares[] = {
    {CmResourceShareUndetermined, "undetermined"},
    {CmResourceShareDeviceExclusive, "device_exclusive"},
    {CmResourceShareDriverExclusive, "driver_exclusive"},
    {CmResourceShareShared, "shared"},
};

namespace bug = kernel::bugcode;
// Holds names alone; BugCheckName does not add the number, so a caller that wants it must print it
// itself.
constexpr CodeName kBugChecks[] = {
    {bug::IRQL_NOT_GREATER_OR_EQUAL, "IRQL_NOT_GREATER_OR_EQUAL"},
    {bug::IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL"},
    {bug::NO_MORE_IRP_STACK_LOCATIONS, "NO_MORE_IRP_STACK_LOCATIONS"},
    {bug::MULTIPLE_IRP_COMPLETE_REQUESTS, "MULTIPLE_IRP_COMPLETE_REQUESTS"},
    {bug::SPIN_LOCK_NOT_OWNED, "SPIN_LOCK_NOT_OWNED"},
    {bug::PAGE_FAULT_IN_NONPAGED_AREA, "PAGE_FAULT_IN_NONPAGED_AREA"},
    {bug::DRIVER_POWER_STATE_FAILURE, "DRIVER_POWER_STATE_FAILURE"},
    {bug::SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION, "SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION"},
    {bug::BAD_POOL_CALLER, "BAD_POOL_CALLER"},
    {bug::DRIVER_VERIFIER_DETECTED_VIOLATION, "DRIVER_VERIFIER_DETECTED_VIOLATION"},
    {bug::DRIVER_CORRUPTED_EXPOOL, "DRIVER_CORRUPTED_EXPOOL"},
    {bug::DRIVER_VERIFIER_IOMANAGER_VIOLATION, "DRIVER_VERIFIER_IOMANAGER_VIOLATION"},
    {bug::PNP_DETECTED_FATAL_ERROR, "PNP_DETECTED_FATAL_ERROR"},
    {bug::DRIVER_IRQL_NOT_LESS_OR_EQUAL, "DRIVER_IRQL_NOT_LESS_OR_EQUAL"},
    {bug::MANUALLY_INITIATED_CRASH, "MANUALLY_INITIATED_CRASH"},
};

}  // namespace

// An empty string, not a number, marks an unlisted status. StatusText relies on that to decide
// whether a name follows the code.
std::string StatusName(uint32_t status) {
  const char* name = Find(kStatuses, status);
  return name ? name : "";
}

// The code comes first and is present even when no name is known: 0x103 gives "0x00000103
// STATUS_PENDING", while an unlisted status gives its eight digits with no trailing space.
std::string StatusText(uint32_t status) {
  const std::string name = StatusName(status);
  return HexCode(status) + (name.empty() ? "" : " " + name);
}

std::string BugCheckName(uint32_t code) {
  const char* name = Find(kBugChecks, code);
  return name ? name : "";
}

// Always returns something printable: the name, or the shortest hex form, such as "0x7f" for 0x7f.
std::string MajorName(uint8_t major) {
  const char* name = Find(kMajors, major);
  return name ? name : HexNumber(major);
}

// The minor means nothing without its major, so the major picks the table. Minor 0 is
// "IRP_MN_START_DEVICE" under PnP and "IRP_MN_WAIT_WAKE" under power; under another major, such as
// a read, no table is searched and it prints as "0x0".
std::string MinorName(uint8_t major, uint8_t minor) {
  const char* name = nullptr;
  if (major == IRP_MJ_PNP) name = Find(kPnpMinors, minor);
  if (major == IRP_MJ_POWER) name = Find(kPowerMinors, minor);
  return name ? name : HexNumber(minor);
}

std::string PoolTypeName(int type) {
  // A negative type skips the table, since the cast would turn it into a large unsigned value. It
  // is then printed with its sign, so -1 gives "-1".
  const char* name = type >= 0 ? Find(kPoolTypes, static_cast<unsigned>(type)) : nullptr;
  return name ? name : std::to_string(type);
}

// The severity of an NTSTATUS is its top two bits. Shifting a 32-bit value right by 30 leaves 0 to
// 3, so the index cannot leave the array: 0xc0000001 gives 3, "error", and 0x40000403 gives 1,
// "informational".
const char* SeverityName(uint32_t code) {
  static const char* const kSeverities[] = {"success", "informational", "warning", "error"};
  return kSeverities[code >> 30];
}

// An unlisted type prints in decimal. The uint8_t is promoted to int for to_string, so 200 gives
// "200" and not a character.
std::string ResourceTypeName(uint8_t type) {
  const char* name = Find(kResourceTypes, type);
  return name ? name : std::to_string(type);
}

// A switch on the signed value instead of a CodeName table: the Windows headers define
// InterfaceTypeUndefined as -1, which the table's unsigned code could not hold without a cast.
// Unlisted values print in decimal, with their sign.
std::string InterfaceTypeName(int32_t type) {
  switch (type) {
    case InterfaceTypeUndefined: return "InterfaceTypeUndefined";
    case Internal: return "Internal";
    case Isa: return "Isa";
    case Eisa: return "Eisa";
    case MicroChannel: return "MicroChannel";
    case TurboChannel: return "TurboChannel";
    case PCIBus: return "PCIBus";
    case PNPBus: return "PNPBus";
    default: return std::to_string(type);
  }
}

// Expects the share disposition of a resource descriptor. Its small numbers overlap those of the
// resource types, so passing one to the other's function would give a plausible but wrong word.
std::string ShareName(uint8_t share) {
  const char* name = Find(kShares, share);
  return name ? name : std::to_string(share);
}

}  // namespace ferro::sim
