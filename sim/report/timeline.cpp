// The readable timeline: each step, and under it what the system did while it was played.
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <vector>

#include "report/alert_lines.h"
#include "kapi/kernel.h"
#include "report/config_header.h"
#include "report/config_writes.h"
#include "report/hex.h"
#include "report/names.h"
#include "report/report.h"
#include "report/service_lines.h"
#include "report/step_entries.h"
#include "report/timeline_derived.h"
#include "report/timeline_parts.h"
#include "report/text_encoding.h"
#include "report/timeline_places.h"
#include "report/user_io.h"

namespace ferro::sim {
namespace timeline {

std::string Text(const ReportJson& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string_view TextView(const ReportJson& value) {
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

std::optional<uint64_t> Number(const ReportJson& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (text.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const uint64_t number = std::stoull(text, &used, 16);
    if (used == text.size()) return number;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string StatusOf(const ReportJson& value) {
  const auto number = Number(value);
  return number ? StatusText(static_cast<uint32_t>(*number)) : Text(value);
}

std::optional<pcihw::ConfigBytes> ConfigOf(std::string_view hex) {
  pcihw::ConfigBytes bytes{};
  if (hex.size() != bytes.size() * 2) return std::nullopt;
  const auto read = BytesFromHex(hex);
  if (!read) return std::nullopt;
  std::copy(read->begin(), read->end(), bytes.begin());
  return bytes;
}

std::optional<kernel::SequencePlace> PlaceOf(const ReportJson& entry, const char* sequence, const char* sub) {
  if (!entry.is_object() || !entry.contains(sequence) || !entry[sequence].is_number_unsigned()) {
    return std::nullopt;
  }
  kernel::SequencePlace place{entry[sequence].get<uint64_t>(), 0};
  if (entry.contains(sub) && entry[sub].is_number_unsigned()) place.sub = entry[sub].get<uint64_t>();
  return place;
}

bool PnpRequestIsProblem(std::string_view minor, uint32_t status) {
  if (status >> 31 == 0) return false;
  if (minor == "IRP_MN_REMOVE_DEVICE" || minor == "IRP_MN_SURPRISE_REMOVAL" || minor == "IRP_MN_STOP_DEVICE") {
    return false;
  }
  if (minor == "IRP_MN_START_DEVICE" || minor == "IRP_MN_QUERY_REMOVE_DEVICE" || minor == "IRP_MN_QUERY_STOP_DEVICE") {
    return true;
  }
  return status != static_cast<uint32_t>(STATUS_NOT_SUPPORTED);
}

uint32_t RegisterValue(const pcihw::ConfigBytes& config, uint32_t offset, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < width && offset + i < config.size(); ++i) {
    value |= uint32_t{config[offset + i]} << (8 * i);
  }
  return value;
}

}  // namespace timeline

namespace {

using kernel::SequencePlace;
using timeline::Number;
using timeline::PlaceOf;
using timeline::StatusOf;
using timeline::Text;

constexpr const char* kIndent = "    ";

// One line under a step: its kind in a narrow column, then what happened.
struct Line {
  std::string kind;
  std::string text;
  bool problem = false;  // kept with --quiet
  // The record it tells. A line read from records rather than one (a classification, a
  // decision) stands right after the last record it is read from; a line with no place stays
  // right after the line made before it.
  std::optional<SequencePlace> place = std::nullopt;
  bool derived = false;
};

// A view of the machine as the step left it: after everything the step recorded.
constexpr SequencePlace kStepEnd{UINT64_MAX, UINT64_MAX};

// The step's lines in the order things happened: by place, a derived line after its record, and
// lines that share a place (records of two user-mode threads) in the order they were made.
void InOrderOfHappening(std::vector<Line>& lines) {
  struct Keyed {
    SequencePlace place;
    bool derived;
    Line line;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(lines.size());
  SequencePlace before{};
  bool before_derived = false;
  for (Line& line : lines) {
    if (line.place) {
      before = *line.place;
      before_derived = line.derived;
    }
    keyed.push_back({before, before_derived, std::move(line)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.place != b.place) return a.place < b.place;
    return a.derived < b.derived;
  });
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = std::move(keyed[i].line);
}

// A step's entries of one report list.
using Entries = std::span<const ReportJson* const>;

// Every list the steps' lines are read from, split by step once.
struct ReportSteps {
  explicit ReportSteps(const ReportJson& report);
  StepEntries debugger;  // transcript lines and breaks, in the order they are shown
  StepEntries pnp_requests, pnp_problems, requirements, system_log, notifications, power_requests,
      set_power_state, io, irps, findings, bugchecks, acpi_notify, acpi_registrations;
};

// The debugger's transcript with its breaks in place: a break comes after the lines printed
// before it was taken.
std::vector<const ReportJson*> DebuggerInOrder(const ReportJson& debugger) {
  const ReportJson& transcript = debugger["lines"];
  const ReportJson& breaks = debugger["breaks"];
  std::vector<const ReportJson*> order;
  std::size_t next_break = 0;
  auto breaks_before = [&](std::size_t printed) {
    for (; next_break < breaks.size(); ++next_break) {
      if (breaks[next_break]["after_line"].get<std::size_t>() > printed) break;
      order.push_back(&breaks[next_break]);
    }
  };
  for (std::size_t index = 0; index < transcript.size(); ++index) {
    breaks_before(index);
    order.push_back(&transcript[index]);
  }
  for (; next_break < breaks.size(); ++next_break) order.push_back(&breaks[next_break]);
  return order;
}

// A key of the report, or an empty list where a quiet run's report left it out. (Entries are
// kept by reference: the list must be the report's own, never a copy.)
const ReportJson& KeyOf(const ReportJson& report, const char* key) {
  static const ReportJson none = ReportJson::array();
  return report.contains(key) ? report[key] : none;
}

ReportSteps::ReportSteps(const ReportJson& report)
    : debugger(report.contains("debugger") ? StepEntries(DebuggerInOrder(report["debugger"])) : StepEntries()),
      pnp_requests(report["pnp"]["requests"]),
      pnp_problems(report["pnp"]["problems"]),
      requirements(KeyOf(report, "requirements")),
      system_log(report["system_log"]),
      notifications(KeyOf(report, "notifications")),
      power_requests(report["power"]["requests"]),
      set_power_state(report["power"]["set_power_state"]),
      io(KeyOf(report, "io"), {"issued_step", "completed_step"}),
      irps(KeyOf(report, "irps")),
      findings(report["findings"]),
      bugchecks(report["bugchecks"]),
      acpi_notify(report["acpi"]["notify"]),
      acpi_registrations(report["acpi"]["registrations"]) {}

std::string TrimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A multi-line text continues under the first line, indented past the kind column.
std::string Continued(const std::string& text) {
  std::string out;
  for (char c : TrimLineEnd(text)) {
    if (c == '\r') continue;
    out += c;
    if (c == '\n') out += std::string(kIndent) + "         ";
  }
  return out;
}

// Header types of every function the run ended with, for functions a step did not record.
std::map<std::string, uint8_t> FinalHeaderTypes(const ReportJson& final_pci) {
  std::map<std::string, uint8_t> types;
  for (const ReportJson& entry : final_pci) {
    if (auto config = timeline::ConfigOf(timeline::TextView(entry["config"]))) {
      types[Text(entry["bdf"])] = (*config)[pcihw::reg::kHeaderType];
    }
  }
  return types;
}

// The header types a step's writes are decoded with, where the space the step began with does
// not say: each function where the step left it (a bridge numbered during the step, though it
// may be gone by the end of the run), else where the run left it.
std::map<std::string, uint8_t> WithStepEnd(std::map<std::string, uint8_t> types, const StepRecord& step) {
  for (const pcihw::FunctionInfo& function : step.functions_after) {
    if (function.bus) {
      types[Bdf(*function.bus, function.device, function.function)] = function.config[pcihw::reg::kHeaderType];
    }
  }
  return types;
}

void DebuggerLines(Entries entries, int step, const ObjectNames& objects, std::vector<Line>& lines) {
  for (const ReportJson* entry : entries) {
    const ReportJson& item = *entry;
    if (!item.contains("after_line")) {
      lines.push_back({"dbg", objects.Annotate(NameMinorFunctions(TrimLineEnd(Text(item["text"]))), step),
                       false, PlaceOf(item)});
      continue;
    }
    std::string text = "DbgBreakPoint";
    if (item["level"].is_number()) text += " (break level " + std::to_string(item["level"].get<int>()) + ")";
    const std::string routine = Text(item["routine"]);
    if (!routine.empty()) text += " in " + routine;
    lines.push_back({"break", text, false, PlaceOf(item)});
  }
}

void PnpLines(Entries requests, Entries problems, std::vector<Line>& lines) {
  for (const ReportJson* entry : requests) {
    const ReportJson& request = *entry;
    const std::string minor = Text(request["minor"]);
    const std::string device = request["device"].is_string() ? Text(request["device"]) : "?";
    const uint32_t status_value = static_cast<uint32_t>(Number(request["status"]).value_or(0));
    const bool ok = status_value >> 31 == 0;
    const bool problem = timeline::PnpRequestIsProblem(minor, status_value);
    const std::size_t made = lines.size();
    if (minor == "IRP_MN_START_DEVICE") {
      lines.push_back({"pnp", ok ? device + " started" : device + " failed to start: " + StatusText(status_value)});
    } else if (minor == "IRP_MN_REMOVE_DEVICE") {
      lines.push_back({"pnp", device + " removed"});
    } else if (minor == "IRP_MN_SURPRISE_REMOVAL") {
      lines.push_back({"pnp", device + " surprise-removed"});
    } else if (minor == "IRP_MN_STOP_DEVICE") {
      lines.push_back({"pnp", device + " stopped for a rebalance"});
    } else if ((minor == "IRP_MN_QUERY_REMOVE_DEVICE" || minor == "IRP_MN_QUERY_STOP_DEVICE") && !ok) {
      const char* what = minor == "IRP_MN_QUERY_REMOVE_DEVICE" ? "removal" : "stop";
      lines.push_back({"pnp", device + " refused the " + what + ": " + StatusText(status_value)});
    } else if (problem) {
      // Any other request that failed, so that a step whose requests failed is not left empty.
      lines.push_back({"pnp", device + " " + minor + " failed: " + StatusText(status_value)});
    }
    if (lines.size() > made) {
      lines.back().problem = problem;
      lines.back().place = PlaceOf(request);
    }
  }
  for (const ReportJson* entry : problems) {
    const ReportJson& problem = *entry;
    std::string text = (problem["device"].is_string() ? Text(problem["device"]) : "?") +
                       " problem " + std::to_string(problem["problem"].get<unsigned>()) + " (" +
                       StatusOf(problem["status"]) + ")";
    const std::string detail = Text(problem["text"]);
    if (!detail.empty()) text += ": " + detail;
    lines.push_back({"problem", text, true, PlaceOf(problem)});
  }
}

// The place of the step's last write to a function ("01:03.0"), if it wrote to it.
std::optional<SequencePlace> LastWriteTo(const std::vector<pcihw::WriteRecord>& writes, const std::string& bdf) {
  for (auto write = writes.rbegin(); write != writes.rend(); ++write) {
    if (Bdf(write->bus, write->device, write->function) == bdf) return SequencePlace{write->sequence, 0};
  }
  return std::nullopt;
}

// The space a function had when the step began, found by the address it answered to then or
// answers to at the step's end (a function behind a bridge numbered during the step).
std::optional<pcihw::ConfigBytes> SpaceAtStart(const std::string& bdf, const StepRecord& step,
                                               const StartingSpaceMap& starting) {
  if (auto found = starting.find(bdf); found != starting.end()) return *found->second;
  for (const pcihw::FunctionInfo& function : step.functions_after) {
    if (!function.bus || Bdf(*function.bus, function.device, function.function) != bdf) continue;
    for (const pcihw::FunctionInfo& earlier : step.functions_before) {
      if (earlier.id == function.id) return earlier.config;
    }
    return function.power_on;
  }
  return std::nullopt;
}

// The bridges' requirements lists of the step: why one was left as it came, or what the scan
// behind it found and what became of its windows.
void WindowLines(Entries requirements, const StepRecord& step, const StartingSpaceMap& starting,
                 std::vector<Line>& lines) {
  if (requirements.empty()) return;
  ScanReader scans(starting, step.config_writes);
  for (const ReportJson* entry : requirements) {
    const ReportJson& requirement = *entry;
    if (!requirement["before"].is_object()) continue;
    const std::string bdf = Text(requirement["device"]);
    const auto space = SpaceAtStart(bdf, step, starting);
    if (!space || ((*space)[pcihw::reg::kHeaderType] & 0x7F) != pcihw::reg::kHeaderBridge) continue;
    const auto command = static_cast<uint16_t>(timeline::RegisterValue(*space, pcihw::reg::kCommand, 2));
    // What the filter made of the list is known once the request came back.
    const auto place = PlaceOf(requirement, "completed_sequence");
    if (auto reason = WhyLeftAlone(requirement, command)) {
      lines.push_back({"window", bdf + " list left as it came (" + *reason + ")", false, place, true});
      continue;
    }
    const ScanTotals totals = scans.Next(bdf);
    lines.push_back({"scan", DescribeScan(bdf, totals), false, place, true});
    for (std::string& text : WindowLines(requirement, totals)) {
      lines.push_back({"window", std::move(text), false, place, true});
    }
  }
}

void LogLines(Entries log, int step, const ObjectNames& objects, std::vector<Line>& lines) {
  for (const ReportJson* logged : log) {
    const ReportJson& entry = *logged;
    std::string text = Text(entry["source"]) + " " + Text(entry["severity"]) + " " +
                       Text(entry["code"]) + " [" + Text(entry["device"]) + "]";
    const std::string rendered = Text(entry["text"]);
    text += rendered.empty() ? " (no message for this code)" : ": " + Continued(rendered);
    lines.push_back({"log", objects.Annotate(text, step), Text(entry["severity"]) == "error", PlaceOf(entry)});
  }
}

void NotificationLines(Entries notifications, std::vector<Line>& lines) {
  for (const ReportJson* entry : notifications) {
    const ReportJson& n = *entry;
    const std::size_t bytes = Text(n["record"]).size() / 2;
    const std::size_t recipients = n["delivered"].size();
    const std::string fault = DescribeSlotRecord(Text(n["record"]));
    lines.push_back({"notify", "pdo " + Text(n["pdo"]) + ": " + std::to_string(bytes) +
                                   "-byte record" + (fault.empty() ? "" : " (" + fault + ")") +
                                   ", " + StatusOf(n["status"]) + ", delivered to " +
                                   std::to_string(recipients) +
                                   (recipients == 1 ? " registration" : " registrations"),
                     false, PlaceOf(n)});
  }
}

void PowerLines(Entries requests, Entries set_power_state, std::vector<Line>& lines) {
  for (const ReportJson* entry : requests) {
    const ReportJson& r = *entry;
    const std::string device = r["device"].is_string() ? Text(r["device"]) : Text(r["target"]);
    const bool failed = Number(r["status"]).value_or(0) >> 31 != 0;
    lines.push_back({"power",
                     device + " " + Text(r["minor"]) + " " + Text(r["state"]) +
                         (r["requested_by_driver"].get<bool>() ? " (asked by its driver)" : "") +
                         " → " + StatusOf(r["status"]),
                     failed, PlaceOf(r)});
  }
  for (const ReportJson* entry : set_power_state) {
    const ReportJson& call = *entry;
    const std::string device = call["device"].is_string() ? Text(call["device"]) : "?";
    lines.push_back({"power", "PoSetPowerState " + device + " (" + Text(call["object"]) + ") " +
                                  Text(call["state"]) + ", was " + Text(call["previous"]),
                     false, PlaceOf(call)});
  }
}

void IrpLines(Entries irps, int step, const ObjectNames& objects, std::vector<Line>& lines) {
  for (const ReportJson* entry : irps) {
    const ReportJson& irp = *entry;
    lines.push_back({"irp", objects.Annotate(Text(irp["device"]), step) + " " + Text(irp["driver"]) + " " +
                                Text(irp["major"]) + " " + Text(irp["minor"]) + " → " +
                                StatusOf(irp["status"]),
                     false, PlaceOf(irp)});
  }
}

// What a snapshot step kept: the configuration spaces and the device tree as they stood.
void SnapshotLines(const std::vector<SnapshotRecord>& snapshots, int step, std::vector<Line>& lines) {
  for (const SnapshotRecord& snapshot : snapshots) {
    if (snapshot.step != step) continue;
    std::size_t started = 0;
    for (const auto& device : snapshot.devices) started += Text(device["state"]) == "started";
    const std::size_t functions = snapshot.pci.size(), nodes = snapshot.devices.size();
    lines.push_back({"snapshot", "\"" + snapshot.label + "\": recorded " + std::to_string(functions) +
                                     (functions == 1 ? " configuration space" : " configuration spaces") +
                                     " and " + std::to_string(nodes) + (nodes == 1 ? " device node" : " device nodes") +
                                     " (" + std::to_string(started) + " started)",
                     false, kStepEnd});
  }
}

// A finding is a problem: it shows in a quiet timeline too.
void FindingLine(const ReportJson& finding, std::vector<Line>& lines) {
  const std::string routine = Text(finding["routine"]);
  lines.push_back({"finding", Text(finding["rule"]) + ": " + Text(finding["text"]) +
                                  (routine.empty() ? "" : " (" + routine + ")"),
                   true, PlaceOf(finding)});
}

// Whether a line names the function: its BDF as a word of its own (a device object's address
// carries its node's BDF beside it).
bool NamesDevice(const std::string& text, const std::string& bdf) {
  for (std::size_t at = text.find(bdf); at != std::string::npos; at = text.find(bdf, at + 1)) {
    const bool starts = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
    const std::size_t end = at + bdf.size();
    const bool ends = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
    if (starts && ends) return true;
  }
  return false;
}

// "  [only cfg, log; device 01:03.0]" in the title line when the lines are filtered.
std::string FilterNote(const TimelineOptions& options) {
  std::string note;
  if (!options.only.empty()) {
    note = "only ";
    for (std::size_t i = 0; i < options.only.size(); ++i) note += (i ? ", " : "") + options.only[i];
  }
  if (options.device) note += (note.empty() ? "" : "; ") + std::string("device ") + *options.device;
  return note.empty() ? "" : "  [" + note + "]";
}

void PrintBugCheck(std::ostream& out, const ReportJson& bugcheck) {
  const uint32_t code = static_cast<uint32_t>(Number(bugcheck["code"]).value_or(0));
  std::string title = "BUG CHECK " + Text(bugcheck["code"]);
  const std::string name = BugCheckName(code);
  if (!name.empty()) title += " " + name;
  std::string parameters;
  for (const ReportJson& p : bugcheck["parameters"]) parameters += " " + Text(p);
  std::vector<std::string> body = {Text(bugcheck["text"]), "parameters" + parameters};
  const std::string routine = Text(bugcheck["routine"]);
  body.push_back("at fault: " + (routine.empty() ? std::string("(platform code)") : routine));
  const std::string rule(60, '=');
  out << kIndent << "+== " << title << " " << std::string(title.size() < 55 ? 55 - title.size() : 0, '=')
      << "\n";
  for (const std::string& line : body) out << kIndent << "| " << line << "\n";
  out << kIndent << "+" << rule << "\n";
}

}  // namespace

const std::vector<std::string>& TimelineKinds() {
  static const std::vector<std::string> kinds = {
      "dbg",   "break", "pnp",    "problem", "class", "cfg",      "fb2b",  "scan",
      "window", "log",  "notify", "acpi",    "firmware", "alert", "power", "io",
      "irp",   "finding", "control", "devevent", "status", "applog", "box", "snapshot", "outcome"};
  return kinds;
}

void PrintTimeline(std::ostream& out, const RunRecord& run, const ReportJson& report, bool quiet) {
  TimelineOptions options;
  options.quiet = quiet;
  PrintTimeline(out, run, report, options);
}

void PrintTimeline(std::ostream& out, const RunRecord& run, const ReportJson& report,
                   const TimelineOptions& options) {
  if (options.ascii) {
    std::ostringstream text;
    TimelineOptions utf8 = options;
    utf8.ascii = false;
    PrintTimeline(text, run, report, utf8);
    out << ToAscii(text.str());
    return;
  }
  const bool quiet = options.quiet;
  auto kept = [&](const Line& line) {
    if (quiet && !line.problem) return false;
    if (!options.only.empty() &&
        std::find(options.only.begin(), options.only.end(), line.kind) == options.only.end()) {
      return false;
    }
    return !options.device || NamesDevice(line.text, *options.device);
  };
  const std::string exit = Text(report["exit"]);
  out << "== " << run.scenario << " ==  " << run.steps.size()
      << (run.steps.size() == 1 ? " step" : " steps") << ", exit " << exit
      << (report.value("stopped_at_break", false) ? " (stopped at a break point)" : "")
      << (quiet ? "  [quiet]" : "") << FilterNote(options) << "\n";

  // A quiet timeline prints only problems: the kinds of line that never are one (the debugger's
  // output, classifications, configuration writes, windows, notifications, IRPs) are not made.
  const std::map<std::string, uint8_t> header_types =
      quiet ? std::map<std::string, uint8_t>{} : FinalHeaderTypes(report["pci"]);
  const ReportSteps in_step(report);
  const ServiceTimeline service(report);
  const ObjectNames objects(run.steps);
  std::size_t bugchecks_shown = 0;
  const StepRecord* previous_step = nullptr;
  for (const StepRecord& step : run.steps) {
    std::vector<Line> lines;
    if (!quiet) DebuggerLines(in_step.debugger[step.index], step.index, objects, lines);
    PnpLines(in_step.pnp_requests[step.index], in_step.pnp_problems[step.index], lines);
    if (!quiet) {
      for (const Classification& change : step.classifications) {
        lines.push_back({"class", DescribeClassification(change), false,
                         LastWriteTo(step.config_writes, change.device), true});
      }
      // The spaces the step began with, which the write decoder and the window lines read: found
      // once, and only for a step that wrote or whose lists the filter saw.
      const Entries requirements = in_step.requirements[step.index];
      const StartingSpaceMap starting = step.config_writes.empty() && requirements.empty()
                                            ? StartingSpaceMap{}
                                            : StartingSpaces(step.functions_before, step.functions_after);
      if (!step.config_writes.empty()) {
        std::optional<std::map<std::string, uint8_t>> step_end;  // made at its first use
        ConfigWriteDecoder decoder(starting, [&](const std::string& bdf) -> std::optional<uint8_t> {
          if (!step_end) step_end = WithStepEnd(header_types, step);
          auto known = step_end->find(bdf);
          if (known == step_end->end()) return std::nullopt;
          return known->second;
        });
        for (ConfigLine& line : decoder.Describe(step.config_writes)) {
          lines.push_back({"cfg", std::move(line.text), false, SequencePlace{line.sequence, 0}});
        }
      }
      for (const FastB2bDecision& decision : FastB2bDecisions(step.config_writes)) {
        lines.push_back({"fb2b", DescribeFastB2b(decision), false, SequencePlace{decision.sequence, 0}, true});
      }
      WindowLines(requirements, step, starting, lines);
    }
    LogLines(in_step.system_log[step.index], step.index, objects, lines);
    if (!quiet) NotificationLines(in_step.notifications[step.index], lines);
    for (AlertLine& line : AlertLines(in_step.acpi_notify[step.index], in_step.acpi_registrations[step.index],
                                      step, previous_step)) {
      lines.push_back({std::move(line.kind), std::move(line.text), line.problem, line.place.value_or(kStepEnd)});
    }
    previous_step = &step;
    for (ServiceLine& line : service.Lines(step.index, std::string(kIndent) + "         ")) {
      lines.push_back({std::move(line.kind), std::move(line.text), line.problem, line.place});
    }
    PowerLines(in_step.power_requests[step.index], in_step.set_power_state[step.index], lines);
    for (IoLine& line : IoLines(in_step.io[step.index], step.index)) {
      lines.push_back({"io", std::move(line.text), line.problem, line.place});
    }
    if (run.irps && !quiet) IrpLines(in_step.irps[step.index], step.index, objects, lines);
    for (const ReportJson* finding : in_step.findings[step.index]) FindingLine(*finding, lines);
    if (!quiet) SnapshotLines(run.snapshots, step.index, lines);
    if (!step.outcome.empty()) lines.push_back({"outcome", step.outcome, true, kStepEnd});
    InOrderOfHappening(lines);

    const ReportJson* bugcheck = nullptr;
    for (const ReportJson* b : in_step.bugchecks[step.index]) bugcheck = b;
    const bool filtered = !options.only.empty() || options.device;
    bool any = bugcheck || (!quiet && !filtered);
    for (const Line& line : lines) any |= kept(line);
    if (!any) continue;

    out << "\n[" << step.index << "] " << step.text << "\n";
    for (const Line& line : lines) {
      if (!kept(line)) continue;
      std::string kind = line.kind;
      kind.resize(std::max<std::size_t>(kind.size(), 8), ' ');
      out << kIndent << kind << " " << line.text << "\n";
    }
    if (bugcheck) {
      PrintBugCheck(out, *bugcheck);
      ++bugchecks_shown;
    }
  }
  // Bug checks and findings outside every step played (while the machine was being put
  // together).
  std::vector<bool> played;
  for (const StepRecord& step : run.steps) {
    if (step.index < 0) continue;
    if (played.size() <= static_cast<std::size_t>(step.index)) played.resize(step.index + 1, false);
    played[step.index] = true;
  }
  auto outside = [&](const ReportJson& entry) {
    const std::optional<int> step = StepOf(entry);
    return !step || static_cast<std::size_t>(*step) >= played.size() || !played[*step];
  };
  std::vector<Line> outside_findings;
  for (const ReportJson& finding : report["findings"]) {
    if (outside(finding)) FindingLine(finding, outside_findings);
  }
  if (bugchecks_shown < report["bugchecks"].size() || !outside_findings.empty()) {
    out << "\n[-] outside the steps\n";
    for (const Line& line : outside_findings) {
      if (kept(line)) out << kIndent << line.kind << " " << line.text << "\n";
    }
    for (const ReportJson& b : report["bugchecks"]) {
      if (outside(b)) PrintBugCheck(out, b);
    }
  }
  out << "\n";
  timeline::PrintSummary(out, report);
}

}  // namespace ferro::sim
