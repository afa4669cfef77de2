#include "report/names.h"

#include "kapi/kernel.h"
#include "kernel/bugcheck.h"
#include "report/hex.h"

namespace ferro::sim {
namespace {

struct CodeName {
  unsigned code;
  const char* name;
};

template <std::size_t N>
const char* Find(const CodeName (&table)[N], unsigned code) {
  for (const CodeName& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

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

constexpr CodeName kPowerMinors[] = {
    {IRP_MN_WAIT_WAKE, "IRP_MN_WAIT_WAKE"},
    {IRP_MN_POWER_SEQUENCE, "IRP_MN_POWER_SEQUENCE"},
    {IRP_MN_SET_POWER, "IRP_MN_SET_POWER"},
    {IRP_MN_QUERY_POWER, "IRP_MN_QUERY_POWER"},
};

constexpr CodeName kPoolTypes[] = {
    {NonPagedPool, "NonPagedPool"},
    {PagedPool, "PagedPool"},
    {NonPagedPoolMustSucceed, "NonPagedPoolMustSucceed"},
    {NonPagedPoolCacheAligned, "NonPagedPoolCacheAligned"},
    {PagedPoolCacheAligned, "PagedPoolCacheAligned"},
};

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

std::string BugCheckName(uint32_t code) {
  const char* name = Find(kBugChecks, code);
  return name ? name : "";
}

std::string MajorName(uint8_t major) {
  const char* name = Find(kMajors, major);
  return name ? name : HexNumber(major);
}

std::string MinorName(uint8_t major, uint8_t minor) {
  const char* name = nullptr;
  if (major == IRP_MJ_PNP) name = Find(kPnpMinors, minor);
  if (major == IRP_MJ_POWER) name = Find(kPowerMinors, minor);
  return name ? name : HexNumber(minor);
}

std::string PoolTypeName(int type) {
  const char* name = type >= 0 ? Find(kPoolTypes, static_cast<unsigned>(type)) : nullptr;
  return name ? name : std::to_string(type);
}

const char* SeverityName(uint32_t code) {
  static const char* const kSeverities[] = {"success", "informational", "warning", "error"};
  return kSeverities[code >> 30];
}

std::string ResourceTypeName(uint8_t type) {
  const char* name = Find(kResourceTypes, type);
  return name ? name : std::to_string(type);
}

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

std::string ShareName(uint8_t share) {
  const char* name = Find(kShares, share);
  return name ? name : std::to_string(share);
}

}  // namespace ferro::sim
