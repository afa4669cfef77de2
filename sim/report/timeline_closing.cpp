// The timeline's last line: how the run ended, in one sentence. Pool that a live device or a
// loaded driver still holds is what a running machine keeps; only pool nothing live points at
// is called left behind.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "report/names.h"
#include "report/timeline_parts.h"

namespace ferro::sim::timeline {
namespace {

std::string Plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string Joined(const std::vector<std::string>& parts, const char* separator = ", ") {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : separator) + part;
  return text;
}

std::string HowItEnded(const ReportJson& report) {
  const ReportJson& bugchecks = report["bugchecks"];
  if (!bugchecks.empty()) {
    const ReportJson& last = bugchecks.back();
    const uint32_t code = static_cast<uint32_t>(Number(last["code"]).value_or(0));
    const std::string name = BugCheckName(code);
    return "ended in bug check " + Text(last["code"]) + (name.empty() ? "" : " " + name);
  }
  if (report.value("stopped_at_break", false)) return "stopped at a break point";
  return "ended " + Text(report["exit"]);
}

std::string Problems(const ReportJson& devices) {
  std::vector<std::string> problems;
  for (const ReportJson& device : devices) {
    if (!device.contains("problem")) continue;
    problems.push_back(Text(device["name"]) + " problem " + std::to_string(device["problem"].get<unsigned>()));
  }
  if (problems.empty()) return "no device with a problem";
  return Plural(problems.size(), "device", "devices") + " with a problem (" + Joined(problems) + ")";
}

}  // namespace

std::string PoolHolderText(const std::string& holder, const std::map<std::string, std::string>& nodes) {
  auto node = nodes.find(holder);
  return node == nodes.end() ? holder : holder + " (" + node->second + ")";
}

std::map<std::string, std::string> NodesOfObjects(const ReportJson& devices) {
  std::map<std::string, std::string> nodes;
  for (const ReportJson& device : devices) {
    for (const ReportJson& level : device["stack"]) nodes[Text(level["object"])] = Text(device["name"]);
  }
  return nodes;
}

std::string ClosingLine(const ReportJson& report) {
  // Per tag: the blocks live devices hold, those loaded drivers hold, and those nothing holds.
  std::vector<std::string> by_devices, by_drivers, left_behind;
  for (const ReportJson& usage : report["pool"]["outstanding"]) {
    const std::string tag = Text(usage["tag"]);
    const std::size_t count = usage["count"].get<std::size_t>();
    std::size_t devices = 0, drivers = 0;
    for (const ReportJson& holder : usage["held_by"]) {
      // A device object's address is all hex digits; anything else is a driver's name.
      ++(Number(holder) ? devices : drivers);
    }
    if (devices) by_devices.push_back(tag + " " + Plural(devices, "block", "blocks"));
    if (drivers) by_drivers.push_back(tag + " " + Plural(drivers, "block", "blocks"));
    if (const std::size_t left = count - std::min(count, devices + drivers)) {
      // The group's bytes shared out evenly: blocks of one tag are mostly of one size.
      const std::size_t bytes = usage["bytes"].get<std::size_t>() * left / count;
      left_behind.push_back(tag + " " + Plural(left, "block", "blocks") + ", " + std::to_string(bytes) + " bytes");
    }
  }
  std::vector<std::string> held;
  if (!by_devices.empty()) held.push_back("by live devices (" + Joined(by_devices) + ")");
  if (!by_drivers.empty()) held.push_back("by loaded drivers (" + Joined(by_drivers) + ")");
  std::string pool;
  if (held.empty() && left_behind.empty()) {
    pool = "no pool outstanding";
  } else {
    if (!held.empty()) pool = "pool held " + Joined(held, " and ") + ", ";
    pool += left_behind.empty() ? std::string("none left behind")
                                : "pool left behind by nothing live: " + Joined(left_behind, "; ");
  }
  const ReportJson& bugchecks = report["bugchecks"];
  const std::string bugcheck_part =
      bugchecks.empty() ? "no bug check" : Plural(bugchecks.size(), "bug check", "bug checks");
  return "The run " + HowItEnded(report) + ": " + Problems(report["devices"]) + ", " + bugcheck_part +
         "; " + pool + ".";
}

}  // namespace ferro::sim::timeline
