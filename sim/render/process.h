// Running another program (Graphviz's dot, lspci) with its arguments as an argv: no shell
// ever sees them, so nothing in a scenario or a file name can turn into a command.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ferro::sim {

struct ProcessResult {
  bool started = false;  // false: the program could not be run (error says why)
  int exit_status = -1;  // the exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
  std::string error;
};

// Runs argv[0] (looked up on PATH) with `input` on its standard input and waits for it.
ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

// Runs it with the caller's standard output and error; gives its exit status (127 when it
// could not be run, with the reason on standard error).
int RunProgramInline(const std::vector<std::string>& argv);

}  // namespace ferro::sim
