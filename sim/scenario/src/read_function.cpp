/*
 * Reads a PCI function, with all that is nested in it, into a Function. The reading is recursive:
 * ReadFunction calls itself for `functions`, and reaches itself again through ReadBridge and
 * ReadDevices for the devices behind a bridge. The role passed along decides which keys are
 * accepted and how the position is written. Mistakes are added to the shared Problems while
 * reading goes on, so one pass can report several.
 */
#include "read_function.h"

#include <bit>
#include <string>

#include "text_forms.h"

namespace ferro::scenario {
namespace {

// The largest BAR a register pair (64-bit kinds) or a single register can describe.
std::uint64_t LargestBar(BarKind kind) {
  // The highest address bit in one 32-bit register is bit 31, which makes 0x80000000 (2 GiB) the
  // largest power of two it can describe. A pair of registers reaches 2^63.
  return RegisterCount(kind) == 2 ? std::uint64_t{1} << 63 : std::uint64_t{0x80000000};
}

// The number of BAR registers by header type. ReadFunction accepts types 0 to 2, so the last case
// stands for type 2.
int BarRegisters(std::uint8_t header) { return header == 0 ? 6 : header == 1 ? 2 : 1; }

// A bad entry is reported and left out, and the loop goes on with the next one. What reaches
// function.bars therefore has a power-of-two size within the limits of its kind.
void ReadBars(Problems& problems, const Value& value, Function& function) {
  for (const Value& item : SequenceItems(problems, value)) {
    auto text = ReadScalar(problems, item);
    if (!text) continue;
    auto bar = ParseBar(*text);
    if (!bar) {
      problems.Add(item.where, item.path + ": expected \"KIND SIZE\" with KIND io, mem, mem64, "
                                           "prefetch or prefetch64, got \"" + *text + "\"");
      continue;
    }
    const std::uint64_t largest = bar->kind == BarKind::Io ? 0x10000 : LargestBar(bar->kind);
    // The low 2 bits of an I/O BAR and the low 4 bits of a memory BAR hold flags rather than
    // address, which sets the smallest sizes at 4 and 16 bytes.
    const std::uint64_t smallest = bar->kind == BarKind::Io ? 4 : 16;
    const std::string kind(BarKindName(bar->kind));
    if (!bar->size) {
      // There is no parsed size to print, so the text after the last space is quoted. If there
      // were no space, npos + 1 would wrap to 0 and the whole text would be quoted.
      problems.Add(item.where, item.path + ": size " + text->substr(text->rfind(' ') + 1) +
                                   " is out of range for " + kind + " (at most " + Hex(largest) + ")");
    } else if (!std::has_single_bit(*bar->size)) {
      // A size of 0 ends up here too, since it has no bit set.
      problems.Add(item.where, item.path + ": size " + Hex(*bar->size) + " is not a power of two");
    } else if (*bar->size < smallest) {
      problems.Add(item.where, item.path + ": size " + Hex(*bar->size) + " is below the smallest " + kind +
                                   " BAR, " + Hex(smallest));
    } else if (*bar->size > largest) {
      problems.Add(item.where, item.path + ": size " + Hex(*bar->size) + " is out of range for " + kind +
                                   " (at most " + Hex(largest) + ")");
    } else {
      function.bars.push_back({bar->kind, *bar->size, item.where});
    }
  }
}

// Counts the accepted BARs only. Two mem64 and three mem BARs need 2 * 2 + 3 = 7 registers, one
// more than a type 0 header has.
void CheckBarCount(Problems& problems, const Value& bars, const Function& function) {
  int registers = 0;
  for (const Bar& bar : function.bars) registers += RegisterCount(bar.kind);
  int available = BarRegisters(function.header.value);
  if (registers > available) {
    problems.Add(bars.where, bars.path + ": " + std::to_string(registers) +
                                 " BAR registers (64-bit ones count twice), a type " +
                                 std::to_string(function.header.value) + " header has " +
                                 std::to_string(available));
  }
}

// A window size: 0 (none) or whole units of the bridge's granularity.
void ReadWindow(Problems& problems, MapReader& map, std::string_view key, Located<std::uint32_t>& out,
                std::uint64_t granularity, std::uint64_t largest) {
  // `out` is written only after both checks pass, so an absent or refused size leaves the bridge's
  // default in place.
  auto value = map.Take(key);
  if (!value) return;
  Located<std::uint32_t> size;
  if (!ReadNumber(problems, *value, size, 0, largest)) return;
  // With a granularity of 0x100000, a size of 0x180000 is refused. Zero leaves no remainder and
  // passes as "no window".
  if (size.value % granularity != 0) {
    problems.Add(value->where, value->path + ": " + Hex(size.value) + " is not a multiple of " +
                                   Hex(granularity));
    return;
  }
  out = size;
}

Bridge ReadBridge(Problems& problems, const Value& value) {
  Bridge bridge;
  bridge.where = value.where;
  MapReader map(problems, value);
  if (auto v = map.Take("primary")) ReadNumber(problems, *v, bridge.primary);
  // Both ends are taken before either is read, so that the check below can tell which one is
  // absent.
  auto secondary = map.Take("secondary");
  auto subordinate = map.Take("subordinate");
  if (secondary) ReadNumber(problems, *secondary, bridge.secondary);
  if (subordinate) ReadNumber(problems, *subordinate, bridge.subordinate);
  // Half a bus range is neither the firmware's numbers nor a request for the bus driver's.
  if (secondary && !subordinate) {
    problems.Add(secondary->where, map.path() + ".subordinate: missing, secondary is given");
  } else if (subordinate && !secondary) {
    problems.Add(subordinate->where, map.path() + ".secondary: missing, subordinate is given");
  }
  if (auto v = map.Take("name")) ReadString(problems, *v, bridge.name);
  // I/O windows go in steps of 4 KiB up to 64 KiB, memory windows in steps of 1 MiB up to 2 GiB.
  // The steps are the units in which a PCI bridge's base and limit registers count.
  ReadWindow(problems, map, "io", bridge.io, 0x1000, 0x10000);
  ReadWindow(problems, map, "mem", bridge.mem, 0x100000, 0x80000000);
  ReadWindow(problems, map, "prefetch", bridge.prefetch, 0x100000, 0x80000000);
  if (auto v = map.Take("devices")) bridge.devices = ReadDevices(problems, *v);
  map.Finish();
  return bridge;
}

void ReadPosition(Problems& problems, MapReader& map, Function& function, FunctionRole role) {
  if (role == FunctionRole::Card) {
    if (auto v = map.Take("at")) {
      problems.Add(v->where, v->path + ": a card has no position of its own; the slot it is "
                                       "inserted into gives it");
    }
    return;
  }
  auto value = map.Require("at");
  if (!value) return;
  if (role == FunctionRole::OnBus) {
    ReadForm(problems, *value, function.at, ParseDeviceFunction,
             "\"DD.F\" (device 00..1f and function 0..7, in hex)");
    return;
  }
  Located<std::uint8_t> number;
  if (ReadForm(problems, *value, number, ParseFunctionNumber, "a function number 0..7")) {
    // Only the function number was written, so the device part is filled with 0: "3" becomes
    // device 0, function 3.
    function.at = {{0, number.value}, number.where, true};
  }
}

}  // namespace

// The order of the steps matters. The header must be settled before bridge, devices and BARs are
// judged, `functions` must be read before the multifunction default is worked out, and `command`
// and `command_mask` before their bits are compared. A value that is not a mapping yields a
// function with just its place and path filled in.
Function ReadFunction(Problems& problems, const Value& value, FunctionRole role) {
  Function function;
  function.where = value.where;
  function.path = value.path.Text();
  MapReader map(problems, value);
  if (!map.IsMapping()) return function;

  ReadPosition(problems, map, function, role);
  if (auto v = map.Require("id")) {
    if (ReadForm(problems, *v, function.id, ParsePciId, "\"vvvv:dddd\" (vendor:device in hex)") &&
        function.id.value.vendor == 0xffff) {
      problems.Add(v->where, v->path + ": vendor ffff is what an empty position reads");
    }
  }
  if (auto v = map.Require("class")) {
    ReadForm(problems, *v, function.class_code, ParseClassCode,
             "\"ccsspp\" (base class, sub class, programming interface: 6 hex digits)");
  }
  if (auto v = map.Take("revision")) ReadNumber(problems, *v, function.revision);
  auto header = map.Take("header");
  if (header) ReadNumber(problems, *header, function.header, 0, 2);
  if (auto v = map.Take("command")) ReadNumber(problems, *v, function.command);
  if (auto v = map.Take("command_mask")) ReadNumber(problems, *v, function.command_mask);
  if (auto v = map.Take("status")) ReadNumber(problems, *v, function.status);
  if (auto v = map.Take("slot")) {
    if (role == FunctionRole::OnBus) {
      ReadNumber(problems, *v, function.slot, 0, 0xfffffffe);
    } else if (role == FunctionRole::OtherFunction) {
      problems.Add(v->where, v->path + ": a slot belongs to the device; give it on its first function");
    } else {
      problems.Add(v->where, v->path + ": a card takes the number of the slot it is inserted into");
    }
  }
  if (auto v = map.Take("behind")) {
    if (role == FunctionRole::OnBus) {
      ReadString(problems, *v, function.behind);
    } else {
      problems.Add(v->where, v->path + ": only a device listed in machine.devices names the bridge it "
                                       "sits behind");
    }
  }
  if (auto v = map.Take("multifunction")) ReadBool(problems, *v, function.multifunction);
  if (auto v = map.Take("no_soft_reset")) ReadBool(problems, *v, function.no_soft_reset);
  if (auto v = map.Take("functions")) {
    if (role == FunctionRole::OtherFunction) {
      problems.Add(v->where, v->path + ": only a device's first function lists its other functions");
    } else {
      for (const Value& item : SequenceItems(problems, *v)) {
        function.functions.push_back(ReadFunction(problems, item, FunctionRole::OtherFunction));
      }
    }
  }
  // A written `multifunction: false` stands even when other functions are listed. Left out, the
  // flag follows from whether any were read.
  if (!function.multifunction.given) function.multifunction.value = !function.functions.empty();

  if (auto v = map.Take("bridge")) {
    function.bridge = ReadBridge(problems, *v);
    // A `bridge` key is enough to make this a type 1 header; a header that was written out has to
    // agree with it.
    if (!function.header.given) {
      function.header.value = 1;
    } else if (function.header.value != 1) {
      problems.Add(header->where, header->path + ": a bridge has a type 1 header, not type " +
                                      std::to_string(function.header.value));
    }
  } else if (function.header.value == 1) {
    function.bridge = Bridge{};  // a type 1 header with the default numbers and windows
    function.bridge->where = function.where;
  }
  // The functions behind a bridge may be listed beside `bridge` as well as inside it.
  if (auto v = map.Take("devices")) {
    // `devices` here replaces the bridge's list as a whole, so it is taken only while that list is
    // still empty.
    if (!function.bridge) {
      problems.Add(v->where, v->path + ": only a bridge (header 1) has devices behind it");
    } else if (map.Has("bridge") && !function.bridge->devices.empty()) {
      problems.Add(v->where, v->path + ": the bridge's devices are already listed under bridge.devices");
    } else {
      function.bridge->devices = ReadDevices(problems, *v);
    }
  }
  if (auto v = map.Take("requirement_lists")) {
    if (!function.bridge) {
      problems.Add(v->where, v->path + ": only a bridge (header 1) asks for alternative requirement lists");
    } else {
      ReadNumber(problems, *v, function.requirement_lists, 1, 4);
    }
  }
  if (auto v = map.Take("bars")) {
    ReadBars(problems, *v, function);
    // By now a `bridge` without `header` has set the type to 1, so such a function is held to two
    // registers, not six.
    CheckBarCount(problems, *v, function);
  }
  // Command 0x7 with a mask of 0x3 leaves bit 0x4, which is reported. The comparison also runs
  // when one of the two was left at its default, hence the fallback to the function's own
  // position.
  if (function.command.value & ~function.command_mask.value) {
    problems.Add(function.command.where.line ? function.command.where : function.where,
                 map.path() + ".command: bits " + Hex(function.command.value & ~function.command_mask.value) +
                     " are not implemented (command_mask " + Hex(function.command_mask.value) + ")");
  }
  map.Finish();
  return function;
}

std::vector<Function> ReadDevices(Problems& problems, const Value& value) {
  std::vector<Function> devices;
  for (const Value& item : SequenceItems(problems, value)) {
    devices.push_back(ReadFunction(problems, item, FunctionRole::OnBus));
  }
  return devices;
}

}  // namespace ferro::scenario
