// The inclusive cost of chosen functions in a callgrind profile, each activation counted once.
//
// Callgrind records, for every call from one function to another, how often it was made and the
// cost of the calls (measured from entry to return, so everything below them is in it). A
// function's inclusive cost is the sum over the calls into it. Two pitfalls make the obvious
// sums wrong, and this reader avoids both:
//  - Recursion. Callgrind names an activation of F that starts while F is already running
//    "F'2" ("F'3" and so on with --separate-recs above 2), so the outermost activations are the
//    calls into "F" itself; the nested ones are inside their cost already and are not added.
//    (A sum of self costs plus the calls F makes would count F'2 once as F's callee and again
//    under its own entry.)
//  - Several callers, several entries. A function called from two places has two call records,
//    each activation in exactly one of them, so they are added, never taken per caller.
//    callgrind_annotate may list one function under two file names (the file its code is in and
//    the file its caller's record names); this reader goes by the function's own record.
// What a profile cannot show is one chosen function running inside another chosen one (it has
// the calls, not the call stacks): fit-instructions.sh checks that with runs of their own.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace ferro::bench {

struct InclusiveCost {
  std::string function;  // as asked for
  uint64_t cost = 0;     // the first event of the profile (Ir: instructions)
  uint64_t calls = 0;    // its outermost activations
};

struct ProfileCosts {
  uint64_t total = 0;                  // the profile's totals (or summary) line
  std::vector<InclusiveCost> costs;    // in the order asked for
  std::string error;                   // what was wrong with the profile; "" when it was read
};

// `functions`: names as callgrind writes them; a C++ name matches with its parameter list left
// out too ("ferro::sim::TreeNow" finds "ferro::sim::TreeNow(bool)").
ProfileCosts InclusiveCosts(std::istream& profile, const std::vector<std::string>& functions);

}  // namespace ferro::bench
