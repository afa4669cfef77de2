// The list of findings of one machine: emptied when the next machine boots, so that a report
// written after Shutdown still has them.
#include "kernel/findings.h"

#include <algorithm>
#include <mutex>

#include "io_internal.h"
#include "kernel/bugcheck.h"
#include "kernel/loader.h"
#include "kernel/system.h"

namespace kernel {
namespace {

std::mutex findings_lock;
std::vector<Finding> findings;

void Clear() {
  std::lock_guard guard(findings_lock);
  findings.clear();
}
[[maybe_unused]] const bool registered = [] {
  OnBoot(&Clear);
  return true;
}();

std::string RoutineAt(const void* return_address) {
  const auto* call = static_cast<const char*>(return_address) - 1;
  if (return_address != nullptr && ModuleOfAddress(call) != nullptr) return DescribeRoutine(call);
  const void* routine = CurrentRoutine();
  return routine ? DescribeRoutine(routine) : std::string();
}

}  // namespace

void ReportFindingIn(std::string routine, const char* rule, PDEVICE_OBJECT device,
                     std::string text) {
  if (!CurrentSettings().verifier) return;
  Finding finding;
  finding.step = CurrentStep();
  finding.rule = rule;
  finding.text = std::move(text);
  finding.device = device;
  // The device may be deleted already (its memory then holds the freed pattern).
  finding.driver = device ? io::DriverModuleName(io::DriverOfDevice(device)) : std::string();
  finding.routine = std::move(routine);
  std::lock_guard guard(findings_lock);
  const bool known = std::any_of(findings.begin(), findings.end(), [&](const Finding& f) {
    return f.rule == finding.rule && f.device == finding.device && f.routine == finding.routine;
  });
  if (known) return;
  finding.sequence = NextSequence();
  findings.push_back(std::move(finding));
}

void ReportFindingAt(const void* return_address, const char* rule, PDEVICE_OBJECT device,
                     std::string text) {
  ReportFindingIn(RoutineAt(return_address), rule, device, std::move(text));
}

std::vector<Finding> Findings() {
  std::lock_guard guard(findings_lock);
  return findings;
}

}  // namespace kernel
