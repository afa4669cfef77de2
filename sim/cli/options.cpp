#include "options.h"

namespace ferro::sim {

const char kUsage[] =
    "usage: ferrosim run [SCENARIO] [--json FILE] [--irps] [--quiet]\n"
    "       ferrosim check SCENARIO\n"
    "       ferrosim resources MODULE\n"
    "       ferrosim --help | run --help | --version\n"
    "\n"
    "  run        play a scenario (none: the built-in one) and print its timeline\n"
    "  check      validate a scenario without playing it\n"
    "  resources  print a module's resources (ferrofilt, ferronote, ferrowatch) in hex\n";

const char kRunUsage[] =
    "usage: ferrosim run [SCENARIO] [--json FILE] [--irps] [--quiet]\n"
    "\n"
    "  SCENARIO     a YAML scenario file; without it the built-in scenario is played\n"
    "  --json FILE  write the JSON report to FILE ('-': standard output, and the timeline goes\n"
    "               to standard error)\n"
    "  --irps       add the IRP trace to the timeline and the report\n"
    "  --quiet      print only problems and the summary\n"
    "\n"
    "Exit status: 0 the scenario ran, 1 it ended in a bug check, 2 the scenario or the command\n"
    "line is wrong.\n";

namespace {

ParsedCommandLine Error(std::string message) {
  ParsedCommandLine parsed;
  parsed.errors.push_back("ferrosim: " + std::move(message));
  return parsed;
}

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
    } else if (arg.rfind("--json=", 0) == 0) {
      run.json = arg.substr(7);
      if (run.json->empty()) return Error("run: --json needs a file name (or - for standard output)");
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Error("run: unknown option '" + arg + "'");
    } else if (run.scenario) {
      return Error("run: more than one scenario given ('" + *run.scenario + "' and '" + arg + "')");
    } else {
      run.scenario = arg;
    }
  }
  return {run, {}};
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return Error("no command given\n" + std::string(kUsage));
  const std::string& verb = args[0];
  if (verb == "--help" || verb == "-h" || verb == "help") return {HelpCommand{kUsage}, {}};
  if (verb == "--version") return {VersionCommand{}, {}};
  if (verb == "run") return ParseRun(args);
  if (verb == "check" || verb == "resources") {
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) return {HelpCommand{kUsage}, {}};
    if (args.size() != 2 || args[1].empty() || (args[1][0] == '-' && args[1] != "-")) {
      return Error(verb + ": needs exactly one " + (verb == "check" ? "SCENARIO" : "MODULE"));
    }
    if (verb == "check") return {CheckCommand{args[1]}, {}};
    return {ResourcesCommand{args[1]}, {}};
  }
  return Error("unknown command '" + verb + "'\n" + std::string(kUsage));
}

}  // namespace ferro::sim
