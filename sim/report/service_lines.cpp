/*
 * Turns the report's user-mode lists into the timeline's lines for one step. ServiceTimeline sorts
 * the lists by step when it is built, and Lines then passes that step's entries to one formatter
 * per list. The formatters read the JSON that service.cpp writes, so key names and hex forms must
 * agree between the two. Each line gets a kind, its text, a flag for entries that went wrong and a
 * place in the run. Message boxes are drawn as text frames and may give two lines: one when shown,
 * one when gone.
 */
#include "report/service_lines.h"

#include <algorithm>
#include <span>

#include "report/timeline_parts.h"
#include "win32api/windows.h"

namespace ferro::sim {
namespace {

using timeline::Number;
using timeline::Text;

using Entries = std::span<const ReportJson* const>;

bool InStep(const ReportJson& entry, const char* key, int step) {
  return StepOf(entry, key) == step;
}

// A key of the report, or an empty list where the report left it out.
const ReportJson& ListOf(const ReportJson& report, const char* key) {
  // Static because a reference to it is returned. The contains test has to come first: operator[]
  // on a const object must not be given a missing key.
  static const ReportJson none = ReportJson::array();
  return report.contains(key) ? report[key] : none;
}

// An empty name tells ControlLines to print the bare number. The service's own range is 128 to
// 255.
std::string ControlName(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return "stop";
    case SERVICE_CONTROL_PAUSE: return "pause";
    case SERVICE_CONTROL_CONTINUE: return "continue";
    case SERVICE_CONTROL_INTERROGATE: return "interrogate";
    case SERVICE_CONTROL_SHUTDOWN: return "shutdown";
    case SERVICE_CONTROL_PARAMCHANGE: return "parameter change";
    case SERVICE_CONTROL_DEVICEEVENT: return "device event";
    default: break;
  }
  if (control >= SERVICE_USER_DEFINED_CONTROL_FIRST &&
      control <= SERVICE_USER_DEFINED_CONTROL_LAST) {
    return "the service's own";
  }
  return "";
}

std::string ResultText(uint32_t result) {
  switch (result) {
    case ERROR_SUCCESS: return "0 (NO_ERROR)";
    case ERROR_INVALID_PARAMETER: return "87 (ERROR_INVALID_PARAMETER)";
    case ERROR_CALL_NOT_IMPLEMENTED: return "120 (ERROR_CALL_NOT_IMPLEMENTED)";
    case ERROR_INVALID_SERVICE_CONTROL: return "1052 (ERROR_INVALID_SERVICE_CONTROL)";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "1053 (ERROR_SERVICE_REQUEST_TIMEOUT)";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "1061 (ERROR_SERVICE_CANNOT_ACCEPT_CTRL)";
    case ERROR_SERVICE_NOT_ACTIVE: return "1062 (ERROR_SERVICE_NOT_ACTIVE)";
    default: return std::to_string(result);
  }
}

// Compares the whole mask, not the stop bit: stop together with shutdown is 1 | 4 and prints as
// "accepts 5".
std::string AcceptsText(uint32_t accepted) {
  if (accepted == 0) return "accepts nothing";
  if (accepted == SERVICE_ACCEPT_STOP) return "accepts stop";
  return "accepts " + std::to_string(accepted);
}

std::string EventTypeName(uint32_t type) {
  switch (type) {
    case DBT_CUSTOMEVENT: return "DBT_CUSTOMEVENT";
    case DBT_DEVICEQUERYREMOVE: return "DBT_DEVICEQUERYREMOVE";
    case DBT_DEVICEQUERYREMOVEFAILED: return "DBT_DEVICEQUERYREMOVEFAILED";
    case DBT_DEVICEREMOVECOMPLETE: return "DBT_DEVICEREMOVECOMPLETE";
    default: return std::to_string(type);
  }
}

// The UTF-16 text at dbch_data, up to its terminator or the record's end.
std::string DataText(const std::string& hex) {
  // The offset of dbch_data with 4-byte handles: three DWORDs (12), two handles (8), the GUID (16)
  // and the name offset (4). Two hex digits per byte put it at digit 80.
  constexpr std::size_t kData = 40;
  std::string text;
  // Takes four digits, one UTF-16 unit, at a time. The bound drops a trailing half unit and makes
  // a record with no data give an empty text.
  for (std::size_t at = kData * 2; at + 4 <= hex.size(); at += 4) {
    // The unit is stored low byte first, so its two bytes are swapped before parsing: "4100"
    // becomes "0041", the letter A.
    const auto unit = static_cast<char16_t>(std::stoul(hex.substr(at + 2, 2) + hex.substr(at, 2),
                                                        nullptr, 16));
    if (unit == 0) break;
    // Anything outside ASCII becomes one question mark per unit, so a surrogate pair gives two.
    text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return text;
}

void DeviceEventLines(Entries events, std::vector<ServiceLine>& lines) {
  for (const ReportJson* entry : events) {
    const ReportJson& event = *entry;
    const uint32_t type = static_cast<uint32_t>(Number(event["event_type"]).value_or(0));
    const std::string broadcast = Text(event["broadcast"]);
    // The hex text has two digits per byte, so half its length is the size of the record.
    std::string text = Text(event["service"]) + " " + EventTypeName(type) + ", " +
                       std::to_string(broadcast.size() / 2) + "-byte DEV_BROADCAST_HANDLE";
    // Only a custom event is read for text; the other types show just their size.
    if (type == DBT_CUSTOMEVENT) text += ", data \"" + DataText(broadcast) + "\"";
    const bool delivered = event["delivered"].get<bool>();
    if (!delivered) text += ": not handed over, the service takes no controls";
    // The flag is true under the same condition that keeps the entry in a quiet report; the
    // status, control and log lines follow the same rule.
    lines.push_back({"devevent", text, !delivered, timeline::PlaceOf(event)});
  }
}

void StatusLines(Entries reports, std::vector<ServiceLine>& lines) {
  for (const ReportJson* entry : reports) {
    const ReportJson& report = *entry;
    std::string text = Text(report["service"]) + " " + Text(report["state"]) + ", check-point " +
                       std::to_string(report["checkpoint"].get<uint32_t>()) + ", wait hint " +
                       std::to_string(report["wait_hint"].get<uint32_t>()) + ", " +
                       AcceptsText(report["controls_accepted"].get<uint32_t>());
    const uint32_t exit_code = report["exit_code"].get<uint32_t>();
    // A zero exit code is worth showing only once the service has stopped; a nonzero one is shown
    // in any state.
    if (Text(report["state"]) == "SERVICE_STOPPED" || exit_code != 0) {
      text += ", exit code " + std::to_string(exit_code);
    }
    const uint32_t error = report["error"].get<uint32_t>();
    if (error != 0) text += ": refused, error " + std::to_string(error);
    lines.push_back({"status", text, error != 0, timeline::PlaceOf(report)});
  }
}

void ControlLines(Entries controls, std::vector<ServiceLine>& lines) {
  for (const ReportJson* entry : controls) {
    const ReportJson& record = *entry;
    const uint32_t control = record["control"].get<uint32_t>();
    const std::string name = ControlName(control);
    const uint32_t result = record["result"].get<uint32_t>();
    // The last part tells a result given by the service's handler from one the service manager
    // gave without calling it.
    lines.push_back({"control",
                     Text(record["service"]) + " control " + std::to_string(control) +
                         (name.empty() ? "" : " (" + name + ")") + " → " + ResultText(result) +
                         (record["reached_handler"].get<bool>() ? "" : ", answered by the manager"),
                     result != 0, timeline::PlaceOf(record)});
  }
}

void ApplicationLogLines(Entries log, const std::string& continuation,
                         std::vector<ServiceLine>& lines) {
  for (const ReportJson* entry : log) {
    const ReportJson& event = *entry;
    std::string text = Text(event["source"]) + " " + Text(event["type"]) + " " +
                       std::to_string(event["event_id"].get<uint32_t>()) + ", category " +
                       std::to_string(event["category"].get<uint32_t>());
    // Each string goes on a row of its own within the same line entry, behind the caller's
    // continuation prefix, which keeps it under the text column.
    for (const ReportJson& string : event["strings"]) text += "\n" + continuation + Text(string);
    lines.push_back({"applog", text, Text(event["type"]) == "error", timeline::PlaceOf(event)});
  }
}

// The prefix goes between rows only; the caller has to write it before the first one.
std::string Joined(const std::vector<std::string>& rows, const std::string& continuation) {
  std::string text;
  for (const std::string& row : rows) text += (text.empty() ? "" : "\n" + continuation) + row;
  return text;
}

std::string StepName(const ReportJson& step) {
  return step.is_number_integer() ? "step " + std::to_string(step.get<int>()) : "?";
}

// `shown` and `gone` are chosen by different keys, so a box that appears and disappears in the
// same step is in both and gives two lines.
void BoxLines(Entries shown, Entries gone, int step, const std::string& continuation,
              std::vector<ServiceLine>& lines) {
  for (const ReportJson* box : shown) {
    const uint32_t style = static_cast<uint32_t>(Number((*box)["style"]).value_or(0));
    const std::vector<std::string> drawn =
        DrawMessageBox(Text((*box)["caption"]), Text((*box)["text"]), style);
    lines.push_back({"box", "shown, style " + Text((*box)["style"]) + ":\n" + continuation +
                                Joined(drawn, continuation),
                     false, timeline::PlaceOf(*box)});
  }
  for (const ReportJson* box : gone) {
    const std::string caption = "\"" + Text((*box)["caption"]) + "\" (shown in " +
                                StepName((*box)["shown_step"]) + ")";
    // `gone` mixes boxes dismissed and boxes closed, so the step is compared again to tell which
    // happened. Dismissal is tested first and wins if both steps are the same. The gone_ keys
    // place the line at the disappearance, not at the showing.
    if (InStep(*box, "dismissed_step", step)) {
      lines.push_back({"box", caption + " dismissed by the operator", false,
                       timeline::PlaceOf(*box, "gone_sequence", "gone_sub_sequence")});
    } else if (InStep(*box, "closed_step", step)) {
      lines.push_back({"box", caption + " closed: its process ended", false,
                       timeline::PlaceOf(*box, "gone_sequence", "gone_sub_sequence")});
    }
  }
}

// Characters, not bytes, for lining the frame up.
std::size_t Width(const std::string& text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts as
  // one.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string Padded(const std::string& text, std::size_t width) {
  // Text already wider than the column is returned uncut; the comparison keeps the unsigned
  // subtraction from wrapping round.
  return text + std::string(width > Width(text) ? width - Width(text) : 0, ' ');
}

// Starts with one row, so an empty text still gives a row to carry the icon. Carriage returns are
// dropped and empty rows at the end removed: "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string> TextRows(const std::string& text) {
  std::vector<std::string> rows(1);
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      rows.emplace_back();
    } else {
      rows.back() += c;
    }
  }
  while (rows.size() > 1 && rows.back().empty()) rows.pop_back();
  return rows;
}

// The icon is a number within the mask, not a set of flags: exclamation is 0x30, which contains
// the bits of hand (0x10) and question (0x20). Testing single bits would confuse them.
std::string IconOf(uint32_t style) {
  switch (style & MB_ICONMASK) {
    case MB_ICONHAND: return "(X)";
    case MB_ICONQUESTION: return "(?)";
    case MB_ICONEXCLAMATION: return "/!\\";
    case MB_ICONASTERISK: return "(i)";
    default: return "";
  }
}

// Plain MB_OK is 0 and falls to the default, as do button types not listed. Style 0x31 gives OK
// and Cancel here and the exclamation sign in IconOf.
std::string ButtonsOf(uint32_t style) {
  switch (style & MB_TYPEMASK) {
    case MB_OKCANCEL: return "[ OK ] [ Cancel ]";
    case MB_ABORTRETRYIGNORE: return "[ Abort ] [ Retry ] [ Ignore ]";
    case MB_YESNOCANCEL: return "[ Yes ] [ No ] [ Cancel ]";
    case MB_YESNO: return "[ Yes ] [ No ]";
    case MB_RETRYCANCEL: return "[ Retry ] [ Cancel ]";
    case MB_CANCELTRYCONTINUE: return "[ Cancel ] [ Try Again ] [ Continue ]";
    default: return "[ OK ]";
  }
}

}  // namespace

std::vector<std::string> DrawMessageBox(const std::string& caption, const std::string& text,
                                        uint32_t style) {
  const std::string icon = IconOf(style);
  const std::string gap(icon.empty() ? 0 : icon.size() + 1, ' ');
  const std::vector<std::string> rows = TextRows(text);
  const std::string buttons = ButtonsOf(style);
  // The widest of caption, buttons and text rows decides. Caption "Disk", text "Full" and style
  // 0x10 give 8 for the caption, 6 for the button and 4 + 4 for the row with its icon, so `inner`
  // is 8, then 10 with the spaces. The buttons are plain ASCII, so their size is their width.
  std::size_t inner = std::max(Width(caption) + 4, buttons.size());
  for (const std::string& row : rows) inner = std::max(inner, gap.size() + Width(row));
  inner += 2;  // a space either side

  std::vector<std::string> drawn;
  drawn.push_back("+- " + caption + " " + std::string(inner - Width(caption) - 2, '-') + "+");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The icon stands before the first row only; later rows are indented by the same width so that
    // the text stays in one column.
    const std::string lead = i == 0 && !icon.empty() ? icon + " " : gap;
    drawn.push_back("| " + Padded(lead + rows[i], inner - 2) + " |");
  }
  drawn.push_back("| " + std::string(inner - 2, ' ') + " |");
  // Pushes the buttons to the right edge. The count cannot go below zero, since `inner` is at
  // least two more than their length.
  drawn.push_back("| " + std::string(inner - 2 - buttons.size(), ' ') + buttons + " |");
  drawn.push_back("+" + std::string(inner, '-') + "+");
  return drawn;
}

// The popups are sorted twice, by the step they were shown in and by the step they went away in. A
// list the report lacks counts as empty.
ServiceTimeline::ServiceTimeline(const ReportJson& report)
    : controls_(ListOf(report, "control_results")),
      device_events_(ListOf(report, "device_events")),
      statuses_(ListOf(report, "service_status")),
      application_log_(ListOf(report, "application_log")),
      boxes_shown_(ListOf(report, "popups"), {"shown_step"}),
      boxes_gone_(ListOf(report, "popups"), {"dismissed_step", "closed_step"}) {}

// The lines come grouped by kind, not in the order things happened; a caller that wants that order
// has to use the place each line carries.
std::vector<ServiceLine> ServiceTimeline::Lines(int step, const std::string& continuation) const {
  std::vector<ServiceLine> lines;
  ControlLines(controls_[step], lines);
  DeviceEventLines(device_events_[step], lines);
  StatusLines(statuses_[step], lines);
  ApplicationLogLines(application_log_[step], continuation, lines);
  BoxLines(boxes_shown_[step], boxes_gone_[step], step, continuation, lines);
  return lines;
}

}  // namespace ferro::sim
