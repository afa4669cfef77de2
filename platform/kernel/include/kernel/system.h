// The stand-in kernel as the rest of the platform and the simulator see it: one machine per
// process at a time, booted with its settings and shut down at the end.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace kernel {

// The records the kernel keeps of a run for whoever reports on it afterwards: they grow with the
// run, while the state the machine needs to run does not. A report keeps the kinds it reads; a
// long run that reports nothing keeps none and stays in flat memory. Problems the PnP manager
// reports and the verifier's findings are always kept (a healthy run has few).
namespace records {
constexpr uint32_t IrpTrace = 1u << 0;       // every dispatch of a request (IrpTrace)
constexpr uint32_t PnpRequests = 1u << 1;    // the PnP manager's requests (pnp::Requests)
constexpr uint32_t DeletedNodes = 1u << 2;   // deleted devices' nodes (pnp::Nodes, pnp::Node)
constexpr uint32_t Requirements = 1u << 3;   // filtered requirements (pnp::FilteredRequirements)
constexpr uint32_t Notifications = 1u << 4;  // target device changes (pnp::Notifications)
constexpr uint32_t SystemLog = 1u << 5;      // the error log's entries (SystemLog)
constexpr uint32_t Transcript = 1u << 6;     // DbgPrint's lines (Transcript)
constexpr uint32_t Power = 1u << 7;          // power requests and PoSetPowerState calls
constexpr uint32_t None = 0;
constexpr uint32_t All = ~0u;
}  // namespace records

struct Settings {
  // Device objects, driver objects and IRPs are placed from here upward, so that addresses are
  // the same from run to run. A low base (below 0x10000000) shows the space-padded "%8x" form.
  uint32_t object_base = 0x81000000;
  bool verifier = true;
  // Whether a break point stops the run (as a debugger that does not answer `g` would).
  bool stop_on_break = false;
  // Which records of the run are kept (records::).
  uint32_t records = records::All;
};

// Maps the object arena and resets every kernel service (pool, logs, debugger, namespace).
// Fails with a clear message (std::runtime_error) when the arena cannot be placed at the base.
void Boot(const Settings& settings);
// Releases everything the machine still holds. Pool leak checks are the caller's to ask for
// first (pool.h); Shutdown itself reports nothing.
void Shutdown();
bool IsBooted();
const Settings& CurrentSettings();
// Whether the machine keeps records of this kind (one of records::).
bool KeepsRecords(uint32_t kind);

// The scenario step being played: every log entry, transcript line and bug check is stamped
// with it.
void SetStep(int step);
int CurrentStep();
// One numbering for every record the machine keeps (requests, configuration cycles, log entries,
// debugger lines), so that a step's records can be put back in the order they happened.
uint64_t NextSequence();

// Where a record stands that takes no number of its own: after the record numbered `after`, in
// `sub`th place among those that follow it on the same thread. The user-mode side's records
// (service status reports, pop-ups, device events) are placed so: its threads run beside the
// kernel's, and numbers drawn from both would interleave differently on every run, where a
// place after what the thread last did, or last heard of, is the same every time.
struct SequencePlace {
  uint64_t after = 0;
  uint64_t sub = 0;
  auto operator<=>(const SequencePlace&) const = default;
};
// The place of a record the calling thread makes now.
SequencePlace NextPlace();
// Where the calling thread stands: to hand on with work given to another thread.
SequencePlace CurrentPlace();
// The calling thread takes up work handed on from `cause`: what it records next comes after it.
void Follow(SequencePlace cause);
// The calling thread takes up where the whole machine stands, after every record numbered so far:
// for a thread that waited until nothing else ran (the machine quiet between two steps).
void FollowAll();

// Services outside the executive (the I/O manager, the PnP manager, ...) reset themselves through
// these hooks: OnBoot hooks run at the end of every Boot, once the arena and the executive are
// fresh; OnShutdown hooks run first thing in Shutdown, in reverse order of registration, while the
// arena is still mapped. Registering the same hook twice has no further effect; a hook may be
// registered from a static initialiser.
void OnBoot(void (*hook)());
void OnShutdown(void (*hook)());

}  // namespace kernel
