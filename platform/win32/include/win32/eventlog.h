// The Application event log, as ReportEventW fills it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/system.h"

namespace win32 {

struct ApplicationEvent {
  int step = -1;
  std::u16string source;  // the source name given to RegisterEventSourceW
  uint16_t type = 0;      // EVENTLOG_ERROR_TYPE ...
  uint16_t category = 0;
  uint32_t event_id = 0;
  bool has_user_sid = false;
  std::vector<std::u16string> strings;
  std::vector<uint8_t> data;
  kernel::SequencePlace place;  // among the machine's records, as it was written
};

std::vector<ApplicationEvent> ApplicationLog();

}  // namespace win32
