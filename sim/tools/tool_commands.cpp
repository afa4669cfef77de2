/*
 * Carries out the graph and lspci commands. Each loads a scenario, plays it to the chosen point
 * with PlayTo and hands on the outcome, one as a drawing of the machine, the other as a dump for
 * the lspci program to read. Failures found here go to standard error and give exit status 2; once
 * lspci is started, RunLspci returns the status of that run.
 */
#include "tools/tool_commands.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

#include "run/commands.h"
#include "run/output_file.h"
#include "render/graph.h"
#include "tools/play_to.h"
#include "render/process.h"

namespace ferro::sim {
namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Only a successful commit returns early, so a failure to create the file and a failure to commit
// it both reach the one message below.
bool WriteWhole(const std::string& path, const std::string& text, const std::string& verb) {
  std::string error;
  auto file = OutputFile::Create(path, error);
  if (file) {
    file->stream() << text;
    if (file->Commit(error)) return true;
  }
  std::cerr << "ferrosim: " << verb << ": cannot write '" << path << "': " << error << "\n";
  return false;
}

}  // namespace

int RunGraph(const GraphCommand& command) {
  std::string format;
  // The format is settled before the scenario is loaded, so a wrong file name costs no run. No
  // name can have two of these endings, so the order of the list does not matter.
  for (const char* each : {"svg", "png", "dot"}) {
    if (EndsWith(command.output, std::string(".") + each)) format = each;
  }
  if (format.empty()) {
    std::cerr << "ferrosim: graph: '" << command.output << "' must end in .svg, .png or .dot\n";
    return 2;
  }
  auto scenario = LoadScenarioArgument(command.scenario);
  if (!scenario) return 2;
  std::string error;
  auto played = PlayTo(*scenario, command.at, error);
  if (!played) {
    std::cerr << "ferrosim: graph: " << error << "\n";
    return 2;
  }
  const std::string title = scenario->name.value + " \u2014 " + played->where;
  const std::string dot = MachineGraph(played->report["devices"], played->report["pci"], title);
  if (format == "dot") return WriteWhole(command.output, dot, "graph") ? 0 : 2;
  auto rendered = RenderGraph(dot, format, error);
  if (!rendered) {
    std::cerr << "ferrosim: graph: " << error << "\n";
    return 2;
  }
  return WriteWhole(command.output, *rendered, "graph") ? 0 : 2;
}

int RunLspci(const LspciCommand& command) {
  auto scenario = LoadScenarioArgument(command.scenario);
  if (!scenario) return 2;
  std::string error;
  auto played = PlayTo(*scenario, command.at, error);
  if (!played) {
    std::cerr << "ferrosim: lspci: " << error << "\n";
    return 2;
  }
  // lspci reads the dump from a file of its own; the arguments go to it as they are.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ferrosim-lspci-XXXXXX";
  // mkstemp overwrites the X's in place, so it needs a writable copy with its own terminator.
  // Afterwards name holds the real path, used for lspci and for the removal.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    std::cerr << "ferrosim: lspci: cannot make a temporary file for the dump\n";
    return 2;
  }
  const std::string& dump = played->lspci_dump;
  const bool written = write(fd, dump.data(), dump.size()) == static_cast<ssize_t>(dump.size());
  close(fd);
  int status = 2;
  if (!written) {
    std::cerr << "ferrosim: lspci: cannot write the dump\n";
  } else {
    std::vector<std::string> argv = {"lspci", "-F", name.data()};
    argv.insert(argv.end(), command.lspci_args.begin(), command.lspci_args.end());
    status = RunProgramInline(argv);
  }
  // This is reached whether or not the dump was written or lspci succeeded, so those failures
  // leave no file. It has to come after the run, as lspci is given the file by name.
  std::remove(name.data());
  return status;
}

}  // namespace ferro::sim
