// The options of the commands that look at a machine from outside the run: graph, lspci,
// import and faults; and the one message for an option given to a command that does not take it.
#include <array>
#include <string_view>

#include "options.h"

namespace ferro::sim {

const char kGraphUsage[] =
    "usage: ferrosim graph SCENARIO [--at STEP|LABEL] -o FILE\n"
    "\n"
    "  Draws the device tree with each stack and the PCI hierarchy with its bus numbers and\n"
    "  windows, with Graphviz's dot. FILE ends in .svg, .png or .dot (the graph's source).\n"
    "  --at STEP   the machine as that step left it (0 is the first event)\n"
    "  --at LABEL  the machine at the snapshot of that label\n"
    "  Without --at, the machine at the end of the run.\n";

const char kLspciUsage[] =
    "usage: ferrosim lspci SCENARIO [--at LABEL] [-- LSPCI-OPTIONS]\n"
    "\n"
    "  Plays the scenario and runs lspci on the machine's configuration spaces (lspci -F),\n"
    "  at the end of the run or at the snapshot of that label. What follows -- goes to lspci\n"
    "  as it is (for example: -- -vv -nn).\n";

const char kImportUsage[] =
    "usage: ferrosim import DUMP [-o SCENARIO]\n"
    "       ferrosim import --sysfs [DIR] [-o SCENARIO]\n"
    "\n"
    "  Writes a scenario of a machine as found: its buses, bridges with their numbers and\n"
    "  windows, functions with their identifiers, Command and BARs.\n"
    "  DUMP          the output of lspci -xxx (with -vv as well, its BAR sizes are taken)\n"
    "  --sysfs [DIR] this machine's devices (DIR: /sys/bus/pci/devices); the resource files\n"
    "                give the BAR sizes a dump cannot\n"
    "  -o SCENARIO   where to write it (standard output without)\n";

// The defaults named in this text are the initial values of jobs and timeout_seconds in
// FaultsCommand, and must be changed together with them.
const char kFaultsUsage[] =
    "usage: ferrosim faults [SCENARIO] [--json FILE] [--jobs N] [--timeout SECONDS]\n"
    "\n"
    "  Plays the scenario (none: the built-in one) as written, then once for every call the\n"
    "  deliverables made in it that can fail (each pool allocation, device creation,\n"
    "  attachment, IRP allocation, error-log entry, interface query, configuration access,\n"
    "  symbolic link, ACPI interface query and registration, Win32 call), with that one call\n"
    "  failed, several runs at a time, and prints how each ended: clean, degraded (a device\n"
    "  shows the failure), pool left behind, a device in an unexpected state, a verifier\n"
    "  finding, a bug check, a crash or a hang.\n"
    "  --json FILE        the same as data ('-': standard output)\n"
    "  --jobs N           runs at a time (default: one per core)\n"
    "  --timeout SECONDS  a run that takes longer is a hang (default 30)\n"
    "\n"
    "Exit status: 0 every point ended clean, degraded or not reached, 1 some did not, 2 the\n"
    "scenario or the command line is wrong.\n";

namespace {

// One row for each command, used only to word NotAnOptionOf's message. The parsers do not read it,
// so adding an option here does not make a command accept it.
struct CommandOptions {
  std::string_view verb;
  // A row with fewer than four options leaves empty views at its end, which the lookup skips. A
  // fifth option needs a larger array.
  std::array<std::string_view, 4> options;  // unused places empty
};

constexpr CommandOptions kOptions[] = {
    {"run", {"--json", "--html", "--irps", "--quiet"}},
    {"graph", {"--at", "-o"}},
    {"lspci", {"--at"}},
    {"import", {"--sysfs", "-o"}},
    {"resources", {"--decode"}},
    {"faults", {"--json", "--jobs", "--timeout"}},
};

// Reads the value of the option at args[i], moving i onto it.
std::optional<std::string> Value(const std::vector<std::string>& args, std::size_t& i) {
  // An empty value counts as a missing one, and i moves only when a value is returned. The value
  // is not tested for a leading dash, so "--json -" works.
  if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
  return args[++i];
}

// A lone "-" is not an option, so it stays an operand.
bool IsOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// The text after --at is kept as given; whether it is a step or a label is not decided here, and
// neither is the output file's ending checked. What is missing is reported only after the loop,
// since the order of the words is free.
ParsedCommandLine ParseGraph(const std::vector<std::string>& args) {
  GraphCommand graph;
  std::optional<std::string> scenario;
  // GraphCommand holds the output as a plain string, so this flag records that -o was given.
  bool has_output = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return {HelpCommand{kGraphUsage}, {}};
    if (arg == "--at") {
      graph.at = Value(args, i);
      if (!graph.at) return CommandLineError("graph: --at needs a step number or a snapshot's label");
    } else if (arg == "-o") {
      auto output = Value(args, i);
      if (!output) return CommandLineError("graph: -o needs a file name (.svg, .png or .dot)");
      graph.output = *output;
      has_output = true;
    } else if (IsOption(arg)) {
      return CommandLineError(NotAnOptionOf("graph", arg));
    } else if (scenario) {
      return CommandLineError("graph: more than one scenario given ('" + *scenario + "' and '" + arg + "')");
    } else {
      scenario = arg;
    }
  }
  if (!scenario) return CommandLineError("graph: needs a SCENARIO");
  if (!has_output) return CommandLineError("graph: needs -o FILE (.svg, .png or .dot)");
  graph.scenario = *scenario;
  return {graph, {}};
}

ParsedCommandLine ParseLspci(const std::vector<std::string>& args) {
  LspciCommand lspci;
  std::optional<std::string> scenario;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested before everything else, so that a --help after the separator goes to lspci. In "lspci
    // s -- -vv -nn" the separator is at index 2 and the list is copied from index 3: "-vv" and
    // "-nn". With nothing after it the list is empty.
    if (arg == "--") {
      lspci.lspci_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--help" || arg == "-h") return {HelpCommand{kLspciUsage}, {}};
    if (arg == "--at") {
      lspci.at = Value(args, i);
      if (!lspci.at) return CommandLineError("lspci: --at needs a snapshot's label");
    } else if (IsOption(arg)) {
      std::string message = NotAnOptionOf("lspci", arg);
      // The hint is for someone who typed an lspci option, such as -vv, without the separator
      // before it.
      return CommandLineError(message + " (lspci's own options go after --)");
    } else if (scenario) {
      return CommandLineError("lspci: more than one scenario given ('" + *scenario + "' and '" + arg + "')");
    } else {
      scenario = arg;
    }
  }
  // Leaving the loop at the separator also leads here, so "lspci -- -vv" is refused for want of a
  // scenario.
  if (!scenario) return CommandLineError("lspci: needs a SCENARIO");
  lspci.scenario = *scenario;
  return {lspci, {}};
}

// The one operand is held in dump until all words are read, because a --sysfs before or after it
// changes its meaning: "import --sysfs DIR" and "import DIR --sysfs" give the same command.
ParsedCommandLine ParseImport(const std::vector<std::string>& args) {
  ImportCommand import;
  bool sysfs = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return {HelpCommand{kImportUsage}, {}};
    if (arg == "--sysfs") {
      // Only a flag is set; a directory that follows is read as an ordinary operand on the next
      // turn.
      sysfs = true;
    } else if (arg == "-o") {
      import.output = Value(args, i);
      if (!import.output) return CommandLineError("import: -o needs a file name");
    } else if (IsOption(arg)) {
      return CommandLineError(NotAnOptionOf("import", arg));
    } else if (import.dump) {
      return CommandLineError("import: more than one input given ('" + *import.dump + "' and '" + arg + "')");
    } else {
      import.dump = arg;
    }
  }
  // On success exactly one of sysfs and dump is set. The operand has to be copied to sysfs before
  // dump is cleared, or the directory would be lost.
  if (sysfs) {
    // With --sysfs the operand, when there is one, is the directory to read.
    import.sysfs = import.dump.value_or("/sys/bus/pci/devices");
    import.dump.reset();
  } else if (!import.dump) {
    return CommandLineError("import: needs a DUMP (the output of lspci -xxx) or --sysfs");
  }
  return {import, {}};
}

// Reads a decimal number within the two limits, both included. Anything else gives no value, and
// the caller words the message.
std::optional<unsigned> Count(const std::string& text, unsigned lowest, unsigned highest) {
  // Six digits at most keep stoul from overflowing or throwing, and the digit test refuses the
  // signs and leading spaces that stoul would accept. Leading zeros count towards the six, so
  // "0000010" is refused. A limit above 999999 would need a longer text allowed here.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(text);
  if (value < lowest || value > highest) return std::nullopt;
  return static_cast<unsigned>(value);
}

ParsedCommandLine ParseFaults(const std::vector<std::string>& args) {
  FaultsCommand faults;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return {HelpCommand{kFaultsUsage}, {}};
    if (arg == "--json") {
      faults.json = Value(args, i);
      if (!faults.json) return CommandLineError("faults: --json needs a file name ('-': standard output)");
    } else if (arg == "--jobs" || arg == "--timeout") {
      // The two options differ only in their upper limit and in the field they set, so one branch
      // serves both.
      const bool jobs = arg == "--jobs";
      auto value = Value(args, i);
      // The lowest value is 1, so the 0 that means one run per core is reached only by leaving
      // --jobs out.
      auto number = value ? Count(*value, 1, jobs ? 1024 : 86400) : std::nullopt;
      if (!number) {
        // A missing value and a bad one share this message, and the text typed is added only when
        // there was one. "--jobs 2048" gives "faults: --jobs needs a number from 1 to 1024, got
        // '2048'".
        return CommandLineError("faults: " + arg + " needs a number from 1 to " + (jobs ? "1024" : "86400") +
                                (value ? ", got '" + *value + "'" : std::string()));
      }
      (jobs ? faults.jobs : faults.timeout_seconds) = *number;
    } else if (arg != "-" && IsOption(arg)) {
      return CommandLineError(NotAnOptionOf("faults", arg));
    } else if (faults.scenario) {
      return CommandLineError("faults: more than one scenario given ('" + *faults.scenario + "' and '" + arg + "')");
    } else {
      faults.scenario = arg;
    }
  }
  // No scenario is a valid result here, unlike for graph and lspci: the built-in one is then
  // played.
  return {faults, {}};
}

}  // namespace

// This list must agree with the branches of ParseToolCommand, because ParseCommandLine sends a
// word there only if it is named here.
bool IsToolCommand(const std::string& verb) {
  return verb == "graph" || verb == "lspci" || verb == "import" || verb == "faults";
}

// args must not be empty. Import is the fallback, so a command added to IsToolCommand without a
// branch here would be parsed as an import.
ParsedCommandLine ParseToolCommand(const std::vector<std::string>& args) {
  if (args[0] == "graph") return ParseGraph(args);
  if (args[0] == "lspci") return ParseLspci(args);
  if (args[0] == "faults") return ParseFaults(args);
  return ParseImport(args);
}

std::string NotAnOptionOf(const std::string& verb, const std::string& option) {
  // Any "=value" is cut off for the lookup, so "--json=x" is found as "--json". Without an equals
  // sign find returns npos and substr keeps the whole text. The view points into option, which
  // outlives it.
  const std::string_view name = std::string_view(option).substr(0, option.find('='));
  std::vector<std::string> takers;
  for (const CommandOptions& command : kOptions) {
    for (std::string_view each : command.options) {
      // The command that refused the option is left out, so the message names only other commands.
      if (!each.empty() && each == name && command.verb != verb) takers.emplace_back(command.verb);
    }
  }
  // An option that no other row lists is shown in full, with its value.
  if (takers.empty()) return verb + ": unknown option '" + option + "'";
  std::string who = takers[0];
  // Names are joined with commas, and with "and" before the last. For check and --json the takers
  // are run and faults, which gives "check: does not take --json (run and faults do)".
  for (std::size_t i = 1; i < takers.size(); ++i) who += (i + 1 == takers.size() ? " and " : ", ") + takers[i];
  return verb + ": does not take " + std::string(name) + " (" + who + (takers.size() == 1 ? " does)" : " do)");
}

}  // namespace ferro::sim
