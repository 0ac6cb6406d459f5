/*
 * Turns a frame of per-security bar columns into the rows a factor keeps, and records which of
 * those rows carry an earlier price instead of a security's own bar. label_groups splits the
 * labels into price and volume columns. unusable_bars then flags bars with bad prices, and
 * clean_dataframe masks those bars before it resamples, forward-fills and filters by trading hours
 * and weekdays. Both unusable_bars and the late-start and early-end checks log warnings through
 * shared_logger. carried_flags, carried_in_update and warn_missing_bars apply the same
 * carried-price rule to bars that arrive through an update.
 */
#include "factors/technical/clean_frame.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "factors/technical/history_span.hpp"
#include "velmora/core/labels.hpp"

namespace velmora::bind::cointpairs {

namespace py = pybind11;
namespace cf = velmora::core::factor;

namespace {

// Microseconds since midnight, from the time's fields alone, so any tzinfo is ignored. For
// example, 09:30:00 gives (9*60+30)*60 = 34200 s, which is 34,200,000,000.
std::int64_t time_of_day_us(py::handle t) {
  return ((t.attr("hour").cast<std::int64_t>() * 60 + t.attr("minute").cast<std::int64_t>()) * 60 +
          t.attr("second").cast<std::int64_t>()) *
             1'000'000 +
         t.attr("microsecond").cast<std::int64_t>();
}

}  // namespace

// Each entry must unpack into exactly (start, end) of datetime.time; a length of None or an
// entry of another shape fails with the host's own error.
std::vector<cf::TradingPeriod> parse_trading_hours(py::handle trading_hours) {
  // Checked first, so None fails with the same TypeError text that len(None) raises.
  if (trading_hours.is_none()) {
    raise_type_error("object of type 'NoneType' has no len()");
  }
  py::module_ datetime = py::module_::import("datetime");
  py::object time_type = datetime.attr("time");
  std::vector<cf::TradingPeriod> periods;
  for (py::handle entry : trading_hours) {
    // Passing the entry through builtins.tuple accepts any iterable, so the entry unpacks the way
    // `start, end = entry` would.
    py::tuple pair = py::tuple(py::module_::import("builtins").attr("tuple")(entry));
    if (pair.size() != 2) {
      // The messages copy Python's own unpacking errors for too few or too many values.
      PyErr_SetString(PyExc_ValueError,
                      pair.size() < 2
                          ? ("not enough values to unpack (expected 2, got " + std::to_string(pair.size()) + ")").c_str()
                          : "too many values to unpack (expected 2)");
      throw py::error_already_set();
    }
    for (py::handle t : pair) {
      // Both ends are type-checked before either is converted. The order of start and end is not
      // checked here.
      if (!py::isinstance(t, time_type)) {
        raise_type_error("trading_hours entries must hold datetime.time values, got " + type_name(t));
      }
    }
    periods.push_back({time_of_day_us(pair[0]), time_of_day_us(pair[1])});
  }
  return periods;
}

namespace {

// For example, 1440 gives "1D", 2880 gives "2D", 60 gives "60min" and 90 gives "90min".
std::string resample_rule(std::int64_t resolution_in_mins) {
  // Whole days are calendar days of the index's zone: fixed multiples of 1440 minutes would
  // drift by an hour across a daylight-saving change and put bars on the wrong day.
  if (resolution_in_mins % 1440 == 0) return std::to_string(resolution_in_mins / 1440) + "D";
  return std::to_string(resolution_in_mins) + "min";
}

// The labels' endings of a security's price columns.
constexpr std::array<std::string_view, 4> kPriceSuffixes = {"_open", "_high", "_close", "_low"};

// A label that is not a str, such as an integer or a tuple, never counts as a price or volume
// column.
bool has_suffix(py::handle label, std::string_view suffix) {
  if (!PyUnicode_Check(label.ptr())) return false;
  const std::string s = label.cast<std::string>();
  return core::security_of_label(s, suffix).has_value();
}

// tz_localize(None) drops the zone but keeps the wall-clock time, and asi8 gives that time as
// int64 nanoseconds since the epoch. np.remainder takes the sign of the divisor, so instants
// before 1970 also map into [0, one day). For example, 09:30 gives 34,200,000,000,000 ns.
py::array_t<bool> filter_trading_hours(py::handle index, const std::vector<cf::TradingPeriod>& periods) {
  py::module_ np = numpy();
  // Wall-clock time of day in the index's own zone, the zone the caller gives hours in.
  py::object local = index.attr("tz_localize")(py::none()).attr("as_unit")("ns");
  py::array_t<std::int64_t> ns = np.attr("ascontiguousarray")(local.attr("asi8"), "int64");
  py::array_t<std::int64_t> tod =
      np.attr("remainder")(ns, py::int_(cf::kMicrosPerDay * 1000));
  const auto n = static_cast<std::ptrdiff_t>(tod.size());
  py::array_t<bool> mask(n);
  cf::trading_hours_mask(tod.data(), n, periods, mask.mutable_data());
  return mask;
}

}  // namespace

// An owned C-contiguous float64 copy of a frame's values.
py::array owned_matrix(py::handle frame) {
  py::module_ np = numpy();
  // copy=true makes the buffer owned even when to_numpy returns a view. C order lets view_2d read
  // it row by row.
  py::object values = frame.attr("to_numpy")(py::arg("dtype") = np.attr("float64"));
  return np.attr("array")(values, py::arg("dtype") = np.attr("float64"), py::arg("order") = "C",
                          py::arg("copy") = true);
}

namespace {

// Strips the first suffix that matches, trying open, high, close and low in that order. For
// example, "ABC_close" gives "ABC". A label with none of these suffixes is returned whole.
std::string security_of_price_label(py::handle label) {
  const std::string s = label.cast<std::string>();
  for (const std::string_view suffix : kPriceSuffixes) {
    if (auto name = core::security_of_label(s, suffix)) return std::string(*name);
  }
  return s;
}

}  // namespace

// c counts every column, including those that are neither price nor volume, so price_columns and
// volume_columns hold positions in the full frame. Price suffixes are tried before "_volume".
LabelGroups label_groups(py::handle columns) {
  LabelGroups g;
  std::ptrdiff_t c = 0;
  for (py::handle label : columns) {
    if (std::any_of(kPriceSuffixes.begin(), kPriceSuffixes.end(),
                    [&](std::string_view suffix) { return has_suffix(label, suffix); })) {
      g.prices.append(label);
      g.price_columns.push_back(c);
    } else if (has_suffix(label, "_volume")) {
      g.volumes.append(label);
      g.volume_columns.push_back(c);
    }
    ++c;
  }
  return g;
}

// The lists in columns hold positions within labels.prices, not within the frame. This works
// because values is frame[labels.prices], so view column c is prices[c]. For example, prices
// [A_open, B_open, A_close] give names [A, B] and columns [[0, 2], [1]].
UnusableBars unusable_bars(py::handle frame, const LabelGroups& labels) {
  // Price columns by security, in the order the securities first appear.
  std::vector<std::string> names;
  std::vector<std::vector<std::ptrdiff_t>> columns;
  for (std::size_t c = 0; c < labels.prices.size(); ++c) {
    const std::string name = security_of_price_label(labels.prices[c]);
    auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) {
      names.push_back(name);
      columns.emplace_back();
      at = names.end() - 1;
    }
    columns[static_cast<std::size_t>(at - names.begin())].push_back(static_cast<std::ptrdiff_t>(c));
  }
  const py::array values = owned_matrix(frame[labels.prices]);
  const View2D view = view_2d(values);
  const py::ssize_t rows = view.rows;
  const auto n_prices = static_cast<py::ssize_t>(labels.prices.size());
  const auto n_volumes = static_cast<py::ssize_t>(labels.volumes.size());
  UnusableBars bad{py::array_t<bool>({rows, n_prices}), py::array_t<bool>({rows, n_volumes}), false};
  bool* price_mask = bad.prices.mutable_data();
  bool* volume_mask = bad.volumes.mutable_data();
  // py::array_t allocates without initialising, so both masks start all false here.
  std::fill(price_mask, price_mask + rows * n_prices, false);
  std::fill(volume_mask, volume_mask + rows * n_volumes, false);
  // One row-flag buffer is reused for each security in turn.
  py::array_t<bool> flag_array(rows);
  const bool* flags = flag_array.data();
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::ptrdiff_t count = cf::unusable_price_bars(view, columns[k], flag_array.mutable_data());
    if (count == 0) continue;
    bad.any = true;
    std::vector<std::ptrdiff_t> volume_of_security;
    // A volume label belongs to the security whose name it carries before "_volume". A security
    // without a volume column has only its prices masked.
    for (py::ssize_t c = 0; c < n_volumes; ++c) {
      if (core::security_of_label(labels.volumes[static_cast<std::size_t>(c)].cast<std::string>(), "_volume") ==
          names[k]) {
        volume_of_security.push_back(c);
      }
    }
    for (py::ssize_t t = 0; t < rows; ++t) {
      if (!flags[t]) continue;
      for (const std::ptrdiff_t c : columns[k]) price_mask[t * n_prices + c] = true;
      for (const std::ptrdiff_t c : volume_of_security) volume_mask[t * n_volumes + c] = true;
    }
    shared_logger().attr("warning")(std::to_string(count) + " bars of " + names[k] +
                                    " have an open, high, low or close that is not a positive finite number: "
                                    "each is treated as a missing bar and filled from the bar before");
  }
  return bad;
}

py::object clean_dataframe(py::handle frame, std::int64_t resolution_in_mins,
                           const std::vector<cf::TradingPeriod>& periods, bool trades_only_on_weekdays,
                           py::object* own_bars) {
  py::object columns = frame.attr("columns");
  const LabelGroups labels = label_groups(columns);
  const std::string rule = resample_rule(resolution_in_mins);
  // Missing bars are left for the resampling to fill from the bar before, like any gap.
  const UnusableBars bad = unusable_bars(frame, labels);
  py::object raw_prices = frame[labels.prices];
  py::object raw_volumes = frame[labels.volumes];
  if (bad.any) {
    // mask turns each flagged cell into NaN. last() then skips those cells, and sum() counts them
    // as nothing.
    raw_prices = raw_prices.attr("mask")(bad.prices);
    raw_volumes = raw_volumes.attr("mask")(bad.volumes);
  }
  // Each bin takes each column's last non-NaN value, and a bin with no bar of a column is NaN.
  py::object binned = raw_prices.attr("resample")(rule).attr("last")();
  // Read before ffill, while the leading NaNs still show where each security's data begins.
  const SecurityStarts starts = security_starts(binned);
  // dropna removes every row in which any security still lacks a price, so the result starts once
  // all securities have one.
  py::object prices = binned.attr("ffill")().attr("dropna")();
  py::object volumes = raw_volumes.attr("resample")(rule).attr("sum")().attr("ffill")().attr("dropna")();
  // An outer join on the index, filled forward and trimmed again, so a row missing from either
  // side takes the value before it.
  py::object merged = prices.attr("merge")(volumes, py::arg("how") = "outer", py::arg("right_index") = true,
                                           py::arg("left_index") = true)
                          .attr("ffill")()
                          .attr("dropna")();
  // A label of the input outside the five fields is missing here: the frame's KeyError.
  py::object clean = merged[columns];
  // Only exactly 1440 skips the hours filter. Other whole-day rules such as 2880 still go through
  // it.
  if (resolution_in_mins != 1440) {
    clean = clean.attr("loc")[filter_trading_hours(clean.attr("index"), periods)];
  }
  if (trades_only_on_weekdays) {
    py::object weekday = clean.attr("index").attr("day_of_week");
    // day_of_week runs from Monday = 0 to Sunday = 6, so values up to 4 keep Monday to Friday.
    clean = clean.attr("loc")[weekday.attr("__le__")(4)];
  }
  // Bins before first_kept_bin are the ones dropna removed while some security had not yet
  // started.
  if (starts.first_kept_bin > 0) {
    // Counted as the rows they would have been, after the same hours and weekday filters.
    py::object dropped = binned.attr("index")[py::slice(0, starts.first_kept_bin, 1)];
    if (resolution_in_mins != 1440) dropped = dropped[filter_trading_hours(dropped, periods)];
    if (trades_only_on_weekdays) dropped = dropped[dropped.attr("day_of_week").attr("__le__")(4)];
    warn_late_starts(starts, binned.attr("index"), static_cast<std::ptrdiff_t>(py::len(dropped)),
                     static_cast<std::ptrdiff_t>(py::len(clean)));
  }
  warn_early_ends(starts, binned.attr("index"), clean);
  if (own_bars != nullptr) {
    // A bin's last() is the security's own price when a bar of it fell in the bin (a bar's
    // prices are all there or, masked as unusable, all missing); ffill filled the others.
    *own_bars = binned.attr("notna")().attr("reindex")(clean.attr("index"), py::arg("fill_value") = false);
  }
  return clean;
}

// PyUnicode_Check also accepts subclasses of str.
std::string security_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) {
    raise_type_error("security names must be str, got " + type_name(name));
  }
  return name.cast<std::string>();
}

py::list labels_for(py::handle securities, const char* suffix) {
  py::list labels;
  // For example, (["A", "B"], "_close") gives ["A_close", "B_close"].
  for (py::handle name : securities) labels.append(py::str(security_name(name) + suffix));
  return labels;
}

std::vector<std::uint8_t> carried_flags(py::handle own) {
  py::module_ np = numpy();
  const py::array_t<bool, py::array::c_style> flags =
      np.attr("ascontiguousarray")(own.attr("to_numpy")(py::arg("dtype") = np.attr("bool_")));
  std::vector<std::uint8_t> carried(static_cast<std::size_t>(flags.size()));
  const bool* data = flags.data();
  // Inverts each flag, so a row of own-bar flags [true, false] becomes [0, 1].
  for (std::size_t k = 0; k < carried.size(); ++k) carried[k] = data[k] ? 0 : 1;
  return carried;
}

std::vector<std::uint8_t> carried_in_update(const Factor& f, const py::array& new_data, const LabelGroups& labels,
                                            const UnusableBars& bad) {
  const View2D values = view_2d(new_data);
  const auto S = static_cast<std::ptrdiff_t>(f.number_of_securities);
  const auto n_prices = static_cast<std::ptrdiff_t>(labels.prices.size());
  // close_of maps each security to the position of its close label in labels.prices, or -1 if
  // there is none. With no break in the search, a duplicated label resolves to its last match.
  std::vector<std::ptrdiff_t> close_of(static_cast<std::size_t>(S), -1);
  std::ptrdiff_t s = 0;
  for (py::handle name : f.securities_names_list) {
    const std::string label = security_name(name) + "_close";
    for (std::ptrdiff_t k = 0; k < n_prices; ++k) {
      if (labels.prices[static_cast<std::size_t>(k)].cast<std::string>() == label) {
        close_of[static_cast<std::size_t>(s)] = k;
      }
    }
    ++s;
  }
  const bool* flagged = bad.prices.data();
  std::vector<std::uint8_t> carried(static_cast<std::size_t>(values.rows * S), 0);
  for (std::ptrdiff_t t = 0; t < values.rows; ++t) {
    for (s = 0; s < S; ++s) {
      const std::ptrdiff_t k = close_of[static_cast<std::size_t>(s)];
      if (k < 0) continue;  // the factor's labels hold every close; the frame was checked against them
      // new_data holds the whole frame, so the close is read at its frame column through
      // price_columns. bad.prices is indexed by k, its position among the price labels.
      const double close = values(t, labels.price_columns[static_cast<std::size_t>(k)]);
      // A close is carried when its bar was flagged unusable or was left NaN. For example, a
      // flagged bar with close 101.5 still gives 1.
      carried[static_cast<std::size_t>(t * S + s)] = flagged[t * n_prices + k] || std::isnan(close);
    }
  }
  return carried;
}

// Warns only at the first row of each run of carried bars. A run that was already going before
// first_new is not warned again, because its previous row is carried. For example, with first_new
// = 5 and flags 0, 1, 1 on rows 5 to 7, the one warning names new_index[1].
void warn_missing_bars(const Factor& f, std::int64_t first_new, py::handle new_index) {
  const auto S = static_cast<std::int64_t>(f.number_of_securities);
  py::list names(f.securities_names_list);
  for (std::int64_t s = 0; s < S; ++s) {
    for (std::int64_t t = first_new; t < f.number_of_rows; ++t) {
      const auto at = [&](std::int64_t row) { return f.carried_bars[static_cast<std::size_t>(row * S + s)] != 0; };
      if (!at(t) || (t > 0 && at(t - 1))) continue;
      shared_logger().attr("warning")(
          "No bar of " + security_name(names[static_cast<std::size_t>(s)]) + " at " +
          py::str(new_index[py::int_(t - first_new)]).cast<std::string>() +
          ": its last price is carried forward, and no pair of it enters a trade until a bar of its own arrives");
    }
  }
}

}  // namespace velmora::bind::cointpairs
