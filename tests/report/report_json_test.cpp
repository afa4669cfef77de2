// The report's JSON objects grow without copying what they already hold.
#include <gtest/gtest.h>

#include "report/report_json.h"

namespace ferro::sim {
namespace {

// Adds many keys to an object and checks by address that the values already in it were not
// rebuilt.
TEST(ReportJson, AnObjectThatGrowsMovesItsMembersAndKeepsTheirOrder) {
  ReportJson report = ReportJson::object();
  report["steps"] = ReportJson::array({1, 2, 3});
  report["name"] = "a name long enough to live outside the string itself";
  // Points at the list itself, not at the JSON value around it. Moving that value hands the same
  // list on; copying it would make another at a new address.
  const ReportJson::array_t* steps = report["steps"].get_ptr<const ReportJson::array_t*>();
  const ReportJson::string_t* name = report["name"].get_ptr<const ReportJson::string_t*>();
  // A hundred more members make the object's storage grow several times while the two pointers are
  // held.
  for (int key = 0; key < 100; ++key) report["key" + std::to_string(key)] = key;

  // Moved: the same list and string, not copies of them.
  EXPECT_EQ(report["steps"].get_ptr<const ReportJson::array_t*>(), steps);
  EXPECT_EQ(report["name"].get_ptr<const ReportJson::string_t*>(), name);
  EXPECT_EQ(report["steps"], ReportJson::array({1, 2, 3}));
  EXPECT_EQ(report.begin().key(), "steps");
  EXPECT_EQ((++report.begin()).key(), "name");
  EXPECT_EQ(report.back(), 99);
  EXPECT_EQ(report.dump(), ReportJson::parse(report.dump()).dump());
}

TEST(ReportJson, AnObjectOfKeysAndValuesIsTheBracedListsObject) {
  const std::vector<std::string> names = {"AT_BOOT", "PROGRAMMED"};
  // The braced object copies this list and has to come first, since JsonObject below is given it
  // by move.
  ReportJson list = ReportJson::array({1, 2});
  const ReportJson braced = {{"step", 3},      {"device", "01:03.0"}, {"from", 0u}, {"names", names},
                             {"known", true},  {"level", nullptr},    {"list", list}};
  const ReportJson built = JsonObject("step", 3, "device", "01:03.0", "from", 0u, "names", names, "known",
                                      true, "level", nullptr, "list", std::move(list));
  // The text comparison also catches a difference in key order.
  EXPECT_EQ(built.dump(), braced.dump());
  EXPECT_EQ(built, braced);
}

}  // namespace
}  // namespace ferro::sim
