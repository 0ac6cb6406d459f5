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
#include <span>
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
};

// Prefix sums over rows [base, top) of a Market, each row adding to the sums of the rows
// before it by a multiple of `step` (its residue class), per security and per pair of a walk.
class SampleSums {
 public:
  // Drops the sums, keeping their memory.
  void forget() { ready_ = false; }
  // Makes the sums cover rows [lo, hi) and every later row of `market` for this sampling step:
  // extends them when only later rows are missing, builds them again from lo otherwise; taken
  // as they are when they cover the rows already (see MarketSums::cover).
  void cover(const Market& market, std::span<const PairSpec> pairs, std::int64_t step,
             std::ptrdiff_t lo, std::ptrdiff_t hi);

  // The estimate for the window rows [start, start + n) of the pair, sampled as
  // hedge_ratio_from_johansen samples it; `log_a` and `log_b` point at the window's first
  // row of the two securities' log closes. Not usable outside the covered rows.
  ScreenEstimate estimate(std::size_t pair, std::ptrdiff_t first, std::ptrdiff_t second,
                          std::ptrdiff_t start, std::ptrdiff_t n, const double* log_a,
                          const double* log_b) const;

 private:
  void reset(const Market& market, std::span<const PairSpec> pairs, std::int64_t step,
             std::ptrdiff_t lo);
  void extend(const Market& market, std::ptrdiff_t hi);
  double at(std::ptrdiff_t row, std::ptrdiff_t column) const {
    return table_.data()[(row - base_) * width_ + column];
  }
  std::ptrdiff_t pair_column(std::size_t pair) const {
    return kSecurityColumns * securities_ + kPairColumns * static_cast<std::ptrdiff_t>(pair);
  }

  // Per security: y, y^2, g y, d, d^2, d y, g d and the count of non-finite values, with y
  // the log close less the security's first one, d its change since the previous sample and
  // g the sample's index in its class. Per pair: y_a y_b, d_a d_b, d_a y_b, d_b y_a.
  static constexpr std::ptrdiff_t kSecurityColumns = 8;
  static constexpr std::ptrdiff_t kPairColumns = 4;

  bool ready_ = false;
  std::ptrdiff_t base_ = 0, top_ = 0, securities_ = 0, width_ = 0, step_ = 1;
  PairLegs legs_;
  std::vector<double> centre_, max_abs_;
  // Row j holds, rounded to double, the compensated sums over rows base + j, base + j - step,
  // ... down to base; `running_` holds each class's sums unrounded.
  TableBuffer table_;
  std::vector<double> running_hi_, running_lo_;
  std::vector<double> terms_, y_, d_;  // one row's terms, centred values and changes
};

}  // namespace velmora::core::pairs
