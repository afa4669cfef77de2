/*
 * Puts the hot-plug controller's activity into JSON for the report and into sentences for the
 * timeline. The JSON builder copies the ACPI driver's records, and the line builder later reads
 * entries of that same shape, so their keys and text forms must change together. Fault names come
 * from one table, used both for firmware notify values and for the GUIDs in notification records.
 * The alert device's queue is described only when it differs from the step before, which keeps
 * quiet steps short.
 */
#include "report/alert_lines.h"

#include <cstring>

#include "acpi/acpidriver.h"
#include "kapi/kernel.h"
#include "report/hex.h"
#include "report/timeline_parts.h"
// The GUIDs and record layout the driver and the service agree on.
#include "ferro_shared/events.h"

namespace ferro::sim {
namespace {

struct Fault {
  const GUID* guid;
  const char* name;
  const char* words;
};
// The order carries meaning: AlertLines matches entry i with the class SLOT_NOTIFY_SPEED_MISMATCH
// + i. Moving a row, or adding one out of step with the class codes, would put the wrong words on
// a notify.
const Fault kFaults[] = {
    {&GUID_SLOT_SPEED_MISMATCH, "GUID_SLOT_SPEED_MISMATCH", "speed mismatch"},
    {&GUID_SLOT_POWER_FAULT, "GUID_SLOT_POWER_FAULT", "power fault"},
    {&GUID_SLOT_UNEXPECTED_REMOVAL, "GUID_SLOT_UNEXPECTED_REMOVAL", "unexpected removal"},
};

// Takes two digits at a time, so "0c00" gives 0x0c, 0x00. A lone last digit is dropped, and a pair
// that does not start with a hex digit makes std::stoul throw.
std::vector<uint8_t> BytesOf(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The slot text: the UTF-16 digits up to the terminator.
std::string SlotText(const uint8_t* units, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // Low byte first: 31 00 32 00 00 00 reads as "12". The text also ends after `count` units when
    // there is no terminator, and a unit outside ASCII becomes a question mark.
    const uint16_t unit = static_cast<uint16_t>(units[2 * i] | units[2 * i + 1] << 8);
    if (unit == 0) break;
    text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return text;
}

// Builds, for example, "ferronote: started, holding new requests; hold queue 1 (irp ...), in
// flight 2". Removed is tested first because a removed device may still have its started flag set.
std::string QueueText(const StepRecord::AlertDevice& device) {
  std::string text = "ferronote: ";
  text += device.removed ? "removed" : device.started ? "started" : "not started";
  if (device.hold_new_requests) text += ", holding new requests";
  text += "; hold queue " + std::to_string(device.held.size());
  if (!device.held.empty()) {
    text += " (";
    for (std::size_t i = 0; i < device.held.size(); ++i) {
      text += (i ? ", irp " : "irp ") + HexAddress(device.held[i]);
    }
    text += ")";
  }
  text += ", in flight " + std::to_string(device.outstanding_io);
  return text;
}

// Decides whether a step gets a queue line. The held requests are compared in order, so the same
// requests in another order count as a change. A field added to QueueText has to be compared here
// too, or its changes would go unreported.
bool SameView(const StepRecord::AlertDevice& a, const StepRecord::AlertDevice& b) {
  return a.started == b.started && a.removed == b.removed &&
         a.hold_new_requests == b.hold_new_requests && a.held == b.held &&
         a.outstanding_io == b.outstanding_io;
}

// A registration that failed is a problem of the timeline's.
bool RegistrationFailed(std::string_view action) {
  // These strings must match the texts acpi::ActionName gives for the failures; otherwise a failed
  // registration drops out of the quiet report and is not marked as a problem.
  return action == "refused" || action == "interface query failed";
}

}  // namespace

ReportJson AcpiJson(bool whole) {
  ReportJson notify = ReportJson::array();
  for (const acpi::NotifyRecord& record : acpi::Notifications()) {
    if (!whole && record.delivered) continue;
    // With no handler the key stays present but null. AlertLines therefore looks at "delivered"
    // before it reads the handler as a string.
    notify.push_back(JsonObject("step", record.step,
                                "value", HexNumber(record.value),
                                "delivered", record.delivered,
                                "handler", record.delivered ? ReportJson(record.handler) : ReportJson(),
                                "sequence", record.sequence));
  }
  ReportJson registrations = ReportJson::array();
  for (const acpi::RegistrationRecord& record : acpi::Registrations()) {
    const char* action = acpi::ActionName(record.action);
    if (!whole && !RegistrationFailed(action)) continue;
    registrations.push_back(JsonObject("step", record.step,
                                       "action", action,
                                       "handler", record.handler,
                                       "status", HexCode(static_cast<uint32_t>(record.status)),
                                       "injected", record.injected,
                                       "sequence", record.sequence));
  }
  return JsonObject("notify", std::move(notify), "registrations", std::move(registrations));
}

std::string DescribeSlotRecord(const std::string& record_hex) {
  const std::vector<uint8_t> bytes = BytesOf(record_hex);
  // The exact size is required before anything is read, since the GUID and the slot text are taken
  // from fixed offsets. An empty or shorter record ends here with "".
  if (bytes.size() != SLOT_ALERT_NOTIFICATION_SIZE) return "";
  for (const Fault& fault : kFaults) {
    // Compares the raw bytes, so the record must hold the GUID in the same memory layout as the
    // GUID structure.
    if (std::memcmp(&bytes[4], fault.guid, sizeof(GUID)) != 0) continue;
    return std::string(fault.words) + ", slot " +
           SlotText(&bytes[SLOT_ALERT_CUSTOM_DATA_OFFSET], SLOT_TEXT_UNITS) + ", " + fault.name;
  }
  return "";
}

// Lines come out grouped: notifies, then registrations, then the queue. The first two carry their
// place in the sequence, so a caller can order them among other events. `previous` may be null, as
// for a first step.
std::vector<AlertLine> AlertLines(std::span<const ReportJson* const> notifies,
                                  std::span<const ReportJson* const> registrations,
                                  const StepRecord& step, const StepRecord* previous) {
  std::vector<AlertLine> lines;
  for (const ReportJson* entry : notifies) {
    const ReportJson& n = *entry;
    // The report stores the value as hex text, so it is parsed back before the class and slot are
    // taken from it.
    const uint32_t value = static_cast<uint32_t>(std::stoul(n["value"].get<std::string>(), nullptr, 16));
    const uint32_t fault_class = SlotNotifyClass(value);
    // Stays in place when the class matches no row of the table, so an unrelated notify still gets
    // a line, without a slot number.
    std::string what = "no slot fault";
    for (std::size_t i = 0; i < std::size(kFaults); ++i) {
      if (fault_class == SLOT_NOTIFY_SPEED_MISMATCH + i) {
        what = std::string(kFaults[i].words) + " in slot " + std::to_string(SlotNotifySlot(value));
      }
    }
    const bool delivered = n["delivered"].get<bool>();
    lines.push_back({"firmware", "notify " + n["value"].get<std::string>() + " (" + what + ") → " +
                                     (delivered ? n["handler"].get<std::string>()
                                                : "dropped: no handler registered"),
                     !delivered, timeline::PlaceOf(n)});
  }
  for (const ReportJson* entry : registrations) {
    const ReportJson& r = *entry;
    const std::string action = r["action"].get<std::string>();
    const bool failed = RegistrationFailed(action);
    std::string text = "ACPI interface: " + action;
    if (!r["handler"].get<std::string>().empty()) text += " " + r["handler"].get<std::string>();
    if (failed) text += " (" + timeline::StatusOf(r["status"]) + (r["injected"].get<bool>() ? ", injected)" : ")");
    lines.push_back({"acpi", text, failed, timeline::PlaceOf(r)});
  }
  if (step.alert_device) {
    // Without an earlier view there is nothing to compare with, so the queue is described in full.
    // A device that appears in this step takes the same path.
    if (!previous || !previous->alert_device || !SameView(*previous->alert_device, *step.alert_device)) {
      lines.push_back({"alert", QueueText(*step.alert_device)});
    }
  } else if (previous && previous->alert_device) {
    lines.push_back({"alert", "ferronote: the alert device is gone"});
  }
  return lines;
}

}  // namespace ferro::sim
