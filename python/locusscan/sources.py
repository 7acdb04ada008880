"""Genotype sources: what :func:`locusscan.scan` reads genotypes from, and adapters of arrays.

A source is anything with a ``shape`` ``(n_samples, n_variants)`` and a ``read(start, stop)`` that
returns a run of variants (:class:`GenotypeSource`). :class:`ArraySource` wraps an in-memory
array or DataFrame, :class:`DaskArraySource` a ``dask.array``; the genotype files have their own
sources in :mod:`locusscan.genotypes`.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Protocol, overload, runtime_checkable

import numpy as np
import pandas as pd

__all__ = [
    "ArraySource",
    "CodeChunk",
    "DaskArraySource",
    "GenotypeSource",
    "add_notes",
    "is_source",
    "read_chunk",
    "sample_labels",
    "take_read_notes",
]


@runtime_checkable
class GenotypeSource(Protocol):
    """Anything :func:`scan` can read genotypes from, a run of variants at a time.

    Implementations must be picklable: worker processes receive a copy and read their own chunks
    (a file-backed source re-opens its files there). An optional ``variant_ids`` attribute (a
    sequence of ``shape[1]`` strings) supplies the default variant identifiers, and an optional
    ``sample_ids`` attribute (``shape[0]`` labels) lets :func:`locusscan.scan` match labelled
    phenotypes and covariates to the genotype rows by label. A source whose reads need threads
    or handles of the calling process sets ``fork_safe = False``: a process pool then reads its
    chunks in the calling process and spawns its workers.
    """

    @property
    def shape(self) -> tuple[int, int]:
        """``(n_samples, n_variants)``."""
        ...

    def read(self, start: int, stop: int) -> np.ndarray:
        """Return variants ``start`` to ``stop - 1`` as float64, samples x (stop - start).

        NaN marks a missing genotype.
        """
        ...


class ArraySource:
    """A :class:`GenotypeSource` over an in-memory samples x variants array.

    Parameters
    ----------
    genotypes : array_like or pandas.DataFrame
        Samples x variants, numeric (dosages 0-2), NaN for missing. A DataFrame's column labels
        become the ``variant_ids`` and its index, unless it is the default 0, 1, ..., the
        ``sample_ids`` by which :func:`locusscan.scan` matches other labelled inputs.
    variant_ids : sequence of str, optional
        One identifier per variant.
    """

    def __init__(self, genotypes: Any, variant_ids: Sequence[Any] | None = None) -> None:
        self.sample_ids: pd.Index | None = None
        if isinstance(genotypes, pd.DataFrame):
            self.sample_ids = sample_labels(genotypes)
            if variant_ids is None:
                variant_ids = [str(c) for c in genotypes.columns]
            genotypes = genotypes.to_numpy()
        array = np.asarray(genotypes)
        if array.ndim != 2:
            raise ValueError(
                f"genotypes must be a 2-D samples x variants array, got {array.ndim} dimension(s)"
                f" with shape {array.shape}; for a single variant use x.reshape(-1, 1)"
            )
        if not (np.issubdtype(array.dtype, np.number) or array.dtype == np.bool_):
            raise TypeError(
                f"genotypes must be numeric (float dosages, NaN for missing), got dtype "
                f"{array.dtype}"
            )
        if np.iscomplexobj(array):
            raise TypeError("genotypes must be real numbers, got a complex array")
        self._array = array
        if variant_ids is not None:
            variant_ids = [str(v) for v in variant_ids]
            if len(variant_ids) != array.shape[1]:
                raise ValueError(
                    f"variant_ids has {len(variant_ids)} entries but genotypes has "
                    f"{array.shape[1]} variants (columns)"
                )
        self.variant_ids = variant_ids

    @property
    def shape(self) -> tuple[int, int]:
        """``(n_samples, n_variants)``."""
        return (int(self._array.shape[0]), int(self._array.shape[1]))

    def read(self, start: int, stop: int) -> np.ndarray:
        """Variants ``start`` to ``stop - 1`` as float64, samples x (stop - start).

        A read-only view when the array already holds float64, else a converted copy.
        """
        chunk = np.asarray(self._array[:, start:stop], dtype=np.float64)
        if np.shares_memory(chunk, self._array):
            chunk = chunk.view()
            chunk.flags.writeable = False
        return chunk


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


def is_source(obj: Any) -> bool:
    """Whether ``obj`` is read like a source (``shape`` and ``read``) rather than an array."""
    return (
        not isinstance(obj, (np.ndarray, pd.DataFrame))
        and hasattr(obj, "shape")
        and callable(getattr(obj, "read", None))
    )


def sample_labels(obj: Any) -> pd.Index | None:
    """Return the sample labels of a pandas input, or None for a default 0, 1, ... index."""
    if not isinstance(obj, (pd.Series, pd.DataFrame)):
        return None
    index = obj.index
    if isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1:
        return None
    return index


@dataclass(frozen=True)
class CodeChunk:
    """A chunk of variants in a PLINK 1 ``.bed``'s stored form: 2-bit codes, 4 samples per byte.

    Row ``i`` of the chunk (a sample of the source) is sample ``sample_map[i]`` of the codes, in
    bits ``2 * (s % 4)`` of byte ``s // 4``; code ``c`` reads as dosage ``dosage[c]`` (NaN:
    missing). Paths that need float64 dosages call :meth:`dosages` (or ``numpy.asarray``).
    """

    #: (variants, bytes per variant) uint8.
    codes: np.ndarray
    #: (samples,) int64: the position in each variant's codes of the source's samples.
    sample_map: np.ndarray
    #: (4,) float64: the dosage of each code.
    dosage: np.ndarray

    @property
    def shape(self) -> tuple[int, int]:
        """``(samples, variants)``, as the float64 chunk would have."""
        return (int(self.sample_map.shape[0]), int(self.codes.shape[0]))

    def dosages(
        self, rows: np.ndarray | None = None, columns: np.ndarray | None = None
    ) -> np.ndarray:
        """Decode to float64 dosages, samples x variants (Fortran-ordered).

        Parameters
        ----------
        rows : numpy.ndarray, optional
            Positions of the samples to decode (default all, in order).
        columns : numpy.ndarray, optional
            Positions of the variants to decode (default all, in order).
        """
        samples = self.sample_map if rows is None else self.sample_map[rows]
        codes = self.codes if columns is None else self.codes[columns]
        shifts = (2 * (samples & 3)).astype(np.uint8)
        packed = np.take(codes, samples >> 2, axis=1)
        return np.take(self.dosage, (packed >> shifts) & 3).T

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        """Return the decoded dosages (see :meth:`dosages`)."""
        out = self.dosages()
        return out if dtype is None else np.asarray(out, dtype=dtype)


@overload
def read_chunk(source: GenotypeSource, start: int, stop: int) -> np.ndarray: ...
@overload
def read_chunk(
    source: GenotypeSource, start: int, stop: int, *, stored: bool
) -> np.ndarray | CodeChunk: ...
def read_chunk(
    source: GenotypeSource, start: int, stop: int, *, stored: bool = False
) -> np.ndarray | CodeChunk:
    """Read variants ``start:stop`` of ``source``: float64 dosages, samples x variants.

    With ``stored`` (the plan's ``reads_stored``), a source that offers its calls in their
    stored form (``read_codes``: 2-bit codes, the samples' positions in them and each code's
    dosage) gives them as a :class:`CodeChunk`, without a float64 copy. A read of the wrong shape
    is refused.
    """
    n_samples = source.shape[0]
    read_codes = getattr(source, "read_codes", None) if stored else None
    codes = read_codes(start, stop) if callable(read_codes) else None
    if codes is not None:
        packed, sample_map, dosage = codes
        chunk: np.ndarray | CodeChunk = CodeChunk(packed, sample_map, dosage)
    else:
        chunk = np.asarray(source.read(start, stop), dtype=np.float64)
    if chunk.shape != (n_samples, stop - start):
        raise ValueError(
            f"{type(source).__name__}.read({start}, {stop}) returned shape {chunk.shape}; "
            f"expected ({n_samples}, {stop - start})"
        )
    return chunk


def take_read_notes(source: Any) -> dict[str, int]:
    """Return the counts a source kept since the last call (``take_read_notes``), or none."""
    take = getattr(source, "take_read_notes", None)
    return dict(take()) if callable(take) else {}


def add_notes(total: dict[str, int], notes: dict[str, int] | None) -> dict[str, int]:
    """Add the counts ``notes`` to ``total`` (in place) and return it."""
    for key, value in (notes or {}).items():
        total[key] = total.get(key, 0) + int(value)
    return total
