// Each target image carries, byte for byte, the resources of the stand-in's module built from
// the same scripts: the same message table in all three, and the service's string table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "kernel/loader.h"
#include "kernel/resources.h"
#include "pe_resources.h"

namespace {

using kernel::ResourceEntry;

// Orders by the three ids, so that entries can be compared index by index whatever order each
// source lists them in.
std::vector<ResourceEntry> Sorted(std::vector<ResourceEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const ResourceEntry& a, const ResourceEntry& b) {
    return std::tie(a.type, a.name, a.language) < std::tie(b.type, b.name, b.language);
  });
  return entries;
}

std::string Key(const ResourceEntry& e) {
  return "type " + std::to_string(e.type) + " name " + std::to_string(e.name) + " language " +
         std::to_string(e.language);
}

class TargetImageResources : public ::testing::TestWithParam<const char*> {};

TEST_P(TargetImageResources, AreTheStandInModulesByteForByte) {
  const std::string name = GetParam();
  // Of the three modules, ferrowatch is a program and the other two are drivers, which decides the
  // extension.
  const std::string image = std::string(TARGET_IMAGE_DIR) + "/" + name +
                            (name == "ferrowatch" ? ".exe" : ".sys");
  const kernel::Module& module =
      kernel::LoadModuleFile(name, std::string(MODULE_DIR) + "/" + name + ".so");
  const auto ours = Sorted(kernel::ParseResources(module.resources));
  const auto theirs = Sorted(ferro::pe::ReadImageResources(image));
  // Two empty lists would compare equal, so an empty one must fail. The size check below has to
  // stop the test too, because the loop indexes both lists with the same i.
  ASSERT_FALSE(ours.empty());
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(Key(theirs[i]), Key(ours[i]));
    // Compared inside EXPECT_TRUE so that a mismatch prints the resource's ids and not its whole
    // contents.
    EXPECT_TRUE(theirs[i].data == ours[i].data) << Key(ours[i]) << " differs";
  }
  const bool has_catalogue = std::any_of(ours.begin(), ours.end(), [](const ResourceEntry& e) {
    return e.type == 11;  // the message table
  });
  EXPECT_TRUE(has_catalogue);
}

// The last argument names each test instance after its module instead of by its index.
INSTANTIATE_TEST_SUITE_P(Images, TargetImageResources,
                         ::testing::Values("ferrofilt", "ferronote", "ferrowatch"),
                         [](const auto& info) { return std::string(info.param); });

TEST(TargetImageResources, AMalformedImageIsNamed) {
  const std::string path = std::string(MODULE_DIR) + "/ferrofilt.so";  // ELF, not PE
  try {
    ferro::pe::ReadImageResources(path);
    FAIL() << "an ELF file was read as an image";
  } catch (const std::runtime_error& e) {
    // Whichever check the ELF file trips first, a missing signature or a read past the end, the
    // message carries the path.
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

}  // namespace
