/*
 * Builds and checks the record of the trades a model file learned from. training_span_record turns
 * entry and exit times and an optional split into a four-field dictionary of ISO texts and a float
 * ratio. It then runs training_span_fault on that dictionary, so it throws rather than return a
 * record that check refuses. training_span_fault checks a record read from a file: an exact dict
 * with exactly the four keys, times that parsed_time accepts, a first entry no later than the last
 * exit, and a ratio that is a float in [0, 1].
 */
#include "tradegate_span.hpp"

#include <cmath>
#include <string_view>

namespace velmora::tradegate {

namespace {

constexpr const char* kFirstEntry = "first_entry";
constexpr const char* kLastExit = "last_exit";
constexpr const char* kRatio = "train_split_ratio";
constexpr const char* kFirstTestTime = "first_test_time";
// Longer than any ISO time with nanoseconds and an offset: the file's text is bounded
// before pandas reads it.
constexpr std::size_t kLongestTime = 40;

py::object timestamp_class() { return py::module_::import("pandas").attr("Timestamp"); }

py::str iso_text(py::handle time) { return py::str(timestamp_class()(time).attr("isoformat")()); }

// The time an ISO text of the file names, or None when it names none: only digits and the
// separators of an ISO time, so that pandas' words for moving times ("now", "today") never
// become a span.
py::object parsed_time(py::handle text) {
  // Only an exact str is read; a str subclass counts as no time.
  if (!PyUnicode_CheckExact(text.ptr())) return py::none();
  const std::string value = text.cast<std::string>();
  // Empty text, or text longer than 40 characters, is refused before pandas sees it.
  if (value.empty() || value.size() > kLongestTime) return py::none();
  for (char c : value) {
    // Any character outside this set refuses the text, so "now" fails on its 'n', and a trailing
    // 'Z' offset also fails.
    if (std::string_view("0123456789-:T.+ ").find(c) == std::string_view::npos) return py::none();
  }
  try {
    py::object time = timestamp_class()(text);
    // A result that pandas counts as missing is treated as no time.
    if (py::module_::import("pandas").attr("isna")(time).cast<bool>()) return py::none();
    return time;
  } catch (py::error_already_set& e) {
    // Only Exception subclasses mean "not a time"; KeyboardInterrupt and other base exceptions
    // pass through.
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

// The repr is cut to 80 characters so that messages stay short whatever the file holds.
std::string shown_text(py::handle value) { return py::repr(value).cast<std::string>().substr(0, 80); }

}  // namespace

py::dict training_span_record(py::handle entry_times, py::handle exit_times, py::handle training_split) {
  py::module_ pd = py::module_::import("pandas");
  py::object entries = pd.attr("to_datetime")(pd.attr("Series")(entry_times));
  py::object exits = pd.attr("to_datetime")(pd.attr("Series")(exit_times));
  py::dict record;
  record[kFirstEntry] = iso_text(entries.attr("min")());
  record[kLastExit] = iso_text(exits.attr("max")());
  record[kRatio] = py::none();
  record[kFirstTestTime] = py::none();
  if (!training_split.is_none()) {
    py::object real = py::module_::import("numbers").attr("Real");
    // bool is refused on its own because it is a numbers.Real, so True would otherwise pass as 1.
    if (!PyDict_Check(training_split.ptr()) || !training_split.contains(kRatio) ||
        !training_split.contains(kFirstTestTime) || PyBool_Check(training_split[kRatio].ptr()) ||
        !py::isinstance(training_split[kRatio], real)) {
      throw py::type_error("training_split must be None or a dict with a number 'train_split_ratio' and a time or "
                           "None 'first_test_time', got " + shown_text(training_split));
    }
    // Stored as an exact float because training_span_fault accepts only PyFloat_CheckExact.
    record[kRatio] = py::float_(training_split[kRatio]);
    py::object first_test = training_split[kFirstTestTime];
    if (!first_test.is_none()) record[kFirstTestTime] = iso_text(first_test);
  }
  // Never a file the loader would refuse: a ratio outside [0, 1] or times that are none.
  const std::string fault = training_span_fault(record);
  // Every fault starts with "its ", and substr(4) drops it, giving "The model file would not load:
  // training_span's ...".
  if (!fault.empty()) throw py::value_error("The model file would not load: " + fault.substr(4));
  return record;
}

std::string training_span_fault(py::handle record) {
  if (!PyDict_CheckExact(record.ptr())) return "its training_span is not a dictionary";
  py::dict fields = py::reinterpret_borrow<py::dict>(record);
  for (const char* key : {kFirstEntry, kLastExit, kRatio, kFirstTestTime}) {
    if (!fields.contains(key)) return std::string("its training_span has no '") + key + "'";
  }
  // All four keys are known to be present, so any other length means extra keys.
  if (py::len(fields) != 4) return "its training_span holds other fields than first_entry, last_exit, "
                                    "train_split_ratio and first_test_time";
  py::object first = parsed_time(fields[kFirstEntry]);
  if (first.is_none()) return "its training_span's first_entry " + shown_text(fields[kFirstEntry]) + " is not an ISO time";
  py::object last = parsed_time(fields[kLastExit]);
  if (last.is_none()) return "its training_span's last_exit " + shown_text(fields[kLastExit]) + " is not an ISO time";
  bool after;
  try {
    after = py::bool_(first > last);
  } catch (py::error_already_set& e) {  // one time with an offset, the other without
    if (!e.matches(PyExc_Exception)) throw;
    return "its training_span's first_entry and last_exit are not times of one kind";
  }
  if (after) return "its training_span's first_entry " + shown_text(fields[kFirstEntry]) + " follows its last_exit " +
                    shown_text(fields[kLastExit]);
  py::handle ratio = fields[kRatio];
  if (!ratio.is_none()) {
    // The bounds are written negated so that NaN fails both tests and is refused, while 0.0 and
    // 1.0 pass.
    if (!PyFloat_CheckExact(ratio.ptr()) || !(PyFloat_AS_DOUBLE(ratio.ptr()) >= 0.0) ||
        !(PyFloat_AS_DOUBLE(ratio.ptr()) <= 1.0)) {
      return "its training_span's train_split_ratio " + shown_text(ratio) + " is not a number in [0, 1]";
    }
  }
  py::handle first_test = fields[kFirstTestTime];
  // None is allowed here and means the split had no test part.
  if (!first_test.is_none() && parsed_time(first_test).is_none()) {
    return "its training_span's first_test_time " + shown_text(first_test) + " is not an ISO time";
  }
  return "";
}

}  // namespace velmora::tradegate
