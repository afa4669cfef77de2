/*
 * Builds a YAML scenario from a test's event strings, plays it on a simulated machine and turns
 * the outcome into a JSON report. The constructor does the loading and playing, and Report can be
 * read later, after a test has driven the live machine further. The free functions at the end
 * reduce a report to short values that tests compare.
 */
#include "service_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "machine/machine.h"
#include "run/player.h"
#include "scenario/load.h"

namespace ferro::sim::test {

ServiceMachine::ServiceMachine(const std::vector<std::string>& events, bool with_alert_driver,
                               const std::vector<std::string>& before_boot) {
  std::string text = "name: alert service\n";
  // Under valgrind the default place of the object arena is taken; scripts/drd.sh names another.
  if (const char* base = std::getenv("FERRO_TEST_OBJECT_BASE")) {
    text += std::string("settings: {object_base: ") + base + "}\n";
  }
  text += "machine:\n"
                     "  hotplug_controller: true\n"
                     "install:\n"
                     "  ferrowatch: true\n";
  text += std::string("  ferronote: ") + (with_alert_driver ? "true" : "false") + "\n";
  text += "events:\n";
  // Strings are pasted in unescaped as list items, so each must be valid YAML. With no faults here
  // boot is step 0 and the first event step 1.
  for (const std::string& fault : before_boot) text += "  - " + fault + "\n";
  text += "  - boot\n";
  for (const std::string& event : events) text += "  - " + event + "\n";

  scenario::LoadResult loaded = scenario::LoadScenarioText(text, "service.yaml");
  // A load failure is recorded but cannot end the test from a constructor; machine_ then stays
  // null and Report returns an empty value.
  EXPECT_TRUE(loaded.messages.empty()) << (loaded.messages.empty() ? "" : loaded.messages[0]);
  if (!loaded.scenario) return;
  scenario_ = std::move(loaded.scenario);
  machine_ = std::make_unique<SimMachine>(*scenario_);
  Player player(*scenario_, *machine_, /*irps=*/false);
  run_ = player.Play();
}

ServiceMachine::~ServiceMachine() = default;

ReportJson ServiceMachine::Report() {
  if (!machine_) return {};
  // Settling first lets work set off since the last step show in the report.
  machine_->Settle();
  return BuildReport(run_, *machine_);
}

ReportJson PlayService(const std::vector<std::string>& events, bool with_alert_driver,
                       const std::vector<std::string>& before_boot) {
  return ServiceMachine(events, with_alert_driver, before_boot).Report();
}

std::vector<std::string> StatusLine(const ReportJson& report) {
  std::vector<std::string> lines;
  for (const ReportJson& status : report.at("service_status")) {
    std::string state = status.at("state").get<std::string>();
    // Drops the first eight characters unchecked, so "SERVICE_RUNNING" with 0 and 0 gives "RUNNING
    // 0 0".
    state.erase(0, std::string("SERVICE_").size());
    lines.push_back(state + " " + std::to_string(status.at("checkpoint").get<unsigned>()) + " " +
                    std::to_string(status.at("wait_hint").get<unsigned>()));
  }
  return lines;
}

std::vector<std::string> FailureTexts(const ReportJson& report) {
  std::vector<std::string> texts;
  for (const ReportJson& event : report.at("application_log")) {
    // String 0 is the "FERROSVC error: N" text; at(1) throws if an event has no second string.
    texts.push_back(event.at("strings").at(1).get<std::string>());
  }
  return texts;
}

long FinalExitCode(const ReportJson& report) {
  long code = -1;
  for (const ReportJson& status : report.at("service_status")) {
    // Later stops overwrite earlier ones: exit codes 8 and then 0 give 0.
    if (status.at("state") == "SERVICE_STOPPED") code = status.at("exit_code").get<long>();
  }
  return code;
}

}  // namespace ferro::sim::test
