"""No entry against a leg without a market.

Cleaning carries a security's last price over a bar it has none of its own (a gap, a halt, a
holiday, the rows after its last bar). The factor keeps which closes are carried beside its
arrays, and the walk enters no pair on a bar where either leg's latest close is one: such an
entry would be a bet on the other leg alone. Positions already held keep their barriers.
"""

import logging
from datetime import time
from itertools import combinations

import numpy as np
import pandas as pd
import pytest

from factors.technical.factor_helpers import (daily_frame, fields, hourly_frame, make_factor, trading_params,
                                              walk_settings)
from support.market_data import FTSE100, SP500_CLEAN, load_ohlcv
from velmora.factors.technical import cointpairs as cp

COSTLESS = dict(market_value_pct_commissions=0.0, bid_ask_spread_pct_slippage=0.0)


def bars_of(frame, name):
    return [frame.columns.get_loc(c) for c in frame.columns if c.startswith(f"{name}_")]


def test_cleaning_keeps_which_closes_are_carried():
    frame = daily_frame(n_days=320, names=("A", "B", "C", "D"))
    frame.iloc[100:105, bars_of(frame, "B")] = np.nan  # a halt
    frame.iloc[150, frame.columns.get_loc("C_close")] = 0.0  # a bad quote: a missing bar
    frame.iloc[160, frame.columns.get_loc("A_open")] = np.nan  # an incomplete bar: a missing bar
    frame.iloc[170, frame.columns.get_loc("A_volume")] = np.nan  # no volume: still a bar
    frame.iloc[300:, bars_of(frame, "D")] = np.nan  # D ends early
    frame = frame.drop(frame.index[200])  # a day without any bar
    f = fields(make_factor(frame))
    assert f["securities_names_list"] == ["A", "B", "C", "D"]

    expected = np.zeros((320, 4), dtype=bool)
    expected[100:105, 1] = True
    expected[150, 2] = True
    expected[160, 0] = True
    expected[200, :] = True
    expected[300:, 3] = True
    np.testing.assert_array_equal(f["carried_bars"], expected)
    assert f["carried_bars"].shape == f["close_matrix_array"].shape

    # Binned bars and trading hours: a bin with any bar of its own is the security's own; the
    # rows the hours filter drops have no flags.
    frame = hourly_frame(n_bars=8000, names=("A", "B", "C"))
    at = frame.index.get_loc(pd.Timestamp("2022-03-01 11:00", tz="UTC"))
    frame.iloc[at, bars_of(frame, "B")] = np.nan
    f = fields(make_factor(frame, resolution=120, trading_hours=[(time(9, 0), time(17, 0))]))
    times = pd.DatetimeIndex(f["datetime_array"])
    assert set(times.hour) == {10, 12, 14, 16}  # bins of 8:00 and 16:00 .. 17:00 kept as the filter keeps them
    carried = f["carried_bars"]
    row = times.get_loc(pd.Timestamp("2022-03-01 10:00"))
    assert not carried[row].any()  # B's 10:00 bar is still in the bin
    frame.iloc[at - 1, bars_of(frame, "B")] = np.nan
    carried = fields(make_factor(frame, resolution=120, trading_hours=[(time(9, 0), time(17, 0))]))["carried_bars"]
    assert carried[:, 1].nonzero()[0].tolist() == [row] and not carried[:, [0, 2]].any()


def walks(factor, w):
    """The native walk over the factor's own closes, with its carried closes and without."""
    f = fields(factor)
    closes = f["close_matrix_array"]
    p = trading_params(w)
    masked = cp._walk(closes, np.log(closes), p, carried=f["carried_bars"], **walk_settings(f))
    free = cp._walk(closes, np.log(closes), p, **walk_settings(f))
    return f, masked, free


def on_carried(entries, carried, pairs):
    return [e for e in entries if carried[e[0] - 1, list(pairs[e[1]])].any()]


def test_a_delisted_leg_gets_no_entry_after_its_end(caplog):
    # BG.L's last bar is 2016-02-12; the history runs a year longer.
    names = ["BG.L", "BP.L", "BLT.L", "AAL.L", "BARC.L", "GSK.L"]
    frame = load_ohlcv(FTSE100, names, tz="Europe/London")
    caplog.set_level(logging.WARNING, logger=" ")
    factor = make_factor(frame, weekdays=True, **COSTLESS)
    ended = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Cleaning carries")]
    assert len(ended) == 1 and "BG.L ends at 2016-02-12" in ended[0]
    assert "No pair of theirs enters a trade after their end" in ended[0]

    f, masked, free = walks(factor, 250)
    carried = f["carried_bars"]
    times = pd.DatetimeIndex(f["datetime_array"])
    end = times.get_loc(pd.Timestamp("2016-02-12"))
    assert carried[end + 1:, 0].all() and not carried[end, 0]
    pairs = list(combinations(range(len(names)), 2))
    # As it was: entries on BG.L's frozen price, unhedged bets on the other leg.
    assert len([e for e in free["entries"] if 0 in pairs[e[1]] and e[0] > end + 1]) >= 10
    assert not on_carried(masked["entries"], carried, pairs)
    assert not [e for e in masked["entries"] if 0 in pairs[e[1]] and e[0] > end + 1]

    # Entries elsewhere are unchanged: every event up to the first bar an entry was refused.
    refused = on_carried(free["entries"], carried, pairs)
    first = min(e[0] for e in refused)
    assert [e for e in masked["entries"] if e[0] < first] == [e for e in free["entries"] if e[0] < first]
    assert [t for t in masked["trades"] if t["exit"] < first] == [t for t in free["trades"] if t["exit"] < first]
    assert len(masked["entries"]) > 50

    # The factor's own walk is the walk over its carried closes.
    np.testing.assert_array_equal(cp._run_walk(factor, trading_params(250)), masked["positions"])
    store = fields(factor)["trade_store"]
    assert len(store) == len(masked["trades"])


def test_a_cut_and_a_halted_leg_trade_only_on_their_own_prices():
    names = ["JPM", "BAC", "XOM", "CVX"]
    whole = load_ohlcv(SP500_CLEAN, names, tz="America/New_York")
    cut = whole.copy()
    cut.loc[cut.index > "2014-12-31", [f"JPM_{x}" for x in ("open", "high", "low", "close", "volume")]] = np.nan
    halt = (cut.index >= "2013-06-03") & (cut.index <= "2013-06-14")
    cut.loc[halt, [f"BAC_{x}" for x in ("open", "high", "low", "close", "volume")]] = np.nan
    w = 250
    f_cut, masked, free = walks(make_factor(cut, weekdays=True, **COSTLESS), w)
    f_whole, whole_walk, _ = walks(make_factor(whole, weekdays=True, **COSTLESS), w)
    carried = f_cut["carried_bars"]
    times = pd.DatetimeIndex(f_cut["datetime_array"]).tz_localize("UTC").tz_convert("America/New_York")
    # Exchange holidays are weekday rows no security has a bar in: carried for all.
    holidays = carried.all(axis=1)
    assert 60 < holidays.sum() < 80 and (f_whole["carried_bars"].all(axis=1) == holidays).all()
    assert carried[times > "2014-12-31", 0].all() and not carried[(times <= "2014-12-31") & ~holidays, 0].any()
    assert carried[(times >= "2013-06-03") & (times <= "2013-06-14"), 1].all()

    cut_end = pd.Timestamp("2014-12-31", tz="America/New_York")
    pairs = list(combinations(range(4), 2))
    assert on_carried(free["entries"], carried, pairs)
    assert not on_carried(masked["entries"], carried, pairs)
    assert not [e for e in masked["entries"] if 0 in pairs[e[1]] and carried[e[0] - 1, 0] and times[e[0] - 1] > cut_end]
    # XOM-CVX never meets a cut or halted price: it trades as on the whole history.
    xom_cvx = pairs.index((2, 3))
    assert [e for e in masked["entries"] if e[1] == xom_cvx] == [e for e in whole_walk["entries"] if e[1] == xom_cvx]
    assert [e for e in masked["entries"] if e[1] == xom_cvx]
    assert [t for t in masked["trades"] if t["pair"] == xom_cvx] == [
        t for t in whole_walk["trades"] if t["pair"] == xom_cvx]
    # Before the halt, every pair trades as on the whole history.
    start = int(times.searchsorted(pd.Timestamp("2013-06-03", tz="America/New_York"))) + 1
    assert [e for e in masked["entries"] if e[0] < start] == [e for e in whole_walk["entries"] if e[0] < start]
    assert [e for e in masked["entries"] if e[0] < start]
