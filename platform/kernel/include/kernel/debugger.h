// The debugger: DbgPrint's transcript, the break points taken, and access to a loaded module's
// variables, as a kernel debugger would set them ("ed ferrofilt!HotpTraceLevel 4").
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace kernel {

// One line as printed, with its own line feed. A line that a driver prints in pieces is one
// entry: a piece joins the previous entry while that has no line feed yet (in the same step).
struct TranscriptLine {
  int step = -1;
  std::string text;
  uint64_t sequence = 0;  // NextSequence() when it was printed
};
struct BreakRecord {
  int step = -1;
  std::size_t after_line = 0;  // how many transcript lines had been printed when it was taken
  std::string routine;         // the driver routine that called DbgBreakPoint
  uint64_t sequence = 0;       // NextSequence() when it was taken
};

// Read them while no driver code runs (between steps, or after the machine stopped). A machine
// that keeps no records::Transcript (system.h) holds only the latest line; breaks are kept.
const std::vector<TranscriptLine>& Transcript();
const std::vector<BreakRecord>& Breaks();

// Thrown by DbgBreakPoint when the settings say a break point stops the run (a debugger that
// never answers `g`): it unwinds like a bug check, but the machine has not failed.
class BreakStopException : public std::exception {
 public:
  explicit BreakStopException(BreakRecord record) : record_(std::move(record)) {}
  const char* what() const noexcept override { return "stopped at a break point"; }
  const BreakRecord& record() const { return record_; }

 private:
  BreakRecord record_;
};

}  // namespace kernel
