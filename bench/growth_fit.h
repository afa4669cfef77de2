// How a cost grows with size: the least-squares fit of cost = a + b*n + c*n^2 over measured
// points, and the share of the quadratic term in the cost at the largest size measured.
#pragma once

#include <vector>

namespace ferro::bench {

struct Point {
  double size;
  double cost;
};

struct Growth {
  double constant = 0;   // a
  double linear = 0;     // b: the cost of one unit once the fixed part is paid
  double quadratic = 0;  // c
  double quadratic_share_at_largest = 0;  // c*n^2 / (a + b*n + c*n^2) at the largest n
};

// Needs three points of distinct sizes at least; fewer give a zero fit.
Growth FitGrowth(const std::vector<Point>& points);

}  // namespace ferro::bench
