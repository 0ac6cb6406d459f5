"""Timing shared by the benchmark scripts (they import it as a sibling module)."""

from __future__ import annotations

import contextlib
import os
import sys
import time


def best_of(fn, repeats):
    """(fastest of `repeats` wall-clock runs of fn() in seconds, the last run's result)."""
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


@contextlib.contextmanager
def quiet_stderr():
    """Worker processes log every trial at INFO on the stderr they inherit, whatever this
    process's logger level: point that descriptor at /dev/null while the searches run."""
    sys.stderr.flush()
    saved = os.dup(2)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 2)
    try:
        yield
    finally:
        sys.stderr.flush()
        os.dup2(saved, 2)
        os.close(saved)
