// `cmake --install`: the installed tree runs after it has been moved, with the modules beside
// its own ferrosim, not the build tree's.
#include "tool_fixture.h"

namespace ferro::sim::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(ToolTest, AnInstalledTreeRunsWhereverItIsMoved) {
  const fs::path installed = dir_ / "installed", moved = dir_ / "elsewhere" / "ferro";
  Command install = Program({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", installed.string()});
  ASSERT_EQ(install.status, 0) << install.err;
  fs::create_directories(moved.parent_path());
  fs::rename(installed, moved);
  const std::string ferrosim = (moved / "bin" / "ferrosim").string();

  Command version = Program({ferrosim, "--version"});
  ASSERT_EQ(version.status, 0) << version.err;
  EXPECT_NE(version.out.find("\nmodules: " + (moved / "lib" / "ferro" / "modules").string() + "\n"), std::string::npos)
      << version.out;
  // An example from the installed tree, with every deliverable loaded from it.
  Command run = Program({ferrosim, "run", (moved / "share/ferro/examples/30-slot-faults.yaml").string(), "--quiet"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("exit ok"), std::string::npos) << run.out;
  Command resources = Program({ferrosim, "resources", "ferrowatch", "--decode"});
  EXPECT_EQ(resources.status, 0) << resources.err;
  EXPECT_TRUE(fs::exists(moved / "share/doc/ferro/docs/scenarios.md"));
}

}  // namespace
}  // namespace ferro::sim::testing
