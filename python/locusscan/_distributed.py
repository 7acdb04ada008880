"""Running a scan's chunks as tasks on a Dask cluster.

The cluster runs the same unit of work as a serial scan (:func:`locusscan._chunk.scan_chunk`), so a
distributed scan returns the same table, bit for bit. The prepared plan (phenotypes, covariate
designs) is a task of its own, fetched once by each worker; a task carries a variant range and
reads its genotypes on the worker (from the files, or from its chunk of a dask array), or gets its
own slice of an in-memory array (mapped from this process's memory on a worker on this machine,
carried in the task elsewhere; a few tasks in flight at a time, so the array is never copied
whole), and returns a small table. Nothing is scattered: the scheduler can recompute anything a
dead worker held, reruns its tasks elsewhere, and the results are put back in variant order, so
every variant appears exactly once. Every wait is bounded (see :func:`_run_tasks`).
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import copy
import time
from collections import deque
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from . import _local_slices as local_slices
from . import _memory as memory
from ._errors import ArgumentRuntimeError
from ._parts import part_entry, write_part_file
from ._plan import ScanPlan
from ._sizing import (
    DEFAULT_MEMORY,
    MIN_MEMORY,
    chunk_variants,
    scan_range,
    scan_source_range,
)
from .sources import ArraySource, DaskArraySource, GenotypeSource, add_notes, read_chunk

if TYPE_CHECKING:
    from distributed import Client

# Dask's waits raise asyncio's TimeoutError, which is the built-in one only from Python 3.11 on.
_TIMEOUT_ERRORS = (TimeoutError, asyncio.TimeoutError)

__all__ = ["connect", "run_on_cluster"]

_INSTALL_HINT = (
    "running a scan on a Dask cluster needs the optional dependency dask[distributed]; install it "
    "with: pip install 'locusfit[dask]'  (or: pip install 'dask[distributed]')"
)

# Work per task, in genotype values (samples x variants). A task should take well over the ~1 ms a
# Dask task costs to schedule: about a quarter of a second at the kernels' speed on one core.
_TASK_VALUES = {"linear": 50_000_000, "logistic": 2_500_000}
# Tasks per worker at least, when the scan is large enough: the last ones finish close together.
_TASKS_PER_WORKER = 4
# An in-memory array travels in the tasks, at most this many values (64 MB) per task and two tasks
# per worker in flight; the scheduler keeps a task's slice until it is done, so a task whose worker
# dies is rerun elsewhere.
_SHIPPED_VALUES = 8_000_000
_SHIPPED_PER_WORKER = 2


def _distributed() -> Any:
    try:
        import distributed
    except ImportError as err:
        raise ImportError(_INSTALL_HINT) from err
    return distributed


def connect(address: str, *, timeout: float = 10.0) -> Client:
    """Connect to a running Dask scheduler.

    Parameters
    ----------
    address : str
        Scheduler address, e.g. ``"tcp://host:8786"``.
    timeout : float
        Seconds to wait for the scheduler before giving up.

    Returns
    -------
    distributed.Client

    Raises
    ------
    ImportError
        When ``dask[distributed]`` is not installed.
    OSError
        When no scheduler answers at ``address`` within ``timeout`` seconds.
    """
    distributed = _distributed()
    try:
        return distributed.Client(address, timeout=timeout)
    except (OSError, *_TIMEOUT_ERRORS, ValueError) as err:
        raise OSError(
            f"could not reach a Dask scheduler at {address!r} within {timeout:g} s ({err}); check "
            "that `dask scheduler` runs there and that the address and port are right"
        ) from None


def group_chunks(
    bounds: Sequence[tuple[int, int]],
    n_samples: int,
    model: str,
    *,
    n_workers: int = 1,
    most_values: int | None = None,
) -> list[list[tuple[int, int]]]:
    """Group consecutive chunks into tasks of about a quarter of a second of work each.

    Only chunks that touch are grouped (a task is one run of variants). Tasks are made smaller
    where needed to give each of ``n_workers`` several tasks, and hold at most ``most_values``
    genotype values when given.
    """
    rows = max(n_samples, 1)
    total = sum(stop - start for start, stop in bounds) * rows
    target = min(_TASK_VALUES[model], max(1, total // (_TASKS_PER_WORKER * max(n_workers, 1))))
    if most_values is not None:
        target = min(target, most_values)
    groups: list[list[tuple[int, int]]] = []
    current: list[tuple[int, int]] = []
    values = 0
    for start, stop in bounds:
        full = most_values is not None and values + (stop - start) * rows > most_values
        # A task is one run of variants: chunks apart (a resumed scan's gaps) are never joined.
        if current and (full or current[-1][1] != start):
            groups.append(current)
            current, values = [], 0
        current.append((start, stop))
        values += (stop - start) * rows
        if values >= target:
            groups.append(current)
            current, values = [], 0
    if current:
        groups.append(current)
    return groups


def worker_budget(budget: int) -> int:
    """Return the memory a task on this Dask worker may give its chunk: ``budget`` or less.

    A worker started with a memory limit shares what its process does not use yet among its
    threads; a chunk is held to that share when it is below ``budget``. Outside a worker, or
    without a limit, ``budget`` as it is.
    """
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return budget
    manager = getattr(worker, "memory_manager", worker)
    limit = getattr(manager, "memory_limit", None)
    if not limit:
        return budget
    try:
        import psutil  # type: ignore[import-untyped]  # installed with distributed

        used = psutil.Process().memory_info().rss
    except Exception:  # no figure for the process: the limit alone
        used = 0
    threads = max(1, int(getattr(getattr(worker, "state", worker), "nthreads", 1) or 1))
    share = (int(limit) - used) // threads
    return max(MIN_MEMORY, min(budget, share))


def _scan_range(
    plan: ScanPlan,
    source: GenotypeSource,
    chunks: list[tuple[int, int]],
    ids: list[str] | None,
    keep_memory: bool = False,
    budget: int = DEFAULT_MEMORY,
) -> pd.DataFrame:
    """One task: scan a run of chunks read from ``source`` on the worker.

    A chunk that would not fit the worker's memory (see :func:`worker_budget`) is read and
    scanned in smaller pieces.
    """
    if keep_memory:
        memory.keep_freed_memory()
    budget = worker_budget(budget)
    first = chunks[0][0]
    parts = []
    for start, stop in chunks:
        chunk_ids = None if ids is None else ids[start - first : stop - first]
        parts.append(scan_source_range(plan, source, start, stop, chunk_ids, budget))
    table = _concat(parts)
    notes: dict[str, int] = {}
    for part in parts:  # e.g. a VCF's values from GT
        add_notes(notes, part.attrs.get("read_notes"))
    table.attrs["read_notes"] = notes
    return table


def _scan_own_range(
    shared: tuple[ScanPlan, GenotypeSource],
    chunks: list[tuple[int, int]],
    ids: list[str] | None,
    keep_memory: bool = False,
    budget: int = DEFAULT_MEMORY,
    part_folder: str | None = None,
    part_plan: str | None = None,
) -> pd.DataFrame | dict[str, Any]:
    """One task: scan a run of chunks, read on the worker from the source sent with the plan.

    The worker's copy of the source is shared by its tasks, so a private copy is read from (its
    open file handle and read counts are this task's own). The table's ``attrs["seconds"]`` is
    the task's time on the worker. With ``part_folder`` (a scan that keeps its parts, in a
    folder the workers share), the rows are written there as a part file and only its manifest
    entry (range, file, checksum, rows; and ``seconds``) is returned; the part carries
    ``part_plan``, the digest of its scan's plan, so that a resumed run takes it up even if
    this scan's client never listed it. A task whose part is already there (it ran before, and
    its worker or the scheduler was lost before its result came back) returns that part's entry
    without scanning again.
    """
    if part_folder is not None and part_plan is not None:
        done = part_entry(part_folder, chunks[0][0], chunks[-1][1], part_plan)
        if done is not None:
            done["seconds"] = None  # no work measured
            return done
    started = time.perf_counter()
    plan, source = shared
    table = _scan_range(plan, copy.copy(source), chunks, ids, keep_memory, budget)
    if part_folder is not None:
        entry = write_part_file(part_folder, chunks[0][0], chunks[-1][1], [table], part_plan)
        entry["seconds"] = time.perf_counter() - started
        return entry
    table.attrs["seconds"] = time.perf_counter() - started
    return table


class _Again:
    """A task's answer that it could not run where it was sent; the client sends it again."""


def _scan_slice(
    plan: ScanPlan,
    block: np.ndarray | local_slices.SliceRef,
    chunks: list[tuple[int, int]],
    ids: list[str] | None,
    keep_memory: bool = False,
    budget: int = DEFAULT_MEMORY,
) -> pd.DataFrame | _Again:
    """One task of an in-memory array scan, on a slice that came with it or was mapped here.

    A slice left in the client's memory file is mapped from there; :class:`_Again` when this
    worker cannot reach it.
    """
    if isinstance(block, local_slices.SliceRef):
        mapped = local_slices.attach(block)
        if mapped is None:
            return _Again()
        block = mapped
    if keep_memory:
        memory.keep_freed_memory()
    first = chunks[0][0]
    parts = [
        _scan_in_memory(
            plan,
            block[:, start - first : stop - first],
            start,
            _ids_of(ids, first, start, stop),
            budget,
        )
        for start, stop in chunks
    ]
    return _concat(parts)


def _ids_of(ids: list[str] | None, first: int, start: int, stop: int) -> list[str] | None:
    return None if ids is None else ids[start - first : stop - first]


def _scan_in_memory(
    plan: ScanPlan, block: np.ndarray, start: int, ids: list[str] | None, budget: int
) -> pd.DataFrame:
    """Scan a chunk already in memory, in pieces that fit the worker's memory."""
    most = chunk_variants(plan, block.shape[0], False, worker_budget(budget))

    def piece(a: int, b: int) -> np.ndarray:
        return block[:, a - start : b - start]

    return scan_range(plan, piece, start, start + block.shape[1], ids, most)


def _scan_block(
    plan: ScanPlan,
    block: np.ndarray,
    start: int,
    ids: list[str] | None,
    budget: int = DEFAULT_MEMORY,
) -> pd.DataFrame:
    """One task of a dask-array scan: one chunk of the array, already on the worker."""
    return _scan_in_memory(plan, np.asarray(block, dtype=np.float64), start, ids, budget)


def _concat(parts: list[pd.DataFrame]) -> pd.DataFrame:
    lines = sum(part.attrs.get("separation_warnings", 0) for part in parts)
    table = pd.concat(parts, ignore_index=True) if len(parts) > 1 else parts[0]
    table.attrs = {"separation_warnings": lines}
    return table


def run_on_cluster(
    client: Client,
    plan: ScanPlan,
    source: GenotypeSource,
    ids: list[str] | None,
    bounds: Sequence[tuple[int, int]],
    bar: Any,
    on_result: Callable[[int, int, pd.DataFrame], None] | None = None,
    budget: int = DEFAULT_MEMORY,
    part_folder: str | None = None,
    part_plan: str | None = None,
) -> list[Any]:
    """Scan the chunks ``bounds`` as Dask tasks; return one table per task, in variant order.

    Parameters
    ----------
    client : distributed.Client
        A connected client.
    plan : ScanPlan
        The prepared scan; a task of its own, whose result each worker fetches once.
    source : GenotypeSource
        The genotypes. An in-memory array goes in slices, one per task, a few tasks in flight
        (mapped by workers on this machine, carried in the tasks to others);
        a file-backed source (its paths and indices: how to reopen the files) travels once with
        the plan, and each task reads its own variant range on the worker; a
        :class:`DaskArraySource` is mapped chunk by chunk.
    ids : list of str or None
        Variant identifiers of the whole source, or None.
    bounds : sequence of (start, stop)
        The chunks, each a run of whole blocks, covering the variants to scan in order.
    bar : tqdm
        Progress bar, advanced as tasks complete.
    on_result : callable, optional
        Called as ``on_result(start, stop, table)`` with each task's rows as they come in.
    budget : int
        Memory a task may give the chunk it scans (bytes; lowered to the worker's share of its
        memory limit): a chunk too large for it is scanned in pieces (see
        :mod:`locusscan._sizing`).
    part_folder : str, optional
        A folder the workers share (a scan's work folder): tasks that read their own ranges
        from files write their rows there as part files and return only the parts' manifest
        entries (see :func:`locusscan._parts.write_part_file`), which ``on_result`` and the
        returned list then hold in place of tables.
    part_plan : str, optional
        The digest of the plan the parts belong to, written into each part file.

    Raises
    ------
    RuntimeError
        When the cluster cannot finish the scan: no worker or no scheduler for a while, tasks
        lost again and again, a task that kills its workers. A task's own error is raised as is.
    """
    _distributed()
    if isinstance(source, DaskArraySource):
        submit_block, block_spans = _dask_array_tasks(client, plan, source, ids, bounds, budget)
        starts = np.concatenate([[0], np.cumsum(block_spans)[:-1]]).astype(int).tolist()
        # The array is mapped from its first variant: the blocks' ranges start at 0.
        ranges = [(a, a + w) for a, w in zip(starts, block_spans)]
        return _run_tasks(
            client,
            len(block_spans),
            submit_block,
            block_spans,
            bar,
            shared=plan,
            on_result=_by_range(on_result, ranges),
        )

    n_workers = max(1, len(client.scheduler_info().get("workers", {})))
    if not isinstance(source, ArraySource):
        return _run_file_tasks(
            client,
            plan,
            source,
            ids,
            bounds,
            bar,
            n_workers,
            on_result,
            budget,
            part_folder,
            part_plan,
        )
    return _run_array_tasks(client, plan, source, ids, bounds, bar, n_workers, on_result, budget)


def _run_array_tasks(
    client: Client,
    plan: ScanPlan,
    source: ArraySource,
    ids: list[str] | None,
    bounds: Sequence[tuple[int, int]],
    bar: Any,
    n_workers: int,
    on_result: Callable[[int, int, pd.DataFrame], None] | None,
    budget: int,
) -> list[Any]:
    """Tasks over slices of an in-memory array, a few in flight at a time.

    On Linux each slice is written once into a memory file this process holds open, and a
    worker on this machine maps it (see :mod:`locusscan._local_slices`): the values never pass
    through the scheduler. Once a worker says it cannot reach the files (it runs elsewhere),
    that task and all later ones carry their slices instead.
    """
    groups = group_chunks(
        bounds, int(source.shape[0]), plan.model, n_workers=n_workers, most_values=_SHIPPED_VALUES
    )
    spans = [group[-1][1] - group[0][0] for group in groups]
    ranges = [(g[0][0], g[-1][1]) for g in groups]
    slices = local_slices.SliceFiles() if local_slices.available() else None

    # The command line keeps freed chunk-sized memory for reuse (see _memory); its tasks tune the
    # worker that runs them the same way.
    def submit(i: int, plan_future: Any) -> Any:
        start, stop = ranges[i]
        task_ids = None if ids is None else ids[start:stop]
        block = read_chunk(source, start, stop)
        if slices is not None:
            ref = slices.put(i, block)
            return client.submit(
                _scan_slice, plan_future, ref, groups[i], task_ids, memory.tuned, budget, pure=False
            )
        # Contiguous, the slice is pickled out of band (no copy into the pickle stream); a slice
        # of a C-ordered matrix is copied row by row, in the order it lies in memory.
        if not (block.flags.c_contiguous or block.flags.f_contiguous):
            block = np.array(block, order="K")
        import dask

        # The slice is part of the task on purpose (see _SHIPPED_VALUES): no large-graph warning.
        with dask.config.set({"distributed.admin.large-graph-warning-threshold": "1GB"}):
            return client.submit(
                _scan_slice, plan_future, block, groups[i], task_ids, memory.tuned, budget,
                pure=False,
            )  # fmt: skip

    report = _by_range(on_result, ranges)

    def done(i: int, result: Any) -> None:
        nonlocal slices
        if slices is not None:
            slices.close(i)
            if isinstance(result, _Again):  # a worker elsewhere: carry the slices from now on
                slices.close_all()
                slices = None
                return
        if report is not None and not isinstance(result, _Again):
            report(i, result)

    try:
        return _run_tasks(
            client,
            len(groups),
            submit,
            spans,
            bar,
            shared=plan,
            in_flight=_SHIPPED_PER_WORKER * n_workers,
            on_result=done,
        )
    finally:
        if slices is not None:
            slices.close_all()


def _by_range(
    on_result: Callable[[int, int, pd.DataFrame], None] | None, ranges: Sequence[tuple[int, int]]
) -> Callable[[int, Any], None] | None:
    """Turn a callback on variant ranges into one on task numbers."""
    if on_result is None:
        return None
    report = on_result

    def by_task(i: int, table: Any) -> None:
        report(ranges[i][0], ranges[i][1], table)

    return by_task


def _run_file_tasks(
    client: Client,
    plan: ScanPlan,
    source: GenotypeSource,
    ids: list[str] | None,
    bounds: Sequence[tuple[int, int]],
    bar: Any,
    n_workers: int,
    on_result: Callable[[int, int, pd.DataFrame], None] | None,
    budget: int = DEFAULT_MEMORY,
    part_folder: str | None = None,
    part_plan: str | None = None,
) -> list[Any]:
    """Tasks that read their own ranges from the files, sized from the measured cost per variant.

    The plan and the source (paths and indices: how to reopen the files) go to the cluster
    together, once; a task carries its chunk bounds and variant ids only. A first round of one
    chunk per worker measures the cost of a variant on the workers; the other chunks are then
    grouped into tasks of :data:`_TASK_MIN_SECONDS` to :data:`_TASK_SECONDS` of work, the
    shorter ones last (see :func:`group_by_cost`).
    """
    shared = _Shared(client, (plan, source))
    n_probe = min(n_workers, len(bounds)) if len(bounds) > n_workers else 0
    # One chunk per worker first; the rest is grouped as soon as one of them says what a variant
    # costs, and queued behind them (no worker waits for the slowest of the first round).
    groups = [[chunk] for chunk in (bounds[:n_probe] if n_probe else bounds)]
    spans = [group[-1][1] - group[0][0] for group in groups]
    ranges = [(group[0][0], group[-1][1]) for group in groups]
    rest = list(bounds[n_probe:]) if n_probe else []
    probes: list[Any] = []

    def submit(i: int, shared_future: Any) -> Any:
        start, stop = ranges[i]
        task_ids = None if ids is None else ids[start:stop]
        return client.submit(
            _scan_own_range,
            shared_future,
            groups[i],
            task_ids,
            memory.tuned,
            budget,
            part_folder,
            part_plan,
            pure=False,
        )

    def extend(i: int, result: Any) -> None:
        if not rest or i >= n_probe:
            return
        seconds = result.get("seconds") if isinstance(result, dict) else result.attrs.get("seconds")
        probes.append(seconds / max(spans[i], 1) if seconds else None)
        measured = [cost for cost in probes if cost is not None]
        if not measured and len(probes) < n_probe:
            return  # a part found on disk measures nothing: wait for a task that ran
        more = group_by_cost(rest, measured[0] if measured else None, n_workers=n_workers)
        rest.clear()
        groups.extend(more)
        spans.extend(group[-1][1] - group[0][0] for group in more)
        ranges.extend((group[0][0], group[-1][1]) for group in more)

    def recover(i: int) -> Any:
        # A part a worker wrote whose result was lost with the scheduler (or the worker).
        if part_folder is None or part_plan is None:
            return None
        return part_entry(part_folder, ranges[i][0], ranges[i][1], part_plan)

    tables = _run_tasks(
        client,
        len(groups),
        submit,
        spans,
        bar,
        shared=shared,
        on_result=_by_range(on_result, ranges),
        recover=recover,
        extend=extend,
    )
    if rest:  # never: every result of the first round can extend the run
        raise RuntimeError("the scan's later tasks were never submitted; please report this")
    return tables


#: Seconds of work a task aims at: far above the few milliseconds a task costs to schedule and
#: the plan's one-off transfer, small enough that a lost worker costs little and the last tasks
#: finish close together.
_TASK_SECONDS = 3.0
#: Seconds of work of the shortest tasks (those at the end of a scan): well above a task's cost.
_TASK_MIN_SECONDS = 0.25


def group_by_cost(
    bounds: Sequence[tuple[int, int]], seconds_per_variant: float | None, *, n_workers: int = 1
) -> list[list[tuple[int, int]]]:
    """Group consecutive chunks into tasks of about :data:`_TASK_SECONDS` of work each.

    Without a measured cost each chunk is a task. Tasks shrink as the scan goes: each holds
    about 1/(2 ``n_workers``) of the variants left after the tasks before it, between
    :data:`_TASK_MIN_SECONDS` and :data:`_TASK_SECONDS` of work, so that the workers' last
    tasks are short and end close together. A task is one run of variants: chunks that do not
    touch (the gaps a resumed scan skips) are never grouped.
    """
    left = sum(stop - start for start, stop in bounds)
    if not seconds_per_variant or seconds_per_variant <= 0:
        return [[chunk] for chunk in bounds]
    most = _TASK_SECONDS / seconds_per_variant
    least = min(_TASK_MIN_SECONDS / seconds_per_variant, most)
    share = 2 * max(n_workers, 1)

    def size(left: int) -> float:
        return min(most, max(least, left / share))

    groups: list[list[tuple[int, int]]] = []
    current: list[tuple[int, int]] = []
    variants = 0
    target = size(left)
    for start, stop in bounds:
        if current and (current[-1][1] != start or variants >= target):
            groups.append(current)
            left -= variants
            target = size(left)
            current, variants = [], 0
        current.append((start, stop))
        variants += stop - start
    if current:
        groups.append(current)
    return groups


def _dask_array_tasks(
    client: Client,
    plan: ScanPlan,
    source: DaskArraySource,
    ids: list[str] | None,
    bounds: Sequence[tuple[int, int]],
    budget: int = DEFAULT_MEMORY,
) -> tuple[Callable[[int, Any], Any], list[int]]:
    """One task per chunk of a dask array, mapping :func:`_scan_block` over it."""
    import dask

    stop_all = bounds[-1][1]
    array = source.array[:, :stop_all]
    widths = _aligned_widths(array.chunks[1], plan.block_size)
    # One chunk over all samples (never split along samples); variant chunks hold whole blocks.
    array = array.rechunk({0: -1, 1: widths})
    blocks = array.to_delayed()[0]
    spans = [int(w) for w in array.chunks[1]]
    starts = np.concatenate([[0], np.cumsum(spans)[:-1]]).astype(int).tolist()
    scan_block = dask.delayed(_scan_block, pure=True)

    def submit(i: int, plan_future: Any) -> Any:
        start, width = starts[i], spans[i]
        block_ids = None if ids is None else ids[start : start + width]
        return client.compute(scan_block(plan_future, blocks[i], start, block_ids, budget))

    return submit, spans


def _aligned_widths(widths: Sequence[int], block_size: int) -> tuple[int, ...]:
    """Chunk widths close to ``widths`` whose boundaries fall between blocks."""
    aligned = []
    edge = 0
    done = 0
    for width in widths:
        edge += width
        cut = edge - edge % block_size
        if cut > done:
            aligned.append(cut - done)
            done = cut
    total = sum(widths)
    if done < total:  # trailing variants that do not fill a block
        aligned.append(total - done)
    return tuple(aligned)


# ----------------------------------------------------------------------------- a fault-tolerant run
#
# Every input a task needs is part of the work the scheduler holds: the plan is a task of its own
# (whose result the workers fetch once and keep), a file-backed source is a few paths in each task,
# an array travels in its tasks' slices, a dask array is its own graph. None is scattered, so
# when a worker dies the scheduler can recompute whatever it held and rerun its tasks elsewhere:
# nothing is lost for good. On top of that the run bounds every wait: it looks at the cluster at
# least every _POLL_SECONDS, gives up when there has been no worker (or no scheduler) for
# _NO_WORKERS_SECONDS or no task has finished for _STALL_SECONDS, and submits lost or cancelled
# tasks again at most _MAX_LOSSES times. Tasks that failed on their own (a damaged file, a
# programming error) fail the scan at once, with their own error.

#: Longest single wait on the cluster before its health is checked.
_POLL_SECONDS = 2.0
#: A cluster without a worker, or a client cut off from its scheduler, this long is given up on.
_NO_WORKERS_SECONDS = 120.0
#: A scan in which no task finished for this long is stopped (a task is meant to take seconds).
_STALL_SECONDS = 1800.0
#: Rounds of resubmission after tasks were lost or cancelled by the cluster.
_MAX_LOSSES = 3


class _LostWork(Exception):
    """The cluster lost tasks (a worker or a connection died): they can be submitted again."""


def _identity(value: Any) -> Any:
    return value


class _Shared:
    """A value every task needs (the plan), a task of its own: put on the cluster once.

    After the cluster lost work it is put again (the scheduler it lived on may be gone).
    """

    def __init__(self, client: Client, value: Any) -> None:
        self.client = client
        self.value = value
        self._future: Any = None

    def future(self) -> Any:
        if self._future is None:
            self._future = _put(self.client, self.value)
        return self._future

    def renew(self) -> None:
        self._future = None


def _put(client: Client, value: Any) -> Any:
    """Make ``value`` a task of its own, so that the scheduler can recompute it when lost."""
    import dask

    # The value is part of the task on purpose (it must outlive any worker): no large-graph note.
    with dask.config.set({"distributed.admin.large-graph-warning-threshold": "1GB"}):
        return client.submit(_identity, value, pure=False)


def _is_transport_error(err: BaseException) -> bool:
    """Whether ``err`` says the cluster lost something, not that the task itself failed."""
    from distributed.comm.core import CommClosedError

    return isinstance(
        err, (CommClosedError, asyncio.CancelledError, concurrent.futures.CancelledError)
    )


def _killed_worker_error(err: BaseException) -> BaseException | None:
    from distributed.scheduler import KilledWorker

    if not isinstance(err, KilledWorker):
        return None
    return ArgumentRuntimeError(
        "a scan task was running on each of several Dask workers when they died; the cluster "
        "stopped retrying it. Workers usually die for lack of memory: use a smaller {chunk_size} "
        "or give the workers more memory ({detail})",
        detail=" ".join(str(err).split()),
    )


class _Health:
    """Watches a cluster while the scan waits on it; raises when waiting is pointless."""

    def __init__(self, client: Client) -> None:
        self.client = client
        self.last_progress = time.monotonic()
        self.unhealthy_since: float | None = None

    def progress(self) -> None:
        self.last_progress = time.monotonic()
        self.unhealthy_since = None

    def check(self) -> None:
        now = time.monotonic()
        problem = None
        if self.client.status != "running":
            problem = "this client lost its connection to the Dask scheduler"
        else:
            try:
                n_workers = len(self.client.scheduler_info().get("workers", {}))
            except Exception:  # the scheduler did not answer: as good as no workers
                n_workers = 0
            if n_workers == 0:
                problem = "the Dask cluster has no workers"
        if problem is None:
            self.unhealthy_since = None
        elif self.unhealthy_since is None:
            self.unhealthy_since = now
        elif now - self.unhealthy_since > _NO_WORKERS_SECONDS:
            raise RuntimeError(
                f"{problem} (for {_NO_WORKERS_SECONDS:g} s); the scan was stopped. Check that "
                "the scheduler and workers run and can reach each other"
            )
        if now - self.last_progress > _STALL_SECONDS:
            raise RuntimeError(
                f"no scan task finished on the Dask cluster for {_STALL_SECONDS:g} s; the scan "
                "was stopped. Check the workers (memory, a stuck process) in the dashboard"
            )


def _run_tasks(
    client: Client,
    n_tasks: int,
    submit: Callable[[int, Any], Any],
    spans: Sequence[int],
    bar: Any,
    *,
    shared: Any,
    in_flight: int | None = None,
    on_result: Callable[[int, Any], None] | None = None,
    recover: Callable[[int], Any] | None = None,
    extend: Callable[[int, Any], None] | None = None,
) -> list[Any]:
    """Run tasks ``0 .. n_tasks - 1`` on the cluster and return their results in order.

    ``submit(i, shared_future)`` submits task ``i``; ``shared`` (the plan) is made a task first
    and its future passed on. At most ``in_flight`` tasks are submitted at a time (all when None).
    Tasks the cluster loses are submitted again, ``shared`` with them, at most ``_MAX_LOSSES``
    times; results already in hand are kept. ``on_result(i, result)`` is called with each
    result as it comes in. After a loss, ``recover(i)`` (when given) may return the result of a
    task the cluster finished but could not report (a part its worker wrote): it is taken as
    the task's result instead of running the task again. ``extend(i, result)`` (when given) is
    called with each result too and may append tasks to ``spans`` (a list), which are then run
    as well.
    """
    holder = shared if isinstance(shared, _Shared) else _Shared(client, shared)
    results: dict[int, Any] = {}
    losses = 0
    while True:
        try:
            _run_round(
                client, n_tasks, submit, spans, bar, holder, in_flight, results, on_result, extend
            )
            return [results[i] for i in range(len(spans))]
        except _LostWork as lost:
            holder.renew()
            losses += 1
            if recover is not None:
                for i in range(len(spans)):
                    found = None if i in results else recover(i)
                    if found is not None:
                        results[i] = found
                        if on_result is not None:
                            on_result(i, found)
                        bar.update(spans[i])
                        if extend is not None:
                            extend(i, found)
            if losses > _MAX_LOSSES:
                raise RuntimeError(
                    f"the Dask cluster lost this scan's tasks {losses} times (last: "
                    f"{_first_line(lost)}); the scan was stopped. Check the workers' logs for "
                    "why they die"
                ) from None
            started = time.monotonic()
            try:
                client.wait_for_workers(1, timeout=_NO_WORKERS_SECONDS)
            except (*_TIMEOUT_ERRORS, OSError) as err:
                waited = time.monotonic() - started
                if client.status != "running" or "scheduler-connection-lost" in str(lost):
                    raise RuntimeError(
                        "the connection to the Dask scheduler was lost and not restored within "
                        f"{waited:.0f} s (the scheduler stopped, or the network between them "
                        "failed); the scan was stopped. Start the scheduler again and rerun"
                    ) from None
                raise RuntimeError(
                    f"no Dask worker was available for {waited:.0f} s after the cluster lost "
                    f"tasks ({_first_line(lost)}); the scan was stopped"
                ) from err


def _run_round(
    client: Client,
    n_tasks: int,
    submit: Callable[[int, Any], Any],
    spans: Sequence[int],
    bar: Any,
    shared: _Shared,
    in_flight: int | None,
    results: dict[int, Any],
    on_result: Callable[[int, Any], None] | None = None,
    extend: Callable[[int, Any], None] | None = None,
) -> None:
    """Submit the tasks without a result and collect their results; raise _LostWork on a loss."""
    distributed = _distributed()
    todo = deque(i for i in range(max(n_tasks, len(spans))) if i not in results)
    limit = None if in_flight is None else max(1, in_flight)
    health = _Health(client)
    shared_future = shared.future()
    pending: dict[Any, int] = {}

    def top_up() -> None:
        while todo and (limit is None or len(pending) < limit):
            i = todo.popleft()
            pending[submit(i, shared_future)] = i

    try:
        top_up()
        while pending:
            try:
                done, _ = distributed.wait(
                    list(pending), timeout=_POLL_SECONDS, return_when="FIRST_COMPLETED"
                )
            except _TIMEOUT_ERRORS:
                health.check()
                continue
            except Exception as err:
                if _is_transport_error(err) or isinstance(err, (OSError, KeyError)):
                    raise _LostWork(f"{type(err).__name__}: {err}") from None
                raise
            for future in done:
                i = pending.pop(future)
                result = _result_of(future)
                if on_result is not None:
                    on_result(i, result)
                if isinstance(result, _Again):  # sent again, first in line
                    todo.appendleft(i)
                    continue
                results[i] = result
                if extend is not None:
                    known = len(spans)
                    extend(i, result)
                    todo.extend(range(known, len(spans)))
                bar.update(spans[i])
                health.progress()
            top_up()
    finally:
        pending.clear()  # dropping the futures releases their tasks on the cluster


def _first_line(err: BaseException) -> str:
    lines = str(err).strip().splitlines()
    return lines[0] if lines else type(err).__name__


def _result_of(future: Any) -> Any:
    """Return a finished future's result; _LostWork if the cluster lost it, else its own error."""
    status = future.status
    if status == "finished":
        try:
            return future.result(timeout=_NO_WORKERS_SECONDS)
        except Exception as err:  # the worker holding it died, or the connection
            raise _LostWork(f"fetching a result failed: {type(err).__name__}: {err}") from None
    if status == "error":
        try:
            failure = future.exception(timeout=_NO_WORKERS_SECONDS)
        except Exception as fetch:
            raise _LostWork(f"fetching an error failed: {type(fetch).__name__}") from None
        killed = _killed_worker_error(failure)
        if killed is not None:
            raise killed from None
        if _is_transport_error(failure):
            raise _LostWork(f"{type(failure).__name__}: {failure}")
        raise failure  # the task's own failure (e.g. a damaged file): the scan fails with it
    raise _LostWork(f"a task was {status}")
