// callgrind_inclusive: the inclusive cost of each named function in a callgrind profile, each
// activation counted once (callgrind_calls.h says how), for fit-instructions.sh --apart:
//   callgrind_inclusive PROFILE FUNCTION...
// Prints "FUNCTION COST CALLS" a line, in the order given, and last "total COST", the profile's.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "callgrind_calls.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: callgrind_inclusive PROFILE FUNCTION...\n");
    return 2;
  }
  std::ifstream profile(argv[1]);
  if (!profile) {
    std::fprintf(stderr, "callgrind_inclusive: cannot read %s\n", argv[1]);
    return 2;
  }
  const std::vector<std::string> functions(argv + 2, argv + argc);
  const ferro::bench::ProfileCosts costs = ferro::bench::InclusiveCosts(profile, functions);
  if (!costs.error.empty()) {
    std::fprintf(stderr, "callgrind_inclusive: %s: %s\n", argv[1], costs.error.c_str());
    return 1;
  }
  for (const auto& cost : costs.costs) {
    std::printf("%s %llu %llu\n", cost.function.c_str(), static_cast<unsigned long long>(cost.cost),
                static_cast<unsigned long long>(cost.calls));
  }
  std::printf("total %llu\n", static_cast<unsigned long long>(costs.total));
  return 0;
}
