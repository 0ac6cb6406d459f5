// PairsTradingSerialCointegrationFactor: construction into working arrays (the cleaning itself
// is clean_frame's), the slippage spread estimate, the classifier load hook, update (live bars
// stored as construction stores them), pickling and cyclic GC.

#include "factors/technical/register.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "factors/technical/clean_frame.hpp"
#include "factors/technical/factor_state.hpp"
#include "factors/technical/factor_walk.hpp"
#include "factors/technical/search.hpp"
#include "factors/technical/study_watch.hpp"
#include "factors/technical/walk_params.hpp"
#include "velmora/core/factor/cleaning.hpp"

namespace velmora::bind::cointpairs {

namespace py = pybind11;
namespace cf = velmora::core::factor;
namespace cp = velmora::core::pairs;

namespace {

// Name the module imports by name; `this_module` resolves it through Python's import system, so
// construction reads whatever `Scorebook` and `Inference` that module holds at the time of the
// call.
constexpr const char* kModuleName = "velmora.factors.technical.cointpairs";
constexpr const char* kFactorName = "PairsTradingSerialCointegrationFactor";
// The default objective goes through the same `available_objectives` test in `construct` as a
// caller's own, so it has to be one of the names `Scorebook` offers or every construction that
// relies on the default is refused.
constexpr const char* kDefaultObjective =
    "stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns";

// Each call imports again; after the first import Python returns the module already loaded, so
// attributes set on it by `register_factor` or replaced later are the ones seen.
py::module_ this_module() { return py::module_::import(kModuleName); }
py::module_ pandas() { return py::module_::import("pandas"); }

// ---------------------------------------------------------------- argument conversion

std::int64_t to_long(py::handle obj) {
  // `PyNumber_Index` accepts ints and objects with `__index__` and raises TypeError for floats and
  // strings, so a resolution of 5.0 is refused rather than truncated; a null result means a Python
  // error is already set.
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw py::error_already_set();
  const long long v = PyLong_AsLongLong(index.ptr());
  // -1 is both a legal value and the error sentinel, so only a pending Python error tells them
  // apart; values outside the 64-bit range raise OverflowError here.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

double to_double(py::handle obj) {
  // Accepts floats and numbers convertible to float; -1.0 is ambiguous in the same way as in
  // `to_long`, hence the error check.
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// The proportional bid-ask spread of every security, in securities_names_list order, from
// the cleaned frame re-binned to one bar per trading day.
py::array_t<double> estimate_proportional_spread_for_slippage(const Factor& f, py::handle clean) {
  // Every output starts at 0, so a security whose estimate fails or is NaN still ends with a
  // defined slippage; with no securities an empty array is returned before any frame work.
  py::module_ np = numpy();
  // Passing the minutes of a trading day as the resolution re-bins the cleaned frame to one bar
  // per trading day; this needs `minutes_in_trading_day` and `trading_periods` already set on the
  // factor.
  py::object daily = clean_dataframe(clean, f.minutes_in_trading_day, f.trading_periods, f.trades_only_on_weekdays);
  const auto S = static_cast<std::ptrdiff_t>(f.number_of_securities);
  py::array_t<double> estimates(S);
  double* out = estimates.mutable_data();
  for (std::ptrdiff_t j = 0; j < S; ++j) out[j] = 0.0;
  if (S == 0) return estimates;

  py::array lc, lh, ll;
  {
    // Zero prices give -inf logs and negative ones NaN; both are handled as missing below.
    NumpyErrstate quiet;
    // Columns are picked by exact "<name>_close" labels in `securities_names_list` order, so
    // column j of each log matrix is security j whatever the frame's own column order.
    lc = np.attr("log")(owned_matrix(daily[labels_for(f.securities_names_list, "_close")]));
    lh = np.attr("log")(owned_matrix(daily[labels_for(f.securities_names_list, "_high")]));
    ll = np.attr("log")(owned_matrix(daily[labels_for(f.securities_names_list, "_low")]));
  }
  // Column j of each view starts at `data + j * col_stride` and steps down its rows by
  // `row_stride`; all three views come from frames of one shape, so the close view's strides and
  // row count serve all three.
  const View2D c = view_2d(lc), h = view_2d(lh), l = view_2d(ll);
  py::list names = py::list(f.securities_names_list);
  std::string without_spread;
  for (std::ptrdiff_t j = 0; j < S; ++j) {
    // The estimate also takes the factor's stored row count, separate from the daily row count of
    // the views.
    const double e = cf::proportional_spread(c.data + j * c.col_stride, h.data + j * h.col_stride,
                                             l.data + j * l.col_stride, c.row_stride, c.rows, f.number_of_rows);
    if (std::isnan(e)) {
      // Too few usable daily bars: charging NaN would make every bar's slippage NaN.
      shared_logger().attr("warning")(
          "No proportional spread can be estimated for " + security_name(names[j]) +
          " (too few usable bars); its slippage is taken as 0");
      // Sets 0 explicitly, keeping the rule that a NaN estimate is never stored.
      out[j] = 0.0;
    } else {
      out[j] = e;
      // An exact zero is legal but suspicious; names are gathered into one comma-joined list, e.g.
      // "A, B", so a single warning covers all of them.
      if (e == 0.0) {
        if (!without_spread.empty()) without_spread += ", ";
        without_spread += security_name(names[j]);
      }
    }
  }
  // Closes-only data padded to five columns (high = low = close) estimates no spread at all:
  // a backtest without slippage reads far better than the same trades would pay.
  if (!without_spread.empty()) {
    // Logged once per estimate after the loop rather than per security.
    shared_logger().attr("warning")(
        "The slippage estimate is 0 for " + without_spread +
        ": their closes lie midway between their highs and lows on every bar it reads (as when "
        "the highs and lows are copies of the closes), so the backtest charges them no slippage. "
        "Give real highs and lows to have slippage charged");
  }
  return estimates;
}

// ---------------------------------------------------------------- set-up methods

void intialize_pairs_trading_data_structures(Factor& f) {
  py::module_ np = numpy();
  // The trading periods drive both the minutes of a day and the bar counts; they are stored on the
  // factor only after the data passes the size check below.
  std::vector<cf::TradingPeriod> periods = parse_trading_hours(f.trading_hours);
  const std::int64_t minutes = cf::minutes_in_trading_day(periods);
  // Bars per trading day at this resolution; it becomes the interval for hedge-ratio
  // re-estimation, Johansen sampling and barrier readjustment alike.
  const std::int64_t bars_per_day = cf::bars_per_trading_day(minutes, f.resolution_in_mins);

  py::object own_bars;
  py::object clean =
      clean_dataframe(f.raw_OHCLV_dataframe, f.resolution_in_mins, periods, f.trades_only_on_weekdays, &own_bars);
  // Bar times are stored as zone-less UTC nanoseconds; `update` converts incoming indexes to the
  // same clock before comparing.
  py::object utc_index = clean.attr("index").attr("tz_convert")("UTC").attr("tz_localize")(py::none()).attr("as_unit")("ns");
  py::object datetimes = np.attr("array")(utc_index, py::arg("dtype") = "datetime64[ns]");
  py::array data = owned_matrix(clean);
  py::object names = np.attr("asarray")(clean.attr("columns"), py::arg("dtype") = py::module_::import("builtins").attr("str"));
  // Rows are bars and columns are the cleaned data columns; `number_of_data_columns` is what
  // `update` later checks new frames against.
  const auto rows = static_cast<std::int64_t>(data.shape(0));
  const auto cols = static_cast<std::int64_t>(data.shape(1));
  // Zero rows fall under the same rule (rather than failing on a missing first bar).
  if (rows == 0 || rows < cf::minimum_number_of_bars(minutes, f.resolution_in_mins)) {
    raise_plain("Insufficient data encountered, please consider getting more data");
  }

  f.trading_periods = std::move(periods);
  f.minutes_in_trading_day = minutes;
  f.hedge_ratio_reestimation_interval = bars_per_day;
  f.johansen_sampling_step = bars_per_day;
  f.barrier_readjustment_interval = bars_per_day;
  f.datetime_array = datetimes;
  f.data_matrix_array = data;
  f.data_column_names_array = names;
  // The first bar's time is the starting `last_run_time`; with `rows == 0` already refused, index
  // 0 exists.
  f.last_run_time = datetimes[py::int_(0)];
  f.number_of_rows = rows;
  f.number_of_data_columns = cols;
  // Half the bar count, rounded down: 1001 rows give a largest z-score window of 500.
  f.maximum_zscore_window = static_cast<std::int64_t>(std::trunc(static_cast<double>(rows) * 0.5));

  f.number_of_securities = static_cast<std::int64_t>(py::len(f.securities_names_list));
  py::dict index_dict;
  std::int64_t i = 0;
  // Maps each name to its column position, 0, 1, 2 in list order; a repeated name keeps the later
  // position.
  for (py::handle name : f.securities_names_list) index_dict[name] = py::int_(i++);
  f.securities_index_dict = index_dict;
  const auto S = static_cast<py::ssize_t>(f.number_of_securities);
  // One row of positions per bar and one column per security, all starting flat.
  f.positions_matrix_array = np.attr("zeros")(py::make_tuple(rows, S), py::arg("dtype") = np.attr("float64"));
  f.positions_array = np.attr("zeros")(S, py::arg("dtype") = np.attr("float64"));
  f.latest_position_weights_array = np.attr("zeros")(S, py::arg("dtype") = np.attr("float64"));
  // By exact label, in securities_names_list order, so that column j is the close of the
  // security whose positions live in column j (whatever the frame's column order).
  f.close_matrix_array = owned_matrix(clean[labels_for(f.securities_names_list, "_close")]);
  // The flags come from `own_bars` but with the same close labels and order as
  // `close_matrix_array`, so flag column j matches close column j.
  f.carried_bars = carried_flags(own_bars[labels_for(f.securities_names_list, "_close")]);
  // Runs last because the estimate reads `minutes_in_trading_day`, `trading_periods`,
  // `number_of_securities` and `number_of_rows`, all assigned above.
  f.proportional_spread_array = estimate_proportional_spread_for_slippage(f, clean);
  // Walk state belongs to the arrays it was walked on: new arrays start from none.
  f.pairs_list = py::none();
  f.pair_specs.clear();
  f.pair_states.clear();
  f.walk_state_params = py::none();
  f.walk_state_end = -1;
  // Trades recorded on earlier arrays would refer to bars that no longer exist, so they are
  // dropped with the walk state.
  f.forget_recorded_trades();
}

}  // namespace

namespace {

// The features the factor's generator gives an entry, in the order the classifier is given
// them, read from one call on the latest bars of the first pair (what a generator names does
// not follow the values); None when there is no generator to ask, or it cannot answer here.
py::object expected_feature_names(Factor& f) {
  // Any of the three missing means there is nothing to call the generator with.
  if (f.vodED_signalsmith.is_none() || f.data_matrix_array.is_none() || f.securities_names_list.is_none()) {
    return py::none();
  }
  py::list names(f.securities_names_list);
  // A pair needs two names, and at least two bars are required before asking.
  if (names.size() < 2 || f.number_of_rows < 2) return py::none();
  // At most the latest 256 bars: with 100 rows the window is rows 0 to 100, with 1000 rows it is
  // rows 744 to 1000.
  const std::int64_t w = std::min<std::int64_t>(f.number_of_rows, 256);
  // A plain row slice of the stored matrix; its first two security names and unit hedge ratios (1,
  // -1) stand in for a real pair only to learn the feature names.
  py::object window = f.data_matrix_array[py::slice(f.number_of_rows - w, f.number_of_rows, 1)];
  py::object features;
  try {
    features = f.vodED_signalsmith.attr("generate_features_for_pair_spreads")(
        py::arg("pair_of_security") = py::make_tuple(names[0], names[1]),
        py::arg("pair_hedge_ratios") = py::make_tuple(1.0, -1.0),
        py::arg("data_column_names_array") = f.data_column_names_array,
        py::arg("rolling_window_matrix_array") = numpy().attr("asarray")(window));
  } catch (py::error_already_set& e) {
    // Only ordinary exceptions are swallowed; KeyboardInterrupt, SystemExit and other
    // BaseException subclasses propagate.
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();  // its failure at an entry tells more than a failure here
  }
  // Only a dict is taken as an answer; `list` of a dict gives its keys in insertion order, which
  // is the order sent to the classifier.
  if (!PyDict_Check(features.ptr())) return py::none();
  return py::list(features);
}

}  // namespace

// Returns the truth of whether a model is loaded; while `model_held` is set it returns the stored
// flag without touching the file or the generation count.
py::object check_if_vodED_optimal_entry_exists_and_load(Factor& f) {
  // predict catching up trades the model its look at the file settled on, not a file
  // rewritten since: its rerun and its steps are of one model.
  if (f.model_held) return py::bool_(f.vodED_model_loaded);
  // Whatever the load finds (another file, none, or an error half-way), the model may have
  // changed under the walk state.
  ++f.vodED_model_generation;
  // Cleared before any step that can raise, so a failed load leaves the factor reading as having
  // no model.
  f.vodED_model_loaded = false;
  // Without a classifier there is nothing to load; the generation has still advanced.
  if (f.vodED_tradegate.is_none()) return py::bool_(false);
  // Taken before the load: a rewrite while it loads is a change the next look finds.
  const std::string path = model_file_path(f);
  const std::optional<StudyFileStamp> stamp = study_file_stamp(path);
  // A digest is computed only when the file exists (a stamp was found); otherwise both stay empty.
  const std::optional<std::uint64_t> digest = stamp ? file_digest(path) : std::nullopt;
  // Stays false if the load below raises, so the stamp and digest fields are not taken as
  // describing the file.
  f.model_file_known = false;
  // A model fitted on other features than the generator's fails every entry it judges: refused
  // at the load, as the classifier refuses a file, so that the model held stays. (A classifier
  // of the caller's own making, which counts no model generations, checks what it loads itself.)
  py::object expected = classifier_generation(f) < 0 ? py::object(py::none()) : expected_feature_names(f);
  // Looked up by that literal attribute name on the classifier object.
  py::object load = f.vodED_tradegate.attr("__check_and_load_optimal_entry_classifier");
  py::object loaded = expected.is_none() ? load(py::arg("factor_name") = f.factor_name)
                                         : load(py::arg("factor_name") = f.factor_name,
                                                py::arg("feature_names") = expected);
  // The loader's result is read only for its truth; any truthy return counts as a loaded model.
  f.vodED_model_loaded = truth(loaded);
  f.model_file_known = true;
  f.model_file_stamp = stamp;
  f.model_file_digest = digest;
  // The held digest records which file contents the model came from, and is empty whenever no
  // model was loaded.
  f.model_held_digest = f.vodED_model_loaded ? digest : std::nullopt;
  // Recorded after the load so that it reflects any generation change the load itself made.
  f.model_held_classifier_generation = classifier_generation(f);
  return loaded;
}

namespace {

// Keeps the two objects, resets trade bookkeeping, then tries to load a saved classifier.
void initialize_vodED_data_structures(Factor& f, py::object signalsmith, py::object tradegate) {
  f.vodED_signalsmith = std::move(signalsmith);
  f.vodED_tradegate = std::move(tradegate);
  f.trade_counter = 0;
  py::dict record;
  // Every trade record starts from these six keys set to None, copied from the template.
  for (const char* key : {"time_of_entry", "time_of_exit", "trade_label", "trade_returns", "trade_securities", "features"}) {
    record[key] = py::none();
  }
  f.trade_record_template = record;
  f.trade_store = py::dict();
  f.forget_recorded_trades();
  // Set false first so that if the load raises, `vodED_ready` reads false rather than keeping an
  // older value.
  f.vodED_ready = py::bool_(false);
  // Stores the loader's own return object, not a converted bool.
  f.vodED_ready = check_if_vodED_optimal_entry_exists_and_load(f);
}

// ---------------------------------------------------------------- constructor

void construct(py::detail::value_and_holder& v_h, py::object universe_name, py::object raw_OHCLV_dataframe,
               py::object resolution_in_mins, py::object trading_hours, py::object trades_only_on_weekdays,
               py::object vodED_signalsmith, py::object vodED_tradegate, py::object securities_names_list,
               py::object objective, py::object train_split_ratio, py::object starting_equity,
               py::object pct_equity_invested, py::object market_value_pct_commissions,
               py::object bid_ask_spread_pct_slippage, py::object scale_equity_to_traded_securities) {
  // Conversions first, in argument order, then the exact-type tests, then the checks.
  const std::int64_t resolution = to_long(resolution_in_mins);
  // `truth` applies Python truthiness, so any object is accepted here, unlike the numeric
  // conversions.
  const bool weekdays = truth(trades_only_on_weekdays);
  // All numeric conversions run before any type test, so a bad number raises its TypeError ahead
  // of a wrong universe_name type.
  const double split = to_double(train_split_ratio);
  const double equity = to_double(starting_equity);
  const double invested = to_double(pct_equity_invested);
  const double commissions = to_double(market_value_pct_commissions);
  const double slippage = to_double(bid_ask_spread_pct_slippage);
  const bool scale = truth(scale_equity_to_traded_securities);
  // Exact-type tests come after conversions and before the data checks.
  check_str(universe_name, "universe_name");
  check_list(trading_hours, "trading_hours");
  check_list(securities_names_list, "securities_names_list");
  check_str(objective, "objective");

  py::module_ pd = pandas();
  // Checked in sequence: a DataFrame, then a DatetimeIndex, then a time zone on that index; each
  // failure raises its own message.
  if (!py::isinstance(raw_OHCLV_dataframe, pd.attr("DataFrame"))) {
    raise_plain("pd.DataFrame is not passed, pass a pd.DataFrame object containing the OHCLV of all the "
                "securities in this universe and indexed by datetime");
  }
  py::object index = raw_OHCLV_dataframe.attr("index");
  if (!py::isinstance(index, pd.attr("DatetimeIndex"))) {
    raise_plain("pd.DataFrame is not indexed by datetime, please pass a pd.DataFrame object containing the "
                "OHCLV of all the securities in this universe and indexed by datetime");
  }
  // A naive index has `tzinfo` None; aware data is required so it can be converted to UTC during
  // set-up.
  if (index.attr("tzinfo").is_none()) {
    raise_plain("pd.DataFrame is not datetime aware, please pass a pd.DataFrame object that is datetime aware, "
                "and to pass the trading hours in the same timezone");
  }
  py::module_ module = this_module();
  // None or an empty list both trigger inference from the frame's columns through the module's
  // `Inference` class.
  if (securities_names_list.is_none() || py::len(securities_names_list) == 0) {
    securities_names_list = module.attr("Inference")().attr("infer_securities_from_OHCLV_df")(raw_OHCLV_dataframe);
    // The inferred value must itself be a list, checked as if the caller had assigned it.
    check_assigned_type(securities_names_list, reinterpret_cast<PyObject*>(&PyList_Type));
  }
  const std::size_t n_securities = securities_names_list.is_none() ? 0 : py::len(securities_names_list);
  // Five columns per security, e.g. three securities need exactly 15 columns; extra or missing
  // columns are refused before any cleaning.
  if (py::len(raw_OHCLV_dataframe.attr("columns")) != 5 * n_securities) {
    raise_plain("Number of columns passed in the pd.DataFrame does not match with the number of securities in "
                "the securities_name_list");
  }
  // One security has no pair: every run would close no trade and still read as a result.
  if (n_securities < 2) {
    raise_plain("At least two securities are needed to form a pair, got " + std::to_string(n_securities));
  }
  // The factor later raises it to `minimum_resolution_in_mins`, which is also 1, so anything
  // reaching that point is already at least 1.
  if (resolution < 1) raise_plain("resolution_in_mins cannot be less than 1");
  if (!trading_hours.is_none() && py::len(trading_hours) > 0) {
    // Only the first element of the first tuple is type-checked; an empty list skips the check
    // entirely.
    py::object first = trading_hours[py::int_(0)][py::int_(0)];
    if (!py::isinstance(first, py::module_::import("datetime").attr("time"))) {
      raise_plain("trading_hours should be a List[Tuple[time(start), time(end)]] object. Please ensure the data "
                  "structures match");
    }
  }
  // Read from the module attribute at each construction, so a replaced `Scorebook` changes the
  // accepted objectives.
  py::object objectives = module.attr("Scorebook").attr("available_objectives");
  if (!objectives.attr("__contains__")(objective).cast<bool>()) {
    raise_plain("Objective specified is not available");
  }
  // Written as a negated range test so NaN, for which both comparisons are false, is refused; 1.0
  // itself is accepted.
  if (!(split > 0.0 && split <= 1.0)) {
    raise_plain("train_split_ratio is mispecified, please ensure 0 < train_split_ratio <= 1.0");
  }
  // NaN fails this test as well and is refused.
  if (!(invested > 0.0)) {
    raise_plain("pct_equity_invested is less than 0, please ensure pct_equity_invested > 0");
  }
  // Any other equity makes every trial read "BANKRUPT" or "NOT A NUMBER" after a full run.
  if (!(equity > 0.0 && std::isfinite(equity))) {
    raise_plain("starting_equity must be a positive finite number, got " +
                py::repr(py::float_(equity)).cast<std::string>());
  }

  // Every check has passed before this point, so a refused argument never allocates a factor.
  auto* f = new Factor();
  v_h.value_ptr() = f;
  // Own the holder now: the set-up methods below are looked up on the new object itself.
  v_h.type->init_instance(v_h.inst, nullptr);
  f->object_store_dict = py::dict();
  f->minimum_resolution_in_mins = 1;
  f->minimum_zscore_window = 30;
  f->factor_name = py::str(kFactorName);
  // Keeps the resolution no finer than the one-minute minimum.
  f->resolution_in_mins = std::max(resolution, f->minimum_resolution_in_mins);
  f->raw_OHCLV_dataframe = raw_OHCLV_dataframe;
  f->trading_hours = trading_hours;
  f->trades_only_on_weekdays = weekdays;
  f->universe_name = universe_name;
  f->securities_names_list = securities_names_list;
  f->objective = objective;
  f->scale_equity_to_traded_securities = scale;
  f->starting_equity = equity;
  f->train_split_ratio = split;
  f->pct_equity_invested = invested;
  f->market_value_pct_commissions = commissions;
  f->bid_ask_spread_pct_slippage = slippage;

  // Calling through attributes on `self` means a subclass overriding either set-up method has its
  // own version run.
  py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
  // Data structures first: the vodED set-up's feature-name probe reads the data matrix and row
  // count created here.
  self.attr("intialize_pairs_trading_data_structures")();
  self.attr("initialize_vodED_data_structures")(vodED_signalsmith, vodED_tradegate);
}


// ---------------------------------------------------------------- host-visible methods

py::object get_clean_dataframe(const Factor& f) {
  // Rebuilt from the stored arrays at each call, so rows added by `update` appear; the index is
  // the zone-less UTC times.
  return pandas().attr("DataFrame")(f.data_matrix_array, py::arg("index") = f.datetime_array,
                                    py::arg("columns") = f.data_column_names_array);
}

// Reconstruction reruns the full constructor from the raw frame; `update` never changes
// `raw_OHCLV_dataframe`, so bars added through it are not carried in the pickle.
py::tuple reduce(const Factor& f) {
  py::object rebuild = py::module_::import("velmora.utils.pickling.rebuilds")
                           .attr("rebuild_pairs_trading_serial_cointegration_factor");
  // Fifteen values in the constructor's positional order; the resolution is the one stored, after
  // the minimum was applied.
  py::tuple args = py::make_tuple(
      f.universe_name, f.raw_OHCLV_dataframe, py::int_(f.resolution_in_mins), f.trading_hours,
      py::bool_(f.trades_only_on_weekdays), f.vodED_signalsmith, f.vodED_tradegate, f.securities_names_list,
      f.objective, py::float_(f.train_split_ratio), py::float_(f.starting_equity),
      py::float_(f.pct_equity_invested), py::float_(f.market_value_pct_commissions),
      py::float_(f.bid_ask_spread_pct_slippage), py::bool_(f.scale_equity_to_traded_securities));
  return py::make_tuple(rebuild, args);
}

// Every field by name, for tests and debugging; the objects are the factor's own.
py::dict factor_fields(Factor& f) {
  // The Python objects are put in as they are, so mutating an entry in the returned dict mutates
  // the factor's own array or dict.
  py::dict d;
  d["minimum_resolution_in_mins"] = f.minimum_resolution_in_mins;
  d["hedge_ratio_reestimation_interval"] = f.hedge_ratio_reestimation_interval;
  d["johansen_sampling_step"] = f.johansen_sampling_step;
  d["maximum_zscore_window"] = f.maximum_zscore_window;
  d["barrier_readjustment_interval"] = f.barrier_readjustment_interval;
  d["minimum_zscore_window"] = f.minimum_zscore_window;
  d["objective"] = f.objective;
  d["universe_name"] = f.universe_name;
  d["factor_name"] = f.factor_name;
  d["securities_names_list"] = f.securities_names_list;
  d["market_value_pct_commissions"] = f.market_value_pct_commissions;
  d["bid_ask_spread_pct_slippage"] = f.bid_ask_spread_pct_slippage;
  d["starting_equity"] = f.starting_equity;
  d["pct_equity_invested"] = f.pct_equity_invested;
  d["train_split_ratio"] = f.train_split_ratio;
  d["resolution_in_mins"] = f.resolution_in_mins;
  d["trades_only_on_weekdays"] = f.trades_only_on_weekdays;
  d["trading_hours"] = f.trading_hours;
  d["minutes_in_trading_day"] = f.minutes_in_trading_day;
  d["number_of_rows"] = f.number_of_rows;
  d["number_of_data_columns"] = f.number_of_data_columns;
  d["number_of_securities"] = f.number_of_securities;
  d["scale_equity_to_traded_securities"] = f.scale_equity_to_traded_securities;
  d["current_time"] = f.current_time;
  d["last_run_time"] = f.last_run_time;
  d["raw_OHCLV_dataframe"] = f.raw_OHCLV_dataframe;
  d["datetime_array"] = f.datetime_array;
  d["data_column_names_array"] = f.data_column_names_array;
  d["data_matrix_array"] = f.data_matrix_array;
  d["positions_matrix_array"] = f.positions_matrix_array;
  d["positions_array"] = f.positions_array;
  d["close_matrix_array"] = f.close_matrix_array;
  {
    // Copies the flat flag vector into a one-dimensional bool array before reshaping it.
    py::array_t<bool> carried(static_cast<py::ssize_t>(f.carried_bars.size()));
    std::copy(f.carried_bars.begin(), f.carried_bars.end(), carried.mutable_data());
    const auto S = std::max<std::int64_t>(f.number_of_securities, 0);
    // Rows are the flag count divided by securities: 20 flags over 2 securities reshape to (10,
    // 2); with no securities the shape is (0, 0).
    const auto rows = S > 0 ? static_cast<std::int64_t>(f.carried_bars.size()) / S : 0;
    d["carried_bars"] = carried.attr("reshape")(py::make_tuple(rows, S));
  }
  d["proportional_spread_array"] = f.proportional_spread_array;
  d["latest_position_weights_array"] = f.latest_position_weights_array;
  d["securities_index_dict"] = f.securities_index_dict;
  d["optimal_params"] = f.optimal_params;
  d["pairs_list"] = f.pairs_list;
  d["hedge_ratios_dict"] = f.hedge_ratios_dict;
  d["cointegration_flags_dict"] = f.cointegration_flags_dict;
  d["halflife_dict"] = f.halflife_dict;
  d["spread_dict"] = f.spread_dict;
  d["spread_position_dict"] = f.spread_position_dict;
  d["reestimation_countdown_dict"] = f.reestimation_countdown_dict;
  d["take_profit_dict"] = f.take_profit_dict;
  d["stop_loss_dict"] = f.stop_loss_dict;
  d["time_barrier_dict"] = f.time_barrier_dict;
  d["spread_at_entry_dict"] = f.spread_at_entry_dict;
  d["std_at_entry_dict"] = f.std_at_entry_dict;
  d["barrier_countdown_dict"] = f.barrier_countdown_dict;
  d["vodED_features_requested"] = f.vodED_features_requested;
  d["trade_counter"] = f.trade_counter;
  d["trade_record_template"] = f.trade_record_template;
  d["trade_store"] = f.trade_store;
  d["open_trade_records"] = f.open_trade_records;
  d["meta_label_veto"] = f.meta_label_veto;
  d["train_trades_store_df"] = f.train_trades_store_df;
  d["test_trades_store_df"] = f.test_trades_store_df;
  d["vodED_signalsmith"] = f.vodED_signalsmith;
  d["vodED_tradegate"] = f.vodED_tradegate;
  d["vodED_ready"] = f.vodED_ready;
  d["object_store_dict"] = f.object_store_dict;
  return d;
}

// ---------------------------------------------------------------- live update and predict

py::object utc_naive_index(py::handle index) {
  // Borrowing keeps the caller's index alive while a new object may replace it below.
  py::object idx = py::reinterpret_borrow<py::object>(index);
  // An aware index is converted to UTC and its zone dropped; a naive index is taken as already
  // being UTC clock time.
  if (!idx.attr("tz").is_none()) idx = idx.attr("tz_convert")("UTC").attr("tz_localize")(py::none());
  return idx.attr("as_unit")("ns");
}

void update(Factor& f, py::object frame) {
  py::module_ pd = pandas();
  py::module_ np = numpy();
  if (!py::isinstance(frame, pd.attr("DataFrame"))) {
    raise_plain("New row of data is not a pd.core.frame.DataFrame object");
  }
  // Only the count is compared here; the labels themselves are checked when the frame is reordered
  // below.
  if (static_cast<std::int64_t>(py::len(frame.attr("columns"))) != f.number_of_data_columns) {
    raise_plain("New row of data does not have the same column length as the dataframe initialised");
  }
  if (!py::isinstance(frame.attr("index"), pd.attr("DatetimeIndex"))) {
    raise_plain("New row of data does not have a datetime index");
  }
  // A bar without a time compares false with every time: stored, it would let any later bar in.
  if (truth(frame.attr("index").attr("hasnans"))) {
    raise_plain("New row of data has a missing datetime (NaT) in its index, every bar needs its time");
  }
  // Stored times are UTC without a zone: a zone-aware index is compared on the same clock.
  py::object index = utc_naive_index(frame.attr("index"));
  // The last stored bar time, as a Timestamp so it compares with the new index entries.
  py::object latest = pd.attr("Timestamp")(f.datetime_array[py::int_(f.number_of_rows - 1)]);
  py::object first = index[py::int_(0)];
  // Only the first new bar is compared with the stored history; the in-frame order check below
  // covers the rest, e.g. stored 10:00 and new 10:00 is refused because equal times are not later.
  if (first <= latest) {
    raise_plain("Datetime of new row of data is before the latest datetime already recorded");
  }
  // A repeated or backward time inside the frame would leave the stored bars no time series.
  if (!truth(index.attr("is_monotonic_increasing")) || !truth(index.attr("is_unique"))) {
    raise_plain("Datetimes of new rows of data are not strictly increasing, every bar must be later than the one "
                "before it");
  }
  // Everything is converted before anything is replaced: a failure leaves the factor as it was.
  py::object ordered = frame[py::list(f.data_column_names_array)];
  py::object new_times = np.attr("asarray")(index, py::arg("dtype") = "datetime64[ns]");
  // An owned copy that the filling below may overwrite in place.
  py::array new_data = owned_matrix(ordered);
  // A bad quote is stored as the history's cleaning stores it: that security's missing bar,
  // carried from the bar before (the last stored one is always usable).
  const LabelGroups labels = label_groups(ordered.attr("columns"));
  const UnusableBars bad = unusable_bars(ordered, labels);
  // The carried flags for the new rows are computed before the filling overwrites the bad values.
  const std::vector<std::uint8_t> new_carried = carried_in_update(f, new_data, labels, bad);
  // The last stored row, as contiguous float64, is the source for carrying the first new bar's
  // missing values.
  py::array_t<double> before = np.attr("ascontiguousarray")(
      f.data_matrix_array[py::int_(f.number_of_rows - 1)], py::arg("dtype") = np.attr("float64"));
  // Fills in place row by row; a missing price carries the previous row's price, starting from
  // `before` for the first new row.
  cf::fill_missing_bars(static_cast<double*>(new_data.mutable_data()), new_data.shape(0), new_data.shape(1),
                        before.data(), labels.price_columns, bad.prices.data(), labels.volume_columns,
                        bad.volumes.data());
  // `copy=false` wraps the filled array without another copy, so the closes are read from the
  // filled values.
  py::object stored = pd.attr("DataFrame")(new_data, py::arg("columns") = ordered.attr("columns"),
                                           py::arg("copy") = false);
  // Closes picked by exact labels in security order, matching `close_matrix_array`'s columns.
  py::array new_closes = owned_matrix(stored[labels_for(f.securities_names_list, "_close")]);
  // `concatenate` builds new arrays; all three are built before any is assigned, so a failure
  // leaves the stored arrays as they were.
  py::object datetimes = np.attr("concatenate")(py::make_tuple(f.datetime_array, new_times));
  py::object data = np.attr("concatenate")(py::make_tuple(f.data_matrix_array, new_data));
  py::object closes = np.attr("concatenate")(py::make_tuple(f.close_matrix_array, new_closes));
  f.datetime_array = datetimes;
  f.data_matrix_array = data;
  f.close_matrix_array = closes;
  f.carried_bars.insert(f.carried_bars.end(), new_carried.begin(), new_carried.end());
  // The old row count is the index of the first new bar, which the missing-bar warning needs to
  // locate the new stretch.
  const std::int64_t first_new = f.number_of_rows;
  f.number_of_rows += static_cast<std::int64_t>(new_data.shape(0));
  warn_missing_bars(f, first_new, index);
}

const char* kClassDoc = R"doc(
Pairs-trading factor on serial Johansen cointegration of every pair of a universe.

Args:
    universe_name (str): name of the universe; part of the study file name.
    raw_OHCLV_dataframe (pd.DataFrame): bars indexed by a time-zone-aware DatetimeIndex,
        five columns "<security>_open/_high/_low/_close/_volume" per security.
    resolution_in_mins (int): bar size in minutes the data is resampled to.
    trading_hours (list): (start, end) pairs of datetime.time in the index's zone; [] for
        the whole day.
    trades_only_on_weekdays (bool): drop Saturday and Sunday bars.
    vodED_signalsmith: feature generator called at entries, or None.
    vodED_tradegate: entry classifier whose saved model vetoes entries, or None.
    securities_names_list (list): the securities; inferred from the columns when empty.
    objective (str): one of Scorebook.available_objectives.
    train_split_ratio (float): in-sample share of the walked bars, 0 < ratio <= 1.
    starting_equity (float): equity at the first bar.
    pct_equity_invested (float): share of equity put into positions, > 0.
    market_value_pct_commissions (float): commission rate on traded market value.
    bid_ask_spread_pct_slippage (float): share of the estimated spread paid as slippage.
    scale_equity_to_traded_securities (bool): scale invested equity by the share of
        securities traded.
)doc";

}  // namespace

// Sets up module globals, logging and the class with its methods, properties and module-level
// helpers.
void register_factor(py::module_& m) {
  // Looked up in the module's globals at every construction, so it can be replaced there.
  m.attr("Scorebook") = py::module_::import("velmora.utils.results.scorebook").attr("Scorebook");
  // These module attributes are what `construct` reads through `this_module`.
  m.attr("Inference") = py::module_::import("velmora.utils.inference.inference").attr("Inference");
  py::module_ optuna = py::module_::import("optuna");
  // Quiets optuna below warnings for the whole process, not just this module.
  optuna.attr("logging").attr("set_verbosity")(optuna.attr("logging").attr("WARNING"));
  py::module_::import("warnings").attr("filterwarnings")(
      "ignore", py::arg("category") = py::module_::import("optuna.exceptions").attr("ExperimentalWarning"));
  // The logger is stored on the module as well as returned by its set-up.
  m.attr("logger") = setup_module_logging();

  // Registered with the GC set-up for `Factor`, so the cyclic collector can traverse the Python
  // objects it holds.
  py::class_<Factor> cls(m, kFactorName, kClassDoc, gc_type_setup<Factor>());

  // The default list is created once; the constructor never appends to it.
  py::list default_securities;
  cls.def("__init__", &construct, py::detail::is_new_style_constructor(), py::arg("universe_name"),
          py::arg("raw_OHCLV_dataframe"), py::arg("resolution_in_mins"), py::arg("trading_hours"),
          py::arg("trades_only_on_weekdays"), py::arg("vodED_signalsmith") = py::none(),
          py::arg("vodED_tradegate") = py::none(), py::arg("securities_names_list") = default_securities,
          py::arg("objective") = py::str(kDefaultObjective), py::arg("train_split_ratio") = 0.8,
          py::arg("starting_equity") = 100000.0, py::arg("pct_equity_invested") = 0.9,
          py::arg("market_value_pct_commissions") = 0.001, py::arg("bid_ask_spread_pct_slippage") = 0.5,
          py::arg("scale_equity_to_traded_securities") = true);

  // The method name keeps its spelling because `construct` calls it by that exact attribute name.
  cls.def("intialize_pairs_trading_data_structures", &intialize_pairs_trading_data_structures, R"doc(
Builds the working arrays from raw_OHCLV_dataframe: resampled, filtered to trading hours
(and weekdays), at least int(252 x minutes of a trading day / resolution_in_mins) bars, and
the proportional spread estimates.

Returns:
    None
)doc");
  // Bound under the name `construct` calls with two positional arguments.
  cls.def(
      "initialize_vodED_data_structures",
      [](Factor& f, py::object vodED_signalsmith, py::object vodED_tradegate) {
        initialize_vodED_data_structures(f, std::move(vodED_signalsmith), std::move(vodED_tradegate));
      },
      py::arg("vodED_signalsmith"), py::arg("vodED_tradegate"), R"doc(
Keeps the meta-label objects, empties the trade store and loads a saved classifier if one exists.

Args:
    vodED_signalsmith: feature generator, or None.
    vodED_tradegate: entry classifier, or None.

Returns:
    None
)doc");
  // Built from the held arrays, not from the raw frame.
  cls.def("get_clean_dataframe", &get_clean_dataframe, R"doc(
The data the factor holds, as a DataFrame indexed by zone-less UTC bar times.

Returns:
    pd.DataFrame: one row per bar, the cleaned columns in the input frame's order.
)doc");
  // Gives pickle a rebuild function and the constructor arguments.
  cls.def("__reduce__", &reduce, R"doc(
Pickles the factor as its fifteen constructor values; no fitted state travels.

Returns:
    tuple: (rebuild function, constructor arguments).
)doc");

  // With no argument the default None fails the DataFrame test and raises.
  cls.def(
      "update", [](Factor& f, py::object new_dataframe_of_data) { update(f, std::move(new_dataframe_of_data)); },
      py::arg("new_dataframe_of_data") = py::none(), R"doc(
Updates this factor with the latest available data

Args:
    new_dataframe_of_data (pd.DataFrame): bars after the last stored bar, at the factor's
        resolution and inside its trading hours (they are neither resampled nor filtered),
        with the stored column labels in any order and a strictly increasing DatetimeIndex
        without NaT (a zone-aware one is read in UTC, a zone-less one as UTC clock time).
        A bar whose open, high, low or close of a security is not a positive finite number
        is stored as that security's missing bar, carried from the bar before; so is a bar
        left missing (NaN), and a missing volume is stored as 0. No pair of a security enters
        a trade on its carried price; one warning per security and stretch of missing bars
        says so.

Returns:
    None
)doc");

  // Properties built with Python's own `property`, each given a getter, a setter and a deleter.
  py::object property = py::module_::import("builtins").attr("property");
  // Deleting `current_time` sets it to None rather than removing the attribute.
  cls.attr("current_time") = property(
      py::cpp_function([](const Factor& f) { return f.current_time; }),
      py::cpp_function([](Factor& f, py::object value) { f.current_time = std::move(value); }),
      py::cpp_function([](Factor& f) { f.current_time = py::none(); }),
      "Time of the bar being processed; written into trade records.");
  cls.attr("object_store_dict") = property(
      py::cpp_function([](const Factor& f) { return f.object_store_dict; }),
      py::cpp_function([](Factor& f, py::object value) {
        // Only an exact dict passes the check; a subclass such as an ordered or default dict is
        // refused.
        check_assigned_type(value, reinterpret_cast<PyObject*>(&PyDict_Type));
        f.object_store_dict = std::move(value);
      }),
      py::cpp_function([](Factor& f) { f.object_store_dict = py::none(); }),
      "Free store for the caller's objects; the factor never reads it.");

  // `factor_of` retrieves the factor object from the handle for each call.
  m.def(
      "_run_walk", [](py::handle factor, const py::dict& params) { return walk_positions(factor_of(factor), params); },
      py::arg("factor"), py::arg("params"),
      "Runs the factor's rolling walk with the given pairs_trading_params; returns positions_matrix_array.");
  m.def(
      "_one_bar_positions",
      [](py::handle factor, const py::dict& params, std::int64_t end) {
        // `end` is the row before which the window ends; state carries on from the factor's stored
        // per-pair state.
        return one_bar_positions(factor_of(factor), params, end);
      },
      py::arg("factor"), py::arg("params"), py::arg("end"),
      "One step of every pair over the window ending before row `end`, continuing from the factor's "
      "per-pair state; returns the positions vector.");
  m.def(
      "_train_test_split",
      [](py::handle factor, std::int64_t size_of_rolling_windows) {
        Factor& f = factor_of(factor);
        // Uses the factor's own ratio and row count; only the window size comes from the caller.
        return train_test_split(f, f.train_split_ratio, f.number_of_rows, size_of_rolling_windows);
      },
      py::arg("factor"), py::arg("size_of_rolling_windows"),
      "The factor's train/test split of its walked rows, for tests.");
  m.def(
      "_request_features",
      [](py::handle factor, bool requested) { factor_of(factor).vodED_features_requested = requested; },
      py::arg("factor"), py::arg("requested"),
      "Sets whether entries compute features (fit does this before its final run), for tests.");
  m.def("_factor_fields", &factor_fields, py::arg("factor"),
        "Every field of a factor by name (the objects themselves), for tests.");
  m.def(
      "_clean_dataframe",
      [](py::object frame, std::int64_t resolution_in_mins, py::object trading_hours, bool trades_only_on_weekdays) {
        // Parses the hours as construction does, so tests see the same cleaning.
        return clean_dataframe(frame, resolution_in_mins, parse_trading_hours(trading_hours), trades_only_on_weekdays);
      },
      py::arg("frame"), py::arg("resolution_in_mins"), py::arg("trading_hours"), py::arg("trades_only_on_weekdays"),
      "The factor's cleaning of a frame, for tests.");
  m.def(
      "_trading_day_settings",
      [](py::object trading_hours, std::int64_t resolution_in_mins) {
        // Returns the three values set-up relies on, in one tuple.
        const std::int64_t minutes = cf::minutes_in_trading_day(parse_trading_hours(trading_hours));
        return py::make_tuple(minutes, cf::bars_per_trading_day(minutes, resolution_in_mins),
                              cf::minimum_number_of_bars(minutes, resolution_in_mins));
      },
      py::arg("trading_hours"), py::arg("resolution_in_mins"),
      "(minutes in a trading day, bars per trading day, fewest bars accepted), for tests.");
  m.def(
      "_proportional_spread",
      [](py::handle log_close, py::handle log_high, py::handle log_low, std::int64_t number_of_rows) {
        // Each input must be one-dimensional float64.
        py::array c = require_float64(log_close, "log_close", 1);
        py::array h = require_float64(log_high, "log_high", 1);
        py::array l = require_float64(log_low, "log_low", 1);
        // All three series must be the same length, since the estimate walks them together.
        if (h.shape(0) != c.shape(0) || l.shape(0) != c.shape(0)) throw py::value_error("lengths differ");
        py::module_ np = numpy();
        // Contiguous copies let the estimate step through each series with a stride of 1.
        py::array cc = np.attr("ascontiguousarray")(c), hc = np.attr("ascontiguousarray")(h),
                  lc = np.attr("ascontiguousarray")(l);
        return cf::proportional_spread(static_cast<const double*>(cc.data()), static_cast<const double*>(hc.data()),
                                       static_cast<const double*>(lc.data()), 1, cc.shape(0), number_of_rows);
      },
      py::arg("log_close"), py::arg("log_high"), py::arg("log_low"), py::arg("number_of_rows"),
      "One security's proportional spread estimate from its daily log prices, for tests.");
}

}  // namespace velmora::bind::cointpairs
