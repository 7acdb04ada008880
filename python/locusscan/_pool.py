"""Scanning the chunks of a plan in a pool of local processes.

Each worker receives the plan (and, when it can read them itself, the genotype source) once, then
runs :func:`locusscan._plan._scan_chunk` on the chunks it is given; results come back in chunk
order, so a pooled scan returns the same table as a serial one.
"""

from __future__ import annotations

import contextlib
import multiprocessing
import os
import signal
import sys
import warnings
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from typing import Any

import numpy as np
import pandas as pd

from ._lifeline import bind_to_parent
from ._plan import (
    ArraySource,
    GenotypeSource,
    ScanPlan,
    _read_chunk,
    _scan_chunk,
    _take_read_notes,
)

__all__ = ["run_pool"]

_worker_state: dict[str, Any] = {}


def _init_worker(parent_pid: int, plan: ScanPlan, source: GenotypeSource | None) -> None:
    # A worker ends with its parent, however the parent ends (see _lifeline). Ctrl-C reaches
    # every process of the terminal's process group: the parent handles it and ends the pool, so
    # the workers ignore it rather than each printing a traceback.
    bind_to_parent(parent_pid)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _worker_state["plan"] = plan
    _worker_state["source"] = source


def _worker_task(
    start: int, stop: int, ids: list[str] | None, chunk: np.ndarray | None
) -> pd.DataFrame:
    if chunk is None:
        source = _worker_state["source"]
        part = _scan_chunk(_worker_state["plan"], _read_chunk(source, start, stop), start, ids)
        part.attrs["read_notes"] = _take_read_notes(source)  # e.g. a VCF's values from GT
        return part
    return _scan_chunk(_worker_state["plan"], chunk, start, ids)


def _pool_context() -> multiprocessing.context.BaseContext:
    """``fork`` on Linux, ``spawn`` elsewhere.

    Forked workers share the parent's genotypes copy-on-write and start at once; they also do not
    re-run the user's main script, so ``workers > 1`` needs no ``if __name__ == "__main__"``
    guard on Linux (it does on macOS and Windows, where forking is unsafe or unavailable).
    """
    if sys.platform.startswith("linux"):
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context("spawn")


def run_pool(
    plan: ScanPlan,
    source: GenotypeSource,
    ids: list[str] | None,
    bounds: list[tuple[int, int]],
    workers: int,
    bar: Any,
) -> list[pd.DataFrame]:
    """Scan the chunks in a pool of processes; results come back in chunk order.

    Workers read their chunks from their copy of the source, except that with ``spawn`` an
    in-memory source is read here and each chunk shipped with its task (a spawned worker would
    otherwise receive a copy of the whole matrix). A source that says it is not ``fork_safe``
    (a dask array, whose reads run on the threads of Dask's scheduler: a forked child inherits
    its queue but not its threads, and waits forever) is always read here, and the workers are
    spawned. At most two tasks per worker are in flight, bounding memory.
    """
    fork_safe = bool(getattr(source, "fork_safe", True))
    context = _pool_context() if fork_safe else multiprocessing.get_context("spawn")
    in_memory = isinstance(source, ArraySource) or not fork_safe
    ship_chunks = in_memory and context.get_start_method() != "fork"
    results: dict[int, pd.DataFrame] = {}
    pending: dict[Future, int] = {}
    with warnings.catch_warnings():
        # Python >= 3.12 warns about forking a process that runs threads (numpy's BLAS pool, a
        # progress bar's monitor). The workers only run locusscan code, which takes no lock
        # another thread could hold at the fork.
        warnings.filterwarnings("ignore", message=r".*fork\(\)", category=DeprecationWarning)
        with ProcessPoolExecutor(
            max_workers=min(workers, len(bounds)),
            mp_context=context,
            initializer=_init_worker,
            initargs=(os.getpid(), plan, None if ship_chunks else source),
        ) as pool:
            try:
                _feed_pool(pool, source, ids, bounds, workers, ship_chunks, pending, results, bar)
            except BrokenProcessPool:
                _stop_workers(pool)
                raise RuntimeError(
                    "a worker process died before finishing its chunk (the system ends processes "
                    "that run out of memory); use fewer workers or a smaller chunk_size"
                ) from None
            except BaseException:
                # e.g. Ctrl-C or a failed chunk: the other chunks' work is lost anyway, so end
                # the workers now instead of waiting for the chunks they are running.
                _stop_workers(pool)
                raise
    return [results[i] for i in range(len(bounds))]


def _stop_workers(pool: ProcessPoolExecutor) -> None:
    """Kill the workers of a pool being abandoned.

    The pool's own thread then fails the chunks still pending (nobody waits for them). They are
    not cancelled first: the pool would then try to fail a cancelled chunk, an error of its own.
    """
    processes = list((getattr(pool, "_processes", None) or {}).values())
    for process in processes:
        with contextlib.suppress(Exception):
            process.kill()
    for process in processes:
        with contextlib.suppress(Exception):
            process.join(5)


def _feed_pool(
    pool: ProcessPoolExecutor,
    source: GenotypeSource,
    ids: list[str] | None,
    bounds: list[tuple[int, int]],
    workers: int,
    ship_chunks: bool,
    pending: dict[Future, int],
    results: dict[int, pd.DataFrame],
    bar: Any,
) -> None:
    """Keep at most two tasks per worker in flight until every chunk has a result."""
    todo = iter(enumerate(bounds))
    exhausted = False
    while pending or not exhausted:
        while not exhausted and len(pending) < 2 * workers:
            item = next(todo, None)
            if item is None:
                exhausted = True
                break
            i, (start, stop) = item
            chunk = _read_chunk(source, start, stop) if ship_chunks else None
            chunk_ids = None if ids is None else ids[start:stop]
            pending[pool.submit(_worker_task, start, stop, chunk_ids, chunk)] = i
        done, _ = wait(pending, return_when=FIRST_COMPLETED)
        for future in done:
            i = pending.pop(future)
            results[i] = future.result()
            bar.update(bounds[i][1] - bounds[i][0])
