"""How many variants a chunk holds, from what a chunk really costs in memory.

A chunk's memory is its genotypes in the form the kernels receive them (a ``.bed``'s 2-bit codes
when the plan reads them, else float64 dosages and the copies the float path makes) plus its
result rows; the kernels' own working set is small and fixed (a few MiB). :func:`chunk_variants`
turns a per-worker memory budget into variants per chunk, and :func:`scan_range` scans a range of
variants in pieces that fit the budget, so that a task handed a range too large for its worker is
split, not killed. A table does not depend on how its variants were cut into chunks, so splitting
never changes a number.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from typing import Any, Callable

import numpy as np
import pandas as pd

from ._plan import ScanPlan, scan_chunk
from .sources import CodeChunk, GenotypeSource, read_chunk, take_read_notes

__all__ = [
    "DEFAULT_MEMORY",
    "MAX_CHUNK_VARIANTS",
    "chunk_bytes",
    "chunk_variants",
    "parse_memory",
    "scan_range",
]

#: Memory each worker may give the chunk it scans (genotypes, their working copies and the
#: result rows), beyond the libraries and the scan's prepared state: 32 MiB. At 200,000 samples a
#: chunk of ``.bed`` codes then holds about 330 variants and a float64 chunk 6; at 10,000 samples
#: 4,096 (the most) and 130.
DEFAULT_MEMORY = 32 * 2**20
#: Most variants in one chunk: each chunk is a step of the progress line and a part a resumed run
#: keeps, so chunks stay well below a whole scan even where memory would allow more.
MAX_CHUNK_VARIANTS = 4096
#: Least memory budget accepted: below it even a single variant of a large cohort would not fit.
MIN_MEMORY = 2**20
# Bytes a result row holds (about 20 numeric and text columns), counted twice: the rows of a
# chunk are built column by column and then joined into the table.
_ROW_BYTES = 2 * 256
# Float64 copies of a chunk the float path holds at its peak: the chunk read, a phenotype's
# rows of it, the module's working copy (the per-variant summaries' temporaries come and go).
_FLOAT_COPIES = 3

_UNITS = {"": 1, "k": 2**10, "m": 2**20, "g": 2**30, "t": 2**40}


def parse_memory(value: Any, name: str = "memory") -> int:
    """Return a memory size in bytes.

    Parameters
    ----------
    value : int or str
        Bytes, or a number with a unit: ``"512M"``, ``"2G"``, ``"1.5GiB"``, ``"800MB"`` (units
        are binary: K = 1024 bytes).
    name : str
        The option's name, for errors.

    Returns
    -------
    int
        The size in bytes, at least 1 MiB.

    Raises
    ------
    TypeError
        For a value that is neither an integer nor a string.
    ValueError
        For a string that is not a size, or a size below 1 MiB.
    """
    if isinstance(value, bool) or not isinstance(value, (int, np.integer, str)):
        raise TypeError(f"{name} must be a number of bytes or a size such as '512M', got {value!r}")
    if isinstance(value, str):
        match = re.fullmatch(r"\s*([0-9]*\.?[0-9]+)\s*([kKmMgGtT]?)(?:i?[bB])?\s*", value)
        if match is None:
            raise ValueError(
                f"{name} must be a size such as '512M', '2G' or a number of bytes, got {value!r}"
            )
        size = int(float(match.group(1)) * _UNITS[match.group(2).lower()])
    else:
        size = int(value)
    if size < MIN_MEMORY:
        raise ValueError(f"{name} must be at least 1M (1 MiB), got {value!r}")
    return size


def chunk_bytes(plan: ScanPlan, n_samples: int, stored: bool) -> int:
    """Estimate the memory one variant adds to a chunk, in bytes.

    Parameters
    ----------
    plan : ScanPlan
        The scan's plan (which path reads the chunk, how many result rows a variant makes).
    n_samples : int
        Samples of the source (a chunk is read over all of them).
    stored : bool
        Whether chunks arrive in the source's stored form (2-bit codes).

    Returns
    -------
    int
    """
    n = max(int(n_samples), 1)
    rows = len(plan.phenotypes) * _ROW_BYTES
    if stored and plan.reads_stored:
        # The codes read and the chunk's copy of them; float64 columns only with info.
        codes = 2 * (-(-n // 4))
        return codes + (8 * n if plan.info else 0) + rows
    width = 2 if plan.interaction is not None else 1  # the dosage and its product
    return 8 * n * (_FLOAT_COPIES + width - 1) + rows


def chunk_variants(
    plan: ScanPlan, n_samples: int, stored: bool, memory: int = DEFAULT_MEMORY
) -> int:
    """Return how many variants a chunk holds within ``memory``: whole blocks, at least one.

    At most :data:`MAX_CHUNK_VARIANTS` (rounded down to whole blocks); one block when even one
    does not fit.
    """
    bs = plan.block_size
    fits = max(1, memory // chunk_bytes(plan, n_samples, stored))
    fits = min(fits, MAX_CHUNK_VARIANTS)
    return max(1, fits // bs) * bs


def reads_stored(plan: ScanPlan, source: Any) -> bool:
    """Whether ``source``'s chunks reach ``plan``'s kernels in their stored form."""
    return plan.reads_stored and callable(getattr(source, "read_codes", None))


def scan_range(
    plan: ScanPlan,
    read: Callable[[int, int], np.ndarray | CodeChunk],
    start: int,
    stop: int,
    ids: Sequence[str] | None,
    most: int,
) -> pd.DataFrame:
    """Scan variants ``start:stop`` in pieces of at most ``most`` variants.

    Parameters
    ----------
    plan : ScanPlan
        The scan's plan.
    read : callable
        ``read(a, b)`` returns variants ``a:b`` (a chunk :func:`scan_chunk` takes).
    start, stop : int
        The range, whole blocks.
    ids : sequence of str or None
        The range's variant identifiers (``stop - start`` of them), or None.
    most : int
        Most variants per piece (whole blocks: see :func:`chunk_variants`).

    Returns
    -------
    pandas.DataFrame
        The range's rows, piece by piece (phenotype by phenotype within a piece); ``attrs``
        holds the summed ``separation_warnings``.
    """
    bs = plan.block_size
    step = max(bs, most // bs * bs)
    parts = []
    for a in range(start, stop, step):
        b = min(a + step, stop)
        piece_ids = None if ids is None else ids[a - start : b - start]
        # Passed on, not kept: each piece is freed before the next one is read.
        parts.append(scan_chunk(plan, read(a, b), a, piece_ids))
    if len(parts) == 1:
        return parts[0]
    lines = sum(part.attrs.get("separation_warnings", 0) for part in parts)
    table = pd.concat(parts, ignore_index=True)
    table.attrs = {"separation_warnings": lines}
    return table


def scan_source_range(
    plan: ScanPlan,
    source: GenotypeSource,
    start: int,
    stop: int,
    ids: Sequence[str] | None,
    memory: int,
) -> pd.DataFrame:
    """Read and scan ``source``'s variants ``start:stop`` in pieces that fit ``memory``.

    ``attrs["read_notes"]`` holds the counts the source kept while reading (see
    :func:`locusscan.sources.take_read_notes`).
    """
    n_samples = int(source.shape[0])
    most = chunk_variants(plan, n_samples, reads_stored(plan, source), memory)

    def read(a: int, b: int) -> np.ndarray | CodeChunk:
        return read_chunk(source, a, b, stored=plan.reads_stored)

    table = scan_range(plan, read, start, stop, ids, most)
    table.attrs["read_notes"] = take_read_notes(source)
    return table
