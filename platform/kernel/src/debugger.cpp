// The debugger: what DbgPrint prints, the break points taken, and a loaded module's variables.
#include "kernel/debugger.h"

#include <cstdarg>
#include <mutex>

#include "ex_format.h"
#include "ex_services.h"
#include "kapi/ex.h"
#include "kernel/loader.h"
#include "kernel/system.h"

namespace kernel {
namespace {

std::mutex debugger_lock;
std::vector<TranscriptLine> transcript;
std::vector<BreakRecord> breaks;
// Lines printed, kept or not. A machine that keeps no transcript keeps only the latest line, which
// a piece may still join.
std::size_t lines_printed = 0;

// A line may come in pieces: a piece joins the last line while that line has no line feed yet
// and belongs to the same step, so that each entry is one line as the debugger shows it.
void Append(std::string text) {
  if (text.empty()) return;
  const int step = CurrentStep();
  std::lock_guard guard(debugger_lock);
  if (!transcript.empty() && transcript.back().step == step && !transcript.back().text.empty() &&
      transcript.back().text.back() != '\n') {
    transcript.back().text += text;
  } else {
    if (!KeepsRecords(records::Transcript)) transcript.clear();
    transcript.push_back(TranscriptLine{step, std::move(text), NextSequence()});
    ++lines_printed;
  }
}

}  // namespace

const std::vector<TranscriptLine>& Transcript() { return transcript; }
const std::vector<BreakRecord>& Breaks() { return breaks; }

namespace detail {
void ResetDebugger() {
  std::lock_guard guard(debugger_lock);
  transcript.clear();
  breaks.clear();
  lines_printed = 0;
}
}  // namespace detail
}  // namespace kernel

extern "C" {

ULONG DbgPrint(PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  std::string text = kernel::detail::FormatNarrow(Format, args);
  va_end(args);
  kernel::Append(std::move(text));
  return STATUS_SUCCESS;
}

void DbgBreakPoint(void) {
  // The return address lies in the routine that called; one byte back keeps it inside that
  // routine even when the call is its last instruction.
  const auto* caller = static_cast<const char*>(__builtin_return_address(0)) - 1;
  kernel::BreakRecord record;
  record.step = kernel::CurrentStep();
  record.routine = kernel::DescribeRoutine(caller);
  {
    std::lock_guard guard(kernel::debugger_lock);
    record.after_line = kernel::lines_printed;
    record.sequence = kernel::NextSequence();
    kernel::breaks.push_back(record);
  }
  if (kernel::CurrentSettings().stop_on_break) throw kernel::BreakStopException(record);
}

}  // extern "C"
