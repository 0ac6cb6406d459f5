#pragma once
// Window moments of the walk at a cost that does not grow with the window.
//
// A pair's spread is a linear combination of two log-close columns, so its mean and variance
// over any window, and the sums of its half-life regression, follow from running sums of the
// log closes, their squares and (lagged) cross products. Those values are only estimates of
// what the two-pass numpy definitions give: each comes with a bound on its distance from them,
// and a decision is taken from the estimate only when the bound cannot change it. Otherwise
// (and for every value that is stored) the caller computes the two-pass value.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::core::pairs {

class Market;
struct PairSpec;

// hi + lo += x, a running sum kept as an unevaluated pair (double-double) so that differences
// of two sums far along the data keep the precision of the window between them. Knuth's
// two-sum gathers the rounding error of the high part's addition exactly in lo, so hi + lo
// carries the sum to about one rounding of the total plus n u^2 of the terms, and each step
// waits on one addition per part and takes no branch (a loop of them over independent sums
// vectorises).
inline void add_two_sum(double& hi, double& lo, double x) {
  const double s = hi + x;
  const double bp = s - hi;
  lo += (hi - (s - bp)) + (x - bp);
  hi = s;
}

// Doubles whose room grows without clearing what it adds: the tables below are written before
// they are read, and clearing tens of megabytes first cost as much as filling them.
class TableBuffer {
 public:
  double* data() { return data_.get(); }
  const double* data() const { return data_.get(); }
  // Room for `size` values; the first `keep` are kept when it grows.
  void reserve(std::size_t size, std::size_t keep);

 private:
  std::unique_ptr<double[]> data_;
  std::size_t capacity_ = 0;
};

// Running sums over rows [base, top) of a Market, per security. Non-finite log closes count
// as 0 in the sums and are counted apart, so that a window that holds one is recognised and
// left to the two-pass definitions. Their memory grows with securities x rows: a factor keeps
// them for all the walks of one market, and the sums of a pair's cross products (CrossSums)
// are built by each pair's walk in memory of its own.
class MarketSums {
 public:
  // Drops the sums, keeping their memory.
  void forget() { ready_ = false; }
  // Makes the sums cover rows [lo, hi) and every later row of `market`: extends them when
  // only later rows are missing and fit the room taken, builds them again from lo otherwise.
  // Sums that cover the rows already are taken as they are: a workspace serves one market
  // (or a market that only has rows appended).
  void cover(const Market& market, std::ptrdiff_t lo, std::ptrdiff_t hi);
  bool covers(std::ptrdiff_t lo, std::ptrdiff_t hi) const {
    return ready_ && lo >= base_ && hi <= top_;
  }
  std::ptrdiff_t base() const { return base_; }
  std::ptrdiff_t rows() const { return top_ - base_; }

  // Whether rows [lo, hi) of the security hold only finite log closes.
  bool finite(std::ptrdiff_t security, std::ptrdiff_t lo, std::ptrdiff_t hi) const;
  // Largest |log close| of the security over the covered rows.
  double max_abs(std::ptrdiff_t security) const { return max_abs_[security]; }

  // Sums over rows t in [lo, hi), rounded to double; the lagged ones over the pairs (t, t+1)
  // with t in [lo, hi), which need hi < the covered top.
  double sum(std::ptrdiff_t security, std::ptrdiff_t lo, std::ptrdiff_t hi) const {  // a_t
    return column(security * 3, lo, hi);
  }
  double sum_sq(std::ptrdiff_t security, std::ptrdiff_t lo, std::ptrdiff_t hi) const {  // a_t^2
    return column(security * 3 + 1, lo, hi);
  }
  double sum_lag(std::ptrdiff_t security, std::ptrdiff_t lo, std::ptrdiff_t hi) const {  // a_t a_t+1
    return column(security * 3 + 2, lo + 1, hi + 1);
  }

 private:
  void reset(const Market& market, std::ptrdiff_t lo);
  void extend(const Market& market, std::ptrdiff_t hi);
  double column(std::ptrdiff_t c, std::ptrdiff_t lo, std::ptrdiff_t hi) const;

  bool ready_ = false;
  std::ptrdiff_t base_ = 0, top_ = 0, securities_ = 0;
  // Prefix sums, column by column, each a stretch of stride_ (hi, lo) pairs: entry j covers
  // rows [base, base + j) (the lagged columns: the pairs (t, t+1) within them). Per security
  // a, a^2 and a_t a_t+1.
  TableBuffer table_;
  std::ptrdiff_t stride_ = 0;
  std::vector<std::int32_t> bad_;  // non-finite values so far, securities_ per row
  std::vector<double> max_abs_;
};

// The cross products of one pair's log closes, summed over the rows a MarketSums covers:
// a_t b_t and a_t b_t+1 + b_t a_t+1. Built for one pair at a time, so a walk's memory for them
// does not grow with its pairs.
class CrossSums {
 public:
  void forget() { ready_ = false; }
  // Makes the sums those of securities (first, second) over the rows `sums` covers.
  void cover(const Market& market, const MarketSums& sums, std::ptrdiff_t first, std::ptrdiff_t second);
  bool covers(std::ptrdiff_t lo, std::ptrdiff_t hi) const { return ready_ && lo >= base_ && hi <= top_; }
  double sum_cross(std::ptrdiff_t lo, std::ptrdiff_t hi) const { return column(0, lo, hi); }
  double sum_cross_lag(std::ptrdiff_t lo, std::ptrdiff_t hi) const { return column(1, lo + 1, hi + 1); }

 private:
  double column(std::ptrdiff_t c, std::ptrdiff_t lo, std::ptrdiff_t hi) const;

  bool ready_ = false;
  std::ptrdiff_t first_ = -1, second_ = -1, base_ = 0, top_ = 0, stride_ = 0;
  TableBuffer table_;
};

// Whether |z-score| > threshold is certain to fail for the spread (h_a log a + h_b log b) over
// rows [lo, hi), whose latest value (as the walk rounds it) is `current`, when the two-pass
// numpy mean and std decide it. False also when the estimate cannot tell.
// `value_error` widens every spread value by that much more (the spread of hedge ratios known
// only within a bound, but for a constant).
bool zscore_surely_within(const MarketSums& sums, const CrossSums& cross, std::ptrdiff_t first,
                          std::ptrdiff_t second, double hedge_a, double hedge_b, std::ptrdiff_t lo,
                          std::ptrdiff_t hi, double current, double threshold, double value_error = 0.0);

// The half-life halflife_from_spread gives a cointegrated pair's spread over rows [lo, hi),
// when the estimate and its bound fix the integer; -1 when they cannot. `first_value` and
// `last_value` are the spread's first and last values as the walk rounds them.
std::int64_t halflife_estimate(const MarketSums& sums, const CrossSums& cross, std::ptrdiff_t first,
                               std::ptrdiff_t second, double hedge_a, double hedge_b,
                               std::ptrdiff_t lo, std::ptrdiff_t hi, double first_value,
                               double last_value, double value_error = 0.0);

// The rolling stds of one pair's volatility runs from running sums of its spread, by absolute
// start row. Kept while the hedge ratios and the run length hold (an open trade), so each
// re-adjustment only adds the runs that are new.
class SpreadRunSums {
 public:
  // Drops the sums, keeping their memory.
  void forget() { ready_ = false; }
  // The volatility multiplier of the window rows [start, start + n) with runs of `run_length`
  // rows, and a bound on its distance from the two-pass value. False when the spread is not
  // finite or the bound cannot be made small; the caller then computes the two-pass value.
  bool multiplier(const double* log_a, const double* log_b, double hedge_a, double hedge_b,
                  std::ptrdiff_t start, std::ptrdiff_t n, std::ptrdiff_t run_length, double& value,
                  double& error);

 private:
  void restart(const double* log_a, const double* log_b, double hedge_a, double hedge_b,
               std::ptrdiff_t start, std::ptrdiff_t run_length);
  void add_rows(const double* log_a, const double* log_b, std::ptrdiff_t to);
  void add_runs(std::ptrdiff_t to);

  double hedge_a_ = 0.0, hedge_b_ = 0.0, centre_ = 0.0;
  std::ptrdiff_t run_length_ = 0, first_ = 0;
  bool ready_ = false;
  // Rows summed and runs held, from row first_. Each buffer only grows, so a new trade's
  // sums overwrite the last one's without clearing memory first.
  std::ptrdiff_t rows_ = 0, runs_ = 0;
  // Prefix sums of the spread's deviation y from centre_ and of y^2 (row j: rows before
  // first_ + j), and of the run stds (entry r: runs before first_ + r), as hi + lo pairs.
  TableBuffer y_hi_, y_lo_, yy_hi_, yy_lo_, sd_hi_, sd_lo_, run_std_;
  double max_dev_ = 0.0, max_std_ = 0.0, min_std_ = 0.0;
};

}  // namespace velmora::core::pairs
