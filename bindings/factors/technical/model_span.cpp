/*
 * Relates the factor's train/test split to the meta-label model it trades. training_split_of
 * reports the split ratio, and the time of the first test bar for the window in the given
 * parameters. warn_if_model_learned_from_the_test_part compares those test bars with the training
 * span the model records. It logs a warning when the model learned from trades that exit inside
 * the test part.
 */
#include "factors/technical/model_span.hpp"

#include <cstdint>
#include <sstream>
#include <string>

#include "factors/technical/study_watch.hpp"
#include "factors/technical/walk_params.hpp"
#include "velmora/core/pairs/walk.hpp"

namespace velmora::bind::cointpairs {

namespace py = pybind11;
namespace cp = velmora::core::pairs;

namespace {

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

std::string ratio_text(py::handle ratio) {
  // A model record that holds no ratio is described as having no split.
  if (ratio.is_none()) return "NO SPLIT";
  std::ostringstream out;
  out << "train_split_ratio " << ratio.cast<double>();
  return out.str();
}

}  // namespace

py::dict training_split_of(const Factor& f, py::handle params) {
  py::dict split;
  split["train_split_ratio"] = py::float_(f.train_split_ratio);
  split["first_test_time"] = py::none();
  // As the run splits: the test part starts trunc((rows - window) x ratio) bars after the window.
  const std::int64_t window = window_from_params(params["size_of_rolling_windows"]);
  const std::int64_t first_test = cp::split_row(window, f.number_of_rows, f.train_split_ratio);
  // first_test_time stays None when the split falls at or past the last row, which leaves no test
  // bars.
  if (first_test < f.number_of_rows) split["first_test_time"] = f.datetime_array[py::int_(first_test)];
  return split;
}

void warn_if_model_learned_from_the_test_part(const Factor& f, py::handle test_dt) {
  if (f.vodED_tradegate.is_none() || py::len(test_dt) == 0) return;
  py::object record = py::getattr(f.vodED_tradegate, "training_span", py::none());
  // Only an exact dict is read, so any other training_span record, or none at all, gives no
  // warning.
  if (!PyDict_CheckExact(record.ptr())) return;
  py::dict span = py::reinterpret_borrow<py::dict>(record);
  if (!span.contains("last_exit") || !span.contains("first_entry")) return;
  py::module_ pd = py::module_::import("pandas");
  std::int64_t reached = 0;
  py::object test_start;
  try {
    py::object bars = pd.attr("DatetimeIndex")(test_dt);
    py::object last_exit = pd.attr("Timestamp")(span["last_exit"]);
    // Counts the test bars at or before the model's last exit, which are the test bars its
    // training trades covered.
    reached = py::int_(bars.attr("__le__")(last_exit).attr("sum")()).cast<std::int64_t>();
    test_start = bars[py::int_(0)].attr("isoformat")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C
    // A span or test index that pandas cannot parse is skipped without a warning.
    return;
  }
  if (reached == 0) return;
  // The model's own split ratio is optional in the record, and is shown as NO SPLIT when it is
  // absent.
  const py::object their_ratio = span.contains("train_split_ratio") ? py::object(span["train_split_ratio"])
                                                                    : py::object(py::none());
  std::ostringstream own;
  own << f.train_split_ratio;
  shared_logger().attr("warning")(
      "MODEL FILE " + model_file_path(f) + " LEARNED FROM TRADES ENTERED FROM " + text_of(span["first_entry"]) +
      " TO EXITS UP TO " + text_of(span["last_exit"]) + ", PAST THE START OF THIS RUN'S TEST PART AT " +
      text_of(test_start) + ": " + std::to_string(reached) + " OF ITS " + std::to_string(py::len(test_dt)) +
      " TEST BARS LIE WITHIN WHAT THE MODEL LEARNED, SO ITS VETOES THERE ARE NOT OUT OF SAMPLE (THE MODEL CAME "
      "FROM " + ratio_text(their_ratio) + ", THIS FACTOR SPLITS AT train_split_ratio " + own.str() + ")" +
      " | PAIRS TRADING SERIAL COINTEGRATION FACTOR " + std::to_string(f.resolution_in_mins));
}

}  // namespace velmora::bind::cointpairs
