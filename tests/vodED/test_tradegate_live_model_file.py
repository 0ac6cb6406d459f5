"""A live factor's model file as another process may leave it, with models the library wrote:
a name that leads to a device, a FIFO or a file too large is never read past its bound (no
hang), a model for other features is refused at load, and a file that comes back with the
bytes of the model held keeps the verdicts judged with it. (Factors sharing one classifier:
test_factor_live_model.py.)"""

import contextlib
import io
import json
import os
import subprocess

import numpy as np
import optuna
import pandas as pd
import pytest
import yfinance

from support.interrupts import child
from support.market_data import load_ohlcv
from support.trades import CHEAP, FACTOR_PARAMS
from velmora.factors.technical import cointpairs
from velmora.vodED.signalsmith import Signalsmith
from velmora.vodED.tradegate import OptimalEntryClassifier

Factor = cointpairs.PairsTradingSerialCointegrationFactor
OBJECTIVE = "latest_cumprod_returns"
BASE_NAME = f"crypto_1440_{OBJECTIVE}_0.9_PairsTradingSerialCointegrationFactor"
FACTOR_STUDY = "PairsTradingSerialCointegrationFactor"
CLASSIFIER_STUDY = FACTOR_STUDY + "_OptimalEntryClassifier"
MODEL_FILE = f"../vodED/saved_models/{CLASSIFIER_STUDY}.pkl"
NAMES = ["BTCUSDT", "ETHUSDT", "LTCUSDT", "XRPUSDT"]
N_LIVE = 10
STEP = 10**9  # a tolerance that steps the new windows


class RenamedSignalsmith(Signalsmith):
    """A nightly job's generator trying new features: the same values under other names."""

    def generate_features_for_pair_spreads(self, *args, **kwargs):
        return {"new_" + key: value for key, value in super().generate_features_for_pair_spreads(*args, **kwargs).items()}


@pytest.fixture(autouse=True)
def _no_benchmark_download(monkeypatch):
    monkeypatch.setattr(yfinance, "download", lambda *args, **kwargs: pd.DataFrame())


@pytest.fixture(scope="module")
def frame():
    return load_ohlcv("binance_spot_1d_2017-2026", NAMES, start="2020-06-01", end="2021-09-30")


def make_factor(frame, tradegate, signalsmith=None):
    return Factor("crypto", frame, 1440, [], False, vodED_signalsmith=signalsmith or Signalsmith(),
                  vodED_tradegate=tradegate, objective=OBJECTIVE, market_value_pct_commissions=0.0,
                  bid_ask_spread_pct_slippage=0.0)


@pytest.fixture(scope="module")
def models(frame, tmp_path_factory):
    """Model files the library wrote, by name, and the factor's study they were trained from."""
    made = {}
    yfinance_download = yfinance.download
    yfinance.download = lambda *args, **kwargs: pd.DataFrame()
    try:
        for name, classifier_params, signalsmith in [
                ("first", CHEAP, Signalsmith()),
                ("renamed", CHEAP, RenamedSignalsmith())]:
            root = tmp_path_factory.mktemp(name)
            (root / "cwd").mkdir()
            with contextlib.chdir(root / "cwd"):
                optuna.create_study(study_name=FACTOR_STUDY, storage=f"sqlite:///{BASE_NAME}.db",
                                    direction="maximize").enqueue_trial(FACTOR_PARAMS)
                optuna.create_study(study_name=CLASSIFIER_STUDY,
                                    storage=f"sqlite:///{BASE_NAME}_OptimalEntryClassifier.db",
                                    direction="maximize").enqueue_trial(classifier_params)
                with contextlib.redirect_stdout(io.StringIO()):
                    make_factor(frame.iloc[:-N_LIVE], OptimalEntryClassifier(), signalsmith).fit(1, fit_vodED=True)
                made[name] = (root / "vodED" / "saved_models" / f"{CLASSIFIER_STUDY}.pkl").read_bytes()
                made["study"] = (root / "cwd" / f"{BASE_NAME}.db").read_bytes()
    finally:
        yfinance.download = yfinance_download
    return made


@pytest.fixture
def live(workdir, models):
    """The working directory holding the factor's study and the first model."""
    (workdir / "cwd" / f"{BASE_NAME}.db").write_bytes(models["study"])
    (workdir / "vodED" / "saved_models").mkdir(parents=True)
    put_model(models["first"])
    return workdir


def put_model(data):
    """Written as the library writes it: beside it, then renamed over it."""
    with open(MODEL_FILE + ".tmp", "wb") as file:
        file.write(data)
    os.replace(MODEL_FILE + ".tmp", MODEL_FILE)


def remove_model():
    if os.path.lexists(MODEL_FILE):
        os.unlink(MODEL_FILE)


def model_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith("MODEL FILE")]


def predict(factor, tolerance=STEP):
    """The weights and the prediction lines the classifier printed meanwhile."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        weights = factor.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=tolerance)
    return weights, [line for line in printed.getvalue().splitlines() if "| PREDICTION:" in line]


# In a child process: a hang there fails the test instead of holding the suite (as found, the
# watch hashed /dev/zero without a look at Ctrl-C, and a FIFO's open waited for a writer).
NO_REGULAR_FILE = """
import json, logging, os, sys
import numpy as np, pandas as pd, yfinance
yfinance.download = lambda *args, **kwargs: pd.DataFrame()
from support.market_data import load_ohlcv
from velmora.factors.technical import cointpairs
from velmora.vodED.signalsmith import Signalsmith
from velmora.vodED.tradegate import OptimalEntryClassifier

lines = []
class Kept(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())
logging.getLogger(" ").addHandler(Kept())
frame = load_ohlcv("binance_spot_1d_2017-2026", %(names)r, start="2020-06-01", end="2021-09-30")
factor = cointpairs.PairsTradingSerialCointegrationFactor(
    "crypto", frame, 1440, [], False, vodED_signalsmith=Signalsmith(), vodED_tradegate=OptimalEntryClassifier(),
    objective=%(objective)r, market_value_pct_commissions=0.0, bid_ask_spread_pct_slippage=0.0)
held = factor.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=10**9)
os.unlink(%(model)r)
plant = sys.argv[1]
if plant == "link":
    os.symlink("/dev/zero", %(model)r)
elif plant == "fifo":
    os.mkfifo(%(model)r)
else:
    with open(%(model)r, "wb") as file:  # sparse: its size, without its bytes
        file.truncate((1 << 30) + 1)
for _ in range(2):
    assert np.array_equal(factor.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=10**9), held)
assert cointpairs._factor_fields(factor)["vodED_ready"] is True
print("MODEL LINES " + json.dumps([line for line in lines if line.startswith("MODEL FILE")]))
""" % dict(names=NAMES, objective=OBJECTIVE, model=MODEL_FILE)


@pytest.mark.skipif(not os.path.exists("/dev/zero") or not hasattr(os, "mkfifo"), reason="needs /dev/zero, FIFOs")
@pytest.mark.parametrize("plant, said", [
    ("link", "it is a device, not a regular file, and is not read"),
    ("fifo", "it is a FIFO, not a regular file, and is not read"),
    ("large", "it holds more than the 1073741824 bytes a model file may hold, and is not read")])
def test_a_model_file_that_is_no_regular_file_or_too_large_keeps_the_model_held(live, plant, said):
    log = live / "child.log"
    with child(NO_REGULAR_FILE.replace("sys.argv[1]", repr(plant)), live / "cwd", log) as process:
        try:
            process.wait(timeout=240)
        except subprocess.TimeoutExpired:
            pytest.fail("predict hangs on the model file: " + log.read_text()[-2000:])
    output = log.read_text()
    assert process.returncode == 0, output[-3000:]
    reported = json.loads(output.split("MODEL LINES ", 1)[1].splitlines()[0])
    assert reported == [f"MODEL FILE {MODEL_FILE} CANNOT BE LOADED ({said}): TRADING ON WITH THE MODEL HELD | "
                        "PAIRS TRADING SERIAL COINTEGRATION FACTOR 1440"]


def live_bars(frame):
    return [frame.iloc[[len(frame) - N_LIVE + i]] for i in range(N_LIVE)]


def test_a_model_for_other_features_is_refused_at_load(live, frame, models, caplog):
    # As found: loaded ("LOADED: RERUNNING..."), then every predict raised scikit-learn's "The
    # feature names should match those that were passed during fit", and the model held was lost.
    held = make_factor(frame.iloc[:-N_LIVE], OptimalEntryClassifier())
    expected = []
    for bar in live_bars(frame):
        held.update(bar)
        expected.append(predict(held, tolerance=0)[0])
    factor = make_factor(frame.iloc[:-N_LIVE], OptimalEntryClassifier())
    predict(factor)
    put_model(models["renamed"])
    caplog.clear()
    for bar, weights in zip(live_bars(frame), expected):
        factor.update(bar)
        np.testing.assert_array_equal(predict(factor, tolerance=0)[0], weights)
    lines = model_lines(caplog)
    assert len(lines) == 1 and lines[0].startswith(f"MODEL FILE {MODEL_FILE} CANNOT BE LOADED (UnpicklingError: "
                                                   f"Refusing to load the model file {MODEL_FILE}: its stages take "
                                                   "the feature 'new_"), lines
    assert "where the factor's feature generator gives '" in lines[0]
    assert lines[0].endswith("TRADING ON WITH THE MODEL HELD | PAIRS TRADING SERIAL COINTEGRATION FACTOR 1440")

    # A factor whose generator names its features otherwise refuses the model it finds at once.
    put_model(models["first"])
    with pytest.raises(Exception, match="its stages take the feature '"):
        make_factor(frame, OptimalEntryClassifier(), RenamedSignalsmith())


def test_a_model_file_back_with_the_same_bytes_keeps_its_verdicts(live, frame, models, caplog):
    # As found: reloaded, and every entry of the history judged again.
    factor = make_factor(frame, OptimalEntryClassifier())
    held, judged = predict(factor, tolerance=0)
    assert judged
    remove_model()
    assert np.array_equal(predict(factor, tolerance=0)[0], held)
    put_model(models["first"])
    caplog.clear()
    weights, judged = predict(factor, tolerance=0)
    np.testing.assert_array_equal(weights, held)
    assert judged == []
    assert model_lines(caplog) == []
