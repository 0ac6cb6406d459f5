#pragma once
// Which of a walk's re-estimations surely find no cointegration, at a cost that does not grow
// with the window.
//
// A flat pair is re-estimated every interval on the window's samples (every `step` rows), and
// most re-estimations find no cointegration: the pair then has no half-life and no z-score
// until the next one, so its hedge ratios decide nothing. The test's squared canonical
// correlations follow from sums over the samples of the log closes, their squares, products
// and differences, which prefix sums per residue class of the rows give in O(1). Each estimate
// carries a bound on its distance from what the two-pass kernel (johansen_two) computes; only
// when the bound keeps both statistics' verdicts on the side of "not cointegrated" is the
// kernel skipped. The walk computes the skipped hedge ratios by the kernel when it hands its
// states back, so every stored value is the kernel's.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velmora/core/pairs/window_sums.hpp"

namespace velmora::core::pairs {

class Market;
struct PairSpec;

struct ScreenEstimate {
  bool usable = false;        // false: the sums cannot tell (non-finite samples, too few,
                              // legs too collinear for the bound); the kernel decides
  double eig[2] = {0.0, 0.0}; // squared canonical correlations, descending
  double bound = 0.0;         // on |eig - the kernel's eig|, for both
  bool surely_not_cointegrated = false;
  // Both statistics surely reach their critical values. Then, where `ratio_usable`, the
  // kernel's hedge ratios stand in the ratio hedge_b / hedge_a = ratio, within ratio_bound;
  // the second leg's log closes lie within second_leg_range of one value over the rows the
  // sums cover, so the spread la + ratio lb is within ratio_bound x second_leg_range of the
  // kernel's spread over its hedge_a, but for a constant (which no z-score or half-life sees).
  bool surely_cointegrated = false;
  bool ratio_usable = false;
  double ratio = 0.0;
  double ratio_bound = 0.0;
  double second_leg_range = 0.0;
};

class SampleCrossSums;

// Prefix sums over rows [base, top) of a Market, each row adding to the sums of the rows
// before it by a multiple of `step` (its residue class), per security. The sums of a pair's
// products are a SampleCrossSums of the pair's own.
class SampleSums {
 public:
  // Drops the sums, keeping their memory.
  void forget() { ready_ = false; }
  // Makes the sums cover rows [lo, hi) and every later row of `market` for this sampling step:
  // extends them when only later rows are missing, builds them again from lo otherwise; taken
  // as they are when they cover the rows already (see MarketSums::cover).
  void cover(const Market& market, std::int64_t step, std::ptrdiff_t lo, std::ptrdiff_t hi);

  // The estimate for the window rows [start, start + n) of the pair whose products `cross`
  // holds, sampled as hedge_ratio_from_johansen samples it; `log_a` and `log_b` point at the
  // window's first row of the two securities' log closes. Not usable outside the covered rows.
  ScreenEstimate estimate(const SampleCrossSums& cross, std::ptrdiff_t first, std::ptrdiff_t second,
                          std::ptrdiff_t start, std::ptrdiff_t n, const double* log_a,
                          const double* log_b) const;

 private:
  friend class SampleCrossSums;
  void reset(const Market& market, std::int64_t step, std::ptrdiff_t lo);
  void extend(const Market& market, std::ptrdiff_t hi);
  double at(std::ptrdiff_t row, std::ptrdiff_t column) const {
    return table_.data()[(row - base_) * width_ + column];
  }
  // A sample's value centred as the sums centre it, and its change since the sample before
  // (0 for the first of its class and for non-finite values).
  double centred(const Market& market, std::ptrdiff_t security, std::ptrdiff_t t) const;
  double change(const Market& market, std::ptrdiff_t security, std::ptrdiff_t t) const;

  // Per security: y, y^2, g y, d, d^2, d y, g d and the count of non-finite values, with y
  // the log close less the security's first one, d its change since the previous sample and
  // g the sample's index in its class.
  static constexpr std::ptrdiff_t kSecurityColumns = 8;

  bool ready_ = false;
  std::ptrdiff_t base_ = 0, top_ = 0, securities_ = 0, width_ = 0, step_ = 1;
  std::vector<double> centre_, max_abs_;
  // Row j holds, rounded to double, the compensated sums over rows base + j, base + j - step,
  // ... down to base; `running_` holds each class's sums unrounded.
  TableBuffer table_;
  std::vector<double> running_hi_, running_lo_;
  std::vector<double> terms_;  // one row's terms
};

// The products of one pair's samples, y_a y_b, d_a d_b, d_a y_b and d_b y_a, summed as a
// SampleSums sums its columns over the rows it covers.
class SampleCrossSums {
 public:
  void forget() { ready_ = false; }
  void cover(const Market& market, const SampleSums& sums, std::ptrdiff_t first, std::ptrdiff_t second);

 private:
  friend class SampleSums;
  static constexpr std::ptrdiff_t kColumns = 4;
  double at(std::ptrdiff_t row, std::ptrdiff_t column) const {
    return table_.data()[(row - base_) * kColumns + column];
  }

  bool ready_ = false;
  std::ptrdiff_t first_ = -1, second_ = -1, base_ = 0, top_ = 0, step_ = 1;
  TableBuffer table_;
  std::vector<double> running_hi_, running_lo_;
};

}  // namespace velmora::core::pairs
