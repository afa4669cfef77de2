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
  bool irps = false;
  bool quiet = false;
};
struct CheckCommand {
  std::string scenario;
};
struct ResourcesCommand {
  std::string module;
};
struct HelpCommand {
  std::string text;
};
struct VersionCommand {};

using Command = std::variant<RunCommand, CheckCommand, ResourcesCommand, HelpCommand, VersionCommand>;

struct ParsedCommandLine {
  std::optional<Command> command;
  std::vector<std::string> errors;  // one line each, for standard error; exit status 2
};

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

extern const char kUsage[];
extern const char kRunUsage[];

}  // namespace ferro::sim
