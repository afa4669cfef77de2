// Whose an address is: the timeline puts the node's name (a PCI function's BDF) beside every
// device object's address in log, IRP and debugger lines, and a request's minor function's name
// beside its number in the drivers' trace lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/run_record.h"

namespace ferro::sim {

class ObjectNames {
 public:
  // Reads the steps' changes in order; the steps must outlive it.
  explicit ObjectNames(const std::vector<StepRecord>& steps);

  // The node the object was in during the step: where the step left it, or, for an object the
  // step deleted, where the step before left it.
  std::optional<std::string> NodeOf(uint32_t object, int step) const;

  // The text with " (NODE)" after each address ("81000610" or "0x81000610") of a device object
  // the step knew; other numbers are left alone.
  std::string Annotate(const std::string& text, int step) const;

 private:
  // Each object's changes in step order: the node it was placed in, or null where it went.
  struct Place {
    int step;
    const std::string* node;
  };
  std::unordered_map<uint32_t, std::vector<Place>> places_;
  std::set<int> steps_;
};

// A driver's trace line with the minor function's name after its number: "IRP 0x7" becomes
// "IRP 0x7 IRP_MN_QUERY_DEVICE_RELATIONS", "MinorFunction 2" in a power routine's line
// "MinorFunction 2 IRP_MN_SET_POWER".
std::string NameMinorFunctions(const std::string& line);

}  // namespace ferro::sim
