// The readable timeline: each step, and under it what the system did while it was played.
#include <map>
#include <sstream>
#include <vector>

#include "report/alert_lines.h"
#include "report/config_writes.h"
#include "report/hex.h"
#include "report/names.h"
#include "report/report.h"
#include "report/timeline_derived.h"
#include "report/timeline_parts.h"
#include "report/user_io.h"

namespace ferro::sim {
namespace timeline {

std::string Text(const ReportJson& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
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

std::optional<pcihw::ConfigBytes> ConfigOf(const std::string& hex) {
  pcihw::ConfigBytes bytes{};
  if (hex.size() != bytes.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto digit = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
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

using timeline::Number;
using timeline::Text;

constexpr const char* kIndent = "    ";

// One line under a step: its kind in a narrow column, then what happened.
struct Line {
  std::string kind;
  std::string text;
  bool problem = false;  // kept with --quiet
};

bool InStep(const ReportJson& entry, int step) {
  return entry.contains("step") && entry["step"].is_number_integer() &&
         entry["step"].get<int>() == step;
}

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
    if (auto config = timeline::ConfigOf(Text(entry["config"]))) {
      types[Text(entry["bdf"])] = (*config)[pcihw::reg::kHeaderType];
    }
  }
  return types;
}

void DebuggerLines(const ReportJson& debugger, int step, std::vector<Line>& lines) {
  const ReportJson& transcript = debugger["lines"];
  const ReportJson& breaks = debugger["breaks"];
  auto break_line = [](const ReportJson& taken) {
    std::string text = "DbgBreakPoint";
    if (taken["level"].is_number()) text += " (break level " + std::to_string(taken["level"].get<int>()) + ")";
    const std::string routine = Text(taken["routine"]);
    if (!routine.empty()) text += " in " + routine;
    return Line{"break", text};
  };
  // A break comes after the lines printed before it was taken.
  std::size_t next_break = 0;
  auto breaks_before = [&](std::size_t printed) {
    for (; next_break < breaks.size(); ++next_break) {
      const ReportJson& taken = breaks[next_break];
      if (taken["after_line"].get<std::size_t>() > printed) break;
      if (InStep(taken, step)) lines.push_back(break_line(taken));
    }
  };
  for (std::size_t index = 0; index < transcript.size(); ++index) {
    breaks_before(index);
    if (InStep(transcript[index], step)) {
      lines.push_back({"dbg", TrimLineEnd(Text(transcript[index]["text"]))});
    }
  }
  breaks_before(transcript.size());
  for (; next_break < breaks.size(); ++next_break) {
    if (InStep(breaks[next_break], step)) lines.push_back(break_line(breaks[next_break]));
  }
}

void PnpLines(const ReportJson& pnp, int step, std::vector<Line>& lines) {
  for (const ReportJson& request : pnp["requests"]) {
    if (!InStep(request, step)) continue;
    const std::string minor = Text(request["minor"]);
    const std::string device = request["device"].is_string() ? Text(request["device"]) : "?";
    const std::string status = Text(request["status"]);
    const bool ok = Number(request["status"]).value_or(1) >> 31 == 0;
    if (minor == "IRP_MN_START_DEVICE") {
      lines.push_back(ok ? Line{"pnp", device + " started"}
                         : Line{"pnp", device + " failed to start: " + status, true});
    } else if (minor == "IRP_MN_REMOVE_DEVICE") {
      lines.push_back({"pnp", device + " removed"});
    } else if (minor == "IRP_MN_SURPRISE_REMOVAL") {
      lines.push_back({"pnp", device + " surprise-removed"});
    } else if (minor == "IRP_MN_STOP_DEVICE") {
      lines.push_back({"pnp", device + " stopped for a rebalance"});
    } else if ((minor == "IRP_MN_QUERY_REMOVE_DEVICE" || minor == "IRP_MN_QUERY_STOP_DEVICE") && !ok) {
      const char* what = minor == "IRP_MN_QUERY_REMOVE_DEVICE" ? "removal" : "stop";
      lines.push_back({"pnp", device + " refused the " + what + ": " + status, true});
    }
  }
  for (const ReportJson& problem : pnp["problems"]) {
    if (!InStep(problem, step)) continue;
    std::string text = (problem["device"].is_string() ? Text(problem["device"]) : "?") +
                       " problem " + std::to_string(problem["problem"].get<unsigned>()) + " (" +
                       Text(problem["status"]) + ")";
    const std::string detail = Text(problem["text"]);
    if (!detail.empty()) text += ": " + detail;
    lines.push_back({"problem", text, true});
  }
}

// The space a function had when the step began, found by the address it answered to then or
// answers to at the step's end (a function behind a bridge numbered during the step).
std::optional<pcihw::ConfigBytes> SpaceAtStart(const std::string& bdf, const StepRecord& step,
                                               const std::map<std::string, pcihw::ConfigBytes>& starting) {
  if (auto found = starting.find(bdf); found != starting.end()) return found->second;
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
void WindowLines(const ReportJson& requirements, const StepRecord& step, std::vector<Line>& lines) {
  const auto starting = StartingSpaces(step.functions_before, step.functions_after);
  ScanReader scans(step.functions_before, step.functions_after, step.config_writes);
  for (const ReportJson& requirement : requirements) {
    if (!InStep(requirement, step.index) || !requirement["before"].is_object()) continue;
    const std::string bdf = Text(requirement["device"]);
    const auto space = SpaceAtStart(bdf, step, starting);
    if (!space || ((*space)[pcihw::reg::kHeaderType] & 0x7F) != pcihw::reg::kHeaderBridge) continue;
    const auto command = static_cast<uint16_t>(timeline::RegisterValue(*space, pcihw::reg::kCommand, 2));
    if (auto reason = WhyLeftAlone(requirement, command)) {
      lines.push_back({"window", bdf + " list left as it came (" + *reason + ")"});
      continue;
    }
    const ScanTotals totals = scans.Next(bdf);
    lines.push_back({"scan", DescribeScan(bdf, totals)});
    for (std::string& text : WindowLines(requirement, totals)) lines.push_back({"window", std::move(text)});
  }
}

void LogLines(const ReportJson& log, int step, std::vector<Line>& lines) {
  for (const ReportJson& entry : log) {
    if (!InStep(entry, step)) continue;
    std::string text = Text(entry["source"]) + " " + Text(entry["severity"]) + " " +
                       Text(entry["code"]) + " [" + Text(entry["device"]) + "]";
    const std::string rendered = Text(entry["text"]);
    text += rendered.empty() ? " (no message for this code)" : ": " + Continued(rendered);
    lines.push_back({"log", text, Text(entry["severity"]) == "error"});
  }
}

void NotificationLines(const ReportJson& notifications, int step, std::vector<Line>& lines) {
  for (const ReportJson& n : notifications) {
    if (!InStep(n, step)) continue;
    const std::size_t bytes = Text(n["record"]).size() / 2;
    const std::size_t recipients = n["delivered"].size();
    const std::string fault = DescribeSlotRecord(Text(n["record"]));
    lines.push_back({"notify", "pdo " + Text(n["pdo"]) + ": " + std::to_string(bytes) +
                                   "-byte record" + (fault.empty() ? "" : " (" + fault + ")") +
                                   ", " + Text(n["status"]) + ", delivered to " +
                                   std::to_string(recipients) +
                                   (recipients == 1 ? " registration" : " registrations")});
  }
}

void PowerLines(const ReportJson& power, int step, std::vector<Line>& lines) {
  for (const ReportJson& r : power["requests"]) {
    if (!InStep(r, step)) continue;
    const std::string device = r["device"].is_string() ? Text(r["device"]) : Text(r["target"]);
    const bool failed = Number(r["status"]).value_or(0) >> 31 != 0;
    lines.push_back({"power",
                     device + " " + Text(r["minor"]) + " " + Text(r["state"]) +
                         (r["requested_by_driver"].get<bool>() ? " (asked by its driver)" : "") +
                         " → " + Text(r["status"]),
                     failed});
  }
  for (const ReportJson& call : power["set_power_state"]) {
    if (!InStep(call, step)) continue;
    const std::string device = call["device"].is_string() ? Text(call["device"]) : "?";
    lines.push_back({"power", "PoSetPowerState " + device + " (" + Text(call["object"]) + ") " +
                                  Text(call["state"]) + ", was " + Text(call["previous"])});
  }
}

void IrpLines(const ReportJson& irps, int step, std::vector<Line>& lines) {
  for (const ReportJson& irp : irps) {
    if (!InStep(irp, step)) continue;
    lines.push_back({"irp", Text(irp["device"]) + " " + Text(irp["driver"]) + " " +
                                Text(irp["major"]) + " " + Text(irp["minor"]) + " → " +
                                Text(irp["status"])});
  }
}

// A finding is a problem: it shows in a quiet timeline too.
void FindingLines(const ReportJson& findings, int step, std::vector<Line>& lines) {
  for (const ReportJson& finding : findings) {
    if (!InStep(finding, step)) continue;
    const std::string routine = Text(finding["routine"]);
    lines.push_back({"finding", Text(finding["rule"]) + ": " + Text(finding["text"]) +
                                    (routine.empty() ? "" : " (" + routine + ")"),
                     true});
  }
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

void PrintTimeline(std::ostream& out, const RunRecord& run, const ReportJson& report, bool quiet) {
  const std::string exit = Text(report["exit"]);
  out << "== " << run.scenario << " ==  " << run.steps.size()
      << (run.steps.size() == 1 ? " step" : " steps") << ", exit " << exit
      << (report.value("stopped_at_break", false) ? " (stopped at a break point)" : "")
      << (quiet ? "  [quiet]" : "") << "\n";

  // A quiet timeline prints only problems: the kinds of line that never are one (the debugger's
  // output, classifications, configuration writes, windows, notifications, IRPs) are not made.
  const std::map<std::string, uint8_t> header_types =
      quiet ? std::map<std::string, uint8_t>{} : FinalHeaderTypes(report["pci"]);
  std::size_t bugchecks_shown = 0;
  const std::vector<ChildFilterView> none;
  const std::vector<ChildFilterView>* filters_before = &none;
  const StepRecord* previous_step = nullptr;
  for (const StepRecord& step : run.steps) {
    std::vector<Line> lines;
    if (!quiet) DebuggerLines(report["debugger"], step.index, lines);
    PnpLines(report["pnp"], step.index, lines);
    if (!quiet) {
      for (const Classification& change : Classifications(*filters_before, step.child_filters)) {
        lines.push_back({"class", DescribeClassification(change)});
      }
      ConfigWriteDecoder decoder(step.functions_before, header_types, step.functions_after);
      for (std::string& text : decoder.Describe(step.config_writes)) {
        lines.push_back({"cfg", std::move(text)});
      }
      for (const FastB2bDecision& decision : FastB2bDecisions(step.config_writes)) {
        lines.push_back({"fb2b", DescribeFastB2b(decision)});
      }
      WindowLines(report["requirements"], step, lines);
    }
    filters_before = &step.child_filters;
    LogLines(report["system_log"], step.index, lines);
    if (!quiet) NotificationLines(report["notifications"], step.index, lines);
    for (AlertLine& line : AlertLines(report, step, previous_step)) {
      lines.push_back({std::move(line.kind), std::move(line.text), line.problem});
    }
    previous_step = &step;
    PowerLines(report["power"], step.index, lines);
    for (IoLine& line : IoLines(report["io"], step.index)) {
      lines.push_back({"io", std::move(line.text), line.problem});
    }
    if (run.irps && !quiet) IrpLines(report["irps"], step.index, lines);
    FindingLines(report["findings"], step.index, lines);
    if (!step.outcome.empty()) lines.push_back({"outcome", step.outcome, true});

    const ReportJson* bugcheck = nullptr;
    for (const ReportJson& b : report["bugchecks"]) {
      if (InStep(b, step.index)) bugcheck = &b;
    }
    bool any = !quiet || bugcheck;
    for (const Line& line : lines) any |= line.problem;
    if (!any) continue;

    out << "\n[" << step.index << "] " << step.text << "\n";
    for (const Line& line : lines) {
      if (quiet && !line.problem) continue;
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
  auto outside = [&](const ReportJson& entry) {
    for (const StepRecord& step : run.steps) {
      if (InStep(entry, step.index)) return false;
    }
    return true;
  };
  std::vector<Line> outside_findings;
  for (const ReportJson& finding : report["findings"]) {
    if (outside(finding)) FindingLines(ReportJson::array({finding}), finding.value("step", -1), outside_findings);
  }
  if (bugchecks_shown < report["bugchecks"].size() || !outside_findings.empty()) {
    out << "\n[-] outside the steps\n";
    for (const Line& line : outside_findings) out << kIndent << line.kind << " " << line.text << "\n";
    for (const ReportJson& b : report["bugchecks"]) {
      if (outside(b)) PrintBugCheck(out, b);
    }
  }
  out << "\n";
  timeline::PrintSummary(out, report);
}

}  // namespace ferro::sim
