"""A walk on several threads decides exactly as on one.

Without a classifier to ask, the walk goes pair by pair on native threads and tells its
observer of every entry and close afterwards. Positions (bit for bit, each entry summed over its
pairs in pair order), trades, entries, states and the factor's trade store must be those of
the walk that goes bar by bar on one thread, whatever the thread count, the window (short ones
now read the running sums too) and the sampling; the two-pass walk stays the oracle.
"""

import numpy as np
import pytest

from factors.technical.factor_helpers import FakeSignalsmith, daily_frame, fields, make_factor
from factors.technical.factor_helpers import trading_params as params
from support.frames import make_ohlcv_frame
from support.market_data import SP500_CLEAN, load_ohlcv
from velmora.factors.technical import cointpairs as cp


def closes_of(frame):
    names = [c[: -len("_close")] for c in frame.columns if c.endswith("_close")]
    return np.ascontiguousarray(frame[[n + "_close" for n in names]].to_numpy(dtype=np.float64))


def walk(closes, p, step, **kwargs):
    settings = dict(hedge_ratio_reestimation_interval=step, johansen_sampling_step=step,
                    barrier_readjustment_interval=step, maximum_zscore_window=closes.shape[0] // 2)
    return cp._walk(closes, np.log(closes), p, **settings, **kwargs)


def assert_identical(got, expected, approx_barriers=False):
    assert np.array_equal(got["positions"], expected["positions"])
    assert got["positions"].tobytes() == expected["positions"].tobytes()
    assert got["trades"] == expected["trades"]
    assert got["entries"] == expected["entries"]
    for a, b in zip(got["states"], expected["states"], strict=True):
        for key in a:
            if approx_barriers and key in ("take_profit", "stop_loss"):
                # A barrier the running sums set lies within the estimate's small error of the
                # two-pass one; it is computed exactly wherever the spread comes near it.
                assert a[key] == pytest.approx(b[key], rel=1e-12, abs=1e-300), key
            else:
                assert a[key] == b[key] or (a[key] != a[key] and b[key] != b[key]), key


# (seed, securities, bars, window, sampling step, parameter overrides)
CASES = [
    (1, 6, 700, 60, 1, {}),
    (2, 7, 900, 120, 1, {"starting_sd_for_position_entry": 0.8}),
    (3, 5, 1100, 300, 4, {}),
    (4, 8, 800, 250, 1, {"zscore_halflife_multiplier": 6.0}),
    (5, 6, 1500, 800, 8, {"rolling_volatility_halflife_multiplier": 0.3}),
    (6, 9, 600, 40, 1, {"time_stop_halflife_multiplier": 0.5}),
]


@pytest.mark.parametrize("seed, securities, bars, w, step, overrides", CASES)
def test_threads_walk_as_one_thread_bar_by_bar(seed, securities, bars, w, step, overrides):
    frame = make_ohlcv_frame(n_bars=bars, n_cointegrated=securities - 2, n_independent=2, seed=seed)
    closes, p = closes_of(frame), params(w, **overrides)
    # An entry callback that allows everything makes the walk go bar by bar, on one thread.
    bar_by_bar = walk(closes, p, step, on_entry=lambda *event: True)
    assert len(bar_by_bar["trades"]) >= 3, "the fixture must trade to test anything"
    for threads in (1, 2, 3, 8):
        assert_identical(walk(closes, p, step, threads=threads), bar_by_bar)
    exact = walk(closes, p, step, exact=True, on_entry=lambda *event: True)
    assert_identical(walk(closes, p, step, threads=4), exact, approx_barriers=True)
    assert np.array_equal(bar_by_bar["positions"], exact["positions"])


@pytest.mark.parametrize("w", [60, 120, 250, 600])
def test_threads_on_real_daily_members(w):
    frame = load_ohlcv(SP500_CLEAN, ["AAPL", "BAC", "CAT", "CSX", "CVX", "DUK", "JPM", "KO", "MSFT", "PEP"],
                       start="2010-01-01", end="2016-12-31").ffill().dropna()
    closes, p = closes_of(frame), params(w, zscore_halflife_multiplier=2.0)
    exact = walk(closes, p, 1, exact=True, on_entry=lambda *event: True)
    assert len(exact["trades"]) >= 3
    for threads in (1, 5):
        assert_identical(walk(closes, p, 1, threads=threads), exact, approx_barriers=True)


@pytest.fixture
def budget():
    before = cp._thread_budget()
    yield
    cp._thread_budget(0)
    assert cp._thread_budget() == before


def test_the_factors_trade_store_does_not_depend_on_the_thread_budget(budget):
    frame = daily_frame(n_days=900, names=("A", "B", "C", "D", "E", "F"), seed=11)
    results = []
    for threads in (1, 3, 8):
        cp._thread_budget(threads)
        factor = make_factor(frame)
        positions = cp._run_walk(factor, params(120))
        f = fields(factor)
        results.append((positions.tobytes(), f["trade_store"], f["trade_counter"], f["open_trade_records"],
                        f["spread_position_dict"], f["hedge_ratios_dict"]))
    assert results[0][2] >= 3
    assert results[1] == results[0] and results[2] == results[0]


def test_thread_budget_is_checked(budget):
    with pytest.raises(ValueError, match="negative"):
        cp._thread_budget(-1)
    cp._thread_budget(0)
    assert cp._thread_budget() >= 1


class FailingAtCall(FakeSignalsmith):
    def __init__(self, failing_call):
        super().__init__()
        self.failing_call = failing_call

    def generate_features_for_pair_spreads(self, **kwargs):
        if len(self.calls) == self.failing_call:
            raise RuntimeError("features failed")
        return super().generate_features_for_pair_spreads(**kwargs)


def test_features_are_asked_for_in_bar_order_and_an_error_keeps_the_trades_before_it(budget):
    # Features for training data are wanted at every entry but decide nothing: the pairs walk on
    # threads, the feature generator is called afterwards in the order of a walk bar by bar, and
    # when it fails, the trades closed before that entry are stored, as bar by bar.
    frame = daily_frame(n_days=700, names=("A", "B", "C", "D", "E"), seed=12)
    outcomes = []
    for threads in (1, 4):
        cp._thread_budget(threads)
        runs = []
        for failing_call in (10**9, 6):
            smith = FailingAtCall(failing_call)
            factor = make_factor(frame, vodED_signalsmith=smith)
            cp._request_features(factor, True)
            error = None
            try:
                cp._run_walk(factor, params(90))
            except RuntimeError as e:
                error = str(e)
            f = fields(factor)
            calls = [(c["pair_of_security"], c["pair_hedge_ratios"], c["rolling_window_matrix_array"].tobytes())
                     for c in smith.calls]
            runs.append((error, calls, f["trade_store"], f["trade_counter"]))
        outcomes.append(runs)
    complete, failed = outcomes[0]
    assert complete[0] is None and len(complete[1]) > 6 and complete[3] >= 2
    assert failed[0] == "features failed" and failed[1] == complete[1][:6]
    assert outcomes[1] == outcomes[0]
