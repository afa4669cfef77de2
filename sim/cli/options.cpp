#include "options.h"

namespace ferro::sim {

const char kUsage[] =
    "usage: ferrosim run [SCENARIO] [--json FILE] [--html FILE] [--irps] [--quiet]\n"
    "       ferrosim check SCENARIO\n"
    "       ferrosim graph SCENARIO [--at STEP|LABEL] -o FILE\n"
    "       ferrosim lspci SCENARIO [--at LABEL] [-- LSPCI-OPTIONS]\n"
    "       ferrosim import DUMP | --sysfs [DIR]  [-o SCENARIO]\n"
    "       ferrosim resources MODULE [--decode]\n"
    "       ferrosim --help | COMMAND --help | --version\n"
    "\n"
    "  run        play a scenario (none: the built-in one) and print its timeline\n"
    "  check      validate a scenario without playing it\n"
    "  graph      draw the device tree and the PCI hierarchy (.svg, .png or .dot)\n"
    "  lspci      run lspci on the machine's configuration spaces\n"
    "  import     write a scenario of a real machine: an lspci -xxx dump or /sys/bus/pci\n"
    "  resources  print a module's resources (ferrofilt, ferronote, ferrowatch) in hex\n"
    "\n"
    "SCENARIO may be - for standard input.\n";

const char kRunUsage[] =
    "usage: ferrosim run [SCENARIO] [--json FILE] [--html FILE] [--irps] [--quiet]\n"
    "\n"
    "  SCENARIO     a YAML scenario file ('-': standard input); without it the built-in\n"
    "               scenario is played\n"
    "  --json FILE  write the JSON report to FILE ('-': standard output, and the timeline goes\n"
    "               to standard error)\n"
    "  --html FILE  write the run as one self-contained page: the steps and their records, the\n"
    "               machine's picture at each snapshot, the configuration spaces, the pop-ups\n"
    "               ('-': standard output, and the timeline goes to standard error)\n"
    "  --irps       add the IRP trace to the timeline and the report\n"
    "  --quiet      print only problems and the summary\n"
    "\n"
    "Exit status: 0 the scenario ran, 1 it ended in a bug check, 2 the scenario or the command\n"
    "line is wrong.\n";

namespace {

ParsedCommandLine Error(std::string message) { return CommandLineError(std::move(message)); }

ParsedCommandLine ParseRun(const std::vector<std::string>& args) {
  RunCommand run;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return {HelpCommand{kRunUsage}, {}};
    if (arg == "--irps") {
      run.irps = true;
    } else if (arg == "--quiet") {
      run.quiet = true;
    } else if (arg == "--json") {
      if (i + 1 >= args.size()) return Error("run: --json needs a file name (or - for standard output)");
      run.json = args[++i];
    } else if (arg == "--html") {
      if (i + 1 >= args.size()) return Error("run: --html needs a file name");
      run.html = args[++i];
    } else if (arg.rfind("--json=", 0) == 0) {
      run.json = arg.substr(7);
      if (run.json->empty()) return Error("run: --json needs a file name (or - for standard output)");
    } else if (arg.rfind("--html=", 0) == 0) {
      run.html = arg.substr(7);
      if (run.html->empty()) return Error("run: --html needs a file name");
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Error(NotAnOptionOf("run", arg));
    } else if (run.scenario) {
      return Error("run: more than one scenario given ('" + *run.scenario + "' and '" + arg + "')");
    } else {
      run.scenario = arg;
    }
  }
  if (run.json && run.html && *run.json == "-" && *run.html == "-") {
    return Error("run: --json and --html cannot both go to standard output (-)");
  }
  return {run, {}};
}

}  // namespace

ParsedCommandLine CommandLineError(std::string message) {
  ParsedCommandLine parsed;
  parsed.errors.push_back("ferrosim: " + std::move(message));
  return parsed;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return Error("no command given\n" + std::string(kUsage));
  const std::string& verb = args[0];
  if (verb == "--help" || verb == "-h" || verb == "help") return {HelpCommand{kUsage}, {}};
  if (verb == "--version") return {VersionCommand{}, {}};
  if (verb == "run") return ParseRun(args);
  if (IsToolCommand(verb)) return ParseToolCommand(args);
  if (verb == "check" || verb == "resources") {
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) return {HelpCommand{kUsage}, {}};
    std::vector<std::string> operands;
    bool decode = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (verb == "resources" && arg == "--decode") {
        decode = true;
      } else if (arg.size() > 1 && arg[0] == '-') {
        return Error(NotAnOptionOf(verb, arg));
      } else {
        operands.push_back(arg);
      }
    }
    if (operands.size() != 1 || operands[0].empty()) {
      return Error(verb + ": needs exactly one " + (verb == "check" ? "SCENARIO" : "MODULE"));
    }
    if (verb == "check") return {CheckCommand{operands[0]}, {}};
    return {ResourcesCommand{operands[0], decode}, {}};
  }
  return Error("unknown command '" + verb + "'\n" + std::string(kUsage));
}

}  // namespace ferro::sim
