"""A live predict looking at a study that other processes keep adding to reads the study's best
trial alone, never all of its trials: after an append its cost does not grow with the study
(bench/study_watch.py shows the times), and a new best trial is traded all the same."""

import logging

import numpy as np
import optuna
import pytest

from factors.technical.factor_helpers import daily_frame, make_factor, search_distributions, trading_params
from velmora.factors.technical import cointpairs

OBJECTIVE = "latest_cumprod_returns"
STUDY = "PairsTradingSerialCointegrationFactor"
STUDY_FILE = f"test_universe_1440_{OBJECTIVE}_0.9_{STUDY}.db"
URL = "sqlite:///" + STUDY_FILE


def add(params, value):
    """A finished trial, as another process's search adds it (through optuna's own storage)."""
    storage = optuna.storages.RDBStorage(URL)
    study = optuna.create_study(study_name=STUDY, storage=storage, direction="maximize", load_if_exists=True)
    study.add_trial(optuna.trial.create_trial(params=params, distributions=search_distributions(100), value=value))
    storage.engine.dispose()


@pytest.fixture
def reads(monkeypatch):
    """Counts the reads of whole studies, by either storage."""
    counted = []
    for cls in (type(cointpairs._study_storage("sqlite:///counted.db")), optuna.storages.RDBStorage):
        all_trials = cls.get_all_trials

        def counting(self, *args, __all_trials=all_trials, **kwargs):
            counted.append(args)
            return __all_trials(self, *args, **kwargs)

        monkeypatch.setattr(cls, "get_all_trials", counting)
    return counted


def test_a_predict_after_an_append_reads_the_best_trial_alone(in_tmp_dir, caplog, reads):
    for i in range(30):
        add(trading_params(40 + i), value=-1.0 - i)
    add(trading_params(40), value=1.0)
    factor = make_factor(daily_frame(), objective=OBJECTIVE)
    held = factor.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=10**9)

    # As found: every predict after a change read every trial of the study again (1.25 s at
    # 20,000 trials, 10.7 s and 918 MB at 100,000).
    add(trading_params(45), value=0.5)
    reads.clear()
    weights = factor.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=10**9)
    np.testing.assert_array_equal(weights, held)
    assert reads == []

    # A new best trial is read the same way, and traded at once.
    add(trading_params(50), value=2.0)
    caplog.set_level(logging.INFO, logger=" ")
    caplog.clear()
    reads.clear()
    weights = factor.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=10**9)
    assert reads == []
    assert [r.getMessage() for r in caplog.records if r.getMessage().startswith("BEST TRIAL")] == [
        "BEST TRIAL OF THE STUDY CHANGED FROM TRIAL 30 TO TRIAL 32: RERUNNING THE BACKTEST WITH ITS PARAMETERS | "
        "PAIRS TRADING SERIAL COINTEGRATION FACTOR 1440"]
    fresh = make_factor(daily_frame(), objective=OBJECTIVE)
    np.testing.assert_array_equal(
        weights, fresh.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=10**9))
