#pragma once
// The study files' own optuna storage. A search's study lives in optuna's SQLite file, which
// optuna's RDBStorage reads through sqlalchemy's ORM and alembic: importing those and setting
// up the schema took half a second on the first open, and each suggest, ask, tell and
// attribute another 1.5-2 ms, several times the cost of the trials of a short search. This
// storage reads and writes the same file, table for table and value for value as RDBStorage
// writes it, with plain statements through Python's sqlite3, and keeps finished trials in
// memory as optuna's _CachedStorage does. It serves only files of the schema it writes, under
// an optuna release whose schema is that one; any other file goes to RDBStorage as before.

#include "common/common.hpp"
#include "common/study_schema.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::bind {

namespace studies {

namespace py = pybind11;
using namespace pybind11::literals;

// Every connection to a study writes ahead to a log ("-wal" beside the file) and syncs the
// disk only at checkpoints: in the default rollback journal each suggest and each finished
// trial is a commit that waits for the disk, which took as long as a short trial's walk. The
// log keeps the file consistent through a crash; a power cut may lose the last trials, which
// the next search repeats. The journal mode stays with the file, the sync level is each
// connection's own, so both are set as each connection opens, before the storage's first
// statement.
//
// Switching a new file to the log needs the file to itself, and SQLite answers "database is
// locked" at once, without waiting out the connection's timeout, when another process
// switches or creates it at that moment (two searches starting on one new study): the switch
// is tried again until the timeout the connection was opened with has passed.
//
// Before any of that, and before a row is read, the file is checked: side files that are
// SQLite's own regular files, and nothing in the schema beyond optuna's tables and indexes
// (study_schema.hpp); and the connection does not trust the schema (SQLite's trusted_schema
// off, and its defensive mode where Python's sqlite3 offers it), so that nothing the file
// defines runs a function that could reach beyond it.
inline py::handle study_connection_class() {
  static py::handle cls = [] {
    py::object base = py::module_::import("sqlite3").attr("Connection");
    py::object made = py::module_::import("builtins").attr("type")("StudyConnection", py::make_tuple(base), py::dict());
    made.attr("__init__") = py::cpp_function(
        [base](py::object self, py::args args, py::kwargs kwargs) {
          py::object database = args.size() > 0 ? py::object(args[0])
                                : kwargs.contains("database") ? py::object(kwargs["database"])
                                                              : py::object(py::none());
          std::string file;
          if (!database.is_none()) {
            py::module_ os = py::module_::import("os");
            file = py::str(os.attr("fsdecode")(os.attr("fspath")(database))).cast<std::string>();
          }
          const bool on_disk = !file.empty() && file != ":memory:";
          if (on_disk) {
            const std::string fault = side_file_fault(file);
            if (!fault.empty()) {
              refuse_study_file(file, "cannot be opened: " + fault + ", where SQLite keeps a regular file of its "
                                      "own. Remove it, then run again");
            }
          }
          base.attr("__init__")(self, *args, **kwargs);
          self.attr("execute")("PRAGMA trusted_schema=OFF").attr("close")();
          py::module_ sqlite3 = py::module_::import("sqlite3");
          if (py::hasattr(self, "setconfig") && py::hasattr(sqlite3, "SQLITE_DBCONFIG_DEFENSIVE")) {
            self.attr("setconfig")(sqlite3.attr("SQLITE_DBCONFIG_DEFENSIVE"), true);
          }
          if (on_disk) {
            std::string foreign;
            try {
              foreign = native_storage::foreign_schema_object(self);
            } catch (py::error_already_set&) {
              self.attr("close")();
              throw;
            }
            if (!foreign.empty()) {
              self.attr("close")();
              refuse_study_file(file, "holds " + foreign + " beyond the tables and indexes of optuna's schema. No "
                                      "release of optuna writes one there, so the file was changed outside it, and "
                                      "nothing runs on it: remove it, restore the file from a copy, or erase the "
                                      "study and run the search again");
            }
          }
          py::module_ time = py::module_::import("time");
          py::object locked = py::module_::import("sqlite3").attr("OperationalError");
          // sqlite3.connect's own default, unless the caller gave one (by keyword or second).
          double timeout = 5.0;
          if (kwargs.contains("timeout")) {
            timeout = kwargs["timeout"].cast<double>();
          } else if (args.size() > 1) {
            timeout = args[1].cast<double>();
          }
          const double deadline = time.attr("monotonic")().cast<double>() + timeout;
          for (double pause = 0.001;; pause = std::min(2.0 * pause, 0.05)) {
            try {
              self.attr("execute")("PRAGMA journal_mode=WAL").attr("close")();
              break;
            } catch (py::error_already_set& e) {
              if (!e.matches(locked) || py::str(e.value()).cast<std::string>().find("locked") == std::string::npos ||
                  time.attr("monotonic")().cast<double>() > deadline) {
                throw;
              }
            }
            time.attr("sleep")(pause);
          }
          self.attr("execute")("PRAGMA synchronous=NORMAL").attr("close")();
        },
        py::name("open_with_write_ahead_log"), py::is_method(made));
    return made.release();
  }();
  return cls;
}

// The file a "sqlite:///<file>" URL names, as sqlalchemy reads it (%XX escapes decoded), or
// nothing for any other URL: another database, one in memory, or one with query options,
// which only sqlalchemy knows how to honour.
inline std::optional<std::string> sqlite_file_of_url(const std::string& url) {
  static constexpr std::string_view prefix = "sqlite:///";
  if (url.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string rest = url.substr(prefix.size());
  if (rest.empty() || rest.find('?') != std::string::npos) return std::nullopt;
  std::string file = py::module_::import("urllib.parse").attr("unquote")(rest).cast<std::string>();
  if (file == ":memory:") return std::nullopt;
  return file;
}

namespace native_storage {

namespace detail {

// The quoted names on the right of `name = ...` (or `name: str = ...`) when `line` assigns
// `name` at its start; nothing for other lines. A None assigns no name.
inline std::optional<std::vector<std::string>> assigned_names(const std::string& line, const std::string& name) {
  if (line.compare(0, name.size(), name) != 0) return std::nullopt;
  const std::size_t after = name.size();
  if (after >= line.size() || (line[after] != ' ' && line[after] != '=' && line[after] != ':')) return std::nullopt;
  const std::size_t equals = line.find('=', after);
  if (equals == std::string::npos) return std::nullopt;
  std::vector<std::string> names;
  std::size_t at = equals + 1;
  while (true) {
    const std::size_t open = line.find_first_of("\"'", at);
    if (open == std::string::npos) break;
    const std::size_t close = line.find(line[open], open + 1);
    if (close == std::string::npos) break;
    names.push_back(line.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return names;
}

// The one revision of optuna's alembic scripts that no other revises, read from the scripts
// themselves, or "" when they cannot be read or do not end in one head. Asking alembic would
// import it and sqlalchemy, the very cost this storage saves.
inline std::string read_schema_head() {
  py::object spec = py::module_::import("importlib.util").attr("find_spec")("optuna");
  if (spec.is_none()) return "";
  py::object locations = spec.attr("submodule_search_locations");
  if (locations.is_none() || py::len(locations) == 0) return "";
  const std::filesystem::path folder = std::filesystem::path(py::str(py::list(locations)[0]).cast<std::string>()) /
                                       "storages" / "_rdb" / "alembic" / "versions";
  std::set<std::string> revisions, revised;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() != ".py") continue;
    std::ifstream in(it->path());
    std::string line;
    while (std::getline(in, line)) {
      if (auto names = assigned_names(line, "revision")) revisions.insert(names->begin(), names->end());
      if (auto names = assigned_names(line, "down_revision")) revised.insert(names->begin(), names->end());
    }
  }
  if (error) return "";
  std::vector<std::string> heads;
  for (const std::string& revision : revisions) {
    if (!revised.count(revision)) heads.push_back(revision);
  }
  return heads.size() == 1 ? heads.front() : "";
}

}  // namespace detail

// The schema head of the installed optuna, read once per process.
inline const std::string& installed_schema_head() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::string> head;
  return head.call_once_and_store_result([] { return detail::read_schema_head(); }).get_stored();
}

// Whether the installed optuna's study files are of the schema this storage writes.
inline bool serves_installed_schema() { return installed_schema_head() == kSchemaHead; }

// Holds `lock` (a threading.RLock) for its lifetime. Python's sqlite3 lets other threads run
// while a statement runs, so a transaction of one thread must keep the others out.
class Locked {
 public:
  explicit Locked(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) { lock_.attr("acquire")(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() { undo_in_destructor([this] { lock_.attr("release")(); }); }

 private:
  py::object lock_;
};

// One transaction on a connection in autocommit mode, rolled back unless committed.
class Transaction {
 public:
  Transaction(py::handle connection, const char* begin) : connection_(connection) {
    connection_.attr("execute")(begin);
    open_ = true;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) undo_in_destructor([this] { connection_.attr("execute")("ROLLBACK"); });
  }
  void commit() {
    connection_.attr("execute")("COMMIT");
    open_ = false;
  }
  void rollback() {
    open_ = false;
    connection_.attr("execute")("ROLLBACK");
  }

 private:
  py::handle connection_;
  bool open_ = false;
};

inline std::int64_t as_int(py::handle value) { return value.cast<std::int64_t>(); }
inline std::string as_text(py::handle value) { return value.cast<std::string>(); }

// A copy of a list, for a caller that may change what it is handed.
inline py::list copied(const py::list& list) { return py::reinterpret_steal<py::list>(PySequence_List(list.ptr())); }

inline std::string id_list(const std::vector<std::int64_t>& ids) {
  std::string listed;
  for (const std::int64_t id : ids) {
    if (!listed.empty()) listed += ", ";
    listed += std::to_string(id);
  }
  return listed;
}

// A trial as read from the file, with what the caches need to know of it.
struct ReadTrial {
  std::int64_t trial_id = 0;
  std::int64_t number = 0;
  std::string state;
  py::object frozen;  // optuna's FrozenTrial
};

// What the storage knows of one study.
struct StudyCache {
  // Every trial read, by trial id: finished ones for good, unfinished ones as last read.
  std::map<std::int64_t, ReadTrial> trials;
  std::set<std::int64_t> unfinished;
  std::int64_t last_finished = -1;
  // The distribution each parameter was first set with, for the compatibility check.
  std::unordered_map<std::string, py::object> param_distribution;
  py::object directions = py::none();
  py::object name = py::none();
};

// The state behind one storage object: the file, its connection and what was read from it.
class StudyFile {
 public:
  explicit StudyFile(std::string file) : file_(std::move(file)) {
    py::module_ optuna = py::module_::import("optuna");
    py::module_ json = py::module_::import("json");
    py::module_ datetime = py::module_::import("datetime");
    py::object distributions = optuna.attr("distributions");
    lock_ = py::module_::import("threading").attr("RLock")();
    frozen_trial_ = optuna.attr("trial").attr("FrozenTrial");
    frozen_study_ = optuna.attr("study").attr("_frozen").attr("FrozenStudy");
    trial_state_ = optuna.attr("trial").attr("TrialState");
    study_direction_ = optuna.attr("study").attr("StudyDirection");
    json_loads_ = json.attr("loads");
    json_dumps_ = json.attr("dumps");
    json_to_distribution_ = distributions.attr("json_to_distribution");
    distribution_to_json_ = distributions.attr("distribution_to_json");
    check_compatibility_ = distributions.attr("check_distribution_compatibility");
    deepcopy_ = py::module_::import("copy").attr("deepcopy");
    datetime_ = datetime.attr("datetime");
    utc_ = datetime.attr("timezone").attr("utc");
    duplicated_study_ = optuna.attr("exceptions").attr("DuplicatedStudyError");
    storage_internal_ = optuna.attr("exceptions").attr("StorageInternalError");
    sqlite_error_ = py::module_::import("sqlite3").attr("Error");
    integrity_error_ = py::module_::import("sqlite3").attr("IntegrityError");
    for (py::handle state : trial_state_) {
      const std::string name = as_text(state.attr("name"));
      states_[name] = py::reinterpret_borrow<py::object>(state);
      finished_[name] = py::bool_(state.attr("is_finished")());
    }
    // optuna 5 keeps trial times as UTC and hands them out as local time; earlier releases
    // kept local time as it was.
    int major = 0;
    std::sscanf(as_text(optuna.attr("__version__")).c_str(), "%d", &major);
    utc_times_ = major >= 5;
    library_version_ = optuna.attr("__version__");
    // RDBStorage took a cache of distributions for the check (and stopped setting a parameter
    // twice) in the same change that gave it _set_trial_param.
    params_rewritable_ = !py::hasattr(optuna.attr("storages").attr("RDBStorage"), "_set_trial_param");
  }

  // The connection, opened on first use and again after a close.
  py::object connection() {
    if (connection_.is_none()) {
      connection_ = py::module_::import("sqlite3").attr("connect")(
          file_, "timeout"_a = 120, "factory"_a = study_connection_class(), "isolation_level"_a = py::none(),
          "check_same_thread"_a = false);
    }
    return connection_;
  }

  void close() {
    Locked held(lock_);
    if (connection_.is_none()) return;
    py::object connection = connection_;
    connection_ = py::none();
    connection.attr("close")();
  }

  // Whether the file holds this storage's schema, its tables created first when it holds
  // none of optuna's. A file of another schema, or one half made, is left as found.
  bool holds_own_schema() {
    py::object db = connection();
    switch (schema_found(db)) {
      case Schema::own: return true;
      case Schema::other: return false;
      case Schema::none: break;
    }
    // Another process may be creating it too: the write lock lets one in at a time, and the
    // second finds the first's tables.
    Transaction write(db, "BEGIN IMMEDIATE");
    switch (schema_found(db)) {
      case Schema::own: write.commit(); return true;
      case Schema::other: write.commit(); return false;
      case Schema::none: break;
    }
    for (const char* statement : schema_statements()) db.attr("execute")(statement);
    db.attr("execute")("INSERT INTO version_info (version_info_id, schema_version, library_version) VALUES (?, ?, ?)",
                       py::make_tuple(1, kSchemaVersion, library_version_));
    db.attr("execute")("INSERT INTO alembic_version (version_num) VALUES (?)", py::make_tuple(kSchemaHead));
    write.commit();
    return true;
  }

  // ------------------------------------------------------------ studies

  std::int64_t create_new_study(py::handle directions, py::handle study_name) {
    Locked held(lock_);
    py::object db = connection();
    std::string name;
    std::int64_t study_id = 0;
    {
      Transaction write(db, "BEGIN IMMEDIATE");
      if (study_name.is_none()) {
        py::object uuid4 = py::module_::import("uuid").attr("uuid4");
        do {
          name = "no-name-" + as_text(py::str(uuid4()));
        } while (!rows(db, "SELECT study_id FROM studies WHERE study_name = ?", py::make_tuple(name)).empty());
      } else {
        name = as_text(study_name);
      }
      try {
        study_id = as_int(db.attr("execute")("INSERT INTO studies (study_name) VALUES (?)", py::make_tuple(name))
                              .attr("lastrowid"));
      } catch (py::error_already_set& e) {
        if (!e.matches(integrity_error_)) throw;
        write.rollback();
        PyErr_SetString(duplicated_study_.ptr(),
                        ("Another study with name '" + name + "' already exists. Please specify a different name, "
                         "or reuse the existing one by setting `load_if_exists` (for Python API) or "
                         "`--skip-if-exists` flag (for CLI).").c_str());
        throw py::error_already_set();
      }
      std::int64_t objective = 0;
      for (py::handle direction : directions) {
        db.attr("execute")("INSERT INTO study_directions (direction, study_id, objective) VALUES (?, ?, ?)",
                           py::make_tuple(direction.attr("name"), study_id, objective++));
      }
      write.commit();
    }
    py::module_::import("optuna").attr("logging").attr("get_logger")("optuna.storages._rdb.storage")
        .attr("info")("A new study created in RDB with name: " + name);
    StudyCache& study = studies_[study_id] = StudyCache();
    study.name = py::str(name);
    py::list listed;
    for (py::handle direction : directions) listed.append(direction);
    study.directions = listed;
    return study_id;
  }

  void delete_study(std::int64_t study_id) {
    Locked held(lock_);
    py::object db = connection();
    Transaction write(db, "BEGIN IMMEDIATE");
    require_study(db, study_id);
    const py::tuple id = py::make_tuple(study_id);
    for (const char* table : {"trial_params", "trial_values", "trial_intermediate_values", "trial_user_attributes",
                              "trial_system_attributes", "trial_heartbeats"}) {
      db.attr("execute")(std::string("DELETE FROM ") + table +
                             " WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
                         id);
    }
    for (const char* table : {"trials", "study_directions", "study_user_attributes", "study_system_attributes",
                              "studies"}) {
      db.attr("execute")(std::string("DELETE FROM ") + table + " WHERE study_id = ?", id);
    }
    write.commit();
    forget_study(study_id);
  }

  void set_study_attr(std::int64_t study_id, const char* table, py::handle key, py::handle value) {
    Locked held(lock_);
    py::object db = connection();
    Transaction write(db, "BEGIN IMMEDIATE");
    require_study(db, study_id);
    py::object text = json_dumps_(value);
    const std::string where = std::string(" FROM ") + table + " WHERE study_id = ? AND \"key\" = ?";
    if (rows(db, "SELECT 1" + where, py::make_tuple(study_id, key)).empty()) {
      db.attr("execute")(std::string("INSERT INTO ") + table + " (study_id, \"key\", value_json) VALUES (?, ?, ?)",
                         py::make_tuple(study_id, key, text));
    } else {
      db.attr("execute")(std::string("UPDATE ") + table + " SET value_json = ? WHERE study_id = ? AND \"key\" = ?",
                         py::make_tuple(text, study_id, key));
    }
    write.commit();
  }

  std::int64_t get_study_id_from_name(py::handle study_name) {
    Locked held(lock_);
    py::list found = rows(connection(), "SELECT study_id FROM studies WHERE study_name = ?", py::make_tuple(study_name));
    if (found.empty()) throw py::key_error(kNotFound);
    return as_int(py::tuple(found[0])[0]);
  }

  py::object get_study_name_from_id(std::int64_t study_id) {
    Locked held(lock_);
    auto cached = studies_.find(study_id);
    if (cached != studies_.end() && !cached->second.name.is_none()) return cached->second.name;
    py::list found = rows(connection(), "SELECT study_name FROM studies WHERE study_id = ?", py::make_tuple(study_id));
    if (found.empty()) throw py::key_error(kNotFound);
    py::object name = py::tuple(found[0])[0];
    studies_[study_id].name = name;
    return name;
  }

  py::list get_study_directions(std::int64_t study_id) {
    Locked held(lock_);
    auto cached = studies_.find(study_id);
    if (cached == studies_.end() || cached->second.directions.is_none()) {
      py::object db = connection();
      py::list listed;
      {
        Transaction read(db, "BEGIN");
        require_study(db, study_id);
        py::list found = rows(db, "SELECT direction FROM study_directions WHERE study_id = ? ORDER BY objective",
                              py::make_tuple(study_id));
        decoded("a study direction", [&] {
          for (py::handle row : found) listed.append(study_direction_[py::tuple(py::reinterpret_borrow<py::object>(row))[0]]);
        });
        read.commit();
      }
      studies_[study_id].directions = listed;
      return copied(listed);
    }
    return copied(cached->second.directions);
  }

  py::dict get_study_attrs(std::int64_t study_id, const char* table) {
    Locked held(lock_);
    py::object db = connection();
    Transaction read(db, "BEGIN");
    require_study(db, study_id);
    py::dict attrs;
    py::list found = rows(db, std::string("SELECT \"key\", value_json FROM ") + table +
                                  " WHERE study_id = ? ORDER BY \"key\"",
                          py::make_tuple(study_id));
    decoded("a study attribute", [&] {
      for (py::handle row : found) {
        py::tuple r = py::reinterpret_borrow<py::tuple>(row);
        attrs[r[0]] = json_loads_(r[1]);
      }
    });
    read.commit();
    return attrs;
  }

  py::list get_all_studies() {
    Locked held(lock_);
    return decoded("a study", [&] { return read_all_studies(); });
  }

  py::list read_all_studies() {
    py::object db = connection();
    Transaction read(db, "BEGIN");
    py::list studies = rows(db, "SELECT study_id, study_name FROM studies ORDER BY study_id");
    std::map<std::int64_t, py::list> directions;
    std::map<std::int64_t, py::dict> user_attrs, system_attrs;
    for (py::handle row : rows(db, "SELECT study_id, direction FROM study_directions ORDER BY study_direction_id")) {
      py::tuple r = py::reinterpret_borrow<py::tuple>(row);
      directions[as_int(r[0])].append(study_direction_[r[1]]);
    }
    // Each table read whole, in row order, as RDBStorage reads them here.
    for (auto [table, order, attrs] : {std::tuple{"study_user_attributes", "study_user_attribute_id", &user_attrs},
                                       std::tuple{"study_system_attributes", "study_system_attribute_id",
                                                  &system_attrs}}) {
      for (py::handle row : rows(db, std::string("SELECT study_id, \"key\", value_json FROM ") + table +
                                         " ORDER BY " + order)) {
        py::tuple r = py::reinterpret_borrow<py::tuple>(row);
        if (r[0].is_none()) continue;
        (*attrs)[as_int(r[0])][r[1]] = json_loads_(r[2]);
      }
    }
    read.commit();
    py::list frozen;
    for (py::handle row : studies) {
      py::tuple r = py::reinterpret_borrow<py::tuple>(row);
      const std::int64_t id = as_int(r[0]);
      frozen.append(frozen_study_("study_name"_a = r[1], "direction"_a = py::none(), "directions"_a = directions[id],
                                  "user_attrs"_a = user_attrs[id], "system_attrs"_a = system_attrs[id],
                                  "study_id"_a = id));
    }
    return frozen;
  }

  // ------------------------------------------------------------ trials: writes

  std::int64_t create_new_trial(std::int64_t study_id, py::handle template_trial) {
    Locked held(lock_);
    py::object db = connection();
    std::int64_t trial_id = 0;
    std::int64_t number = 0;
    {
      Transaction write(db, "BEGIN IMMEDIATE");
      require_study(db, study_id);
      // Under the write lock no other process adds a trial meanwhile: numbers stay unique.
      number = as_int(py::tuple(rows(db, "SELECT count(trial_id) FROM trials WHERE study_id = ?",
                                     py::make_tuple(study_id))[0])[0]);
      const bool templated = !template_trial.is_none();
      py::object start = templated ? stored_time(template_trial.attr("datetime_start")) : stored_time(now());
      py::object complete = templated ? stored_time(template_trial.attr("datetime_complete")) : py::none();
      py::object state = templated ? template_trial.attr("state").attr("name") : py::str("RUNNING");
      trial_id = as_int(db.attr("execute")("INSERT INTO trials (number, study_id, state, datetime_start, "
                                           "datetime_complete) VALUES (?, ?, ?, ?, ?)",
                                           py::make_tuple(number, study_id, state, start, complete))
                            .attr("lastrowid"));
      if (templated) {
        py::object values = template_trial.attr("values");
        if (!values.is_none() && py::len(values) > 1) {
          std::int64_t objective = 0;
          for (py::handle v : values) put_value(db, trial_id, objective++, v);
        } else {
          py::object value = template_trial.attr("value");
          if (!value.is_none()) put_value(db, trial_id, 0, value);
        }
        py::dict distributions = template_trial.attr("distributions");
        for (auto item : py::dict(template_trial.attr("params"))) {
          py::object distribution = distributions[item.first];
          insert_param(db, trial_id, item.first, distribution.attr("to_internal_repr")(item.second),
                       distribution, previous_distribution(db, study_id, item.first));
        }
        for (auto item : py::dict(template_trial.attr("user_attrs"))) {
          put_trial_attr(db, "trial_user_attributes", trial_id, item.first, item.second);
        }
        for (auto item : py::dict(template_trial.attr("system_attrs"))) {
          put_trial_attr(db, "trial_system_attributes", trial_id, item.first, item.second);
        }
        for (auto item : py::dict(template_trial.attr("intermediate_values"))) {
          put_intermediate_value(db, trial_id, item.first, item.second);
        }
      }
      write.commit();
    }
    index_trial(study_id, trial_id, number);
    return trial_id;
  }

  void set_trial_param(py::handle self, std::int64_t trial_id, py::handle name, py::handle value,
                       py::handle distribution) {
    Locked held(lock_);
    py::object db = connection();
    const std::string param = as_text(name);
    std::int64_t study_id = 0;
    bool known = false;
    {
      Transaction write(db, "BEGIN IMMEDIATE");
      const auto [study, state] = trial_row(db, trial_id);
      study_id = study;
      if (finished_.at(state)) refuse_finished(self, write, trial_id, state);
      if (params_rewritable_) {
        // The releases before the cached distributions set a parameter again in place, its
        // distribution checked against the one it had, and checked every new one against the
        // file.
        py::list own = rows(db, "SELECT param_id, distribution_json FROM trial_params WHERE trial_id = ? AND "
                                "param_name = ?",
                            py::make_tuple(trial_id, name));
        if (!own.empty()) {
          py::tuple row = own[0];
          check_compatibility_(distribution_of(row[1]), distribution);
          db.attr("execute")("UPDATE trial_params SET param_value = ?, distribution_json = ? WHERE param_id = ?",
                             py::make_tuple(value, distribution_to_json_(distribution), row[0]));
        } else {
          insert_param(db, trial_id, name, value, distribution, previous_distribution(db, study_id, name));
        }
        write.commit();
        return;
      }
      StudyCache& cache = studies_[study_id];
      auto seen = cache.param_distribution.find(param);
      known = seen != cache.param_distribution.end();
      py::object previous = known ? seen->second : previous_distribution(db, study_id, name);
      try {
        insert_param(db, trial_id, name, value, distribution, previous);
        write.commit();
      } catch (py::error_already_set& e) {
        // A parameter set twice keeps its first value, as in RDBStorage.
        if (!e.matches(integrity_error_)) throw;
        write.rollback();
      }
    }
    if (!known) studies_[study_id].param_distribution[param] = py::reinterpret_borrow<py::object>(distribution);
  }

  bool set_trial_state_values(py::handle self, std::int64_t trial_id, py::handle state, py::handle values) {
    Locked held(lock_);
    py::object db = connection();
    Transaction write(db, "BEGIN IMMEDIATE");
    const std::string current = trial_row(db, trial_id).second;
    if (finished_.at(current)) refuse_finished(self, write, trial_id, current);
    const std::string next = as_text(state.attr("name"));
    try {
      if (!values.is_none()) {
        std::int64_t objective = 0;
        for (py::handle v : values) put_value(db, trial_id, objective++, v);
      }
      // A waiting trial another process has taken meanwhile stays its.
      if (next == "RUNNING" && current != "WAITING") {
        write.commit();
        return false;
      }
      std::string sql = "UPDATE trials SET state = ?";
      py::list args;
      args.append(py::str(next));
      if (next == "RUNNING") {
        sql += ", datetime_start = ?";
        args.append(stored_time(now()));
      }
      if (finished_.at(next)) {
        sql += ", datetime_complete = ?";
        args.append(stored_time(now()));
      }
      args.append(trial_id);
      db.attr("execute")(sql + " WHERE trial_id = ?", py::tuple(args));
      write.commit();
    } catch (py::error_already_set& e) {
      if (!e.matches(integrity_error_)) throw;
      write.rollback();
      return false;
    }
    return true;
  }

  void set_trial_intermediate_value(py::handle self, std::int64_t trial_id, py::handle step, py::handle value) {
    change_unfinished_trial(self, trial_id, [&](py::handle db) { put_intermediate_value(db, trial_id, step, value); });
  }

  void set_trial_attr(py::handle self, const char* table, std::int64_t trial_id, py::handle key, py::handle value) {
    change_unfinished_trial(self, trial_id, [&](py::handle db) { put_trial_attr(db, table, trial_id, key, value); });
  }

  // ------------------------------------------------------------ trials: reads

  py::object get_trial(std::int64_t trial_id) {
    Locked held(lock_);
    if (const ReadTrial* cached = cached_finished(trial_id)) return cached->frozen;
    py::object db = connection();
    Transaction read(db, "BEGIN");
    std::vector<ReadTrial> found = read_trials(db, "trial_id = ?", py::make_tuple(trial_id));
    read.commit();
    if (found.empty()) throw py::key_error(kNotFound);
    return found.front().frozen;
  }

  py::list get_all_trials(std::int64_t study_id, bool deepcopy, py::handle states) {
    Locked held(lock_);
    StudyCache& study = refreshed(study_id);
    py::list trials;
    for (const auto& [id, trial] : study.trials) {
      if (states.is_none() || states.contains(states_.at(trial.state))) trials.append(trial.frozen);
    }
    if (deepcopy) return deepcopy_(trials);
    return trials;
  }

  std::int64_t get_n_trials(std::int64_t study_id, py::handle state) {
    Locked held(lock_);
    py::object db = connection();
    Transaction read(db, "BEGIN");
    require_study(db, study_id);
    std::string sql = "SELECT count(trial_id) FROM trials WHERE study_id = ?";
    py::list args;
    args.append(study_id);
    if (!state.is_none()) {
      py::object wanted = py::isinstance(state, trial_state_) ? py::make_tuple(state)
                                                              : py::reinterpret_borrow<py::object>(state);
      std::string marks;
      for (py::handle s : wanted) {
        marks += marks.empty() ? "?" : ", ?";
        args.append(s.attr("name"));
      }
      if (marks.empty()) return 0;
      sql += " AND state IN (" + marks + ")";
    }
    const std::int64_t count = as_int(py::tuple(rows(db, sql, py::tuple(args))[0])[0]);
    read.commit();
    return count;
  }

  std::int64_t get_trial_id_from_study_id_trial_number(std::int64_t study_id, std::int64_t number) {
    Locked held(lock_);
    auto known = trial_of_number_.find({study_id, number});
    if (known != trial_of_number_.end()) return known->second;
    py::list found = rows(connection(), "SELECT trial_id FROM trials WHERE number = ? AND study_id = ?",
                          py::make_tuple(number, study_id));
    if (found.empty()) {
      throw py::key_error("No trial with trial number " + std::to_string(number) + " exists in study with study_id " +
                      std::to_string(study_id) + ".");
    }
    return as_int(py::tuple(found[0])[0]);
  }

  // The internal value as the file holds it (a category's index as a float, say).
  py::object get_trial_param(std::int64_t trial_id, py::handle name) {
    Locked held(lock_);
    py::object db = connection();
    Transaction read(db, "BEGIN");
    trial_row(db, trial_id);
    py::list found = rows(db, "SELECT param_value FROM trial_params WHERE trial_id = ? AND param_name = ?",
                          py::make_tuple(trial_id, name));
    read.commit();
    if (found.empty()) throw py::key_error(kNotFound);
    return py::tuple(found[0])[0];
  }

  std::optional<std::int64_t> known_trial_number(std::int64_t trial_id) {
    Locked held(lock_);
    auto known = study_and_number_.find(trial_id);
    if (known == study_and_number_.end()) return std::nullopt;
    return known->second.second;
  }

  // The best trial by the query RDBStorage makes, word for word, so that SQLite breaks ties
  // between equal values as it does there.
  py::object get_best_trial(py::handle self, std::int64_t study_id) {
    py::list directions = get_study_directions(study_id);
    if (directions.size() > 1) {
      PyErr_SetString(PyExc_RuntimeError, "Best trial can be obtained only for single-objective optimization.");
      throw py::error_already_set();
    }
    const bool maximize = as_text(directions[0].attr("name")) == "MAXIMIZE";
    const std::string order = maximize ? "DESC" : "ASC";
    const std::string sql =
        "SELECT trials.trial_id AS trials_trial_id \nFROM trials JOIN trial_values ON trials.trial_id = "
        "trial_values.trial_id \nWHERE trials.study_id = ? AND trials.state = ? AND trial_values.objective = ? "
        "ORDER BY CASE WHEN (trial_values.value_type = ?) THEN ? WHEN (trial_values.value_type = ?) THEN ? WHEN "
        "(trial_values.value_type = ?) THEN ? END " + order + ", trial_values.value " + order + "\n LIMIT ? OFFSET ?";
    py::list found;
    {
      Locked held(lock_);
      found = rows(connection(), sql,
                   py::make_tuple(study_id, "COMPLETE", 0, "INF_NEG", -1, "FINITE", 0, "INF_POS", 1, 1, 0));
    }
    if (found.empty()) throw py::value_error(kNotFound);
    return self.attr("get_trial")(py::tuple(found[0])[0]);
  }

  // A call that fails on SQLite's side fails as RDBStorage's do, in optuna's error, with
  // SQLite's behind it.
  template <class Call>
  auto reported(Call&& call) -> decltype(call()) {
    try {
      return call();
    } catch (py::error_already_set& e) {
      if (!e.matches(sqlite_error_)) throw;
      py::raise_from(e, storage_internal_.ptr(),
                     "An exception is raised during the commit. This typically happens due to invalid data in the "
                     "commit, e.g. exceeding max length. ");
      throw py::error_already_set();
    }
  }

 private:
  enum class Schema { own, other, none };

  // Reads what the file holds as `read` makes it into optuna's objects; a value there that
  // optuna never writes (text where a number goes, a state or direction of no name of optuna's,
  // an attribute that is no JSON, an objective past the study's) is refused naming the file,
  // with the error met behind it, instead of failing deep inside a search in words that name
  // nothing. SQLite's own failures pass as they came (reported() tells them).
  template <class Read>
  auto decoded(const char* what, Read&& read) -> decltype(read()) {
    try {
      return read();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception) || e.matches(sqlite_error_) || e.matches(study_file_refusal())) throw;
      refuse_unreadable(what, e);
    } catch (const py::builtin_exception& e) {  // a cast of a value of the wrong kind
      e.set_error();
      py::error_already_set behind;
      refuse_unreadable(what, behind);
    } catch (const std::exception& e) {  // a look-up of a name that is none of optuna's
      PyErr_SetString(PyExc_LookupError, e.what());
      py::error_already_set behind;
      refuse_unreadable(what, behind);
    }
  }

  [[noreturn]] void refuse_unreadable(const char* what, py::error_already_set& behind) {
    const std::string reason = std::string("holds ") + what + " that optuna never writes (" + type_name(behind.value()) +
                               ": " + py::str(behind.value()).cast<std::string>() +
                               "), so it was written or changed outside it: restore it from a copy, or erase the "
                               "study and run the search again";
    py::object error = study_file_refusal()("The study file " + file_ + " " + reason);
    error.attr("reason") = py::str(reason);
    error.attr("__cause__") = behind.value();
    PyErr_SetObject(study_file_refusal().ptr(), error.ptr());
    throw py::error_already_set();
  }

  static py::list rows(py::handle db, const std::string& sql, py::tuple args = py::tuple()) {
    return db.attr("execute")(sql, args).attr("fetchall")();
  }

  Schema schema_found(py::handle db) {
    std::set<std::string> present;
    for (py::handle row : rows(db, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
      present.insert(as_text(py::tuple(py::reinterpret_borrow<py::object>(row))[0]));
    }
    std::size_t held = 0;
    for (const std::string& table : schema_tables()) held += present.count(table);
    if (held == 0) return Schema::none;
    if (held < schema_tables().size()) return Schema::other;
    py::list versions = rows(db, "SELECT version_num FROM alembic_version");
    if (versions.size() == 1 && as_text(py::tuple(versions[0])[0]) == kSchemaHead) return Schema::own;
    return Schema::other;
  }

  void require_study(py::handle db, std::int64_t study_id) {
    if (rows(db, "SELECT 1 FROM studies WHERE study_id = ?", py::make_tuple(study_id)).empty()) {
      throw py::key_error(kNotFound);
    }
  }

  // The study and the state of a trial, read in the caller's transaction.
  std::pair<std::int64_t, std::string> trial_row(py::handle db, std::int64_t trial_id) {
    py::list found = rows(db, "SELECT study_id, state FROM trials WHERE trial_id = ?", py::make_tuple(trial_id));
    if (found.empty()) throw py::key_error(kNotFound);
    py::tuple row = found[0];
    return {as_int(row[0]), as_text(row[1])};
  }

  // Runs `change(db)` in a write transaction on a trial that is not finished, committed when it
  // returns; a finished trial is refused as refuse_finished refuses it.
  template <class Change>
  void change_unfinished_trial(py::handle self, std::int64_t trial_id, Change&& change) {
    Locked held(lock_);
    py::object db = connection();
    Transaction write(db, "BEGIN IMMEDIATE");
    const std::string state = trial_row(db, trial_id).second;
    if (finished_.at(state)) refuse_finished(self, write, trial_id, state);
    change(db);
    write.commit();
  }

  // Refuses to change a finished trial in optuna's words, whichever release's: its own check
  // names the trial by its number, which it reads outside the transaction, ended first.
  [[noreturn]] void refuse_finished(py::handle self, Transaction& write, std::int64_t trial_id,
                                    const std::string& state) {
    write.rollback();
    self.attr("check_trial_is_updatable")(trial_id, states_.at(state));
    throw std::logic_error("a finished trial passed optuna's update check");
  }

  // The distribution an earlier trial of the study set the parameter with, or None.
  py::object previous_distribution(py::handle db, std::int64_t study_id, py::handle name) {
    py::list found = rows(db,
                          "SELECT trial_params.distribution_json FROM trial_params JOIN trials ON trials.trial_id = "
                          "trial_params.trial_id WHERE trials.study_id = ? AND trial_params.param_name = ? LIMIT 1",
                          py::make_tuple(study_id, name));
    if (found.empty()) return py::none();
    return distribution_of(py::tuple(found[0])[0]);
  }

  void insert_param(py::handle db, std::int64_t trial_id, py::handle name, py::handle value,
                    py::handle distribution, py::handle previous) {
    if (!previous.is_none()) check_compatibility_(previous, distribution);
    db.attr("execute")("INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (?, ?, "
                       "?, ?)",
                       py::make_tuple(trial_id, name, value, distribution_to_json_(distribution)));
  }

  // The value as the file keeps it: infinities as their kind with no number.
  void put_value(py::handle db, std::int64_t trial_id, std::int64_t objective, py::handle value) {
    const double v = value.cast<double>();
    py::object stored = std::isinf(v) ? py::none() : py::object(py::float_(v));
    const char* kind = std::isinf(v) ? (v > 0 ? "INF_POS" : "INF_NEG") : "FINITE";
    if (rows(db, "SELECT 1 FROM trial_values WHERE trial_id = ? AND objective = ?", py::make_tuple(trial_id, objective))
            .empty()) {
      db.attr("execute")("INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES (?, ?, ?, ?)",
                         py::make_tuple(trial_id, objective, stored, kind));
    } else {
      db.attr("execute")("UPDATE trial_values SET value = ?, value_type = ? WHERE trial_id = ? AND objective = ?",
                         py::make_tuple(stored, kind, trial_id, objective));
    }
  }

  void put_intermediate_value(py::handle db, std::int64_t trial_id, py::handle step, py::handle value) {
    const double v = value.cast<double>();
    const bool number = std::isfinite(v);
    py::object stored = number ? py::object(py::float_(v)) : py::none();
    const char* kind = std::isnan(v) ? "NAN" : std::isinf(v) ? (v > 0 ? "INF_POS" : "INF_NEG") : "FINITE";
    if (rows(db, "SELECT 1 FROM trial_intermediate_values WHERE trial_id = ? AND step = ?",
             py::make_tuple(trial_id, step))
            .empty()) {
      db.attr("execute")("INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, "
                         "intermediate_value_type) VALUES (?, ?, ?, ?)",
                         py::make_tuple(trial_id, step, stored, kind));
    } else {
      db.attr("execute")("UPDATE trial_intermediate_values SET intermediate_value = ?, intermediate_value_type = ? "
                         "WHERE trial_id = ? AND step = ?",
                         py::make_tuple(stored, kind, trial_id, step));
    }
  }

  void put_trial_attr(py::handle db, const char* table, std::int64_t trial_id, py::handle key, py::handle value) {
    py::object text = json_dumps_(value);
    if (rows(db, std::string("SELECT 1 FROM ") + table + " WHERE trial_id = ? AND \"key\" = ?",
             py::make_tuple(trial_id, key))
            .empty()) {
      db.attr("execute")(std::string("INSERT INTO ") + table + " (trial_id, \"key\", value_json) VALUES (?, ?, ?)",
                         py::make_tuple(trial_id, key, text));
    } else {
      db.attr("execute")(std::string("UPDATE ") + table + " SET value_json = ? WHERE trial_id = ? AND \"key\" = ?",
                         py::make_tuple(text, trial_id, key));
    }
  }

  py::object now() const { return datetime_.attr("now")(); }

  // A trial time as the file keeps it (sqlalchemy's text of a DATETIME), or None.
  py::object stored_time(py::handle time) const {
    if (time.is_none()) return py::none();
    py::object naive = py::reinterpret_borrow<py::object>(time);
    if (utc_times_) naive = naive.attr("astimezone")(utc_);
    naive = naive.attr("replace")("tzinfo"_a = py::none());
    return naive.attr("isoformat")(" ", "microseconds");
  }

  py::object read_time(py::handle text) const {
    if (text.is_none()) return py::none();
    py::object time = datetime_.attr("fromisoformat")(text);
    if (utc_times_) time = time.attr("replace")("tzinfo"_a = utc_).attr("astimezone")().attr("replace")("tzinfo"_a = py::none());
    return time;
  }

  // Distributions are read once per text: the file repeats the same few thousands of times.
  py::object distribution_of(py::handle json) {
    const std::string text = decoded("a parameter distribution", [&] { return as_text(json); });
    auto known = distributions_.find(text);
    if (known != distributions_.end()) return known->second;
    py::object distribution = decoded("a parameter distribution", [&] { return json_to_distribution_(json); });
    distributions_.emplace(text, distribution);
    return distribution;
  }

  static double stored_number(py::handle value, const std::string& kind) {
    if (kind == "INF_POS") return std::numeric_limits<double>::infinity();
    if (kind == "INF_NEG") return -std::numeric_limits<double>::infinity();
    if (kind == "NAN") return std::numeric_limits<double>::quiet_NaN();
    return value.cast<double>();
  }

  // The trials the condition on `trials` selects, in trial-id order, read in the caller's
  // transaction, each with its parameters in the order they were set and its attributes and
  // intermediate values in the order RDBStorage reads them (by key, by step).
  std::vector<ReadTrial> read_trials(py::handle db, const std::string& condition, py::tuple args) {
    return decoded("a trial", [&] { return read_trials_as_stored(db, condition, args); });
  }

  std::vector<ReadTrial> read_trials_as_stored(py::handle db, const std::string& condition, py::tuple args) {
    py::list trial_rows = rows(db,
                               "SELECT trial_id, number, state, datetime_start, datetime_complete FROM trials WHERE " +
                                   condition + " ORDER BY trial_id",
                               args);
    std::vector<ReadTrial> read;
    if (trial_rows.empty()) return read;
    struct Parts {
      py::dict params, distributions, user_attrs, system_attrs, intermediate_values;
      std::vector<std::pair<std::int64_t, double>> values;
    };
    std::vector<std::int64_t> ids;
    std::unordered_map<std::int64_t, std::size_t> at;
    for (py::handle row : trial_rows) {
      ids.push_back(as_int(py::tuple(py::reinterpret_borrow<py::object>(row))[0]));
      at[ids.back()] = ids.size() - 1;
    }
    std::vector<Parts> parts(ids.size());
    const std::string in = " WHERE trial_id IN (" + id_list(ids) + ")";
    for (py::handle row : rows(db, "SELECT trial_id, param_name, param_value, distribution_json FROM trial_params" +
                                       in + " ORDER BY param_id")) {
      py::tuple r = py::reinterpret_borrow<py::tuple>(row);
      Parts& p = parts[at.at(as_int(r[0]))];
      py::object distribution = distribution_of(r[3]);
      p.params[r[1]] = distribution.attr("to_external_repr")(r[2]);
      p.distributions[r[1]] = distribution;
    }
    for (py::handle row : rows(db, "SELECT trial_id, objective, value, value_type FROM trial_values" + in +
                                       " ORDER BY trial_id, objective")) {
      py::tuple r = py::reinterpret_borrow<py::tuple>(row);
      parts[at.at(as_int(r[0]))].values.emplace_back(as_int(r[1]), stored_number(r[2], as_text(r[3])));
    }
    for (auto [table, field] : {std::pair{"trial_user_attributes", &Parts::user_attrs},
                                std::pair{"trial_system_attributes", &Parts::system_attrs}}) {
      for (py::handle row : rows(db, std::string("SELECT trial_id, \"key\", value_json FROM ") + table + in +
                                         " ORDER BY trial_id, \"key\"")) {
        py::tuple r = py::reinterpret_borrow<py::tuple>(row);
        (parts[at.at(as_int(r[0]))].*field)[r[1]] = json_loads_(r[2]);
      }
    }
    for (py::handle row : rows(db, "SELECT trial_id, step, intermediate_value, intermediate_value_type FROM "
                                   "trial_intermediate_values" + in + " ORDER BY trial_id, step")) {
      py::tuple r = py::reinterpret_borrow<py::tuple>(row);
      parts[at.at(as_int(r[0]))].intermediate_values[r[1]] = py::float_(stored_number(r[2], as_text(r[3])));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      py::tuple r = trial_rows[i];
      Parts& p = parts[i];
      py::object values = py::none();
      if (!p.values.empty()) {
        py::list listed(p.values.size());
        for (std::size_t k = 0; k < listed.size(); ++k) listed[k] = py::int_(0);
        for (const auto& [objective, value] : p.values) {
          if (objective < 0 || objective >= static_cast<std::int64_t>(listed.size())) {
            throw py::index_error("list assignment index out of range");
          }
          listed[static_cast<std::size_t>(objective)] = py::float_(value);
        }
        values = listed;
      }
      ReadTrial trial;
      trial.trial_id = ids[i];
      trial.number = r[1].is_none() ? 0 : as_int(r[1]);
      trial.state = as_text(r[2]);
      trial.frozen = frozen_trial_("number"_a = r[1], "state"_a = states_.at(trial.state), "value"_a = py::none(),
                                   "values"_a = values, "datetime_start"_a = read_time(r[3]),
                                   "datetime_complete"_a = read_time(r[4]), "params"_a = p.params,
                                   "distributions"_a = p.distributions, "user_attrs"_a = p.user_attrs,
                                   "system_attrs"_a = p.system_attrs, "intermediate_values"_a = p.intermediate_values,
                                   "trial_id"_a = trial.trial_id);
      read.push_back(std::move(trial));
    }
    return read;
  }

  const ReadTrial* cached_finished(std::int64_t trial_id) const {
    auto known = study_and_number_.find(trial_id);
    if (known == study_and_number_.end()) return nullptr;
    auto study = studies_.find(known->second.first);
    if (study == studies_.end()) return nullptr;
    auto trial = study->second.trials.find(trial_id);
    if (trial == study->second.trials.end() || !finished_.at(trial->second.state)) return nullptr;
    return &trial->second;
  }

  void index_trial(std::int64_t study_id, std::int64_t trial_id, std::int64_t number) {
    study_and_number_[trial_id] = {study_id, number};
    trial_of_number_[{study_id, number}] = trial_id;
  }

  // The study's trials brought up to date: the new ones and those unfinished when last read
  // come from the file, the finished ones stay as read (a finished trial never changes).
  StudyCache& refreshed(std::int64_t study_id) {
    StudyCache& study = studies_[study_id];
    py::object db = connection();
    std::vector<ReadTrial> read;
    {
      Transaction transaction(db, "BEGIN");
      require_study(db, study_id);
      std::string condition = "study_id = ? AND (trial_id > ?";
      std::vector<std::int64_t> unfinished;
      for (const std::int64_t id : study.unfinished) {
        if (id <= study.last_finished) unfinished.push_back(id);
      }
      if (!unfinished.empty()) condition += " OR trial_id IN (" + id_list(unfinished) + ")";
      read = read_trials(db, condition + ")", py::make_tuple(study_id, study.last_finished));
      transaction.commit();
    }
    for (ReadTrial& trial : read) {
      index_trial(study_id, trial.trial_id, trial.number);
      if (finished_.at(trial.state)) {
        study.last_finished = std::max(study.last_finished, trial.trial_id);
        study.unfinished.erase(trial.trial_id);
      } else {
        study.unfinished.insert(trial.trial_id);
      }
      const std::int64_t id = trial.trial_id;
      study.trials[id] = std::move(trial);
    }
    return study;
  }

  void forget_study(std::int64_t study_id) {
    auto study = studies_.find(study_id);
    if (study != studies_.end()) {
      for (const auto& [id, trial] : study->second.trials) study_and_number_.erase(id);
      studies_.erase(study);
    }
    for (auto it = trial_of_number_.begin(); it != trial_of_number_.end();) {
      if (it->first.first == study_id) {
        study_and_number_.erase(it->second);
        it = trial_of_number_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::string file_;
  py::object connection_ = py::none();
  py::object lock_;
  py::object frozen_trial_, frozen_study_, trial_state_, study_direction_;
  py::object json_loads_, json_dumps_, json_to_distribution_, distribution_to_json_, check_compatibility_;
  py::object deepcopy_, datetime_, utc_;
  py::object duplicated_study_, storage_internal_, sqlite_error_, integrity_error_;
  py::object library_version_;
  bool utc_times_ = false;
  bool params_rewritable_ = false;
  std::unordered_map<std::string, py::object> states_;
  std::unordered_map<std::string, bool> finished_;
  std::unordered_map<std::string, py::object> distributions_;
  std::map<std::int64_t, StudyCache> studies_;
  std::unordered_map<std::int64_t, std::pair<std::int64_t, std::int64_t>> study_and_number_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> trial_of_number_;
};

// Closes a file's connection when it goes, unless kept.
class ClosedUnlessKept {
 public:
  explicit ClosedUnlessKept(StudyFile& file) : file_(&file) {}
  ClosedUnlessKept(const ClosedUnlessKept&) = delete;
  ClosedUnlessKept& operator=(const ClosedUnlessKept&) = delete;
  ~ClosedUnlessKept() {
    if (file_ != nullptr) undo_in_destructor([this] { file_->close(); });
  }
  void keep() { file_ = nullptr; }

 private:
  StudyFile* file_;
};

inline StudyFile& file_of(py::handle self) {
  py::capsule held = self.attr("_study_file");
  return *static_cast<StudyFile*>(held.get_pointer());
}

// Runs `call` on the storage's file, SQLite's failures told as RDBStorage tells them.
template <class Call>
auto on_file(py::handle self, Call&& call) {
  StudyFile& file = file_of(self);
  return file.reported([&] { return call(file); });
}

namespace detail {

template <class Fn, class... Extra>
void add_method(py::dict& methods, const char* name, const char* doc, Fn&& fn, Extra&&... extra) {
  py::cpp_function function(std::forward<Fn>(fn), py::name(name), py::doc(doc), std::forward<Extra>(extra)...);
  // An instance method descriptor binds `self` as a Python function does.
  methods[name] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
}

inline py::object make_storage_class() {
  py::dict m;
  using O = py::object;
  add_method(m, "create_new_study", "Creates a study; DuplicatedStudyError when its name is taken.",
             [](O self, O directions, O study_name) {
               return on_file(self, [&](StudyFile& f) { return f.create_new_study(directions, study_name); });
             },
             py::arg("self"), py::arg("directions"), py::arg("study_name") = py::none());
  add_method(m, "delete_study", "Deletes a study and its trials.",
             [](O self, std::int64_t study_id) { on_file(self, [&](StudyFile& f) { f.delete_study(study_id); }); },
             py::arg("self"), py::arg("study_id"));
  add_method(m, "set_study_user_attr", "Sets a user attribute of a study.",
             [](O self, std::int64_t study_id, O key, O value) {
               on_file(self, [&](StudyFile& f) { f.set_study_attr(study_id, "study_user_attributes", key, value); });
             },
             py::arg("self"), py::arg("study_id"), py::arg("key"), py::arg("value"));
  add_method(m, "set_study_system_attr", "Sets a system attribute of a study.",
             [](O self, std::int64_t study_id, O key, O value) {
               on_file(self, [&](StudyFile& f) { f.set_study_attr(study_id, "study_system_attributes", key, value); });
             },
             py::arg("self"), py::arg("study_id"), py::arg("key"), py::arg("value"));
  add_method(m, "get_study_id_from_name", "The id of the study of that name; KeyError when there is none.",
             [](O self, O study_name) {
               return on_file(self, [&](StudyFile& f) { return f.get_study_id_from_name(study_name); });
             },
             py::arg("self"), py::arg("study_name"));
  add_method(m, "get_study_name_from_id", "The name of a study.",
             [](O self, std::int64_t study_id) {
               return on_file(self, [&](StudyFile& f) { return f.get_study_name_from_id(study_id); });
             },
             py::arg("self"), py::arg("study_id"));
  add_method(m, "get_study_directions", "The directions of a study, by objective.",
             [](O self, std::int64_t study_id) {
               return on_file(self, [&](StudyFile& f) { return f.get_study_directions(study_id); });
             },
             py::arg("self"), py::arg("study_id"));
  add_method(m, "get_study_user_attrs", "The user attributes of a study.",
             [](O self, std::int64_t study_id) {
               return on_file(self, [&](StudyFile& f) { return f.get_study_attrs(study_id, "study_user_attributes"); });
             },
             py::arg("self"), py::arg("study_id"));
  add_method(m, "get_study_system_attrs", "The system attributes of a study.",
             [](O self, std::int64_t study_id) {
               return on_file(self,
                              [&](StudyFile& f) { return f.get_study_attrs(study_id, "study_system_attributes"); });
             },
             py::arg("self"), py::arg("study_id"));
  add_method(m, "get_all_studies", "Every study of the file, by id.",
             [](O self) { return on_file(self, [&](StudyFile& f) { return f.get_all_studies(); }); },
             py::arg("self"));
  add_method(m, "create_new_trial", "Adds a trial, numbered after the study's others, from `template_trial` if given.",
             [](O self, std::int64_t study_id, O template_trial) {
               return on_file(self, [&](StudyFile& f) { return f.create_new_trial(study_id, template_trial); });
             },
             py::arg("self"), py::arg("study_id"), py::arg("template_trial") = py::none());
  add_method(m, "set_trial_param", "Sets a parameter of an unfinished trial.",
             [](O self, std::int64_t trial_id, O param_name, O param_value_internal, O distribution) {
               on_file(self, [&](StudyFile& f) {
                 f.set_trial_param(self, trial_id, param_name, param_value_internal, distribution);
               });
             },
             py::arg("self"), py::arg("trial_id"), py::arg("param_name"), py::arg("param_value_internal"),
             py::arg("distribution"));
  add_method(m, "set_trial_state_values",
             "Sets the state and values of an unfinished trial; False when a waiting trial was taken meanwhile.",
             [](O self, std::int64_t trial_id, O state, O values) {
               return on_file(self, [&](StudyFile& f) { return f.set_trial_state_values(self, trial_id, state, values); });
             },
             py::arg("self"), py::arg("trial_id"), py::arg("state"), py::arg("values") = py::none());
  add_method(m, "set_trial_intermediate_value", "Reports an intermediate value of an unfinished trial.",
             [](O self, std::int64_t trial_id, O step, O intermediate_value) {
               on_file(self,
                       [&](StudyFile& f) { f.set_trial_intermediate_value(self, trial_id, step, intermediate_value); });
             },
             py::arg("self"), py::arg("trial_id"), py::arg("step"), py::arg("intermediate_value"));
  add_method(m, "set_trial_user_attr", "Sets a user attribute of an unfinished trial.",
             [](O self, std::int64_t trial_id, O key, O value) {
               on_file(self, [&](StudyFile& f) { f.set_trial_attr(self, "trial_user_attributes", trial_id, key, value); });
             },
             py::arg("self"), py::arg("trial_id"), py::arg("key"), py::arg("value"));
  add_method(m, "set_trial_system_attr", "Sets a system attribute of an unfinished trial.",
             [](O self, std::int64_t trial_id, O key, O value) {
               on_file(self,
                       [&](StudyFile& f) { f.set_trial_attr(self, "trial_system_attributes", trial_id, key, value); });
             },
             py::arg("self"), py::arg("trial_id"), py::arg("key"), py::arg("value"));
  add_method(m, "get_trial", "A trial; a finished one is shared, not copied.",
             [](O self, std::int64_t trial_id) {
               return on_file(self, [&](StudyFile& f) { return f.get_trial(trial_id); });
             },
             py::arg("self"), py::arg("trial_id"));
  add_method(m, "get_all_trials", "The study's trials in trial order, shared unless `deepcopy`.",
             [](O self, std::int64_t study_id, bool deepcopy, O states) {
               return on_file(self, [&](StudyFile& f) { return f.get_all_trials(study_id, deepcopy, states); });
             },
             py::arg("self"), py::arg("study_id"), py::arg("deepcopy") = true, py::arg("states") = py::none());
  add_method(m, "get_n_trials", "How many trials the study holds, of the given states if any.",
             [](O self, std::int64_t study_id, O state) {
               return on_file(self, [&](StudyFile& f) { return f.get_n_trials(study_id, state); });
             },
             py::arg("self"), py::arg("study_id"), py::arg("state") = py::none());
  add_method(m, "get_trial_id_from_study_id_trial_number", "The id of the study's trial of that number.",
             [](O self, std::int64_t study_id, std::int64_t trial_number) {
               return on_file(self, [&](StudyFile& f) {
                 return f.get_trial_id_from_study_id_trial_number(study_id, trial_number);
               });
             },
             py::arg("self"), py::arg("study_id"), py::arg("trial_number"));
  add_method(m, "get_trial_number_from_id", "The number of a trial.",
             [](O self, std::int64_t trial_id) -> O {
               return on_file(self, [&](StudyFile& f) -> O {
                 if (auto number = f.known_trial_number(trial_id)) return py::int_(*number);
                 return f.get_trial(trial_id).attr("number");
               });
             },
             py::arg("self"), py::arg("trial_id"));
  add_method(m, "get_trial_param", "The internal value of a trial's parameter, as the file holds it.",
             [](O self, std::int64_t trial_id, O param_name) {
               return on_file(self, [&](StudyFile& f) { return f.get_trial_param(trial_id, param_name); });
             },
             py::arg("self"), py::arg("trial_id"), py::arg("param_name"));
  add_method(m, "get_best_trial", "The study's best completed trial, ties broken as RDBStorage breaks them.",
             [](O self, std::int64_t study_id) {
               return on_file(self, [&](StudyFile& f) { return f.get_best_trial(self, study_id); });
             },
             py::arg("self"), py::arg("study_id"));
  add_method(m, "close", "Closes the file's connection; the next call opens it again.",
             [](O self) { file_of(self).close(); }, py::arg("self"));
  m["__doc__"] = "An optuna study file (SQLite, optuna's own tables) read and written without sqlalchemy.";
  m["__module__"] = "velmora";
  py::object base = py::module_::import("optuna").attr("storages").attr("BaseStorage");
  // The metaclass (ABCMeta) finds every abstract method implemented in the class body.
  return py::type::of(base)("StudyFileStorage", py::make_tuple(base), m);
}

}  // namespace detail

// The storage class, made once per module.
inline py::object storage_class() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> made;
  return made.call_once_and_store_result([] { return detail::make_storage_class(); }).get_stored();
}

// A storage of the study file at `url`, or None when this storage cannot serve it: an
// optuna of another schema, a URL other than a plain SQLite file's, or a file that holds
// tables of another schema (or some of optuna's tables only). A file that holds no tables
// is given this storage's.
inline py::object open_storage(const std::string& url) {
  if (!serves_installed_schema()) return py::none();
  const std::optional<std::string> file = sqlite_file_of_url(url);
  if (!file) return py::none();
  const std::string path = py::module_::import("os.path").attr("abspath")(*file).cast<std::string>();
  auto state = std::make_unique<StudyFile>(path);
  {
    // A file refused, or damaged past reading, keeps no connection (and so no log) open.
    ClosedUnlessKept opened(*state);
    if (!state->holds_own_schema()) return py::none();
    opened.keep();
  }
  py::object storage = storage_class()();
  storage.attr("_study_file") = py::capsule(state.release(), +[](void* p) { delete static_cast<StudyFile*>(p); });
  return storage;
}

}  // namespace native_storage
}  // namespace studies
}  // namespace velmora::bind
