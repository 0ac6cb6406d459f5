"""The classifier's search in the calling process: its fits run on one BLAS/OpenMP thread and
give the caller's thread pools back, and a trial tells how many of its folds are done while they
run."""

import logging

import numpy as np
import optuna
import pandas as pd
import pytest
from sklearn.preprocessing import MinMaxScaler
from threadpoolctl import threadpool_info, threadpool_limits

from support.trades import CHEAP, make_trades
from velmora.vodED import tradegate
from velmora.vodED.tradegate import OptimalEntryClassifier

SUFFIX = "_OptimalEntryClassifier"
TAG = " | OPTIMAL ENTRY CLASSIFIER VODED"
OBJECTIVE = "__single_instance_optimal_entry_classifier_chimera_fit"
LOAD = "__check_and_load_optimal_entry_classifier"


def pool_threads():
    return sorted({pool["num_threads"] for pool in threadpool_info()})


@pytest.fixture
def threads_at_each_scaling(monkeypatch):
    """The thread counts of the process's BLAS and OpenMP pools whenever a pipeline scales
    rows: in every fold of a trial, in the final fit and in a prediction."""
    seen = []
    fit_transform, transform = MinMaxScaler.fit_transform, MinMaxScaler.transform

    def recorded(original, stage):
        def scaled(self, *args, **kwargs):
            seen.append((stage, pool_threads()))
            return original(self, *args, **kwargs)
        return scaled

    monkeypatch.setattr(MinMaxScaler, "fit_transform", recorded(fit_transform, "fit"))
    monkeypatch.setattr(MinMaxScaler, "transform", recorded(transform, "transform"))
    return seen


def fit_in_the_calling_process(trades, **kwargs):
    """A search of one queued trial, run in this process, and the final fit."""
    study = optuna.create_study(study_name="F" + SUFFIX, storage=f"sqlite:///S{SUFFIX}.db",
                                direction="maximize", load_if_exists=True)
    study.enqueue_trial(CHEAP)
    classifier = OptimalEntryClassifier()
    classifier.fit(**trades, n_splits=4, n_test_splits=2, factor_name="F", storage_name="S",
                   n_trials_to_estimate_params=1, n_jobs=1, **kwargs)
    return classifier


def test_searches_fits_and_predictions_run_on_one_thread_and_give_the_pools_back(
        workdir, threads_at_each_scaling):
    # As found: a meta-label run's first trial took 305 s with a thread per core in each
    # fold's BLAS and OpenMP calls, and 89 s with OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1.
    trades = make_trades()
    with threadpool_limits(limits=2):  # the caller's own setting, which must come back
        classifier = fit_in_the_calling_process(trades)
        assert pool_threads() == [2]
        searched = list(threads_at_each_scaling)
        assert getattr(classifier, LOAD)("F")
        threads_at_each_scaling.clear()
        classifier.predict(trades["X_train_df"].iloc[[0]])
        assert pool_threads() == [2]
    predicted = list(threads_at_each_scaling)
    # six folds and the final fit; the prediction's one row
    assert [stage for stage, _ in searched].count("fit") == 7 and predicted
    assert {tuple(threads) for _, threads in searched + predicted} == {(1,)}


def test_a_failing_trial_gives_the_pools_back():
    with threadpool_limits(limits=2):
        with pytest.raises(IndexError):
            run_objective(make_trades(), folds=[(np.array([1000]), np.arange(10))])
        assert pool_threads() == [2]


def run_objective(trades, folds, number=0):
    objective = getattr(OptimalEntryClassifier(), OBJECTIVE)
    return objective(trades["X_train_df"], trades["y_train_series"], folds,
                     trades["complete_datetime_index_series"], trades["train_time_of_entry_series"],
                     trades["train_time_of_exit_series"], trades["impact_series"],
                     optuna.trial.FixedTrial(CHEAP, number=number))


def progress_lines(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == " " and r.levelno == logging.INFO and " DONE" in r.getMessage()]


def test_a_trial_in_the_calling_process_tells_its_folds_done(workdir, monkeypatch, caplog):
    # As found: a meta-label run sat 481 s without a line while its first trial's folds ran.
    monkeypatch.setattr(tradegate, "_PROGRESS_SECONDS", 0.0)  # a line after every fold
    with caplog.at_level(logging.INFO, logger=" "):
        fit_in_the_calling_process(make_trades())
    assert progress_lines(caplog) == [f"TRIAL NUM 0: {k} OF 6 FOLDS DONE{TAG}" for k in range(1, 7)]
    lines = [r.getMessage() for r in caplog.records if r.name == " "]
    first, last = (lines.index(f"TRIAL NUM 0: {k} OF 6 FOLDS DONE{TAG}") for k in (1, 6))
    assert lines[first - 1].startswith("RUNNING TRIAL NUM 0 ")
    assert lines[last + 1].startswith("FINISHED TRIAL NUM 0 ")


def test_progress_lines_come_at_most_once_per_interval(monkeypatch, caplog):
    trades = make_trades()
    train, test = np.arange(20), np.arange(25, 40)
    skipped = (np.array([], dtype=int), test)  # counts as done, though it is not scored
    folds = [(train, test), skipped, (train, test)]
    with caplog.at_level(logging.INFO, logger=" "):
        run_objective(trades, iter(folds), number=5)  # the default interval: folds of ms say nothing
        assert progress_lines(caplog) == []
        monkeypatch.setattr(tradegate, "_PROGRESS_SECONDS", 0.0)
        run_objective(trades, iter(folds), number=5)  # folds of an unknown count
    assert progress_lines(caplog) == [f"TRIAL NUM 5: 1 FOLD DONE{TAG}", f"TRIAL NUM 5: 2 FOLDS DONE{TAG}",
                                      f"TRIAL NUM 5: 3 FOLDS DONE{TAG}"]
