"""A whole genome scan in one call: :func:`scan`.

The scan reads the genotypes chunk by chunk (a chunk is a run of consecutive variants), hands each
chunk to the locusfit module once per phenotype, and turns the module's raw result rows into a tidy
table with p-values and error codes. Serial runs, process pools and the Dask layer all go through
:func:`_scan_chunk`, so the numbers do not depend on how the work is cut or scheduled.
"""

from __future__ import annotations

import math
import multiprocessing
import os
import sys
import warnings
from collections.abc import Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from dataclasses import dataclass
from typing import Any, Protocol, runtime_checkable

import numpy as np
import pandas as pd

from . import stats
from ._capture import capture_fd1

__all__ = [
    "CHUNK_MEMORY_BUDGET",
    "DEFAULT_MAX_ITER",
    "DEFAULT_TOL",
    "ArraySource",
    "DroppedSamplesWarning",
    "GenotypeSource",
    "ScanPlan",
    "ScanWarning",
    "SeparationWarning",
    "prepare_scan",
    "scan",
]

#: Largest number of IRLS updates per logistic fit. IRLS converges quadratically: from the
#: covariates-only warm start a GWAS fit typically meets the tolerance in 4 to 7 updates; 25 (the
#: limit R's ``glm`` uses) leaves room for rare variants and large effects without letting a
#: diverging fit run long. Fits that approach separation are stopped earlier by the module's
#: separation check.
DEFAULT_MAX_ITER = 25
#: Convergence tolerance of the logistic fits. The module compares it with the squared change of
#: the rotated coefficients, which (the rotation being orthonormal) is the squared Euclidean change
#: of the linear predictor summed over all observations. Below 1e-10 the last update moved the
#: linear predictor by less than 1e-5 in total, so, by quadratic convergence, the estimates are
#: accurate to about 1e-10, well beyond what downstream statistics need, at the cost of at most one
#: more update than a loose tolerance.
DEFAULT_TOL = 1e-10
#: Default chunks keep each module call's genotype copy below this many bytes: under 32 MiB
#: glibc's allocator reuses freed memory instead of mapping fresh pages, whose first touch is
#: costly.
CHUNK_MEMORY_BUDGET = 32 * 2**20
# With several workers, each gets at least this many chunks so that no process idles at the end.
_CHUNKS_PER_WORKER = 4

_MODELS = ("linear", "logistic")


class ScanWarning(UserWarning):
    """Base class of the warnings :func:`scan` emits."""


class DroppedSamplesWarning(ScanWarning):
    """Samples were left out of a phenotype's scan for a missing phenotype or covariate."""


class SeparationWarning(ScanWarning):
    """Logistic fits stopped at the module's separation check (rows flagged ``SEPARATION``)."""


@runtime_checkable
class GenotypeSource(Protocol):
    """Anything :func:`scan` can read genotypes from, a run of variants at a time.

    Implementations must be picklable: worker processes receive a copy and read their own chunks
    (a file-backed source re-opens its files there). An optional ``variant_ids`` attribute (a
    sequence of ``shape[1]`` strings) supplies the default variant identifiers.
    """

    @property
    def shape(self) -> tuple[int, int]:
        """``(n_samples, n_variants)``."""
        ...

    def read(self, start: int, stop: int) -> np.ndarray:
        """Return variants ``start`` to ``stop - 1`` as float64, samples x (stop - start), NaN for
        a missing genotype."""
        ...


class ArraySource:
    """A :class:`GenotypeSource` over an in-memory samples x variants array.

    Parameters
    ----------
    genotypes : array_like or pandas.DataFrame
        Samples x variants, numeric (dosages, usually 0-2), NaN for missing. A DataFrame's column
        labels become the ``variant_ids``.
    variant_ids : sequence of str, optional
        One identifier per variant.
    """

    def __init__(self, genotypes: Any, variant_ids: Sequence[Any] | None = None) -> None:
        if isinstance(genotypes, pd.DataFrame):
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


# --------------------------------------------------------------------------------------------
# The prepared, picklable description of a scan.


@dataclass(frozen=True)
class PhenotypePlan:
    """One phenotype, ready for the module: its kept samples, outcome and covariate design."""

    name: str
    #: Indices of the kept samples among the source's rows, or None when all are kept.
    rows: np.ndarray | None
    #: Outcome at the kept samples (float64; 0/1 for a logistic model).
    y: np.ndarray
    #: Kept samples x p covariate design passed to the module (intercept included if added).
    covariates: np.ndarray
    #: Whether the design holds a constant column (so a constant genotype is collinear with it).
    has_constant: bool


@dataclass(frozen=True)
class ScanPlan:
    """Everything :func:`_scan_chunk` needs besides the genotypes. Picklable."""

    model: str
    block_size: int
    tested: tuple[int, ...]
    max_iter: int
    tol: float
    phenotypes: tuple[PhenotypePlan, ...]
    #: Whether the output carries a ``phenotype`` column (several phenotypes scanned).
    multi: bool


def _is_source(obj: Any) -> bool:
    return (
        not isinstance(obj, (np.ndarray, pd.DataFrame))
        and hasattr(obj, "shape")
        and callable(getattr(obj, "read", None))
    )


def _to_float_matrix(values: Any, what: str) -> tuple[np.ndarray, list[str] | None]:
    """Samples x k float64 matrix and column names (None when the input has none)."""
    names: list[str] | None = None
    if isinstance(values, pd.DataFrame):
        names = [str(c) for c in values.columns]
        try:
            matrix = values.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError) as err:
            raise TypeError(
                f"{what} must hold numbers (booleans accepted); convert or drop the non-numeric "
                f"columns among {names}: {err}"
            ) from None
        return matrix, names
    if isinstance(values, pd.Series):
        if values.name is not None:
            names = [str(values.name)]
        try:
            vector = values.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError) as err:
            raise TypeError(f"{what} must hold numbers (booleans accepted): {err}") from None
        return vector[:, None], names
    array = np.asarray(values)
    if array.dtype == object:
        try:
            array = array.astype(np.float64)
        except (TypeError, ValueError) as err:
            raise TypeError(
                f"{what} must hold numbers (booleans accepted; use NaN, not None, for missing): "
                f"{err}"
            ) from None
    if not (np.issubdtype(array.dtype, np.number) or array.dtype == np.bool_) or np.iscomplexobj(
        array
    ):
        raise TypeError(f"{what} must hold real numbers (booleans accepted), got {array.dtype}")
    if array.ndim == 1:
        array = array[:, None]
    elif array.ndim != 2:
        raise ValueError(
            f"{what} must be 1-D (one per sample) or 2-D (samples x columns), got shape "
            f"{array.shape}"
        )
    return np.asarray(array, dtype=np.float64), names


def _names(
    given: Sequence[Any] | None, found: list[str] | None, k: int, prefix: str, what: str
) -> list[str]:
    if given is not None:
        names = [str(x) for x in given]
        if len(names) != k:
            raise ValueError(f"{what} has {len(names)} entries for {k} columns")
    elif found is not None:
        names = found
    else:
        names = [f"{prefix}{i}" for i in range(k)]
    if len(set(names)) != len(names):
        raise ValueError(f"{what} must be unique, got {names}")
    return names


def _check_int(value: Any, name: str, minimum: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


def _tested_positions(test: int | Sequence[int] | None, block_size: int) -> tuple[int, ...]:
    if test is None:
        return tuple(range(block_size))
    positions = [test] if isinstance(test, (int, np.integer)) else list(test)
    if not positions:
        raise ValueError("test must name at least one position within the block")
    out = []
    for pos in positions:
        if isinstance(pos, (bool, np.bool_)) or not isinstance(pos, (int, np.integer)):
            raise TypeError(f"test positions must be integers, got {pos!r}")
        if not 0 <= pos < block_size:
            raise ValueError(
                f"test position {pos} is outside the block; positions run from 0 to "
                f"block_size - 1 = {block_size - 1}"
            )
        out.append(int(pos))
    if len(set(out)) != len(out):
        raise ValueError(f"test positions must be distinct, got {out}")
    return tuple(sorted(out))


def prepare_scan(
    genotypes: Any,
    phenotype: Any,
    covariates: Any = None,
    *,
    model: str = "linear",
    block_size: int = 1,
    test: int | Sequence[int] | None = None,
    intercept: bool = True,
    variant_ids: Sequence[Any] | None = None,
    max_iter: int = DEFAULT_MAX_ITER,
    tol: float = DEFAULT_TOL,
    phenotype_names: Sequence[Any] | None = None,
    covariate_names: Sequence[Any] | None = None,
) -> tuple[ScanPlan, GenotypeSource, list[str] | None, dict[str, Any]]:
    """Validate the inputs of :func:`scan` and build its picklable plan.

    Used by :func:`scan` and by schedulers (process pools, Dask) that run :func:`_scan_chunk`
    themselves. Parameters are those of :func:`scan`.

    Returns
    -------
    plan : ScanPlan
        The prepared job description.
    source : GenotypeSource
        The genotypes (an :class:`ArraySource` when an array was given).
    variant_ids : list of str or None
        One identifier per variant, or None for the positions ("0", "1", ...).
    attrs : dict
        Metadata for the result table's ``attrs`` (sample counts per phenotype, model, options).
    """
    if model not in _MODELS:
        raise ValueError(f"model must be one of {_MODELS}, got {model!r}")
    block_size = _check_int(block_size, "block_size", 1)
    tested = _tested_positions(test, block_size)
    max_iter = _check_int(max_iter, "max_iter", 1)
    if isinstance(tol, bool) or not isinstance(tol, (int, float, np.floating, np.integer)):
        raise TypeError(f"tol must be a number, got {tol!r}")
    tol = float(tol)
    if not (math.isfinite(tol) and tol >= 0):
        raise ValueError(f"tol must be a finite number >= 0, got {tol}")

    source: GenotypeSource = genotypes if _is_source(genotypes) else ArraySource(genotypes)
    shape = tuple(int(x) for x in source.shape)
    if len(shape) != 2:
        raise ValueError(f"a genotype source's shape must be (n_samples, n_variants), got {shape}")
    n_samples, n_variants = shape

    if variant_ids is not None:
        ids: list[str] | None = [str(v) for v in variant_ids]
    else:
        found = getattr(source, "variant_ids", None)
        ids = None if found is None else [str(v) for v in found]
    if ids is not None and len(ids) != n_variants:
        raise ValueError(f"variant_ids has {len(ids)} entries but there are {n_variants} variants")

    y_all, y_found = _to_float_matrix(phenotype, "phenotype")
    if y_all.shape[0] != n_samples:
        raise ValueError(
            f"phenotype has {y_all.shape[0]} samples but genotypes has {n_samples} (rows are "
            "samples, in the same order)"
        )
    if y_all.shape[1] == 0:
        raise ValueError("phenotype has no columns")
    pheno_names = _names(phenotype_names, y_found, y_all.shape[1], "pheno", "phenotype_names")

    if covariates is None:
        cov_all, cov_found = np.empty((n_samples, 0)), None
    else:
        cov_all, cov_found = _to_float_matrix(covariates, "covariates")
        if cov_all.shape[0] != n_samples:
            raise ValueError(
                f"covariates has {cov_all.shape[0]} samples but genotypes has {n_samples} (rows "
                "are samples, in the same order)"
            )
    cov_names = _names(covariate_names, cov_found, cov_all.shape[1], "covar", "covariate_names")
    cov_ok = np.isfinite(cov_all).all(axis=1)

    plans = []
    samples: dict[str, dict[str, int]] = {}
    design_columns: dict[str, list[str]] = {}
    for j, name in enumerate(pheno_names):
        y = y_all[:, j]
        has_y = np.isfinite(y)
        keep = has_y & cov_ok
        samples[name] = {
            "used": int(keep.sum()),
            "dropped_missing_phenotype": int((~has_y).sum()),
            "dropped_missing_covariate": int((has_y & ~cov_ok).sum()),
        }
        if not keep.any():
            raise ValueError(
                f"phenotype {name!r} has no sample with both a phenotype and complete covariates"
            )
        y_kept = y[keep]
        if model == "logistic":
            values = np.unique(y_kept)
            bad = values[(values != 0) & (values != 1)]
            if bad.size:
                shown = ", ".join(repr(float(v)) for v in bad[:5])
                raise ValueError(
                    f"a logistic phenotype must be coded 0 (control) / 1 (case) or boolean; "
                    f"phenotype {name!r} also holds {shown}"
                    + (f" and {bad.size - 5} more values" if bad.size > 5 else "")
                )
            if values.size < 2:
                raise ValueError(
                    f"logistic phenotype {name!r} has only "
                    f"{'cases' if values[0] == 1 else 'controls'} among its usable samples"
                )
        cov = cov_all[keep]
        constant = (cov.shape[0] > 0) & (cov == cov[:1]).all(axis=0) & (cov[0] != 0)
        has_constant = bool(constant.any())
        names = list(cov_names)
        if intercept and not has_constant:
            cov = np.column_stack([np.ones(cov.shape[0]), cov])
            names = ["intercept", *names]
            has_constant = True
        if model == "logistic" and cov.shape[1] == 0:
            raise ValueError(
                "the logistic model needs at least one covariate column: set intercept=True or "
                "pass covariates"
            )
        plans.append(
            PhenotypePlan(
                name=name,
                rows=None if keep.all() else np.flatnonzero(keep),
                y=np.ascontiguousarray(y_kept),
                covariates=np.ascontiguousarray(cov),
                has_constant=has_constant,
            )
        )
        design_columns[name] = names

    plan = ScanPlan(
        model=model,
        block_size=block_size,
        tested=tested,
        max_iter=max_iter,
        tol=tol,
        phenotypes=tuple(plans),
        multi=len(plans) > 1,
    )
    attrs = {
        "model": model,
        "block_size": block_size,
        "test": list(tested),
        "max_iter": max_iter,
        "tol": tol,
        "samples": samples,
        "covariate_columns": design_columns,
    }
    return plan, source, ids, attrs


# --------------------------------------------------------------------------------------------
# One chunk.


def _call_module(plan: ScanPlan, pheno: PhenotypePlan, g: np.ndarray, res: np.ndarray) -> int:
    """Run the module on one chunk for one phenotype; return the number of separation warnings."""
    import locusfit

    with capture_fd1() as captured:
        if plan.model == "linear":
            locusfit.linear_f_test(
                g, pheno.covariates, pheno.y, plan.block_size, list(plan.tested), res
            )
        else:
            locusfit.logistic_lrt(
                g,
                pheno.covariates,
                pheno.y,
                plan.block_size,
                list(plan.tested),
                res,
                plan.max_iter,
                plan.tol,
            )
    return len(captured.module_warnings)


def _scan_chunk(
    plan: ScanPlan,
    chunk: np.ndarray,
    start: int,
    variant_ids: Sequence[str] | None = None,
) -> pd.DataFrame:
    """Scan one chunk of variants for every phenotype of ``plan``.

    This is the unit of work shared by serial runs, process pools and Dask tasks.

    Parameters
    ----------
    plan : ScanPlan
        From :func:`prepare_scan`.
    chunk : numpy.ndarray
        float64, all samples of the source x a run of variants whose count is a multiple of
        ``plan.block_size``.
    start : int
        Position of the chunk's first variant in the source.
    variant_ids : sequence of str, optional
        The chunk's variant identifiers; default their positions in the source.

    Returns
    -------
    pandas.DataFrame
        The result rows of the chunk (phenotype by phenotype, blocks in order). ``attrs`` holds
        ``"separation_warnings"``: the number of separation lines the module printed.
    """
    bs = plan.block_size
    n_var = chunk.shape[1]
    if n_var % bs:
        raise ValueError(f"a chunk must hold whole blocks of {bs} variants, got {n_var}")
    n_blocks = n_var // bs
    if variant_ids is None:
        variant_ids = [str(i) for i in range(start, start + n_var)]
    if bs == 1:
        block_ids = list(variant_ids)
    else:
        block_ids = [",".join(variant_ids[k * bs : (k + 1) * bs]) for k in range(n_blocks)]
    variant_index = np.arange(start, start + n_var, bs, dtype=np.int64)
    df = len(plan.tested)
    suffixes = [""] if bs == 1 else [f"_{k}" for k in range(bs)]

    tables = []
    separation_lines = 0
    for pheno in plan.phenotypes:
        g = chunk if pheno.rows is None else chunk[pheno.rows]
        g = np.asarray(g, dtype=np.float64)
        res = np.empty((n_blocks, 2 * bs + 2), dtype=np.float64)
        lines = _call_module(plan, pheno, g, res)
        separation_lines += lines

        n = res[:, 2 * bs].astype(np.int64)
        q = bs + pheno.covariates.shape[1]
        beta = res[:, 0 : 2 * bs : 2]
        se = res[:, 1 : 2 * bs : 2]
        # Per-block summaries over the kept rows, reduced with ``where=`` masks so that no
        # chunk-sized float temporaries are allocated.
        blocks = g.reshape(g.shape[0], n_blocks, bs)
        kept = ~np.isnan(blocks).any(axis=2)  # samples x blocks
        mask = np.broadcast_to(kept[:, :, None], blocks.shape)
        n_kept = np.count_nonzero(kept, axis=0)
        with np.errstate(all="ignore"):
            eaf = blocks.sum(axis=0, where=mask) / (2.0 * n_kept)[:, None]
        hi = blocks.max(axis=0, where=mask, initial=-np.inf)
        lo = blocks.min(axis=0, where=mask, initial=np.inf)
        nonfinite_input = (np.isinf(hi) | np.isinf(lo)).any(axis=1) & (n_kept > 0)
        const_allele = ((hi == lo) & (pheno.has_constant | (hi == 0))).any(axis=1)

        if plan.model == "linear":
            statistic = res[:, 2 * bs + 1].copy()
            log_sf = stats.f_log_sf(statistic, df, n - q)
        else:
            statistic = 2.0 * res[:, 2 * bs + 1]
            log_sf = stats.chi2_log_sf(statistic, df)
            n_cases = np.count_nonzero(kept[pheno.y == 1], axis=0).astype(np.int64)
            n_controls = n_kept.astype(np.int64) - n_cases

        conditions = [
            n <= q,
            nonfinite_input,
            const_allele,
        ]
        codes = ["TOO_FEW_OBS", "NONFINITE_INPUT", "CONST_ALLELE"]
        finite_row = (
            np.isfinite(statistic) & np.isfinite(beta).all(axis=1) & np.isfinite(se).all(axis=1)
        )
        y_kept = np.broadcast_to(pheno.y[:, None], kept.shape)
        y_hi = y_kept.max(axis=0, where=kept, initial=-np.inf)
        y_lo = y_kept.min(axis=0, where=kept, initial=np.inf)
        conditions.append(y_hi == y_lo)
        codes.append("CONST_PHENOTYPE")
        if plan.model == "logistic":
            conditions.append(np.isnan(statistic) & (lines > 0))
            codes.append("SEPARATION")
        conditions.append(~finite_row)
        codes.append("NONFINITE_RESULT")
        errcode = np.select(conditions, codes, default=".")
        log_sf = np.where(errcode == ".", log_sf, np.nan)
        p_value, neg_log10 = stats.p_values(log_sf)

        columns: dict[str, Any] = {}
        if plan.multi:
            columns["phenotype"] = [pheno.name] * n_blocks
        columns["variant_id"] = block_ids
        columns["variant_index"] = variant_index
        for k, sfx in enumerate(suffixes):
            columns[f"beta{sfx}"] = beta[:, k]
            columns[f"standard_error{sfx}"] = se[:, k]
        columns["n"] = n
        if plan.model == "logistic":
            columns["n_cases"] = n_cases
            columns["n_controls"] = n_controls
        for k, sfx in enumerate(suffixes):
            columns[f"effect_allele_frequency{sfx}"] = eaf[:, k]
        columns["statistic"] = statistic
        columns["df"] = np.full(n_blocks, df, dtype=np.int64)
        columns["p_value"] = p_value
        columns["neg_log_10_p_value"] = neg_log10
        columns["errcode"] = errcode.astype(object)
        tables.append(pd.DataFrame(columns))

    table = pd.concat(tables, ignore_index=True) if len(tables) > 1 else tables[0]
    table.attrs["separation_warnings"] = separation_lines
    return table


# --------------------------------------------------------------------------------------------
# Process pool.

_worker_state: dict[str, Any] = {}


def _init_worker(plan: ScanPlan, source: GenotypeSource | None) -> None:
    _worker_state["plan"] = plan
    _worker_state["source"] = source


def _worker_task(
    start: int, stop: int, ids: list[str] | None, chunk: np.ndarray | None
) -> pd.DataFrame:
    if chunk is None:
        chunk = _read_chunk(_worker_state["source"], start, stop)
    return _scan_chunk(_worker_state["plan"], chunk, start, ids)


def _read_chunk(source: GenotypeSource, start: int, stop: int) -> np.ndarray:
    chunk = np.asarray(source.read(start, stop), dtype=np.float64)
    n_samples = source.shape[0]
    if chunk.shape != (n_samples, stop - start):
        raise ValueError(
            f"{type(source).__name__}.read({start}, {stop}) returned shape {chunk.shape}; "
            f"expected ({n_samples}, {stop - start})"
        )
    return chunk


def _default_chunk_size(n_samples: int, n_blocks: int, block_size: int, workers: int) -> int:
    blocks = max(1, CHUNK_MEMORY_BUDGET // (8 * max(n_samples, 1) * block_size))
    if workers > 1:
        blocks = min(blocks, max(1, -(-n_blocks // (_CHUNKS_PER_WORKER * workers))))
    return blocks * block_size


def scan(
    genotypes: Any,
    phenotype: Any,
    covariates: Any = None,
    *,
    model: str = "linear",
    block_size: int = 1,
    test: int | Sequence[int] | None = None,
    intercept: bool = True,
    variant_ids: Sequence[Any] | None = None,
    max_iter: int = DEFAULT_MAX_ITER,
    tol: float = DEFAULT_TOL,
    chunk_size: int | None = None,
    workers: int | None = 1,
    progress: bool | None = None,
    phenotype_names: Sequence[Any] | None = None,
    covariate_names: Sequence[Any] | None = None,
    client: Any = None,
) -> pd.DataFrame:
    """Test every variant (or block of variants) for association with one or more phenotypes.

    Parameters
    ----------
    genotypes : array_like, pandas.DataFrame, dask.array.Array or GenotypeSource
        Samples x variants, float (dosages, usually 0-2), NaN for missing; or a
        :class:`GenotypeSource` (or a dask array), read chunk by chunk (the whole matrix is never
        loaded).
    phenotype : array_like, pandas.Series or pandas.DataFrame
        One value per sample, or samples x k for k phenotypes, each scanned on its own samples.
        NaN marks a missing value. A logistic phenotype must be 0/1 (booleans accepted).
    covariates : array_like or pandas.DataFrame, optional
        Samples x p covariates. Samples with a missing or non-finite covariate are dropped.
    model : {"linear", "logistic"}
        Linear: least-squares F test. Logistic: likelihood-ratio test.
    block_size : int
        Consecutive variants tested jointly per result row (default 1). Trailing variants that do
        not fill a block are not tested.
    test : int or sequence of int, optional
        Positions within a block whose coefficients are tested jointly; default all.
    intercept : bool
        Add a constant covariate unless the covariates already hold one (default True).
    variant_ids : sequence, optional
        One identifier per variant; default the source's ``variant_ids`` (a DataFrame's column
        labels) or the positions "0", "1", ...
    max_iter, tol : int, float
        Iteration limit and convergence tolerance of the logistic fits; see
        :data:`DEFAULT_MAX_ITER` and :data:`DEFAULT_TOL` for why the defaults hold.
    chunk_size : int, optional
        Variants per call of the module, a multiple of ``block_size``. Default: as many as keep
        the genotype copy of each call under :data:`CHUNK_MEMORY_BUDGET` (and, with several
        workers, small enough that every worker gets several chunks). Results do not depend on it.
    workers : int or None
        Worker processes (default 1, in-process; None: one per CPU). Results do not depend on it.
    progress : bool, optional
        Show a tqdm progress bar over variants; default on when stderr is a terminal.
    phenotype_names, covariate_names : sequence of str, optional
        Names overriding the DataFrame/Series labels (default "pheno0", ..., "covar0", ...).
    client : distributed.Client, optional
        Run the chunks as tasks on this Dask cluster instead of local processes (``workers`` is
        then ignored). Results do not depend on it.

    Returns
    -------
    pandas.DataFrame
        One row per block and phenotype, in variant order (phenotype by phenotype), with columns
        ``phenotype`` (several phenotypes only), ``variant_id`` (a block's ids joined with ","),
        ``variant_index`` (position of the block's first variant in the source), ``beta`` and
        ``standard_error`` (``beta_0``, ``standard_error_0``, ... when ``block_size`` > 1), ``n``
        (observations used: no missing genotype in the block), ``n_cases`` and ``n_controls``
        (logistic), ``effect_allele_frequency`` (mean dosage / 2 over those observations; suffixed
        per position when ``block_size`` > 1), ``statistic`` (linear: F; logistic: likelihood-ratio
        chi-square), ``df`` (number of tested positions; the linear F has n - q denominator
        degrees of freedom, q = block_size + covariate columns), ``p_value`` (never 0: clipped at
        the smallest normal double), ``neg_log_10_p_value`` (exact) and ``errcode`` ("." or one of
        :data:`locusscan.stats.ERRCODES`; rows with an error code have NaN p-values).

        ``attrs`` holds ``samples`` (per phenotype: ``used``, ``dropped_missing_phenotype``,
        ``dropped_missing_covariate``), ``covariate_columns`` (per phenotype, the design columns
        including an added "intercept"), ``separation_warnings`` and the options.

    Raises
    ------
    ValueError
        Mismatched sample counts, wrong dimensions, nothing to scan, a non-binary logistic
        phenotype, invalid options.
    TypeError
        Non-numeric inputs or options of the wrong type.

    Notes
    -----
    Error codes (PLINK 2 style; the first that applies is written, see
    :data:`locusscan.stats.ERRCODES`):

    - ``.``: no error.
    - ``TOO_FEW_OBS``: n <= q, no residual degree of freedom (e.g. every genotype missing).
    - ``NONFINITE_INPUT``: an infinite dosage among the observations used.
    - ``CONST_ALLELE``: a block column is constant over those observations (all zero, or
      constant while the design has an intercept).
    - ``CONST_PHENOTYPE``: the phenotype is constant over those observations (logistic: only
      cases or only controls are left).
    - ``SEPARATION``: logistic; a fit stopped at the module's separation check (its warning
      lines are captured, counted in ``attrs["separation_warnings"]`` and summarised in one
      :class:`SeparationWarning`; nothing is printed).
    - ``NONFINITE_RESULT``: any other non-finite coefficient, standard error or statistic
      (e.g. a genotype collinear with the covariates).

    Flagged rows keep the numbers the module wrote; their p-value columns are NaN.

    Warns
    -----
    DroppedSamplesWarning
        When samples are left out for a missing phenotype or covariate.
    SeparationWarning
        Once, summarising the logistic fits stopped at the separation check.
    """
    if type(genotypes).__module__.startswith("dask.array"):
        from ._distributed import DaskArraySource

        genotypes = DaskArraySource(genotypes)
    plan, source, ids, attrs = prepare_scan(
        genotypes,
        phenotype,
        covariates,
        model=model,
        block_size=block_size,
        test=test,
        intercept=intercept,
        variant_ids=variant_ids,
        max_iter=max_iter,
        tol=tol,
        phenotype_names=phenotype_names,
        covariate_names=covariate_names,
    )
    n_samples, n_variants = (int(x) for x in source.shape)
    bs = plan.block_size
    n_blocks = n_variants // bs
    if n_blocks == 0:
        raise ValueError(
            f"nothing to scan: {n_variants} variant(s) do not fill one block of {bs}"
            if n_variants
            else "nothing to scan: genotypes has no variants"
        )
    if workers is None:
        workers = os.cpu_count() or 1
    workers = _check_int(workers, "workers", 1)
    if chunk_size is None:
        chunk_size = _default_chunk_size(n_samples, n_blocks, bs, workers)
    else:
        chunk_size = _check_int(chunk_size, "chunk_size", 1)
        if chunk_size % bs:
            raise ValueError(
                f"chunk_size must be a multiple of block_size={bs} (blocks are never split), "
                f"got {chunk_size}"
            )
    if progress is None:
        progress = bool(getattr(sys.stderr, "isatty", lambda: False)())

    for name, counts in attrs["samples"].items():
        dropped_y, dropped_c = (
            counts["dropped_missing_phenotype"],
            counts["dropped_missing_covariate"],
        )
        if dropped_y or dropped_c:
            warnings.warn(
                f"phenotype {name!r}: {dropped_y} sample(s) dropped for a missing phenotype and "
                f"{dropped_c} for a missing or non-finite covariate; {counts['used']} used",
                DroppedSamplesWarning,
                stacklevel=2,
            )
    if n_variants % bs:
        warnings.warn(
            f"the last {n_variants % bs} variant(s) do not fill a block of {bs} and are not tested",
            ScanWarning,
            stacklevel=2,
        )

    stop_all = n_blocks * bs
    bounds = [(s, min(s + chunk_size, stop_all)) for s in range(0, stop_all, chunk_size)]
    from tqdm.auto import tqdm

    bar = tqdm(total=stop_all, unit="variant", disable=not progress, desc="scan")
    try:
        if client is not None:
            from ._distributed import run_on_cluster

            parts = run_on_cluster(client, plan, source, ids, bounds, bar)
        elif workers == 1 or len(bounds) == 1:
            parts = []
            for start, stop in bounds:
                chunk = _read_chunk(source, start, stop)
                parts.append(
                    _scan_chunk(plan, chunk, start, None if ids is None else ids[start:stop])
                )
                bar.update(stop - start)
        else:
            parts = _run_pool(plan, source, ids, bounds, workers, bar)
    finally:
        bar.close()

    separation_lines = sum(part.attrs.get("separation_warnings", 0) for part in parts)
    table = pd.concat(parts, ignore_index=True) if len(parts) > 1 else parts[0]
    if plan.multi:
        order = {p.name: i for i, p in enumerate(plan.phenotypes)}
        table = table.sort_values(
            "phenotype", key=lambda s: s.map(order), kind="stable", ignore_index=True
        )
    table.attrs = {**attrs, "separation_warnings": separation_lines}
    if separation_lines:
        n_rows = int((table["errcode"] == "SEPARATION").sum())
        warnings.warn(
            f"{separation_lines} logistic fit(s) stopped at the separation check (more than 5% of "
            f"the observations predicted to within 1e-4); {n_rows} row(s) have errcode SEPARATION "
            "and a NaN statistic",
            SeparationWarning,
            stacklevel=2,
        )
    return table


def _pool_context() -> multiprocessing.context.BaseContext:
    """``fork`` on Linux, ``spawn`` elsewhere.

    Forked workers share the parent's genotypes copy-on-write and start at once; they also do not
    re-run the user's main script, so ``workers > 1`` needs no ``if __name__ == "__main__"``
    guard on Linux (it does on macOS and Windows, where forking is unsafe or unavailable).
    """
    if sys.platform.startswith("linux"):
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context("spawn")


def _run_pool(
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
    otherwise receive a copy of the whole matrix). At most two tasks per worker are in flight,
    bounding memory.
    """
    context = _pool_context()
    ship_chunks = isinstance(source, ArraySource) and context.get_start_method() != "fork"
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
            initargs=(plan, None if ship_chunks else source),
        ) as pool:
            try:
                _feed_pool(pool, source, ids, bounds, workers, ship_chunks, pending, results, bar)
            except BaseException:
                for future in pending:  # e.g. Ctrl-C: do not wait for chunks not yet started
                    future.cancel()
                raise
    return [results[i] for i in range(len(bounds))]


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
