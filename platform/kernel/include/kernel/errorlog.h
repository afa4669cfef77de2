// The System event log, fed by IoWriteErrorLogEntry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kernel {

struct SystemLogEntry {
  int step = -1;
  std::string source;        // the logging driver's module name ("ferrofilt")
  std::string device;        // %1: the logging device's name, or its driver's when unnamed
  uint32_t code = 0;         // ErrorCode
  uint32_t final_status = 0;
  std::vector<std::u16string> strings;  // the packet's insertion strings
  std::string text;          // rendered with the source module's own message table (UTF-8)
  std::vector<uint8_t> packet;  // the entry as the driver wrote it
  uint64_t sequence = 0;        // NextSequence() when it was written
};

// Empty unless the machine keeps records::SystemLog (system.h).
const std::vector<SystemLogEntry>& SystemLog();

// Makes the next `count` IoAllocateErrorLogEntry calls (of one module's code, when given)
// return no entry.
void FailErrorLogAllocations(int count, std::optional<std::string> module = std::nullopt);

}  // namespace kernel
