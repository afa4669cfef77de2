// The scenario as the rest of ferrosim sees it: plain values, already validated, each carrying
// the place in the file it came from so that later stages can point at the file as well.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ferro::scenario {

// 1-based line and column in the scenario file; 0 for values nobody wrote (defaults).
struct SourcePosition {
  int line = 0;
  int column = 0;
  friend bool operator==(const SourcePosition&, const SourcePosition&) = default;
};

// A value with the position it was read from. `given` tells a written value from a default,
// which has no position of its own (the enclosing structure's `where` says where it belongs).
template <class T>
struct Located {
  Located() = default;
  explicit Located(T default_value) : value(std::move(default_value)) {}
  Located(T written, SourcePosition at, bool was_given)
      : value(std::move(written)), where(at), given(was_given) {}

  T value{};
  SourcePosition where;
  bool given = false;
};

// ---- PCI functions -------------------------------------------------------------------------

struct PciId {
  std::uint16_t vendor = 0;
  std::uint16_t device = 0;
};

struct ClassCode {
  std::uint8_t base = 0;
  std::uint8_t sub = 0;
  std::uint8_t interface = 0;
};

// Where a function sits: device.function on its bus ("1e.0"), or in a device's `functions`
// just the function number ("1").
struct FunctionPosition {
  std::uint8_t device = 0;
  std::uint8_t function = 0;
};

// A function on a bus, as the report writes it: "BB:DD.F".
struct BusAddress {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint8_t function = 0;
};

enum class BarKind { Io, Mem, Mem64, Prefetch, Prefetch64 };

struct Bar {
  BarKind kind = BarKind::Mem;
  std::uint64_t size = 0;
  SourcePosition where;
};

// How many Base Address Registers a BAR of this kind occupies.
inline int RegisterCount(BarKind kind) {
  return kind == BarKind::Mem64 || kind == BarKind::Prefetch64 ? 2 : 1;
}

struct Function;

struct Bridge {
  // Bus numbers as firmware left them; not given means the bus driver assigns them.
  Located<std::uint8_t> primary;
  Located<std::uint8_t> secondary;
  Located<std::uint8_t> subordinate;
  // Window sizes the bridge forwards when present at boot.
  Located<std::uint32_t> io{0x4000};
  Located<std::uint32_t> mem{0x4000000};
  Located<std::uint32_t> prefetch{0x4000000};
  std::vector<Function> devices;  // functions on the secondary bus
  // What devices listed flat in machine.devices call it in their `behind`.
  Located<std::string> name;
  SourcePosition where;
};

struct Function {
  Located<FunctionPosition> at;  // not given in cards (function 0 of the slot's device)
  Located<PciId> id;
  Located<ClassCode> class_code;
  Located<std::uint8_t> revision;
  Located<std::uint8_t> header;  // 0, 1 (bridge) or 2
  Located<std::uint16_t> command;
  Located<std::uint16_t> command_mask{0x03ff};
  Located<std::uint16_t> status;
  std::vector<Bar> bars;
  Located<std::uint32_t> slot;  // the physical slot number reported as UINumber, when given
  Located<bool> multifunction;  // defaults to true when `functions` is not empty
  Located<bool> no_soft_reset;
  std::vector<Function> functions;  // the device's other functions
  std::optional<Bridge> bridge;     // present exactly when header is 1
  // A bridge's choice of alternative requirement lists, 1..4: with more than one the bus driver
  // offers its windows in that many lists.
  Located<std::uint32_t> requirement_lists{1};
  // Listed flat in machine.devices: the name of the bridge whose secondary bus it is on. Once
  // the scenario is read, such a device is in that bridge's `devices` like any other.
  Located<std::string> behind;
  SourcePosition where;
  std::string path;  // as messages name it: "machine.devices[3]"
};

// ---- Machine -------------------------------------------------------------------------------

struct Slot {
  Located<std::uint32_t> number;
  Located<std::uint8_t> bus;
  Located<std::uint8_t> device;
  SourcePosition where;
};

struct Machine {
  Located<std::uint8_t> bus;     // the root bus number
  std::vector<Function> devices; // functions on the root bus
  std::vector<Slot> slots;
  Located<bool> hotplug_controller;
  SourcePosition where;
};

enum class OnBreak { Continue, Stop };

struct Settings {
  Located<std::uint32_t> trace_level;
  Located<std::uint32_t> break_level;
  Located<OnBreak> on_break{OnBreak::Continue};
  Located<std::uint32_t> object_base{0x81000000};
  Located<bool> verifier{true};
};

// How one deliverable is installed. Today only whether it is; a mapping with more detail can
// take the place of the boolean later without changing the users of `enabled`.
struct Installation {
  Located<bool> enabled;
};

struct Install {
  Installation ferrofilt;
  Installation ferronote;
  Installation ferrowatch;
};

// ---- Events --------------------------------------------------------------------------------

enum class SleepState { S1, S2, S3, S4 };
enum class PowerState { D0, D1, D2, D3 };
enum class ServiceAction { Stop, Start, Interrogate, Control };
enum class AlertRequest {
  QueryStop, CancelStop, Stop, Start, QueryRemove, CancelRemove, Remove, SurpriseRemove
};
enum class OpenAs { System, Admin, User };
enum class FailWhat {
  Pool, ErrorLog, CreateDevice, Symlink, Attach, AcpiInterface, AcpiRegister, Irp, Win32, Reads,
  Writes, Interface
};

struct BootEvent {};
struct InsertEvent {
  Located<std::uint32_t> slot;
  Located<std::string> card;
};
struct RemoveEvent {
  Located<std::uint32_t> slot;
};
struct SurpriseRemoveEvent {
  Located<std::uint32_t> slot;
};
struct NotifyEvent {
  Located<std::uint32_t> value;
};
struct DismissEvent {};
struct SleepEvent {
  Located<SleepState> state;
};
struct WakeEvent {};
struct DevicePowerEvent {
  Located<BusAddress> device;
  Located<PowerState> state;
};
struct ServiceEvent {
  Located<ServiceAction> action;
  Located<std::uint32_t> control;  // the control code, for ServiceAction::Control
};
struct AlertDeviceEvent {
  Located<AlertRequest> request;
};
struct OpenEvent {
  Located<std::string> handle;
  Located<std::string> path;
  Located<OpenAs> as{OpenAs::System};
};
struct IoctlEvent {
  Located<std::string> handle;
  Located<std::string> request;
  Located<std::uint32_t> code;
  Located<std::vector<std::uint8_t>> data;  // the input buffer
  Located<std::uint32_t> length;            // the output buffer's length
};
struct ReadEvent {
  Located<std::string> handle;
  Located<std::string> request;
  Located<std::uint32_t> length;
};
struct WriteEvent {
  Located<std::string> handle;
  Located<std::string> request;
  Located<std::vector<std::uint8_t>> data;
};
struct CancelEvent {
  Located<std::string> request;
};
struct CloseEvent {
  Located<std::string> handle;
};
struct SetEvent {
  Located<std::uint32_t> trace_level;  // each changed only when given
  Located<std::uint32_t> break_level;
};
struct FailEvent {
  Located<FailWhat> what;
  Located<std::string> driver;      // any driver's calls when not given
  Located<std::uint32_t> count{1};
  Located<std::uint32_t> after;     // matching calls let through before the first that fails
  Located<std::string> tag;         // pool: only allocations with this tag
  Located<std::string> call;        // win32: the call that fails
  Located<std::string> major;       // irp: the request's major function (name or number)...
  Located<std::string> minor;       // ...and minor function; then the request fails as sent
  Located<BusAddress> device;       // reads, writes: only cycles to this function
  Located<std::uint32_t> first_register;  // reads, writes: `registers: [FIRST, LAST]` (or one
  Located<std::uint32_t> last_register;   // offset): only cycles touching these bytes
  Located<std::uint32_t> short_length;  // reads, writes: `short: N`, only N bytes move
};
struct SnapshotEvent {
  Located<std::string> label;
};

using EventKind =
    std::variant<BootEvent, InsertEvent, RemoveEvent, SurpriseRemoveEvent, NotifyEvent,
                 DismissEvent, SleepEvent, WakeEvent, DevicePowerEvent, ServiceEvent,
                 AlertDeviceEvent, OpenEvent, IoctlEvent, ReadEvent, WriteEvent, CancelEvent,
                 CloseEvent, SetEvent, FailEvent, SnapshotEvent>;

struct Event {
  EventKind kind;
  SourcePosition where;
};

// ---- The whole scenario --------------------------------------------------------------------

struct Scenario {
  std::string file;  // the name messages use
  Located<std::string> name{"unnamed"};
  Settings settings;
  Machine machine;
  Install install;
  std::map<std::string, Function> cards;
  std::vector<Event> events;
};

}  // namespace ferro::scenario
