"""The plan of a scan and its unit of work.

:func:`prepare_scan` checks the inputs of :func:`locusscan.scan` and turns them into a picklable
:class:`ScanPlan`; :func:`_scan_chunk` scans one chunk of variants for every phenotype of a plan.
Serial runs, the process pool (:mod:`locusscan._pool`) and Dask tasks
(:mod:`locusscan._distributed`) all run :func:`_scan_chunk`, so the numbers do not depend on how
the work is cut or scheduled. This module imports only :mod:`locusscan.stats`,
:mod:`locusscan._firth` (the Firth fallback of logistic rows), :mod:`locusscan._capture`, the
compiled kernels (the shared-design engine of linear traits, HC3 tests) and third-party libraries.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Protocol, overload, runtime_checkable

import numpy as np
import pandas as pd

from . import _engine, _firth, stats
from ._capture import capture_fd1

__all__ = [
    "DEFAULT_MAX_ITER",
    "DEFAULT_TOL",
    "ROBUST_MODES",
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
#: The values of the ``robust`` option of :func:`locusscan.scan` besides None.
ROBUST_MODES = ("hc3",)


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
    #: The interaction covariate at the kept samples, on the scale given (None without one).
    interaction: np.ndarray | None = None


@dataclass(frozen=True)
class TraitGroup:
    """Linear phenotypes scanned on the same samples with the same design, tested together.

    The genotype work of a variant (its kept rows, Gram matrix and factor) is shared by the
    group; each trait's own numbers come out as they would alone (see ``locusscan._kernels``).
    """

    #: Positions of the group's phenotypes in ``ScanPlan.phenotypes``.
    members: tuple[int, ...]
    #: The engine's state of the group, prepared once (see :mod:`locusscan._engine`).
    state: _engine.LinearState
    #: Per member, the samples whose phenotype differs from its most common value: a variant
    #: dropping fewer samples cannot leave the phenotype constant.
    off_mode: np.ndarray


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
    #: Name of the covariate whose product with each variant joins the design (None: no term).
    interaction: str | None = None
    #: Robust standard errors of the linear model ("hc3"), or None for the ordinary ones.
    robust: str | None = None
    #: Positions (in the source) of the conditioning variants: their rows say CONDITIONED.
    conditioned: tuple[int, ...] = ()
    #: Linear phenotypes tested together, grouped by samples and design (empty: one by one).
    trait_groups: tuple[TraitGroup, ...] = ()

    @property
    def reads_stored(self) -> bool:
        """Whether chunks may arrive in a source's stored form (``.bed`` 2-bit codes).

        Only the scan engine's linear groups read them; every other test gets float64 dosages.
        """
        return bool(self.trait_groups)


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
    return np.ascontiguousarray(design), design_names, has_constant, dropped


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


# --------------------------------------------------------------------------------------------
# Conditioning variants and the interaction covariate.


def _conditioning_variants(
    condition: Any, source: GenotypeSource, ids: list[str] | None
) -> tuple[Any, list[str], tuple[int, ...]]:
    """Resolve ``condition`` into dosages, their names and the source positions they flag.

    Returns the dosages (a samples x k array read from the source, or the DataFrame given, to be
    matched by label like the covariates), one name per column and the positions of the source's
    variants that are conditioning variants (their rows say ``CONDITIONED``).
    """
    n_variants = int(source.shape[1])
    names_of = ids if ids is not None else [str(j) for j in range(n_variants)]
    if isinstance(condition, pd.DataFrame):
        if condition.shape[1] == 0:
            raise ValueError("condition has no columns; pass None for an unconditioned scan")
        names = [str(c) for c in condition.columns]
        if len(set(names)) != len(names):
            repeated = sorted({x for x in names if names.count(x) > 1})
            raise ValueError(f"condition names variant {repeated[0]!r} more than once")
        wanted = set(names)
        flagged = tuple(j for j, v in enumerate(names_of) if v in wanted)
        return condition, names, flagged
    items = [condition] if isinstance(condition, (str, int, np.integer)) else list(condition)
    if not items:
        raise ValueError("condition names no variant; pass None for an unconditioned scan")
    positions: list[int] = []
    by_id: dict[str, list[int]] | None = None
    for item in items:
        if isinstance(item, (bool, np.bool_)):
            raise TypeError(f"condition entries are variant ids or positions, got {item!r}")
        if isinstance(item, (int, np.integer)):
            if not 0 <= item < n_variants:
                raise ValueError(
                    f"conditioning variant position {item} is outside the genotypes' "
                    f"{n_variants} variants (0 to {n_variants - 1})"
                )
            positions.append(int(item))
            continue
        if not isinstance(item, str):
            raise TypeError(
                f"condition entries are variant ids (str) or positions (int), got {item!r}"
            )
        if by_id is None:
            by_id = {}
            for j, v in enumerate(names_of):
                by_id.setdefault(v, []).append(j)
        found = by_id.get(item, [])
        if not found:
            hint = "" if ids is not None else " (the genotypes carry no ids: pass positions)"
            raise ValueError(
                f"conditioning variant {item!r} is not among the genotypes' variant ids{hint}"
            )
        if len(found) > 1:
            raise ValueError(
                f"variant id {item!r} names {len(found)} variants (positions "
                f"{', '.join(map(str, found[:5]))}); condition on one of them by position"
            )
        positions.append(found[0])
    for k, j in enumerate(positions):
        if j in positions[:k]:
            raise ValueError(f"condition names variant {names_of[j]!r} more than once")
    dosages = np.column_stack([_read_chunk(source, j, j + 1)[:, 0] for j in positions])
    return dosages, [names_of[j] for j in positions], tuple(sorted(positions))


def _check_conditioning_dosages(dosages: np.ndarray, names: list[str]) -> None:
    with np.errstate(invalid="ignore"):
        bad = ~np.isnan(dosages) & ~((dosages >= 0.0) & (dosages <= 2.0))
    if bad.any():
        row, column = (int(x[0]) for x in np.nonzero(bad))
        raise ValueError(
            f"conditioning variant {names[column]!r} holds {float(dosages[row, column]):g}: "
            "dosages must lie in [0, 2] (NaN for missing)"
        )


def _interaction_column(interaction: Any, cov_names: list[str]) -> int:
    """Position of the interaction covariate among the covariate columns."""
    if isinstance(interaction, (bool, np.bool_)):
        raise TypeError(f"interaction names a covariate (name or position), got {interaction!r}")
    if not cov_names:
        raise ValueError(
            "interaction names a covariate, but no covariates were given: pass the covariate "
            "among the covariates"
        )
    if isinstance(interaction, (int, np.integer)):
        if not 0 <= interaction < len(cov_names):
            raise ValueError(
                f"interaction covariate position {interaction} is outside the "
                f"{len(cov_names)} covariate columns"
            )
        return int(interaction)
    if not isinstance(interaction, str):
        raise TypeError(f"interaction names a covariate (name or position), got {interaction!r}")
    if interaction not in cov_names:
        raise ValueError(
            f"interaction covariate {interaction!r} is not among the covariates "
            f"({', '.join(map(repr, cov_names))})"
        )
    return cov_names.index(interaction)


def _trait_groups(plans: list[PhenotypePlan]) -> tuple[TraitGroup, ...]:
    """Group linear phenotypes by kept samples and design; residualise and pack each group."""
    keys: dict[tuple[bytes, bytes, tuple[int, ...]], list[int]] = {}
    for k, pheno in enumerate(plans):
        rows = b"" if pheno.rows is None else pheno.rows.tobytes()
        key = (rows, pheno.covariates.tobytes(), pheno.covariates.shape)
        keys.setdefault(key, []).append(k)
    groups = []
    for members in keys.values():
        design = plans[members[0]].covariates
        n = design.shape[0]
        state = _engine.linear_state(design, np.column_stack([plans[k].y for k in members]))
        off_mode = np.empty(len(members), dtype=np.int64)
        for t, k in enumerate(members):
            _, counts = np.unique(plans[k].y, return_counts=True)
            off_mode[t] = n - counts.max()
        groups.append(TraitGroup(tuple(members), state, off_mode))
    return tuple(groups)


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
    condition: Any = None,
    interaction: str | int | None = None,
    robust: str | None = None,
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
    if robust is not None and robust not in ROBUST_MODES:
        raise ValueError(f"robust must be None or one of {ROBUST_MODES}, got {robust!r}")
    if robust is not None and model != "linear":
        raise ValueError(
            f"robust={robust!r} applies to the linear model; logistic rows are tested by the "
            "likelihood ratio"
        )
    block_size = _check_int(block_size, "block_size", 1)
    if interaction is not None and (block_size != 1 or test is not None):
        raise ValueError(
            "interaction tests one variant at a time (the joint test of the variant and its "
            "interaction, and the interaction's own test): leave block_size at 1 and test unset"
        )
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
    cond_names: list[str] = []
    conditioned: tuple[int, ...] = ()
    matching = {"phenotype": phenotype, "covariates": covariates}
    if condition is not None:
        matching["condition"], cond_names, conditioned = _conditioning_variants(
            condition, source, ids
        )
    labels, matched, absent = _match_labels(n_samples, genotype_labels, matching)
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
    e_column = None if interaction is None else _interaction_column(interaction, cov_names)
    cond_all = np.empty((n_samples, 0))
    if condition is not None:
        cond_all, _ = _to_float_matrix(matched["condition"], "condition")
        if cond_all.shape[0] != n_samples:
            raise ValueError(
                f"condition has {cond_all.shape[0]} samples but genotypes has {n_samples} (rows "
                "are samples, in the same order)"
            )
        _check_conditioning_dosages(cond_all, cond_names)
        clash = sorted(set(cond_names) & set(cov_names))
        if clash:
            raise ValueError(
                f"conditioning variant {clash[0]!r} has the name of a covariate; rename the "
                "covariate"
            )
    cond_ok = ~np.isnan(cond_all).any(axis=1)

    plans = []
    samples: dict[str, dict[str, int]] = {}
    design_columns: dict[str, list[str]] = {}
    dropped_covariates: dict[str, dict[str, str]] = {}
    designs: dict[bytes, tuple[np.ndarray, list[str], bool, dict[str, str]]] = {}
    for j, name in enumerate(pheno_names):
        y = y_all[:, j]
        _check_phenotype_values(y, name, labels)
        if model == "logistic":
            y = _binary_coding(y, name)
        has_y = ~np.isnan(y)
        keep = has_y & cov_ok & cond_ok
        samples[name] = {
            "used": int(keep.sum()),
            "missing_phenotype": int((~has_y & ~absent_y).sum()),
            "missing_covariate": int((has_y & ~cov_ok & ~absent_c).sum()),
        }
        if condition is not None:
            samples[name]["missing_condition"] = int((has_y & cov_ok & ~cond_ok).sum())
        if absent:
            samples[name]["absent_from_phenotype_table"] = int(absent_y.sum())
            samples[name]["absent_from_covariate_table"] = int((has_y & absent_c).sum())
        if not keep.any():
            raise ValueError(
                f"phenotype {name!r} has no sample with both a phenotype and complete covariates"
                + (" and conditioning variants" if condition is not None else "")
            )
        for k, variant in enumerate(cond_names):
            values = cond_all[keep, k]
            if (values == values[0]).all():
                raise ValueError(
                    f"conditioning variant {variant!r} is constant ({values[0]:g}) over the "
                    f"{values.size} samples used for phenotype {name!r}: it adds nothing to the "
                    "model; leave it out of condition"
                )
        e_kept = None
        if e_column is not None:
            e_kept = np.ascontiguousarray(cov_all[keep, e_column])
            if (e_kept == e_kept[0]).all():
                raise ValueError(
                    f"interaction covariate {cov_names[e_column]!r} is constant over the "
                    f"{e_kept.size} samples used for phenotype {name!r}: its product with a "
                    "variant is the variant itself; choose a covariate that varies"
                )
        y_kept = y[keep]
        if model == "logistic":
            values = np.unique(y_kept)
            if values.size < 2:
                raise ValueError(
                    f"logistic phenotype {name!r} has only "
                    f"{'cases' if values[0] == 1 else 'controls'} among its usable samples"
                )
        # Phenotypes missing on the same samples share their design (and its checks).
        key = keep.tobytes()
        if key not in designs:
            designs[key] = _screen_covariates(
                np.column_stack([cov_all[keep], cond_all[keep]]),
                [*cov_names, *cond_names],
                intercept=intercept,
                drop=drop_redundant_covariates,
                phenotype=name,
            )
        cov, names, has_constant, dropped = designs[key]
        if dropped:
            dropped_covariates[name] = dict(dropped)
        if e_column is not None and cov_names[e_column] in dropped:
            raise ValueError(
                f"phenotype {name!r}: the interaction covariate {cov_names[e_column]!r} would be "
                f"dropped ({dropped[cov_names[e_column]]}); remove the covariate it duplicates"
            )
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
                covariates=cov,
                has_constant=has_constant,
                interaction=e_kept,
            )
        )
        design_columns[name] = list(names)

    groups: tuple[TraitGroup, ...] = ()
    if model == "linear" and block_size == 1 and robust is None and e_column is None:
        groups = _trait_groups(plans)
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
        interaction=None if e_column is None else cov_names[e_column],
        robust=robust,
        conditioned=conditioned,
        trait_groups=groups,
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
    if condition is not None:
        attrs["condition"] = cond_names
    if e_column is not None:
        attrs["interaction"] = cov_names[e_column]
    if robust is not None:
        attrs["robust"] = robust
    if drop_redundant_covariates:
        attrs["dropped_covariates"] = dropped_covariates
    if model == "logistic":
        attrs["firth"] = firth
    return plan, source, ids, attrs


# --------------------------------------------------------------------------------------------
# One chunk.


def _call_module(
    plan: ScanPlan,
    pheno: PhenotypePlan,
    g: np.ndarray,
    res: np.ndarray,
    block_size: int,
    tested: tuple[int, ...],
) -> tuple[int, np.ndarray | None]:
    """Run the module on one chunk for one phenotype.

    Returns the number of separation warnings and, for the logistic model, per block whether a
    fit ran out of ``max_iter`` updates (see :func:`locusscan._firth.logistic_lrt`). Linear scans
    with robust standard errors run locusscan's HC3 kernel instead.
    """
    import locusfit

    if plan.robust == "hc3":
        from . import _kernels

        _kernels.linear_hc3(
            np.require(g, np.float64, "A"),
            np.require(pheno.covariates, np.float64, "A"),
            np.require(pheno.y, np.float64, "A"),
            block_size,
            list(tested),
            res,
        )
        return 0, None
    unfinished = None
    with capture_fd1() as captured:
        if plan.model == "linear":
            locusfit.linear_f_test(g, pheno.covariates, pheno.y, block_size, list(tested), res)
        else:
            unfinished = _firth.logistic_lrt(
                g,
                pheno.covariates,
                pheno.y,
                block_size,
                list(tested),
                res,
                plan.max_iter,
                plan.tol,
            )
    return len(captured.module_warnings), unfinished


def _conditioned_blocks(plan: ScanPlan, start: int, n_blocks: int) -> np.ndarray | None:
    """Flag the blocks of a chunk that hold a conditioning variant (None when none can)."""
    if not plan.conditioned:
        return None
    bs = plan.block_size
    positions = np.asarray(plan.conditioned, dtype=np.int64) - start
    positions = positions[(positions >= 0) & (positions < n_blocks * bs)]
    flags = np.zeros(n_blocks, dtype=bool)
    flags[positions // bs] = True
    return flags


def _block_rows(
    plan: ScanPlan,
    pheno: PhenotypePlan,
    g: np.ndarray,
    variant_ids: Sequence[str],
    conditioned: np.ndarray | None,
) -> tuple[dict[str, Any], int]:
    """Return the result columns of one chunk and phenotype without an interaction term."""
    bs = plan.block_size
    res = np.empty((g.shape[1] // bs, 2 * bs + 2), dtype=np.float64)
    lines, unfinished = _call_module(plan, pheno, g, res, bs, plan.tested)
    row_options: dict[str, Any] = {
        "block_size": bs,
        "n_tested": len(plan.tested),
        "n_covariates": pheno.covariates.shape[1],
        "has_constant": pheno.has_constant,
        "separation_lines": lines,
        "info": plan.info,
        "conditioned": conditioned,
        "chi_square": plan.robust is not None,
    }
    if plan.model == "logistic":
        row_options["no_estimate"] = _no_estimate(pheno, g, bs, unfinished)
    rows = _result_columns(plan, res, g, pheno.y, variant_ids, row_options)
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
            rows = _result_columns(
                plan,
                res,
                g,
                pheno.y,
                variant_ids,
                {**row_options, "method": method, "firth_failed": failed},
            )
    return rows, lines


def _no_estimate(
    pheno: PhenotypePlan, g: np.ndarray, block_size: int, unfinished: np.ndarray | None
) -> np.ndarray:
    """Flag the logistic rows without a maximum-likelihood estimate.

    A column of the block whose carriers are all cases or all controls, or a fit that ran away
    (separation in a combination of the block's columns): such rows get ``SEPARATION``, which the
    Firth fallback answers.
    """
    assert unfinished is not None
    return unfinished | _firth.separated_blocks(
        g, pheno.y, block_size, has_constant=pheno.has_constant
    )


def _result_columns(
    plan: ScanPlan,
    res: np.ndarray,
    g: np.ndarray,
    y: np.ndarray,
    variant_ids: Sequence[str],
    options: dict[str, Any],
) -> dict[str, Any]:
    try:
        return stats.result_columns(plan.model, res, g, y, **options)
    except stats.DosageRangeError as err:
        raise _dosage_range_error(variant_ids[err.column], err.value) from None


def _dosage_range_error(variant_id: str, value: float) -> ValueError:
    return ValueError(
        f"genotype dosages must lie in [0, 2] (NaN for missing); variant {variant_id!r} holds "
        f"{value:g}. A missing-value code such as -9 or 255 must be turned into NaN first"
    )


#: Result columns of the interaction term, placed after ``standard_error`` and after
#: ``neg_log_10_p_value``.
INTERACTION_COLUMNS = (
    "beta_interaction",
    "standard_error_interaction",
    "statistic_interaction",
    "p_value_interaction",
    "neg_log_10_p_value_interaction",
)


def _interaction_rows(
    plan: ScanPlan,
    pheno: PhenotypePlan,
    g: np.ndarray,
    variant_ids: Sequence[str],
    conditioned: np.ndarray | None,
) -> tuple[dict[str, Any], int]:
    """Return the result columns of one chunk and phenotype with a variant x covariate term.

    Each variant is a block of two columns for the module, the dosage and its product with the
    covariate; the row's test (``statistic``, ``p_value``) is the joint test of both, and the
    ``*_interaction`` columns hold the product's coefficient and its own test. The row's
    summaries (allele frequency, checks of the dosages) are those of the dosage column.
    """
    assert pheno.interaction is not None
    n_rows, m = g.shape
    pair = np.empty((n_rows, 2 * m), dtype=np.float64, order="F")
    pair[:, 0::2] = g
    np.multiply(g, pheno.interaction[:, None], out=pair[:, 1::2])
    linear = plan.model == "linear"
    # Linear: one fit gives both tests (the interaction's own statistic is its squared t, or
    # squared z with robust errors). Logistic: a second null fit gives the interaction's
    # likelihood ratio.
    passes = [(0, 1)] if linear else [(0, 1), (1,)]
    degenerate = _inseparable_terms(g, pheno.interaction)
    results = []
    lines = 0
    no_estimate: list[dict[str, Any]] = []
    for tested in passes:
        res = np.empty((m, 6), dtype=np.float64)
        n_lines, unfinished = _call_module(plan, pheno, pair, res, 2, tested)
        lines += n_lines
        # The two terms cannot be told apart: no test exists, whatever numbers the fit gave.
        res[degenerate, 5] = np.nan
        results.append(res)
        no_estimate.append(
            {} if linear else {"no_estimate": _no_estimate(pheno, pair, 2, unfinished)}
        )
    method = failed_joint = failed_own = None
    if not linear and plan.firth != "never":
        # Both tests of a row come from the same kind of fit: a row either pass sends to Firth
        # is refitted by Firth in both.
        chosen = np.zeros(m, dtype=bool)
        for res, tested, flags in zip(results, passes, no_estimate):
            rows = _interaction_summary(
                plan, pheno, g, res, tested, variant_ids, conditioned, flags
            )
            chosen[_firth.candidate_blocks(plan.firth, rows["errcode"])] = True
        blocks = np.flatnonzero(chosen & ~degenerate).astype(np.int64)
        if blocks.size:
            refits = [
                _firth.refit(
                    pair,
                    pheno.covariates,
                    pheno.y,
                    res,
                    blocks,
                    block_size=2,
                    tested=tested,
                    max_iter=plan.max_iter,
                    tol=plan.tol,
                )
                for res, tested in zip(results, passes)
            ]
            results = [refit[0] for refit in refits]
            method = refits[0][1]
            failed_joint, failed_own = refits[0][2], refits[1][2]
    joint = results[0]
    extra = {
        "method": method,
        "firth_failed": failed_joint,
        "separation_lines": lines,
        **no_estimate[0],
    }
    rows = _interaction_summary(plan, pheno, g, joint, (0, 1), variant_ids, conditioned, extra)
    if linear:
        own = joint.copy()
        with np.errstate(all="ignore"):
            own[:, 5] = (joint[:, 2] / joint[:, 3]) ** 2
    else:
        own = results[1]
    extra = {
        "method": method,
        "firth_failed": failed_own,
        "separation_lines": lines,
        **no_estimate[-1],
    }
    own_rows = _interaction_summary(plan, pheno, g, own, (1,), variant_ids, conditioned, extra)
    # A row whose own test failed where the joint one did not says so.
    errcode = np.where(rows["errcode"] == ".", own_rows["errcode"], rows["errcode"])
    bad = errcode != "."
    out: dict[str, Any] = {}
    for name, values in rows.items():
        if name in ("p_value", "neg_log_10_p_value"):
            values = np.where(bad, np.nan, values)
        out[name] = values
        if name == "standard_error":
            # A row with an errcode has no estimate: none of the fit's numbers is written.
            out["beta_interaction"] = np.where(bad, np.nan, joint[:, 2])
            out["standard_error_interaction"] = np.where(bad, np.nan, joint[:, 3])
        elif name == "neg_log_10_p_value":
            out["statistic_interaction"] = np.where(bad, np.nan, own_rows["statistic"])
            out["p_value_interaction"] = np.where(bad, np.nan, own_rows["p_value"])
            out["neg_log_10_p_value_interaction"] = np.where(
                bad, np.nan, own_rows["neg_log_10_p_value"]
            )
    out["errcode"] = errcode.astype(object)
    return out, lines


def _inseparable_terms(g: np.ndarray, e: np.ndarray) -> np.ndarray:
    """Flag the variants whose product with ``e`` is collinear with the dosage or with ``e``.

    Over a variant's kept rows, the product is a multiple of the dosage when every carrier
    (non-zero dosage) has the same covariate value (every singleton, or carriers all in one group
    of a binary covariate), and a multiple of the covariate when the dosage is the same wherever
    the covariate is not 0. The design then does not have full rank.
    """
    missing = np.isnan(g)
    carrier = ~missing & (g != 0.0)
    e_col = e[:, None]
    same_e = np.where(carrier, e_col, np.inf).min(axis=0) == np.where(carrier, e_col, -np.inf).max(
        axis=0
    )
    exposed = ~missing & (e_col != 0.0)
    same_g = np.where(exposed, g, np.inf).min(axis=0) == np.where(exposed, g, -np.inf).max(axis=0)
    return np.asarray(same_e | same_g)


def _interaction_summary(
    plan: ScanPlan,
    pheno: PhenotypePlan,
    g: np.ndarray,
    res: np.ndarray,
    tested: tuple[int, ...],
    variant_ids: Sequence[str],
    conditioned: np.ndarray | None,
    extra: dict[str, Any] | None = None,
) -> dict[str, Any]:
    """Return the result columns of an interaction pass, summarised on the dosage column.

    The module's row (dosage, product, count, statistic) is read as a one-variant row whose
    design has one more covariate column (the product), so that the counts, the F test's
    denominator degrees of freedom and the checks of the dosages are those of the real design.
    A non-finite coefficient or standard error of the product makes the statistic NaN (and the
    row ``NONFINITE_RESULT``).
    """
    single = res[:, [0, 1, 4, 5]].copy()
    finite = np.isfinite(res[:, 2]) & np.isfinite(res[:, 3])
    single[~finite, 3] = np.nan
    options: dict[str, Any] = {
        "block_size": 1,
        "n_tested": len(tested),
        "n_covariates": pheno.covariates.shape[1] + 1,
        "has_constant": pheno.has_constant,
        "separation_lines": 0,
        "info": plan.info,
        "conditioned": conditioned,
        "chi_square": plan.robust is not None,
    }
    if extra:
        options.update({k: v for k, v in extra.items() if v is not None})
    return _result_columns(plan, single, g, pheno.y, variant_ids, options)


def _scan_chunk(
    plan: ScanPlan,
    chunk: np.ndarray | _engine.CodeChunk,
    start: int,
    variant_ids: Sequence[str] | None = None,
) -> pd.DataFrame:
    """Scan one chunk of variants for every phenotype of ``plan``.

    This is the unit of work shared by serial runs, process pools and Dask tasks.

    Parameters
    ----------
    plan : ScanPlan
        From :func:`prepare_scan`.
    chunk : numpy.ndarray or locusscan._engine.CodeChunk
        float64, all samples of the source x a run of variants whose count is a multiple of
        ``plan.block_size``; or the same in a ``.bed``'s 2-bit codes (from
        ``_read_chunk(..., stored=plan.reads_stored)``).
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
    if isinstance(chunk, _engine.CodeChunk) and not plan.trait_groups:
        chunk = chunk.dosages()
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
    conditioned = _conditioned_blocks(plan, start, n_blocks)

    tables = []
    separation_lines = 0
    if plan.trait_groups:
        tables = [
            _trait_group_table(
                plan, group, chunk, variant_ids, block_ids, variant_index, conditioned
            )
            for group in plan.trait_groups
        ]
    for pheno in () if plan.trait_groups else plan.phenotypes:
        assert isinstance(chunk, np.ndarray)  # decoded above
        g = chunk if pheno.rows is None else chunk[pheno.rows]
        g = np.asarray(g, dtype=np.float64)
        if pheno.interaction is not None:
            rows, lines = _interaction_rows(plan, pheno, g, variant_ids, conditioned)
        else:
            rows, lines = _block_rows(plan, pheno, g, variant_ids, conditioned)
        separation_lines += lines
        if conditioned is not None and conditioned.any():
            # No test exists for a conditioning variant: its numbers would be those of a
            # collinear design.
            for name, values in rows.items():
                if name.startswith(("beta", "standard_error", "statistic")):
                    rows[name] = np.where(conditioned, np.nan, values)
        columns: dict[str, Any] = {}
        if plan.multi:
            columns["phenotype"] = [pheno.name] * n_blocks
        columns["variant_id"] = block_ids
        columns["variant_index"] = variant_index
        columns.update(rows)
        tables.append(pd.DataFrame(columns))

    table = pd.concat(tables, ignore_index=True) if len(tables) > 1 else tables[0]
    table.attrs["separation_warnings"] = separation_lines
    return table


def _take_read_notes(source: Any) -> dict[str, int]:
    """Return the counts a source kept since the last call (``take_read_notes``), or none."""
    take = getattr(source, "take_read_notes", None)
    return dict(take()) if callable(take) else {}


def _add_notes(total: dict[str, int], notes: dict[str, int] | None) -> dict[str, int]:
    for key, value in (notes or {}).items():
        total[key] = total.get(key, 0) + int(value)
    return total


def _trait_group_table(
    plan: ScanPlan,
    group: TraitGroup,
    chunk: np.ndarray | _engine.CodeChunk,
    variant_ids: Sequence[str],
    block_ids: list[str],
    variant_index: np.ndarray,
    conditioned: np.ndarray | None,
) -> pd.DataFrame:
    """Scan one chunk for the phenotypes of one group, phenotype by phenotype.

    The compiled kernel answers the (variant, phenotype) pairs its sums answer accurately; the
    module's test answers the others, one phenotype at a time, as it does in a scan of that
    phenotype alone.
    """
    first = plan.phenotypes[group.members[0]]
    n_traits, m = len(group.members), chunk.shape[1]
    g: np.ndarray | None = None
    if isinstance(chunk, _engine.CodeChunk):
        # Stored 2-bit codes: decoded inside the kernel; float64 columns only where needed.
        codes = chunk

        def dosages_of(positions: np.ndarray) -> np.ndarray:
            return codes.dosages(first.rows, positions)

        weights = stats.outcome_weights(first.y)
        res, answered, sums = _engine.linear_results_codes(group.state, codes, first.rows, weights)
        summary = stats.summaries_from_sums(
            sums, first.y, weights, first.has_constant, lambda j: dosages_of(np.array([j]))[:, 0]
        )
    else:
        g = chunk if first.rows is None else chunk[first.rows]
        g = np.asarray(g, dtype=np.float64)
        dense = g

        def dosages_of(positions: np.ndarray) -> np.ndarray:
            return dense[:, positions]

        res, answered = _engine.linear_results(group.state, g)
        summary = stats.genotype_summaries(
            g, first.y, block_size=1, has_constant=first.has_constant
        )
    declined = ~answered.reshape(n_traits, m)
    for t in np.flatnonzero(declined.any(axis=1)):
        exact = np.flatnonzero(declined[t])
        rows = np.empty((exact.size, 4), dtype=np.float64)
        pheno = plan.phenotypes[group.members[t]]
        _call_module(plan, pheno, np.ascontiguousarray(dosages_of(exact)), rows, 1, plan.tested)
        res[t * m + exact] = rows

    bad = np.flatnonzero(summary["out_of_range"])
    if bad.size:
        column = dosages_of(bad[:1])[:, 0]
        with np.errstate(invalid="ignore"):
            value = column[(column < 0.0) | (column > 2.0)][0]
        raise _dosage_range_error(variant_ids[bad[0]], float(value))
    # The phenotype can be constant over a variant's kept samples only when the variant drops
    # every sample off the phenotype's most common value; those pairs are checked one by one.
    n_samples = first.y.shape[0]
    dropped = n_samples - summary["n_kept"]
    const_phenotype = np.zeros((n_traits, m), dtype=bool)
    for t, j in zip(*np.nonzero(group.off_mode[:, None] <= dropped[None, :])):
        values = plan.phenotypes[group.members[t]].y[~np.isnan(dosages_of(np.array([j]))[:, 0])]
        const_phenotype[t, j] = values.size > 0 and values.max() == values.min()
    if g is None:
        # Only the imputation quality reads every dosage (a .bed has none to report).
        g = dosages_of(np.arange(m)) if plan.info else np.empty((0, m))
    tiled: dict[str, np.ndarray] = {
        name: np.tile(values, (n_traits,) + (1,) * (values.ndim - 1))
        for name, values in summary.items()
    }
    tiled["const_phenotype"] = const_phenotype.ravel()
    if plan.info:
        tiled["info"] = np.tile(
            stats.imputation_info(g, summary["eaf"], block_size=1), (n_traits, 1)
        )
    rows_out = stats.result_columns(
        plan.model,
        res,
        g,
        first.y,
        block_size=1,
        n_tested=len(plan.tested),
        n_covariates=first.covariates.shape[1],
        has_constant=first.has_constant,
        separation_lines=0,
        info=plan.info,
        conditioned=None if conditioned is None else np.tile(conditioned, n_traits),
        summary=tiled,
    )
    if conditioned is not None and conditioned.any():
        flagged = np.tile(conditioned, n_traits)
        for name, values in rows_out.items():
            if name.startswith(("beta", "standard_error", "statistic")):
                rows_out[name] = np.where(flagged, np.nan, values)
    columns: dict[str, Any] = {}
    if plan.multi:
        names = [plan.phenotypes[k].name for k in group.members]
        columns["phenotype"] = np.repeat(np.asarray(names, dtype=object), m)
    columns["variant_id"] = np.tile(np.asarray(block_ids, dtype=object), n_traits)
    columns["variant_index"] = np.tile(variant_index, n_traits)
    columns.update(rows_out)
    return pd.DataFrame(columns)


@overload
def _read_chunk(source: GenotypeSource, start: int, stop: int) -> np.ndarray: ...
@overload
def _read_chunk(
    source: GenotypeSource, start: int, stop: int, *, stored: bool
) -> np.ndarray | _engine.CodeChunk: ...
def _read_chunk(
    source: GenotypeSource, start: int, stop: int, *, stored: bool = False
) -> np.ndarray | _engine.CodeChunk:
    """Read variants ``start:stop`` of ``source``: float64 dosages, samples x variants.

    With ``stored`` (see :attr:`ScanPlan.reads_stored`), a source that offers its calls in their
    stored form (``read_codes``: 2-bit codes, the samples' positions in them and each code's
    dosage) gives them as they are, without a float64 copy.
    """
    n_samples = source.shape[0]
    read_codes = getattr(source, "read_codes", None) if stored else None
    codes = read_codes(start, stop) if callable(read_codes) else None
    if codes is not None:
        packed, sample_map, dosage = codes
        chunk: np.ndarray | _engine.CodeChunk = _engine.CodeChunk(packed, sample_map, dosage)
    else:
        chunk = np.asarray(source.read(start, stop), dtype=np.float64)
    if chunk.shape != (n_samples, stop - start):
        raise ValueError(
            f"{type(source).__name__}.read({start}, {stop}) returned shape {chunk.shape}; "
            f"expected ({n_samples}, {stop - start})"
        )
    return chunk
