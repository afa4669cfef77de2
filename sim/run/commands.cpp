#include "run/commands.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "kernel/loader.h"
#include "machine/machine.h"
#include "render/page.h"
#include "report/report.h"
#include "report/text_encoding.h"
#include "resources_decode.h"
#include "resources_dump.h"
#include "run/output_file.h"
#include "run/player.h"
#include "scenario/load.h"

namespace ferro::sim {

std::optional<scenario::Scenario> LoadScenarioArgument(const std::optional<std::string>& path) {
  scenario::LoadResult loaded =
      !path          ? scenario::LoadScenarioText(scenario::BuiltinScenarioText(), "<built-in>")
      : *path == "-" ? scenario::LoadScenarioStream(std::cin, "<stdin>")
                     : scenario::LoadScenarioFile(*path);
  for (const std::string& message : loaded.messages) std::cerr << message << "\n";
  return std::move(loaded.scenario);
}

int RunCheck(const CheckCommand& command) {
  auto scenario = LoadScenarioArgument(command.scenario);
  if (!scenario) return 2;
  std::cout << command.scenario << ": ok (" << scenario->events.size() << " events)\n";
  return 0;
}

int RunResources(const ResourcesCommand& command) {
  static const char* const known[] = {"ferrofilt", "ferronote", "ferrowatch"};
  bool is_known = false;
  for (const char* name : known) is_known |= command.module == name;
  if (!is_known) {
    std::cerr << "ferrosim: resources: unknown module '" << command.module
              << "' (ferrofilt, ferronote or ferrowatch)\n";
    return 2;
  }
  const std::string path = kernel::ModulePath(command.module);
  try {
    const kernel::Module& module = kernel::LoadModuleFile(command.module, path);
    std::cout << (command.decode ? DecodeResources(module.resources) : DumpResources(module.resources));
  } catch (const std::exception& failure) {
    std::cerr << "ferrosim: resources: " << failure.what() << "\n";
    return 2;
  }
  return 0;
}

int RunScenario(const RunCommand& command) {
  auto scenario = LoadScenarioArgument(command.scenario);
  if (!scenario) return 2;

  // The report file is created before the run, so that a name that cannot be written is
  // refused at once, and renamed into place only once it is complete.
  CommandOutput json_output, html_output;
  if (command.json && !json_output.Open(*command.json, "ferrosim: run: cannot write the report to '" +
                                                           *command.json + "'")) {
    return 2;
  }
  if (command.html && !html_output.Open(*command.html, "ferrosim: run: cannot write the page to '" +
                                                           *command.html + "'")) {
    return 2;
  }
  const bool json_out = command.json && *command.json == "-";
  const bool html_out = command.html && *command.html == "-";
  // What goes to standard output pushes the timeline to standard error.
  std::ostream& timeline = json_out || html_out ? std::cerr : std::cout;

  RunRecord run;
  ReportJson report;
  try {
    // Without --json or --html the report is only read by the timeline, which with --quiet
    // prints only the problems and the summary; a page shows every record, as the report does.
    const bool quiet_only = command.quiet && !command.json && !command.html;
    const ReportContent content = quiet_only ? ReportContent::QuietTimeline : ReportContent::Whole;
    SimMachine machine(*scenario, RecordsRead(content));
    Player player(*scenario, machine, command.irps, quiet_only ? StepViews::Skip : StepViews::Record);
    run = player.Play();
    report = BuildReport(run, machine, content);
  } catch (const std::exception& failure) {
    // What the scenario check cannot know in advance (the address range the objects need is
    // taken on this machine) ends the run here, with no report rather than half of one.
    std::cerr << "ferrosim: run: " << scenario->file << ": the machine could not be run: "
              << failure.what() << "\n";
    return 2;
  }
  TimelineOptions shown;
  shown.quiet = command.quiet;
  shown.only = command.only;
  shown.device = command.device;
  shown.ascii = !LocaleIsUtf8();
  PrintTimeline(timeline, run, report, shown);
  if (command.json && !json_output.Write(report.dump(2) + "\n")) return 2;
  if (command.html) {
    const Page page = RunPage(run, report);
    for (const std::string& warning : page.warnings) std::cerr << "ferrosim: run: " << warning << "\n";
    if (!html_output.Write(page.html)) return 2;
  }
  return run.end == RunEnd::BugCheck ? 1 : 0;
}

}  // namespace ferro::sim
