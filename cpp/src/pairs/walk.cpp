#include "velmora/core/pairs/walk.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "velmora/core/threads.hpp"

#include "velmora/core/pairs/kernels.hpp"

namespace velmora::core::pairs {

Market::Market(MatrixView closes, MatrixView log_closes, const std::uint8_t* carried)
    : rows_(closes.rows), securities_(closes.cols) {
  if (log_closes.rows != closes.rows || log_closes.cols != closes.cols) {
    throw std::invalid_argument("closes and log closes must have the same shape");
  }
  const auto size = static_cast<std::size_t>(rows_ * securities_);
  close_.resize(size);
  log_.resize(size);
  for (std::ptrdiff_t s = 0; s < securities_; ++s) {
    double* c = close_.data() + s * rows_;
    double* l = log_.data() + s * rows_;
    for (std::ptrdiff_t r = 0; r < rows_; ++r) {
      c[r] = closes(r, s);
      l[r] = log_closes(r, s);
    }
  }
  if (carried != nullptr && std::any_of(carried, carried + size, [](std::uint8_t c) { return c != 0; })) {
    carried_.resize(size);
    for (std::ptrdiff_t s = 0; s < securities_; ++s) {
      for (std::ptrdiff_t r = 0; r < rows_; ++r) {
        carried_[static_cast<std::size_t>(s * rows_ + r)] = carried[r * securities_ + s] != 0;
      }
    }
  }
}

namespace {

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

bool Market::same_data(MatrixView closes, const std::uint8_t* carried) const {
  if (closes.rows != rows_ || closes.cols != securities_) return false;
  for (std::ptrdiff_t s = 0; s < securities_; ++s) {
    const double* c = close(s);
    for (std::ptrdiff_t r = 0; r < rows_; ++r) {
      if (!same_bits(c[r], closes(r, s))) return false;
      if (this->carried(s, r) != (carried != nullptr && carried[r * securities_ + s] != 0)) return false;
    }
  }
  return true;
}

std::vector<PairSpec> all_pairs(std::ptrdiff_t securities) {
  std::vector<PairSpec> pairs;
  for (std::ptrdiff_t a = 0; a < securities; ++a) {
    for (std::ptrdiff_t b = a + 1; b < securities; ++b) pairs.push_back({a, b, a, b});
  }
  return pairs;
}

namespace {

// The spread of one pair over the window, filled on demand from the back: most bars need
// only the latest value, a flat cointegrated pair the z-score's tail, and only
// re-estimations, entries and barrier re-adjustments the whole window. Each element is
// (h_a * log_a) + (h_b * log_b), the same value whichever bar computes it.
class LazySpread {
 public:
  LazySpread(const double* la, const double* lb, double ha, double hb, std::ptrdiff_t n,
             std::vector<double>& buffer)
      : la_(la), lb_(lb), ha_(ha), hb_(hb), n_(n), filled_from_(n) {
    buffer.resize(static_cast<std::size_t>(n));
    data_ = buffer.data();
  }

  // Makes elements [from, n) available and returns the whole buffer.
  const double* from(std::ptrdiff_t from) {
    from = std::max<std::ptrdiff_t>(from, 0);
    for (std::ptrdiff_t t = from; t < filled_from_; ++t) data_[t] = (ha_ * la_[t]) + (hb_ * lb_[t]);
    filled_from_ = std::min(filled_from_, from);
    return data_;
  }
  const double* all() { return from(0); }
  double last() { return from(n_ - 1)[n_ - 1]; }

 private:
  const double* la_;
  const double* lb_;
  double ha_, hb_;
  std::ptrdiff_t n_;
  std::ptrdiff_t filled_from_;
  double* data_ = nullptr;
};

double sign_of(int position) { return position > 0 ? 1.0 : (position < 0 ? -1.0 : 0.0); }

// The trade's return relative to the size of the entry spread, signed so that a gain is
// positive whatever the sign of the entry spread; an entry spread of 0 has no scale and
// counts as no return.
double relative_change(double gain, double entry) {
  const double scale = std::abs(entry);
  return scale == 0.0 ? 0.0 : gain / scale;
}

// The volatility multiplier of the window starting at absolute row `start`, reusing the run
// stds that an earlier window of the same hedge ratios already computed.
double cached_volatility_multiplier(RunStdCache& cache, LazySpread& spread, std::ptrdiff_t n,
                                    std::ptrdiff_t start, const PairState& st,
                                    double multiplier, std::vector<double>& scratch) {
  const std::ptrdiff_t wv = volatility_run_length(n, st.halflife, multiplier);
  const std::ptrdiff_t runs = n - wv + 1;
  if (runs < 1) throw std::invalid_argument("spread too short for a rolling volatility");
  const auto held = static_cast<std::ptrdiff_t>(cache.values.size());
  const bool reusable = cache.run_length == wv && same_bits(cache.hedge_a, st.hedge_a) &&
                        same_bits(cache.hedge_b, st.hedge_b) && cache.first <= start &&
                        start <= cache.first + held;
  if (reusable) {
    cache.values.erase(cache.values.begin(), cache.values.begin() + (start - cache.first));
    if (static_cast<std::ptrdiff_t>(cache.values.size()) > runs) cache.values.resize(runs);
  } else {
    cache.values.clear();
    cache.hedge_a = st.hedge_a;
    cache.hedge_b = st.hedge_b;
    cache.run_length = wv;
  }
  cache.first = start;
  const auto have = static_cast<std::ptrdiff_t>(cache.values.size());
  if (have < runs) {
    const double* s = spread.from(have);
    cache.values.resize(static_cast<std::size_t>(runs));
    sliding_std(s + have, n - have, wv, cache.values.data() + have, scratch);
  }
  return volatility_multiplier_from_runs(cache.values.data(), runs);
}

// Runs `steps` and settles the states' hedge ratios however it ends. The states a walk
// abandoned by an error still get theirs; a second error found on the way must not hide the
// first.
template <class Steps>
void settling(const Market& market, std::span<const PairSpec> pairs, const WalkParams& params,
              std::span<PairState> states, Steps&& steps) {
  try {
    steps();
  } catch (...) {
    try {
      settle_hedges(market, pairs, params, states);
    } catch (const std::logic_error&) {
    }
    throw;
  }
  settle_hedges(market, pairs, params, states);
}

// Below this many rows a window is cheap enough to take every value by its two-pass
// definition; above it, running sums decide what they can.
constexpr std::ptrdiff_t kSumsWindow = 32;
// Re-estimations on fewer samples than this run the test itself (it costs twice the screen at
// about 30). The per-security sums serve every pair; a pair's own cost a pass over its rows.
constexpr std::int64_t kScreenSamples = 24;
// Fewer steps than this through a workspace without sums leave the sums unbuilt.
constexpr std::int64_t kSumsSteps = 16;
// The z-score's tail from which the running sums screen the entry test.
constexpr std::ptrdiff_t kSumsTail = 64;
// In windows shorter than kExactWindow, volatility runs of up to kExactRunValues values in
// all are computed by the two-pass definition, so barriers are then exactly those values;
// longer windows take whichever route reads fewer values.
constexpr std::ptrdiff_t kExactWindow = 512;
constexpr std::ptrdiff_t kExactRunValues = std::ptrdiff_t{1} << 15;
// Runs this short cost the two-pass definition no more than the sums, whose bound is loose
// on a run of a few nearly equal values.
constexpr std::ptrdiff_t kSumsRun = 16;

// Take-profit and stop-loss from the entry spread and std and the volatility multiplier v;
// `error` bounds v's distance from its two-pass value (0: it is that value).
void set_barriers(PairState& st, const WalkParams& p, double v, double error, bool at_entry,
                  std::int64_t end) {
  const double d = st.spread_at_entry, s = st.std_at_entry;
  const double sign = sign_of(st.position);
  const double tp_sens = at_entry
                             ? p.take_profit_current_volatility_multiplier_sensitivity_at_time_of_entry
                             : p.take_profit_current_volatility_multiplier_sensitivity_at_adjustment;
  const double sl_sens = at_entry
                             ? p.stop_loss_current_volatility_multiplier_sensitivity_at_time_of_entry
                             : p.stop_loss_current_volatility_multiplier_sensitivity_at_adjustment;
  const double tp_scale = p.take_profit_std_multiplier * s;
  const double sl_scale = p.stop_loss_std_multiplier * s;
  st.take_profit = d + (tp_scale * (tp_sens * v)) * sign;
  st.stop_loss = d - (sl_scale * (sl_sens * v)) * sign;
  st.barriers_end = end;
  st.barriers_at_entry = at_entry;
  if (error == 0.0) {
    st.take_profit_error = st.stop_loss_error = 0.0;
  } else {
    // Each barrier is the same rounded formula of v, which moves by at most its slope times
    // v's error, plus the rounding of the two evaluations.
    constexpr double u = std::numeric_limits<double>::epsilon() / 2.0;
    const double tp_slope = std::abs(tp_scale * tp_sens), sl_slope = std::abs(sl_scale * sl_sens);
    st.take_profit_error = 1.1 * tp_slope * error + 8.0 * u * (std::abs(d) + tp_slope * std::abs(v));
    st.stop_loss_error = 1.1 * sl_slope * error + 8.0 * u * (std::abs(d) + sl_slope * std::abs(v));
    if (!std::isfinite(st.take_profit_error) || !std::isfinite(st.stop_loss_error)) {
      st.take_profit_error = st.stop_loss_error = std::numeric_limits<double>::infinity();
    }
  }
}

// The volatility multiplier of the window [end - w, end) of the pair, with a bound on its
// distance from the two-pass value: 0 when it is that value.
double volatility_multiplier_for(const Market& market, const PairSpec& pair, const PairState& st,
                                 const WalkParams& p, std::int64_t end, PairWorkspace& pw,
                                 bool exact, LazySpread* current_spread, bool estimate, double& error) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(p.size_of_rolling_windows);
  const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(end) - n;
  const std::ptrdiff_t wv =
      volatility_run_length(n, st.halflife, p.rolling_volatility_halflife_multiplier);
  const std::ptrdiff_t runs = n - wv + 1;
  if (runs < 1) throw std::invalid_argument("spread too short for a rolling volatility");
  error = 0.0;
  const double two_pass_values = static_cast<double>(runs) * static_cast<double>(wv);
  const double budget = n < kExactWindow ? static_cast<double>(kExactRunValues)
                                         : 8.0 * static_cast<double>(n + runs);
  if (estimate && !exact && wv >= kSumsRun && two_pass_values > budget) {
    double v = 0.0, e = 0.0;
    if (pw.spread_runs.multiplier(market.log_close(pair.first), market.log_close(pair.second),
                                     st.hedge_a, st.hedge_b, start, n, wv, v, e) &&
        e <= 1e-6 * v) {
      error = e;
      return v;
    }
  }
  if (current_spread != nullptr) {
    return cached_volatility_multiplier(pw.run_std, *current_spread, n, start, st,
                                        p.rolling_volatility_halflife_multiplier, pw.c);
  }
  LazySpread spread(market.log_close(pair.first) + start, market.log_close(pair.second) + start,
                    st.hedge_a, st.hedge_b, n, pw.b);
  return cached_volatility_multiplier(pw.run_std, spread, n, start, st,
                                      p.rolling_volatility_halflife_multiplier, pw.c);
}

// Whether the spread value x lies within a barrier's error of it, where the estimated barrier
// might decide otherwise than the two-pass one.
bool near_a_barrier(const PairState& st, double x) {
  return std::abs(x - st.take_profit) <= st.take_profit_error ||
         std::abs(x - st.stop_loss) <= st.stop_loss_error;
}

// What every pair's step at one window end shares.
struct StepFrame {
  const Market& market;
  const WalkParams& p;
  std::int64_t end;
  std::ptrdiff_t n, start, last_row;
  const MarketSums* sums;     // null: no running sums, every value by its two-pass definition
  const SampleSums* samples;  // null: every re-estimation runs the test
  bool exact;
};

// Which running sums a walk of these parameters may use.
struct SumsPlan {
  bool sums = false;
  bool screen = false;
};

SumsPlan plan_sums(const WalkParams& p, const Workspace& ws) {
  SumsPlan plan;
  plan.sums = !ws.exact && ws.window_sums && p.size_of_rolling_windows >= kSumsWindow;
  plan.screen = plan.sums && p.johansen_sampling_step >= 1 &&
                (p.size_of_rolling_windows - 1) / p.johansen_sampling_step >= kScreenSamples;
  return plan;
}

void check_window(const Market& market, const WalkParams& p, std::int64_t end) {
  if (p.size_of_rolling_windows < 2) throw std::invalid_argument("size_of_rolling_windows must be at least 2");
  if (end < p.size_of_rolling_windows || end > market.rows()) throw std::out_of_range("window outside the data");
}

// Makes the shared sums cover the window ending at `end` and every later row.
void cover_sums(const Market& market, const WalkParams& p, std::int64_t end, const SumsPlan& plan, Workspace& ws) {
  const auto start = static_cast<std::ptrdiff_t>(end - p.size_of_rolling_windows);
  if (plan.sums) ws.sums.cover(market, start, static_cast<std::ptrdiff_t>(end));
  if (plan.screen) ws.samples.cover(market, p.johansen_sampling_step, start, static_cast<std::ptrdiff_t>(end));
}

StepFrame frame_at(const Market& market, const WalkParams& p, std::int64_t end, const SumsPlan& plan,
                   const Workspace& ws) {
  const auto n = static_cast<std::ptrdiff_t>(p.size_of_rolling_windows);
  return StepFrame{market, p, end, n, static_cast<std::ptrdiff_t>(end) - n, static_cast<std::ptrdiff_t>(end - 1),
                   plan.sums ? &ws.sums : nullptr, plan.screen ? &ws.samples : nullptr, ws.exact};
}

// The legs one pair books at a window end: each scaled by the other leg's latest close, so
// the legs' market values stand in the ratio of the hedge ratios.
struct Booked {
  bool any = false;
  double first = 0.0, second = 0.0;
};

// The tail of the spread a half-life's z-score reads, and whether there is one: beyond the
// longest window (or NaN) there is no z-score, and it stays 0.
struct ZWindow {
  std::ptrdiff_t tail;
  bool within;
};

ZWindow zscore_window(const WalkParams& p, std::int64_t halflife, std::ptrdiff_t n) {
  const double window = std::max(std::trunc(p.zscore_halflife_multiplier * static_cast<double>(halflife)),
                                 static_cast<double>(p.minimum_zscore_window));
  return {window < static_cast<double>(n) ? static_cast<std::ptrdiff_t>(window) : n,
          window <= static_cast<double>(p.maximum_zscore_window)};
}

void settle_one(const Market& market, const PairSpec& pair, const WalkParams& params, PairState& st) {
  if (st.hedges_pending_end < 0) return;
  const std::int64_t w = params.size_of_rolling_windows;
  const std::int64_t end = st.hedges_pending_end;
  const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(end - w);
  const double* la = market.log_close(pair.first) + start;
  const double* lb = market.log_close(pair.second) + start;
  const HedgeEstimate est = hedge_ratio_from_johansen(la, lb, static_cast<std::ptrdiff_t>(w), params.johansen_sampling_step);
  if (est.cointegrated != st.cointegrated) {
    throw std::logic_error("the re-estimation at window end " + std::to_string(end) + " was settled as " +
                           (st.cointegrated ? "" : "not ") + "cointegrated, but the test finds otherwise");
  }
  if (st.cointegrated) {
    // The half-life the sums settled without the hedge ratios must be theirs.
    thread_local std::vector<double> spread;
    spread.resize(static_cast<std::size_t>(w));
    for (std::int64_t t = 0; t < w; ++t) spread[t] = (est.hedge_a * la[t]) + (est.hedge_b * lb[t]);
    if (halflife_from_spread(true, w, spread.data(), static_cast<std::ptrdiff_t>(w)) != st.halflife) {
      throw std::logic_error("the half-life at window end " + std::to_string(end) +
                             " was settled without the hedge ratios, but they give another");
    }
  }
  st.hedge_a = est.hedge_a;
  st.hedge_b = est.hedge_b;
  st.hedges_pending_end = -1;
}

// Whether the running sums settle a cointegrated re-estimation whose hedge ratios they know
// only within a bound: its half-life exactly (stored in `st`), and that no entry follows.
// The spread la + ratio lb stands for the kernel's over its first hedge ratio; the z-score and
// the half-life see neither that scale nor a constant, and the bound widens every value.
bool settled_without_hedges(const StepFrame& fr, const PairSpec& pair, PairWorkspace& pw, PairState& st,
                            const ScreenEstimate& e, const double* la, const double* lb) {
  const WalkParams& p = fr.p;
  const std::ptrdiff_t n = fr.n, end = static_cast<std::ptrdiff_t>(fr.end);
  const double r = e.ratio;
  // Far wider than the bound, which costs little: the decisions it settles are rarely close.
  const double delta = 1e3 * e.ratio_bound + 1e-10 * std::abs(r);
  const double value_error = delta * e.second_leg_range * (1.0 + 1e-6);
  if (!std::isfinite(value_error)) return false;
  const std::int64_t h = halflife_estimate(*fr.sums, pw.cross, pair.first, pair.second, 1.0, r, fr.start, end,
                                           la[0] + r * lb[0], la[n - 1] + r * lb[n - 1], value_error);
  if (h == -1) return false;  // unsettled (or -1 itself, which the kernel then gives)
  if (h > 0) {
    const ZWindow z = zscore_window(p, h, n);
    if (z.within && (z.tail < kSumsTail ||
                     !zscore_surely_within(*fr.sums, pw.cross, pair.first, pair.second, 1.0, r, end - z.tail, end,
                                           la[n - 1] + r * lb[n - 1], p.starting_sd_for_position_entry,
                                           value_error))) {
      return false;
    }
  }
  st.halflife = h;
  return true;
}

// One step of one pair: spread model, z-score, entry / barrier state machine and conversion.
Booked step_pair(const StepFrame& fr, std::size_t k, const PairSpec& pair, PairState& st, PairWorkspace& pw,
                 WalkObserver& observer) {
  const Market& market = fr.market;
  const WalkParams& p = fr.p;
  const std::int64_t w = p.size_of_rolling_windows, end = fr.end;
  const std::ptrdiff_t n = fr.n, start = fr.start;
  const double* la = market.log_close(pair.first) + start;
  const double* lb = market.log_close(pair.second) + start;
  if (fr.sums != nullptr) pw.cross.cover(market, *fr.sums, pair.first, pair.second);

  // Spread model: re-estimate only a flat pair whose countdown has run out.
  const bool reestimate = st.position == 0 && st.reestimation_countdown <= 0;
  // A cointegrated pair whose hedge ratios were left to the test is about to use them.
  if (!reestimate && st.cointegrated && st.hedges_pending_end >= 0) settle_one(market, pair, p, st);
  if (reestimate) {
    // Most re-estimations find no cointegration, and then the hedge ratios decide nothing
    // until the next one: where the sums prove that verdict, the test waits for
    // settle_hedges. A cointegrated one whose half-life and entry test the sums settle
    // without them (no entry) leaves them to the test too: a pair re-estimated at every bar
    // never needs them.
    bool screened = false;
    if (fr.samples != nullptr) {
      pw.sample_cross.cover(market, *fr.samples, pair.first, pair.second);
      const ScreenEstimate e = fr.samples->estimate(pw.sample_cross, pair.first, pair.second, start, n, la, lb);
      screened = e.surely_not_cointegrated;
      if (!screened && e.ratio_usable && fr.sums != nullptr &&
          settled_without_hedges(fr, pair, pw, st, e, la, lb)) {
        st.hedge_a = st.hedge_b = std::numeric_limits<double>::quiet_NaN();
        st.cointegrated = true;
        st.hedges_pending_end = end;
        st.reestimation_countdown = p.hedge_ratio_reestimation_interval;
        return Booked{};
      }
    }
    if (screened) {
      st.hedge_a = st.hedge_b = std::numeric_limits<double>::quiet_NaN();
      st.cointegrated = false;
      st.hedges_pending_end = end;
    } else {
      const HedgeEstimate est = hedge_ratio_from_johansen(la, lb, n, p.johansen_sampling_step);
      st.hedge_a = est.hedge_a;
      st.hedge_b = est.hedge_b;
      st.cointegrated = est.cointegrated;
      st.hedges_pending_end = -1;
    }
  } else {
    st.reestimation_countdown -= 1;
  }
  LazySpread spread(la, lb, st.hedge_a, st.hedge_b, n, pw.a);
  if (reestimate) {
    std::int64_t h = -1;
    if (!st.cointegrated) {
      h = 0;
    } else if (fr.sums != nullptr) {
      h = halflife_estimate(*fr.sums, pw.cross, pair.first, pair.second, st.hedge_a, st.hedge_b, start,
                            static_cast<std::ptrdiff_t>(end), (st.hedge_a * la[0]) + (st.hedge_b * lb[0]),
                            spread.last());
    }
    st.halflife = h >= 0 ? h : halflife_from_spread(st.cointegrated, w, spread.all(), n);
    st.reestimation_countdown = p.hedge_ratio_reestimation_interval;
  }
  const double current = spread.last();

  if (st.position == 0) {
    // The z-score matters only to a flat pair: an open one goes to its barriers whatever
    // the z-score says. A leg whose latest close is carried has no market to enter at: the
    // entry would be a bet on the other leg alone.
    const bool tradable = !market.carried(pair.first, fr.last_row) && !market.carried(pair.second, fr.last_row);
    const bool maybe_valid = st.halflife > 0 && st.cointegrated && tradable;
    ZScore z;
    z.current = current;
    bool settled = false;  // the entry test is known to fail
    if (maybe_valid) {
      const auto [tail, within] = zscore_window(p, st.halflife, n);
      if (within && fr.sums != nullptr && tail >= kSumsTail) {
        settled = zscore_surely_within(*fr.sums, pw.cross, pair.first, pair.second, st.hedge_a, st.hedge_b,
                                       static_cast<std::ptrdiff_t>(end) - tail, static_cast<std::ptrdiff_t>(end),
                                       current, p.starting_sd_for_position_entry);
      }
      if (within && !settled) {
        z = zscore_for_pair(spread.from(n - tail), n, st.halflife, p.zscore_halflife_multiplier,
                            p.minimum_zscore_window, p.maximum_zscore_window, st.cointegrated, pw.b);
      }
    }
    if (!settled && std::abs(z.zscore) > p.starting_sd_for_position_entry) {
      const int position = z.zscore > 0.0 ? -1 : (z.zscore < 0.0 ? 1 : 0);
      EntryEvent event{static_cast<std::ptrdiff_t>(k), end, position, st.hedge_a, st.hedge_b,
                       z.zscore, current, z.std};
      if (!observer.on_entry(event)) st.vetoed = true;
      st.position = position;
      st.spread_at_entry = current;
      st.std_at_entry = z.std;
      double error = 0.0;
      const double v = volatility_multiplier_for(market, pair, st, p, end, pw, fr.exact, &spread, true, error);
      set_barriers(st, p, v, error, true, end);
      st.time_barrier = p.time_stop_halflife_multiplier * static_cast<double>(st.halflife);
    }
  } else {
    // Open trade: move the barriers, then test them. The entry bar never gets here, so a
    // trade is first tested on the bar after its entry.
    if (st.barrier_countdown > 0) {
      st.barrier_countdown -= 1;
    } else {
      double error = 0.0;
      const double v = volatility_multiplier_for(market, pair, st, p, end, pw, fr.exact, &spread, true, error);
      set_barriers(st, p, v, error, false, end);
      st.barrier_countdown = p.barrier_readjustment_interval;
    }
    st.time_barrier = st.time_barrier - 1.0 * p.time_stop_adjustment_sensitivity;
    if (near_a_barrier(st, current)) {
      // Too close to tell from the estimate: the barriers as the two-pass values set them.
      double error = 0.0;
      const double v =
          volatility_multiplier_for(market, pair, st, p, st.barriers_end, pw, fr.exact, nullptr, false, error);
      if (error != 0.0) throw std::logic_error("exact volatility multiplier expected");
      set_barriers(st, p, v, 0.0, st.barriers_at_entry, st.barriers_end);
    }
    const Crossing c = check_barrier_crossing(st, current);
    if (c.crossed) {
      st.position = 0;
      if (st.vetoed) {
        st.vetoed = false;
      } else {
        observer.on_close(CloseEvent{static_cast<std::ptrdiff_t>(k), end, c.label, c.trade_return});
      }
    }
  }

  Booked booked;
  const int held = st.vetoed ? 0 : st.position;
  if (held != 0) {
    const double pos = static_cast<double>(held);
    booked.any = true;
    booked.first = (pos * st.hedge_a) * market.close(pair.second)[fr.last_row];
    booked.second = (pos * st.hedge_b) * market.close(pair.first)[fr.last_row];
  }
  return booked;
}

// Bar by bar, the running sums of every pair's cross products are held at once: up to this
// many bytes of them, beyond which such a walk takes the two-pass definitions.
constexpr double kBarMajorCrossBytes = 256.0 * 1024 * 1024;

// Readies the per-pair workspaces of a walk that goes bar by bar, and says whether it may use
// the running sums.
bool ready_bar_major(const Market& market, std::span<const PairSpec> pairs, Workspace& ws) {
  if (ws.pairs.size() != pairs.size()) {
    ws.pairs.clear();
    ws.pairs.resize(pairs.size());
  }
  const double bytes = 64.0 * static_cast<double>(pairs.size()) * static_cast<double>(market.rows());
  return bytes <= kBarMajorCrossBytes;
}

// ------------------------------------------------------------------ pair by pair

// An entry or a close heard while a pair walked alone, for the observer afterwards.
struct HeardEvent {
  std::int64_t end;
  std::ptrdiff_t pair;
  bool entry;
  EntryEvent entered;
  CloseEvent closed;
};

// What one pair's walk leaves for the merge: its booked legs by row, its events, and how far
// it got (the first window end it did not step).
struct PairTrack {
  struct Leg {
    std::int64_t row;
    double first, second;
  };
  std::vector<Leg> legs;
  std::vector<HeardEvent> events;
  std::int64_t reached = 0;
};

// Hears one pair's entries (allowing each: such a walk's observer decides none) and closes.
class EventRecorder final : public WalkObserver {
 public:
  explicit EventRecorder(std::vector<HeardEvent>& events) : events_(events) {}
  bool decides_entries() const override { return false; }
  bool on_entry(const EntryEvent& e) override {
    events_.push_back({e.end, e.pair, true, e, {}});
    return true;
  }
  void on_close(const CloseEvent& e) override { events_.push_back({e.end, e.pair, false, {}, e}); }

 private:
  std::vector<HeardEvent>& events_;
};

// Window end and pair as one ordered key: the order a walk bar by bar meets them in.
struct EventKey {
  std::int64_t end;
  std::ptrdiff_t pair;
  auto operator<=>(const EventKey&) const = default;
};

// The first failure of a walk in the order a walk bar by bar would meet it, shared by the
// threads: a pair stops where a walk bar by bar would have stopped before it.
class FirstFailure {
 public:
  explicit FirstFailure(std::int64_t pairs) : pairs_(pairs) {}
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  std::int64_t key_of(EventKey k) const { return k.end * pairs_ + k.pair; }
  bool passed(EventKey k) const { return key_of(k) >= key_.load(std::memory_order_relaxed); }
  void offer(EventKey k, std::exception_ptr error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t key = key_of(k);
    if (key < key_.load(std::memory_order_relaxed)) {
      key_.store(key, std::memory_order_relaxed);
      error_ = std::move(error);
    }
  }
  std::exception_ptr error() const { return error_; }
  EventKey at() const {
    const std::int64_t key = key_.load(std::memory_order_relaxed);
    return key == kNone ? EventKey{kNone, 0} : EventKey{key / pairs_, static_cast<std::ptrdiff_t>(key % pairs_)};
  }

 private:
  std::int64_t pairs_;
  std::atomic<std::int64_t> key_{kNone};
  std::mutex mutex_;
  std::exception_ptr error_;
};

// Walks pair k alone through every window end, from a fresh state, up to where a failure met
// by another pair would have stopped a walk bar by bar. An error of its own is offered to
// `failure`; an error of the poller (Ctrl-C) is thrown.
void walk_one_pair(const Market& market, std::span<const PairSpec> pairs, const WalkParams& p, const SumsPlan& plan,
                   const Workspace& ws, std::size_t k, PairState& st, PairWorkspace& pw, PairTrack& track,
                   FirstFailure& failure, const std::atomic<bool>& stop, WalkObserver* poller) {
  st = PairState{};
  pw.forget();
  track.legs.clear();
  track.events.clear();
  EventRecorder recorder(track.events);
  const PairSpec& pair = pairs[k];
  const auto key = [&](std::int64_t end) { return EventKey{end, static_cast<std::ptrdiff_t>(k)}; };
  std::int64_t end = p.size_of_rolling_windows;
  for (; end < market.rows(); ++end) {
    track.reached = end;
    if (stop.load(std::memory_order_relaxed) || failure.passed(key(end))) return;
    if (poller != nullptr && (end & 63) == 0) poller->poll();
    try {
      const Booked b = step_pair(frame_at(market, p, end, plan, ws), k, pair, st, pw, recorder);
      if (b.any) track.legs.push_back({end, b.first, b.second});
    } catch (...) {
      failure.offer(key(end), std::current_exception());
      return;
    }
  }
  track.reached = end;
  try {
    settle_one(market, pair, p, st);
  } catch (...) {
    // Bar by bar, the hedge ratios are settled after the last bar.
    failure.offer(key(end), std::current_exception());
  }
}

void pair_major_walk(const Market& market, std::span<const PairSpec> pairs, const WalkParams& p,
                     std::vector<PairState>& states, double* positions, std::ptrdiff_t cols,
                     WalkObserver& observer, Workspace& ws) {
  const std::int64_t w = p.size_of_rolling_windows, rows = market.rows();
  const auto P = static_cast<std::ptrdiff_t>(pairs.size());
  const SumsPlan plan = plan_sums(p, ws);
  if (rows > w) cover_sums(market, p, w, plan, ws);
  for (std::int64_t i = w; i < rows; ++i) std::fill(positions + i * cols, positions + (i + 1) * cols, 0.0);
  states.assign(pairs.size(), PairState{});

  const int budget = ws.threads > 0 ? ws.threads : thread_budget();
  const auto threads = static_cast<int>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(budget, P)));
  if (static_cast<int>(ws.pairs.size()) < threads) ws.pairs.resize(static_cast<std::size_t>(threads));
  // Pairs are walked in chunks whose booked legs are merged, in pair order, before the next
  // chunk starts: the memory they take stays bounded whatever the pairs.
  const std::int64_t span = std::max<std::int64_t>(1, rows - w);
  const std::ptrdiff_t chunk =
      std::max<std::ptrdiff_t>(4 * threads, static_cast<std::ptrdiff_t>((std::int64_t{1} << 22) / span));
  std::vector<PairTrack> tracks(static_cast<std::size_t>(std::min(chunk, std::max<std::ptrdiff_t>(P, 1))));
  std::vector<HeardEvent> events;
  std::vector<std::int64_t> reached(pairs.size(), w);
  FirstFailure failure(std::max<std::ptrdiff_t>(P, 1));
  std::atomic<bool> stop{false};
  std::exception_ptr interrupted;

  for (std::ptrdiff_t lo = 0; lo < P && !stop.load(); lo += chunk) {
    const std::ptrdiff_t hi = std::min(P, lo + chunk);
    std::atomic<std::ptrdiff_t> next{lo};
    auto work = [&](int t, WalkObserver* poller) {
      for (std::ptrdiff_t k = next.fetch_add(1); k < hi && !stop.load(std::memory_order_relaxed);
           k = next.fetch_add(1)) {
        walk_one_pair(market, pairs, p, plan, ws, static_cast<std::size_t>(k), states[static_cast<std::size_t>(k)],
                      ws.pairs[static_cast<std::size_t>(t)], tracks[static_cast<std::size_t>(k - lo)], failure, stop,
                      poller);
        if (poller != nullptr) poller->poll();
      }
    };
    std::vector<std::thread> helpers;
    const int extra = static_cast<int>(std::min<std::ptrdiff_t>(threads, hi - lo)) - 1;
    try {
      for (int t = 1; t <= extra; ++t) helpers.emplace_back(work, t, nullptr);
      // This thread walks too, and is the one that polls the observer (Ctrl-C).
      work(0, &observer);
    } catch (...) {
      interrupted = std::current_exception();
      stop.store(true);
    }
    for (std::thread& helper : helpers) helper.join();
    for (std::ptrdiff_t k = lo; k < hi; ++k) {
      PairTrack& track = tracks[static_cast<std::size_t>(k - lo)];
      reached[static_cast<std::size_t>(k)] = track.reached;
      // Each entry of the positions matrix gets its pairs' legs in pair order, as bar by bar.
      const PairSpec& pair = pairs[static_cast<std::size_t>(k)];
      for (const PairTrack::Leg& leg : track.legs) {
        positions[leg.row * cols + pair.first_position] += leg.first;
        positions[leg.row * cols + pair.second_position] += leg.second;
      }
      events.insert(events.end(), track.events.begin(), track.events.end());
      track = PairTrack{};
    }
  }

  // The observer hears what a walk bar by bar would have told it before it stopped.
  EventKey cut{std::numeric_limits<std::int64_t>::max(), 0};
  const bool failed = interrupted || failure.error();
  if (failed) {
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      if (reached[k] < rows) cut = std::min(cut, EventKey{reached[k], static_cast<std::ptrdiff_t>(k)});
    }
    if (failure.error()) cut = std::min(cut, failure.at());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      try {
        settle_one(market, pairs[k], p, states[k]);
      } catch (const std::logic_error&) {
      }
    }
  }
  std::sort(events.begin(), events.end(),
            [](const HeardEvent& a, const HeardEvent& b) { return EventKey{a.end, a.pair} < EventKey{b.end, b.pair}; });
  for (const HeardEvent& e : events) {
    if (failed && !(EventKey{e.end, e.pair} < cut)) break;
    if (e.entry) {
      if (!observer.on_entry(e.entered)) throw std::logic_error("an observer that decides no entry vetoed one");
    } else {
      observer.on_close(e.closed);
    }
  }
  if (interrupted) std::rethrow_exception(interrupted);
  if (failure.error()) std::rethrow_exception(failure.error());
}

}  // namespace

void step(const Market& market, std::span<const PairSpec> pairs, const WalkParams& p, std::int64_t end,
          std::span<PairState> states, double* positions, WalkObserver& observer, Workspace& ws) {
  check_window(market, p, end);
  if (states.size() != pairs.size()) throw std::invalid_argument("one state per pair is needed");
  SumsPlan plan = plan_sums(p, ws);
  if (!ready_bar_major(market, pairs, ws)) plan = SumsPlan{};
  cover_sums(market, p, end, plan, ws);
  const StepFrame frame = frame_at(market, p, end, plan, ws);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    observer.poll();
    const PairSpec& pair = pairs[k];
    const Booked b = step_pair(frame, k, pair, states[k], ws.pairs[k], observer);
    if (b.any) {
      positions[pair.first_position] += b.first;
      positions[pair.second_position] += b.second;
    }
  }
}

void step_through(const Market& market, std::span<const PairSpec> pairs, const WalkParams& params,
                  std::int64_t first_end, std::int64_t last_end, std::span<PairState> states,
                  double* positions, std::ptrdiff_t positions_size, WalkObserver& observer,
                  Workspace& ws) {
  if (first_end > last_end) throw std::invalid_argument("no window to step");
  // A few steps (a live bar) cost less by the two-pass definitions than by building the sums.
  if (last_end - first_end + 1 < kSumsSteps &&
      !ws.sums.covers(static_cast<std::ptrdiff_t>(first_end - params.size_of_rolling_windows),
                      static_cast<std::ptrdiff_t>(first_end))) {
    ws.window_sums = false;
  }
  settling(market, pairs, params, states, [&] {
    for (std::int64_t end = first_end; end <= last_end; ++end) {
      std::fill(positions, positions + positions_size, 0.0);
      step(market, pairs, params, end, states, positions, observer, ws);
    }
  });
}

void PairWorkspace::forget() {
  run_std.values.clear();
  run_std.run_length = 0;
  spread_runs.forget();
  cross.forget();
  sample_cross.forget();
}

void Workspace::forget() {
  for (PairWorkspace& pw : pairs) pw.forget();
  sums.forget();
  samples.forget();
  exact = false;
  window_sums = true;
}

void walk(const Market& market, std::span<const PairSpec> pairs, const WalkParams& params,
          std::vector<PairState>& states, double* positions, std::ptrdiff_t positions_cols,
          WalkObserver& observer) {
  Workspace ws;
  walk(market, pairs, params, states, positions, positions_cols, observer, ws);
}

void walk(const Market& market, std::span<const PairSpec> pairs, const WalkParams& params,
          std::vector<PairState>& states, double* positions, std::ptrdiff_t positions_cols,
          WalkObserver& observer, Workspace& ws) {
  if (params.size_of_rolling_windows < 2) {
    throw std::invalid_argument("size_of_rolling_windows must be at least 2");
  }
  for (const PairSpec& pair : pairs) {
    if (pair.first < 0 || pair.first >= market.securities() || pair.second < 0 ||
        pair.second >= market.securities() || pair.first_position < 0 ||
        pair.first_position >= positions_cols || pair.second_position < 0 ||
        pair.second_position >= positions_cols) {
      throw std::out_of_range("pair refers to a security outside the data");
    }
  }
  if (!observer.decides_entries()) {
    // The pairs are independent until their verdicts are asked for: each walks alone, on as
    // many threads as the budget allows, and the observer hears them in order afterwards.
    pair_major_walk(market, pairs, params, states, positions, positions_cols, observer, ws);
    return;
  }
  states.assign(pairs.size(), PairState{});
  for (PairWorkspace& pw : ws.pairs) pw.forget();
  // What each pair kept is dropped with the walk: a workspace kept between walks holds
  // nothing that grows with pairs x rows.
  struct Release {
    Workspace& ws;
    ~Release() { std::vector<PairWorkspace>().swap(ws.pairs); }
  } release{ws};
  settling(market, pairs, params, states, [&] {
    for (std::int64_t i = params.size_of_rolling_windows; i < market.rows(); ++i) {
      double* row = positions + i * positions_cols;
      std::fill(row, row + positions_cols, 0.0);
      step(market, pairs, params, i, states, row, observer, ws);
    }
  });
}

void settle_hedges(const Market& market, std::span<const PairSpec> pairs, const WalkParams& params,
                   std::span<PairState> states) {
  for (std::size_t k = 0; k < states.size() && k < pairs.size(); ++k) settle_one(market, pairs[k], params, states[k]);
}

Crossing check_barrier_crossing(const PairState& st, double x) {
  Crossing c;
  const double d = st.spread_at_entry;
  if (st.position > 0) {
    const double r = relative_change(x - d, d);
    if (x >= st.take_profit) {
      c = {true, 1, r};
    } else if (x <= st.stop_loss) {
      c = {true, 0, r};
    } else if (st.time_barrier <= 0.0) {
      c = {true, r > 0.0 ? 1 : 0, r};
    }
  } else if (st.position < 0) {
    const double r = relative_change(d - x, d);
    if (x <= st.take_profit) {
      c = {true, 1, r};
    } else if (x >= st.stop_loss) {
      c = {true, 0, r};
    } else if (st.time_barrier <= 0.0) {
      c = {true, r > 0.0 ? 1 : 0, r};
    }
  }
  return c;
}

void window_spread(const Market& market, const PairSpec& pair, const PairState& state,
                   std::int64_t end, std::int64_t w, double* out) {
  if (w < 0 || end < w || end > market.rows()) throw std::out_of_range("window outside the data");
  const double* la = market.log_close(pair.first) + (end - w);
  const double* lb = market.log_close(pair.second) + (end - w);
  for (std::int64_t t = 0; t < w; ++t) out[t] = (state.hedge_a * la[t]) + (state.hedge_b * lb[t]);
}

std::int64_t split_row(std::int64_t start, std::int64_t end, double ratio) {
  if (!(ratio >= 0.0 && ratio <= 1.0)) throw std::invalid_argument("the train/test split ratio must lie in [0, 1]");
  // Between 0 and end - start for a ratio in [0, 1], so it has an integer.
  return start + static_cast<std::int64_t>(static_cast<double>(end - start) * ratio);
}

}  // namespace velmora::core::pairs
