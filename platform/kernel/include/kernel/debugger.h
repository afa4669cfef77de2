// The debugger: DbgPrint's transcript, the break points taken, and access to a loaded module's
// variables, as a kernel debugger would set them ("ed ferrofilt!HotpTraceLevel 4").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kernel {

struct TranscriptLine {
  int step = -1;
  std::string text;  // as printed, with its own line feeds
};
struct BreakRecord {
  int step = -1;
  std::size_t after_line = 0;  // how many transcript lines had been printed when it was taken
  std::string routine;         // the driver routine that called DbgBreakPoint
};

const std::vector<TranscriptLine>& Transcript();
const std::vector<BreakRecord>& Breaks();

}  // namespace kernel
