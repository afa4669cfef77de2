// What the events refer to: slots and cards, the handles and requests of user I/O, and the
// order the timeline can be played in. Cards in slots are followed through the timeline, so
// that a card cannot go into a full slot nor come out of an empty one.
#include <map>
#include <string>
#include <type_traits>

#include "checks.h"

namespace ferro::scenario {
namespace {

// Puts a name from the scenario in quotes for a message; nothing inside it is escaped here.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Plays the events in list order against what the earlier ones left behind: which slots are
// filled, which handles are open and which request names are taken. Each On overload checks its
// kind of event and updates that state, so Check has to be called once per event, in timeline
// order. A failed check adds a problem and the walk goes on.
class EventWalk {
 public:
  // Slots filled at boot start out full, so an insert into one is refused until a remove event has
  // emptied it. The stored text completes the message of the insert check: "slot 3 already holds a
  // function present at boot".
  EventWalk(Problems& problems, const Scenario& scenario, const std::set<std::uint32_t>& occupied)
      : problems_(problems), scenario_(scenario) {
    for (std::uint32_t number : occupied) slot_contents_[number] = "a function present at boot";
  }

  // `index` is the event's place in the file's list, which can differ from its place in
  // scenario.events, and is kept for the paths in messages. A kind without an overload of its own
  // goes to the template On.
  void Check(const Event& event, std::size_t index) {
    index_ = index;
    std::visit([&](const auto& kind) { On(kind, event); }, event.kind);
  }

 private:
  std::string Path(std::string_view event, std::string_view field = {}) const {
    std::string path = "events[" + std::to_string(index_) + "]." + std::string(event);
    if (!field.empty()) path += "." + std::string(field);
    return path;
  }
  std::string Here() const { return "events[" + std::to_string(index_) + "]"; }

  void On(const BootEvent&, const Event& event) {
    if (booted_) problems_.Add(event.where, Here() + ": boot comes once, as the first event");
    booted_ = true;
  }
  void On(const FailEvent&, const Event&) {}

  void On(const InsertEvent& insert, const Event&) {
    // An unknown card does not end the check: the insert still fills its slot, so that a later
    // remove is not reported as well.
    if (insert.card.given && !scenario_.cards.contains(insert.card.value)) {
      problems_.Add(insert.card.where, Path("insert", "card") + ": no card " +
                                           Quoted(insert.card.value) + " in cards");
    }
    if (!KnownSlot(insert.slot, "insert")) return;
    // try_emplace leaves an existing entry alone and returns true only for a new one, so `empty`
    // means the slot was free. Two inserts into slot 3 give one problem, the first card stays
    // recorded, and a single remove empties the slot.
    auto [contents, empty] = slot_contents_.try_emplace(insert.slot.value, "the card of " + Here());
    if (!empty) {
      problems_.Add(insert.slot.where, Path("insert", "slot") + ": slot " +
                                           std::to_string(insert.slot.value) + " already holds " +
                                           contents->second);
    }
  }

  // Both ways of taking a card out leave the slot empty, so they share one check.
  void On(const RemoveEvent& remove, const Event&) { Empty(remove.slot, "remove"); }
  void On(const SurpriseRemoveEvent& remove, const Event&) { Empty(remove.slot, "surprise_remove"); }

  void On(const NotifyEvent&, const Event& event) {
    if (!scenario_.machine.hotplug_controller.value) {
      problems_.Add(event.where, Path("notify") + ": needs machine.hotplug_controller: true, "
                                                  "the device the firmware notifies");
    }
  }

  void On(const AlertDeviceEvent&, const Event& event) {
    if (!scenario_.install.ferronote.enabled.value) {
      problems_.Add(event.where, Path("alert_device") + ": needs install.ferronote: true, whose "
                                                        "device it is");
    }
  }

  void On(const OpenEvent& open, const Event&) {
    if (!open.handle.given) return;
    // The value names the opening event for the message. A refused second open keeps the first
    // entry, so one close ends the handle.
    auto [handle, fresh] = open_handles_.try_emplace(open.handle.value, Here());
    if (!fresh) {
      problems_.Add(open.handle.where, Path("open", "handle") + ": " + Quoted(open.handle.value) +
                                           " is already open (" + handle->second + ")");
    }
  }

  void On(const IoctlEvent& request, const Event&) { Request(request, "ioctl"); }
  void On(const ReadEvent& request, const Event&) { Request(request, "read"); }
  void On(const WriteEvent& request, const Event&) { Request(request, "write"); }

  void On(const CancelEvent& cancel, const Event&) {
    // This asks only whether the name was used by an earlier request, not whether that request is
    // still pending.
    if (cancel.request.given && !requests_.contains(cancel.request.value)) {
      problems_.Add(cancel.request.where, Path("cancel", "request") + ": no earlier request " +
                                              Quoted(cancel.request.value));
    }
  }

  void On(const CloseEvent& close, const Event&) {
    // Erasing the handle frees its name, so a later open may use it again.
    if (OpenHandle(close.handle, "close")) open_handles_.erase(close.handle.value);
  }

  // Nothing to look up for the others, which all come after the boot.
  template <class Other>
  void On(const Other&, const Event&) {
    booted_ = true;
  }

  // Returns false both for a slot that was not given and for one missing from machine.slots, but
  // reports only the second. Callers stop on false, so an unknown slot is not recorded as filled.
  bool KnownSlot(const Located<std::uint32_t>& slot, std::string_view event) {
    if (!slot.given) return false;
    for (const Slot& each : scenario_.machine.slots) {
      if (each.number.given && each.number.value == slot.value) return true;
    }
    problems_.Add(slot.where, Path(event, "slot") + ": no slot " + std::to_string(slot.value) +
                                  " in machine.slots");
    return false;
  }

  void Empty(const Located<std::uint32_t>& slot, std::string_view event) {
    if (!KnownSlot(slot, event)) return;
    // erase returns how many entries it removed, so the check and the update are one step: 0 means
    // there was nothing to take out.
    if (slot_contents_.erase(slot.value) == 0) {
      problems_.Add(slot.where, Path(event, "slot") + ": slot " + std::to_string(slot.value) +
                                    " is empty by then");
    }
  }

  bool OpenHandle(const Located<std::string>& handle, std::string_view event) {
    if (!handle.given) return false;
    if (open_handles_.contains(handle.value)) return true;
    problems_.Add(handle.where, Path(event, "handle") + ": " + Quoted(handle.value) +
                                    " is not open by then");
    return false;
  }

  template <class UserRequest>
  void Request(const UserRequest& request, std::string_view event) {
    // A handle that is not open does not end the check: the request's name is still recorded
    // below, so that a later cancel can find it.
    OpenHandle(request.handle, event);
    if (!request.request.given) return;
    // Names are not released, not even by a close, and all three kinds of request share them: a
    // read cannot reuse the name of an earlier ioctl.
    auto [earlier, fresh] = requests_.try_emplace(request.request.value, Here());
    if (!fresh) {
      problems_.Add(request.request.where, Path(event, "request") + ": " +
                                               Quoted(request.request.value) +
                                               " already names the request of " + earlier->second);
    }
  }

  Problems& problems_;
  // Held by reference, so the scenario must outlive the walk.
  const Scenario& scenario_;
  std::size_t index_ = 0;
  bool booted_ = false;  // a boot, or any event but a fault injection, came by now
  std::map<std::uint32_t, std::string> slot_contents_;  // slot -> what put something there
  std::map<std::string, std::string> open_handles_;     // handle -> the event that opened it
  std::map<std::string, std::string> requests_;         // request -> the event that made it
};

}  // namespace

void CheckEvents(Problems& problems, const Scenario& scenario, const std::set<std::uint32_t>& occupied,
                 const std::vector<std::size_t>& indices) {
  // Faults may be armed before the machine is powered on; any other event comes after boot.
  std::size_t first = 0;
  // For fail, fail, boot this stops at 2, where the boot must be. An empty list, or one with only
  // failures, runs to the end and gives no message.
  while (first < scenario.events.size() &&
         std::holds_alternative<FailEvent>(scenario.events[first].kind)) {
    ++first;
  }
  // The last condition keeps quiet when an entry of the file's list before this one is absent from
  // scenario.events. With indices {1, 2}, entry 0 is absent and could have been the boot, so
  // nothing is said.
  if (first < scenario.events.size() &&
      !std::holds_alternative<BootEvent>(scenario.events[first].kind) &&
      (indices.size() <= first || indices[first] == first)) {
    problems.Add(scenario.events[first].where,
                 "events[" + std::to_string(first) + "]: the first event must be boot" +
                     (first > 0 ? " (after the failures armed before it)" : ""));
  }
  EventWalk walk(problems, scenario, occupied);
  for (std::size_t i = 0; i < scenario.events.size(); ++i) {
    walk.Check(scenario.events[i], i < indices.size() ? indices[i] : i);
  }
}

}  // namespace ferro::scenario
