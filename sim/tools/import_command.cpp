// `ferrosim import`: a real machine's topology as a scenario, checked by the loader before it
// is written, so that what comes out always plays.
#include <fstream>
#include <iostream>
#include <sstream>

#include "run/output_file.h"
#include "scenario/load.h"
#include "tools/scenario_writer.h"
#include "tools/tool_commands.h"

namespace ferro::sim {

int RunImport(const ImportCommand& command) {
  std::string error;
  std::optional<FoundMachine> machine;
  if (command.sysfs) {
    machine = ReadSysfsDevices(*command.sysfs, error);
  } else {
    std::string text;
    // Without a sysfs directory the dump must be set, as it is dereferenced unchecked.
    if (*command.dump == "-") {
      std::ostringstream in;
      in << std::cin.rdbuf();
      text = in.str();
    } else {
      std::ifstream file(*command.dump, std::ios::binary);
      if (!file) {
        std::cerr << "ferrosim: import: " << *command.dump << ": cannot be read\n";
        return 2;
      }
      std::ostringstream in;
      in << file.rdbuf();
      text = in.str();
    }
    machine = ReadLspciDump(text, *command.dump == "-" ? "<stdin>" : *command.dump, error);
  }
  if (!machine) {
    std::cerr << "ferrosim: import: " << error << "\n";
    return 2;
  }
  // A separate case from the one above: the source was read without error but listed no functions,
  // so error has nothing to say.
  if (machine->functions.empty()) {
    std::cerr << "ferrosim: import: " << machine->source << ": no PCI functions there\n";
    return 2;
  }
  WrittenScenario written = WriteScenario(*machine);
  // Notes go to standard error, because standard output may carry the scenario itself.
  for (const std::string& note : written.notes) std::cerr << "ferrosim: import: note: " << note << "\n";
  const std::string name = command.output.value_or("<imported>");
  // Loads the text just made, before anything is output, so a scenario that the loader rejects is
  // neither printed nor saved. The name serves the loader only; without an output file it is a
  // placeholder.
  scenario::LoadResult check = scenario::LoadScenarioText(written.text, name);
  if (!check) {
    for (const std::string& message : check.messages) std::cerr << message << "\n";
    std::cerr << "ferrosim: import: the scenario made of " << machine->source << " does not load (above)\n";
    return 2;
  }
  if (!command.output) {
    std::cout << written.text;
    return 0;
  }
  auto file = OutputFile::Create(*command.output, error);
  if (file) {
    file->stream() << written.text;
    // Success needs the commit as well as the creation. If either fails, control falls through to
    // the message below with the reason in error.
    if (file->Commit(error)) return 0;
  }
  std::cerr << "ferrosim: import: cannot write '" << *command.output << "': " << error << "\n";
  return 2;
}

}  // namespace ferro::sim
