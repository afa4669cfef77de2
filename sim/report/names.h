// Names the report and the timeline give to the platform's numbers: request codes, pool types,
// severities, resource types.
#pragma once

#include <cstdint>
#include <string>

namespace ferro::sim {

// "IRP_MJ_PNP"; an unknown code as hex.
std::string MajorName(uint8_t major);
// "IRP_MN_START_DEVICE" for PnP and power requests; other majors' minors as hex.
std::string MinorName(uint8_t major, uint8_t minor);
// "NonPagedPool"; an unknown type as a number.
std::string PoolTypeName(int type);
// From an error code's top two bits: "success", "informational", "warning", "error".
const char* SeverityName(uint32_t code);
// A resource descriptor's type: "port", "memory", "interrupt", ...; unknown as a number.
std::string ResourceTypeName(uint8_t type);
// A requirements list's bus type: "PCIBus", "Internal", ...; unknown as a number.
std::string InterfaceTypeName(int32_t type);
// A share disposition: "undetermined", "device_exclusive", "driver_exclusive", "shared".
std::string ShareName(uint8_t share);

// An NTSTATUS value's name ("STATUS_NOT_SUPPORTED"), or "" for one the platform does not use.
std::string StatusName(uint32_t status);
// The value with its name beside it: "0xc00000bb STATUS_NOT_SUPPORTED".
std::string StatusText(uint32_t status);

// A bug check code's name ("DRIVER_VERIFIER_DETECTED_VIOLATION"), or "" for a code the platform
// does not raise.
std::string BugCheckName(uint32_t code);

}  // namespace ferro::sim
