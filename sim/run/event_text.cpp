/*
 * Renders a scenario event as text: a word for its kind, then its arguments, if it has any, in a
 * compact notation of names and values. Both public functions choose their branch by the type the
 * event's variant holds. The helpers share one convention: an empty string means an argument that
 * was not given, and Fields leaves it out. A helper that formats a real value must therefore
 * return something, which is why Quote writes an empty text as a pair of quotes.
 */
#include "run/event_text.h"

#include <cctype>
#include <cstdio>
#include <type_traits>

#include "report/hex.h"

namespace ferro::sim {
namespace {

namespace sc = scenario;

// Leaves a text bare when it holds only letters, digits, underscores, hyphens and dots, as in nic.
// The first other character makes the whole text be rebuilt in quotes, with a backslash before
// each quote or backslash: a\b becomes "a\\b".
std::string Quote(const std::string& text) {
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) {
      std::string quoted = "\"";
      for (char d : text) {
        if (d == '"' || d == '\\') quoted += '\\';
        quoted += d;
      }
      return quoted + "\"";
    }
  }
  // An empty text still gets its quotes; returned bare, it would make Fields drop the argument.
  return text.empty() ? "\"\"" : text;
}

std::string BdfOf(const sc::BusAddress& address) {
  return Bdf(address.bus, address.device, address.function);
}

// The enumerator's value is the index, so the table must keep the order of the enumeration and
// have an entry for each enumerator. The same holds for the name tables below.
const char* PowerName(sc::PowerState state) {
  static const char* names[] = {"D0", "D1", "D2", "D3"};
  return names[static_cast<int>(state)];
}

const char* SleepName(sc::SleepState state) {
  static const char* names[] = {"S1", "S2", "S3", "S4"};
  return names[static_cast<int>(state)];
}

// A new enumerator needs its name at the same position here; nothing checks the index, and one
// past the end would read outside the table.
const char* FailName(sc::FailWhat what) {
  static const char* names[] = {"pool",           "errorlog",      "create_device", "symlink",
                                "attach",         "acpi_interface", "acpi_register", "irp",
                                "win32",          "reads",          "writes",        "interface"};
  return names[static_cast<int>(what)];
}

const char* OpenAsName(sc::OpenAs as) {
  static const char* names[] = {"system", "admin", "user"};
  return names[static_cast<int>(as)];
}

// These are the same words that AlertEvents uses in its failure messages, so a change to one
// belongs in both.
const char* AlertName(sc::AlertRequest request) {
  static const char* names[] = {"query_stop",   "cancel_stop",   "stop",   "start",
                                "query_remove", "cancel_remove", "remove", "surprise_remove"};
  return names[static_cast<int>(request)];
}

// Joins the pairs in the order given and skips those with an empty value: a handle of h and an
// empty length give {handle: h}. With no value left the result is {}, which is not empty, so the
// event's line still shows the braces.
std::string Fields(std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string text = "{";
  for (const auto& [name, value] : fields) {
    if (value.empty()) continue;
    // The opening brace alone has size 1, so the comma is left out before the first argument
    // actually written, even when earlier ones were skipped.
    if (text.size() > 1) text += ", ";
    text += std::string(name) + ": " + value;
  }
  return text + "}";
}

// Turns an argument that was not given into the empty string that Fields skips. The caller builds
// the text before the call either way, so the expression passed in must be valid for the field's
// default value too.
template <class T>
std::string IfGiven(const sc::Located<T>& field, std::string text) {
  return field.given ? std::move(text) : std::string();
}

std::string Bytes(const std::vector<uint8_t>& data) { return HexBytes(data); }

}  // namespace

// The last branch has no type test, so a kind added to the variant without a branch of its own
// would be named snapshot.
std::string EventName(const sc::Event& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, sc::BootEvent>) return "boot";
        else if constexpr (std::is_same_v<T, sc::InsertEvent>) return "insert";
        else if constexpr (std::is_same_v<T, sc::RemoveEvent>) return "remove";
        else if constexpr (std::is_same_v<T, sc::SurpriseRemoveEvent>) return "surprise_remove";
        else if constexpr (std::is_same_v<T, sc::NotifyEvent>) return "notify";
        else if constexpr (std::is_same_v<T, sc::DismissEvent>) return "dismiss";
        else if constexpr (std::is_same_v<T, sc::SleepEvent>) return "sleep";
        else if constexpr (std::is_same_v<T, sc::WakeEvent>) return "wake";
        else if constexpr (std::is_same_v<T, sc::DevicePowerEvent>) return "device_power";
        else if constexpr (std::is_same_v<T, sc::ServiceEvent>) return "service";
        else if constexpr (std::is_same_v<T, sc::AlertDeviceEvent>) return "alert_device";
        else if constexpr (std::is_same_v<T, sc::OpenEvent>) return "open";
        else if constexpr (std::is_same_v<T, sc::IoctlEvent>) return "ioctl";
        else if constexpr (std::is_same_v<T, sc::ReadEvent>) return "read";
        else if constexpr (std::is_same_v<T, sc::WriteEvent>) return "write";
        else if constexpr (std::is_same_v<T, sc::CancelEvent>) return "cancel";
        else if constexpr (std::is_same_v<T, sc::CloseEvent>) return "close";
        else if constexpr (std::is_same_v<T, sc::SetEvent>) return "set";
        else if constexpr (std::is_same_v<T, sc::FailEvent>) return "fail";
        else return "snapshot";
      },
      event.kind);
}

std::string EventText(const sc::Event& event) {
  const std::string name = EventName(event);
  // Each branch returns the arguments alone. Kinds without any, such as boot, dismiss and wake,
  // fall to the last branch and return an empty string.
  std::string rest = std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, sc::InsertEvent>) {
          return Fields({{"slot", std::to_string(e.slot.value)}, {"card", Quote(e.card.value)}});
        } else if constexpr (std::is_same_v<T, sc::RemoveEvent> ||
                             std::is_same_v<T, sc::SurpriseRemoveEvent>) {
          return Fields({{"slot", std::to_string(e.slot.value)}});
        } else if constexpr (std::is_same_v<T, sc::NotifyEvent>) {
          return HexNumber(e.value.value);
        } else if constexpr (std::is_same_v<T, sc::SleepEvent>) {
          return SleepName(e.state.value);
        } else if constexpr (std::is_same_v<T, sc::DevicePowerEvent>) {
          // The address holds a colon, so it is put in quotes, as Quote would do with it.
          return Fields({{"device", "\"" + BdfOf(e.device.value) + "\""},
                         {"state", PowerName(e.state.value)}});
        } else if constexpr (std::is_same_v<T, sc::ServiceEvent>) {
          // The three plain actions are a bare word; only a control carries a number and takes the
          // braces, as in {control: 200}.
          switch (e.action.value) {
            case sc::ServiceAction::Stop: return "stop";
            case sc::ServiceAction::Start: return "start";
            case sc::ServiceAction::Interrogate: return "interrogate";
            case sc::ServiceAction::Control:
              return Fields({{"control", std::to_string(e.control.value)}});
          }
          return "";
        } else if constexpr (std::is_same_v<T, sc::AlertDeviceEvent>) {
          return AlertName(e.request.value);
        } else if constexpr (std::is_same_v<T, sc::OpenEvent>) {
          return Fields({{"handle", Quote(e.handle.value)},
                         {"path", Quote(e.path.value)},
                         {"as", OpenAsName(e.as.value)}});
        } else if constexpr (std::is_same_v<T, sc::IoctlEvent>) {
          // Handle, code and request are written every time; data and length only when the
          // scenario gave them.
          return Fields({{"handle", Quote(e.handle.value)},
                         {"code", HexNumber(e.code.value)},
                         {"request", Quote(e.request.value)},
                         {"data", IfGiven(e.data, Bytes(e.data.value))},
                         {"length", IfGiven(e.length, std::to_string(e.length.value))}});
        } else if constexpr (std::is_same_v<T, sc::ReadEvent>) {
          return Fields({{"handle", Quote(e.handle.value)},
                         {"request", Quote(e.request.value)},
                         {"length", IfGiven(e.length, std::to_string(e.length.value))}});
        } else if constexpr (std::is_same_v<T, sc::WriteEvent>) {
          return Fields({{"handle", Quote(e.handle.value)},
                         {"request", Quote(e.request.value)},
                         {"data", IfGiven(e.data, Bytes(e.data.value))}});
        } else if constexpr (std::is_same_v<T, sc::CancelEvent>) {
          return Fields({{"request", Quote(e.request.value)}});
        } else if constexpr (std::is_same_v<T, sc::CloseEvent>) {
          return Fields({{"handle", Quote(e.handle.value)}});
        } else if constexpr (std::is_same_v<T, sc::SetEvent>) {
          return Fields({{"trace_level", IfGiven(e.trace_level, std::to_string(e.trace_level.value))},
                         {"break_level", IfGiven(e.break_level, std::to_string(e.break_level.value))}});
        } else if constexpr (std::is_same_v<T, sc::FailEvent>) {
          // Only what and count are written every time. The others narrow the failure down and
          // appear just when given.
          return Fields(
              {{"what", FailName(e.what.value)},
               {"driver", IfGiven(e.driver, Quote(e.driver.value))},
               {"count", std::to_string(e.count.value)},
               {"tag", IfGiven(e.tag, Quote(e.tag.value))},
               {"call", IfGiven(e.call, Quote(e.call.value))},
               {"after", IfGiven(e.after, std::to_string(e.after.value))},
               {"major", IfGiven(e.major, Quote(e.major.value))},
               {"minor", IfGiven(e.minor, Quote(e.minor.value))},
               {"device", IfGiven(e.device, "\"" + BdfOf(e.device.value) + "\"")},
               {"registers", IfGiven(e.first_register, "[" + HexNumber(e.first_register.value) + ", " +
                                                           HexNumber(e.last_register.value) + "]")},
               {"short", IfGiven(e.short_length, std::to_string(e.short_length.value))}});
        } else if constexpr (std::is_same_v<T, sc::SnapshotEvent>) {
          return Quote(e.label.value);
        } else {
          return "";
        }
      },
      event.kind);
  // The colon is added only when something follows it: an event with no arguments is its name
  // alone.
  return rest.empty() ? name : name + ": " + rest;
}

}  // namespace ferro::sim
