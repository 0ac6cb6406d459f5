"""What the study-file tests share: the factor whose study file they plant, and its refusal by
every entry point that reads the file."""

import logging

import pytest

from factors.technical.factor_helpers import daily_frame, fields, make_factor

OBJECTIVE = "latest_cumprod_returns"
STUDY = "PairsTradingSerialCointegrationFactor"
STUDY_FILE = f"test_universe_1440_{OBJECTIVE}_0.9_{STUDY}.db"


def make():
    return make_factor(daily_frame(), objective=OBJECTIVE)


def ran_anything(caplog):
    return any(r.getMessage().startswith(("RUNNING TRIAL", "RUNNING AN IN-SAMPLE RUN")) for r in caplog.records)


def refusals(caplog, factor=None):
    """The ValueError of each of fit, get_full_backtest_results and predict, each refusing
    before anything runs."""
    factor = factor or make()
    caplog.set_level(logging.INFO, logger=" ")
    caplog.clear()
    refused = []
    for call in (lambda: factor.fit(1), factor.get_full_backtest_results, factor.predict):
        with pytest.raises(ValueError) as error:
            call()
        refused.append(error.value)
    assert not ran_anything(caplog)
    assert fields(factor)["optimal_params"] is None
    return refused
