// The ferrosim command line.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ferro::sim {

struct RunCommand {
  std::optional<std::string> scenario;  // none: the built-in scenario
  std::optional<std::string> json;      // "-" for standard output
  std::optional<std::string> html;      // the self-contained page
  bool irps = false;
  bool quiet = false;
  std::vector<std::string> only;        // --only KIND[,KIND]: the timeline's lines of these kinds
  std::optional<std::string> device;    // --device BDF: the lines that name this function
};
struct CheckCommand {
  std::string scenario;
};
struct ResourcesCommand {
  std::string module;
  bool decode = false;  // the message table's entries and the strings, not the bytes
};
// The machine drawn after a step (a number) or at a snapshot (its label); at the end without.
struct GraphCommand {
  std::string scenario;
  std::optional<std::string> at;
  std::string output;  // .svg, .png or .dot
};
// The real lspci on the machine's configuration spaces, after the run or at a snapshot.
struct LspciCommand {
  std::string scenario;
  std::optional<std::string> at;
  std::vector<std::string> lspci_args;
};
// A scenario from an `lspci -xxx` dump or from a sysfs PCI device directory.
struct ImportCommand {
  std::optional<std::string> dump;
  std::optional<std::string> sysfs;
  std::optional<std::string> output;  // standard output without
};
// Every failure point the deliverables reach in a scenario, each failed in a run of its own.
struct FaultsCommand {
  std::optional<std::string> scenario;  // none: the built-in scenario
  std::optional<std::string> json;      // "-" for standard output
  unsigned jobs = 0;                    // 0: one per core
  unsigned timeout_seconds = 30;        // for each run
};
struct HelpCommand {
  std::string text;
};
struct VersionCommand {};

using Command = std::variant<RunCommand, CheckCommand, ResourcesCommand, GraphCommand, LspciCommand,
                             ImportCommand, FaultsCommand, HelpCommand, VersionCommand>;

struct ParsedCommandLine {
  std::optional<Command> command;
  std::vector<std::string> errors;  // one line each, for standard error; exit status 2
};

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);
// The commands whose options are parsed in tool_options.cpp; args[0] is the command's name.
ParsedCommandLine ParseToolCommand(const std::vector<std::string>& args);
bool IsToolCommand(const std::string& verb);
// "ferrosim: VERB: ..." for a mistake on the command line.
ParsedCommandLine CommandLineError(std::string message);
// The message for an option a command does not take: it names the commands that do.
std::string NotAnOptionOf(const std::string& verb, const std::string& option);

extern const char kUsage[];
extern const char kRunUsage[];
extern const char kGraphUsage[];
extern const char kLspciUsage[];
extern const char kImportUsage[];
extern const char kFaultsUsage[];

}  // namespace ferro::sim
