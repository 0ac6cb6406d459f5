"""How a parallel search's factor reaches its workers: pickled once per search into a private
file, built once by each worker and kept warm for its later tasks of that search only; the
trials and the study stay those of the same seeds run in one process; the file goes however
the search ends; each worker keeps its threads to its share of the cores.

Oracles: the same seeds' trials run in this process, and what each task reports back (its
process, whether it built the factor, its thread budget), recorded through joblib.Parallel."""

import hashlib
import os
import pickle
import tempfile
import time

import joblib
import optuna
import pytest
from joblib.externals.loky.backend import reduction

from factors.technical.factor_helpers import Factor
from support.market_data import load_ohlcv
from velmora.factors.technical import cointpairs

OBJECTIVE = "latest_cumprod_returns"
RUN = "__run_pairs_trading_serial_cointegration_factor"


@pytest.fixture(scope="module")
def crypto_daily():
    # 4 coins, about 16 months of daily bars: a trial takes a few milliseconds.
    return load_ohlcv("binance_spot_1d_2017-2026", ["BTCUSDT", "ETHUSDT", "LTCUSDT", "XRPUSDT"],
                      start="2020-06-01", end="2021-09-30")


def make(frame, cls=Factor):
    return cls("crypto", frame, 1440, [], False, objective=OBJECTIVE)


def study():
    return optuna.load_study(study_name="PairsTradingSerialCointegrationFactor",
                             storage=f"sqlite:///crypto_1440_{OBJECTIVE}_0.9_PairsTradingSerialCointegrationFactor.db")


@pytest.fixture
def search_folders(tmp_path, monkeypatch):
    """The folder where searches make their temporary folders; lists the searches' ones."""
    folder = tmp_path / "temporary"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return lambda: sorted(p.name for p in folder.iterdir() if p.name.startswith("velmora-search-"))


@pytest.fixture
def recorded(monkeypatch):
    """Every joblib.Parallel call of the searches: its tasks' arguments and their results."""
    calls = []

    class RecordingParallel(joblib.Parallel):
        def __call__(self, iterable):
            tasks = [args for _, args, _ in iterable]
            for search, *_ in tasks:
                assert os.path.isfile(search[1])  # the file is there while the tasks run
                assert os.stat(os.path.dirname(search[1])).st_mode & 0o777 == 0o700
            results = super().__call__(joblib.delayed(cointpairs._fit_single_instance_in)(*a) for a in tasks)
            calls.append((tasks, results))
            return results

    monkeypatch.setattr(joblib, "Parallel", RecordingParallel)
    return calls


def same_seed_in_this_process(factor, seed):
    """A trial drawn by a search sampler seeded `seed`, run in this process: in the start-up
    phase its draws do not depend on the trials a study already holds."""
    sampler = optuna.samplers.TPESampler(n_startup_trials=30, multivariate=True, group=True, constant_liar=True,
                                         seed=seed)
    memory = optuna.create_study(direction="maximize", sampler=sampler)
    memory.optimize(getattr(factor, RUN), n_trials=1)
    return outcome(memory.trials[0])


def outcome(trial):
    return sorted(trial.params.items()), trial.state, trial.value


def share_of_the_cores(workers):
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return max(1, cores // workers)


def test_workers_build_the_factor_once_per_search_and_give_the_trials_of_one_process(
        crypto_daily, in_tmp_dir, search_folders, recorded):
    factor = make(crypto_daily)
    factor.fit(7, n_jobs=2)  # the seeding trial here (seed 69), then tasks 0 to 5 (seeds 69 to 74)

    (tasks, results), = recorded
    assert [index for _, _, index, _ in tasks] == list(range(6))
    # Each task carries the search's description, not the factor: a few hundred bytes.
    searches = {search for search, _, _, _ in tasks}
    assert len(searches) == 1
    search, = searches
    assert search[2] == len(reduction.dumps(factor))
    assert all(len(pickle.dumps(args)) < 1000 for args in tasks)
    assert {workers for *_, workers in tasks} == {2}
    # Each worker built the factor at its first task and ran its later ones on it.
    by_worker = {}
    for (_, _, index, _), (pid, built, budget) in zip(tasks, results):
        by_worker.setdefault(pid, []).append(built)
        assert budget == share_of_the_cores(2)
    assert os.getpid() not in by_worker
    assert all(builds == [True] + [False] * (len(builds) - 1) for builds in by_worker.values())
    # The study holds the trials of the same seeds run in one process.
    expected = [same_seed_in_this_process(factor, seed) for seed in (69, 69, 70, 71, 72, 73, 74)]
    assert sorted(map(outcome, study().trials), key=repr) == sorted(expected, key=repr)
    assert search_folders() == []
    assert cointpairs._kept_search() is None  # this process offered its own factor only during the search

    # The next search (one task: one worker, all the cores) builds its factor again, in a worker
    # kept from the last search too.
    make(crypto_daily).fit(1, n_jobs=2)
    (tasks, results) = recorded[1]
    assert tasks[0][0][0] != search[0]
    (pid, built, budget), = results
    assert built and budget == share_of_the_cores(1)
    assert len(study().trials) == 8
    assert search_folders() == []
    # The search over, its workers let its factor go (within a few seconds), idle or not.
    deadline = time.monotonic() + 10
    while (kept := set(joblib.parallel.Parallel(n_jobs=2)(
            joblib.delayed(cointpairs._kept_search)() for _ in range(4)))) != {None}:
        assert time.monotonic() < deadline, kept
        time.sleep(0.2)


class CountingFactor(Factor):
    runs = 0


def _counting_run(self, trial, is_optimising=True, optimal_params=None, use_vodED_if_ready=True):
    type(self).runs += 1
    return Factor.__dict__[RUN](self, trial, is_optimising, optimal_params, use_vodED_if_ready)


setattr(CountingFactor, RUN, _counting_run)


def test_tasks_run_in_this_process_use_the_factor_itself_and_keep_its_thread_budget(
        crypto_daily, in_tmp_dir, search_folders, recorded):
    budget = cointpairs._thread_budget()
    factor = make(crypto_daily, CountingFactor)
    with joblib.parallel_config(backend="sequential"):
        factor.fit(3, n_jobs=2)
    (_, results), = recorded
    assert results == [(os.getpid(), False, budget)] * 2
    assert CountingFactor.runs == 3  # the subclass's own trial, as before
    assert cointpairs._thread_budget() == budget
    assert search_folders() == [] and cointpairs._kept_search() is None


@pytest.mark.parametrize("error", [RuntimeError, KeyboardInterrupt])
def test_the_search_file_goes_however_the_search_ends(crypto_daily, in_tmp_dir, search_folders, monkeypatch, error):
    seen = []

    class FailingParallel:
        def __init__(self, n_jobs):
            pass

        def __call__(self, tasks):
            search = list(tasks)[0][1][0]
            seen.append((os.path.isfile(search[1]), cointpairs._kept_search() == search[0]))
            raise error("stopped")

    monkeypatch.setattr(joblib, "Parallel", FailingParallel)
    with pytest.raises(error):
        make(crypto_daily).fit(3, n_jobs=2)
    assert seen == [(True, True)]
    assert search_folders() == [] and cointpairs._kept_search() is None


def written_search(folder, obj, key="search-a"):
    """A search's description and file, as a search writes them."""
    data = reduction.dumps(obj)
    folder.mkdir()
    path = folder / "factor.pickle"
    path.write_bytes(data)
    return key, str(path), len(data), hashlib.sha256(data).hexdigest(), os.getpid()


def test_a_process_keeps_one_search_factor_until_another_search_or_the_end_of_its_search(crypto_daily, in_tmp_dir):
    factor = make(crypto_daily)
    first = written_search(in_tmp_dir / "velmora-search-a", factor)
    second = written_search(in_tmp_dir / "velmora-search-b", factor, key="search-b")
    run = cointpairs._fit_single_instance_in
    assert [run(first, str(in_tmp_dir), i, 2)[1] for i in range(2)] == [True, False]
    assert cointpairs._kept_search() == "search-a"
    assert run(second, str(in_tmp_dir), 2, 2)[1] is True  # another search's factor is never reused
    assert cointpairs._kept_search() == "search-b"
    assert len(study().trials) == 3
    # Its file gone, the search has ended: the factor is let go within a few seconds.
    os.remove(second[1])
    deadline = time.monotonic() + 10
    while cointpairs._kept_search() is not None and time.monotonic() < deadline:
        time.sleep(0.1)
    assert cointpairs._kept_search() is None


def changed(description):
    with open(description[1], "r+b") as handle:
        handle.seek(10)
        byte = handle.read(1)
        handle.seek(10)
        handle.write(bytes([byte[0] ^ 1]))
    return description


def moved(description, folder):
    os.rename(os.path.dirname(description[1]), folder)
    return (description[0], os.path.join(folder, "factor.pickle"), *description[2:])


@pytest.mark.parametrize("alter, error, message", [
    (lambda d, tmp: list(d), ValueError, "must name its search as"),
    (lambda d, tmp: d[:4], ValueError, "must name its search as"),
    (lambda d, tmp: (*d[:2], float(d[2]), *d[3:]), ValueError, "must name its search as"),
    (lambda d, tmp: moved(d, str(tmp / "elsewhere")), ValueError, "must name its search as"),
    (lambda d, tmp: changed(d), ValueError, "is not the one the search wrote"),
    (lambda d, tmp: (*d[:2], d[2] - 1, *d[3:]), ValueError, "is not the one the search wrote"),
    (lambda d, tmp: (*d[:2], 1 << 50, *d[3:]), ValueError, "is not the one the search wrote"),  # nothing read
    (lambda d, tmp: (os.remove(d[1]), d)[1], FileNotFoundError, "has ended: its factor file"),
])
def test_a_task_builds_only_the_file_its_search_wrote(crypto_daily, in_tmp_dir, alter, error, message):
    description = alter(written_search(in_tmp_dir / "velmora-search-x", make(crypto_daily)), in_tmp_dir)
    with pytest.raises(error, match=message):
        cointpairs._fit_single_instance_in(description, str(in_tmp_dir), 0, 2)
    assert cointpairs._kept_search() is None
    assert not os.path.exists(in_tmp_dir / f"crypto_1440_{OBJECTIVE}_0.9_PairsTradingSerialCointegrationFactor.db")


def test_a_file_that_holds_no_factor_is_refused(in_tmp_dir):
    description = written_search(in_tmp_dir / "velmora-search-y", {"not": "a factor"})
    with pytest.raises(ValueError, match="holds a dict, not a PairsTradingSerialCointegrationFactor"):
        cointpairs._fit_single_instance_in(description, str(in_tmp_dir), 0, 2)
    assert cointpairs._kept_search() is None
