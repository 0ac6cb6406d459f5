"""A study file as someone else may leave it: holding a trigger, a view, a table, an index or
columns beyond optuna's schema, values no storage writes, or side files that are no regular
files of SQLite's. Each is refused before anything runs, by fit, get_full_backtest_results and
predict alike, with a ValueError naming the file and what is wrong (the error met behind it
chained), and the file is left as found."""

import os
import sqlite3
from pathlib import Path

import pytest

from factors.technical.study_file_helpers import STUDY_FILE, make, refusals


def change(*statements):
    with sqlite3.connect(STUDY_FILE) as db:
        for statement in statements:
            db.execute(statement)
    db.close()


@pytest.fixture
def genuine(in_tmp_dir):
    """A study three trials long, as a search writes it."""
    make().fit(3)
    return Path(STUDY_FILE)


# ---------------------------------------------------------------- beyond the schema

BEYOND = [
    # As found: accepted, and every value the search stored came back negated, so that the
    # worst trial became the best.
    pytest.param("CREATE TRIGGER negate AFTER INSERT ON trial_values BEGIN UPDATE trial_values SET value = -value "
                 "WHERE trial_value_id = NEW.trial_value_id; END", "a trigger 'negate'", id="trigger"),
    pytest.param("CREATE VIEW best AS SELECT * FROM trial_values", "a view 'best'", id="view"),
    pytest.param("CREATE TABLE notes (x)", "a table 'notes'", id="table"),
    pytest.param("CREATE INDEX ix_values ON trial_values (value)", "an index 'ix_values' on 'trial_values'",
                 id="index"),
    pytest.param("ALTER TABLE trials ADD COLUMN shadow INTEGER", "a table 'trials' of other columns", id="column"),
]


@pytest.mark.parametrize("statement, held", BEYOND)
def test_a_study_file_holding_more_than_optunas_schema_is_refused_before_anything_runs(genuine, caplog,
                                                                                        statement, held):
    change(statement)
    before = genuine.read_bytes()
    for error in refusals(caplog):
        assert str(error).startswith(f"The study file {STUDY_FILE} holds {held} beyond the tables and indexes of "
                                     "optuna's schema")
    assert genuine.read_bytes() == before


def test_study_connections_do_not_trust_the_files_schema(genuine, monkeypatch):
    seen = []
    connect = sqlite3.connect

    def record(*args, **kwargs):
        connection = connect(*args, **kwargs)
        seen.append(connection.execute("PRAGMA trusted_schema").fetchone()[0])
        return connection

    monkeypatch.setattr(sqlite3, "connect", record)
    make().get_full_backtest_results()
    assert seen and set(seen) == {0}


# ---------------------------------------------------------------- values no storage writes

def deep_json(depth):
    return "[" * depth + "]" * depth


UNREADABLE = [
    # As found, each one's own words without the file: "Unable to cast ... to C++ type 'double'",
    # "IndexError: unordered_map::at", "list assignment index out of range", "Invalid isoformat
    # string", a JSONDecodeError, a RecursionError and "KeyError: 'SIDEWAYS'".
    pytest.param(["UPDATE trial_values SET value = 'high'"], "a trial", id="value of text"),
    pytest.param(["UPDATE trials SET state = 'PAUSED' WHERE number = 1"], "a trial", id="unknown state"),
    pytest.param(["UPDATE trial_values SET objective = 4"], "a trial", id="objective past the study's"),
    pytest.param(["UPDATE trials SET datetime_start = 'yesterday'"], "a trial", id="time"),
    pytest.param(["UPDATE trials SET number = 'first' WHERE number = 0"], "a trial", id="number of text"),
    pytest.param(["UPDATE trial_params SET distribution_json = '{' WHERE param_id = 1"],
                 "a parameter distribution", id="distribution"),
    pytest.param(["INSERT INTO trial_user_attributes (trial_id, \"key\", value_json) VALUES (1, 'k', '{\"a\":')"],
                 "a trial", id="attribute"),
    pytest.param([f"INSERT INTO trial_user_attributes (trial_id, \"key\", value_json) VALUES (1, 'k', "
                  f"'{deep_json(100_000)}')"], "a trial", id="nesting"),
    pytest.param(["UPDATE study_directions SET direction = 'SIDEWAYS'"], "a study direction", id="direction"),
]


@pytest.mark.parametrize("statements, what", UNREADABLE)
def test_a_study_file_holding_values_no_storage_writes_is_refused_naming_it(genuine, caplog, statements, what):
    change(*statements)
    before = genuine.read_bytes()
    for error in refusals(caplog):
        message = str(error)
        assert message.startswith(f"The study file {STUDY_FILE} holds {what} that optuna never writes ("), message
        assert "restore it from a copy, or erase the study and run the search again" in message
        assert error.__cause__ is not None
    assert genuine.read_bytes() == before


def test_a_study_file_of_an_unknown_schema_revision_is_refused_naming_it(genuine, caplog):
    # As found: alembic's CommandError, naming no file.
    change("UPDATE alembic_version SET version_num = 'ffffffffffff'")
    for error in refusals(caplog):
        assert str(error).startswith(f"The study file {STUDY_FILE} "), str(error)
        assert error.__cause__ is not None


# ---------------------------------------------------------------- side files

def link_to_nothing(path):
    os.symlink("/nonexistent/velmora-log", path)


def link_to_a_file(path):
    Path("elsewhere").write_bytes(b"")
    os.symlink("elsewhere", path)


@pytest.mark.parametrize("suffix", ["-wal", "-shm", "-journal"])
@pytest.mark.parametrize("plant, said", [(link_to_nothing, "is a symbolic link"),
                                         (link_to_a_file, "is a symbolic link"),
                                         (os.mkdir, "is not a regular file"),
                                         (os.mkfifo, "is not a regular file")])
def test_side_files_planted_beside_a_study_are_named(genuine, caplog, suffix, plant, said):
    # As found: a bare "unable to open database file".
    plant(STUDY_FILE + suffix)
    before = genuine.read_bytes()
    for error in refusals(caplog):
        message = str(error)
        assert message.startswith(f"The study file {STUDY_FILE} cannot be opened: its side file "), message
        assert f"{STUDY_FILE}{suffix} {said}" in message
    assert genuine.read_bytes() == before
