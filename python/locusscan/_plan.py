"""The plan of a scan and its unit of work.

:func:`prepare_scan` checks the inputs of :func:`locusscan.scan` and turns them into a picklable
:class:`ScanPlan`; :func:`_scan_chunk` scans one chunk of variants for every phenotype of a plan.
Serial runs, the process pool (:mod:`locusscan._pool`) and Dask tasks
(:mod:`locusscan._distributed`) all run :func:`_scan_chunk`, so the numbers do not depend on how
the work is cut or scheduled. This module imports only :mod:`locusscan.stats`,
:mod:`locusscan._firth` (the Firth fallback of logistic rows), :mod:`locusscan._capture` and
third-party libraries.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Protocol, runtime_checkable

import numpy as np
import pandas as pd

from . import _firth, stats
from ._capture import capture_fd1

__all__ = [
    "DEFAULT_MAX_ITER",
    "DEFAULT_TOL",
    "ArraySource",
    "DroppedSamplesWarning",
    "GenotypeSource",
    "PhenotypePlan",
    "ScanPlan",
    "ScanWarning",
    "SeparationWarning",
    "prepare_scan",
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
_MODELS = ("linear", "logistic")


class ScanWarning(UserWarning):
    """Base class of the warnings :func:`scan` emits."""


class DroppedSamplesWarning(ScanWarning):
    """Samples were left out of a phenotype's scan for a missing phenotype or covariate."""


class SeparationWarning(ScanWarning):
    """Logistic rows left without a statistic (``SEPARATION`` or ``FIRTH_FAILED``).

    ``SEPARATION``: a fit stopped at the module's separation check (``firth="never"``);
    ``FIRTH_FAILED``: the Firth fallback did not converge either.
    """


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
            self.sample_ids = _labels(genotypes)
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
    #: Which logistic rows are refitted by Firth's penalized likelihood (see locusscan._firth).
    firth: str = "fallback"
    #: Whether the output carries the imputation quality ``info`` of the dosages.
    info: bool = False


def _is_source(obj: Any) -> bool:
    return (
        not isinstance(obj, (np.ndarray, pd.DataFrame))
        and hasattr(obj, "shape")
        and callable(getattr(obj, "read", None))
    )


def _to_float_matrix(values: Any, what: str) -> tuple[np.ndarray, list[str] | None]:
    """Return a samples x k float64 matrix and its column names (None when it has none)."""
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


# --------------------------------------------------------------------------------------------
# Sample labels.


def _labels(obj: Any) -> pd.Index | None:
    """Return the sample labels of a pandas input, or None for a default 0, 1, ... index."""
    if not isinstance(obj, (pd.Series, pd.DataFrame)):
        return None
    index = obj.index
    if isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1:
        return None
    return index


def _show_samples(labels: pd.Index | None, positions: np.ndarray, limit: int = 5) -> str:
    """Name a few samples by label, or by row position when the inputs carry no labels."""
    shown = [repr(labels[i]) if labels is not None else str(int(i)) for i in positions[:limit]]
    more = f" and {len(positions) - limit} more" if len(positions) > limit else ""
    kind = "sample" if labels is not None else "row"
    return f"{kind}{'s' if len(positions) > 1 else ''} {', '.join(shown)}{more}"


def _match_labels(
    n_samples: int, genotype_labels: pd.Index | None, inputs: dict[str, Any]
) -> tuple[pd.Index | None, dict[str, Any], dict[str, np.ndarray]]:
    """Match labelled inputs to one sample order.

    When two or more of the genotypes, phenotype and covariates carry labels, the rows follow the
    first labelled one among them (the genotype rows when those are labelled) and every other
    labelled input is reindexed to it. Returns the labels of the rows (or None), the inputs
    (reindexed where matched) and, per reindexed input, the mask of rows it lacks.
    """
    labelled = {"genotypes": genotype_labels} if genotype_labels is not None else {}
    labelled.update({k: _labels(v) for k, v in inputs.items() if _labels(v) is not None})
    if len(labelled) < 2:
        reference = next(iter(labelled.values()), None)
        if reference is not None and len(reference) != n_samples:
            reference = None  # a length mismatch is reported by the caller
        return reference, inputs, {}
    for what, labels in labelled.items():
        if labels.has_duplicates:
            repeated = labels[labels.duplicated()].unique()[:3]
            raise ValueError(
                f"{what} has repeated sample labels ({', '.join(map(repr, repeated))}); labels "
                "must be unique to match samples across inputs"
            )
    ref_name, reference = next(iter(labelled.items()))
    out = dict(inputs)
    absent: dict[str, np.ndarray] = {}
    for what, labels in labelled.items():
        if what == ref_name:
            continue
        present = reference.isin(labels)
        if not present.any():
            raise ValueError(
                f"no sample label of {what} matches those of {ref_name} (e.g. {labels[0]!r} vs "
                f"{reference[0]!r}); labelled inputs are matched by label: give them the same "
                "labels, or pass NumPy arrays to match rows by position"
            )
        out[what] = inputs[what].reindex(reference)
        absent[what] = ~np.asarray(present)
    return reference, out, absent


# --------------------------------------------------------------------------------------------
# Covariate checks.

#: Pairs of covariates correlated beyond this |r| over the samples scanned are refused: their
#: coefficients are not identifiable apart, and the fits lose accuracy (PLINK 2's default).
MAX_COVARIATE_CORRELATION = 0.999
#: Covariates whose variance inflation factor exceeds this are refused: the column is nearly a
#: combination of the others (R^2 > 0.98), which costs the fits accuracy (PLINK 2's default).
MAX_COVARIATE_VIF = 50.0
#: A correlation matrix whose smallest eigenvalue is below this fraction of its largest is
#: singular to working precision: the covariates are linearly dependent.
_RANK_TOLERANCE = 1e-10
#: Non-constant covariates whose spread lies outside this range (or whose mean is more than
#: _MAX_MEAN_OVER_SD standard deviations from 0 in a design with a constant) are standardised
#: before the module sees them. The covariates' coefficients are not reported and the column
#: space is unchanged, so only accuracy changes: the module inverts every singular value of the
#: design, and a design whose columns differ in scale by 1e12 loses most of its digits.
_SCALE_RANGE = (1e-3, 1e3)
_MAX_MEAN_OVER_SD = 1e3
#: Largest phenotype magnitude: squares and sums of squares of values up to 1e100 stay far inside
#: the double range for any sample count.
MAX_ABS_PHENOTYPE = 1e100


class _RedundantCovariate(Exception):
    def __init__(self, column: int, reason: str) -> None:
        self.column = column
        self.reason = reason


def _covariate_problem(z: np.ndarray, names: list[str]) -> _RedundantCovariate | None:
    """Find one redundancy among standardised, non-constant covariate columns ``z``."""
    k = z.shape[1]
    if k < 2:
        return None
    r = (z.T @ z) / z.shape[0]
    values, vectors = np.linalg.eigh(r)
    if values[0] <= _RANK_TOLERANCE * max(values[-1], 1.0):
        weights = np.abs(vectors[:, 0])
        involved = np.flatnonzero(weights > 0.1 * weights.max())
        shown = ", ".join(repr(names[i]) for i in involved)
        return _RedundantCovariate(
            int(involved[-1]),
            f"covariates {shown} are linearly dependent (one is a combination of the others)",
        )
    off = np.abs(r - np.diag(np.diag(r)))
    i, j = np.unravel_index(int(np.argmax(off)), off.shape)
    if off[i, j] > MAX_COVARIATE_CORRELATION:
        a, b = sorted((int(i), int(j)))
        return _RedundantCovariate(
            b,
            f"covariates {names[a]!r} and {names[b]!r} are correlated beyond "
            f"|r| = {MAX_COVARIATE_CORRELATION} (r = {r[a, b]:.6f})",
        )
    vif = np.diag(np.linalg.inv(r))
    worst = int(np.argmax(vif))
    if vif[worst] > MAX_COVARIATE_VIF:
        return _RedundantCovariate(
            worst,
            f"covariate {names[worst]!r} has a variance inflation factor of {vif[worst]:.4g} "
            f"(> {MAX_COVARIATE_VIF:g}): it is nearly a combination of the others",
        )
    return None


def _spread(x: np.ndarray, center: bool) -> np.ndarray:
    """Return the standard deviation (``center``) or root mean square of each column.

    Works on any finite scale: the columns are divided by their largest magnitude first, so
    that squares neither underflow (values near 1e-200) nor overflow (near 1e200).
    """
    peak = np.max(np.abs(x), axis=0) if x.shape[0] else np.ones(x.shape[1])
    peak = np.where(peak > 0, peak, 1.0)
    unit = x / peak
    if center:
        return unit.std(axis=0) * peak
    return np.sqrt((unit * unit).mean(axis=0)) * peak


def _standardised(x: np.ndarray, center: bool) -> np.ndarray:
    peak = np.max(np.abs(x), axis=0) if x.shape[0] else np.ones(x.shape[1])
    unit = x / np.where(peak > 0, peak, 1.0)  # the same standardised columns on any scale
    if center:
        return (unit - unit.mean(axis=0)) / unit.std(axis=0)
    return unit / np.sqrt((unit * unit).mean(axis=0))


def _screen_covariates(
    cov: np.ndarray, names: list[str], *, intercept: bool, drop: bool, phenotype: str
) -> tuple[np.ndarray, list[str], bool, dict[str, str]]:
    """Check the covariates over one phenotype's samples and build the design.

    Returns the design (an intercept added if asked for and no constant column is present;
    columns on extreme scales standardised), its column names, whether it holds a constant
    column, and the columns dropped (``drop=True``) with the reason. Without ``drop``, the first
    problem raises ValueError naming the columns.
    """
    dropped: dict[str, str] = {}

    def refuse_or_drop(column: int, reason: str) -> None:
        if not drop:
            raise ValueError(
                f"phenotype {phenotype!r}: {reason}; remove the redundant covariate(s) or pass "
                "drop_redundant_covariates=True"
            )
        dropped[names[column]] = reason

    n = cov.shape[0]
    constant = (cov == cov[:1]).all(axis=0) if n else np.zeros(cov.shape[1], bool)
    first_constant: int | None = None
    for c in (int(i) for i in np.flatnonzero(constant)):
        if cov[0, c] == 0:
            refuse_or_drop(c, f"covariate {names[c]!r} is 0 for every sample used")
        elif first_constant is None:
            first_constant = c
        else:
            refuse_or_drop(
                c,
                f"covariate {names[c]!r} is constant over the samples used, as "
                f"{names[first_constant]!r} is",
            )
    keep = [j for j in range(cov.shape[1]) if names[j] not in dropped]
    has_constant = first_constant is not None or intercept
    varying = [j for j in keep if not constant[j]]
    # Fewer samples than columns: the rows report TOO_FEW_OBS; there is nothing to judge.
    if len(varying) >= 2 and n > len(keep) + 1:
        while True:
            z = _standardised(cov[:, varying], has_constant)
            problem = _covariate_problem(z, [names[j] for j in varying])
            if problem is None:
                break
            refuse_or_drop(varying[problem.column], problem.reason)
            varying.pop(problem.column)
        keep = [j for j in keep if names[j] not in dropped]

    design = cov[:, keep].copy()
    design_names = [names[j] for j in keep]
    for k, j in enumerate(keep):
        column = design[:, k]
        if constant[j]:
            if not _SCALE_RANGE[0] <= abs(column[0]) <= _SCALE_RANGE[1]:
                design[:, k] = 1.0
            continue
        sd = float(_spread(column[:, None], True)[0])
        scale = sd if has_constant else float(_spread(column[:, None], False)[0])
        off_centre = has_constant and abs(column.mean()) > _MAX_MEAN_OVER_SD * sd
        if off_centre or not _SCALE_RANGE[0] <= scale <= _SCALE_RANGE[1]:
            design[:, k] = _standardised(column[:, None], has_constant)[:, 0]
    if intercept and first_constant is None:
        design = np.column_stack([np.ones(n), design])
        design_names = ["intercept", *design_names]
    return design, design_names, has_constant, dropped


def _check_phenotype_values(y: np.ndarray, name: str, labels: pd.Index | None) -> None:
    """Refuse infinite phenotype values and values beyond :data:`MAX_ABS_PHENOTYPE`."""
    with np.errstate(invalid="ignore"):
        bad = np.flatnonzero(np.isinf(y) | (np.abs(y) > MAX_ABS_PHENOTYPE))
    if bad.size:
        raise ValueError(
            f"phenotype {name!r} holds {float(y[bad[0]])!r} at {_show_samples(labels, bad)}: "
            f"values must be finite and within +-{MAX_ABS_PHENOTYPE:g} (use NaN for a missing "
            "value, and rescale a phenotype on an extreme scale)"
        )


def _binary_coding(y: np.ndarray, name: str) -> np.ndarray:
    """Return a case/control phenotype as 0 (control) / 1 (case); NaN stays missing.

    Accepted codings: 0/1 (0 = control, 1 = case; booleans are 0/1) and 1/2 (1 = control,
    2 = case, as in PLINK files).
    """
    levels = np.unique(y[~np.isnan(y)])
    if np.isin(levels, (0.0, 1.0)).all():
        return y
    if np.isin(levels, (1.0, 2.0)).all():
        return y - 1.0
    shown = ", ".join(f"{v:g}" for v in levels[:5]) + (" ..." if levels.size > 5 else "")
    if np.isin(levels, (0.0, 1.0, 2.0)).all():
        raise ValueError(
            f"case/control phenotype {name!r} holds 0, 1 and 2: in PLINK coding 1 = control, "
            "2 = case and 0 means missing; set the 0s to NaN (or recode to 0 = control, "
            "1 = case)"
        )
    raise ValueError(
        f"a logistic phenotype must be coded 0/1 (0 = control, 1 = case; booleans accepted) or "
        f"1/2 (1 = control, 2 = case); phenotype {name!r} holds {shown}; use model='linear' for "
        "a quantitative trait"
    )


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
    drop_redundant_covariates: bool = False,
    firth: str = "fallback",
    info: bool = False,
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
    if firth not in _firth.FIRTH_MODES:
        raise ValueError(f"firth must be one of {_firth.FIRTH_MODES}, got {firth!r}")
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

    genotype_labels = getattr(source, "sample_ids", None)
    if genotype_labels is not None:
        genotype_labels = pd.Index(genotype_labels)
        if len(genotype_labels) != n_samples:
            raise ValueError(
                f"the genotype source has {len(genotype_labels)} sample_ids for {n_samples} samples"
            )
    labels, matched, absent = _match_labels(
        n_samples, genotype_labels, {"phenotype": phenotype, "covariates": covariates}
    )
    phenotype, covariates = matched["phenotype"], matched["covariates"]
    no_rows = np.zeros(n_samples, dtype=bool)
    absent_y, absent_c = absent.get("phenotype", no_rows), absent.get("covariates", no_rows)

    y_all, y_found = _to_float_matrix(phenotype, "phenotype")
    if y_all.shape[0] != n_samples:
        raise ValueError(
            f"phenotype has {y_all.shape[0]} samples but genotypes has {n_samples} (rows are "
            "samples, in the same order; pandas inputs with sample labels on two or more inputs "
            "are matched by label)"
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
    dropped_covariates: dict[str, dict[str, str]] = {}
    for j, name in enumerate(pheno_names):
        y = y_all[:, j]
        _check_phenotype_values(y, name, labels)
        if model == "logistic":
            y = _binary_coding(y, name)
        has_y = ~np.isnan(y)
        keep = has_y & cov_ok
        samples[name] = {
            "used": int(keep.sum()),
            "missing_phenotype": int((~has_y & ~absent_y).sum()),
            "missing_covariate": int((has_y & ~cov_ok & ~absent_c).sum()),
        }
        if absent:
            samples[name]["absent_from_phenotype_table"] = int(absent_y.sum())
            samples[name]["absent_from_covariate_table"] = int((has_y & absent_c).sum())
        if not keep.any():
            raise ValueError(
                f"phenotype {name!r} has no sample with both a phenotype and complete covariates"
            )
        y_kept = y[keep]
        if model == "logistic":
            values = np.unique(y_kept)
            if values.size < 2:
                raise ValueError(
                    f"logistic phenotype {name!r} has only "
                    f"{'cases' if values[0] == 1 else 'controls'} among its usable samples"
                )
        cov, names, has_constant, dropped = _screen_covariates(
            cov_all[keep],
            list(cov_names),
            intercept=intercept,
            drop=drop_redundant_covariates,
            phenotype=name,
        )
        if dropped:
            dropped_covariates[name] = dropped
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
        firth=firth,
        info=bool(info),
    )
    attrs: dict[str, Any] = {
        "model": model,
        "block_size": block_size,
        "test": list(tested),
        "max_iter": max_iter,
        "tol": tol,
        "samples": samples,
        "covariate_columns": design_columns,
    }
    if drop_redundant_covariates:
        attrs["dropped_covariates"] = dropped_covariates
    if model == "logistic":
        attrs["firth"] = firth
    return plan, source, ids, attrs


# --------------------------------------------------------------------------------------------
# One chunk.


def _call_module(
    plan: ScanPlan, pheno: PhenotypePlan, g: np.ndarray, res: np.ndarray
) -> tuple[int, np.ndarray | None]:
    """Run the module on one chunk for one phenotype.

    Returns the number of separation warnings and, for the logistic model, per block whether a
    fit ran out of ``max_iter`` updates (see :func:`locusscan._firth.logistic_lrt`).
    """
    import locusfit

    unfinished = None
    with capture_fd1() as captured:
        if plan.model == "linear":
            locusfit.linear_f_test(
                g, pheno.covariates, pheno.y, plan.block_size, list(plan.tested), res
            )
        else:
            unfinished = _firth.logistic_lrt(
                g,
                pheno.covariates,
                pheno.y,
                plan.block_size,
                list(plan.tested),
                res,
                plan.max_iter,
                plan.tol,
            )
    return len(captured.module_warnings), unfinished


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

    tables = []
    separation_lines = 0
    for pheno in plan.phenotypes:
        g = chunk if pheno.rows is None else chunk[pheno.rows]
        g = np.asarray(g, dtype=np.float64)
        res = np.empty((n_blocks, 2 * bs + 2), dtype=np.float64)
        lines, unfinished = _call_module(plan, pheno, g, res)
        separation_lines += lines

        columns: dict[str, Any] = {}
        if plan.multi:
            columns["phenotype"] = [pheno.name] * n_blocks
        columns["variant_id"] = block_ids
        columns["variant_index"] = variant_index
        row_options: dict[str, Any] = {
            "block_size": bs,
            "n_tested": len(plan.tested),
            "n_covariates": pheno.covariates.shape[1],
            "has_constant": pheno.has_constant,
            "separation_lines": lines,
            "info": plan.info,
        }
        if plan.model == "logistic":
            # Rows without a maximum-likelihood estimate: a column of the block whose carriers
            # are all cases or all controls, or a fit that ran away (separation in a combination
            # of the block's columns). They get SEPARATION, which the Firth fallback answers.
            assert unfinished is not None
            row_options["no_estimate"] = unfinished | _firth.separated_blocks(
                g, pheno.y, bs, has_constant=pheno.has_constant
            )
        try:
            rows = stats.result_columns(plan.model, res, g, pheno.y, **row_options)
        except stats.DosageRangeError as err:
            raise ValueError(
                f"genotype dosages must lie in [0, 2] (NaN for missing); variant "
                f"{variant_ids[err.column]!r} holds {err.value:g}. A missing-value code such as "
                "-9 or 255 must be turned into NaN first"
            ) from None
        if plan.model == "logistic" and plan.firth != "never":
            blocks = _firth.candidate_blocks(plan.firth, rows["errcode"])
            if blocks.size:
                res, method, failed = _firth.refit(
                    g,
                    pheno.covariates,
                    pheno.y,
                    res,
                    blocks,
                    block_size=bs,
                    tested=plan.tested,
                    max_iter=plan.max_iter,
                    tol=plan.tol,
                )
                rows = stats.result_columns(
                    plan.model, res, g, pheno.y, method=method, firth_failed=failed, **row_options
                )
        columns.update(rows)
        tables.append(pd.DataFrame(columns))

    table = pd.concat(tables, ignore_index=True) if len(tables) > 1 else tables[0]
    table.attrs["separation_warnings"] = separation_lines
    return table


def _read_chunk(source: GenotypeSource, start: int, stop: int) -> np.ndarray:
    chunk = np.asarray(source.read(start, stop), dtype=np.float64)
    n_samples = source.shape[0]
    if chunk.shape != (n_samples, stop - start):
        raise ValueError(
            f"{type(source).__name__}.read({start}, {stop}) returned shape {chunk.shape}; "
            f"expected ({n_samples}, {stop - start})"
        )
    return chunk
