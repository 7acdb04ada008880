"""Running a scan's chunks as tasks on a Dask cluster.

The cluster runs the same unit of work as a serial scan (:func:`locusscan._plan._scan_chunk`), so a
distributed scan returns the same table, bit for bit. The prepared plan (phenotypes, covariate
designs) is scattered to the workers once; a task carries a variant range and reads its genotypes
on the worker (from the files, or from its chunk of a dask array), or carries its own slice of an
in-memory array (a few tasks in flight at a time, so the array is never copied whole), and returns a
small table. Dask reruns the tasks of a worker that dies, and the results are put back in
variant order, so every variant appears exactly once.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from ._plan import ArraySource, GenotypeSource, ScanPlan, _read_chunk, _scan_chunk

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["DaskArraySource", "connect", "run_on_cluster"]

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
    except (OSError, TimeoutError, ValueError) as err:
        raise OSError(
            f"could not reach a Dask scheduler at {address!r} within {timeout:g} s ({err}); check "
            "that `dask scheduler` runs there and that the address and port are right"
        ) from None


class DaskArraySource:
    """A genotype source over a samples x variants ``dask.array``.

    Outside a cluster it computes the requested variant range; on a cluster the scan maps over the
    array's own chunks instead (see :func:`run_on_cluster`), so the matrix never has to fit in one
    machine's memory. Reads run on Dask's own scheduler threads, which a forked process does not
    have: a local process pool reads every chunk in the calling process instead.
    """

    #: Reads need threads of the calling process (see :func:`locusscan._pool.run_pool`).
    fork_safe = False

    def __init__(self, array: Any) -> None:
        if array.ndim != 2:
            raise ValueError(
                f"genotypes must be a 2-D samples x variants array, got shape {array.shape}"
            )
        if any(math.isnan(s) for s in array.shape):
            raise ValueError(
                "the dask array has unknown dimensions; call .compute_chunk_sizes() first"
            )
        self.array = array
        self.variant_ids = None

    @property
    def shape(self) -> tuple[int, int]:
        """``(n_samples, n_variants)``."""
        return (int(self.array.shape[0]), int(self.array.shape[1]))

    def read(self, start: int, stop: int) -> np.ndarray:
        """Variants ``start`` to ``stop - 1`` as a float64 samples x (stop - start) array."""
        return np.asarray(self.array[:, start:stop].compute(), dtype=np.float64)


def group_chunks(
    bounds: Sequence[tuple[int, int]],
    n_samples: int,
    model: str,
    *,
    n_workers: int = 1,
    most_values: int | None = None,
) -> list[list[tuple[int, int]]]:
    """Group consecutive chunks into tasks of about a quarter of a second of work each.

    Tasks are made smaller where needed to give each of ``n_workers`` several tasks, and hold at
    most ``most_values`` genotype values when given.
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
        if current and most_values is not None and values + (stop - start) * rows > most_values:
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


def _scan_range(
    plan: ScanPlan, source: GenotypeSource, chunks: list[tuple[int, int]], ids: list[str] | None
) -> pd.DataFrame:
    """One task: scan a run of chunks read from ``source`` on the worker."""
    first = chunks[0][0]
    parts = []
    for start, stop in chunks:
        chunk_ids = None if ids is None else ids[start - first : stop - first]
        # Passed on, not kept: each chunk is freed before the next one is read.
        parts.append(_scan_chunk(plan, _read_chunk(source, start, stop), start, chunk_ids))
    return _concat(parts)


def _scan_slice(
    plan: ScanPlan, block: np.ndarray, chunks: list[tuple[int, int]], ids: list[str] | None
) -> pd.DataFrame:
    """One task of an in-memory array scan: its slice came with the task."""
    first = chunks[0][0]
    parts = []
    for start, stop in chunks:
        chunk_ids = None if ids is None else ids[start - first : stop - first]
        parts.append(_scan_chunk(plan, block[:, start - first : stop - first], start, chunk_ids))
    return _concat(parts)


def _scan_block(
    plan: ScanPlan, block: np.ndarray, start: int, ids: list[str] | None
) -> pd.DataFrame:
    """One task of a dask-array scan: one chunk of the array, already on the worker."""
    return _scan_chunk(plan, np.asarray(block, dtype=np.float64), start, ids)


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
) -> list[pd.DataFrame]:
    """Scan the chunks ``bounds`` as Dask tasks; return one table per task, in variant order.

    Parameters
    ----------
    client : distributed.Client
        A connected client.
    plan : ScanPlan
        The prepared scan; scattered to every worker once.
    source : GenotypeSource
        The genotypes. An in-memory array travels in slices, one per task, a few tasks in flight;
        a file-backed source travels with each task (it is a few paths and indices) and reads its
        slice on the worker; a :class:`DaskArraySource` is mapped chunk by chunk.
    ids : list of str or None
        Variant identifiers of the whole source, or None.
    bounds : sequence of (start, stop)
        The chunks, each a run of whole blocks, covering the variants to scan in order.
    bar : tqdm
        Progress bar, advanced as tasks complete.
    """
    distributed = _distributed()
    n_samples = int(source.shape[0])
    plan_future = client.scatter(plan, broadcast=True, hash=False)
    if isinstance(source, DaskArraySource):
        futures, spans = _submit_dask_array(client, plan_future, plan, source, ids, bounds)
        span_of = {future.key: span for future, span in zip(futures, spans)}
        for future in distributed.as_completed(futures):
            bar.update(span_of[future.key])
        return client.gather(futures)

    n_workers = max(1, len(client.scheduler_info().get("workers", {})))
    ship = isinstance(source, ArraySource)
    groups = group_chunks(
        bounds,
        n_samples,
        plan.model,
        n_workers=n_workers,
        most_values=_SHIPPED_VALUES if ship else None,
    )

    def submit(group: list[tuple[int, int]]) -> Any:
        start, stop = group[0][0], group[-1][1]
        task_ids = None if ids is None else ids[start:stop]
        if not ship:  # a file-backed source is a few paths and indices: it travels with the task
            return client.submit(_scan_range, plan_future, source, group, task_ids, pure=False)
        # Contiguous, the slice is pickled out of band (no copy into the pickle stream); a slice
        # of a C-ordered matrix is copied row by row, in the order it lies in memory.
        block = _read_chunk(source, start, stop)
        if not (block.flags.c_contiguous or block.flags.f_contiguous):
            block = np.array(block, order="K")
        import dask

        # The slice is part of the task on purpose (see _SHIPPED_VALUES): no large-graph warning.
        with dask.config.set({"distributed.admin.large-graph-warning-threshold": "1GB"}):
            return client.submit(_scan_slice, plan_future, block, group, task_ids, pure=False)

    in_flight = _SHIPPED_PER_WORKER * n_workers if ship else len(groups)
    futures = [submit(group) for group in groups[:in_flight]]
    span_of = {f.key: g[-1][1] - g[0][0] for f, g in zip(futures, groups)}
    done = distributed.as_completed(futures)
    for future in done:
        bar.update(span_of[future.key])
        if len(futures) < len(groups):
            group = groups[len(futures)]
            futures.append(submit(group))
            span_of[futures[-1].key] = group[-1][1] - group[0][0]
            done.add(futures[-1])
    return client.gather(futures)


def _submit_dask_array(
    client: Client,
    plan_future: Any,
    plan: ScanPlan,
    source: DaskArraySource,
    ids: list[str] | None,
    bounds: Sequence[tuple[int, int]],
) -> tuple[list[Any], list[int]]:
    """Map :func:`_scan_block` over the chunks of a dask array (one task per chunk)."""
    import dask

    stop_all = bounds[-1][1]
    array = source.array[:, :stop_all]
    widths = _aligned_widths(array.chunks[1], plan.block_size)
    # One chunk over all samples (never split along samples); variant chunks hold whole blocks.
    array = array.rechunk({0: -1, 1: widths})
    blocks = array.to_delayed()[0]
    scan_block = dask.delayed(_scan_block, pure=True)
    tasks, spans = [], []
    start = 0
    for block, width in zip(blocks, array.chunks[1]):
        block_ids = None if ids is None else ids[start : start + width]
        tasks.append(scan_block(plan_future, block, start, block_ids))
        spans.append(width)
        start += width
    return client.compute(tasks), spans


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
