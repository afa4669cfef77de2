// Loading whole scenarios into the model: the documented example, defaults, numbers, every
// event form, the built-in machine and files on disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "scenario/load.h"

namespace ferro::scenario {
namespace {

// Loads YAML text and checks the resulting model field by field. Most tests go through this
// helper, which turns loader messages into test failures and hands back the scenario, or a default
// one if loading failed, so that the caller can carry on. Because of that fallback, tests assert
// the size of a list before they index into it in most places. Model fields carry the loaded
// value, whether the text gave it, and where it stood; events are variants, read with std::get at
// their position in the list. Tests that expect messages call the loader directly instead.
Scenario LoadOk(std::string_view text) {
  LoadResult result = LoadScenarioText(text, "test.yaml");
  for (const std::string& message : result.messages) ADD_FAILURE() << message;
  if (!result) return {};
  return *result.scenario;
}

// The test below pins a line and column in this text, so a line added or removed above the first
// device, or a change to its indentation, shifts the expected position.
constexpr std::string_view kContractExample = R"(name: hot-add a NIC and a bridge card
settings:                      # all optional
  trace_level: 0               # HotpTraceLevel when ferrofilt loads
  break_level: 0               # HotpBreakLevel
  on_break: continue           # or stop
  object_base: 0x81000000      # where device and driver objects are placed
  verifier: true
machine:
  bus: 0                       # the root bus; a host bridge at 00.0 unless devices say otherwise
  devices:                     # functions on the root bus
    - at: "00.0"               # device.function on its bus
      id: "8086:7190"          # vendor:device
      class: "060000"          # base class, sub class, programming interface
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"          # a PCI-to-PCI bridge: a type 1 header
      command: 0x0007          # Command as firmware left it (boot devices decode)
      bridge: {secondary: 1, subordinate: 8}
      devices:                 # functions on the bridge's secondary bus
        - at: "01.0"
          slot: 1              # physical slot number, reported as UINumber
          id: "8086:1229"
          class: "020000"
          command: 0x0007
          status: 0x0280       # bit 7: fast back-to-back capable
          bars: [mem 0x1000, io 0x40, mem 0x100000]
  slots:                       # physical hot-plug slots: where a card lands when inserted
    - {number: 3, bus: 1, device: 3}
    - {number: 4, bus: 1, device: 4}
  hotplug_controller: true     # the firmware-described hot-plug controller (ACPI)
install:                       # the installation, which lies outside the deliverables
  ferrofilt: true              # on the root PCI bus stack
  ferronote: true              # on the hot-plug controller
  ferrowatch: true             # as the service FERROSVC, own process, started at boot
cards:                         # named cards, for insert events
  nic:
    id: "10b7:9050"
    class: "020000"
    status: 0x0280
    command_mask: 0x03ff       # the Command bits the function implements
    bars: [io 0x80, mem 0x80]
events:
  - boot
  - insert: {slot: 3, card: nic}
  - notify: 0x83
  - dismiss
  - remove: {slot: 3}
)";

TEST(ContractExample, LoadsIntoTheModel) {
  Scenario s = LoadOk(kContractExample);

  EXPECT_EQ(s.name.value, "hot-add a NIC and a bridge card");
  EXPECT_EQ(s.settings.object_base.value, 0x81000000u);
  EXPECT_EQ(s.settings.on_break.value, OnBreak::Continue);
  EXPECT_TRUE(s.settings.verifier.value);
  EXPECT_EQ(s.machine.bus.value, 0);
  ASSERT_EQ(s.machine.devices.size(), 2u);

  const Function& host = s.machine.devices[0];
  // The id "8086:7190" is split at the colon and both halves are read as hex without a 0x prefix.
  EXPECT_EQ(host.id.value.vendor, 0x8086);
  EXPECT_EQ(host.id.value.device, 0x7190);
  // The class string holds three bytes of two hex digits, so "060000" gives base 0x06, with 00 for
  // both the sub class and the programming interface.
  EXPECT_EQ(host.class_code.value.base, 0x06);
  EXPECT_EQ(host.header.value, 0);
  // The host bridge has no command_mask in the text, so this is the default.
  EXPECT_EQ(host.command_mask.value, 0x03ff);
  EXPECT_FALSE(host.bridge.has_value());
  EXPECT_EQ(host.at.where, (SourcePosition{11, 11}));

  const Function& p2p = s.machine.devices[1];
  EXPECT_EQ(p2p.at.value.device, 0x1e);
  // The text has no header key for this device; the loader works out type 1 for the bridge by
  // itself.
  EXPECT_EQ(p2p.header.value, 1);
  EXPECT_EQ(p2p.command.value, 0x0007);
  ASSERT_TRUE(p2p.bridge.has_value());
  EXPECT_EQ(p2p.bridge->secondary.value, 1);
  EXPECT_EQ(p2p.bridge->subordinate.value, 8);
  // The bridge mapping names just its secondary and subordinate bus, so primary stays marked as
  // not given.
  EXPECT_FALSE(p2p.bridge->primary.given);
  // The two window sizes are defaults as well, since the example asks for none.
  EXPECT_EQ(p2p.bridge->io.value, 0x4000u);
  EXPECT_EQ(p2p.bridge->mem.value, 0x4000000u);
  ASSERT_EQ(p2p.bridge->devices.size(), 1u);

  const Function& slotted = p2p.bridge->devices[0];
  EXPECT_EQ(slotted.slot.value, 1u);
  EXPECT_TRUE(slotted.slot.given);
  EXPECT_EQ(slotted.status.value, 0x0280);
  ASSERT_EQ(slotted.bars.size(), 3u);
  // BARs keep the order of the list, so index 1 is "io 0x40", between the two memory BARs.
  EXPECT_EQ(slotted.bars[1].kind, BarKind::Io);
  EXPECT_EQ(slotted.bars[1].size, 0x40u);
  EXPECT_EQ(slotted.bars[2].size, 0x100000u);

  ASSERT_EQ(s.machine.slots.size(), 2u);
  EXPECT_EQ(s.machine.slots[1].number.value, 4u);
  EXPECT_EQ(s.machine.slots[1].device.value, 4);
  EXPECT_TRUE(s.machine.hotplug_controller.value);
  EXPECT_TRUE(s.install.ferrofilt.enabled.value);
  EXPECT_TRUE(s.install.ferronote.enabled.value);
  EXPECT_TRUE(s.install.ferrowatch.enabled.value);

  // The count is asserted first because at() throws on a missing key.
  ASSERT_EQ(s.cards.count("nic"), 1u);
  const Function& nic = s.cards.at("nic");
  EXPECT_EQ(nic.id.value.vendor, 0x10b7);
  // A card names no position of its own; the insert event names the slot it goes into.
  EXPECT_FALSE(nic.at.given);
  ASSERT_EQ(nic.bars.size(), 2u);
  EXPECT_EQ(nic.bars[0].kind, BarKind::Io);
  EXPECT_EQ(nic.bars[0].size, 0x80u);

  ASSERT_EQ(s.events.size(), 5u);
  // The index is the event's place in the list and the variant's type tells which form was read. A
  // bare word such as boot carries no fields, so checking the type is enough.
  EXPECT_TRUE(std::holds_alternative<BootEvent>(s.events[0].kind));
  const auto& insert = std::get<InsertEvent>(s.events[1].kind);
  EXPECT_EQ(insert.slot.value, 3u);
  EXPECT_EQ(insert.card.value, "nic");
  // The first value is the notify event's own field, the second is what was loaded into it.
  EXPECT_EQ(std::get<NotifyEvent>(s.events[2].kind).value.value, 0x83u);
  EXPECT_TRUE(std::holds_alternative<DismissEvent>(s.events[3].kind));
  EXPECT_EQ(std::get<RemoveEvent>(s.events[4].kind).slot.value, 3u);
}

TEST(Defaults, AreFilledAndMarkedNotGiven) {
  Scenario s = LoadOk(R"(
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
    - at: "03.0"
      id: "1000:0001"
      class: "010000"
      functions:
        - {at: 1, id: "1000:0001", class: "010000"}
    - {at: "04.0", id: "8086:244e", class: "060400", header: 1, requirement_lists: 3}
    - {at: "05.0", id: "8086:244e", class: "060400", bridge: {}}
)");
  EXPECT_EQ(s.name.value, "unnamed");
  // The value alone cannot tell a default from the same text written out; the given flag can.
  EXPECT_FALSE(s.name.given);
  EXPECT_EQ(s.settings.object_base.value, 0x81000000u);
  EXPECT_TRUE(s.settings.verifier.value);
  EXPECT_EQ(s.settings.trace_level.value, 0u);
  EXPECT_FALSE(s.install.ferrofilt.enabled.value);
  ASSERT_EQ(s.events.size(), 1u);  // no events: the machine just boots
  EXPECT_TRUE(std::holds_alternative<BootEvent>(s.events[0].kind));

  const Function& host = s.machine.devices[0];
  EXPECT_EQ(host.command.value, 0);
  // The mask is filled in with a usable value yet stays marked as not given, so later code can
  // still tell that the scenario did not ask for it.
  EXPECT_EQ(host.command_mask.value, 0x03ff);
  EXPECT_FALSE(host.command_mask.given);
  EXPECT_FALSE(host.multifunction.value);
  EXPECT_FALSE(host.slot.given);

  const Function& storage = s.machine.devices[1];
  EXPECT_TRUE(storage.multifunction.value);  // it lists other functions
  ASSERT_EQ(storage.functions.size(), 1u);
  // Inside a functions list, at is a bare function number rather than "device.function", so 1 is
  // read as function 1.
  EXPECT_EQ(storage.functions[0].at.value.function, 1);

  const Function& bridge = s.machine.devices[2];
  ASSERT_TRUE(bridge.bridge.has_value());  // header 1 alone is a bridge with default windows
  // The bridge made from the header alone has no bus numbers from the text, so secondary is not
  // marked as given.
  EXPECT_FALSE(bridge.bridge->secondary.given);
  EXPECT_EQ(bridge.bridge->prefetch.value, 0x4000000u);
  EXPECT_EQ(bridge.requirement_lists.value, 3u);
  EXPECT_EQ(s.machine.devices[3].requirement_lists.value, 1u);  // one list unless asked
}

// Numbers go through the loader's own reading: decimal or 0x hex, up to the field's width,
// including values with the top bit set that a signed conversion would lose.
TEST(Numbers, HexAndDecimalUpToTheFieldWidth) {
  struct Case {
    const char* written;
    std::uint32_t value;
  };
  // The pairs of hex and decimal spellings must meet at the same value, for example 0x80000000 and
  // 2147483648. The last entry shows that leading zeros do not count against the width: sixteen
  // digits still fit a 32-bit field when the value does.
  const Case cases[] = {
      {"0x83", 0x83},          {"131", 131},           {"0X1F", 0x1f},
      {"0x80000000", 0x80000000u}, {"2147483648", 0x80000000u}, {"0xffffffff", 0xffffffffu},
      {"4294967295", 0xffffffffu}, {"0", 0},           {"0x0000000000000001", 1},
  };
  for (const Case& c : cases) {
    // The number is spliced in unquoted, so it reaches the loader exactly as spelled here. The set
    // event comes second, after boot, hence index 1 below.
    Scenario s = LoadOk(std::string("events: [boot, {set: {trace_level: ") + c.written + "}}]");
    ASSERT_EQ(s.events.size(), 2u) << c.written;
    EXPECT_EQ(std::get<SetEvent>(s.events[1].kind).trace_level.value, c.value) << c.written;
  }
  // A 64-bit BAR larger than 4 GB keeps its size.
  Scenario s = LoadOk(R"(
machine:
  devices: [{at: "00.0", id: "8086:7190", class: "060000", bars: [prefetch64 0x200000000]}])");
  ASSERT_EQ(s.machine.devices.at(0).bars.size(), 1u);
  // 0x200000000 is 8 GB, or 2 to the power of 33; kept in 32 bits it would become 0.
  EXPECT_EQ(s.machine.devices[0].bars[0].size, 0x200000000ull);
}

TEST(Numbers, OtherFormsAreRejected) {
  // Signs, octal, fractions, quoted numbers, a prefix without digits, digit separators and
  // exponents are refused for their form. 0x100000000 and 4294967296 are the same number, one past
  // the largest 32-bit value, and the last entry is too large for 64 bits as well.
  const char* rejected[] = {"-1", "0o17", "1.5", "'12'", "\"0x10\"", "0x", "0x1_0", "1e3",
                            "0x100000000", "4294967296", "99999999999999999999999"};
  for (const char* written : rejected) {
    LoadResult result = LoadScenarioText(
        std::string("events: [boot, {set: {trace_level: ") + written + "}}]", "n.yaml");
    EXPECT_FALSE(result) << written;
    // One bad number must give one message, without follow-on complaints about the event that
    // holds it.
    ASSERT_EQ(result.messages.size(), 1u) << written;
    // Only the path to the field is compared, because the reason after it differs between a
    // malformed number and one out of range.
    EXPECT_NE(result.messages[0].find("events[1].set.trace_level: "), std::string::npos) << result.messages[0];
  }
}

TEST(Events, EveryFormReadsItsFields) {
  // The events form a plausible sequence: slot 3 is filled again after the surprise removal so
  // that the later remove has a card to take out, and the handle and request names are introduced
  // before they are used. A new event in the middle shifts the indices below and the default label
  // and position checked at the end.
  Scenario s = LoadOk(R"(
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"
      bridge: {secondary: 1, subordinate: 1}
  slots: [{number: 3, bus: 1, device: 3}]
  hotplug_controller: true
install: {ferronote: true}
cards:
  nic: {id: "10b7:9050", class: "020000"}
events:
  - boot
  - insert: {slot: 3, card: nic}
  - surprise_remove: {slot: 3}
  - insert: {slot: 3, card: nic}
  - remove: {slot: 3}
  - notify: 0x80
  - dismiss
  - sleep: S3
  - wake
  - device_power: {device: "01:03.0", state: D3}
  - service: stop
  - service: {control: 200}
  - alert_device: query_remove
  - open: {handle: h, path: '\\.\ferronoted0', as: user}
  - ioctl: {handle: h, request: r1, code: 0x222003, data: "0a 0b", length: 40}
  - read: {handle: h, request: r2, length: 16}
  - write: {handle: h, request: r3, data: ""}
  - cancel: {request: r1}
  - close: {handle: h}
  - set: {break_level: 4}
  - fail: {what: pool, driver: ferrofilt, tag: Hotp}
  - fail: {what: win32, call: RegisterEventSourceW, count: 2}
  - fail: {what: reads, device: "00:1e.0", short: 2}
  - snapshot: after
  - snapshot
)");
  ASSERT_EQ(s.events.size(), 25u);
  EXPECT_TRUE(std::holds_alternative<SurpriseRemoveEvent>(s.events[2].kind));
  EXPECT_EQ(std::get<SleepEvent>(s.events[7].kind).state.value, SleepState::S3);
  EXPECT_TRUE(std::holds_alternative<WakeEvent>(s.events[8].kind));

  const auto& power = std::get<DevicePowerEvent>(s.events[9].kind);
  // An address in an event is written bus:device.function, so "01:03.0" gives bus 1 and device 3.
  EXPECT_EQ(power.device.value.bus, 1);
  EXPECT_EQ(power.device.value.device, 3);
  EXPECT_EQ(power.state.value, PowerState::D3);

  EXPECT_EQ(std::get<ServiceEvent>(s.events[10].kind).action.value, ServiceAction::Stop);
  const auto& control = std::get<ServiceEvent>(s.events[11].kind);
  // The service event has two shapes: a word such as stop names the action, while a mapping with
  // control selects the Control action and carries its code, here 200.
  EXPECT_EQ(control.action.value, ServiceAction::Control);
  EXPECT_EQ(control.control.value, 200u);
  EXPECT_EQ(std::get<AlertDeviceEvent>(s.events[12].kind).request.value, AlertRequest::QueryRemove);

  const auto& open = std::get<OpenEvent>(s.events[13].kind);
  // Single quotes in YAML leave backslashes alone, so the path loads as written; the doubling here
  // is needed by the C++ literal.
  EXPECT_EQ(open.path.value, "\\\\.\\ferronoted0");
  EXPECT_EQ(open.as.value, OpenAs::User);
  const auto& ioctl = std::get<IoctlEvent>(s.events[14].kind);
  EXPECT_EQ(ioctl.code.value, 0x222003u);
  // Data is written as hex bytes separated by spaces, so "0a 0b" becomes two bytes.
  EXPECT_EQ(ioctl.data.value, (std::vector<std::uint8_t>{0x0a, 0x0b}));
  EXPECT_EQ(ioctl.length.value, 40u);
  EXPECT_EQ(std::get<ReadEvent>(s.events[15].kind).length.value, 16u);
  // An empty data string is accepted and means a write of no bytes, not a missing field.
  EXPECT_TRUE(std::get<WriteEvent>(s.events[16].kind).data.value.empty());
  EXPECT_EQ(std::get<CancelEvent>(s.events[17].kind).request.value, "r1");

  const auto& set = std::get<SetEvent>(s.events[19].kind);
  // A set event may name one level and leave the other out; the flag shows that trace_level was
  // not mentioned, as opposed to being set to 0.
  EXPECT_FALSE(set.trace_level.given);
  EXPECT_EQ(set.break_level.value, 4u);

  const auto& pool = std::get<FailEvent>(s.events[20].kind);
  EXPECT_EQ(pool.what.value, FailWhat::Pool);
  EXPECT_EQ(pool.driver.value, "ferrofilt");
  // The pool failure gives no count, so it gets the default of 1; the win32 one below asks for 2.
  EXPECT_EQ(pool.count.value, 1u);
  EXPECT_EQ(pool.tag.value, "Hotp");
  const auto& win32 = std::get<FailEvent>(s.events[21].kind);
  EXPECT_EQ(win32.call.value, "RegisterEventSourceW");
  EXPECT_EQ(win32.count.value, 2u);
  // Fields that belong to another kind of failure stay marked as not given.
  EXPECT_FALSE(win32.driver.given);
  const auto& reads = std::get<FailEvent>(s.events[22].kind);
  EXPECT_EQ(reads.device.value.device, 0x1e);
  // The YAML key is short, which is a reserved word in C++, so the field has a longer name.
  EXPECT_EQ(reads.short_length.value, 2u);

  EXPECT_EQ(std::get<SnapshotEvent>(s.events[23].kind).label.value, "after");
  // A snapshot without a label is named after its index in the event list, counted from 0: the
  // 25th event becomes "step 24".
  EXPECT_EQ(std::get<SnapshotEvent>(s.events[24].kind).label.value, "step 24");
  EXPECT_EQ(s.events[24].where, (SourcePosition{39, 5}));
}

TEST(Builtin, ValidatesAndDescribesTheDocumentedMachine) {
  LoadResult result = LoadScenarioText(BuiltinScenarioText(), "builtin.yaml");
  for (const std::string& message : result.messages) ADD_FAILURE() << message;
  ASSERT_TRUE(result);
  const Scenario& s = *result.scenario;
  // A lower bound, since the checks below look at the first and last device; others may be added
  // between them. The bridge has to stay last.
  ASSERT_GE(s.machine.devices.size(), 4u);
  EXPECT_EQ(s.machine.devices[0].id.value.device, 0x7190);
  const Function& p2p = s.machine.devices.back();
  EXPECT_EQ(p2p.at.value.device, 0x1e);
  ASSERT_TRUE(p2p.bridge.has_value());
  EXPECT_EQ(p2p.bridge->secondary.value, 1);
  EXPECT_EQ(p2p.bridge->subordinate.value, 8);
  EXPECT_EQ(p2p.bridge->devices.size(), 2u);
  EXPECT_EQ(s.machine.slots.size(), 4u);
  EXPECT_TRUE(s.machine.hotplug_controller.value);
  EXPECT_TRUE(s.install.ferrofilt.enabled.value);
  EXPECT_TRUE(s.install.ferronote.enabled.value);
  // If the card were missing, at() would throw and the test would fail here.
  EXPECT_EQ(s.cards.at("nic").status.value, 0x0280);
  EXPECT_TRUE(s.install.ferrowatch.enabled.value);
  // The exact count and the order of event types are both pinned, so a change to the built-in
  // scenario's steps has to be made here too. The first event is not checked by type.
  ASSERT_EQ(s.events.size(), 12u);
  EXPECT_TRUE(std::holds_alternative<InsertEvent>(s.events[1].kind));
  EXPECT_TRUE(std::holds_alternative<SnapshotEvent>(s.events[2].kind));
  EXPECT_TRUE(std::holds_alternative<NotifyEvent>(s.events[3].kind));
  EXPECT_TRUE(std::holds_alternative<DismissEvent>(s.events[4].kind));
  EXPECT_TRUE(std::holds_alternative<NotifyEvent>(s.events[5].kind));
  EXPECT_TRUE(std::holds_alternative<AlertDeviceEvent>(s.events[6].kind));
  EXPECT_TRUE(std::holds_alternative<OpenEvent>(s.events[7].kind));
  EXPECT_TRUE(std::holds_alternative<IoctlEvent>(s.events[8].kind));
  EXPECT_TRUE(std::holds_alternative<AlertDeviceEvent>(s.events[9].kind));
  EXPECT_TRUE(std::holds_alternative<ServiceEvent>(s.events[10].kind));
  EXPECT_TRUE(std::holds_alternative<RemoveEvent>(s.events[11].kind));
}

TEST(Files, AreReadAndNamedInMessages) {
  std::string path = ::testing::TempDir() + "scenario_file_test.yaml";
  {
    // The inner scope closes the stream, so the text is on disk before the loader opens the path.
    std::ofstream file(path);
    file << "name: from a file\nevents: [boot, wake, bogus]\n";
  }
  LoadResult result = LoadScenarioFile(path);
  ASSERT_EQ(result.messages.size(), 1u);
  // The two known events pass without a message. "bogus" is the third entry, so index 2, and
  // starts at column 22 of the second line.
  EXPECT_EQ(result.messages[0], path + ":2:22: events[2]: unknown event \"bogus\"");
  // Deleting the file cleans up and also sets up the next check, which loads the same path again
  // and expects the system's reason for the failure.
  std::remove(path.c_str());

  LoadResult missing = LoadScenarioFile(path);
  ASSERT_EQ(missing.messages.size(), 1u);
  EXPECT_EQ(missing.messages[0], path + ": cannot be read: No such file or directory");
}

}  // namespace
}  // namespace ferro::scenario
