"""What a model file remembers of the trades it learned from: the record the final fit saves,
files written before it, records the loader refuses, and the factor's warning when a model
learned outcomes inside the test part the factor judges with it."""

import logging
import pickle

import numpy as np
import optuna
import pandas as pd
import pytest
import yfinance

from factors.technical.factor_helpers import Factor, fields, search_distributions, set_mangled, trading_params
from support.market_data import load_ohlcv
from support.trades import CHEAP, make_trades
from velmora.vodED.signalsmith import Signalsmith
from velmora.vodED.tradegate import OptimalEntryClassifier

LOAD = "__check_and_load_optimal_entry_classifier"
SUFFIX = "_OptimalEntryClassifier"
OBJECTIVE = "latest_cumprod_returns"
FACTOR_STUDY = "PairsTradingSerialCointegrationFactor"
MODEL_FILE = f"../vodED/saved_models/{FACTOR_STUDY}{SUFFIX}.pkl"
WINDOW = 40


def model_path(workdir, factor_name="F"):
    return workdir / "vodED" / "saved_models" / f"{factor_name}{SUFFIX}.pkl"


def fit_model(factor_name="F", trades=None, **kwargs):
    """The final fit alone of a best trial holding CHEAP: writes the model file."""
    study = optuna.create_study(study_name=factor_name + SUFFIX, storage=f"sqlite:///S{SUFFIX}.db",
                                direction="maximize", load_if_exists=True)
    study.add_trial(optuna.trial.create_trial(
        params=CHEAP, value=0.99,
        distributions={key: optuna.distributions.CategoricalDistribution([value]) for key, value in CHEAP.items()}))
    OptimalEntryClassifier().fit(**(trades or make_trades()), n_splits=4, n_test_splits=2,
                                 factor_name=factor_name, storage_name="S", n_trials_to_estimate_params=0,
                                 **kwargs)


def read(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def write(path, model):
    with open(path, "wb") as f:
        pickle.dump(model, f)


def test_the_final_fit_records_its_trades_span_and_the_split_and_the_load_gives_them_back(workdir):
    trades = make_trades()
    first_test = pd.Timestamp("2021-01-09 03:00", tz="UTC")
    fit_model(trades=trades, training_split={"train_split_ratio": 0.5, "first_test_time": first_test})
    span = read(model_path(workdir))["training_span"]
    assert span == {"first_entry": trades["train_time_of_entry_series"].min().isoformat(),
                    "last_exit": trades["train_time_of_exit_series"].max().isoformat(),
                    "train_split_ratio": 0.5, "first_test_time": first_test.isoformat()}
    classifier = OptimalEntryClassifier()
    assert classifier.training_span is None
    assert getattr(classifier, LOAD)(factor_name="F") is True
    assert classifier.training_span == span

    # Fitted without a split (a caller of its own): the span alone.
    fit_model(factor_name="G", trades=trades)
    assert read(model_path(workdir, "G"))["training_span"] == span | {"train_split_ratio": None,
                                                                      "first_test_time": None}


@pytest.mark.parametrize("split, error, text", [
    ({"train_split_ratio": 1.5, "first_test_time": None}, ValueError,
     "would not load: training_span's train_split_ratio 1.5 is not a number in \\[0, 1\\]"),
    ({"train_split_ratio": "0.5", "first_test_time": None}, TypeError, "training_split must be None or a dict"),
    ({"train_split_ratio": 0.5}, TypeError, "training_split must be None or a dict"),
    ([0.5, None], TypeError, "training_split must be None or a dict"),
])
def test_a_split_that_would_write_a_file_the_loader_refuses_is_refused_before_the_study(workdir, split, error,
                                                                                       text):
    with pytest.raises(error, match=text):
        OptimalEntryClassifier().fit(**make_trades(), n_splits=4, n_test_splits=2, factor_name="F",
                                     storage_name="S", training_split=split)
    assert not (workdir / "cwd" / f"S{SUFFIX}.db").exists() and not model_path(workdir).exists()


def test_a_model_file_without_the_record_loads_as_before(workdir):
    fit_model()
    model = read(model_path(workdir))
    old = {key: value for key, value in model.items() if key != "training_span"}
    write(model_path(workdir, "OLD"), old)
    classifier = OptimalEntryClassifier()
    assert getattr(classifier, LOAD)(factor_name="F") is True
    assert classifier.training_span is not None
    # The old file's stages replace the held ones, and with them the record of the held model.
    assert getattr(classifier, LOAD)(factor_name="OLD") is True
    assert classifier.training_span is None
    X = make_trades()["X_train_df"].iloc[:1]
    assert classifier.predict(X) == OptimalEntryClassifier.predict(classifier, X)


SPAN = {"first_entry": "2021-01-01T00:00:00+00:00", "last_exit": "2021-01-05T00:00:00+00:00",
        "train_split_ratio": 0.9, "first_test_time": "2021-02-01T00:00:00+00:00"}


@pytest.mark.parametrize("record, refusal", [
    (["2021-01-01", "2021-01-05"], "its training_span is not a dictionary"),
    ({k: v for k, v in SPAN.items() if k != "last_exit"}, "its training_span has no 'last_exit'"),
    (SPAN | {"source": "elsewhere"}, "holds other fields"),
    (SPAN | {"first_entry": "now"}, "first_entry 'now' is not an ISO time"),
    (SPAN | {"last_exit": "2021-13-45T00:00:00"}, "last_exit .* is not an ISO time"),
    (SPAN | {"last_exit": 1609459200.0}, "last_exit 1609459200.0 is not an ISO time"),
    (SPAN | {"first_entry": "2021-01-06T00:00:00+00:00"}, "first_entry .* follows its last_exit"),
    (SPAN | {"first_entry": "2021-01-01T00:00:00"}, "not times of one kind"),
    (SPAN | {"train_split_ratio": 1.5}, "train_split_ratio 1.5 is not a number in \\[0, 1\\]"),
    (SPAN | {"train_split_ratio": float("nan")}, "train_split_ratio nan is not a number"),
    (SPAN | {"train_split_ratio": "0.5"}, "train_split_ratio '0.5' is not a number"),
    (SPAN | {"first_test_time": "tomorrow"}, "first_test_time 'tomorrow' is not an ISO time"),
    (SPAN | {"first_entry": "2" * 4000}, "first_entry .* is not an ISO time"),
])
def test_a_malformed_record_is_refused_and_the_held_model_stays(workdir, record, refusal):
    fit_model()
    model = read(model_path(workdir))
    held = model["training_span"]
    write(model_path(workdir, "BAD"), model | {"training_span": record})
    classifier = OptimalEntryClassifier()
    getattr(classifier, LOAD)(factor_name="F")
    generation = classifier._model_generation
    with pytest.raises(pickle.UnpicklingError, match=f"model file ../vodED/saved_models/BAD{SUFFIX}.pkl: .*{refusal}"):
        getattr(classifier, LOAD)(factor_name="BAD")
    assert classifier._model_generation == generation
    assert classifier.training_span == held


# ---------------------------------------------------------------- the factor's warning

@pytest.fixture(scope="module")
def crypto_daily():
    return load_ohlcv("binance_spot_1d_2017-2026", ["BTCUSDT", "ETHUSDT", "LTCUSDT", "XRPUSDT"],
                      start="2020-06-01", end="2021-09-30")


@pytest.fixture(autouse=True)
def _no_benchmark_download(monkeypatch):
    monkeypatch.setattr(yfinance, "download", lambda *args, **kwargs: pd.DataFrame())


class SpanTradegate:
    """A model that takes every entry and remembers the span it was given."""

    def __init__(self, training_span):
        self.training_span = training_span

    def predict(self, X):
        return 1


set_mangled(SpanTradegate, LOAD, lambda self, factor_name="", feature_names=None: True)


class AnySignalsmith:
    def generate_features_for_pair_spreads(self, pair_of_security, pair_hedge_ratios, data_column_names_array,
                                           rolling_window_matrix_array):
        return {"f": np.float64(1.0)}


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records
            if r.levelno == logging.WARNING and r.getMessage().startswith("MODEL FILE")]


def factor_with(frame, tradegate, signalsmith, ratio):
    return Factor("crypto", frame, 1440, [], False, vodED_signalsmith=signalsmith, vodED_tradegate=tradegate,
                  objective=OBJECTIVE, market_value_pct_commissions=0.0, bid_ask_spread_pct_slippage=0.0,
                  train_split_ratio=ratio)


def plant_best(params):
    # The study file's name holds "0.9" whatever the factor's split.
    study = optuna.create_study(study_name=FACTOR_STUDY,
                                storage=f"sqlite:///crypto_1440_{OBJECTIVE}_0.9_{FACTOR_STUDY}.db",
                                direction="maximize", load_if_exists=True)
    study.add_trial(optuna.trial.create_trial(params=params, distributions=search_distributions(WINDOW), value=1.0))


@pytest.mark.parametrize("reach", [None, -1, 0, 5])
def test_a_model_that_learned_inside_the_test_part_is_named_once(crypto_daily, workdir, caplog, reach):
    """reach: the model's last exit, in bars from the first test bar (None: no record)."""
    params = trading_params(WINDOW)
    plant_best(params)
    tradegate = SpanTradegate(None)
    factor = factor_with(crypto_daily, tradegate, AnySignalsmith(), 0.5)
    times = pd.DatetimeIndex(fields(factor)["datetime_array"])
    rows = len(times)
    first_test = WINDOW + int((rows - WINDOW) * 0.5)
    if reach is not None:
        tradegate.training_span = {"first_entry": times[0].isoformat(),
                                   "last_exit": times[first_test + reach].isoformat(),
                                   "train_split_ratio": 0.9, "first_test_time": times[-10].isoformat()}
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        factor.get_full_backtest_results()
    said = warnings_of(caplog)
    if reach is None or reach < 0:
        assert said == []
        return
    assert said == [
        f"MODEL FILE {MODEL_FILE} LEARNED FROM TRADES ENTERED FROM {times[0].isoformat()} TO EXITS UP TO "
        f"{times[first_test + reach].isoformat()}, PAST THE START OF THIS RUN'S TEST PART AT "
        f"{times[first_test].isoformat()}: {reach + 1} OF ITS {rows - first_test} TEST BARS LIE WITHIN WHAT THE "
        "MODEL LEARNED, SO ITS VETOES THERE ARE NOT OUT OF SAMPLE (THE MODEL CAME FROM train_split_ratio 0.9, "
        "THIS FACTOR SPLITS AT train_split_ratio 0.5) | PAIRS TRADING SERIAL COINTEGRATION FACTOR 1440"]


def test_a_factor_of_an_earlier_split_is_told_that_the_shared_model_file_learned_its_test_part(
        crypto_daily, workdir, caplog):
    """The reproduction: one model file per factor name, written by a fit at 0.9 and loaded
    by a factor that splits at 0.5."""
    params = trading_params(WINDOW)
    plant_best(params)
    optuna.create_study(study_name=FACTOR_STUDY + SUFFIX,
                        storage=f"sqlite:///crypto_1440_{OBJECTIVE}_0.9_{FACTOR_STUDY}{SUFFIX}.db",
                        direction="maximize").enqueue_trial(CHEAP)
    trainer = factor_with(crypto_daily, OptimalEntryClassifier(), Signalsmith(), 0.9)
    trainer.fit(1, fit_vodED=True)
    times = pd.DatetimeIndex(fields(trainer)["datetime_array"])
    first_test = WINDOW + int((len(times) - WINDOW) * 0.9)
    span = read(workdir / "vodED" / "saved_models" / f"{FACTOR_STUDY}{SUFFIX}.pkl")["training_span"]
    assert span["train_split_ratio"] == 0.9
    assert span["first_test_time"] == times[first_test].isoformat()
    assert pd.Timestamp(span["first_entry"]) >= times[WINDOW]
    assert pd.Timestamp(span["last_exit"]) < times[first_test]

    caplog.clear()
    with caplog.at_level(logging.WARNING):
        factor_with(crypto_daily, OptimalEntryClassifier(), Signalsmith(), 0.9).get_full_backtest_results()
    assert warnings_of(caplog) == []
    with caplog.at_level(logging.WARNING):
        factor_with(crypto_daily, OptimalEntryClassifier(), Signalsmith(), 0.5).get_full_backtest_results()
    said = warnings_of(caplog)
    assert len(said) == 1 and f"UP TO {span['last_exit']}, PAST THE START OF THIS RUN'S TEST PART" in said[0]
    assert "THE MODEL CAME FROM train_split_ratio 0.9, THIS FACTOR SPLITS AT train_split_ratio 0.5" in said[0]
