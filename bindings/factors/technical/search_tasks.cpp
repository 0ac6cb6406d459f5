#include "factors/technical/search_tasks.hpp"

#include <algorithm>
#include <string>

#include "factors/technical/register.hpp"
#include "factors/technical/search.hpp"
#include "velmora/core/threads.hpp"

namespace velmora::bind::cointpairs {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kFolderPrefix = "velmora-search-";
constexpr const char* kFileName = "factor.pickle";
// How often a worker looks whether the search whose factor it keeps has ended.
constexpr double kWatchSeconds = 1.0;

// The one factor a process keeps for a parallel search: a worker's, built from the search's
// file, or the searching process's own object, offered to the tasks it runs itself. Never
// destroyed (its object must not outlive the interpreter); changed only with the GIL held.
struct KeptFactor {
  std::string key;
  py::object factor;
};

KeptFactor& kept() {
  static auto* held = new KeptFactor();
  return *held;
}

void forget_kept() {
  KeptFactor& k = kept();
  k.key.clear();
  py::object gone = std::move(k.factor);  // its memory goes here, with the entry already empty
}

py::module_ os_module() { return py::module_::import("os"); }

bool exists(const std::string& path) { return truth(os_module().attr("path").attr("exists")(path)); }

// A worker keeps the factor of a search only while that search runs: once the searching
// process has removed the file (the search has ended, however) the factor is dropped, and
// with it the memory its walks keep, rather than held by an idle worker until its next task.
void watch_until_gone(const std::string& key, const std::string& path);

void look_again(const std::string& key, const std::string& path) {
  if (kept().key != key) return;  // replaced by another search's factor
  if (exists(path)) {
    watch_until_gone(key, path);
  } else {
    forget_kept();
  }
}

void watch_until_gone(const std::string& key, const std::string& path) {
  py::object timer = py::module_::import("threading").attr("Timer")(
      kWatchSeconds, py::cpp_function([key, path] { look_again(key, path); }));
  timer.attr("daemon") = true;
  timer.attr("start")();
}

struct SearchDescription {
  std::string key;
  std::string path;
  long long size = 0;
  std::string digest;
  long long pid = 0;
};

// A task's description of its search, as SharedSearchFactor writes it: anything else is
// refused before a file is read on its word.
SearchDescription read_description(py::handle search) {
  auto refuse = [] {
    throw py::value_error(
        "A parallel search's task must name its search as (key, path, size, sha256 digest, pid), as the "
        "searching process writes it");
  };
  if (!py::isinstance<py::tuple>(search) || py::len(search) != 5) refuse();
  py::tuple t = py::reinterpret_borrow<py::tuple>(search);
  if (!py::isinstance<py::str>(t[0]) || !py::isinstance<py::str>(t[1]) || !PyLong_CheckExact(t[2].ptr()) ||
      !py::isinstance<py::str>(t[3]) || !PyLong_CheckExact(t[4].ptr())) {
    refuse();
  }
  SearchDescription d{t[0].cast<std::string>(), t[1].cast<std::string>(), t[2].cast<long long>(),
                      t[3].cast<std::string>(), t[4].cast<long long>()};
  py::object folder = os_module().attr("path").attr("dirname")(d.path);
  const std::string folder_name = py::str(os_module().attr("path").attr("basename")(folder)).cast<std::string>();
  const std::string file_name = py::str(os_module().attr("path").attr("basename")(d.path)).cast<std::string>();
  if (d.key.empty() || d.size <= 0 || d.digest.size() != 64 || file_name != kFileName ||
      folder_name.rfind(kFolderPrefix, 0) != 0) {
    refuse();
  }
  return d;
}

// The factor in the search's file, read only when it is exactly what the search wrote: its
// size, then its digest, before anything is unpickled.
py::object factor_from_file(const SearchDescription& d) {
  if (!exists(d.path)) {
    PyErr_SetString(PyExc_FileNotFoundError,
                    ("The parallel search that sent this task has ended: its factor file " + d.path +
                     " is gone").c_str());
    throw py::error_already_set();
  }
  auto refuse = [&d] {
    throw py::value_error("The factor file of a parallel search, " + d.path +
                          ", is not the one the search wrote (its size or its sha256 digest differs): nothing "
                          "of it is loaded");
  };
  // The size first: nothing larger than the search wrote is read.
  if (os_module().attr("path").attr("getsize")(d.path).cast<long long>() != d.size) refuse();
  py::object data;
  {
    py::object file = py::module_::import("io").attr("open")(d.path, "rb");
    ScopedContext closes(file);
    data = file.attr("read")(d.size + 1);
  }
  const bool same = static_cast<long long>(py::len(data)) == d.size &&
                    py::module_::import("hashlib").attr("sha256")(data).attr("hexdigest")().equal(py::str(d.digest));
  if (!same) refuse();
  py::object factor = py::module_::import("pickle").attr("loads")(data);
  py::object cls = py::module_::import("velmora.factors.technical.cointpairs").attr("PairsTradingSerialCointegrationFactor");
  if (!py::isinstance(factor, cls)) {
    throw py::value_error("The factor file of a parallel search, " + d.path + ", holds a " + type_name(factor) +
                          ", not a PairsTradingSerialCointegrationFactor");
  }
  return factor;
}

// The factor of the task's search: the one this process keeps for it, or the one built now
// from the search's file (`built`), replacing whatever another search left.
py::object factor_for(const SearchDescription& d, bool& built) {
  built = false;
  KeptFactor& k = kept();
  if (k.key == d.key) return k.factor;
  forget_kept();  // the last search's factor goes before this one's is built
  py::object factor = factor_from_file(d);
  k.key = d.key;
  k.factor = factor;
  built = true;
  watch_until_gone(d.key, d.path);
  return factor;
}

py::tuple run_task(py::handle search, py::handle working_directory, py::handle index, long long workers) {
  const SearchDescription d = read_description(search);
  py::module_ os = os_module();
  // Workers may outlive a change of directory (joblib reuses them between calls), and the
  // study file is named relative to the working directory: each task carries the search's.
  if (!os.attr("getcwd")().equal(working_directory)) os.attr("chdir")(working_directory);
  bool built = false;
  py::object factor = factor_for(d, built);
  // Workers share the cores: each keeps its trial's threads to its share of them. The
  // searching process's own tasks keep its budget.
  if (os.attr("getpid")().cast<long long>() != d.pid) {
    velmora::core::set_thread_budget(
        std::max(1, velmora::core::available_cores() / static_cast<int>(std::clamp(workers, 1LL, 1LL << 20))));
  }
  factor.attr(kSingleInstanceMethod)(index);
  return py::make_tuple(os.attr("getpid")(), py::bool_(built), velmora::core::thread_budget());
}

}  // namespace

SharedSearchFactor::SharedSearchFactor(py::handle factor) {
  py::module_ os = os_module();
  const std::string pid = py::str(os.attr("getpid")()).cast<std::string>();
  key_ = pid + "-" + py::str(py::module_::import("uuid").attr("uuid4")().attr("hex")).cast<std::string>();
  // Pickled as joblib's process workers pickle what they are sent (objects of __main__ by
  // value included), so the factor a worker builds is the one it was built from before.
  py::object data = py::module_::import("joblib.externals.loky.backend.reduction").attr("dumps")(factor);
  py::object digest = py::module_::import("hashlib").attr("sha256")(data).attr("hexdigest")();
  // mkdtemp's folder is this user's alone (mode 0700), and the file is made new in it.
  folder_ = py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = kFolderPrefix);
  try {
    path_ = os.attr("path").attr("join")(folder_, kFileName);
    int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() | os.attr("O_EXCL").cast<int>();
    if (py::hasattr(os, "O_BINARY")) flags |= os.attr("O_BINARY").cast<int>();
    py::object file = os.attr("fdopen")(os.attr("open")(path_, flags, 0600), "wb");
    {
      ScopedContext closes(file);
      file.attr("write")(data);
      file.attr("close")();  // a failed write-back is raised here, not dropped on leaving
    }
    description_ = py::make_tuple(py::str(key_), path_, py::int_(py::len(data)), digest, os.attr("getpid")());
  } catch (py::error_already_set&) {
    undo_in_destructor([this] { py::module_::import("shutil").attr("rmtree")(folder_, "ignore_errors"_a = true); });
    throw;
  }
  KeptFactor& k = kept();
  k.key = key_;
  k.factor = py::reinterpret_borrow<py::object>(factor);
}

SharedSearchFactor::~SharedSearchFactor() {
  if (kept().key == key_) undo_in_destructor([] { forget_kept(); });
  undo_in_destructor([this] { py::module_::import("shutil").attr("rmtree")(folder_, "ignore_errors"_a = true); });
}

void register_search_tasks(py::module_& m) {
  m.def(
      "_fit_single_instance_in",
      [](py::object search, py::object working_directory, py::object index, long long workers) {
        return run_task(search, working_directory, index, workers);
      },
      "search"_a, "working_directory"_a, "index"_a, "workers"_a,
      "One task of a parallel search: the factor's __fit_single_instance(index), run from the searching "
      "process's working directory on the factor of `search` (built from the search's file at a worker's first "
      "task of it, then kept), with the worker's threads kept to its share of the cores among `workers`. Returns "
      "(process id, whether the factor was built for this task, the thread budget the trial ran with).");
  m.def(
      "_kept_search", [] { return kept().key.empty() ? py::object(py::none()) : py::object(py::str(kept().key)); },
      "The key of the parallel search whose factor this process keeps, or None.");
}

}  // namespace velmora::bind::cointpairs
