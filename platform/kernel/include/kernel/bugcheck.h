// Bug checks: a violation stops the machine with its code, parameters and the routine at fault.
// Platform code raises them as an exception that unwinds through the drivers' frames (driver
// modules carry unwind tables) to the thread that drives the machine, which records it.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace kernel {

// Codes the stand-in raises (the platform's published values).
namespace bugcode {
constexpr uint32_t IRQL_NOT_GREATER_OR_EQUAL = 0x09;
constexpr uint32_t IRQL_NOT_LESS_OR_EQUAL = 0x0A;
constexpr uint32_t NO_MORE_IRP_STACK_LOCATIONS = 0x35;
constexpr uint32_t MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44;
constexpr uint32_t SPIN_LOCK_NOT_OWNED = 0x10;
constexpr uint32_t PAGE_FAULT_IN_NONPAGED_AREA = 0x50;
constexpr uint32_t DRIVER_POWER_STATE_FAILURE = 0x9F;
constexpr uint32_t SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION = 0xC1;
constexpr uint32_t BAD_POOL_CALLER = 0xC2;
constexpr uint32_t DRIVER_VERIFIER_DETECTED_VIOLATION = 0xC4;
constexpr uint32_t DRIVER_CORRUPTED_EXPOOL = 0xC5;
constexpr uint32_t DRIVER_VERIFIER_IOMANAGER_VIOLATION = 0xC9;
constexpr uint32_t PNP_DETECTED_FATAL_ERROR = 0xCA;
constexpr uint32_t DRIVER_IRQL_NOT_LESS_OR_EQUAL = 0xD1;
constexpr uint32_t MANUALLY_INITIATED_CRASH = 0xE2;
}  // namespace bugcode

struct BugCheckRecord {
  uint32_t code = 0;
  std::array<uint32_t, 4> parameters{};
  std::string text;     // what was violated, in words
  std::string routine;  // the driver routine at fault, as "module!Routine", or "" if unknown
  int step = -1;
};

class BugCheckException : public std::exception {
 public:
  explicit BugCheckException(BugCheckRecord record) : record_(std::move(record)) {}
  const char* what() const noexcept override { return record_.text.c_str(); }
  const BugCheckRecord& record() const { return record_; }

 private:
  BugCheckRecord record_;
};

// Records the bug check (the first one of a machine stands) and throws BugCheckException.
[[noreturn]] void RaiseBugCheck(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                                std::string text);

// The same, naming the routine at fault from the return address of its call into the platform
// (__builtin_return_address(0) of a kernel routine) when that lies in a loaded module; otherwise
// as RaiseBugCheck.
[[noreturn]] void RaiseBugCheckAt(const void* return_address, uint32_t code, uint32_t p1,
                                  uint32_t p2, uint32_t p3, uint32_t p4, std::string text);
// The same, with the routine at fault given in words ("ferrofilt!HotpAddDevice").
[[noreturn]] void RaiseBugCheckIn(std::string routine, uint32_t code, uint32_t p1, uint32_t p2,
                                  uint32_t p3, uint32_t p4, std::string text);

// An address as a bug check reports it: addresses in the object arena are the same on every run
// and are given as they are; any other address (a stack, a module's data) would differ from run
// to run and is given as 0.
uint32_t StableAddress(const void* address);

// The machine's bug check, if it had one since Boot.
std::optional<BugCheckRecord> LastBugCheck();

// While a driver routine runs, the I/O manager keeps it on the thread's stack of routines, so
// that a bug check names the routine at fault ("ferrofilt!HotpAddDevice").
class RoutineScope {
 public:
  explicit RoutineScope(const void* routine);
  ~RoutineScope();
  RoutineScope(const RoutineScope&) = delete;
  RoutineScope& operator=(const RoutineScope&) = delete;
};
// The innermost driver routine running on this thread, or nullptr.
const void* CurrentRoutine();
// Every driver routine running on this thread, the outermost first: this thread's own list, read
// in place (it changes only as routines on this thread are entered and left).
const std::vector<const void*>& RunningRoutines();

}  // namespace kernel
