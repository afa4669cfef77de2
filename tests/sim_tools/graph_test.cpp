// `ferrosim graph`: the picture's source read back by Graphviz, what it shows at a point of
// the run, and the formats.
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace ferro::sim::testing {
namespace {

using nlohmann::json;

// Graphviz's own reading of a graph: its objects (nodes and clusters) by name.
std::map<std::string, json> ParsedBack(const std::string& dot_file) {
  Command parsed = Program({"dot", "-Tjson0", dot_file});
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  std::map<std::string, json> objects;
  if (parsed.status != 0) return objects;
  const json graph = json::parse(parsed.out);
  for (const json& object : graph["objects"]) objects[object["name"].get<std::string>()] = object;
  return objects;
}

// The label of the device node whose first line is `name`.
std::string DeviceLabel(const std::map<std::string, json>& objects, const std::string& name) {
  for (const auto& [id, object] : objects) {
    const std::string label = object.value("label", "");
    if (id.rfind("d", 0) == 0 && label.find("<b>" + name + "</b>") != std::string::npos) return label;
  }
  return "";
}

class GraphTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (!HaveProgram("dot")) GTEST_SKIP() << "Graphviz's dot is not installed (scripts/setup.sh installs it)";
    // A name with the characters dot's strings and labels must not take as their own.
    std::string text = kHotPlugScenario;
    text.replace(0, text.find('\n'), "name: 'a \"quoted\" \\ name <b>&'");
    WriteFile(dir_ / "s.yaml", text);
    scenario_ = (dir_ / "s.yaml").string();
  }
  std::string scenario_;
};

TEST_F(GraphTest, DeviceTreeAndHierarchyReadBackWithStatesStacksBusesAndWindows) {
  const std::string out = (dir_ / "end.dot").string();
  Command graph = Ferrosim({"graph", scenario_, "-o", out}, {"FERRO_PCI_IDS=" + FixturePath("pci.ids")});
  ASSERT_EQ(graph.status, 0) << graph.err;
  auto objects = ParsedBack(out);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects["cluster_devices"]["label"], "Device tree (each stack as it stands, its top first)");
  EXPECT_EQ(objects["cluster_pci"]["label"], "PCI hierarchy");

  // By state: the started adapter green, the one whose I/O does not fit red with its problem.
  const std::string nic = DeviceLabel(objects, "01:01.0");
  EXPECT_NE(nic.find("bgcolor=\"#b8e6b8\""), std::string::npos) << nic;
  EXPECT_NE(nic.find("Test Silicon &amp; Co Fast &lt;Ethernet&gt; 100"), std::string::npos) << nic;
  const std::string stuck = DeviceLabel(objects, "01:00.0");
  EXPECT_NE(stuck.find("bgcolor=\"#f4a6a6\""), std::string::npos) << stuck;
  EXPECT_NE(stuck.find("problem 12"), std::string::npos) << stuck;
  // Each stack from the top down, the filter's object marked.
  const auto top = nic.find("adapter fdo"), filter = nic.find("<b>ferrofilt filter"), pdo = nic.find("pci pdo");
  ASSERT_NE(filter, std::string::npos) << nic;
  EXPECT_TRUE(top < filter && filter < pdo) << nic;

  // The hierarchy: both buses, the bridge with its numbers and the windows it forwards.
  EXPECT_EQ(objects["bus0"]["label"], "bus 00");
  EXPECT_EQ(objects["bus1"]["label"], "bus 01");
  const std::string bridge = objects["f001e0"].value("label", "");
  EXPECT_NE(bridge.find("buses 0 / 1-1"), std::string::npos) << bridge;
  EXPECT_NE(bridge.find("I/O 0x1000-0x1fff"), std::string::npos) << bridge;
  EXPECT_NE(bridge.find("memory 0x80000000-0x800fffff"), std::string::npos) << bridge;
  EXPECT_TRUE(objects.count("f01030")) << "the card inserted during the run";
}

TEST_F(GraphTest, AtASnapshotOrAStepTheMachineIsAsItWasThen) {
  const std::string before = (dir_ / "before.dot").string(), step = (dir_ / "step.dot").string();
  ASSERT_EQ(Ferrosim({"graph", scenario_, "--at", "before", "-o", before}).status, 0);
  ASSERT_EQ(Ferrosim({"graph", scenario_, "--at", "2", "-o", step}).status, 0);
  auto at_snapshot = ParsedBack(before), after_insert = ParsedBack(step);
  EXPECT_FALSE(at_snapshot.count("f01030"));
  EXPECT_TRUE(at_snapshot.count("f01010"));
  EXPECT_TRUE(after_insert.count("f01030"));
  EXPECT_NE(ReadFile(before).find("snapshot \\\"before\\\""), std::string::npos);
}

TEST_F(GraphTest, PicturesInEachFormatAndMistakesNamed) {
  const auto svg = dir_ / "m.svg", png = dir_ / "m.png";
  ASSERT_EQ(Ferrosim({"graph", scenario_, "-o", svg.string()}).status, 0);
  ASSERT_EQ(Ferrosim({"graph", scenario_, "-o", png.string()}).status, 0);
  const std::string svg_text = ReadFile(svg);
  EXPECT_EQ(svg_text.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg_text.find("01:03.0"), std::string::npos);
  EXPECT_NE(svg_text.find("</svg>"), std::string::npos);
  EXPECT_EQ(ReadFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"graph", scenario_, "-o", (dir_ / "m.gif").string()}, "must end in .svg, .png or .dot"},
      {{"graph", scenario_, "--at", "later", "-o", svg.string()},
       "no step or snapshot \"later\" in the scenario (snapshots: before, after)"},
      {{"graph", scenario_, "--at", "4", "-o", svg.string()},
       "step 4 is out of range: the scenario has 4 events (steps 0..3)"},
      {{"graph", scenario_, "--at", "99999999999", "-o", svg.string()},
       "step 99999999999 is out of range: the scenario has 4 events (steps 0..3)"},
      {{"graph", scenario_}, "graph: needs -o FILE"},
      {{"graph", scenario_, "--json", "x", "-o", svg.string()}, "graph: does not take --json (run and faults do)"},
  };
  for (const Case& c : cases) {
    Command failed = Ferrosim(c.args);
    EXPECT_EQ(failed.status, 2) << c.message;
    EXPECT_NE(failed.err.find(c.message), std::string::npos) << failed.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "m.gif"));
}

}  // namespace
}  // namespace ferro::sim::testing
