#pragma once
// What a study file may hold beyond its rows: the tables and indexes of optuna's schema and
// nothing else, and beside it only SQLite's own regular side files. A trigger, a view or a
// table of someone else's runs inside every search (a trigger on trial_values that negates
// each value turns the worst trial into the best), so a file holding one is refused before any
// connection of the library reads a row of it.

#include "common/common.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora::bind {

namespace studies {

namespace py = pybind11;
using namespace pybind11::literals;

namespace native_storage {

// The alembic revision of the tables below; optuna's own schema head since its 3.2 release.
constexpr const char* kSchemaHead = "v3.2.0.a";
// The version_info row's schema number, fixed by optuna since alembic took over.
constexpr int kSchemaVersion = 12;
// RDBStorage's word for an unknown study or trial.
constexpr const char* kNotFound = "Record does not exist.";

// The tables of that schema as sqlalchemy's create_all and alembic's stamp write them, in
// their order and to the character, so that the file's schema text is the one RDBStorage
// leaves (SQLite keeps each statement's text without its IF NOT EXISTS).
inline const std::vector<const char*>& schema_statements() {
  static const std::vector<const char*> statements = {
      "CREATE TABLE IF NOT EXISTS studies (\n\tstudy_id INTEGER NOT NULL, \n\tstudy_name VARCHAR(512) NOT NULL, "
      "\n\tPRIMARY KEY (study_id)\n)",
      "CREATE UNIQUE INDEX IF NOT EXISTS ix_studies_study_name ON studies (study_name)",
      "CREATE TABLE IF NOT EXISTS version_info (\n\tversion_info_id INTEGER NOT NULL, \n\tschema_version INTEGER, "
      "\n\tlibrary_version VARCHAR(256), \n\tPRIMARY KEY (version_info_id), \n\tCHECK (version_info_id=1)\n)",
      "CREATE TABLE IF NOT EXISTS study_directions (\n\tstudy_direction_id INTEGER NOT NULL, \n\tdirection "
      "VARCHAR(8) NOT NULL, \n\tstudy_id INTEGER NOT NULL, \n\tobjective INTEGER NOT NULL, \n\tPRIMARY KEY "
      "(study_direction_id), \n\tUNIQUE (study_id, objective), \n\tFOREIGN KEY(study_id) REFERENCES studies "
      "(study_id)\n)",
      "CREATE TABLE IF NOT EXISTS study_user_attributes (\n\tstudy_user_attribute_id INTEGER NOT NULL, \n\tstudy_id "
      "INTEGER, \n\t\"key\" VARCHAR(512), \n\tvalue_json TEXT, \n\tPRIMARY KEY (study_user_attribute_id), "
      "\n\tUNIQUE (study_id, \"key\"), \n\tFOREIGN KEY(study_id) REFERENCES studies (study_id)\n)",
      "CREATE TABLE IF NOT EXISTS study_system_attributes (\n\tstudy_system_attribute_id INTEGER NOT NULL, "
      "\n\tstudy_id INTEGER, \n\t\"key\" VARCHAR(512), \n\tvalue_json TEXT, \n\tPRIMARY KEY "
      "(study_system_attribute_id), \n\tUNIQUE (study_id, \"key\"), \n\tFOREIGN KEY(study_id) REFERENCES studies "
      "(study_id)\n)",
      "CREATE TABLE IF NOT EXISTS trials (\n\ttrial_id INTEGER NOT NULL, \n\tnumber INTEGER, \n\tstudy_id INTEGER, "
      "\n\tstate VARCHAR(8) NOT NULL, \n\tdatetime_start DATETIME, \n\tdatetime_complete DATETIME, \n\tPRIMARY KEY "
      "(trial_id), \n\tFOREIGN KEY(study_id) REFERENCES studies (study_id)\n)",
      "CREATE INDEX IF NOT EXISTS ix_trials_study_id ON trials (study_id)",
      "CREATE TABLE IF NOT EXISTS trial_user_attributes (\n\ttrial_user_attribute_id INTEGER NOT NULL, \n\ttrial_id "
      "INTEGER, \n\t\"key\" VARCHAR(512), \n\tvalue_json TEXT, \n\tPRIMARY KEY (trial_user_attribute_id), "
      "\n\tUNIQUE (trial_id, \"key\"), \n\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id)\n)",
      "CREATE TABLE IF NOT EXISTS trial_system_attributes (\n\ttrial_system_attribute_id INTEGER NOT NULL, "
      "\n\ttrial_id INTEGER, \n\t\"key\" VARCHAR(512), \n\tvalue_json TEXT, \n\tPRIMARY KEY "
      "(trial_system_attribute_id), \n\tUNIQUE (trial_id, \"key\"), \n\tFOREIGN KEY(trial_id) REFERENCES trials "
      "(trial_id)\n)",
      "CREATE TABLE IF NOT EXISTS trial_params (\n\tparam_id INTEGER NOT NULL, \n\ttrial_id INTEGER, \n\tparam_name "
      "VARCHAR(512), \n\tparam_value FLOAT, \n\tdistribution_json TEXT, \n\tPRIMARY KEY (param_id), \n\tUNIQUE "
      "(trial_id, param_name), \n\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id)\n)",
      "CREATE TABLE IF NOT EXISTS trial_values (\n\ttrial_value_id INTEGER NOT NULL, \n\ttrial_id INTEGER NOT NULL, "
      "\n\tobjective INTEGER NOT NULL, \n\tvalue FLOAT, \n\tvalue_type VARCHAR(7) NOT NULL, \n\tPRIMARY KEY "
      "(trial_value_id), \n\tUNIQUE (trial_id, objective), \n\tFOREIGN KEY(trial_id) REFERENCES trials "
      "(trial_id)\n)",
      "CREATE TABLE IF NOT EXISTS trial_intermediate_values (\n\ttrial_intermediate_value_id INTEGER NOT NULL, "
      "\n\ttrial_id INTEGER NOT NULL, \n\tstep INTEGER NOT NULL, \n\tintermediate_value FLOAT, "
      "\n\tintermediate_value_type VARCHAR(7) NOT NULL, \n\tPRIMARY KEY (trial_intermediate_value_id), \n\tUNIQUE "
      "(trial_id, step), \n\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id)\n)",
      "CREATE TABLE IF NOT EXISTS trial_heartbeats (\n\ttrial_heartbeat_id INTEGER NOT NULL, \n\ttrial_id INTEGER "
      "NOT NULL, \n\theartbeat DATETIME NOT NULL, \n\tPRIMARY KEY (trial_heartbeat_id), \n\tUNIQUE (trial_id), "
      "\n\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id)\n)",
      "CREATE TABLE IF NOT EXISTS alembic_version (\n\tversion_num VARCHAR(32) NOT NULL, \n\tCONSTRAINT "
      "alembic_version_pkc PRIMARY KEY (version_num)\n)",
  };
  return statements;
}

inline const std::vector<std::string>& schema_tables() {
  static const std::vector<std::string> tables = {
      "studies",      "version_info",          "study_directions",          "study_user_attributes",
      "study_system_attributes", "trials",     "trial_user_attributes",     "trial_system_attributes",
      "trial_params", "trial_values",          "trial_intermediate_values", "trial_heartbeats",
      "alembic_version"};
  return tables;
}

namespace detail {

// The objects and columns the schema statements make, read from a database in memory made
// with them once per process: what SQLite writes for them (its automatic indexes of UNIQUE
// and PRIMARY KEY constraints included) is the reference, not a list kept by hand.
struct ReferenceSchema {
  std::map<std::string, std::pair<std::string, std::string>> objects;  // name -> (type, table)
  std::map<std::string, std::vector<std::string>> columns;             // table -> its columns, sorted
};

inline std::vector<std::string> columns_of(py::handle db, const std::string& table, bool& hidden) {
  std::vector<std::string> names;
  hidden = false;
  // table_xinfo lists generated and hidden columns too (its `hidden` field non-zero).
  for (py::handle row : db.attr("execute")("SELECT name, hidden FROM pragma_table_xinfo(?)", py::make_tuple(table))
                            .attr("fetchall")()) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(row);
    names.push_back(py::str(r[0]).cast<std::string>());
    if (r[1].cast<long long>() != 0) hidden = true;
  }
  // In any order: a file upgraded by optuna's migrations holds the columns added since its
  // first release after the others.
  std::sort(names.begin(), names.end());
  return names;
}

inline const ReferenceSchema& reference_schema() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ReferenceSchema> made;
  return made
      .call_once_and_store_result([] {
        ReferenceSchema schema;
        // Made by its class, not through sqlite3.connect: it is no connection to a study.
        py::object db = py::module_::import("sqlite3").attr("Connection")(":memory:");
        for (const char* statement : schema_statements()) db.attr("execute")(statement);
        for (py::handle row : db.attr("execute")("SELECT type, name, tbl_name FROM sqlite_master").attr("fetchall")()) {
          py::tuple r = py::reinterpret_borrow<py::tuple>(row);
          const std::string type = py::str(r[0]).cast<std::string>(), name = py::str(r[1]).cast<std::string>();
          schema.objects[name] = {type, py::str(r[2]).cast<std::string>()};
          bool hidden = false;
          if (type == "table") schema.columns[name] = columns_of(db, name, hidden);
        }
        db.attr("close")();
        return schema;
      })
      .get_stored();
}

inline std::string quoted(const std::string& name) { return py::repr(py::str(name)).cast<std::string>(); }

}  // namespace detail

// What the file open on `db` holds beyond optuna's schema, described ("a trigger 'x'"), or ""
// when it holds nothing else. No release of optuna makes a trigger or a view, so none is
// ever allowed. A file that claims the schema this storage writes (its alembic revision) may
// hold only that schema's tables, with their columns and no generated ones, and its indexes
// (SQLite's statistics tables, which only steer its query planner, aside); a file of another
// revision is left to optuna's own check, which refuses it in its words.
inline std::string foreign_schema_object(py::handle db) {
  py::list rows = db.attr("execute")("SELECT type, name, tbl_name FROM sqlite_master ORDER BY rowid").attr("fetchall")();
  bool alembic_table = false;
  for (py::handle row : rows) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(row);
    const std::string type = py::str(r[0]).cast<std::string>(), name = py::str(r[1]).cast<std::string>();
    if (type != "table" && type != "index") return "a " + type + " " + detail::quoted(name);
    if (type == "table" && name == "alembic_version") alembic_table = true;
  }
  if (!alembic_table) return "";
  py::list versions = db.attr("execute")("SELECT version_num FROM alembic_version").attr("fetchall")();
  if (versions.size() != 1 || !py::object(py::tuple(versions[0])[0]).equal(py::str(kSchemaHead))) return "";
  const detail::ReferenceSchema& reference = detail::reference_schema();
  for (py::handle row : rows) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(row);
    const std::string type = py::str(r[0]).cast<std::string>(), name = py::str(r[1]).cast<std::string>(),
                      table = py::str(r[2]).cast<std::string>();
    auto known = reference.objects.find(name);
    const bool listed = known != reference.objects.end() && known->second.first == type && known->second.second == table;
    if (type == "table" && !listed && name.rfind("sqlite_stat", 0) != 0) return "a table " + detail::quoted(name);
    if (type == "index" && !listed &&
        !(name.rfind("sqlite_autoindex_" + table + "_", 0) == 0 && reference.columns.count(table))) {
      return "an index " + detail::quoted(name) + " on " + detail::quoted(table);
    }
  }
  for (const auto& [table, expected] : reference.columns) {
    bool hidden = false;
    const std::vector<std::string> held = detail::columns_of(db, table, hidden);
    if (hidden || held != expected) return "a table " + detail::quoted(table) + " of other columns";
  }
  return "";
}

}  // namespace native_storage

// What is wrong with the side files SQLite keeps beside the study file (its log, the log's
// index, its rollback journal), or "" when each is missing or a regular file: a link or
// anything else planted under one of their names is named, instead of SQLite's bare "unable to
// open database file" (or its following the link). With `access`, also one the user may not
// read and write (said when SQLite could not open the file: it may do with less otherwise).
inline std::string side_file_fault(const std::string& file, bool access = false) {
  py::module_ os = py::module_::import("os");
  py::module_ stat = py::module_::import("stat");
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = file + suffix;
    py::object st;
    try {
      st = os.attr("lstat")(side);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError)) throw;
      continue;
    }
    py::object mode = st.attr("st_mode");
    if (py::bool_(stat.attr("S_ISLNK")(mode))) return "its side file " + side + " is a symbolic link";
    if (!py::bool_(stat.attr("S_ISREG")(mode))) return "its side file " + side + " is not a regular file";
    if (access && !py::bool_(os.attr("access")(side, os.attr("R_OK") | os.attr("W_OK")))) {
      return "its side file " + side + " cannot be read and written by you";
    }
  }
  return "";
}

// The error a study connection refuses its file with: a ValueError whose `reason` says what
// the file holds, so that the caller can name the file as the user named it.
inline py::handle study_file_refusal() {
  static py::handle cls = [] {
    py::object made = py::module_::import("builtins").attr("type")(
        "StudyFileRefused", py::make_tuple(py::handle(PyExc_ValueError)), py::dict("__module__"_a = "velmora"));
    return made.release();
  }();
  return cls;
}

[[noreturn]] inline void refuse_study_file(const std::string& file, const std::string& reason) {
  py::object error = study_file_refusal()("The study file " + file + " " + reason);
  error.attr("reason") = py::str(reason);
  PyErr_SetObject(study_file_refusal().ptr(), error.ptr());
  throw py::error_already_set();
}

}  // namespace studies
}  // namespace velmora::bind
