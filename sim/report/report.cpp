// The report: every record of the run, one key after another in the report's fixed order.
#include "report/report.h"

#include <cstdio>
#include <map>

#include "kernel/bugcheck.h"
#include "kernel/debugger.h"
#include "kernel/errorlog.h"
#include "kernel/findings.h"
#include "kernel/iomgr.h"
#include "kernel/loader.h"
#include "kernel/pnp.h"
#include "kernel/faults.h"
#include "kernel/pool.h"
#include "kernel/power.h"
#include "kernel/powermgr.h"
#include "kernel/resources.h"
#include "report/alert_lines.h"
#include "report/config_writes.h"
#include "report/filter_extension.h"
#include "report/hex.h"
#include "report/names.h"
#include "report/pci_names.h"
#include "report/pool_holders.h"
#include "pciids/pci_ids.h"
#include "report/requirements.h"
#include "report/service.h"
#include "report/timeline_derived.h"
#include "report/timeline_parts.h"
#include "report/user_io.h"

namespace ferro::sim {
namespace {

namespace pnp = kernel::pnp;

// What Resources() asks FindResource for in each module: the entry numbered 1 of the message table
// type and of the string table type, both in this one language.
constexpr uint16_t kLanguage = 0x0409;
constexpr uint16_t kMessageTableType = 11;
constexpr uint16_t kStringTableType = 6;

// Keeps only the low 32 bits of the pointer, the width in which the report writes the simulated
// machine's addresses.
std::string Address(const void* pointer) {
  return HexAddress(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)));
}

// NTSTATUS is signed, so a failure is a negative number; the cast keeps its bits, and -1073741637
// is written as 0xc00000bb.
std::string Status(NTSTATUS status) { return HexCode(static_cast<uint32_t>(status)); }

// Node names for the records that refer to nodes by number, each asked of the PnP manager once,
// when a record first names it (a quiet report names a few nodes, and every node is a copy).
class NodeNames {
 public:
  // try_emplace puts an empty optional in the map for an id not seen before, and only then is the
  // PnP manager asked. An id it has no node for keeps the empty optional, so it gives null each
  // time without being asked again.
  ReportJson operator()(pnp::NodeId id) const {
    auto [at, added] = names_.try_emplace(id);
    if (added) {
      if (auto node = pnp::Node(id)) at->second = std::move(node->description);
    }
    return at->second ? ReportJson(*at->second) : ReportJson(nullptr);
  }

 private:
  // Mutable because the builders take the NodeNames by const reference while a lookup may still
  // add to the cache.
  mutable std::map<pnp::NodeId, std::optional<std::string>> names_;
};

// The step the final views are read in: the last step played.
int LastStep(const RunRecord& run) { return run.steps.empty() ? -1 : run.steps.back().index; }

// One entry for each step played, in the order of the run, with the step's config writes and
// device classification changes nested inside it.
ReportJson Steps(const RunRecord& run) {
  ReportJson steps = ReportJson::array();
  for (const StepRecord& step : run.steps) {
    ReportJson classifications = ReportJson::array();
    for (const Classification& change : step.classifications) {
      // Four hex digits, a colon and four more, as in "8086:1229", take ten bytes with the
      // terminator; snprintf cuts off anything that would pass the end of the buffer.
      char id[16];
      std::snprintf(id, sizeof id, "%04x:%04x", change.vendor_id, change.device_id);
      classifications.push_back(JsonObject("device", change.device, "id", id, "from", change.from, "to",
                                           change.to, "names", DeviceFlagNames(change.to)));
    }
    ReportJson writes = ReportJson::array();
    for (const pcihw::WriteRecord& write : step.config_writes) {
      ReportJson entry = ReportJson::object();
      // Members are appended straight to the object's underlying storage. Eight is the most an
      // entry can have: five here, `reset` when it applies, then `by` and `sequence`. Adding a
      // member means raising the number too, or the storage may have to grow.
      auto& members = entry.get_ref<ReportJson::object_t&>();
      members.reserve(8);
      AddMembers(members, "bdf", Bdf(write.bus, write.device, write.function), "offset", HexNumber(write.offset),
                 "written", HexBytes(write.written), "stuck", HexBytes(write.stuck), "answered", write.answered);
      // A register the function put back itself (a soft reset on the return to D0).
      if (write.reset) AddMembers(members, "reset", true);
      // Appended after the optional `reset`, so these two stay last whether or not it is present.
      AddMembers(members, "by", write.by, "sequence", write.sequence);
      writes.push_back(std::move(entry));
    }
    steps.push_back(JsonObject("step", step.index, "event", step.event, "text", step.text, "outcome",
                               step.outcome, "config_writes", std::move(writes), "classifications",
                               std::move(classifications)));
  }
  return steps;
}

// A quiet timeline shows an entry only when it is an error.
ReportJson SystemLog(bool whole) {
  ReportJson entries = ReportJson::array();
  for (const kernel::SystemLogEntry& entry : kernel::SystemLog()) {
    // The severity comes from the entry's own code, not from `final_status`, so a warning whose
    // final status is an error is still left out of a quiet report. The string_view makes this a
    // comparison of text; two plain char pointers would compare by address.
    if (!whole && std::string_view(SeverityName(entry.code)) != "error") continue;
    ReportJson strings = ReportJson::array();
    for (const std::u16string& text : entry.strings) strings.push_back(kernel::ToUtf8(text));
    entries.push_back(JsonObject("step", entry.step, "source", entry.source, "device", entry.device, "code",
                                 HexCode(entry.code), "severity", SeverityName(entry.code), "final_status",
                                 HexCode(entry.final_status), "strings", std::move(strings), "text",
                                 entry.text, "packet", HexBytes(entry.packet), "sequence", entry.sequence));
  }
  return entries;
}

// The break level that was in force at each step: the scenario's setting, then each `set`.
std::vector<uint32_t> BreakLevels(const RunRecord& run, const scenario::Scenario& scenario) {
  // The result is indexed by step number, not by position in run.steps. With a setting of 0 and a
  // `set` to 2 at step 1, steps 0, 1 and 2 give {0, 2, 2}: the new level already counts for the
  // step that sets it.
  std::vector<uint32_t> levels;
  uint32_t level = scenario.settings.break_level.value;
  for (const StepRecord& step : run.steps) {
    // A step number outside the scenario's events has no event to look at, so the level in force
    // simply carries on. A `set` event that gives no break level leaves it alone as well.
    if (step.index >= 0 && static_cast<std::size_t>(step.index) < scenario.events.size()) {
      const auto* set = std::get_if<scenario::SetEvent>(&scenario.events[step.index].kind);
      if (set && set->break_level.given) level = set->break_level.value;
    }
    // Negative step numbers get no slot. The vector only ever grows, so a step number that comes
    // up again overwrites its own slot and leaves the others as they were.
    if (step.index >= 0) {
      if (levels.size() <= static_cast<std::size_t>(step.index)) levels.resize(step.index + 1, level);
      levels[step.index] = level;
    }
  }
  return levels;
}

// Puts the transcript beside the breaks taken; each break is given the level that BreakLevels
// works out for its step, since the break record is not asked for one.
ReportJson Debugger(const RunRecord& run, const scenario::Scenario& scenario) {
  ReportJson lines = ReportJson::array();
  for (const kernel::TranscriptLine& line : kernel::Transcript()) {
    lines.push_back(JsonObject("step", line.step, "text", line.text, "sequence", line.sequence));
  }
  const std::vector<uint32_t> levels = BreakLevels(run, scenario);
  ReportJson breaks = ReportJson::array();
  for (const kernel::BreakRecord& taken : kernel::Breaks()) {
    // Stays null for a break whose step is negative or lies past the last step that has a level,
    // so the key is present in every break.
    ReportJson level = nullptr;
    if (taken.step >= 0 && static_cast<std::size_t>(taken.step) < levels.size()) {
      level = levels[taken.step];
    }
    breaks.push_back(JsonObject("step", taken.step,
                                "level", std::move(level),
                                "after_line", taken.after_line,
                                "routine", taken.routine,
                                "sequence", taken.sequence));
  }
  return JsonObject("lines", std::move(lines), "breaks", std::move(breaks));
}

// One recipients object serves all the notifications, so it is made before the loop and not once
// for each record.
ReportJson Notifications() {
  ReportJson notifications = ReportJson::array();
  NotificationRecipients recipients;
  for (const pnp::NotificationReport& report : pnp::Notifications()) {
    notifications.push_back(JsonObject("step", report.step,
                                       "pdo", Address(report.pdo),
                                       "record", HexBytes(report.record),
                                       "status", Status(report.status),
                                       "delivered", recipients.Delivered(report.delivered),
                                       "sequence", report.sequence));
  }
  return notifications;
}

// Each record holds the list as it was before and after filtering, and both go through the same
// parser so that a reader can compare them member by member. `sequence` and `completed_sequence`
// are kept apart because other records may fall between the two.
ReportJson Requirements(const NodeNames& names) {
  ReportJson lists = ReportJson::array();
  for (const pnp::RequirementsRecord& record : pnp::FilteredRequirements()) {
    lists.push_back(JsonObject("step", record.step,
                               "device", names(record.node),
                               "status", Status(record.status),
                               "before", ParseRequirements(record.before),
                               "after", ParseRequirements(record.after),
                               "sequence", record.sequence,
                               "completed_sequence", record.completed_sequence));
  }
  return lists;
}

// Both the requests and the PoSetPowerState calls go through here, so that the same state reads
// the same in either list.
std::string PowerStateText(POWER_STATE_TYPE type, ULONG state) {
  return kernel::power::DescribeState(type, state);
}

// A quiet timeline shows a power request only when it failed, and no PoSetPowerState call.
const std::vector<kernel::PowerStateRecord> kNoCalls;
ReportJson Power(const NodeNames& names, bool whole) {
  ReportJson requests = ReportJson::array();
  for (const kernel::power::RequestRecord& request : kernel::power::Requests()) {
    // NT_SUCCESS is true for any status that is not negative, so informational values such as
    // STATUS_PENDING (0x103) are dropped from a quiet report too, while warnings and errors stay.
    if (!whole && NT_SUCCESS(request.status)) continue;
    requests.push_back(JsonObject("step", request.step, "device", names(request.node), "target",
                                  Address(request.target), "minor", MinorName(IRP_MJ_POWER, request.minor),
                                  "state", PowerStateText(request.type, request.state), "requested_by_driver",
                                  request.requested_by_driver, "was_queued", request.was_queued, "status",
                                  Status(request.status), "sequence", request.sequence));
  }
  ReportJson calls = ReportJson::array();
  // A quiet report loops over the empty kNoCalls, so PowerStateCalls() is not asked at all and
  // `set_power_state` comes out as an empty array, not as a missing key.
  for (const kernel::PowerStateRecord& call : whole ? kernel::PowerStateCalls() : kNoCalls) {
    // These records carry a device object and not a node number, so the node is looked up first;
    // when the PnP manager has no node under the number found, the name is null and `object` still
    // tells which device it was.
    calls.push_back(JsonObject("step", call.step, "device", names(pnp::FindNode(call.device)), "object",
                               Address(call.device), "state", PowerStateText(call.type, call.state),
                               "previous", PowerStateText(call.type, call.previous), "sequence",
                               call.sequence));
  }
  return JsonObject("requests", std::move(requests), "set_power_state", std::move(calls));
}

// When the run did not ask for IRPs the result is an empty array, so a whole report has the `irps`
// key either way.
ReportJson Irps(const RunRecord& run) {
  ReportJson irps = ReportJson::array();
  if (!run.irps) return irps;
  for (const kernel::IrpTraceEntry& entry : kernel::IrpTrace()) {
    irps.push_back(JsonObject("step", entry.step, "device", Address(entry.device), "driver", entry.driver,
                              "major", MajorName(entry.major), "minor", MinorName(entry.major, entry.minor),
                              "status", Status(entry.status), "sequence", entry.sequence));
  }
  return irps;
}

// Every armed fault, with each call it failed: when, against which driver, in which routine and
// from which call site; an empty `fired` says it never fired.
ReportJson InjectedFailures() {
  ReportJson faults = ReportJson::array();
  for (const kernel::ArmedFault& armed : kernel::ArmedFaults()) {
    ReportJson fired = ReportJson::array();
    for (const kernel::FaultHit& hit : armed.hits) {
      fired.push_back(JsonObject("step", hit.step,
                                 "driver", hit.by.module,
                                 "routine", hit.by.routine,
                                 "call_site", hit.by.call_site));
    }
    // This `step` is the one in which the fault was armed; the steps inside `fired` are those in
    // which it made a call fail.
    faults.push_back(JsonObject("step", armed.rule.armed_step,
                                "what", kernel::FaultName(armed.rule.what),
                                "fault", armed.rule.text,
                                "fired", std::move(fired)));
  }
  return faults;
}

// Counts failed calls, not armed faults: one fault that fired three times and another that never
// fired give 3.
std::size_t InjectedCount() {
  std::size_t count = 0;
  for (const kernel::ArmedFault& armed : kernel::ArmedFaults()) count += armed.hits.size();
  return count;
}

// Who holds the blocks of one tag and type, one entry per block held: a live device object's
// address, or the name of a loaded driver that keeps the block in a variable of its own.
ReportJson HeldBy(const kernel::PoolUsage& usage, const std::vector<kernel::PoolBlock>& blocks,
                  const std::map<uintptr_t, std::string>& holders) {
  ReportJson held = ReportJson::array();
  for (const kernel::PoolBlock& block : blocks) {
    // A usage is the total for one tag and type together, so a block must match on both; the same
    // tag in another pool type belongs to a different entry.
    if (block.tag != usage.tag || block.type != usage.type) continue;
    // A block without a holder adds nothing, so the list can be shorter than the usage's count. A
    // count of 3 with one name here means that two blocks have no known holder. A holder that
    // keeps two blocks is named twice.
    if (auto holder = holders.find(block.address); holder != holders.end()) {
      held.push_back(holder->second);
    }
  }
  return held;
}

// The block list and the holders are read once and shared by all the usages; HeldBy joins the two
// by block address. `step` is the same in each entry, because this is the state at the end of the
// run and not a history.
ReportJson Pool(int step, const std::vector<std::string>& modules) {
  ReportJson outstanding = ReportJson::array();
  const std::vector<kernel::PoolBlock> blocks = kernel::OutstandingBlocks();
  const std::map<uintptr_t, std::string> holders = PoolHolders(modules);
  for (const kernel::PoolUsage& usage : kernel::OutstandingPool()) {
    outstanding.push_back(JsonObject("step", step,
                                     "tag", kernel::TagText(usage.tag),
                                     "type", PoolTypeName(usage.type),
                                     "count", usage.count,
                                     "bytes", usage.bytes,
                                     "held_by", HeldBy(usage, blocks, holders)));
  }
  return JsonObject("outstanding", std::move(outstanding),
                    "injected_failures", InjectedFailures(),
                    "injected_count", InjectedCount());
}

// The run's own record comes first and the kernel's last bug check is used only when the run has
// none. The array therefore has one entry at most, and is empty when neither has a record.
ReportJson BugChecks(const RunRecord& run) {
  ReportJson bugchecks = ReportJson::array();
  std::optional<kernel::BugCheckRecord> record = run.bugcheck;
  if (!record) record = kernel::LastBugCheck();
  if (record) {
    ReportJson parameters = ReportJson::array();
    for (uint32_t parameter : record->parameters) parameters.push_back(HexCode(parameter));
    bugchecks.push_back(JsonObject("step", record->step,
                                   "code", HexCode(record->code),
                                   "parameters", std::move(parameters),
                                   "text", record->text,
                                   "routine", record->routine));
  }
  return bugchecks;
}

// What the verifier reported without stopping the machine.
ReportJson Findings() {
  // A finding need not concern a device: a null pointer becomes a JSON null, which cannot be
  // mistaken for an address of zero. Findings are not filtered, so a quiet report has them all.
  ReportJson findings = ReportJson::array();
  for (const kernel::Finding& finding : kernel::Findings()) {
    findings.push_back(JsonObject("step", finding.step,
                                  "rule", finding.rule,
                                  "text", finding.text,
                                  "device", finding.device ? ReportJson(Address(finding.device)) : ReportJson(),
                                  "driver", finding.driver,
                                  "routine", finding.routine,
                                  "sequence", finding.sequence));
  }
  return findings;
}

ReportJson Resources(const RunRecord& run, int step) {
  ReportJson resources = ReportJson::array();
  for (const std::string& name : run.modules) {
    ReportJson entry;
    entry["step"] = step;
    entry["module"] = name;
    const kernel::Module* module = kernel::FindModule(name);
    // Set before anything can go wrong, so that each module has this key, as null when there is no
    // table or no module. `string_table` and `error` are added only when there is something to put
    // in them.
    entry["message_table"] = nullptr;
    // run.modules holds names, and a module by that name need not be loaded when the report is
    // built; it still gets an entry, so the list matches run.modules one for one.
    if (!module) {
      entry["error"] = "not loaded";
      resources.push_back(std::move(entry));
      continue;
    }
    // The handler is inside the loop, so a malformed resource section costs only its own module's
    // tables and the remaining modules are still read. A message table found before the error
    // stays in the entry beside it.
    try {
      if (auto table = kernel::FindResource(module->resources, kMessageTableType, 1, kLanguage)) {
        entry["message_table"] = HexBytes(*table);
      }
      if (auto strings = kernel::FindResource(module->resources, kStringTableType, 1, kLanguage)) {
        entry["string_table"] = HexBytes(*strings);
      }
    } catch (const std::runtime_error& malformed) {
      entry["error"] = malformed.what();
    }
    resources.push_back(std::move(entry));
  }
  return resources;
}

ReportJson Snapshots(const RunRecord& run) {
  ReportJson snapshots = ReportJson::array();
  for (const SnapshotRecord& snapshot : run.snapshots) {
    // Copies, because AddPciNames writes into both views and the run record is const. The names
    // are added here, when the report is built, and the recorded snapshot stays without them.
    ReportJson pci = snapshot.pci, devices = snapshot.devices;
    AddPciNames(devices, pci, SystemPciIds());
    snapshots.push_back(JsonObject("step", snapshot.step,
                                   "label", snapshot.label,
                                   "pci", std::move(pci),
                                   "devices", std::move(devices)));
  }
  return snapshots;
}

// The PnP manager's side, which the timeline reads: every request it sent (for a quiet timeline,
// those whose failure it shows) and every problem it reported.
ReportJson PnpRecords(const NodeNames& names, bool whole) {
  ReportJson requests = ReportJson::array();
  for (const pnp::RequestRecord& request : pnp::Requests()) {
    // The name is made before the filter because PnpRequestIsProblem judges by name and status. It
    // is moved into the entry only afterwards, once nothing else reads it.
    std::string minor = MinorName(IRP_MJ_PNP, request.minor);
    if (!whole && !timeline::PnpRequestIsProblem(minor, static_cast<uint32_t>(request.status))) continue;
    ReportJson entry = JsonObject("step", request.step, "device", names(request.node), "minor", std::move(minor),
                                  "status", Status(request.status));
    // Only this minor code has a relation type, so other requests go without the key. `sequence`
    // is added after it, which keeps it the last member in both cases.
    if (request.minor == IRP_MN_QUERY_DEVICE_RELATIONS) entry["relation_type"] = request.relation_type;
    entry["sequence"] = request.sequence;
    requests.push_back(std::move(entry));
  }
  // Problems are not filtered by `whole`: each one is something a quiet timeline shows.
  ReportJson problems = ReportJson::array();
  for (const pnp::ProblemReport& problem : pnp::Problems()) {
    problems.push_back(JsonObject("step", problem.step, "device", names(problem.node), "problem",
                                  problem.problem, "status", Status(problem.status), "text", problem.text,
                                  "sequence", problem.sequence));
  }
  return JsonObject("requests", std::move(requests), "problems", std::move(problems));
}

}  // namespace

// Must agree with BuildReport: the four kinds of record cleared for a quiet report feed `irps`,
// `debugger`, `notifications` and `requirements`, which are added there only when the report is
// whole. Making one of those keys part of a quiet report means taking its bit out of this mask as
// well.
uint32_t RecordsRead(ReportContent content) {
  if (content == ReportContent::Whole) return kernel::records::All;
  // A quiet timeline prints no IRPs, debugger lines, notifications or windows.
  return kernel::records::All & ~(kernel::records::IrpTrace | kernel::records::Transcript |
                                  kernel::records::Notifications | kernel::records::Requirements);
}

// Gathers the run's own record, the kernel's record lists and the machine's present state into one
// object. A quiet report leaves out ten of the keys and passes `whole` or `content` on to builders
// that thin out their own lists.
ReportJson BuildReport(const RunRecord& run, SimMachine& machine, ReportContent content) {
  const bool whole = content == ReportContent::Whole;
  // The views that show the end of the run (devices, pci, pool, resources) are all marked with
  // this step, or with -1 when no step was played.
  const int last = LastStep(run);
  // Shared by Requirements, Power and PnpRecords, so a node that turns up in several of them is
  // looked up once for the whole report.
  const NodeNames names;
  // Every key once, in the report's order: each appended, not looked for first.
  ReportJson report = ReportJson::object();
  auto& keys = report.get_ref<ReportJson::object_t&>();
  // 26 is the number of keys in a whole report; a quiet one has 16. Raise it along with any new
  // key.
  keys.reserve(26);
  // emplace_back does not check for an existing key, so adding the same one twice would leave two
  // members of that name. The order of the calls below is the order of the keys in the report.
  auto add = [&keys](const char* key, ReportJson value) { keys.emplace_back(key, std::move(value)); };
  add("scenario", run.scenario);
  // A run that stopped at a break also says "ok" here; `stopped_at_break` is what tells it from
  // one that played to its end.
  add("exit", run.end == RunEnd::BugCheck ? "bugcheck" : "ok");
  add("stopped_at_break", run.end == RunEnd::BreakStop);
  if (whole) add("steps", Steps(run));
  add("system_log", SystemLog(whole));
  // Of the service's lists a quiet timeline shows the problems; no box is one.
  add("application_log", ApplicationLogJson(whole));
  if (whole) add("debugger", Debugger(run, machine.scenario()));
  add("service_status", ServiceStatusJson(whole));
  add("control_results", ControlResultsJson(whole));
  if (whole) add("popups", PopupsJson());
  if (whole) add("notifications", Notifications());
  add("device_events", DeviceEventsJson(whole));
  // Both views are built before either is added, because AddPciNames reads the config bytes in
  // `pci` to name the entries of `devices` and changes both. After the moves below they are no
  // longer available.
  ReportJson devices = DevicesJson(last, content), pci = PciJson(machine.hardware(), last);
  AddPciNames(devices, pci, SystemPciIds());
  add("devices", std::move(devices));
  add("pci", std::move(pci));
  if (whole) {
    add("lspci", machine.hardware().lspci_dump());
    add("requirements", Requirements(names));
  }
  add("power", Power(names, whole));
  // No line of a user request is a problem.
  if (whole) add("io", IoJson());
  if (whole) add("irps", Irps(run));
  add("pool", Pool(last, run.modules));
  add("bugchecks", BugChecks(run));
  add("findings", Findings());
  if (whole) {
    add("resources", Resources(run, last));
    add("snapshots", Snapshots(run));
  }
  // Comes near the end of the key order but uses the same `names` as the power and requirements
  // lists, so nodes already named there cost no further lookup.
  add("pnp", PnpRecords(names, whole));
  add("acpi", AcpiJson(whole));
  return report;
}

}  // namespace ferro::sim
