"""The running sums' screen of a flat pair's re-estimation.

Where the screen proves the test finds no cointegration, the walk skips the test until it
hands its states back; where it proves cointegration and bounds the hedge ratio, the walk may
settle the half-life and the entry test without the test too. The screen's eigenvalues and
hedge ratio must lie within their bounds of the kernel's, and its verdicts must never
contradict the kernel's, above all where the kernel's statistic sits on its critical value.
"""

from __future__ import annotations

import numpy as np
import pytest

from velmora.factors.technical import cointpairs as cp

MAX_EIG_CRITICAL = 15.0006
TRACE_CRITICAL = 16.1619


def legs(seed, n, level=(9.0, 6.0), beta=0.7, noise=0.003, phi=0.95, drift=0.0, move=0.01):
    rng = np.random.default_rng(seed)
    walk = np.cumsum(rng.normal(drift, move, n))
    e = np.zeros(n)
    for t in range(1, n):
        e[t] = phi * e[t - 1] + rng.normal(0, noise)
    return level[0] + walk, level[1] + beta * walk + e


def kernel(la, lb, step, start, n, hedges=False):
    """The kernel's eigenvalues and verdict on the window's samples, as the walk samples it."""
    m = (n - 1) // step
    idx = start + step * np.arange(1, m + 1)
    j = cp._johansen(np.column_stack([la[idx], lb[idx]]))
    hedge_a, hedge_b, cointegrated = cp._hedge_ratio_from_johansen(
        np.ascontiguousarray(la[start:start + n]), np.ascontiguousarray(lb[start:start + n]), step)
    return (j, cointegrated, (hedge_a, hedge_b)) if hedges else (j, cointegrated)


def assert_verdicts_hold(r, cointegrated, hedges, where):
    if r["surely_not_cointegrated"]:
        assert not cointegrated, where
    if r["surely_cointegrated"]:
        assert cointegrated, where
    if r["ratio"] is not None:
        assert r["surely_cointegrated"], where
        assert abs(hedges[1] / hedges[0] - r["ratio"]) <= r["ratio_bound"], where


# (label, legs keyword arguments, usable): ordinary legs must give a usable estimate.
CASES = [
    ("cointegrated", {}, True),
    ("weakly reverting", {"phi": 0.999}, True),
    ("independent walks", {"beta": 0.0, "noise": 0.01, "phi": 1.0}, True),
    ("strongly reverting", {"phi": 0.2, "noise": 0.01}, True),
    ("trending", {"drift": 0.002}, True),
    ("negative levels", {"level": (-4.0, -7.0)}, True),
    ("huge levels", {"level": (700.0, 650.0)}, None),
    ("near-duplicate legs", {"beta": 1.0, "noise": 1e-9, "phi": 0.5}, None),
    ("tiny moves", {"move": 1e-7, "noise": 1e-9}, None),
]


@pytest.mark.parametrize("label, kwargs, usable", CASES, ids=[c[0] for c in CASES])
def test_screen_lies_within_its_bound_and_never_contradicts_the_test(label, kwargs, usable):
    seen = ratios = 0
    for seed in range(6):
        la, lb = legs(seed, 3200, **kwargs)
        for step, n in ((1, 400), (7, 1500), (24, 3100)):
            start = len(la) - n - seed
            r = cp._johansen_screen(la, lb, step, start, n)
            j, cointegrated, hedges = kernel(la, lb, step, start, n, hedges=True)
            if usable:
                assert r["usable"], (label, seed, step)
            if not r["usable"]:
                continue
            seen += 1
            if j["ok"]:
                gap = np.abs(np.subtract(r["eig"], j["eig"])).max()
                assert gap <= r["bound"], (label, seed, step, gap, r["bound"])
            assert_verdicts_hold(r, cointegrated, hedges, (label, seed, step))
            ratios += r["ratio"] is not None
    if usable:
        assert seen == 18
    if label == "cointegrated":
        assert ratios >= 12, "ordinary cointegrated legs must give the hedge ratio"


def test_hedge_ratio_bound_on_real_daily_members():
    # Real legs: every window of every pair of a few members where the screen gives a hedge
    # ratio holds the kernel's within the bound, and the screen settles most verdicts.
    from support.market_data import SP500_CLEAN, load_ohlcv

    names = ["AAPL", "BAC", "CVX", "JPM", "KO", "MSFT", "PEP", "XOM"]
    frame = load_ohlcv(SP500_CLEAN, names, start="2010-01-01", end="2016-12-31").ffill().dropna()
    logs = np.log(frame[[n + "_close" for n in names]].to_numpy(dtype=np.float64))
    rng = np.random.default_rng(5)
    settled = ratios = 0
    for _ in range(400):
        a, b = rng.choice(len(names), 2, replace=False)
        n = int(rng.choice([60, 120, 250, 500]))
        start = int(rng.integers(0, len(logs) - n))
        la, lb = np.ascontiguousarray(logs[:, a]), np.ascontiguousarray(logs[:, b])
        r = cp._johansen_screen(la, lb, 1, start, n)
        _, cointegrated, hedges = kernel(la, lb, 1, start, n, hedges=True)
        assert_verdicts_hold(r, cointegrated, hedges, (a, b, n, start))
        settled += r["surely_cointegrated"] or r["surely_not_cointegrated"]
        ratios += r["ratio"] is not None
    assert settled >= 300 and ratios >= 20


def test_screen_declines_what_it_cannot_estimate():
    la, lb = legs(3, 800)
    assert not cp._johansen_screen(la, lb, 24, 0, 24 * 6)["usable"]  # five samples
    holed = lb.copy()
    holed[400] = np.nan
    assert not cp._johansen_screen(la, holed, 1, 100, 600)["usable"]
    assert cp._johansen_screen(la, holed, 1, 401, 300)["usable"]  # the hole is before the window
    flat = np.full_like(la, 2.5)
    assert not cp._johansen_screen(la, flat, 1, 0, 600)["surely_not_cointegrated"]
    assert not cp._johansen_screen(la, la.copy(), 1, 0, 600)["surely_not_cointegrated"]


def verdict_margin(la, lb, step, start, n):
    """How far the kernel's verdict is from flipping: the smaller statistic's excess over its
    critical value (cointegrated when both are positive)."""
    j, _ = kernel(la, lb, step, start, n)
    if not j["ok"]:
        return -np.inf
    return min(j["lr2"][0] - MAX_EIG_CRITICAL, j["lr1"][0] - TRACE_CRITICAL)


@pytest.mark.parametrize("seed, step, n", [(11, 1, 600), (13, 24, 4000), (14, 5, 1200)])
def test_screen_on_the_critical_value(seed, step, n):
    # Mixing a reverting spread into an independent walk moves the kernel's verdict from not
    # cointegrated to cointegrated; bisection finds the mix where it flips, to the last bits,
    # where the deciding statistic sits on its critical value.
    la, reverting = legs(seed, n + 50, beta=0.8, phi=0.9, noise=0.01)
    walk_b, _ = legs(seed + 100, n + 50, level=(6.0, 0.0))

    def mix(alpha):
        return (1.0 - alpha) * walk_b + alpha * reverting

    lo, hi = 0.0, 1.0
    assert verdict_margin(la, mix(lo), step, 10, n) < 0 < verdict_margin(la, mix(hi), step, 10, n)
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if mid in (lo, hi):
            break
        if verdict_margin(la, mix(mid), step, 10, n) < 0:
            lo = mid
        else:
            hi = mid
    abstained = 0
    for alpha in np.concatenate([np.linspace(lo - 1e-12, hi + 1e-12, 41), [lo, hi]]):
        lb = mix(alpha)
        r = cp._johansen_screen(la, lb, step, 10, n)
        _, cointegrated, hedges = kernel(la, lb, step, 10, n, hedges=True)
        assert abs(verdict_margin(la, lb, step, 10, n)) < 1e-6
        assert_verdicts_hold(r, cointegrated, hedges, alpha)
        if not (r["surely_not_cointegrated"] or r["surely_cointegrated"]):
            abstained += 1
    assert abstained > 0, "on the critical value the screen must leave the verdict to the test"
    # Away from it the screen decides.
    assert cp._johansen_screen(la, mix(0.0), step, 10, n)["surely_not_cointegrated"]
    assert cp._johansen_screen(la, mix(1.0), step, 10, n)["surely_cointegrated"]
