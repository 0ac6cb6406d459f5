"""The library's own storage of study files, against optuna's RDBStorage, the storage it
stands in for: the same seeded search draws the same trials on either; each reads, and
appends to, the files the other writes; the tables are RDBStorage's to the character; its
methods answer and fail as RDBStorage's do. And a search opens neither sqlalchemy nor alembic,
unless the installed optuna writes another schema."""

import math
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timedelta
from pathlib import Path

import optuna
import pytest
import velmora
from optuna.distributions import CategoricalDistribution, FloatDistribution, IntDistribution
from optuna.trial import TrialState

from velmora.factors.technical import cointpairs

TESTS = Path(__file__).resolve().parents[2]
MAXIMIZE = [optuna.study.StudyDirection.MAXIMIZE]


@pytest.fixture
def opened(in_tmp_dir):
    """Opens storages of study files in the working directory, each closed when the test ends."""
    made = []

    def open_storage(name, kind="native"):
        url = "sqlite:///" + name
        if kind == "native":
            storage = cointpairs._study_storage(url)
            assert type(storage).__name__ == "StudyFileStorage"
            made.append(storage.close)
        else:
            storage = optuna.storages.RDBStorage(url)
            made.append(storage.engine.dispose)
        return storage

    yield open_storage
    for close in made:
        close()


@pytest.fixture
def away_from_utc(monkeypatch):
    """Local time five and a half hours behind UTC, so that a trial time kept in the wrong zone
    shows."""
    monkeypatch.setenv("TZ", "ABC+05:30")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def exact(value):
    """A value compared bit for bit, NaN equal to NaN, its type kept."""
    if isinstance(value, float):
        return ("float", value.hex())
    if isinstance(value, dict):
        return [(k, exact(v)) for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [exact(v) for v in value]
    return (type(value).__name__, value)


def shape(trial, times=True):
    """Everything a sampler or a user reads of a trial, in the order it reads it."""
    fields = [trial.number, trial._trial_id, trial.state, exact(trial.values), exact(trial.params),
              list(trial.distributions.items()), exact(trial.user_attrs), exact(trial.system_attrs),
              exact(trial.intermediate_values)]
    if times:
        fields += [trial.datetime_start, trial.datetime_complete]
    else:
        fields += [trial.datetime_start is None, trial.datetime_complete is None]
    return fields


def shapes(trials, times=True):
    return [shape(t, times) for t in trials]


def objective(trial):
    """Every kind of distribution, attributes, reports, and trials that fail, return NaN, are
    pruned or return an infinity."""
    x = trial.suggest_float("x", -5.0, 5.0)
    lr = trial.suggest_float("lr", 1e-4, 1.0, log=True)
    q = trial.suggest_float("q", 0.0, 10.0, step=0.5)
    n = trial.suggest_int("n", 1, 9)
    k = trial.suggest_int("k", 2, 64, log=True)
    s = trial.suggest_int("s", 0, 20, step=4)
    c = trial.suggest_categorical("c", [None, True, 3, 2.5, "b"])
    trial.set_user_attr("shape", {"n": n, "c": c, "x": x})
    trial.report(x * lr, 0)
    trial.report(float("nan") if n % 3 == 0 else float("inf") if n == 8 else -x, 1)
    if trial.number % 11 == 5:
        raise ValueError("failed on purpose")
    if trial.number % 13 == 7:
        return float("nan")
    if trial.number % 17 == 9:
        raise optuna.TrialPruned()
    if trial.number == 40:
        return float("-inf")
    return -(x - 1.0) ** 2 - math.log(lr) ** 2 / 10 + q / 10 + n - k / 32 + s / 20 + (c == "b")


def search(storage, n_trials, seed):
    sampler = optuna.samplers.TPESampler(n_startup_trials=30, multivariate=True, group=True, constant_liar=True,
                                         seed=seed)
    study = optuna.create_study(study_name="oracle", storage=storage, direction="maximize", sampler=sampler,
                                load_if_exists=True)
    study.optimize(objective, n_trials=n_trials, catch=(ValueError,))
    return study


@pytest.mark.filterwarnings("ignore::optuna.exceptions.ExperimentalWarning")
@pytest.mark.filterwarnings("ignore:Trial .* failed:UserWarning")
def test_a_seeded_search_draws_the_same_trials_as_on_rdbstorage_and_each_reads_and_extends_the_others_file(
        opened, away_from_utc):
    files = {"native": "native.db", "rdb": "rdb.db"}
    for kind, name in files.items():
        storage = opened(name, kind)
        study = optuna.create_study(study_name="oracle", storage=storage, direction="maximize")
        study.enqueue_trial({"x": 1.0, "n": 3, "c": "b"}, user_attrs={"queued": True})
        search(storage, 45, seed=7)  # past the 30 start-up trials: TPE proper draws the last ones
    native = opened(files["native"]).get_all_trials(1)
    rdb = opened(files["rdb"], "rdb").get_all_trials(1)
    assert shapes(native, times=False) == shapes(rdb, times=False)
    assert {t.state for t in native} == {TrialState.COMPLETE, TrialState.FAIL, TrialState.PRUNED}
    assert native[0].system_attrs["fixed_params"] == {"x": 1.0, "n": 3, "c": "b"}
    # TPE proper, past its 30 finished start-up trials, drew at least the last five.
    assert sum(t.state in (TrialState.COMPLETE, TrialState.PRUNED) for t in native[:-5]) >= 30

    # The numbers in the files themselves, bit for bit.
    def stored(name):
        with sqlite3.connect(name) as db:
            return [tuple(exact(v) for v in row) for row in db.execute(
                "SELECT trial_id, param_name, param_value, distribution_json FROM trial_params ORDER BY param_id")]
    assert stored(files["native"]) == stored(files["rdb"])

    # Each appends to the other's file (RDBStorage through optuna's URL, its schema check on),
    # with the same seeds on both files; every reader then reads every file alike, times too.
    for name in files.values():
        search("sqlite:///" + name, 3, seed=11)
        search(opened(name), 3, seed=12)
    by_native = {kind: opened(name).get_all_trials(1) for kind, name in files.items()}
    by_rdb = {kind: optuna.load_study(study_name="oracle", storage="sqlite:///" + name).trials
              for kind, name in files.items()}
    for kind in files:
        assert shapes(by_native[kind]) == shapes(by_rdb[kind])
        assert all(abs(datetime.now() - t.datetime_start) < timedelta(minutes=10) for t in by_rdb[kind])
    assert shapes(by_native["native"], times=False) == shapes(by_native["rdb"], times=False)
    assert len(by_native["native"]) == 51  # the queued trial was the first of the 45


def test_a_new_file_holds_rdbstorages_tables_and_version_rows_to_the_character(opened):
    opened("native.db")
    opened("rdb.db", "rdb")

    def schema(name):
        with sqlite3.connect(name) as db:
            return (db.execute("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid").fetchall(),
                    db.execute("SELECT * FROM version_info").fetchall(),
                    db.execute("SELECT * FROM alembic_version").fetchall())

    assert schema("native.db") == schema("rdb.db")
    assert schema("native.db")[2] == [("v3.2.0.a",)]


# ---------------------------------------------------------------- methods, on both storages

def outcome(call):
    """What a call returns, or the error it raises, comparable across storages."""
    try:
        value = call()
    except Exception as e:  # noqa: BLE001 - the error is the outcome compared
        message = "" if isinstance(e, optuna.exceptions.DuplicatedStudyError) else str(e)
        return ("raises", type(e).__name__, message)
    if isinstance(value, optuna.trial.FrozenTrial):
        return ("trial", shape(value, times=False))
    if isinstance(value, list) and value and isinstance(value[0], optuna.trial.FrozenTrial):
        return ("trials", shapes(value, times=False))
    if isinstance(value, list) and value and isinstance(value[0], optuna.study._frozen.FrozenStudy):
        return ("studies", [(s.study_name, s.directions, s.user_attrs, s.system_attrs, s._study_id) for s in value])
    return ("returns", exact(value))


def finished_trial(storage, study, state=TrialState.COMPLETE, values=(1.0,)):
    trial = storage.create_new_trial(study)
    storage.set_trial_param(trial, "x", 0.5, FloatDistribution(0.0, 1.0))
    storage.set_trial_state_values(trial, state, values if state == TrialState.COMPLETE else None)
    return trial


def unknown_ids(s, study):
    return [lambda: s.get_study_name_from_id(99), lambda: s.get_study_directions(99),
            lambda: s.get_all_trials(99), lambda: s.create_new_trial(99), lambda: s.get_study_id_from_name("none"),
            lambda: s.get_study_user_attrs(99), lambda: s.set_study_user_attr(99, "k", 1), lambda: s.get_trial(99),
            lambda: s.set_trial_param(99, "x", 0.5, FloatDistribution(0.0, 1.0)),
            lambda: s.set_trial_state_values(99, TrialState.FAIL), lambda: s.set_trial_user_attr(99, "k", 1),
            lambda: s.get_trial_id_from_study_id_trial_number(study, 5), lambda: s.get_n_trials(99),
            lambda: s.delete_study(99)]


def finished_trials_refuse_updates(s, study):
    trial = finished_trial(s, study)
    return [lambda: s.set_trial_state_values(trial, TrialState.FAIL), lambda: s.set_trial_state_values(trial, TrialState.RUNNING),
            lambda: s.set_trial_param(trial, "y", 1.0, FloatDistribution(0.0, 2.0)),
            lambda: s.set_trial_user_attr(trial, "k", 1), lambda: s.set_trial_system_attr(trial, "k", 1),
            lambda: s.set_trial_intermediate_value(trial, 0, 1.0), lambda: s.get_trial(trial)]


def states_and_values(s, study):
    waiting = s.create_new_trial(study, template_trial=optuna.trial.create_trial(state=TrialState.WAITING))
    running = s.create_new_trial(study)
    infinite = s.create_new_trial(study)
    reported = s.create_new_trial(study)
    return [lambda: s.set_trial_state_values(running, TrialState.RUNNING),  # False: not waiting
            lambda: s.set_trial_state_values(waiting, TrialState.RUNNING),
            lambda: s.get_trial(waiting).datetime_start is not None,
            lambda: s.set_trial_state_values(infinite, TrialState.COMPLETE, [float("inf")]),
            lambda: [s.set_trial_intermediate_value(reported, step, v)
                     for step, v in enumerate([1.5, float("nan"), float("inf"), -float("inf"), -0.0])],
            lambda: s.set_trial_intermediate_value(reported, 1, 2.5),
            lambda: s.set_trial_state_values(running, TrialState.PRUNED),
            lambda: s.get_all_trials(study), lambda: s.get_all_trials(study, states=(TrialState.RUNNING,)),
            lambda: s.get_n_trials(study), lambda: s.get_n_trials(study, TrialState.COMPLETE),
            lambda: s.get_n_trials(study, (TrialState.PRUNED, TrialState.RUNNING)),
            lambda: s.get_trial_id_from_study_id_trial_number(study, 2),
            lambda: s.get_trial_number_from_id(reported)]


def parameters(s, study):
    first = s.create_new_trial(study)
    second = s.create_new_trial(study)
    return [lambda: s.set_trial_param(first, "c", 1, CategoricalDistribution(["a", "b"])),
            lambda: s.set_trial_param(first, "c", 0, CategoricalDistribution(["a", "b"])),  # kept as first set
            lambda: s.set_trial_param(second, "c", 0, CategoricalDistribution(["a", "z"])),
            lambda: s.set_trial_param(second, "c", 0, FloatDistribution(0.0, 1.0)),
            lambda: s.set_trial_param(second, "i", 3, IntDistribution(1, 9)),
            lambda: s.set_trial_param(second, "i2", 3, IntDistribution(1, 9, log=True)),
            lambda: s.set_trial_param(first, "i2", 3, IntDistribution(1, 9)),
            lambda: s.get_trial_param(first, "c"), lambda: s.get_trial_params(second),
            lambda: s.get_all_trials(study)]


def best_trials(s, study):
    outcomes = [lambda: s.get_best_trial(study)]
    for value in [1.0, 3.0, 3.0, float("inf"), 2.0, float("inf"), -float("inf")]:
        outcomes.append(lambda v=value: finished_trial(s, study, values=(v,)) and s.get_best_trial(study).number)
    finished_trial(s, study, TrialState.FAIL)
    minimizing = s.create_new_study([optuna.study.StudyDirection.MINIMIZE], "low")
    for value in [2.0, -1.0, -1.0, 5.0]:
        outcomes.append(lambda v=value: finished_trial(s, minimizing, values=(v,)) and s.get_best_trial(minimizing).number)
    both = s.create_new_study(MAXIMIZE * 2, "both")
    return outcomes + [lambda: s.get_best_trial(both)]


def studies_and_templates(s, study):
    template = optuna.trial.create_trial(
        params={"x": 0.25, "c": "b"}, distributions={"x": FloatDistribution(0.0, 1.0),
                                                     "c": CategoricalDistribution(["a", "b"])},
        value=2.0, user_attrs={"z": [1, 2], "a": {"k": None}}, system_attrs={"s": "t"},
        intermediate_values={3: 0.5, 1: float("nan")})
    many = optuna.trial.create_trial(values=[1.0, -float("inf")], state=TrialState.COMPLETE)
    return [lambda: s.create_new_study(MAXIMIZE, "study"),  # the name is taken
            lambda: s.set_study_user_attr(study, "zz", {"a": [1]}), lambda: s.set_study_user_attr(study, "aa", 2),
            lambda: s.set_study_user_attr(study, "zz", "again"), lambda: s.set_study_system_attr(study, "sys", 1.5),
            lambda: s.get_study_user_attrs(study), lambda: s.get_study_system_attrs(study),
            lambda: s.create_new_trial(study, template_trial=template), lambda: s.get_trial(1),
            lambda: s.create_new_study(MAXIMIZE * 2, "two"),
            lambda: s.create_new_trial(2, template_trial=many), lambda: s.get_all_trials(2),
            lambda: s.create_new_trial(study, template_trial=optuna.trial.create_trial(
                params={"x": 2}, distributions={"x": IntDistribution(0, 3)}, value=1.0)),
            lambda: s.get_all_studies(), lambda: s.get_study_directions(2),
            lambda: s.delete_study(study), lambda: s.get_study_id_from_name("study"),
            lambda: s.get_all_studies(), lambda: s.get_study_id_from_name("two")]


@pytest.mark.parametrize("scenario", [unknown_ids, finished_trials_refuse_updates, states_and_values, parameters,
                                      best_trials, studies_and_templates])
def test_each_method_answers_and_fails_as_rdbstorages(opened, scenario):
    seen = {}
    for kind in ("native", "rdb"):
        storage = opened(kind + ".db", kind)
        study = storage.create_new_study(MAXIMIZE, "study")
        seen[kind] = [outcome(step) for step in scenario(storage, study)]
    assert seen["native"] == seen["rdb"]


def test_a_waiting_trial_is_taken_once_and_each_storage_sees_the_others_trials(opened):
    mine, other = opened("shared.db"), opened("shared.db")
    study = optuna.create_study(study_name="s", storage=mine, direction="maximize")
    study.enqueue_trial({"x": 0.5})
    queued = other.get_all_trials(study._study_id, deepcopy=False, states=(TrialState.WAITING,))[0]._trial_id
    assert other.set_trial_state_values(queued, TrialState.RUNNING) is True
    assert mine.set_trial_state_values(queued, TrialState.RUNNING) is False  # already taken

    finished = finished_trial(mine, study._study_id)
    before = mine.get_all_trials(study._study_id, deepcopy=False)
    other.set_trial_param(queued, "x", 0.5, FloatDistribution(0.0, 1.0))
    other.set_trial_state_values(queued, TrialState.COMPLETE, [2.0])
    added = finished_trial(other, study._study_id)
    after = mine.get_all_trials(study._study_id, deepcopy=False)
    assert [(t._trial_id, t.state) for t in after] == [
        (queued, TrialState.COMPLETE), (finished, TrialState.COMPLETE), (added, TrialState.COMPLETE)]
    assert after[0].params == {"x": 0.5} and after[0].value == 2.0
    # A finished trial is read once and shared thereafter, unless a copy is asked for.
    assert after[1] is before[1] and mine.get_trial(finished) is before[1]
    copied = mine.get_all_trials(study._study_id, deepcopy=True)
    assert copied[1] is not before[1] and shape(copied[1]) == shape(before[1])
    assert mine.get_best_trial(study._study_id)._trial_id == queued


# ---------------------------------------------------------------- what a search imports

SEARCH = textwrap.dedent("""
    import sys
    sys.path[:0] = [sys.argv[1], sys.argv[1] + "/factors/technical"]
    from factors.technical.factor_helpers import daily_frame, make_factor
    from velmora.factors.technical import cointpairs
    factor = make_factor(daily_frame(), objective="latest_cumprod_returns")
    factor.fit(2)
    factor.get_full_backtest_results()
    print(type(cointpairs._study_storage("sqlite:///other.db")).__name__)
    print(sorted(m for m in sys.modules if m.split(".")[0] in ("sqlalchemy", "alembic")))
""")


def run_search(cwd, extra_path=None):
    package_root = str(Path(velmora.__file__).resolve().parents[1])
    path = [p for p in (extra_path, package_root, os.environ.get("PYTHONPATH")) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    done = subprocess.run([sys.executable, "-c", SEARCH, str(TESTS)], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[-2:]


def test_storages_opened_at_once_on_a_new_file_wait_for_each_other(in_tmp_dir):
    # Two searches starting on one new study file both switch it to the write-ahead log, and
    # SQLite refuses one switch at once ("database is locked"), whatever the timeout: about one
    # round in forty did, in threads as in processes. Each must wait for the other instead.
    import threading

    for round_ in range(300):
        url = f"sqlite:///new-{round_}.db"
        ready = threading.Barrier(2)
        failures, opened = [], []

        def open_it(name):
            ready.wait()
            try:
                storage = cointpairs._study_storage(url)
                opened.append(storage)
                storage.create_new_study(MAXIMIZE, name)
            except Exception as error:  # noqa: BLE001 - any failure is the fault shown
                failures.append(repr(error))

        threads = [threading.Thread(target=open_it, args=(name,)) for name in ("a", "b")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for storage in opened:
            storage.close()
        assert failures == [], (round_, failures)


def test_a_search_imports_neither_sqlalchemy_nor_alembic(in_tmp_dir):
    assert run_search(in_tmp_dir) == ["StudyFileStorage", "[]"]
    study_file = next(in_tmp_dir.glob("*_PairsTradingSerialCointegrationFactor.db"))
    assert len(optuna.load_study(study_name="PairsTradingSerialCointegrationFactor",
                                 storage=f"sqlite:///{study_file.name}").trials) == 2


def test_an_optuna_that_writes_another_schema_keeps_its_own_storage(in_tmp_dir):
    # The installed optuna, seen through a package whose migration scripts end in a newer head.
    real = Path(optuna.__file__).resolve().parent
    shim = in_tmp_dir / "shim" / "optuna"
    versions = shim / "storages" / "_rdb" / "alembic" / "versions"
    shutil.copytree(real / "storages" / "_rdb" / "alembic" / "versions", versions,
                    ignore=shutil.ignore_patterns("__pycache__"))
    (versions / "v9.9.9.a.py").write_text('revision = "v9.9.9.a"\ndown_revision = "v3.2.0.a"\n')
    (shim / "__init__.py").write_text(
        f"__path__.append({str(real)!r})\n"
        f"exec(compile(open({str(real / '__init__.py')!r}).read(), __file__, 'exec'))\n")
    storage, imported = run_search(in_tmp_dir, extra_path=str(shim.parent))
    assert storage == "RDBStorage" and "sqlalchemy" in imported
