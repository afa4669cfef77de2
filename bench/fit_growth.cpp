// fit_growth: reads "SIZE COST" pairs, one a line, from standard input and prints the fit of
// cost = a + b*n + c*n^2 with the share of the n^2 term at the largest size (growth_fit.h), for
// costs measured outside a benchmark (instruction counts, by fit-instructions.sh).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "growth_fit.h"

int main() {
  using namespace ferro::bench;
  std::vector<Point> points;
  double size = 0, cost = 0;
  while (std::cin >> size >> cost) points.push_back({size, cost});
  if (!std::cin.eof()) {
    std::fprintf(stderr, "fit_growth: expected pairs of numbers, SIZE COST\n");
    return 2;
  }
  if (points.size() < 3) {
    std::fprintf(stderr, "fit_growth: needs three points at least, got %zu\n", points.size());
    return 2;
  }
  const Growth growth = FitGrowth(points);
  std::printf("fixed %.0f  per unit %.0f  n^2 term %.3f  n^2 share at the largest size %.1f%%\n",
              growth.constant, growth.linear, growth.quadratic, 100 * growth.quadratic_share_at_largest);
  return 0;
}
