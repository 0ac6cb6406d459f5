"""The factor at the scale of the S&P 500 members: forced trials and parallel searches.

    python bench/scale.py [--data DIR] [--sections forced,search] [--members 60,326]
                          [--windows 60,250,800] [--search-on members|sample]
                          [--search-members 60] [--trials 24] [--jobs 1,2,4]

Reads the daily bars of the S&P 500 members in DIR (default ../shared/data/equities_daily/
sp500_members_2010-2016 beside the repository's top folder): the members holding every one
of the 1,762 trading days 2010-2016 (326 of the 368), the first N of them in name order, their
closes as one factor's universe at daily resolution. Run it after `pip install .`, from a
checkout of the repository.

forced: one queued trial at each window on a fresh study, timed as a one-trial `fit` (study
storage included), each case in a process of its own so that its peak resident memory is its
own. Prints wall and CPU seconds of the trial, the process's peak resident memory (building
the factor included), and pair-bars per second per core: pairs x walked bars over the CPU
seconds.

search: `fit` of --trials trials on a fresh study at each n_jobs, each n_jobs in a process of
its own: a first search starts the worker processes (cold), a second one on a fresh study
reuses them (warm). Prints wall seconds, the speed-up against n_jobs=1, and the CPU seconds of
the searching process and its workers together (the work done, whatever the machine's load). A
parallel search draws each task's parameters from a sampler of its own (seeded by task), a
sequential one from one sampler: their trials' windows, and so their costs, differ. With
--search-on sample it runs on the shipped hourly sample (examples/data) instead.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from search import FORCED
from timing import quiet_stderr

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_DATA = ROOT.parent / "shared" / "data" / "equities_daily" / "sp500_members_2010-2016"
FULL_DAYS = 1762  # trading days 2010-01-04 .. 2016-12-30
STUDY = "PairsTradingSerialCointegrationFactor"



# ---------------------------------------------------------------- data and factors

def complete_members(folder: Path) -> list[Path]:
    """The members' files holding every trading day of the span, in name order."""
    import gzip

    files = sorted(folder.glob("*.csv.gz"))
    if not files:
        raise SystemExit(f"no member files (*.csv.gz) in {folder}: give the folder with --data")
    complete = []
    for path in files:
        with gzip.open(path, "rb") as handle:
            rows = sum(1 for _ in handle) - 1  # the header
        if rows == FULL_DAYS:
            complete.append(path)
    return complete


def load_members(folder: Path, count: int):
    """The first `count` complete members as an OHCLV_dataframe: five columns per member."""
    import pandas as pd

    files = complete_members(folder)
    if count > len(files):
        raise SystemExit(f"{folder} holds {len(files)} complete members, fewer than {count}")
    columns = {}
    for path in files[:count]:
        name = path.name[: -len(".csv.gz")]
        bars = pd.read_csv(path, index_col="Date", parse_dates=True)
        for field in ("Open", "High", "Low", "Close", "Volume"):
            columns[f"{name}_{field.lower()}"] = bars[field].astype("float64")
    frame = pd.DataFrame(columns)
    frame.index = frame.index.tz_localize("UTC")  # the factor takes zone-aware bar times
    frame.index.name = "datetime"
    return frame


def load_sample():
    sys.path.insert(0, str(ROOT / "examples"))
    from research_run import load_sample as sample

    return sample()


def member_factor(frame):
    from velmora.factors.technical.cointpairs import PairsTradingSerialCointegrationFactor

    return PairsTradingSerialCointegrationFactor("sp500", frame, 1440, [], True)


def sample_factor(frame):
    from velmora.factors.technical.cointpairs import PairsTradingSerialCointegrationFactor

    return PairsTradingSerialCointegrationFactor("crypto", frame, 60, [], False)


def study_file(factor) -> str:
    from velmora.factors.technical import cointpairs

    fields = cointpairs._factor_fields(factor)
    return (f"{fields['universe_name']}_{fields['resolution_in_mins']}_{fields['objective']}_0.9_"
            f"{STUDY}.db")


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def peak_resident_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kilobytes on Linux


# ---------------------------------------------------------------- cases (each in a child process)

def forced_case(case: dict) -> dict:
    """One queued trial at case["window"] on case["members"] members."""
    import optuna

    from velmora.factors.technical import cointpairs

    frame = load_members(Path(case["data"]), case["members"])
    factor = member_factor(frame)
    fields = cointpairs._factor_fields(factor)
    rows = fields["number_of_rows"]
    securities = len(fields["securities_names_list"])
    name = study_file(factor)
    study = optuna.create_study(study_name=STUDY, direction="maximize", storage="sqlite:///" + name)
    study.enqueue_trial(dict(FORCED, size_of_rolling_windows=case["window"]))
    del study
    wall, cpu = time.perf_counter(), cpu_seconds()
    try:
        factor.fit(n_trials_to_estimate_params=1, n_jobs=1)
        state = "complete"
    except Exception:  # a trial that fails (bankrupt, say) costs its walk all the same
        state = "failed"
    wall, cpu = time.perf_counter() - wall, cpu_seconds() - cpu
    pairs = securities * (securities - 1) // 2
    return {"rows": rows, "pairs": pairs, "wall": wall, "cpu": cpu, "peak": peak_resident_bytes(),
            "pair_bars": pairs * max(rows - case["window"], 0), "state": state}


def search_case(case: dict) -> dict:
    """Two searches of case["trials"] trials at case["jobs"]: cold workers, then warm ones."""
    if case["on"] == "sample":
        factor = sample_factor(load_sample())
    else:
        factor = member_factor(load_members(Path(case["data"]), case["members"]))
    walls, cpus = [], []
    for _ in range(2):
        factor.erase_fit_memory()
        start, before = time.perf_counter(), cpu_of_process_tree()
        factor.fit(n_trials_to_estimate_params=case["trials"], n_jobs=case["jobs"])
        walls.append(time.perf_counter() - start)
        after = cpu_of_process_tree()
        cpus.append(sum(seconds - before.get(pid, 0.0) for pid, seconds in after.items()))
    return {"cold": walls[0], "warm": walls[1], "cold_cpu": cpus[0], "warm_cpu": cpus[1]}


def cpu_of_process_tree() -> dict:
    """CPU seconds so far of this process and of each of its worker processes, by process id
    (read from /proc, so that the figures do not depend on what the search imports)."""
    tick = os.sysconf("SC_CLK_TCK")
    stats = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
            # after the name: state, ppid, ..., utime and stime are fields 14 and 15 of stat
            stats[int(entry)] = (int(fields[1]), (int(fields[11]) + int(fields[12])) / tick)
    tree, seconds = {os.getpid()}, {}
    grew = True
    while grew:
        grew = False
        for pid, (parent, _) in stats.items():
            if parent in tree and pid not in tree:
                tree.add(pid)
                grew = True
    for pid in tree:
        if pid in stats:
            seconds[pid] = stats[pid][1]
    return seconds


CASES = {"forced": forced_case, "search": search_case}


def run_case_here(case: dict) -> None:
    import logging

    logging.getLogger(" ").setLevel(logging.WARNING)  # one line per trial would drown the table
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)  # the study files land here
        with quiet_stderr():
            result = CASES[case["kind"]](case)
        os.chdir(ROOT)
    print(json.dumps(result))


def run_case(case: dict) -> dict:
    """One case in a fresh Python process: its own peak memory, its own worker processes."""
    done = subprocess.run([sys.executable, __file__, "--case", json.dumps(case)], check=True,
                          stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- sections

def forced_section(args) -> None:
    print(f"forced trials, one queued trial per process (daily bars of {args.data.name})")
    print(f"{'members':>7} {'pairs':>6} {'window':>6} {'wall s':>8} {'CPU s':>8} {'CPU/wall':>8} "
          f"{'peak GB':>8} {'pair-bars/s/core':>17}  trial")
    for members in args.members:
        for window in args.windows:
            r = run_case({"kind": "forced", "data": str(args.data), "members": members, "window": window})
            rate = r["pair_bars"] / r["cpu"] if r["cpu"] > 0 else float("nan")
            print(f"{members:>7} {r['pairs']:>6} {window:>6} {r['wall']:>8.2f} {r['cpu']:>8.2f} "
                  f"{r['cpu'] / r['wall']:>8.2f} {r['peak'] / 1e9:>8.2f} {rate / 1e6:>15.2f} M  {r['state']}",
                  flush=True)


def search_section(args) -> None:
    where = "the shipped hourly sample" if args.search_on == "sample" else (
        f"{args.search_members} members' daily bars")
    print(f"searches of {args.trials} trials on {where}, on {os.cpu_count()} cores "
          f"(load average {os.getloadavg()[0]:.1f} at the start)")
    print(f"{'':>6} {'cold workers':^28} {'warm workers':^28}")
    print(f"{'n_jobs':>6} {'wall s':>8} {'x n_jobs=1':>10} {'CPU s':>8} {'wall s':>8} {'x n_jobs=1':>10} {'CPU s':>8}")
    base = None
    for jobs in args.jobs:
        r = run_case({"kind": "search", "on": args.search_on, "data": str(args.data),
                      "members": args.search_members, "trials": args.trials, "jobs": jobs})
        base = base or r
        print(f"{jobs:>6} {r['cold']:>8.2f} {base['cold'] / r['cold']:>10.2f} {r['cold_cpu']:>8.2f} "
              f"{r['warm']:>8.2f} {base['warm'] / r['warm']:>10.2f} {r['warm_cpu']:>8.2f}", flush=True)


SECTIONS = {"forced": forced_section, "search": search_section}


def numbers(text: str) -> list[int]:
    return [int(part) for part in text.split(",") if part]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", help=argparse.SUPPRESS)  # one case, in a child process
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA, help="folder of the members' <TICKER>.csv.gz")
    parser.add_argument("--sections", default="forced,search", help="forced, search or both (default)")
    parser.add_argument("--members", type=numbers, default=[60, 326], help="universes of the forced trials")
    parser.add_argument("--windows", type=numbers, default=[60, 250, 800], help="windows of the forced trials")
    parser.add_argument("--search-on", choices=["members", "sample"], default="members")
    parser.add_argument("--search-members", type=int, default=60, help="the search's universe (default 60)")
    parser.add_argument("--trials", type=int, default=24, help="trials per search (default 24)")
    parser.add_argument("--jobs", type=numbers, default=[1, 2, 4], help="n_jobs of the searches (default 1,2,4)")
    args = parser.parse_args()
    if args.case is not None:
        run_case_here(json.loads(args.case))
        return
    args.data = args.data.resolve()
    for name in args.sections.split(","):
        if name not in SECTIONS:
            raise SystemExit(f"unknown section {name!r}: choose among {', '.join(SECTIONS)}")
    for name in args.sections.split(","):
        SECTIONS[name](args)
        print()


if __name__ == "__main__":
    main()
