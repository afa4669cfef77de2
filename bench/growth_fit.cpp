/*
 * Solves the least-squares system by Gauss-Jordan elimination with row pivoting, then converts the
 * coefficients from scaled sizes back to real ones.
 */
#include "growth_fit.h"

#include <algorithm>
#include <cmath>

namespace ferro::bench {

Growth FitGrowth(const std::vector<Point>& points) {
  Growth growth;
  if (points.size() < 3) return growth;
  // Normal equations of the fit, sizes scaled to the largest so the sums stay well conditioned.
  double largest = 0;
  for (const Point& p : points) largest = std::max(largest, p.size);
  double s[5] = {};  // sums of x^0..x^4
  double t[3] = {};  // sums of y*x^0..y*x^2
  for (const Point& p : points) {
    const double x = p.size / largest;
    double power = 1;
    for (int k = 0; k < 5; ++k) {
      s[k] += power;
      if (k < 3) t[k] += p.cost * power;
      power *= x;
    }
  }
  double m[3][4] = {{s[0], s[1], s[2], t[0]}, {s[1], s[2], s[3], t[1]}, {s[2], s[3], s[4], t[2]}};
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int row = col + 1; row < 3; ++row) {
      if (std::fabs(m[row][col]) > std::fabs(m[pivot][col])) pivot = row;
    }
    // Fewer than three distinct sizes make the matrix singular, leaving a pivot near zero; growth
    // is still all zeros here.
    if (std::fabs(m[pivot][col]) < 1e-12) return growth;
    for (int k = 0; k < 4; ++k) std::swap(m[col][k], m[pivot][k]);
    for (int row = 0; row < 3; ++row) {
      if (row == col) continue;
      const double factor = m[row][col] / m[col][col];
      // Starting at col is enough, since earlier passes zeroed the pivot row's columns to its
      // left.
      for (int k = col; k < 4; ++k) m[row][k] -= factor * m[col][k];
    }
  }
  growth.constant = m[0][3] / m[0][0];
  // Undoes x = n / largest: with largest 160, a scaled coefficient of 320 becomes 2 per unit.
  growth.linear = m[1][3] / m[1][1] / largest;
  growth.quadratic = m[2][3] / m[2][2] / (largest * largest);
  const double total =
      growth.constant + growth.linear * largest + growth.quadratic * largest * largest;
  // A negative n^2 term counts as a zero share but keeps its sign in quadratic; a total not above
  // zero leaves the share at 0.
  if (total > 0) {
    growth.quadratic_share_at_largest =
        std::max(0.0, growth.quadratic * largest * largest) / total;
  }
  return growth;
}

}  // namespace ferro::bench
