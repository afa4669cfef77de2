/*
 * Builds dot source as one growing string and, separately, runs dot on such a source. MachineGraph
 * opens the graph and hands the string to DeviceTree and then PciHierarchy, which each append a
 * cluster of nodes and edges. The two clusters share no nodes: devices are named by `d` and their
 * number, PCI functions by `f` and the digits of their address, buses by `bus` and their number.
 * RenderGraph takes source text, so it depends on the others only for what they wrote.
 */
#include "render/graph.h"

#include <map>
#include <set>

#include "report/config_header.h"
#include "report/pci_names.h"
#include "render/html_text.h"
#include "render/process.h"

namespace ferro::sim {
namespace {

// Text inside an HTML-like label of dot, where a new line is a break.
std::string Html(const std::string& text) {
  std::string out;
  // Escaping comes first, and it keeps newlines; done the other way round, the angle brackets of
  // the breaks added here would themselves be escaped.
  for (char c : EscapeHtml(text)) {
    if (c == '\n') {
      out += "<br/>";
    } else {
      out += c;
    }
  }
  return out;
}

// Gives a string's own characters, without the quotes that `dump` would put around them; null
// becomes empty and a number its digits.
std::string Text(const ReportJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

bool IsDeliverable(const std::string& driver) {
  return driver == "ferrofilt" || driver == "ferronote" || driver == "ferrowatch";
}

// A problem is tested before the state, so a started device that has one is red, not green.
const char* StateColour(const ReportJson& device) {
  if (device.contains("problem")) return "#f4a6a6";
  return Text(device["state"]) == "started" ? "#b8e6b8" : "#d9d9d9";
}

// Draws each device as one table: a heading cell filled by state, then a row for each level of its
// stack. The name of the subgraph must begin with `cluster`, or dot draws no box around it.
void DeviceTree(std::string& dot, const ReportJson& devices) {
  dot += "  subgraph cluster_devices {\n    label=\"Device tree (each stack as it stands, its top first)\";\n"
         "    style=rounded; color=\"#888888\";\n";
  // The numbers are collected before anything is drawn, so an edge can be checked against a parent
  // listed after its child.
  std::set<int> nodes;
  for (const ReportJson& device : devices) nodes.insert(device.value("node", 0));
  for (const ReportJson& device : devices) {
    const int node = device.value("node", 0);
    std::string label = "<table border=\"0\" cellborder=\"1\" cellspacing=\"0\" cellpadding=\"3\">";
    std::string heading = "<b>" + Html(Text(device["name"])) + "</b>";
    if (const std::string names = NamesText(device); !names.empty()) heading += "<br/>" + Html(names);
    std::string state = Html(Text(device["state"]));
    if (device.contains("problem")) {
      state += " &#8212; problem " + Html(Text(device["problem"])) + " (" + Html(Text(device["problem_status"])) + ")";
    }
    label += "<tr><td bgcolor=\"" + std::string(StateColour(device)) + "\">" + heading + "<br/>" + state +
             "</td></tr>";
    // The stack is listed from the bottom: draw the top first, as it stands.
    const ReportJson& stack = device["stack"];
    for (auto level = stack.rbegin(); level != stack.rend(); ++level) {
      const std::string driver = Text((*level)["driver"]);
      const std::string cell = Html(driver + " " + Text((*level)["role"]) + " " + Text((*level)["object"]));
      label += IsDeliverable(driver) ? "<tr><td bgcolor=\"#c6dbf7\"><b>" + cell + "</b></td></tr>"
                                     : "<tr><td>" + cell + "</td></tr>";
    }
    label += "</table>";
    dot += "    d" + std::to_string(node) + " [shape=plain, label=<" + label + ">];\n";
  }
  for (const ReportJson& device : devices) {
    const int parent = device.value("parent", 0);
    // Parent 0 means none. A parent that is not in the list gets no edge, because dot would make
    // up a bare node for a name it meets only in an edge.
    if (parent && nodes.count(parent)) {
      dot += "    d" + std::to_string(parent) + " -> d" + std::to_string(device.value("node", 0)) + ";\n";
    }
  }
  dot += "  }\n";
}

// The number is decimal here and hexadecimal in the label: bus 0x1a is node `bus26`, shown as "bus
// 1a". Nodes and edges both take the name from here, so they agree.
std::string BusId(unsigned bus) { return "bus" + std::to_string(bus); }

// Links run from a bus to the functions on it, and from a bridge to its secondary bus. A bridge at
// 00:1c.0 with secondary bus 2 gives bus0 -> f001c0 -> bus2.
void PciHierarchy(std::string& dot, const ReportJson& pci) {
  dot += "  subgraph cluster_pci {\n    label=\"PCI hierarchy\";\n    style=rounded; color=\"#888888\";\n";
  std::set<unsigned> buses;
  std::map<unsigned, std::string> bus_labels;
  std::string edges;
  for (const ReportJson& entry : pci) {
    const std::string bdf = Text(entry["bdf"]);
    auto bytes = BytesFromHex(Text(entry["config"]));
    // Seven characters is the form 00:1f.3, which the fixed cuts below rely on. An entry of
    // another length, or whose bytes or header cannot be read, is left out along with its edges.
    if (!bytes || bdf.size() != 7) continue;
    auto header = DecodeHeader(*bytes);
    if (!header) continue;
    const unsigned bus = static_cast<unsigned>(std::stoul(bdf.substr(0, 2), nullptr, 16));
    buses.insert(bus);
    char ids[48];
    std::snprintf(ids, sizeof ids, "%04x:%04x class %02x%02x%02x", header->vendor, header->device,
                  header->class_base, header->class_sub, header->class_interface);
    std::string label = "<b>" + Html(bdf) + "</b>&#160;" + Html(ids);
    if (const std::string names = NamesText(entry); !names.empty()) label += "<br/>" + Html(names);
    char command[40];
    std::snprintf(command, sizeof command, "Command 0x%04x", header->command);
    label += "<br/>" + std::string(command);
    if (entry.contains("slot")) label += ", slot " + Html(Text(entry["slot"]));
    if (header->bridge) {
      const BridgeHeader& b = *header->bridge;
      label += "<br/>buses " + std::to_string(b.primary) + " / " + std::to_string(b.secondary) + "-" +
               std::to_string(b.subordinate) + "<br/>I/O " + WindowText(b.io) + "<br/>memory " +
               WindowText(b.memory) + "<br/>prefetchable " + WindowText(b.prefetch);
      // The bus behind a bridge gets a node even when no function was listed on it.
      buses.insert(b.secondary);
      edges += "    f" + bdf.substr(0, 2) + bdf.substr(3, 2) + bdf.substr(6, 1) + " -> " + BusId(b.secondary) + ";\n";
    }
    // The colon and the dot are cut out because dot would not take them in an unquoted name, and
    // the leading letter keeps the name from starting with a digit.
    const std::string id = "f" + bdf.substr(0, 2) + bdf.substr(3, 2) + bdf.substr(6, 1);
    dot += "    " + id + " [shape=box, style=\"rounded,filled\", fillcolor=\"" +
           (header->bridge ? "#fde9c4" : "#ffffff") + "\", label=<" + label + ">];\n";
    edges += "    " + BusId(bus) + " -> " + id + ";\n";
  }
  // The set gives each bus once, in rising order, however many functions sit on it.
  for (unsigned bus : buses) {
    char label[16];
    std::snprintf(label, sizeof label, "bus %02x", bus);
    dot += "    " + BusId(bus) + " [shape=ellipse, style=filled, fillcolor=\"#eeeeee\", label=" + DoubleQuoted(label) + "];\n";
  }
  dot += edges + "  }\n";
}

}  // namespace

std::string MachineGraph(const ReportJson& devices, const ReportJson& pci, const std::string& title) {
  std::string dot = "digraph machine {\n  label=" + DoubleQuoted(title) +
                    ";\n  labelloc=t;\n  fontname=\"Helvetica\";\n  rankdir=TB;\n"
                    "  node [fontname=\"Helvetica\", fontsize=10];\n  edge [color=\"#555555\"];\n";
  DeviceTree(dot, devices);
  PciHierarchy(dot, pci);
  dot += "}\n";
  return dot;
}

std::optional<std::string> RenderGraph(const std::string& dot_source, const std::string& format,
                                       std::string& error) {
  // No file is named in the arguments, so dot reads the graph from its standard input and writes
  // the picture to its standard output.
  ProcessResult dot = RunProgram({"dot", "-T" + format}, dot_source);
  if (!dot.started) {
    error = "cannot run Graphviz's dot (" + dot.error + "); scripts/setup.sh installs it";
    return std::nullopt;
  }
  if (dot.exit_status != 0) {
    error = "dot refused the graph: " + dot.err;
    return std::nullopt;
  }
  // A member of a local is not moved by a plain return; without the move the whole picture would
  // be copied.
  return std::move(dot.out);
}

}  // namespace ferro::sim
