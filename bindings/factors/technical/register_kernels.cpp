// Private kernels of the factor's spread model and walk, under leading-underscore names: the
// tests compare them with the libraries they replace and with a plain-Python walk, and the
// benchmark times the walk on its own.

#include "factors/technical/register.hpp"
#include "factors/technical/walk_params.hpp"
#include "velmora/core/numeric.hpp"
#include "velmora/core/pairs/kernels.hpp"
#include "velmora/core/pairs/walk.hpp"
#include "velmora/core/pairs/window_sums.hpp"
#include "velmora/core/threads.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace velmora::bind::cointpairs {

namespace py = pybind11;
namespace cp = core::pairs;

namespace {

// Copies a checked 1-D float64 array element by element through its view, so a strided input comes
// back packed in a vector that owns its data and no longer depends on the Python array.
std::vector<double> contiguous(py::handle obj, const char* argument) {
  // The checked array may be an aligned copy: keep it alive while its view is read.
  const py::array arr = require_float64(obj, argument, 1);
  const View1D v = view_1d(arr);
  std::vector<double> out(static_cast<std::size_t>(v.size));
  for (std::ptrdiff_t i = 0; i < v.size; ++i) out[i] = v[i];
  return out;
}

// Maps each field of a pair's state to a Python key. Two keys differ from the field names:
// `position` becomes "spread_position" and `vetoed` becomes "meta_label_veto". The two hedge
// ratios come back as one (a, b) tuple.
py::dict state_dict(const cp::PairState& s) {
  py::dict d;
  d["hedge_ratios"] = py::make_tuple(s.hedge_a, s.hedge_b);
  d["cointegrated"] = s.cointegrated;
  d["halflife"] = s.halflife;
  d["spread_position"] = s.position;
  d["reestimation_countdown"] = s.reestimation_countdown;
  d["take_profit"] = s.take_profit;
  d["stop_loss"] = s.stop_loss;
  d["time_barrier"] = s.time_barrier;
  d["spread_at_entry"] = s.spread_at_entry;
  d["std_at_entry"] = s.std_at_entry;
  d["barrier_countdown"] = s.barrier_countdown;
  d["meta_label_veto"] = s.vetoed;
  return d;
}

// Records entries and closed trades as plain C++ while the GIL is released; Python is
// entered only when the caller's entry callback must decide a veto.
class RecordingObserver final : public cp::WalkObserver {
 public:
  // `open_entry_` holds one slot per pair, starting at -1, which means that pair has no allowed
  // entry open.
  RecordingObserver(py::object on_entry, std::size_t pairs)
      : on_entry_(std::move(on_entry)), open_entry_(pairs, -1), poller_(true) {}

  // Without a callback, every entry is allowed and the walk never has to enter Python.
  bool decides_entries() const override { return !on_entry_.is_none(); }

  struct Trade {
    std::ptrdiff_t pair;
    std::int64_t entry, exit;
    int label;
    double trade_return;
  };

  // The walk runs with the GIL released, so the GIL is taken only around the callback. `py::bool_`
  // turns any truthy return into an allowed entry. Every entry is recorded with its verdict,
  // vetoed ones included. A veto resets the pair's open entry to -1, so a close reported for that
  // pair afterwards records entry -1.
  bool on_entry(const cp::EntryEvent& e) override {
    bool allowed = true;
    if (!on_entry_.is_none()) {
      py::gil_scoped_acquire gil;
      allowed = py::bool_(on_entry_(e.end, e.pair, e.position, e.hedge_a, e.hedge_b, e.zscore));
    }
    entries_.push_back({e, allowed});
    open_entry_[static_cast<std::size_t>(e.pair)] = allowed ? e.end : -1;
    return allowed;
  }
  // The trade's entry bar is the end of the pair's latest allowed entry, or -1. `e.pair` must lie
  // below the pair count given to the constructor, since the vector is indexed without a check.
  void on_close(const cp::CloseEvent& e) override {
    trades_.push_back({e.pair, open_entry_[static_cast<std::size_t>(e.pair)], e.end, e.label,
                       e.trade_return});
  }
  void poll() override { poller_.poll(); }

  // Called only after the walk, once the GIL is held again. Each trade becomes a dict, with the
  // label and return under the keys "trade_label" and "trade_returns".
  py::list trades() const {
    py::list out;
    for (const Trade& t : trades_) {
      py::dict d;
      d["pair"] = t.pair;
      d["entry"] = t.entry;
      d["exit"] = t.exit;
      d["trade_label"] = t.label;
      d["trade_returns"] = t.trade_return;
      out.append(d);
    }
    return out;
  }
  // Tuples of (end, pair, position, allowed), in the order the walk reported the entries.
  py::list entries() const {
    py::list out;
    for (const auto& [e, allowed] : entries_) {
      out.append(py::make_tuple(e.end, e.pair, e.position, allowed));
    }
    return out;
  }

 private:
  py::object on_entry_;
  // Indexed by pair number; sized once in the constructor.
  std::vector<std::int64_t> open_entry_;
  std::vector<Trade> trades_;
  std::vector<std::pair<cp::EntryEvent, bool>> entries_;
  InterruptPoller poller_;
};

// Two log-close legs as a two-security market (the closes are not read) with its running
// sums, for the tests of the estimates against the two-pass definitions.
struct Legs {
  // Owns the interleaved storage that `market` views, so it must stay alive and keep its buffer
  // for as long as `market` or the sums built from it are read.
  std::vector<double> values;  // rows x 2, row-major
  std::ptrdiff_t rows = 0;
  cp::Market market;
  cp::PairSpec pair{0, 1, 0, 1};
  cp::MarketSums sums;
  cp::CrossSums cross;

  // The same rows x 2 view serves as both the closes and the log closes; column 0 is leg a and
  // column 1 is leg b.
  static cp::Market make(const std::vector<double>& v, std::ptrdiff_t rows) {
    const core::MatrixView view{v.data(), rows, 2, 2, 1};
    return cp::Market(view, view);
  }
  // `values` is declared before `market`, so it already holds the moved buffer when `make` views
  // it. `sums` must cover the rows before `cross` is built, because `cross.cover` reads `sums`.
  Legs(std::vector<double> v, std::ptrdiff_t n) : values(std::move(v)), rows(n), market(make(values, n)) {
    sums.cover(market, 0, rows);
    cross.cover(market, sums, 0, 1);
  }
};

// Interleaves the two legs row by row, so row i is (a[i], b[i]). For example, a = [1, 2] and b =
// [3, 4] give v = [1, 3, 2, 4]. Legs of unequal length, or shorter than two values, are refused
// before anything is built.
Legs legs_from(py::handle log_a, py::handle log_b) {
  const std::vector<double> a = contiguous(log_a, "log_a"), b = contiguous(log_b, "log_b");
  if (a.size() != b.size() || a.size() < 2) throw py::value_error("both legs must have the same length, at least 2");
  std::vector<double> v(2 * a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    v[2 * i] = a[i];
    v[2 * i + 1] = b[i];
  }
  return Legs(std::move(v), static_cast<std::ptrdiff_t>(a.size()));
}

}  // namespace

void register_kernels(py::module_& m) {
  m.def(
      "_thread_budget",
      [](std::optional<int> threads) {
        // The previous budget is returned in every case. Passing None only reads it, and a
        // negative value is refused before anything is set.
        const int before = core::thread_budget();
        if (threads) {
          if (*threads < 0) throw py::value_error("the thread budget cannot be negative");
          core::set_thread_budget(*threads);
        }
        return before;
      },
      py::arg("threads") = py::none(),
      "The most threads a walk keeps busy; with `threads`, sets it (0: every core the process may "
      "use) and returns the one before.");
  m.def(
      "_zscore_surely_within",
      [](py::handle log_a, py::handle log_b, double hedge_a, double hedge_b, std::ptrdiff_t tail,
         double threshold) {
        // `tail` runs from 2 to `rows`. The window is [rows - tail, rows); for example, rows = 100
        // and tail = 30 test rows 70 to 99. `current` is the spread on the last row: hedge_a x
        // log_a + hedge_b x log_b.
        Legs legs = legs_from(log_a, log_b);
        if (tail < 2 || tail > legs.rows) throw py::value_error("tail must lie within the legs");
        const cp::Market& mk = legs.market;
        const std::ptrdiff_t last = legs.rows - 1;
        const double current = (hedge_a * mk.log_close(0)[last]) + (hedge_b * mk.log_close(1)[last]);
        return cp::zscore_surely_within(legs.sums, legs.cross, 0, 1, hedge_a, hedge_b, legs.rows - tail,
                                        legs.rows, current, threshold);
      },
      py::arg("log_a"), py::arg("log_b"), py::arg("hedge_a"), py::arg("hedge_b"), py::arg("tail"),
      py::arg("threshold"),
      "Whether running sums show |z-score| of the spread's last `tail` values <= threshold.");
  m.def(
      "_halflife_estimate",
      [](py::handle log_a, py::handle log_b, double hedge_a, double hedge_b) {
        // The whole legs [0, rows) form the window. The kernel is handed the spread's first and
        // last values, each built the same way as the current spread in `_zscore_surely_within`.
        Legs legs = legs_from(log_a, log_b);
        const cp::Market& mk = legs.market;
        const std::ptrdiff_t last = legs.rows - 1;
        return cp::halflife_estimate(
            legs.sums, legs.cross, 0, 1, hedge_a, hedge_b, 0, legs.rows,
            (hedge_a * mk.log_close(0)[0]) + (hedge_b * mk.log_close(1)[0]),
            (hedge_a * mk.log_close(0)[last]) + (hedge_b * mk.log_close(1)[last]));
      },
      py::arg("log_a"), py::arg("log_b"), py::arg("hedge_a"), py::arg("hedge_b"),
      "The spread's half-life from running sums, or -1 where their bound cannot fix it.");
  m.def(
      "_johansen_screen",
      [](py::handle log_a, py::handle log_b, std::int64_t step, std::ptrdiff_t start,
         std::ptrdiff_t n) {
        // `step` is checked before the legs are copied. The window must satisfy start >= 0, n >= 1
        // and start + n <= rows.
        if (step < 1) throw py::value_error("step must be at least 1");
        Legs legs = legs_from(log_a, log_b);
        if (start < 0 || n < 1 || start + n > legs.rows) throw py::value_error("window outside the legs");
        // The sampled sums cover the whole legs. `estimate` then reads only the window, whose
        // log-close pointers are offset by `start`.
        cp::SampleSums samples;
        samples.cover(legs.market, step, 0, legs.rows);
        cp::SampleCrossSums cross;
        cross.cover(legs.market, samples, 0, 1);
        const cp::ScreenEstimate e = samples.estimate(cross, 0, 1, start, n, legs.market.log_close(0) + start,
                                                      legs.market.log_close(1) + start);
        py::dict out;
        out["usable"] = e.usable;
        out["eig"] = py::make_tuple(e.eig[0], e.eig[1]);
        out["bound"] = e.bound;
        out["surely_not_cointegrated"] = e.surely_not_cointegrated;
        out["surely_cointegrated"] = e.surely_cointegrated;
        // The ratio is reported as None whenever the estimate marks it unusable, so a meaningless
        // number never reaches the caller.
        out["ratio"] = e.ratio_usable ? py::object(py::float_(e.ratio)) : py::object(py::none());
        out["ratio_bound"] = e.ratio_bound;
        return out;
      },
      py::arg("log_a"), py::arg("log_b"), py::arg("step"), py::arg("start"), py::arg("n"),
      "The running sums' estimate of the Johansen eigenvalues of the window [start, start + n), "
      "sampled every `step` rows: usable, eig, bound, surely_not_cointegrated, surely_cointegrated, "
      "ratio (hedge_b / hedge_a, or None) and ratio_bound.");
  m.def(
      "_volatility_multiplier_estimate",
      [](py::handle log_a, py::handle log_b, double hedge_a, double hedge_b, std::int64_t halflife,
         double multiplier) -> py::object {
        Legs legs = legs_from(log_a, log_b);
        // The run length is derived from the row count, the half-life and the multiplier. If
        // `runs.multiplier` reports failure, None is returned instead of the (value, error) pair.
        const std::ptrdiff_t wv = cp::volatility_run_length(legs.rows, halflife, multiplier);
        cp::SpreadRunSums runs;
        double value = 0.0, error = 0.0;
        if (!runs.multiplier(legs.market.log_close(0), legs.market.log_close(1), hedge_a, hedge_b, 0,
                             legs.rows, wv, value, error)) {
          return py::none();
        }
        return py::make_tuple(value, error);
      },
      py::arg("log_a"), py::arg("log_b"), py::arg("hedge_a"), py::arg("hedge_b"),
      py::arg("halflife"), py::arg("rolling_volatility_halflife_multiplier"),
      "(multiplier, error bound) of the spread from running sums, or None.");
  m.def(
      "_pairwise_sum",
      [](py::handle x) {
        std::vector<double> data = contiguous(x, "x");
        return core::pairwise_sum(data.data(), static_cast<std::ptrdiff_t>(data.size()));
      },
      py::arg("x"), "numpy's pairwise float64 sum of a 1-D array.");
  m.def(
      "_numpy_std",
      [](py::handle x) {
        // `scratch` starts empty and is handed to the kernel as its working buffer.
        std::vector<double> data = contiguous(x, "x"), scratch;
        return cp::numpy_std_into(data.data(), static_cast<std::ptrdiff_t>(data.size()), scratch);
      },
      py::arg("x"), "np.std (ddof 0) of a 1-D array, rounded as numpy rounds it.");
  m.def(
      "_sliding_std",
      [](py::handle x, std::ptrdiff_t window) {
        // The output holds one value per full window: n - window + 1. For example, n = 10 and
        // window = 3 give 8 values. A window outside [1, n] is refused before the output is
        // allocated.
        std::vector<double> data = contiguous(x, "x"), scratch;
        const auto n = static_cast<std::ptrdiff_t>(data.size());
        if (window < 1 || window > n) throw py::value_error("window must lie within the array");
        py::array_t<double> out(n - window + 1);
        cp::sliding_std(data.data(), n, window, out.mutable_data(), scratch);
        return out;
      },
      py::arg("x"), py::arg("window"),
      "np.std(sliding_window_view(x, window), axis=1).");
  m.def(
      "_johansen",
      [](py::handle endog) {
        const py::array arr = require_float64(endog, "endog", 2);
        const View2D v = view_2d(arr);
        if (v.cols != 2) throw py::value_error("endog must have two columns");
        // Both columns are read with the same row stride, and the second starts `col_stride`
        // doubles after the first, so any 2-D layout the checked array has is read in place.
        const cp::JohansenResult r = cp::johansen_two(v.data, v.row_stride, v.data + v.col_stride,
                                                      v.row_stride, v.rows);
        py::dict d;
        d["ok"] = r.ok;
        d["eig"] = py::make_tuple(r.eig[0], r.eig[1]);
        d["evec"] = py::make_tuple(py::make_tuple(r.evec[0][0], r.evec[0][1]),
                                   py::make_tuple(r.evec[1][0], r.evec[1][1]));
        d["lr1"] = py::make_tuple(r.lr1[0], r.lr1[1]);
        d["lr2"] = py::make_tuple(r.lr2[0], r.lr2[1]);
        return d;
      },
      py::arg("endog"),
      "Johansen test of an m x 2 series, linear trend, no lagged differences.");
  m.def(
      "_hedge_ratio_from_johansen",
      [](py::handle log_a, py::handle log_b, std::int64_t step) {
        std::vector<double> a = contiguous(log_a, "log_a"), b = contiguous(log_b, "log_b");
        // Only equal lengths are checked here. Unlike `legs_from`, no minimum length is enforced
        // before the kernel runs.
        if (a.size() != b.size()) throw py::value_error("both legs must have the same length");
        const cp::HedgeEstimate e =
            cp::hedge_ratio_from_johansen(a.data(), b.data(), static_cast<std::ptrdiff_t>(a.size()), step);
        return py::make_tuple(e.hedge_a, e.hedge_b, e.cointegrated);
      },
      py::arg("log_a"), py::arg("log_b"), py::arg("step"),
      "(hedge_a, hedge_b, cointegrated) of a window's log closes sampled every `step` bars.");
  m.def(
      "_halflife_from_spread",
      [](bool cointegrated, std::int64_t window_length, py::handle spread) {
        std::vector<double> s = contiguous(spread, "spread");
        return cp::halflife_from_spread(cointegrated, window_length, s.data(),
                                        static_cast<std::ptrdiff_t>(s.size()));
      },
      py::arg("cointegrated"), py::arg("window_length"), py::arg("spread"),
      "Half-life in bars of the spread's mean reversion.");
  m.def(
      "_zscore_for_pair",
      [](py::handle spread, std::int64_t halflife, double multiplier, std::int64_t maximum_window,
         bool cointegrated, std::int64_t minimum_window) {
        // The kernel takes the minimum window before the maximum, the reverse of the Python
        // argument order.
        std::vector<double> s = contiguous(spread, "spread"), scratch;
        const cp::ZScore z = cp::zscore_for_pair(s.data(), static_cast<std::ptrdiff_t>(s.size()),
                                                 halflife, multiplier, minimum_window,
                                                 maximum_window, cointegrated, scratch);
        return py::make_tuple(z.zscore, z.current, z.std, z.mean);
      },
      py::arg("spread"), py::arg("halflife"), py::arg("zscore_halflife_multiplier"),
      py::arg("maximum_zscore_window"), py::arg("cointegrated"),
      py::arg("minimum_zscore_window") = 30,
      "(zscore, current spread, std, mean) of the spread's latest value.");
  m.def(
      "_volatility_multiplier",
      [](py::handle spread, std::int64_t halflife, double multiplier) {
        std::vector<double> s = contiguous(spread, "spread"), runs, dev;
        // Spreads shorter than two values are refused before the kernel is called.
        if (s.size() < 2) throw py::value_error("the spread needs at least two values");
        return cp::volatility_multiplier(s.data(), static_cast<std::ptrdiff_t>(s.size()), halflife,
                                         multiplier, runs, dev);
      },
      py::arg("spread"), py::arg("halflife"), py::arg("rolling_volatility_halflife_multiplier"),
      "1 + latest rolling std / mean rolling std of the spread.");
  m.def(
      "_check_barrier_crossing",
      [](int position, double spread_at_entry, double take_profit, double stop_loss,
         double time_barrier, double spread) {
        // Only the fields the barrier check is given are set; every other field of the state keeps
        // its default.
        cp::PairState st;
        st.position = position;
        st.spread_at_entry = spread_at_entry;
        st.take_profit = take_profit;
        st.stop_loss = stop_loss;
        st.time_barrier = time_barrier;
        const cp::Crossing c = cp::check_barrier_crossing(st, spread);
        py::object label = c.crossed ? py::object(py::int_(c.label)) : py::object(py::none());
        // On a crossing, the position becomes 0 and the label and return are reported. Otherwise
        // the position is returned unchanged, with None and 0.0.
        return py::make_tuple(c.crossed ? 0.0 : static_cast<double>(position), label,
                              c.crossed ? c.trade_return : 0.0);
      },
      py::arg("position"), py::arg("spread_at_entry"), py::arg("take_profit"),
      py::arg("stop_loss"), py::arg("time_barrier"), py::arg("spread"),
      "(position after the check, trade label or None, trade return) of an open trade.");
  m.def(
      "_walk",
      [](py::handle close_matrix, py::handle log_close_matrix, const py::dict& params,
         std::int64_t hedge_ratio_reestimation_interval, std::int64_t johansen_sampling_step,
         std::int64_t barrier_readjustment_interval, std::int64_t maximum_zscore_window,
         std::int64_t minimum_zscore_window, py::object on_entry, bool exact, int threads, py::object carried) {
        // Scalar strategy settings come from the dict, and the interval and window arguments are
        // folded into the same parameter set.
        const cp::WalkParams p = walk_params_from_dict(
            params, hedge_ratio_reestimation_interval, johansen_sampling_step,
            barrier_readjustment_interval, maximum_zscore_window, minimum_zscore_window);
        const py::array closes = require_float64(close_matrix, "close_matrix", 2);
        const py::array logs = require_float64(log_close_matrix, "log_close_matrix", 2);
        // `carried` is forced to a C-contiguous uint8 array, and its shape must match the closes.
        // The array outlives the walk because it is declared in the lambda's scope.
        py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> carried_flags;
        if (!carried.is_none()) {
          carried_flags = numpy().attr("ascontiguousarray")(carried, py::arg("dtype") = numpy().attr("uint8"));
          if (carried_flags.ndim() != 2 || carried_flags.shape(0) != closes.shape(0) ||
              carried_flags.shape(1) != closes.shape(1)) {
            throw py::value_error("carried must have the close matrix's shape");
          }
        }
        // With no `carried`, the market receives a null flag pointer instead of an array.
        const cp::Market market(view_2d(closes), view_2d(logs), carried.is_none() ? nullptr : carried_flags.data());
        // The observer's per-pair slots are sized from this list, so every pair the walk reports
        // must come from it.
        const std::vector<cp::PairSpec> pairs = cp::all_pairs(market.securities());
        // A new numpy array is not initialised, so every cell is zeroed before the walk writes
        // positions. The walk is given the securities count as its row stride into the array.
        py::array_t<double> positions({static_cast<py::ssize_t>(market.rows()),
                                       static_cast<py::ssize_t>(market.securities())});
        double* out = positions.mutable_data();
        std::fill(out, out + market.rows() * market.securities(), 0.0);
        std::vector<cp::PairState> states;
        RecordingObserver observer(std::move(on_entry), pairs.size());
        // Walks of one thread, one after another, keep the workspace's memory and nothing else;
        // a walk started from inside another's callback takes a workspace of its own.
        thread_local cp::Workspace kept;
        // This flag is true while a walk on this thread is using `kept`. A walk started from an
        // entry callback, which re-enters Python, finds it set and uses `own` instead.
        thread_local bool kept_in_use = false;
        std::optional<cp::Workspace> own;
        if (kept_in_use) own.emplace();
        cp::Workspace& workspace = own ? *own : kept;
        // `forget` clears whatever an earlier walk left in the reused workspace before the new
        // settings are applied.
        workspace.forget();
        workspace.exact = exact;
        workspace.threads = threads;
        {
          // `Release` puts the flag back to its earlier value even if the walk throws. Restoring
          // the earlier value, rather than false, means a nested walk's end does not clear the
          // outer walk's claim on `kept`.
          const bool was_in_use = std::exchange(kept_in_use, true);
          struct Release {
            bool restore;
            ~Release() { kept_in_use = restore; }
          } release{was_in_use};
          // The GIL is released for the whole walk. `nogil` is declared after `release`, so it is
          // destroyed first and the GIL is held again before the flag is restored.
          py::gil_scoped_release nogil;
          cp::walk(market, pairs, p, states, out, market.securities(), observer, workspace);
        }
        // All Python objects are built after the GIL is held again, from the states the walk
        // filled in and the observer's records.
        py::list state_list;
        for (const cp::PairState& s : states) state_list.append(state_dict(s));
        py::dict result;
        result["positions"] = positions;
        result["trades"] = observer.trades();
        result["entries"] = observer.entries();
        result["states"] = state_list;
        return result;
      },
      py::arg("close_matrix"), py::arg("log_close_matrix"), py::arg("params"),
      py::arg("hedge_ratio_reestimation_interval"), py::arg("johansen_sampling_step"),
      py::arg("barrier_readjustment_interval"), py::arg("maximum_zscore_window"),
      py::arg("minimum_zscore_window") = 30, py::arg("on_entry") = py::none(), py::arg("exact") = false,
      py::arg("threads") = 0, py::arg("carried") = py::none(),
      "The rolling walk over every pair of the close matrix's securities. on_entry(end, pair, "
      "position, hedge_a, hedge_b, zscore), if given, returns whether the entry is allowed (the "
      "walk then goes bar by bar on one thread). threads: the most threads to walk on (0: the "
      "process's budget). carried: booleans of the close matrix's shape, true where a close is "
      "carried from an earlier bar (no entry on it).");
}

}  // namespace velmora::bind::cointpairs
