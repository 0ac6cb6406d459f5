#pragma once
// What a model file remembers of the trades it learned from: the first entry and the last
// exit of its training rows, and the factor's split they came from. A factor that judges
// entries the model learned the outcome of is told so (the factor compares the record with
// its own test part); the record itself is checked like every other part of the file.

#include "common/common.hpp"

#include <string>

namespace velmora::tradegate {

namespace py = pybind11;

// The key the record is saved under in the model file's dictionary.
inline constexpr const char* kTrainingSpanKey = "training_span";

// The record for rows entered at `entry_times` and exited at `exit_times`: {"first_entry",
// "last_exit", "train_split_ratio", "first_test_time"}, times as ISO text. `training_split`
// is None (the caller gave no split: both split fields are None) or a dictionary with
// "train_split_ratio" (a number in [0, 1]) and "first_test_time" (a time, or None without
// a test part).
py::dict training_span_record(py::handle entry_times, py::handle exit_times, py::handle training_split);

// Why `record`, as read from a model file, is not such a record; "" when it is one. Times must
// parse, the first entry may not follow the last exit, the ratio lies in [0, 1].
std::string training_span_fault(py::handle record);

}  // namespace velmora::tradegate
