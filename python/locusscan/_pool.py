"""Scanning the chunks of a plan in a pool of local processes.

Each worker receives the plan (and, when it can read them itself, the genotype source) once, then
runs :func:`locusscan._plan.scan_chunk` on the chunks it is given; results come back in chunk
order, so a pooled scan returns the same table as a serial one.

The pool is small and owned here rather than borrowed from :mod:`concurrent.futures`, because of
how it must end. Each worker talks to this process over its own pipe and is given one chunk at a
time, so it only writes while this process is ready to read. A scan that ends early (Ctrl-C, a
failed chunk, a dead worker) kills the workers and closes the pipes: nothing ever waits for a
message again, not even one a killed worker had half written. Every other wait has a timeout.
"""

from __future__ import annotations

import contextlib
import multiprocessing
import os
import pickle
import signal
import sys
import time
import warnings
from collections import deque
from multiprocessing.connection import Connection
from multiprocessing.connection import wait as wait_for_connections
from typing import Any, Callable

import numpy as np
import pandas as pd

from ._lifeline import bind_to_parent
from ._plan import ScanPlan
from ._signals import held_signals
from ._sizing import DEFAULT_MEMORY, chunk_variants, scan_range, scan_source_range
from .sources import ArraySource, GenotypeSource, read_chunk

__all__ = ["run_pool"]

#: How long a finished pool waits for each idle worker to exit before killing it, in seconds.
EXIT_WAIT = 5.0
#: How long an abandoned pool waits for each killed worker to be reaped, in seconds.
KILL_WAIT = 2.0

_worker_state: dict[str, Any] = {}


def _worker_task(
    start: int, stop: int, ids: list[str] | None, chunk: np.ndarray | None
) -> pd.DataFrame:
    plan: ScanPlan = _worker_state["plan"]
    memory: int = _worker_state["memory"]
    # A chunk that would not fit the worker's memory is scanned in pieces that do.
    if chunk is None:
        # The table's read_notes: e.g. a VCF's values taken from GT calls.
        return scan_source_range(plan, _worker_state["source"], start, stop, ids, memory)
    most = chunk_variants(plan, chunk.shape[0], False, memory)
    shipped = chunk

    def piece(a: int, b: int) -> np.ndarray:
        return shipped[:, a - start : b - start]

    return scan_range(plan, piece, start, stop, ids, most)


def _worker_main(
    parent_pid: int,
    conn: Connection,
    plan: ScanPlan,
    source: GenotypeSource | None,
    memory: int = DEFAULT_MEMORY,
) -> None:
    """Run chunks sent by the parent until it sends None or goes away."""
    # A worker ends with its parent, however the parent ends (see _lifeline). Ctrl-C reaches
    # every process of the terminal's process group: the parent handles it and ends the pool, so
    # the workers ignore it rather than each printing a traceback. SIGTERM and SIGHUP end a
    # worker outright (a forked worker would otherwise inherit the parent's handlers).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for name in ("SIGTERM", "SIGHUP"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_DFL)
    bind_to_parent(parent_pid)
    _worker_state["plan"] = plan
    _worker_state["source"] = source
    _worker_state["memory"] = memory
    while True:
        try:
            task = conn.recv()
        except (EOFError, OSError):
            return
        if task is None:
            return
        index, start, stop, ids, chunk = task
        try:
            message = pickle.dumps(("ok", index, _worker_task(start, stop, ids, chunk)))
        except Exception as err:  # the parent raises it as if the chunk had run there
            message = _error_message(index, err)
        conn.send_bytes(message)


def _error_message(index: int, err: Exception) -> bytes:
    try:
        return pickle.dumps(("error", index, err))
    except Exception:  # an exception that does not pickle: keep its type name and text
        return pickle.dumps(("error", index, RuntimeError(f"{type(err).__name__}: {err}")))


def _pool_context() -> multiprocessing.context.BaseContext:
    """``fork`` on Linux, ``spawn`` elsewhere.

    Forked workers share the parent's genotypes copy-on-write and start at once; they also do not
    re-run the user's main script, so ``workers > 1`` needs no ``if __name__ == "__main__"``
    guard on Linux (it does on macOS and Windows, where forking is unsafe or unavailable).
    """
    if sys.platform.startswith("linux"):
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context("spawn")


class _WorkerDied(RuntimeError):
    pass


class _Worker:
    """One worker process and this process's end of its pipe."""

    def __init__(
        self,
        context: multiprocessing.context.BaseContext,
        plan: ScanPlan,
        source: GenotypeSource | None,
        memory: int = DEFAULT_MEMORY,
    ) -> None:
        ours, theirs = context.Pipe(duplex=True)
        self.conn: Connection = ours
        self._theirs: Connection | None = theirs
        self._forking = context.get_start_method() == "fork"
        self.chunk: int | None = None  # the chunk it is running
        self.process: Any = context.Process(  # type: ignore[attr-defined]
            target=_worker_main,
            args=(os.getpid(), theirs, plan, source, memory),
            name="locusscan-worker",
            daemon=True,
        )

    def start(self) -> None:
        """Start the process; call it once the worker is in the pool that ends it."""
        try:
            # A signal in the instant of a fork would otherwise run its handler in the child
            # too; held, it runs here once the worker is started (and never in the worker).
            with held_signals() if self._forking else contextlib.nullcontext():
                self.process.start()
        finally:
            # Only the worker holds its end now: if it dies, reading from the pipe here finds
            # the pipe's end instead of waiting for a message that will never be finished.
            if self._theirs is not None:
                self._theirs.close()
                self._theirs = None

    def send(self, index: int, task: tuple[Any, ...]) -> None:
        try:
            self.conn.send((index, *task))
        except (BrokenPipeError, ConnectionResetError, EOFError):
            raise _WorkerDied from None
        self.chunk = index

    def receive(self) -> tuple[str, int, Any]:
        try:
            kind, index, payload = pickle.loads(self.conn.recv_bytes())
        except (EOFError, OSError):
            raise _WorkerDied from None
        self.chunk = None
        return kind, index, payload


def run_pool(
    plan: ScanPlan,
    source: GenotypeSource,
    ids: list[str] | None,
    bounds: list[tuple[int, int]],
    workers: int,
    bar: Any,
    on_result: Callable[[int, int, pd.DataFrame], None] | None = None,
    memory: int = DEFAULT_MEMORY,
) -> list[pd.DataFrame]:
    """Scan the chunks in a pool of processes; results come back in chunk order.

    ``on_result(start, stop, table)``, when given, is called with each chunk's rows as they come
    in (in any order).

    Workers read their chunks from their copy of the source, except that with ``spawn`` an
    in-memory source is read here and each chunk shipped with its task (a spawned worker would
    otherwise receive a copy of the whole matrix). A source that says it is not ``fork_safe``
    (a dask array, whose reads run on the threads of Dask's scheduler: a forked child inherits
    its queue but not its threads, and waits forever) is always read here, and the workers are
    spawned. Each worker runs one chunk at a time, bounding memory; a shipped chunk is read ahead
    while the workers run theirs. A worker scans a chunk that would not fit ``memory`` (see
    :mod:`locusscan._sizing`) in smaller pieces.
    """
    fork_safe = bool(getattr(source, "fork_safe", True))
    context = _pool_context() if fork_safe else multiprocessing.get_context("spawn")
    in_memory = isinstance(source, ArraySource) or not fork_safe
    ship_chunks = in_memory and context.get_start_method() != "fork"
    pool: list[_Worker] = []
    try:
        with warnings.catch_warnings():
            # Python >= 3.12 warns about forking a process that runs threads (numpy's BLAS pool,
            # a progress bar's monitor). The workers only run locusscan code, which takes no
            # lock another thread could hold at the fork.
            warnings.filterwarnings("ignore", message=r".*fork\(\)", category=DeprecationWarning)
            for _ in range(min(workers, len(bounds))):
                # In the pool before it starts: an interrupt as it starts still ends it.
                pool.append(_Worker(context, plan, None if ship_chunks else source, memory))
                pool[-1].start()
        results = _feed(pool, source, ids, bounds, ship_chunks, bar, on_result)
    except _WorkerDied:
        _kill(pool)
        raise RuntimeError(
            "a worker process died before finishing its chunk (the system ends processes "
            "that run out of memory); use fewer workers or a smaller chunk_size"
        ) from None
    except BaseException:
        # e.g. Ctrl-C or a failed chunk: the other chunks' work is lost anyway, so end the
        # workers now instead of waiting for the chunks they are running.
        _kill(pool)
        raise
    _finish(pool)
    return results


def _feed(
    pool: list[_Worker],
    source: GenotypeSource,
    ids: list[str] | None,
    bounds: list[tuple[int, int]],
    ship_chunks: bool,
    bar: Any,
    on_result: Callable[[int, int, pd.DataFrame], None] | None = None,
) -> list[pd.DataFrame]:
    """Give each idle worker the next chunk until every chunk has a result."""
    todo = deque(enumerate(bounds))
    results: dict[int, pd.DataFrame] = {}
    ahead: tuple[int, np.ndarray | None] | None = None  # the next chunk, already read

    def next_task() -> tuple[int, tuple[Any, ...]]:
        nonlocal ahead
        if ahead is None:
            i, (start, stop) = todo.popleft()
            chunk = read_chunk(source, start, stop) if ship_chunks else None
        else:
            (i, chunk), ahead = ahead, None
            start, stop = bounds[i]
        chunk_ids = None if ids is None else ids[start:stop]
        return i, (start, stop, chunk_ids, chunk)

    while len(results) < len(bounds):
        for worker in pool:
            if worker.chunk is None and (todo or ahead is not None):
                worker.send(*next_task())
        if ship_chunks and ahead is None and todo:
            i, (start, stop) = todo.popleft()
            ahead = (i, read_chunk(source, start, stop))
        busy = {worker.conn: worker for worker in pool if worker.chunk is not None}
        # The timeout only bounds each wait; a chunk may take as long as it takes.
        for conn in wait_for_connections(list(busy), timeout=1.0):
            kind, i, payload = busy[conn].receive()  # type: ignore[index]
            if kind == "error":
                raise payload
            results[i] = payload
            if on_result is not None:
                on_result(bounds[i][0], bounds[i][1], payload)
            bar.update(bounds[i][1] - bounds[i][0])
    return [results[i] for i in range(len(bounds))]


def _finish(pool: list[_Worker]) -> None:
    """End idle workers: each is asked to exit, and killed if it has not within EXIT_WAIT."""
    for worker in pool:
        with contextlib.suppress(OSError, ValueError):
            worker.conn.send(None)
    deadline = time.monotonic() + EXIT_WAIT
    for worker in pool:
        worker.process.join(max(0.0, deadline - time.monotonic()))
    _kill(pool)


def _kill(pool: list[_Worker]) -> None:
    """Kill the workers, close their pipes and reap them; no message is read any more."""
    for worker in pool:
        with contextlib.suppress(Exception):
            if worker.process.is_alive():
                worker.process.kill()
    for worker in pool:
        with contextlib.suppress(Exception):
            worker.conn.close()
        if worker._theirs is not None:  # never started
            worker._theirs.close()
            worker._theirs = None
    for worker in pool:
        with contextlib.suppress(Exception):
            worker.process.join(KILL_WAIT)
