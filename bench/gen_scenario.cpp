// gen_scenario FAMILY SIZE: writes one generated scenario to standard output (see scenario_gen.h
// for the families), for playing by hand, profiling, or comparing reports across changes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scenario_gen.h"

int main(int argc, char** argv) {
  using namespace ferro::bench;
  if (argc == 3) {
    char* end = nullptr;
    const long size = std::strtol(argv[2], &end, 10);
    if (end != argv[2] && *end == '\0' && size > 0 && size <= 1000000) {
      if (auto text = WriteScenario(argv[1], static_cast<int>(size))) {
        std::fputs(text->c_str(), stdout);
        return 0;
      }
    }
  }
  std::fprintf(stderr, "usage: gen_scenario FAMILY SIZE\n");
  for (const Family& family : Families()) {
    std::fprintf(stderr, "  %-8s SIZE %d..%d %ss\n", std::string(family.name).c_str(),
                 family.smallest, family.largest, std::string(family.unit).c_str());
  }
  return 2;
}
