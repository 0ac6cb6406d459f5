"""A live predict after another process appends a trial to a long study.

    python bench/study_watch.py

A factor on the test suite's daily bars holds the best trial of its study, which holds 20,
20,000 or 100,000 trials (the others copies of one trial with lower values, written straight
into the file). Another search then appends one trial that is not the best, and the next
predict (at a tolerance that steps) looks at the study: it reads the best trial again, and
only it. The script prints the median time of such a predict at each length and its ratio to
the shortest study's; it grew with the study when every trial was read again.
"""

from __future__ import annotations

import contextlib
import logging
import os
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

import optuna

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "factors" / "technical"))

from factors.technical.factor_helpers import daily_frame, make_factor, search_distributions, trading_params  # noqa: E402

OBJECTIVE = "latest_cumprod_returns"
STUDY = "PairsTradingSerialCointegrationFactor"
STUDY_FILE = f"test_universe_1440_{OBJECTIVE}_0.9_{STUDY}.db"
URL = "sqlite:///" + STUDY_FILE
LENGTHS = [20, 20_000, 100_000]
APPENDS = 7
STEP = 10**9


def add(params, value):
    storage = optuna.storages.RDBStorage(URL)
    study = optuna.create_study(study_name=STUDY, storage=storage, direction="maximize", load_if_exists=True)
    study.add_trial(optuna.trial.create_trial(params=params, distributions=search_distributions(100), value=value))
    storage.engine.dispose()


def grow(length):
    """Copies of trial 0 with lower values, up to `length` trials, written straight into the file."""
    with contextlib.closing(sqlite3.connect(STUDY_FILE)) as db, db:
        start, complete = db.execute("SELECT datetime_start, datetime_complete FROM trials").fetchone()
        params = db.execute("SELECT param_name, param_value, distribution_json FROM trial_params").fetchall()
        for number in range(1, length):
            trial_id = db.execute("INSERT INTO trials (number, study_id, state, datetime_start, datetime_complete) "
                                  "VALUES (?, 1, 'COMPLETE', ?, ?)", (number, start, complete)).lastrowid
            db.executemany("INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) "
                           "VALUES (?, ?, ?, ?)", [(trial_id, *p) for p in params])
            db.execute("INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES (?, 0, ?, 'FINITE')",
                       (trial_id, -1.0 - number))


def predict_after_appends(length):
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        add(trading_params(40), 1.0)
        grow(length)
        factor = make_factor(daily_frame(), objective=OBJECTIVE)
        factor.predict(number_of_minutes_away_before_needing_to_rerun=STEP)
        times = []
        for i in range(APPENDS):
            add(trading_params(41), -0.5 - i)
            started = time.perf_counter()
            factor.predict(number_of_minutes_away_before_needing_to_rerun=STEP)
            times.append(time.perf_counter() - started)
        os.chdir(ROOT)
    return statistics.median(times)


def main() -> None:
    logging.disable(logging.WARNING)
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    times = {length: predict_after_appends(length) for length in LENGTHS}
    print(f"{'trials in the study':>20} {'predict after an append, ms':>28} {'ratio':>7}")
    for length, seconds in times.items():
        print(f"{length:>20,} {seconds * 1e3:>28.2f} {seconds / times[LENGTHS[0]]:>7.1f}")


if __name__ == "__main__":
    main()
