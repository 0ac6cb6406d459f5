#include "velmora/core/pairs/johansen_screen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velmora/core/pairs/kernels.hpp"
#include "velmora/core/pairs/walk.hpp"
#include "velmora/core/pairs/window_sums.hpp"
#include "velmora/core/vector_clones.hpp"

namespace velmora::core::pairs {

namespace {

constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2.0;  // 2^-53

// A computed value and a bound on its distance from the same formula evaluated exactly on
// exact inputs. Each operation adds its own rounding (u of its result) to what its operands
// carry; products keep the second-order term, so the bound holds however large the errors.
struct Val {
  double v = 0.0;
  double e = 0.0;
};
Val operator+(Val a, Val b) {
  const double s = a.v + b.v;
  return {s, a.e + b.e + kUnit * std::abs(s)};
}
Val operator-(Val a, Val b) {
  const double s = a.v - b.v;
  return {s, a.e + b.e + kUnit * std::abs(s)};
}
Val operator*(Val a, Val b) {
  const double p = a.v * b.v;
  return {p, std::abs(a.v) * b.e + std::abs(b.v) * a.e + a.e * b.e + kUnit * std::abs(p)};
}
// a / b; an infinite bound when b's interval holds 0.
Val operator/(Val a, Val b) {
  const double q = a.v / b.v;
  const double room = std::abs(b.v) - b.e;
  if (!(room > 0.0)) return {q, std::numeric_limits<double>::infinity()};
  return {q, (a.e + std::abs(q) * b.e) / room + kUnit * std::abs(q)};
}
Val exact(double x) { return {x, 0.0}; }

// The first-order bounds below are taken only where they are far from their second-order
// terms: a perturbation this small next to the conditioning it meets.
constexpr double kFirstOrder = 1e-3;
// Generous multiples of the rounding analyses, which give constants near 1 each.
constexpr double kSafety = 4.0;
constexpr double kKernelUnits = 64.0;

}  // namespace

void SampleSums::reset(const Market& market, std::int64_t step, std::ptrdiff_t lo) {
  securities_ = market.securities();
  step_ = static_cast<std::ptrdiff_t>(step);
  base_ = top_ = lo;
  width_ = kSecurityColumns * securities_;
  // Centred on each security's first finite value, the squares and products stay near the
  // scale of the moves rather than of the levels.
  centre_.assign(static_cast<std::size_t>(securities_), 0.0);
  for (std::ptrdiff_t s = 0; s < securities_; ++s) {
    const double* x = market.log_close(s);
    for (std::ptrdiff_t t = lo; t < market.rows(); ++t) {
      if (std::isfinite(x[t])) {
        centre_[s] = x[t];
        break;
      }
    }
  }
  // max |log close|, max |centred value|, max |change| per security, and the largest index.
  max_abs_.assign(static_cast<std::size_t>(3 * securities_ + 1), 0.0);
  const auto rows = static_cast<std::size_t>(market.rows() - lo);
  table_.reserve(rows * static_cast<std::size_t>(width_), 0);
  running_hi_.assign(static_cast<std::size_t>(step_ * width_), 0.0);
  running_lo_.assign(static_cast<std::size_t>(step_ * width_), 0.0);
  terms_.assign(static_cast<std::size_t>(width_), 0.0);
  ready_ = true;
}

double SampleSums::centred(const Market& market, std::ptrdiff_t s, std::ptrdiff_t t) const {
  const double raw = market.log_close(s)[t];
  return std::isfinite(raw) ? raw - centre_[s] : 0.0;
}

double SampleSums::change(const Market& market, std::ptrdiff_t s, std::ptrdiff_t t) const {
  const double raw = market.log_close(s)[t];
  if (!std::isfinite(raw) || t - base_ < step_) return 0.0;
  const double previous = market.log_close(s)[t - step_];
  return std::isfinite(previous) ? raw - previous : 0.0;
}

namespace {

// The running sums of one residue class plus one row's terms, and the row of the table they
// give, rounded to double.
VELMORA_WIDER_VECTORS
void add_class_row(double* __restrict run_hi, double* __restrict run_lo, const double* __restrict x,
                   double* __restrict row, std::ptrdiff_t width) {
  for (std::ptrdiff_t c = 0; c < width; ++c) {
    double hi = run_hi[c], lo = run_lo[c];
    add_two_sum(hi, lo, x[c]);
    run_hi[c] = hi;
    run_lo[c] = lo;
    row[c] = hi + lo;
  }
}

}  // namespace

void SampleSums::extend(const Market& market, std::ptrdiff_t hi) {
  table_.reserve(static_cast<std::size_t>((hi - base_) * width_), static_cast<std::size_t>((top_ - base_) * width_));
  double* x = terms_.data();
  for (std::ptrdiff_t t = top_; t < hi; ++t) {
    const std::ptrdiff_t j = t - base_;
    const double g = static_cast<double>(j / step_);
    for (std::ptrdiff_t s = 0; s < securities_; ++s) {
      const double raw = market.log_close(s)[t];
      const bool finite = std::isfinite(raw);
      const double y = centred(market, s, t), d = change(market, s, t);
      double* c = x + kSecurityColumns * s;
      c[0] = y;
      c[1] = y * y;
      c[2] = g * y;
      c[3] = d;
      c[4] = d * d;
      c[5] = d * y;
      c[6] = g * d;
      c[7] = finite ? 0.0 : 1.0;
      max_abs_[3 * s] = std::max(max_abs_[3 * s], finite ? std::abs(raw) : 0.0);
      max_abs_[3 * s + 1] = std::max(max_abs_[3 * s + 1], std::abs(y));
      max_abs_[3 * s + 2] = std::max(max_abs_[3 * s + 2], std::abs(d));
    }
    max_abs_[3 * securities_] = g;
    const std::ptrdiff_t cls = (j % step_) * width_;
    add_class_row(running_hi_.data() + cls, running_lo_.data() + cls, x, table_.data() + j * width_, width_);
  }
  top_ = std::max(top_, hi);
}

void SampleSums::cover(const Market& market, std::int64_t step, std::ptrdiff_t lo, std::ptrdiff_t hi) {
  if (ready_ && lo >= base_ && hi <= top_ && step_ == step) return;
  const bool same = ready_ && lo >= base_ && step_ == step && securities_ == market.securities() &&
                    hi <= market.rows();
  if (!same) reset(market, step, lo);
  // Every row the market holds at once: the walk reaches them all.
  if (market.rows() > top_) extend(market, market.rows());
}

void SampleCrossSums::cover(const Market& market, const SampleSums& sums, std::ptrdiff_t first,
                            std::ptrdiff_t second) {
  if (ready_ && first_ == first && second_ == second && base_ == sums.base_ && top_ == sums.top_ &&
      step_ == sums.step_) {
    return;
  }
  first_ = first;
  second_ = second;
  base_ = sums.base_;
  top_ = sums.top_;
  step_ = sums.step_;
  table_.reserve(static_cast<std::size_t>((top_ - base_) * kColumns), 0);
  running_hi_.assign(static_cast<std::size_t>(step_ * kColumns), 0.0);
  running_lo_.assign(static_cast<std::size_t>(step_ * kColumns), 0.0);
  for (std::ptrdiff_t t = base_; t < top_; ++t) {
    const std::ptrdiff_t j = t - base_;
    const double ya = sums.centred(market, first, t), yb = sums.centred(market, second, t);
    const double da = sums.change(market, first, t), db = sums.change(market, second, t);
    const double terms[kColumns] = {ya * yb, da * db, da * yb, db * ya};
    const std::ptrdiff_t cls = (j % step_) * kColumns;
    add_class_row(running_hi_.data() + cls, running_lo_.data() + cls, terms, table_.data() + j * kColumns,
                  kColumns);
  }
  ready_ = true;
}

// The statistics are those of johansen_two on the samples y_k = log(start + (k + 1) step),
// k = 0 .. m - 1: the levels detrended on the m samples' mean and trend, taken at
// t = 1 .. m - 1 with the changes y_t - y_t-1, both demeaned over those T = m - 1 rows. The
// squared canonical correlations of the two blocks come from their moment matrix, written in
// sums over the samples; the sums over the T rows are differences of two prefix rows of one
// residue class.
//
// Three gaps separate the estimate from the kernel's values, each as a relative perturbation
// of the moment matrix normalised to unit diagonal: the estimate's own rounding (tracked
// operation by operation), the rounding of the centred values the sums hold, and the
// kernel's rounding (its per-value subtractions, and sums of T products, on columns whose
// spread may be small next to their levels). A perturbation of size eta of that matrix moves
// the canonical correlations by at most eta (1/sqrt(mu_k mu_0) + (mu_k^-3/2 + mu_0^-3/2)/sqrt 2)
// to first order, mu being the smallest eigenvalue of each block's own correlation matrix
// (the inverse square roots' derivatives, and the whitened cross block of norm at most 1).
ScreenEstimate SampleSums::estimate(const SampleCrossSums& cross, std::ptrdiff_t first, std::ptrdiff_t second,
                                    std::ptrdiff_t start, std::ptrdiff_t n, const double* log_a,
                                    const double* log_b) const {
  ScreenEstimate out;
  const std::ptrdiff_t s = step_;
  const std::ptrdiff_t m = (n - 1) / s;
  if (!ready_ || !cross.ready_ || cross.base_ != base_ || cross.step_ != step_ || cross.first_ != first ||
      cross.second_ != second || m < kJohansenMinimumObservations) {
    return out;
  }
  const std::ptrdiff_t r0 = start + s, rl = start + m * s;
  if (start < base_ || rl >= top_ || rl >= cross.top_) return out;
  const std::ptrdiff_t sec[2] = {first, second};
  for (std::ptrdiff_t leg : sec) {
    if (at(rl, kSecurityColumns * leg + 7) != at(start, kSecurityColumns * leg + 7)) return out;
  }
  const double T = static_cast<double>(m - 1), M = static_cast<double>(m);
  const double G = max_abs_[3 * securities_];
  const double rows_in_class = G + 1.0;
  // A prefix difference over the T rows: the stored rows' roundings, the difference's, the
  // rounded terms (each within u of its largest magnitude) and the compensation's remainder.
  auto bounded = [&](double upper, double lower, double max_term) {
    const double v = upper - lower;
    const double e = kUnit * (std::abs(upper) + std::abs(lower) + std::abs(v)) +
                     kUnit * T * max_term +
                     1e-32 * rows_in_class * rows_in_class * rows_in_class * max_term;
    return Val{v, e};
  };
  auto sum = [&](std::ptrdiff_t column, double max_term) { return bounded(at(rl, column), at(r0, column), max_term); };
  Val Y[2], YY[2][2], GY[2], D[2], DD[2][2], DY[2][2], GD[2];
  double ymax[2], dmax[2], raw_max[2];
  Val y0[2];
  const double* logs[2] = {log_a, log_b};
  for (int i = 0; i < 2; ++i) {
    const std::ptrdiff_t c = kSecurityColumns * sec[i];
    raw_max[i] = max_abs_[3 * sec[i]];
    ymax[i] = max_abs_[3 * sec[i] + 1];
    dmax[i] = max_abs_[3 * sec[i] + 2];
    Y[i] = sum(c + 0, ymax[i]);
    YY[i][i] = sum(c + 1, ymax[i] * ymax[i]);
    GY[i] = sum(c + 2, G * ymax[i]);
    D[i] = sum(c + 3, dmax[i]);
    DD[i][i] = sum(c + 4, dmax[i] * dmax[i]);
    DY[i][i] = sum(c + 5, dmax[i] * ymax[i]);
    GD[i] = sum(c + 6, G * dmax[i]);
    // The first sample, centred as the sums centre theirs (so exactly the same value).
    y0[i] = exact(logs[i][s] - centre_[sec[i]]);
  }
  {
    auto cross_sum = [&](std::ptrdiff_t column, double max_term) {
      return bounded(cross.at(rl, column), cross.at(r0, column), max_term);
    };
    YY[0][1] = YY[1][0] = cross_sum(0, ymax[0] * ymax[1]);
    DD[0][1] = DD[1][0] = cross_sum(1, dmax[0] * dmax[1]);
    DY[0][1] = cross_sum(2, dmax[0] * ymax[1]);
    DY[1][0] = cross_sum(3, dmax[1] * ymax[0]);
  }

  // Window-relative sample indices k = g - g0; the closed forms of the index sums are exact
  // in double up to the rounding of their last division.
  const Val g0 = exact(static_cast<double>((r0 - base_) / s));
  const Val tmid = exact((M - 1.0) / 2.0);  // exact: a half-integer
  const Val stt = Val{M * (M * M - 1.0) / 12.0, kUnit * M * M * M};
  const Val sk = exact(M * (M - 1.0) / 2.0);
  const Val skk = Val{(M - 1.0) * M * (2.0 * M - 1.0) / 6.0, kUnit * 2.0 * M * M * M};
  const Val nT = exact(T);
  const Val ckk = skk - sk * sk / nT;
  Val beta[2], cky[2], ckd[2];
  for (int i = 0; i < 2; ++i) {
    const Val level_sum = Y[i] + y0[i];       // over the m samples
    const Val index_sum = GY[i] - g0 * Y[i];  // sum of k y_k; the first sample has k = 0
    beta[i] = (index_sum - tmid * level_sum) / stt;
    cky[i] = index_sum - sk * Y[i] / nT;
    ckd[i] = (GD[i] - g0 * D[i]) - sk * D[i] / nT;
  }
  // The moment matrix (times T) of columns L_a, L_b, D_a, D_b.
  Val S[4][4];
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      const Val cyy = YY[i][j] - Y[i] * Y[j] / nT;
      S[i][j] = ((cyy - beta[j] * cky[i]) - beta[i] * cky[j]) + (beta[i] * beta[j]) * ckk;
      S[2 + i][2 + j] = DD[i][j] - D[i] * D[j] / nT;
      S[2 + i][j] = (DY[i][j] - D[i] * Y[j] / nT) - beta[j] * ckd[i];
      S[j][2 + i] = S[2 + i][j];
    }
  }
  double eps_fast = 0.0;
  for (int i = 0; i < 4; ++i) {
    if (!(S[i][i].v > 4.0 * S[i][i].e) || !std::isfinite(S[i][i].v)) return out;
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      eps_fast = std::max(eps_fast, S[i][j].e / std::sqrt(S[i][i].v * S[j][j].v));
    }
  }
  // The centring's rounding moves each value by u of its magnitude, the kernel's by a few u of
  // its level per subtraction and T u of the column in its sums: relative to a column's
  // spread sigma, at most kKernelUnits m u (level / sigma + 1).
  double eps_data = 0.0;
  for (int i = 0; i < 2; ++i) {
    const double level = raw_max[i] + std::abs(beta[i].v) * M;
    for (int c : {i, 2 + i}) {
      const double sigma = std::sqrt(S[c][c].v / T);
      eps_data = std::max(eps_data, kKernelUnits * M * kUnit * (level / sigma + 1.0));
    }
  }
  if (!std::isfinite(eps_fast) || !std::isfinite(eps_data)) return out;

  // Correlations, the blocks' Cholesky factors, and the whitened cross block A.
  auto corr = [&](int i, int j) { return S[i][j].v / std::sqrt(S[i][i].v * S[j][j].v); };
  const double rk = corr(0, 1), r0c = corr(2, 3);
  const double mu_k = 1.0 - std::abs(rk), mu_0 = 1.0 - std::abs(r0c);
  if (!(mu_k > 0.0) || !(mu_0 > 0.0)) return out;
  const double qk = std::sqrt((1.0 - rk) * (1.0 + rk)), q0 = std::sqrt((1.0 - r0c) * (1.0 + r0c));
  double C[2][2];  // C[i][j]: change i with level j
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) C[i][j] = corr(2 + i, j);
  }
  // L0^-1 C Lk^-T with L^-1 = [[1, 0], [-r / q, 1 / q]].
  double B[2][2];
  for (int j = 0; j < 2; ++j) {
    B[0][j] = C[0][j];
    B[1][j] = (C[1][j] - r0c * C[0][j]) / q0;
  }
  double A[2][2];
  for (int i = 0; i < 2; ++i) {
    A[i][0] = B[i][0];
    A[i][1] = (B[i][1] - rk * B[i][0]) / qk;
  }
  const double g00 = A[0][0] * A[0][0] + A[0][1] * A[0][1];
  const double g01 = A[0][0] * A[1][0] + A[0][1] * A[1][1];
  const double g11 = A[1][0] * A[1][0] + A[1][1] * A[1][1];
  const double lam1 = 0.5 * (g00 + g11) + std::hypot(0.5 * (g00 - g11), g01);
  const double det = A[0][0] * A[1][1] - A[0][1] * A[1][0];
  const double lam2 = lam1 > 0.0 ? std::min(lam1, det * det / lam1) : 0.0;
  if (!std::isfinite(lam1) || !std::isfinite(lam2)) return out;

  // Normalising to unit diagonal at most doubles an entry's relative error; a 4 x 4 matrix
  // of entries within 2 eps has a norm within 8 eps.
  const double eta = 8.0 * (2.0 * (eps_fast + eps_data));
  const double cond = 1.0 / std::sqrt(mu_k * mu_0) +
                      (std::pow(mu_k, -1.5) + std::pow(mu_0, -1.5)) / std::sqrt(2.0);
  const double ds = eta * cond;
  if (!(ds <= kFirstOrder)) return out;
  // The estimate's own rounding from the moments on, to the eigenvalues.
  const double own = 256.0 * kUnit * cond;
  const double dsigma = 2.0 * ds + own;
  out.bound = kSafety * (2.0 * dsigma + dsigma * dsigma);
  out.eig[0] = lam1;
  out.eig[1] = lam2;
  out.usable = true;

  // Both statistics grow with the eigenvalues: their upper ends decide.
  const double hi1 = lam1 + out.bound, hi2 = std::min(lam2 + out.bound, hi1);
  if (hi1 < 1.0) {
    const double slack = 1.0 + 1e-12;
    const double lr2 = -T * std::log1p(-hi1) * slack + 1e-12;
    const double lr1 = -T * (std::log1p(-hi1) + std::log1p(-hi2)) * slack + 1e-12;
    out.surely_not_cointegrated = lr2 < kMaxEigCritical90 || lr1 < kTraceCritical90;
    // And their lower ends, for the verdict the other way.
    const double lo1 = lam1 - out.bound, lo2 = std::max(lam2 - out.bound, 0.0);
    if (lo1 > 0.0) {
      const double lr2_lo = -T * std::log1p(-lo1) / slack - 1e-12;
      const double lr1_lo = -T * (std::log1p(-lo1) + std::log1p(-lo2)) / slack - 1e-12;
      out.surely_cointegrated = lr2_lo >= kMaxEigCritical90 && lr1_lo >= kTraceCritical90;
    }
  }
  if (!out.surely_cointegrated) return out;

  // The kernel's first eigenvector v solves (S_k0 S_00^-1 S_0k - lam S_kk) v = 0 for its own
  // moment matrix, which lies within the estimate's error and the data's rounding of this
  // one (per entry, relative to the geometric mean of its diagonal).
  Val W[4][4];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      W[i][j] = Val{S[i][j].v, S[i][j].e + 4.0 * (eps_fast + eps_data) * std::sqrt(S[i][i].v * S[j][j].v)};
    }
  }
  const Val det0 = W[2][2] * W[3][3] - W[2][3] * W[3][2];
  Val X[2][2], Cm[2][2];  // X = S_00^-1 S_0k, Cm = S_k0 X
  for (int j = 0; j < 2; ++j) {
    X[0][j] = (W[3][3] * W[2][j] - W[2][3] * W[3][j]) / det0;
    X[1][j] = (W[2][2] * W[3][j] - W[3][2] * W[2][j]) / det0;
  }
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) Cm[i][j] = W[i][2] * X[0][j] + W[i][3] * X[1][j];
  }
  // With v = (1, r), r makes v'Cm v / v'S_kk v stationary where a r^2 + b r + c = 0; the
  // larger quotient (the first eigenvalue) is the kernel's. Solving for r from the matrix
  // alone keeps the eigenvalue's own, looser, bound out of it.
  const Val qa = Cm[1][1] * W[0][1] - Cm[0][1] * W[1][1];
  const Val qb = Cm[1][1] * W[0][0] - Cm[0][0] * W[1][1];
  const Val qc = Cm[0][1] * W[0][0] - Cm[0][0] * W[0][1];
  const Val disc = qb * qb - Val{4.0, 0.0} * qa * qc;
  if (!(disc.v - disc.e > 0.0)) return out;
  const double root = std::sqrt(disc.v);
  const Val sq{root, disc.e / (std::sqrt(disc.v - disc.e) + root) + kUnit * root};
  const Val q = qb.v >= 0.0 ? Val{-0.5, 0.0} * (qb + sq) : Val{-0.5, 0.0} * (qb - sq);
  auto quotient = [&](double r) {
    return (Cm[0][0].v + 2.0 * Cm[0][1].v * r + Cm[1][1].v * r * r) /
           (W[0][0].v + 2.0 * W[0][1].v * r + W[1][1].v * r * r);
  };
  const Val roots[2] = {q / qa, qc / q};
  const double f0 = std::isfinite(roots[0].v) ? quotient(roots[0].v) : -1.0;
  const double f1 = std::isfinite(roots[1].v) ? quotient(roots[1].v) : -1.0;
  // The two quotients are the two eigenvalues: too close, and which is which is not certain.
  if (!(std::abs(f0 - f1) > 16.0 * out.bound + 1e-9)) return out;
  const Val ratio = f0 > f1 ? roots[0] : roots[1];
  // The kernel's own rounding after its moments (its factorisations, rotation and
  // back-substitution), generously in the conditioning the eigenvalue bound uses.
  const double after = 1024.0 * kUnit * cond * (std::abs(ratio.v) + 1.0);
  const double bound = kSafety * (ratio.e + after);
  if (!std::isfinite(ratio.v) || !std::isfinite(bound) || !(bound < 1e-3 * (std::abs(ratio.v) + 1e-3))) return out;
  out.ratio_usable = true;
  out.ratio = ratio.v;
  out.ratio_bound = bound;
  out.second_leg_range = ymax[1];
  return out;
}

}  // namespace velmora::core::pairs
