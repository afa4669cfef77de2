// The command line: every form ferrosim takes, and the errors it gives for the rest.
#include "cli/options.h"

#include <gtest/gtest.h>

namespace ferro::sim {
namespace {

// The braces pick the vector's range constructor: an iterator here points to a const char* and
// cannot turn into a std::string, so the pair is not taken for two elements.
std::vector<std::string> Words(std::initializer_list<const char*> words) {
  return {words.begin(), words.end()};
}

TEST(OptionsTest, RunTakesAScenarioAndItsOptionsInAnyOrder) {
  // The lone - is the value of --json, not a second scenario, so a.yaml stays the only positional
  // word.
  auto parsed = ParseCommandLine(Words({"run", "--irps", "a.yaml", "--json", "-", "--quiet"}));
  ASSERT_TRUE(parsed.command);
  // The reference points into parsed, which has to outlive it; std::get throws if the words parsed
  // as another command.
  const auto& run = std::get<RunCommand>(*parsed.command);
  EXPECT_EQ(run.scenario, "a.yaml");
  EXPECT_EQ(run.json, "-");
  EXPECT_TRUE(run.irps);
  EXPECT_TRUE(run.quiet);

  auto builtin = ParseCommandLine(Words({"run"}));
  ASSERT_TRUE(builtin.command);
  // For run the scenario may be left out and the field stays unset, while check and lspci refuse
  // to go without one.
  EXPECT_FALSE(std::get<RunCommand>(*builtin.command).scenario);
}

TEST(OptionsTest, RunFiltersTheTimelineByKindAndFunction) {
  auto parsed = ParseCommandLine(Words({"run", "--only", "cfg,log", "--only", "pnp", "--only", "cfg",
                                        "--device", "01:1E.7"}));
  ASSERT_TRUE(parsed.command) << (parsed.errors.empty() ? "" : parsed.errors[0]);
  const auto& run = std::get<RunCommand>(*parsed.command);
  // Repeated --only options add up, each split at its commas, and the second cfg is dropped:
  // cfg,log then pnp then cfg gives three kinds.
  EXPECT_EQ(run.only, (std::vector<std::string>{"cfg", "log", "pnp"}));
  // The hex digits come back in lower case, 1E as 1e.
  EXPECT_EQ(run.device, "01:1e.7");
}

TEST(OptionsTest, OtherCommands) {
  EXPECT_EQ(std::get<CheckCommand>(*ParseCommandLine(Words({"check", "s.yaml"})).command).scenario,
            "s.yaml");
  EXPECT_EQ(std::get<ResourcesCommand>(*ParseCommandLine(Words({"resources", "ferrofilt"})).command)
                .module,
            "ferrofilt");
  EXPECT_TRUE(std::holds_alternative<VersionCommand>(*ParseCommandLine(Words({"--version"})).command));
  EXPECT_TRUE(std::holds_alternative<HelpCommand>(*ParseCommandLine(Words({"--help"})).command));
  auto decode = ParseCommandLine(Words({"resources", "--decode", "ferronote"}));
  EXPECT_TRUE(std::get<ResourcesCommand>(*decode.command).decode);
  EXPECT_EQ(std::get<CheckCommand>(*ParseCommandLine(Words({"check", "-"})).command).scenario, "-");

  // What follows -- is lspci's, even what looks like ferrosim's own.
  auto lspci = ParseCommandLine(Words({"lspci", "s.yaml", "--at", "after", "--", "-vv", "--at", "x"}));
  // The text after << is evaluated only when the assertion fails, so errors[0] is not read after a
  // successful parse, when the list may be empty.
  ASSERT_TRUE(lspci.command) << lspci.errors[0];
  // Had the parser read on past --, the second --at would have made this x.
  EXPECT_EQ(std::get<LspciCommand>(*lspci.command).at, "after");
  EXPECT_EQ(std::get<LspciCommand>(*lspci.command).lspci_args, Words({"-vv", "--at", "x"}));
  auto graph = ParseCommandLine(Words({"graph", "-o", "m.svg", "s.yaml", "--at", "2"}));
  ASSERT_TRUE(graph.command) << graph.errors[0];
  EXPECT_EQ(std::get<GraphCommand>(*graph.command).output, "m.svg");
  // The value of --at is kept as text, since it can be a number or a word such as after.
  EXPECT_EQ(std::get<GraphCommand>(*graph.command).at, "2");
  auto sysfs = ParseCommandLine(Words({"import", "--sysfs", "-o", "here.yaml"}));
  ASSERT_TRUE(sysfs.command) << sysfs.errors[0];
  // Given no directory, --sysfs falls back to this one, and the -o behind it is still read as an
  // option.
  EXPECT_EQ(std::get<ImportCommand>(*sysfs.command).sysfs, "/sys/bus/pci/devices");
  EXPECT_FALSE(std::get<ImportCommand>(*sysfs.command).dump);
  auto html = ParseCommandLine(Words({"run", "--html", "page.html"}));
  EXPECT_EQ(std::get<RunCommand>(*html.command).html, "page.html");

  auto run_help = ParseCommandLine(Words({"run", "--help"}));
  // Asking for help after a command's name yields a HelpCommand with that command's usage, not a
  // RunCommand.
  EXPECT_EQ(std::get<HelpCommand>(*run_help.command).text, kRunUsage);
}

TEST(OptionsTest, MistakesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The --device rows each break one rule: 1:3.0 lacks the two-digit fields, 20 is hex for 32
  // where devices end at 1f, function 8 is past 7, and g is no hex digit.
  const Case cases[] = {
      {{}, "ferrosim: no command given"},
      {{"play"}, "ferrosim: unknown command 'play'"},
      {{"run", "--json"}, "ferrosim: run: --json needs a file name"},
      {{"run", "--fast"}, "ferrosim: run: unknown option '--fast'"},
      {{"run", "--at", "3"}, "ferrosim: run: does not take --at (graph and lspci do)"},
      {{"run", "--html"}, "ferrosim: run: --html needs a file name"},
      {{"check", "a.yaml", "--json", "r.json"}, "ferrosim: check: does not take --json (run and faults do)"},
      {{"check", "a.yaml", "--decode"}, "ferrosim: check: does not take --decode (resources does)"},
      {{"resources", "ferrofilt", "--quiet"}, "ferrosim: resources: does not take --quiet (run does)"},
      {{"import", "--html=x"}, "ferrosim: import: does not take --html (run does)"},
      {{"graph", "a.yaml", "-o"}, "ferrosim: graph: -o needs a file name"},
      {{"lspci"}, "ferrosim: lspci: needs a SCENARIO"},
      {{"run", "a.yaml", "b.yaml"}, "ferrosim: run: more than one scenario given ('a.yaml' and 'b.yaml')"},
      {{"check"}, "ferrosim: check: needs exactly one SCENARIO"},
      {{"run", "--only"}, "ferrosim: run: --only needs a line kind"},
      {{"run", "--only", "cfg,,log"}, "ferrosim: run: --only: no line kind '' (the kinds are dbg, break,"},
      {{"run", "--only", "config"}, "ferrosim: run: --only: no line kind 'config'"},
      {{"run", "--device"}, "ferrosim: run: --device needs a PCI function as BB:DD.F"},
      {{"run", "--device", "1:3.0"}, "ferrosim: run: --device: '1:3.0' is not a PCI function"},
      {{"run", "--device", "01:20.0"}, "ferrosim: run: --device: '01:20.0' is not a PCI function"},
      {{"run", "--device", "01:03.8"}, "ferrosim: run: --device: '01:03.8' is not a PCI function"},
      {{"run", "--device", "0g:03.0"}, "ferrosim: run: --device: '0g:03.0' is not a PCI function"},
      {{"resources", "a", "b"}, "ferrosim: resources: needs exactly one MODULE"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseCommandLine(c.args);
    EXPECT_FALSE(parsed.command);
    // One mistake gives exactly one error, with no follow-on messages. A failure here leaves the
    // whole test, so the rows after it are not tried.
    ASSERT_EQ(parsed.errors.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so message is a prefix: the
    // row for cfg,,log stops partway through the list of kinds.
    EXPECT_EQ(parsed.errors[0].rfind(c.message, 0), 0u) << parsed.errors[0];
  }
}

}  // namespace
}  // namespace ferro::sim
