// The classifier's fits on one BLAS/OpenMP thread.
//
// A trial fits its pipeline once per fold, on a few hundred trades: numpy's BLAS and
// scikit-learn's OpenMP would start a thread per core for every small product and distance,
// and those threads cost far more than they give, most of all on cores shared with other work
// (a trial ran 3 to 10 times slower so). joblib limits its worker processes' pools only to
// cores / n_jobs threads, and the calling process, which runs a parallel search's first trial,
// the final fit and the entries a factor judges, not at all. The search's parallelism is its
// worker processes; each fit runs on one thread, in whichever process runs it, and the pools
// are set back as they were when it ends. Results do not depend on the thread count.
#pragma once

#include "common/common.hpp"

namespace velmora::tradegate {

namespace py = pybind11;

// The process's threadpoolctl controller, as the latest fit found the loaded libraries.
// Looking them up takes a couple of milliseconds: a search or final fit looks again (a library
// may have been loaded since), a prediction of one row takes the latest look.
inline py::object threadpool_controller(bool look_again) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> storage;
  py::dict& held = storage.call_once_and_store_result([] { return py::dict(); }).get_stored();
  if (look_again || !held.contains("controller")) {
    held["controller"] = py::module_::import("threadpoolctl").attr("ThreadpoolController")();
  }
  return held["controller"];
}

// One thread per BLAS and OpenMP pool for the lifetime of the object; the caller's limits
// come back on every exit, errors and Ctrl-C included.
class SingleThreadedFits : public bind::ScopedContext {
 public:
  explicit SingleThreadedFits(bool look_again)
      : ScopedContext(threadpool_controller(look_again).attr("limit")(py::arg("limits") = 1)) {}
};

}  // namespace velmora::tradegate
