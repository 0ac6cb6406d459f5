#pragma once
// The factor's side of the model file's memory of its training trades: the split the factor
// gives the classifier's final fit, and the warning when a loaded model learned from trades
// that reach into the test part the factor judges with it (one model file per factor name,
// whatever split wrote it).

#include "common/common.hpp"

#include "factors/technical/factor_state.hpp"

namespace velmora::bind::cointpairs {

// {"train_split_ratio", "first_test_time"} of a run of `params`, as the run splits its bars
// (first_test_time None without a test part).
pybind11::dict training_split_of(const Factor& f, pybind11::handle params);

// Logs one warning naming the model file and the overlap when the classifier's loaded model
// learned from trades that exit at or after the first bar of `test_dt`, the run's test part.
// A classifier without the record (a file of before it, or one of the caller's own) is
// passed over in silence, as are times that cannot be compared (with and without an offset).
void warn_if_model_learned_from_the_test_part(const Factor& f, pybind11::handle test_dt);

}  // namespace velmora::bind::cointpairs
