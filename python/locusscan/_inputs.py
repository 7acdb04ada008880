"""Inputs of a scan made ready: numbers, sample labels, covariates, phenotype coding.

Both ways into a scan, arrays given to :func:`locusscan.scan` and the tables that
:func:`locusscan.io.align_phenotypes` reads, go through these checks: conversion of inputs to
float matrices, matching of labelled inputs by sample label, the screening of each phenotype's
covariate design, and the one rule of case/control coding (:func:`binary_coding`).
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from ._errors import ArgumentError, ArgumentTypeError, named
from .sources import GenotypeSource, read_chunk, sample_labels

__all__ = [
    "MAX_ABS_PHENOTYPE",
    "MAX_COVARIATE_CORRELATION",
    "MAX_COVARIATE_VIF",
    "binary_coding",
    "check_conditioning_dosages",
    "check_int",
    "check_phenotype_values",
    "column_names",
    "conditioning_variants",
    "interaction_column",
    "match_labels",
    "screen_covariates",
    "show_samples",
    "tested_positions",
    "to_float_matrix",
]


# --------------------------------------------------------------------------------------------
# Conversion to numbers.


def to_float_matrix(values: Any, what: str) -> tuple[np.ndarray, list[str] | None]:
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


def column_names(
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


def show_samples(labels: pd.Index | None, positions: np.ndarray, limit: int = 5) -> str:
    """Name a few samples by label, or by row position when the inputs carry no labels."""
    shown = [repr(labels[i]) if labels is not None else str(int(i)) for i in positions[:limit]]
    more = f" and {len(positions) - limit} more" if len(positions) > limit else ""
    kind = "sample" if labels is not None else "row"
    return f"{kind}{'s' if len(positions) > 1 else ''} {', '.join(shown)}{more}"


def match_labels(
    n_samples: int, genotype_labels: pd.Index | None, inputs: dict[str, Any]
) -> tuple[pd.Index | None, dict[str, Any], dict[str, np.ndarray]]:
    """Match labelled inputs to one sample order.

    When two or more of the genotypes, phenotype and covariates carry labels, the rows follow the
    first labelled one among them (the genotype rows when those are labelled) and every other
    labelled input is reindexed to it. Returns the labels of the rows (or None), the inputs
    (reindexed where matched) and, per reindexed input, the mask of rows it lacks.
    """
    labelled = {"genotypes": genotype_labels} if genotype_labels is not None else {}
    labelled.update(
        {k: sample_labels(v) for k, v in inputs.items() if sample_labels(v) is not None}
    )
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
    # One new matrix, worked in place (a biobank's covariates are tens of MB).
    peak = np.maximum(x.max(axis=0), -x.min(axis=0)) if x.shape[0] else np.ones(x.shape[1])
    unit = x / np.where(peak > 0, peak, 1.0)  # the same standardised columns on any scale
    if center:
        mean, sd = unit.mean(axis=0), unit.std(axis=0)
        unit -= mean
        unit /= sd
        return unit
    unit /= np.sqrt((unit * unit).mean(axis=0))
    return unit


def screen_covariates(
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
            raise ArgumentError(
                "phenotype {phenotype!r}: {reason}; remove the redundant covariate(s) or pass "
                "{drop_redundant_covariates:True}",
                phenotype=phenotype,
                reason=reason,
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
            every = varying == list(range(cov.shape[1])) and cov.flags.c_contiguous
            z = _standardised(cov if every else cov[:, varying], has_constant)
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


def check_phenotype_values(y: np.ndarray, name: str, labels: pd.Index | None) -> None:
    """Refuse infinite phenotype values and values beyond :data:`MAX_ABS_PHENOTYPE`."""
    with np.errstate(invalid="ignore"):
        bad = np.flatnonzero(np.isinf(y) | (np.abs(y) > MAX_ABS_PHENOTYPE))
    if bad.size:
        raise ValueError(
            f"phenotype {name!r} holds {float(y[bad[0]])!r} at {show_samples(labels, bad)}: "
            f"values must be finite and within +-{MAX_ABS_PHENOTYPE:g} (use NaN for a missing "
            "value, and rescale a phenotype on an extreme scale)"
        )


def binary_coding(y: np.ndarray, name: str, *, missing: str = "NaN") -> np.ndarray:
    """Return a case/control phenotype as 0 (control) / 1 (case); NaN stays missing.

    The one coding rule of both ways into a scan (arrays and phenotype tables).

    Parameters
    ----------
    y
        Phenotype values, NaN for missing.
    name
        Phenotype name for messages.
    missing
        How the caller's input writes a missing value (``"NaN"`` for arrays, ``"NA or -9"`` in a
        table), for the message about PLINK's 0 = missing.

    Returns
    -------
    numpy.ndarray
        0.0/1.0 (NaN where missing). Accepted codings: 0/1 (0 = control, 1 = case; booleans are
        0/1) and 1/2 (1 = control, 2 = case, as in PLINK files).

    Raises
    ------
    ValueError
        When the values are not one of the two codings.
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
            f"2 = case and 0 means missing; write the 0s as {missing} (or recode to 0 = control, "
            "1 = case)"
        )
    raise ArgumentError(
        "a logistic phenotype must be coded 0/1 (0 = control, 1 = case; booleans accepted) or "
        "1/2 (1 = control, 2 = case); phenotype {name!r} holds {shown}; use {model:'linear'} for "
        "a quantitative trait",
        name=name,
        shown=shown,
    )


def check_int(value: Any, name: str, minimum: int) -> int:
    """Return ``value`` as an int; TypeError unless an integer, ValueError below ``minimum``."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise ArgumentTypeError(named(name) + " must be an integer, got {got!r}", got=value)
    if value < minimum:
        raise ArgumentError(
            named(name) + " must be at least {minimum}, got {got}", minimum=minimum, got=value
        )
    return int(value)


def tested_positions(test: int | Sequence[int] | None, block_size: int) -> tuple[int, ...]:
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


def conditioning_variants(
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
    dosages = np.column_stack([read_chunk(source, j, j + 1)[:, 0] for j in positions])
    return dosages, [names_of[j] for j in positions], tuple(sorted(positions))


def check_conditioning_dosages(dosages: np.ndarray, names: list[str]) -> None:
    with np.errstate(invalid="ignore"):
        bad = ~np.isnan(dosages) & ~((dosages >= 0.0) & (dosages <= 2.0))
    if bad.any():
        row, column = (int(x[0]) for x in np.nonzero(bad))
        raise ValueError(
            f"conditioning variant {names[column]!r} holds {float(dosages[row, column]):g}: "
            "dosages must lie in [0, 2] (NaN for missing)"
        )


def interaction_column(interaction: Any, cov_names: list[str]) -> int:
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
            raise ArgumentError(
                "{interaction} covariate position {got} is outside the {n} covariate columns",
                got=interaction,
                n=len(cov_names),
            )
        return int(interaction)
    if not isinstance(interaction, str):
        raise TypeError(f"interaction names a covariate (name or position), got {interaction!r}")
    if interaction not in cov_names:
        raise ArgumentError(
            "{interaction} covariate {got!r} is not among the covariates ({names})",
            got=interaction,
            names=", ".join(map(repr, cov_names)),
        )
    return cov_names.index(interaction)
