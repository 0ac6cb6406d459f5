#pragma once
// How a parallel search's factor reaches its worker processes: once per search, not once per
// task.

#include "common/common.hpp"

#include <string>

namespace velmora::bind::cointpairs {

// The factor of one parallel search as its tasks find it. The factor is pickled once, into a
// private temporary folder of this process, and every task carries only the search's
// description (a key no other search takes, the file's path, size and digest): a worker
// process builds the factor from the file at its first task of the search and keeps it, warm,
// for its later tasks, until another search's task replaces it or the file is gone. Tasks run
// in this process (joblib's sequential or threading backends) are handed the factor itself.
// File, folder and offer go on every exit path, Ctrl-C included.
class SharedSearchFactor {
 public:
  explicit SharedSearchFactor(pybind11::handle factor);
  SharedSearchFactor(const SharedSearchFactor&) = delete;
  SharedSearchFactor& operator=(const SharedSearchFactor&) = delete;
  ~SharedSearchFactor();

  // (key, path, size, sha256 hex digest, pid of this process), sent with every task.
  const pybind11::tuple& description() const { return description_; }

 private:
  std::string key_;
  pybind11::object folder_;
  pybind11::object path_;
  pybind11::tuple description_;
};

// `_fit_single_instance_in`, one task of a parallel search, and the helpers tests reach.
void register_search_tasks(pybind11::module_& m);

}  // namespace velmora::bind::cointpairs
