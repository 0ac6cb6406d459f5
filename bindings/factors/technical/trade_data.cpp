/*
 * Turns a trade store, a mapping of numbered trade records each with entry and exit times, label,
 * returns, securities and a features dict, into pandas tables for the classifier. split_trades_at
 * builds one table indexed by entry time, spreads the features into float columns and cuts it at a
 * time into training and test trades. preprocess_train_trades then cuts a training table into the
 * classifier's five pieces. trades_stored_between picks stored records by a range of numbers.
 */
#include "factors/technical/trade_data.hpp"

namespace velmora::bind::cointpairs {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

py::module_ pandas() { return py::module_::import("pandas"); }

py::object np_and(py::handle a, py::handle b) { return numpy().attr("logical_and")(a, b); }

// Columns of a trade record that are not features.
const char* const kRecordColumns[] = {"time_of_exit", "trade_label", "trade_returns", "trade_securities",
                                      "time_of_entry"};

}  // namespace

py::tuple split_trades_at(py::handle split_time, py::handle trade_store) {
  // An empty store gives (None, None) rather than empty tables.
  if (py::len(trade_store) == 0) return py::make_tuple(py::none(), py::none());
  py::module_ pd = pandas();
  py::object df = pd.attr("DataFrame").attr("from_dict")(trade_store, "orient"_a = "index");
  // A stable sort keeps trades with the same entry time in the store's order.
  df = df.attr("set_index")("time_of_entry").attr("sort_index")(py::arg("kind") = "stable");
  py::object features = df["features"];
  py::list dropped;
  dropped.append("features");
  df = df.attr("drop")("columns"_a = dropped);
  // One column per feature name, in the records' key order; records without features give NaN.
  py::list feature_rows;
  // Passing an empty dict keeps a row for a trade without features, so rows stay aligned with the
  // index.
  for (py::handle f : features) feature_rows.append(f.is_none() ? py::dict() : py::reinterpret_borrow<py::object>(f));
  py::object expanded = pd.attr("DataFrame").attr("from_records")(feature_rows, "index"_a = df.attr("index"));
  if (py::len(expanded.attr("columns")) > 0) {
    expanded = expanded.attr("astype")("float64");
  }
  df = pd.attr("concat")(py::make_tuple(df, expanded), "axis"_a = 1);

  py::object entry = df.attr("index");
  py::object exit = df["time_of_exit"];
  py::object split = pd.attr("Timestamp")(split_time);
  // Training needs both entry and exit at or before the split; test needs only a later entry. With
  // a split at 10:00, a trade entered at 9:00 and exited at 11:00 falls in neither.
  py::object train_mask = np_and(entry.attr("__le__")(split), exit.attr("__le__")(split).attr("to_numpy")());
  py::object test_mask = entry.attr("__gt__")(split);
  py::object train = df[train_mask].attr("reset_index")();
  py::object test = df[test_mask].attr("reset_index")();
  return py::make_tuple(train, test);
}

py::dict trades_stored_between(py::handle trade_store, std::int64_t first_number, std::int64_t end_number) {
  py::dict own;
  // Numbers run from first_number up to but not including end_number, so first_number >=
  // end_number gives an empty dict.
  for (std::int64_t number = first_number; number < end_number; ++number) {
    py::int_ key(number);
    // This is Python's `in`: a failing lookup is raised rather than taken as absent.
    const int held = PySequence_Contains(trade_store.ptr(), key.ptr());
    if (held < 0) throw py::error_already_set();
    if (held == 1) own[key] = trade_store[key];
  }
  return own;
}

py::tuple preprocess_train_trades(py::handle train_trades_store_df, const std::string& returns_column_name) {
  py::module_ np = numpy();
  py::object df = py::reinterpret_borrow<py::object>(train_trades_store_df);
  py::object time_of_entry = df.attr("reset_index")()["time_of_entry"];
  py::object time_of_exit = df["time_of_exit"];
  py::object abs_returns = np.attr("abs")(df[py::str(returns_column_name)]);
  // Each trade's share of the total absolute return: returns 2, -1 and 1 give 0.5, 0.25 and 0.25.
  py::object impact = abs_returns / np.attr("sum")(abs_returns);
  py::list feature_columns;
  for (py::handle column : df.attr("columns")) {
    bool record_column = false;
    for (const char* name : kRecordColumns) {
      // A column is left out only when its label is a str equal to a record name.
      if (py::str(column).equal(py::str(name)) && PyUnicode_Check(column.ptr())) record_column = true;
    }
    if (!record_column) feature_columns.append(column);
  }
  return py::make_tuple(df[feature_columns], df["trade_label"], time_of_entry, time_of_exit, impact);
}

void register_trade_data(py::module_& m) {
  m.def("_split_trades_at", &split_trades_at, py::arg("split_time"), py::arg("trade_store"),
        "Splits a trade store into (train, test) trade tables at the split time.");
  m.def("_preprocess_train_trades", &preprocess_train_trades, py::arg("train_trades_store_df"),
        py::arg("returns_column_name") = "trade_returns",
        "Cuts a training trade table into the classifier's five training pieces.");
}

}  // namespace velmora::bind::cointpairs
