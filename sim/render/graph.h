// The machine as a Graphviz graph: the device tree with each node's stack, and the PCI
// hierarchy with its buses, bridges (bus numbers and windows) and functions.
#pragma once

#include <string>

#include "report/report.h"

namespace ferro::sim {

// The graph's source in dot's language, from the report's `devices` and `pci` views (or a
// snapshot's). Devices are filled by state: started green, stopped and the like grey, with a
// problem red; the deliverables' objects in their stacks are drawn bold on blue.
std::string MachineGraph(const ReportJson& devices, const ReportJson& pci, const std::string& title);

// Renders a graph with dot: `format` is "svg" or "png". Gives the output, or nothing with
// `error` saying why (dot missing, or refusing the graph).
std::optional<std::string> RenderGraph(const std::string& dot_source, const std::string& format,
                                       std::string& error);

}  // namespace ferro::sim
