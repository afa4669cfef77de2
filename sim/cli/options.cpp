/*
 * Turns the words after the program's name into one command value or an error text, without
 * opening a file or running anything. ParseCommandLine picks the parser by the first word: run has
 * its own here, the tool commands go to ParseToolCommand, and check and resources share one loop.
 * Mistakes come back as values with the command left empty, and the first one found ends the
 * parse. Options are read from left to right, so a help option counts only if no mistake comes
 * before it.
 */
#include "options.h"

#include <algorithm>
#include <cctype>

#include "report/report.h"

namespace ferro::sim {

const char kUsage[] =
    "usage: ferrosim run [SCENARIO] [--json FILE] [--html FILE] [--irps] [--quiet]\n"
    "                    [--only KIND[,KIND...]] [--device BDF]\n"
    "       ferrosim check SCENARIO\n"
    "       ferrosim graph SCENARIO [--at STEP|LABEL] -o FILE\n"
    "       ferrosim lspci SCENARIO [--at LABEL] [-- LSPCI-OPTIONS]\n"
    "       ferrosim import DUMP | --sysfs [DIR]  [-o SCENARIO]\n"
    "       ferrosim faults [SCENARIO] [--json FILE] [--jobs N] [--timeout SECONDS]\n"
    "       ferrosim resources MODULE [--decode]\n"
    "       ferrosim --help | COMMAND --help | --version\n"
    "\n"
    "  run        play a scenario (none: the built-in one) and print its timeline\n"
    "  check      validate a scenario without playing it\n"
    "  graph      draw the device tree and the PCI hierarchy (.svg, .png or .dot)\n"
    "  lspci      run lspci on the machine's configuration spaces\n"
    "  import     write a scenario of a real machine: an lspci -xxx dump or /sys/bus/pci\n"
    "  faults     fail each call the deliverables make in a scenario in turn, a run for each\n"
    "  resources  print a module's resources (ferrofilt, ferronote, ferrowatch) in hex\n"
    "\n"
    "SCENARIO may be - for standard input.\n";

const char kRunUsage[] =
    "usage: ferrosim run [SCENARIO] [--json FILE] [--html FILE] [--irps] [--quiet]\n"
    "                    [--only KIND[,KIND...]] [--device BDF]\n"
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
    "  --only KIND  print only the timeline's lines of these kinds (cfg, log, pnp, irp, ...;\n"
    "               a comma-separated list, or the option given again)\n"
    "  --device BDF print only the lines that name this PCI function (BB:DD.F, as 01:03.0)\n"
    "\n"
    "The timeline is UTF-8 when the locale (LC_ALL, LC_CTYPE, LANG) says so, ASCII otherwise.\n"
    "\n"
    "Exit status: 0 the scenario ran, 1 it ended in a bug check, 2 the scenario or the command\n"
    "line is wrong.\n";

namespace {

ParsedCommandLine Error(std::string message) { return CommandLineError(std::move(message)); }

// "01:03.0" in lowercase, or nothing when the text is not a bus, device and function in hex
// with a device up to 1f and a function up to 7.
std::optional<std::string> ParseBdf(const std::string& text) {
  // The length test comes first, which makes every fixed index below valid. "01:03.0" has 7
  // characters, with the colon at 2 and the dot at 5; a form with a domain, such as
  // "0000:01:03.0", is refused here.
  if (text.size() != 7 || text[2] != ':' || text[5] != '.') return std::nullopt;
  std::string bdf;
  for (char c : text) bdf += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // These are the digit positions; 2 and 5 hold the separators checked above.
  for (std::size_t i : {0, 1, 3, 4, 6}) {
    if (!std::isxdigit(static_cast<unsigned char>(bdf[i]))) return std::nullopt;
  }
  // Two hex digits could reach ff, but a device number has five bits: "1f" is 31 and passes, "20"
  // is 32 and does not. The function is compared as a character, which works because 'a' to 'f'
  // sort after '7'.
  if (std::stoul(bdf.substr(3, 2), nullptr, 16) > 0x1f || bdf[6] > '7') return std::nullopt;
  return bdf;
}

// The kinds of --only KIND[,KIND...], each checked against the timeline's kinds.
std::optional<std::string> AddKinds(const std::string& list, std::vector<std::string>& kinds) {
  std::size_t start = 0;
  // The bound includes list.size(), so an empty list or a trailing comma yields an empty kind that
  // is looked up like the others. For "cfg,log" the first comma is at 3; the second search finds
  // none, is held to the length 7, and start becomes 8, which ends the loop.
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string kind = list.substr(start, comma - start);
    const auto& known = TimelineKinds();
    if (std::find(known.begin(), known.end(), kind) == known.end()) {
      std::string names;
      for (const std::string& name : known) names += (names.empty() ? "" : ", ") + name;
      return "run: --only: no line kind '" + kind + "' (the kinds are " + names + ")";
    }
    // The caller's list is added to, so a repeated --only extends it, and a kind named twice is
    // kept once.
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    start = comma + 1;
  }
  return std::nullopt;
}

// Parsing starts at index 1 because args[0] is the command word. Options and the scenario may come
// in any order, and a later --json, --html or --device replaces an earlier one.
ParsedCommandLine ParseRun(const std::vector<std::string>& args) {
  RunCommand run;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return {HelpCommand{kRunUsage}, {}};
    if (arg == "--irps") {
      run.irps = true;
    } else if (arg == "--quiet") {
      run.quiet = true;
    } else if (arg == "--only") {
      if (i + 1 >= args.size()) return Error("run: --only needs a line kind (cfg, log, pnp, ...)");
      // The increment steps over the value, so the loop does not read it again as an option or a
      // scenario.
      if (auto error = AddKinds(args[++i], run.only)) return Error(*error);
    } else if (arg == "--device") {
      if (i + 1 >= args.size()) return Error("run: --device needs a PCI function as BB:DD.F");
      // The lowercase form is stored, so "0A:1F.0" becomes "0a:1f.0".
      run.device = ParseBdf(args[++i]);
      if (!run.device) {
        return Error("run: --device: '" + args[i] + "' is not a PCI function as BB:DD.F (bus and device in hex, "
                     "device up to 1f, function 0 to 7)");
      }
    } else if (arg == "--json") {
      if (i + 1 >= args.size()) return Error("run: --json needs a file name (or - for standard output)");
      // The value is taken whatever it looks like, which lets "-" through as standard output.
      run.json = args[++i];
    } else if (arg == "--html") {
      if (i + 1 >= args.size()) return Error("run: --html needs a file name");
      run.html = args[++i];
    } else if (arg.rfind("--json=", 0) == 0) {
      // rfind from position 0 matches a prefix only, and 7 is the length of "--json=". With
      // nothing after the equals sign the name is empty and is refused.
      run.json = arg.substr(7);
      if (run.json->empty()) return Error("run: --json needs a file name (or - for standard output)");
    } else if (arg.rfind("--html=", 0) == 0) {
      run.html = arg.substr(7);
      if (run.html->empty()) return Error("run: --html needs a file name");
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      // This test must follow all the known options. A lone "-" is let past it and becomes the
      // scenario, meaning standard input.
      return Error(NotAnOptionOf("run", arg));
    } else if (run.scenario) {
      return Error("run: more than one scenario given ('" + *run.scenario + "' and '" + arg + "')");
    } else {
      run.scenario = arg;
    }
  }
  // Checked after the loop because the two options can come in either order. Two documents written
  // to one stream could not be told apart.
  if (run.json && run.html && *run.json == "-" && *run.html == "-") {
    return Error("run: --json and --html cannot both go to standard output (-)");
  }
  return {run, {}};
}

}  // namespace

// The program's name is put in front here, so callers pass text that begins with the command's
// name.
ParsedCommandLine CommandLineError(std::string message) {
  ParsedCommandLine parsed;
  parsed.errors.push_back("ferrosim: " + std::move(message));
  return parsed;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  // This must come before args[0] is read.
  if (args.empty()) return Error("no command given\n" + std::string(kUsage));
  const std::string& verb = args[0];
  if (verb == "--help" || verb == "-h" || verb == "help") return {HelpCommand{kUsage}, {}};
  if (verb == "--version") return {VersionCommand{}, {}};
  if (verb == "run") return ParseRun(args);
  if (IsToolCommand(verb)) return ParseToolCommand(args);
  if (verb == "check" || verb == "resources") {
    // Help is recognised here only as the sole argument; beside other words it reaches the loop
    // below and is refused as an option.
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) return {HelpCommand{kUsage}, {}};
    std::vector<std::string> operands;
    bool decode = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (verb == "resources" && arg == "--decode") {
        // --decode may stand before or after the module's name. For check it is not matched here
        // and falls to the refusal below.
        decode = true;
      } else if (arg.size() > 1 && arg[0] == '-') {
        return Error(NotAnOptionOf(verb, arg));
      } else {
        operands.push_back(arg);
      }
    }
    // No operand, two operands and an empty one all get the same message, so operands[0] exists
    // from here on.
    if (operands.size() != 1 || operands[0].empty()) {
      return Error(verb + ": needs exactly one " + (verb == "check" ? "SCENARIO" : "MODULE"));
    }
    if (verb == "check") return {CheckCommand{operands[0]}, {}};
    return {ResourcesCommand{operands[0], decode}, {}};
  }
  return Error("unknown command '" + verb + "'\n" + std::string(kUsage));
}

}  // namespace ferro::sim
