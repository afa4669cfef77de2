/*
 * Turns the `events` list into typed events. ReadEvents walks the items, ReadOneEvent splits each
 * into a name and a value, and kEventForms gives the reader for that name. A reader that meets a
 * bad detail adds a problem and in most cases still returns its event, so the remaining details
 * are checked too. An empty result from a reader drops the item, which is why places in the list
 * are recorded apart from places in the result.
 */
#include "read_events.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "text_forms.h"

namespace ferro::scenario {
namespace {

using EventReader = std::optional<EventKind> (*)(Problems&, const Value&);

constexpr std::array<std::pair<std::string_view, SleepState>, 4> kSleepStates{{
    {"S1", SleepState::S1}, {"S2", SleepState::S2}, {"S3", SleepState::S3}, {"S4", SleepState::S4},
}};
constexpr std::array<std::pair<std::string_view, PowerState>, 4> kPowerStates{{
    {"D0", PowerState::D0}, {"D1", PowerState::D1}, {"D2", PowerState::D2}, {"D3", PowerState::D3},
}};
constexpr std::array<std::pair<std::string_view, ServiceAction>, 3> kServiceActions{{
    {"stop", ServiceAction::Stop},
    {"start", ServiceAction::Start},
    {"interrogate", ServiceAction::Interrogate},
}};
constexpr std::array<std::pair<std::string_view, AlertRequest>, 8> kAlertRequests{{
    {"query_stop", AlertRequest::QueryStop},
    {"cancel_stop", AlertRequest::CancelStop},
    {"stop", AlertRequest::Stop},
    {"start", AlertRequest::Start},
    {"query_remove", AlertRequest::QueryRemove},
    {"cancel_remove", AlertRequest::CancelRemove},
    {"remove", AlertRequest::Remove},
    {"surprise_remove", AlertRequest::SurpriseRemove},
}};
constexpr std::array<std::pair<std::string_view, OpenAs>, 3> kOpenAs{{
    {"system", OpenAs::System},
    {"admin", OpenAs::Admin},
    {"user", OpenAs::User},
}};
// Used in both directions: Fail reads the scenario's word through it, and FailName goes back from
// the enumerator to the word. A kind added to FailWhat needs a row here, or messages would show it
// as "?".
constexpr std::array<std::pair<std::string_view, FailWhat>, 12> kFailWhat{{
    {"pool", FailWhat::Pool},
    {"errorlog", FailWhat::ErrorLog},
    {"create_device", FailWhat::CreateDevice},
    {"symlink", FailWhat::Symlink},
    {"attach", FailWhat::Attach},
    {"acpi_interface", FailWhat::AcpiInterface},
    {"acpi_register", FailWhat::AcpiRegister},
    {"irp", FailWhat::Irp},
    {"win32", FailWhat::Win32},
    {"reads", FailWhat::Reads},
    {"writes", FailWhat::Writes},
    {"interface", FailWhat::Interface},
}};

// Searches kFailWhat by enumerator, so that messages name a kind by the same word a scenario uses
// for it.
std::string_view FailName(FailWhat what) {
  for (const auto& [name, each] : kFailWhat) {
    if (each == what) return name;
  }
  return "?";
}

constexpr std::string_view kBusAddressForm = "\"BB:DD.F\" (bus, device and function in hex)";

void ReadHexBytes(Problems& problems, const Value& value, Located<std::vector<std::uint8_t>>& out) {
  ReadForm(problems, value, out, ParseHexBytes, "bytes as pairs of hex digits (\"0a0b\")");
}

// Accepts only a null value, as in `boot:`, or the empty node ReadOneEvent supplies for the word
// `boot` alone. Any other value is reported and the result is empty, so the item is dropped
// instead of becoming an event.
template <class Event>
std::optional<EventKind> Bare(Problems& problems, const Value& value) {
  if (!value.node.IsNull()) {
    problems.Add(value.where, value.path + ": takes no value, got " + Describe(value.node));
    return std::nullopt;
  }
  return Event{};
}

// Shared by the events whose only detail is a slot number. A missing `slot` does not drop the
// event; it is returned with that field untouched.
template <class Event>
std::optional<EventKind> SlotOnly(Problems& problems, const Value& value) {
  MapReader map(problems, value);
  Event event;
  if (auto v = map.Require("slot")) ReadNumber(problems, *v, event.slot);
  map.Finish();
  return event;
}

std::optional<EventKind> Insert(Problems& problems, const Value& value) {
  MapReader map(problems, value);
  InsertEvent event;
  if (auto v = map.Require("slot")) ReadNumber(problems, *v, event.slot);
  if (auto v = map.Require("card")) ReadString(problems, *v, event.card);
  map.Finish();
  return event;
}

std::optional<EventKind> Notify(Problems& problems, const Value& value) {
  NotifyEvent event;
  ReadNumber(problems, value, event.value);
  return event;
}

std::optional<EventKind> Sleep(Problems& problems, const Value& value) {
  SleepEvent event;
  ReadWord(problems, value, event.state, kSleepStates);
  return event;
}

std::optional<EventKind> DevicePower(Problems& problems, const Value& value) {
  MapReader map(problems, value);
  DevicePowerEvent event;
  if (auto v = map.Require("device")) ReadForm(problems, *v, event.device, ParseBusAddress, kBusAddressForm);
  if (auto v = map.Require("state")) ReadWord(problems, *v, event.state, kPowerStates);
  map.Finish();
  return event;
}

// Takes two shapes: a word from kServiceActions, or a mapping whose `control` holds a number.
// Whatever is not a mapping is treated as a word, so ReadWord is what judges a value of the wrong
// kind.
std::optional<EventKind> Service(Problems& problems, const Value& value) {
  ServiceEvent event;
  if (!value.node.IsMap()) {
    ReadWord(problems, value, event.action, kServiceActions);
    return event;
  }
  MapReader map(problems, value);
  if (auto v = map.Require("control")) {
    // The scenario never writes the word for this action, so it is filled in here, at the position
    // of the number and marked as given. It is set only once the number was read.
    if (ReadNumber(problems, *v, event.control)) event.action = {ServiceAction::Control, v->where, true};
  }
  map.Finish();
  return event;
}

std::optional<EventKind> AlertDevice(Problems& problems, const Value& value) {
  AlertDeviceEvent event;
  ReadWord(problems, value, event.request, kAlertRequests);
  return event;
}

std::optional<EventKind> Open(Problems& problems, const Value& value) {
  MapReader map(problems, value);
  OpenEvent event;
  if (auto v = map.Require("handle")) ReadString(problems, *v, event.handle);
  if (auto v = map.Require("path")) ReadString(problems, *v, event.path);
  if (auto v = map.Take("as")) ReadWord(problems, *v, event.as, kOpenAs);
  map.Finish();
  return event;
}

// The two names every user request has: the handle it goes to and its own.
template <class Event>
void ReadRequestNames(Problems& problems, MapReader& map, Event& event) {
  if (auto v = map.Require("handle")) ReadString(problems, *v, event.handle);
  if (auto v = map.Require("request")) ReadString(problems, *v, event.request);
}

// Here `data` and `length` may both be left out, while Read insists on `length` and Write on
// `data`. Only `code` and the two names are required.
std::optional<EventKind> Ioctl(Problems& problems, const Value& value) {
  MapReader map(problems, value);
  IoctlEvent event;
  ReadRequestNames(problems, map, event);
  if (auto v = map.Require("code")) ReadNumber(problems, *v, event.code);
  if (auto v = map.Take("data")) ReadHexBytes(problems, *v, event.data);
  if (auto v = map.Take("length")) ReadNumber(problems, *v, event.length);
  map.Finish();
  return event;
}

std::optional<EventKind> Read(Problems& problems, const Value& value) {
  MapReader map(problems, value);
  ReadEvent event;
  ReadRequestNames(problems, map, event);
  if (auto v = map.Require("length")) ReadNumber(problems, *v, event.length);
  map.Finish();
  return event;
}

std::optional<EventKind> Write(Problems& problems, const Value& value) {
  MapReader map(problems, value);
  WriteEvent event;
  ReadRequestNames(problems, map, event);
  if (auto v = map.Require("data")) ReadHexBytes(problems, *v, event.data);
  map.Finish();
  return event;
}

std::optional<EventKind> Cancel(Problems& problems, const Value& value) {
  MapReader map(problems, value);
  CancelEvent event;
  if (auto v = map.Require("request")) ReadString(problems, *v, event.request);
  map.Finish();
  return event;
}

std::optional<EventKind> Close(Problems& problems, const Value& value) {
  MapReader map(problems, value);
  CloseEvent event;
  if (auto v = map.Require("handle")) ReadString(problems, *v, event.handle);
  map.Finish();
  return event;
}

// Either level may stand alone, so neither can go through Require. Both are taken before any check
// so that their absence can be judged together.
std::optional<EventKind> Set(Problems& problems, const Value& value) {
  MapReader map(problems, value);
  SetEvent event;
  auto trace = map.Take("trace_level");
  auto brk = map.Take("break_level");
  if (trace) ReadNumber(problems, *trace, event.trace_level);
  if (brk) ReadNumber(problems, *brk, event.break_level);
  // The IsMapping test keeps this advice away from a value such as `set: 3`, which has no keys to
  // look for in the first place.
  if (map.IsMapping() && !trace && !brk) {
    problems.Add(value.where, value.path + ": give trace_level, break_level or both");
  }
  map.Finish();
  return event;
}

// `registers: 0x04` (the bytes from there on, as far as a cycle reaches) or `[FIRST, LAST]`.
void ReadRegisters(Problems& problems, const Value& value, FailEvent& event) {
  // A single offset fills in both ends: `0x04` gives 4 as first_register and as last_register, the
  // latter marked as given at the position of the value.
  if (!value.node.IsSequence()) {
    if (ReadNumber(problems, value, event.first_register, 0, 255)) {
      event.last_register = {event.first_register.value, value.where, true};
    }
    return;
  }
  std::vector<Value> items = SequenceItems(problems, value);
  if (items.size() != 2) {
    problems.Add(value.where, value.path + ": give one offset or [FIRST, LAST]");
    return;
  }
  // The chain stops at the first failure, so the two ends are compared only when both were read.
  // `[16, 4]` is reported, while `[4, 4]` passes because the ends may be equal.
  if (ReadNumber(problems, items[0], event.first_register, 0, 255) &&
      ReadNumber(problems, items[1], event.last_register, 0, 255) &&
      event.last_register.value < event.first_register.value) {
    problems.Add(value.where, value.path + ": the last offset comes before the first");
  }
}

// Reads the keys common to all kinds first, then the details tied to certain kinds. `what` has to
// come before those, because `detail` below judges each of them against it. Problems never drop
// the event; it is returned in every case.
std::optional<EventKind> Fail(Problems& problems, const Value& value) {
  MapReader map(problems, value);
  FailEvent event;
  if (auto v = map.Require("what")) ReadWord(problems, *v, event.what, kFailWhat);
  if (auto v = map.Take("driver")) ReadString(problems, *v, event.driver);
  if (auto v = map.Take("count")) ReadNumber(problems, *v, event.count, 1);
  if (auto v = map.Take("after")) ReadNumber(problems, *v, event.after);

  // The details each kind of failure takes; a detail given to another kind is a mistake,
  // reported only when the kind itself was understood.
  bool known = event.what.given;
  FailWhat what = event.what.value;
  // Returns the key's value unless the kind was understood and is neither `owner` nor `also`. With
  // `what: pool`, a `registers` key is reported as belonging to reads or writes and comes back
  // empty, so the caller skips it. When `what` was not understood, the value is passed on and its
  // own form still gets checked.
  auto detail = [&](std::string_view key, FailWhat owner,
                    std::optional<FailWhat> also = std::nullopt) -> std::optional<Value> {
    auto v = map.Take(key);
    // An empty `also` compares unequal to every kind, so leaving it out means that `owner` is the
    // only one allowed.
    if (v && known && what != owner && what != also) {
      std::string owners = "`what: " + std::string(FailName(owner)) + "`";
      if (also) owners += " or `what: " + std::string(FailName(*also)) + "`";
      problems.Add(v->where, v->path + ": only a " + owners + " failure takes it");
      return std::nullopt;
    }
    return v;
  };
  if (auto v = detail("tag", FailWhat::Pool)) {
    // The length is looked at only after ReadString succeeded. A tag such as "Pool1" has five
    // characters and is reported.
    if (ReadString(problems, *v, event.tag) && event.tag.value.size() > 4) {
      problems.Add(v->where, v->path + ": a pool tag has at most 4 characters, got \"" +
                                 event.tag.value + "\"");
    }
  }
  auto call = detail("call", FailWhat::Win32);
  if (call) ReadString(problems, *call, event.call);
  if (auto v = detail("major", FailWhat::Irp)) ReadString(problems, *v, event.major);
  // `major` must already have been read at this point, since the check below relies on its `given`
  // flag.
  if (auto v = detail("minor", FailWhat::Irp)) {
    ReadString(problems, *v, event.minor);
    if (!event.major.given) problems.Add(v->where, v->path + ": needs `major` too");
  }
  auto device = detail("device", FailWhat::Reads, FailWhat::Writes);
  if (device) ReadForm(problems, *device, event.device, ParseBusAddress, kBusAddressForm);
  if (auto v = detail("registers", FailWhat::Reads, FailWhat::Writes)) ReadRegisters(problems, *v, event);
  if (auto v = detail("short", FailWhat::Reads, FailWhat::Writes)) {
    ReadNumber(problems, *v, event.short_length, 0, 255);
  }
  // `call` is required for one kind only, so Require cannot be used: it would ask for the key in a
  // pool failure as well. With an unreadable `what` nothing is said, because it is not known
  // whether a call was needed.
  if (known && what == FailWhat::Win32 && !call) problems.Add(value.where, value.path + ".call: missing");
  map.Finish();
  return event;
}

// The label may be left out. It then stays not given, and ReadEvents names the snapshot later,
// when its place in the list is known.
std::optional<EventKind> Snapshot(Problems& problems, const Value& value) {
  SnapshotEvent event;
  if (!value.node.IsNull()) ReadString(problems, value, event.label);
  return event;
}

// One row of the event table: the word that names the event and the reader for its value. A reader
// in a row marked `bare` must accept a null value, since that is what the word alone passes to it.
struct EventForm {
  std::string_view name;
  EventReader read;
  bool bare;  // may be written as the word alone
};

// FindForm takes the first match, so names must be unique; the order of rows does not matter
// otherwise. The array size has to match the number of rows: a larger one would leave rows at the
// end with an empty name and a null reader.
constexpr std::array<EventForm, 20> kEventForms{{
    {"boot", Bare<BootEvent>, true},
    {"insert", Insert, false},
    {"remove", SlotOnly<RemoveEvent>, false},
    {"surprise_remove", SlotOnly<SurpriseRemoveEvent>, false},
    {"notify", Notify, false},
    {"dismiss", Bare<DismissEvent>, true},
    {"sleep", Sleep, false},
    {"wake", Bare<WakeEvent>, true},
    {"device_power", DevicePower, false},
    {"service", Service, false},
    {"alert_device", AlertDevice, false},
    {"open", Open, false},
    {"ioctl", Ioctl, false},
    {"read", Read, false},
    {"write", Write, false},
    {"cancel", Cancel, false},
    {"close", Close, false},
    {"set", Set, false},
    {"fail", Fail, false},
    {"snapshot", Snapshot, true},
}};

// Gives a pointer into the constant table, which the caller does not own, or null for an unknown
// name.
const EventForm* FindForm(std::string_view name) {
  for (const EventForm& form : kEventForms) {
    if (form.name == name) return &form;
  }
  return nullptr;
}

// Brings both ways of writing an event to one name and one value, so that lookup and readers need
// not tell them apart. The result is empty when the item has another shape, the name is unknown, a
// needed value is absent or the reader gives nothing.
std::optional<Event> ReadOneEvent(Problems& problems, const Value& item) {
  std::string name;
  Value value;
  SourcePosition name_where = item.where;
  if (item.node.IsScalar()) {
    name = item.node.Scalar();
    // A bare word gets an empty node at the item's own position. Its path carries the event name
    // just as in the mapping form, so messages look the same for both.
    value = {YamlNode{}, item.path.Key(name), item.where};
  } else if (item.node.IsMap() && item.node.size() == 1) {
    const auto& [key_node, value_node] = item.node.Pairs().front();
    name = key_node.Scalar();
    name_where = PositionOf(key_node.Mark());
    SourcePosition value_where = PositionOf(value_node.Mark());
    // A value left out after its key may have no mark, which PositionOf turns into a default
    // position. The key's position is used then, so that messages still point to a place in the
    // file.
    value = {value_node, item.path.Key(name), value_where.line ? value_where : name_where};
  } else {
    problems.Add(item.where, item.path + ": expected an event: a word (boot) or one key with its "
                                         "value (insert: {slot: 3, card: nic}), got " +
                                 (item.node.IsMap() ? std::to_string(item.node.size()) + " keys"
                                                    : Describe(item.node)));
    return std::nullopt;
  }
  const EventForm* form = FindForm(name);
  if (!form) {
    problems.Add(name_where, item.path + ": unknown event \"" + name + "\"");
    return std::nullopt;
  }
  // The word `insert` alone stops here, before its reader is handed an empty value. `insert:` with
  // nothing after the colon is a mapping and does go on to the reader.
  if (item.node.IsScalar() && !form->bare) {
    problems.Add(item.where, item.path + ": " + name + " needs a value");
    return std::nullopt;
  }
  auto kind = form->read(problems, value);
  if (!kind) return std::nullopt;
  return Event{std::move(*kind), item.where};
}

}  // namespace

// The result and `indices` grow in step: entry i of both belongs to the same event. Entries are
// appended without clearing first, so `indices` has to arrive empty for the two to line up.
std::vector<Event> ReadEvents(Problems& problems, const Value& value, std::vector<std::size_t>& indices) {
  std::vector<Event> events;
  std::vector<Value> items = SequenceItems(problems, value);
  // A null value counts as an empty list. A value of another kind, such as `events: 5`, must not
  // be told that it has no events, so it is kept out of the message below.
  bool is_list = value.node.IsSequence() || value.node.IsNull();
  if (is_list && items.empty()) {
    problems.Add(value.where, value.path + ": no events; leave the key out to just boot");
  }
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (auto event = ReadOneEvent(problems, items[index])) {
      events.push_back(std::move(*event));
      indices.push_back(index);
    }
  }
  // A snapshot without a label is named after its place in the timeline.
  for (std::size_t index = 0; index < events.size(); ++index) {
    // The number counts from 0 in the list as written. If item 1 of three is dropped, a snapshot
    // at item 2 is second in the result but is still called "step 2".
    if (auto* snapshot = std::get_if<SnapshotEvent>(&events[index].kind); snapshot && !snapshot->label.given) {
      snapshot->label.value = "step " + std::to_string(indices[index]);
    }
  }
  return events;
}

}  // namespace ferro::scenario
