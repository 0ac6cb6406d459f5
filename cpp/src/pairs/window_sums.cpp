#include "velmora/core/pairs/window_sums.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velmora/core/pairs/walk.hpp"
#include "velmora/core/vector_clones.hpp"

namespace velmora::core::pairs {

namespace {

constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2.0;  // 2^-53
const double kInf = std::numeric_limits<double>::infinity();

// The rounding of a compensated prefix sum over `rows` rows of terms up to `scale`: the
// gathered errors are exact but their own sum rounds by u per step on at most rows^2 u scale,
// at most rows^3 u^2 scale / 3 in all. Stated as 1e-32 rows^3 scale, above that.
double prefix_slack(double rows, double scale) { return 1e-32 * rows * rows * rows * scale; }

// numpy's pairwise sum of n <= 2^50 terms errs by at most this many units of the sum of their
// magnitudes: 16 additions per accumulator, 3 to combine them, 7 for the tail, and one per
// level of halving, with room to spare.
constexpr double kPairwiseUnits = 80.0;

// (upper_hi + upper_lo) - (lower_hi + lower_lo), the high parts' difference taken exactly.
double diff(double upper_hi, double upper_lo, double lower_hi, double lower_lo) {
  const double s = upper_hi - lower_hi;
  const double bp = s - upper_hi;
  const double e = (upper_hi - (s - bp)) + (-lower_hi - bp);
  return s + (e + (upper_lo - lower_lo));
}

// The std of each run r in [from, to) of `wv` rows, from the prefix sums of y and y^2.
VELMORA_WIDER_VECTORS
void run_stds(const double* __restrict p1h, const double* __restrict p1l, const double* __restrict p2h,
              const double* __restrict p2l, std::ptrdiff_t wv, double inv, std::ptrdiff_t from,
              std::ptrdiff_t to, double* __restrict out) {
  for (std::ptrdiff_t r = from; r < to; ++r) {
    const double mean = diff(p1h[r + wv], p1l[r + wv], p1h[r], p1l[r]) * inv;
    const double var = diff(p2h[r + wv], p2l[r + wv], p2h[r], p2l[r]) * inv - mean * mean;
    out[r] = std::sqrt(var > 0.0 ? var : 0.0);
  }
}

}  // namespace

void TableBuffer::reserve(std::size_t size, std::size_t keep) {
  if (size <= capacity_) return;
  // Doubling, so that a table extended one row at a time is copied a bounded number of times.
  const std::size_t room = std::max(size, 2 * capacity_);
  auto grown = std::make_unique_for_overwrite<double[]>(room);
  if (keep > 0) std::copy(data_.get(), data_.get() + std::min(keep, capacity_), grown.get());
  data_ = std::move(grown);
  capacity_ = room;
}

void MarketSums::reset(const Market& market, std::ptrdiff_t lo) {
  securities_ = market.securities();
  base_ = top_ = lo;
  // Room for every row the market holds, taken once: a walk reaches them all.
  stride_ = market.rows() - lo + 1;
  table_.reserve(static_cast<std::size_t>(2 * 3 * securities_ * stride_), 0);
  for (std::ptrdiff_t c = 0; c < 3 * securities_; ++c) {
    double* column = table_.data() + 2 * c * stride_;
    column[0] = column[1] = 0.0;
  }
  bad_.assign(static_cast<std::size_t>(stride_ * securities_), 0);
  max_abs_.assign(static_cast<std::size_t>(securities_), 0.0);
  ready_ = true;
}

namespace {

double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

// Fills rows [from, to) of a prefix-sum column of (hi, lo) pairs whose entry j covers rows
// [base, base + j). One column at a time, row after row: each column is one running sum laid
// out along the rows, so a window's sums sit in a few cache lines that the next bars reuse.
template <class Term>
void fill_column(double* column, std::ptrdiff_t base, std::ptrdiff_t from, std::ptrdiff_t to, Term&& term) {
  const std::ptrdiff_t j0 = from - base;
  double h = column[2 * j0], l = column[2 * j0 + 1];
  for (std::ptrdiff_t t = from; t < to; ++t) {
    add_two_sum(h, l, term(t));
    const std::ptrdiff_t j = t - base + 1;
    column[2 * j] = h;
    column[2 * j + 1] = l;
  }
}

}  // namespace

void MarketSums::extend(const Market& market, std::ptrdiff_t hi) {
  for (std::ptrdiff_t s = 0; s < securities_; ++s) {
    const double* x = market.log_close(s);
    auto value = [&](std::ptrdiff_t t) { return finite_or_zero(x[t]); };
    double* column = table_.data() + 2 * 3 * s * stride_;
    fill_column(column, base_, top_, hi, value);
    fill_column(column + 2 * stride_, base_, top_, hi, [&](std::ptrdiff_t t) { const double v = value(t); return v * v; });
    fill_column(column + 4 * stride_, base_, top_, hi,
                [&](std::ptrdiff_t t) { return t > base_ ? value(t - 1) * value(t) : 0.0; });
    std::int32_t* bad = bad_.data();
    double top = max_abs_[s];
    for (std::ptrdiff_t t = top_; t < hi; ++t) {
      const std::ptrdiff_t j = t - base_;
      bad[(j + 1) * securities_ + s] = bad[j * securities_ + s] + (std::isfinite(x[t]) ? 0 : 1);
      top = std::max(top, std::abs(value(t)));
    }
    max_abs_[s] = top;
  }
  top_ = std::max(top_, hi);
}

void MarketSums::cover(const Market& market, std::ptrdiff_t lo, std::ptrdiff_t hi) {
  if (covers(lo, hi)) return;
  // A market that grew past the room taken is summed again from the start: no caller keeps
  // one workspace while bars are appended, which would be the only reason to move the table.
  const bool same = ready_ && lo >= base_ && securities_ == market.securities() &&
                    hi <= market.rows() && market.rows() - base_ < stride_;
  if (!same) reset(market, lo);
  // Every row the market holds at once: the walk reaches them all.
  if (market.rows() > top_) extend(market, market.rows());
}

void CrossSums::cover(const Market& market, const MarketSums& sums, std::ptrdiff_t first,
                      std::ptrdiff_t second) {
  const std::ptrdiff_t base = sums.base(), top = sums.base() + sums.rows();
  if (ready_ && first_ == first && second_ == second && base_ == base && top_ == top) return;
  first_ = first;
  second_ = second;
  base_ = base;
  top_ = top;
  stride_ = top - base + 1;
  table_.reserve(static_cast<std::size_t>(4 * stride_), 0);
  double* cross = table_.data();
  double* lag = cross + 2 * stride_;
  cross[0] = cross[1] = lag[0] = lag[1] = 0.0;
  const double* a = market.log_close(first);
  const double* b = market.log_close(second);
  fill_column(cross, base, base, top, [&](std::ptrdiff_t t) { return finite_or_zero(a[t]) * finite_or_zero(b[t]); });
  fill_column(lag, base, base, top, [&](std::ptrdiff_t t) {
    return t > base ? finite_or_zero(a[t - 1]) * finite_or_zero(b[t]) + finite_or_zero(b[t - 1]) * finite_or_zero(a[t])
                    : 0.0;
  });
  ready_ = true;
}

double CrossSums::column(std::ptrdiff_t c, std::ptrdiff_t lo, std::ptrdiff_t hi) const {
  const double* column = table_.data() + 2 * c * stride_;
  const std::ptrdiff_t upper = 2 * (hi - base_), lower = 2 * (lo - base_);
  return diff(column[upper], column[upper + 1], column[lower], column[lower + 1]);
}

bool MarketSums::finite(std::ptrdiff_t s, std::ptrdiff_t lo, std::ptrdiff_t hi) const {
  return bad_[(hi - base_) * securities_ + s] == bad_[(lo - base_) * securities_ + s];
}

double MarketSums::column(std::ptrdiff_t c, std::ptrdiff_t lo, std::ptrdiff_t hi) const {
  const double* column = table_.data() + 2 * c * stride_;
  const std::ptrdiff_t upper = 2 * (hi - base_), lower = 2 * (lo - base_);
  return diff(column[upper], column[upper + 1], column[lower], column[lower + 1]);
}

// The bounds below compare the estimate, in exact arithmetic on the unrounded combination
// h_a a_t + h_b b_t, with what the two-pass definitions compute on the spread as the walk
// rounds it. Three gaps add up: the estimate's own rounding (the products in the sums are
// rounded, the combinations are evaluated in double), the rounding of each spread value
// (at most E = 5u A, A = |h_a| max|a| + |h_b| max|b|), and the two-pass computation's own
// rounding. Every constant is generous; a bound that is too wide only costs a two-pass
// computation.
bool zscore_surely_within(const MarketSums& sums, const CrossSums& cross, std::ptrdiff_t first,
                          std::ptrdiff_t second, double ha, double hb, std::ptrdiff_t lo,
                          std::ptrdiff_t hi, double current, double threshold, double value_error) {
  const std::ptrdiff_t n = hi - lo;
  if (n < 2 || !sums.covers(lo, hi) || !cross.covers(lo, hi) || !sums.finite(first, lo, hi) || !sums.finite(second, lo, hi)) {
    return false;
  }
  const double u = kUnit;
  const double A = std::abs(ha) * sums.max_abs(first) + std::abs(hb) * sums.max_abs(second);
  if (!(A > 0.0) || !std::isfinite(A * A * static_cast<double>(sums.rows()))) return false;
  const double L = static_cast<double>(n);
  const double sa = sums.sum(first, lo, hi), sb = sums.sum(second, lo, hi);
  const double saa = sums.sum_sq(first, lo, hi), sbb = sums.sum_sq(second, lo, hi);
  const double sab = cross.sum_cross(lo, hi);
  const double s = ha * sa + hb * sb;
  const double q = (ha * ha) * saa + (2.0 * ha * hb) * sab + (hb * hb) * sbb;
  const double mean = s / L;
  const double var = (q - s * mean) / L;
  const double dd = prefix_slack(static_cast<double>(sums.rows()), A * A + A);

  const double e_var = 32.0 * u * A * A + dd;
  const double e_mean = 8.0 * u * A + dd;
  const double sd = std::sqrt(std::max(var, 0.0));
  const double e_sd_fast = std::min(std::sqrt(e_var), sd > 0.0 ? e_var / sd : kInf) + u * sd;
  const double e_round = 5.0 * u * A + value_error;                // the spread's rounding
  const double e_mean_np = (kPairwiseUnits + 10.0) * u * (A + e_round);  // np.mean's
  const double e_sd = 1.1 * (e_sd_fast + 53.0 * u * sd + e_mean_np + e_round);
  const double num = std::abs(current - mean);
  const double e_num = 1.1 * (e_mean_np + e_round + e_mean + 2.0 * u * num);
  if (!(sd > e_sd)) return false;
  const double highest = (num + e_num) / (sd - e_sd) * (1.0 + 8.0 * u);
  return highest <= threshold;
}

std::int64_t halflife_estimate(const MarketSums& sums, const CrossSums& cross, std::ptrdiff_t first,
                               std::ptrdiff_t second, double ha, double hb, std::ptrdiff_t lo,
                               std::ptrdiff_t hi, double first_value, double last_value,
                               double value_error) {
  const std::ptrdiff_t n = hi - lo;
  if (n < 8 || !sums.covers(lo, hi) || !cross.covers(lo, hi) || !sums.finite(first, lo, hi) || !sums.finite(second, lo, hi)) {
    return -1;
  }
  if (!std::isfinite(first_value) || !std::isfinite(last_value)) return -1;
  const double u = kUnit;
  const double A = std::abs(ha) * sums.max_abs(first) + std::abs(hb) * sums.max_abs(second);
  if (!(A > 0.0) || !std::isfinite(A * A * static_cast<double>(sums.rows()))) return -1;
  const std::ptrdiff_t x_hi = hi - 1;  // x_i = s_i and y_i = s_i+1 - s_i, i in [lo, hi - 1)
  const double k = static_cast<double>(n - 1);
  auto square_sum = [&](std::ptrdiff_t a, std::ptrdiff_t b) {
    return (ha * ha) * sums.sum_sq(first, a, b) + (2.0 * ha * hb) * cross.sum_cross(a, b) +
           (hb * hb) * sums.sum_sq(second, a, b);
  };
  const double sx = ha * sums.sum(first, lo, x_hi) + hb * sums.sum(second, lo, x_hi);
  const double sxx_raw = square_sum(lo, x_hi);
  const double snext = square_sum(lo + 1, hi);
  const double slag = (ha * ha) * sums.sum_lag(first, lo, x_hi) +
                      (ha * hb) * cross.sum_cross_lag(lo, x_hi) +
                      (hb * hb) * sums.sum_lag(second, lo, x_hi);
  const double sy = last_value - first_value;  // the differences telescope
  const double syy_raw = snext - 2.0 * slag + sxx_raw;
  const double sxx = sxx_raw - sx * (sx / k);
  const double sxy = (slag - sxx_raw) - sx * (sy / k);
  const double syy = syy_raw - sy * (sy / k);

  const double e_f = 128.0 * u * k * A * A + prefix_slack(static_cast<double>(sums.rows()), A * A + A);
  const double E = 5.0 * u * A + value_error;
  const double rk = std::sqrt(k);
  const double sxx_hi = std::max(sxx + e_f, 0.0), syy_hi = std::max(syy + e_f, 0.0);
  const double ry = std::sqrt(std::max(syy_raw + e_f, 0.0)) + 2.0 * E * rk;  // |y| as rounded
  const double rxx = std::sqrt(sxx_hi) + E * rk;
  const double ryy = std::sqrt(syy_hi) + 2.0 * E * rk;
  // The two-pass regression sums plainly, so its means err by up to k units of their terms.
  const double e_mx = (k + 2.0) * u * (A + E);
  const double e_my = (k + 3.0) * u * ry / rk;
  const double cxx = rxx * rxx + k * e_mx * e_mx, cyy = ryy * ryy + k * e_my * e_my;
  const double e_sxx_np = (k + 4.0) * u * cxx + k * e_mx * e_mx;
  const double e_sxy_np = k * e_mx * e_my + (k + 4.0) * u * std::sqrt(cxx * cyy) + u * std::sqrt(cxx) * ry;
  const double e_sxx_s = 2.0 * E * rk * std::sqrt(sxx_hi) + k * E * E;
  const double e_sxy_s = 2.0 * E * rk * std::sqrt(sxx_hi) + E * rk * std::sqrt(syy_hi) + 2.0 * k * E * E;
  const double e_sxx = 1.1 * (e_f + e_sxx_np + e_sxx_s);
  const double e_sxy = 1.1 * (e_f + e_sxy_np + e_sxy_s);
  if (!std::isfinite(e_sxx) || !std::isfinite(e_sxy) || !(sxx - e_sxx > 0.0)) return -1;

  const double den_lo = sxx - e_sxx, den_hi = sxx + e_sxx;
  const double num_lo = sxy - e_sxy, num_hi = sxy + e_sxy;
  double b_lo, b_hi;
  if (num_lo > 0.0) {
    b_lo = num_lo / den_hi;
    b_hi = num_hi / den_lo;
  } else if (num_hi < 0.0) {
    b_lo = num_lo / den_lo;
    b_hi = num_hi / den_hi;
  } else {
    return -1;
  }
  const double ln2 = std::log(2.0);
  double q_lo = ln2 / b_hi, q_hi = ln2 / b_lo;
  q_lo -= 8.0 * u * std::abs(q_lo);
  q_hi += 8.0 * u * std::abs(q_hi);
  if (!(std::abs(q_lo) < 1e15) || !(std::abs(q_hi) < 1e15)) return -1;
  const double t_lo = std::trunc(q_lo), t_hi = std::trunc(q_hi);
  if (t_lo != t_hi) return -1;
  return -static_cast<std::int64_t>(t_lo);
}

void SpreadRunSums::restart(const double* la, const double* lb, double ha, double hb,
                            std::ptrdiff_t start, std::ptrdiff_t wv) {
  ready_ = true;
  hedge_a_ = ha;
  hedge_b_ = hb;
  run_length_ = wv;
  first_ = start;
  centre_ = (ha * la[start]) + (hb * lb[start]);
  rows_ = runs_ = 0;
  for (TableBuffer* v : {&y_hi_, &y_lo_, &yy_hi_, &yy_lo_, &sd_hi_, &sd_lo_}) {
    v->reserve(1, 0);
    v->data()[0] = 0.0;
  }
  max_dev_ = max_std_ = 0.0;
  min_std_ = kInf;
}

// Deviations from the first value keep the squares near the spread's own scale.
void SpreadRunSums::add_rows(const double* la, const double* lb, std::ptrdiff_t to) {
  const auto size = static_cast<std::size_t>(to + 1);
  for (TableBuffer* v : {&y_hi_, &y_lo_, &yy_hi_, &yy_lo_}) v->reserve(size, static_cast<std::size_t>(rows_ + 1));
  const double ha = hedge_a_, hb = hedge_b_, centre = centre_;
  const double* a = la + first_;
  const double* b = lb + first_;
  double* p1h = y_hi_.data();
  double* p1l = y_lo_.data();
  double* p2h = yy_hi_.data();
  double* p2l = yy_lo_.data();
  double h1 = p1h[rows_], l1 = p1l[rows_], h2 = p2h[rows_], l2 = p2l[rows_];
  double dev = max_dev_;
  for (std::ptrdiff_t j = rows_; j < to; ++j) {
    const double y = ((ha * a[j]) + (hb * b[j])) - centre;
    add_two_sum(h1, l1, y);
    add_two_sum(h2, l2, y * y);
    p1h[j + 1] = h1;
    p1l[j + 1] = l1;
    p2h[j + 1] = h2;
    p2l[j + 1] = l2;
    dev = std::max(dev, std::abs(y));  // a NaN is caught by the sums it turns into NaN
  }
  max_dev_ = dev;
  rows_ = to;
}

void SpreadRunSums::add_runs(std::ptrdiff_t to) {
  const auto size = static_cast<std::size_t>(to + 1);
  const auto held = static_cast<std::size_t>(runs_ + 1);
  for (TableBuffer* v : {&run_std_, &sd_hi_, &sd_lo_}) v->reserve(size, held);
  const std::ptrdiff_t wv = run_length_;
  const double inv = 1.0 / static_cast<double>(wv);
  const double* p1h = y_hi_.data();
  const double* p1l = y_lo_.data();
  const double* p2h = yy_hi_.data();
  const double* p2l = yy_lo_.data();
  double* sd_out = run_std_.data();
  // Every run apart first (the loop vectorises), then their running sum, whose chain of
  // additions is the one dependency left.
  run_stds(p1h, p1l, p2h, p2l, wv, inv, runs_, to, sd_out);
  double* sum_hi = sd_hi_.data();
  double* sum_lo = sd_lo_.data();
  double hs = sum_hi[runs_], ls = sum_lo[runs_];
  double lo = min_std_, hi = max_std_;
  for (std::ptrdiff_t r = runs_; r < to; ++r) {
    const double sd = sd_out[r];
    lo = std::min(lo, sd);
    hi = std::max(hi, sd);
    add_two_sum(hs, ls, sd);
    sum_hi[r + 1] = hs;
    sum_lo[r + 1] = ls;
  }
  min_std_ = lo;
  max_std_ = hi;
  runs_ = to;
}

bool SpreadRunSums::multiplier(const double* la, const double* lb, double ha, double hb,
                               std::ptrdiff_t start, std::ptrdiff_t n, std::ptrdiff_t wv,
                               double& value, double& error) {
  const std::ptrdiff_t runs = n - wv + 1;
  if (wv < 2 || runs < 1) return false;
  const double u = kUnit;
  const bool reusable = ready_ && run_length_ == wv && hedge_a_ == ha && hedge_b_ == hb &&
                        std::signbit(hedge_a_) == std::signbit(ha) &&
                        std::signbit(hedge_b_) == std::signbit(hb) && first_ <= start &&
                        start - first_ <= 3 * n && start <= first_ + runs_;
  if (!reusable) {
    restart(la, lb, ha, hb, start, wv);
    if (!std::isfinite(centre_)) {
      ready_ = false;
      return false;
    }
  }
  if (start + n - first_ > rows_) add_rows(la, lb, start + n - first_);
  if (!std::isfinite(y_hi_.data()[rows_]) || !std::isfinite(yy_hi_.data()[rows_])) {
    ready_ = false;
    return false;
  }
  if (start + runs - first_ > runs_) add_runs(start + runs - first_);

  // Each run's variance rounds by at most 10u (sq / L + mean^2) <= 20u max_dev^2 (the sums'
  // roundings to double, the reciprocal, the products and the difference), plus what the
  // prefix sums of y^2, and of y through the mean's square, carry: one slack for every run
  // held, from the extremes of their terms.
  const double L = static_cast<double>(wv);
  const double dev2 = max_dev_ * max_dev_;
  const double ve = 20.0 * u * dev2 + 3.0 * prefix_slack(static_cast<double>(rows_), dev2 + max_dev_) / L;
  const double e_fast = std::min(std::sqrt(ve), min_std_ > 0.0 ? ve / min_std_ : kInf) + u * max_std_;
  // np.std's mean errs with the spread's level, but a wrong mean only adds its square to the
  // variance.
  const double max_abs = (max_dev_ + std::abs(centre_)) * (1.0 + 4.0 * u);
  const double e_mean_np = (kPairwiseUnits + 10.0) * u * max_abs;
  const double floor = min_std_ - e_fast - u * max_dev_;
  const double e_level =
      floor > 0.0 ? std::min(e_mean_np, e_mean_np * e_mean_np / (2.0 * floor)) : e_mean_np;
  const double slack = e_fast + u * max_dev_ + e_level;

  const std::ptrdiff_t i0 = start - first_;
  const double* sum_hi = sd_hi_.data();
  const double* sum_lo = sd_lo_.data();
  const double m = diff(sum_hi[i0 + runs], sum_lo[i0 + runs], sum_hi[i0], sum_lo[i0]) /
                   static_cast<double>(runs);
  const double last = run_std_.data()[i0 + runs - 1];
  const double e1 = 53.0 * u * m + slack +
                    prefix_slack(static_cast<double>(runs_), max_std_) / static_cast<double>(runs);
  const double e_m = 1.1 * (e1 + (kPairwiseUnits + 4.0) * u * (m + e1)) + 4.0 * u * m;
  const double e_last = 1.1 * (53.0 * u * last + slack);
  if (!(m > e_m) || !std::isfinite(m)) return false;
  const double r = last / m;
  const double r_hi = (last + e_last) / (m - e_m) * (1.0 + 4.0 * u);
  const double r_lo = std::max(last - e_last, 0.0) / (m + e_m) * (1.0 - 4.0 * u);
  value = 1.0 + r;
  error = std::max(r_hi - r, r - r_lo) + 4.0 * u * value;
  return std::isfinite(error);
}

}  // namespace velmora::core::pairs
