"""The result rows of a scan: p-values in log space, error codes, allele frequencies, counts.

Upper-tail probabilities are computed as logarithms so that extreme statistics (a likelihood-ratio
chi-square of 5,000, an F of 1e6) keep an exact ``neg_log_10_p_value`` where the probability itself
underflows. scipy.special provides the tail probabilities (``chdtrc``, ``fdtrc``: the functions
behind ``scipy.stats``' chi2 and F, without the cost of importing ``scipy.stats`` in every worker
process); where a probability leaves the range of normal doubles, its logarithm is evaluated
directly from the continued fractions of the incomplete gamma and beta functions.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np
from scipy import special

__all__ = [
    "ERRCODES",
    "assign_errcodes",
    "chi2_log_sf",
    "f_log_sf",
    "genotype_summaries",
    "imputation_info",
    "p_values",
    "result_columns",
]

#: Smallest positive normal double: ``p_value`` is clipped here and never written as 0.
P_VALUE_FLOOR = float(np.finfo(np.float64).tiny)
_LOG_FLOOR = math.log(P_VALUE_FLOOR)  # about -708.4
_LN10 = math.log(10.0)

#: Error codes of a result row, in the order they are checked (the first that applies is written).
#: Every code other than "." empties the numbers of the fit (NaN in a DataFrame, ``NA`` in a table):
#: ``beta``, ``standard_error`` (all block positions), ``statistic``, ``p_value`` and
#: ``neg_log_10_p_value``. The counts and summaries of the samples (``n``, ``n_cases``,
#: ``n_controls``, ``effect_allele_frequency``, ``info``), ``df`` and ``method`` are kept.
ERRCODES: dict[str, str] = {
    ".": "no error",
    "CONDITIONED": (
        "the variant is one of the conditioning variants: its dosages are among the covariates, "
        "so it is not tested (its beta, standard error and statistic are NA too)"
    ),
    "TOO_FEW_OBS": (
        "fewer observations without a missing genotype than model parameters plus one "
        "(no residual degree of freedom)"
    ),
    "NONFINITE_INPUT": (
        "an infinite genotype value among the observations used (not written by scan, which "
        "refuses dosages outside [0, 2], infinities included)"
    ),
    "CONST_ALLELE": (
        "a genotype column of the block is constant over the observations used (all zero, or "
        "constant while the model has an intercept)"
    ),
    "CONST_PHENOTYPE": (
        "the phenotype is constant over the observations used (logistic: all cases or all controls)"
    ),
    "FIRTH_FAILED": (
        "logistic model: the row needed the Firth fallback (separation, or a fit that ran away) "
        "and the Firth-penalized fit did not converge either; the statistic is NaN"
    ),
    "SEPARATION": (
        "logistic model: no maximum-likelihood estimate: a fit stopped at the separation check "
        "(more than 5% of the observations predicted to within 1e-4), a genotype column of the "
        "block has all its carriers among cases or among controls, or a fit ran out of max_iter "
        "updates (it runs away when a combination of the block's columns separates the outcome)"
    ),
    "NONFINITE_RESULT": (
        "the fit produced a non-finite statistic, coefficient or standard error for another "
        "reason (for example a genotype column collinear with the covariates)"
    ),
}


class DosageRangeError(ValueError):
    """A genotype value outside [0, 2] (``column``: its position in the chunk)."""

    def __init__(self, column: int, value: float) -> None:
        super().__init__(
            f"genotype dosages must lie in [0, 2] (NaN for missing); found {value:g} in column "
            f"{column} of a chunk. A missing-value code such as -9 or 255 must be turned into "
            "NaN first"
        )
        self.column = column
        self.value = value


_CF_MAX_TERMS = 10_000
_CF_EPS = 1e-16
_CF_TINY = 1e-300


def _lentz_step(d: float, c: float, numerator: float, denominator: float) -> tuple[float, float]:
    """Take one step of the modified Lentz evaluation of a continued fraction.

    Returns the next ``d`` and ``c`` for the term ``numerator / (denominator + ...)``, kept away
    from zero.
    """
    d = denominator + numerator * d
    if abs(d) < _CF_TINY:
        d = _CF_TINY
    c = denominator + numerator / c
    if abs(c) < _CF_TINY:
        c = _CF_TINY
    return 1.0 / d, c


def _log_gamma_q_cf(a: float, x: float) -> float:
    """Log of the regularised upper incomplete gamma Q(a, x) by its continued fraction (x > a+1)."""
    b = x + 1.0 - a
    c = 1.0 / _CF_TINY
    d = 1.0 / b
    h = d
    for i in range(1, _CF_MAX_TERMS):
        an = -i * (i - a)
        b += 2.0
        d, c = _lentz_step(d, c, an, b)
        delta = d * c
        h *= delta
        if abs(delta - 1.0) < _CF_EPS:
            break
    return -x + a * math.log(x) - special.gammaln(a) + math.log(h)


def _log_beta_i_cf(a: float, b: float, z: float, log_z: float, log_1mz: float) -> float:
    """Log of the regularised incomplete beta I_z(a, b) by its continued fraction.

    Valid (fast convergence) for z < (a + 1) / (a + b + 2). ``log_z`` and ``log_1mz`` are passed in
    so the caller can form them without cancellation.
    """
    qab = a + b
    qap = a + 1.0
    qam = a - 1.0
    c = 1.0
    d = 1.0 - qab * z / qap
    if abs(d) < _CF_TINY:
        d = _CF_TINY
    d = 1.0 / d
    h = d
    for m in range(1, _CF_MAX_TERMS):
        m2 = 2 * m
        aa = m * (b - m) * z / ((qam + m2) * (a + m2))
        d, c = _lentz_step(d, c, aa, 1.0)
        h *= d * c
        aa = -(a + m) * (qab + m) * z / ((a + m2) * (qap + m2))
        d, c = _lentz_step(d, c, aa, 1.0)
        delta = d * c
        h *= delta
        if abs(delta - 1.0) < _CF_EPS:
            break
    return a * log_z + b * log_1mz - math.log(a) - special.betaln(a, b) + math.log(h)


def _needs_tail(log_sf: np.ndarray, statistic: np.ndarray) -> np.ndarray:
    return np.isfinite(statistic) & (statistic > 0) & ~(log_sf > _LOG_FLOOR + 1.0)


def chi2_log_sf(statistic: np.ndarray, df: np.ndarray) -> np.ndarray:
    """Natural log of the chi-square upper-tail probability, accurate far into the tail.

    Parameters
    ----------
    statistic : numpy.ndarray
        Chi-square statistics (NaN passes through).
    df : numpy.ndarray
        Degrees of freedom, broadcastable against ``statistic``.

    Returns
    -------
    numpy.ndarray
        ``log(P(X >= statistic))`` for X chi-square with ``df`` degrees of freedom.
    """
    statistic, df = np.broadcast_arrays(
        np.asarray(statistic, dtype=np.float64), np.asarray(df, dtype=np.float64)
    )
    with np.errstate(all="ignore"):
        # A statistic a hair below 0 (rounding in ll_full - ll_null) has probability 1.
        out = np.log(special.chdtrc(df, np.maximum(statistic, 0.0)))
    for i in np.flatnonzero(_needs_tail(out, statistic)):
        a, x = df.flat[i] / 2.0, statistic.flat[i] / 2.0
        if x > a + 1.0:
            out.flat[i] = _log_gamma_q_cf(a, x)
    return out


def f_log_sf(statistic: np.ndarray, dfn: np.ndarray, dfd: np.ndarray) -> np.ndarray:
    """Natural log of the F-distribution upper-tail probability, accurate far into the tail.

    Parameters
    ----------
    statistic : numpy.ndarray
        F statistics (NaN passes through).
    dfn, dfd : numpy.ndarray
        Numerator and denominator degrees of freedom, broadcastable against ``statistic``.

    Returns
    -------
    numpy.ndarray
        ``log(P(X >= statistic))`` for X F-distributed with (``dfn``, ``dfd``) degrees of freedom.
    """
    statistic, dfn, dfd = np.broadcast_arrays(
        np.asarray(statistic, dtype=np.float64),
        np.asarray(dfn, dtype=np.float64),
        np.asarray(dfd, dtype=np.float64),
    )
    with np.errstate(all="ignore"):
        out = np.log(special.fdtrc(dfn, dfd, np.maximum(statistic, 0.0)))
    for i in np.flatnonzero(_needs_tail(out, statistic) & (dfd > 0) & (dfn > 0)):
        d1, d2, f = dfn.flat[i], dfd.flat[i], statistic.flat[i]
        # P(F >= f) = I_z(d2/2, d1/2) with z = d2 / (d2 + d1 f).
        a, b = d2 / 2.0, d1 / 2.0
        denom = math.log(d2 + d1 * f)
        log_z = math.log(d2) - denom
        z = math.exp(log_z)
        if z < (a + 1.0) / (a + b + 2.0):
            out.flat[i] = _log_beta_i_cf(a, b, z, log_z, math.log(d1 * f) - denom)
    return out


def p_values(log_sf: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Turn natural-log tail probabilities into ``p_value`` and ``neg_log_10_p_value``.

    Parameters
    ----------
    log_sf : numpy.ndarray
        Natural logarithms of upper-tail probabilities.

    Returns
    -------
    p_value : numpy.ndarray
        ``exp(log_sf)``, clipped below at the smallest normal double so that it is never 0.
    neg_log_10_p_value : numpy.ndarray
        ``-log_sf / ln(10)``, exact even where ``p_value`` is clipped.
    """
    log_sf = np.asarray(log_sf, dtype=np.float64)
    with np.errstate(all="ignore"):
        p = np.exp(np.minimum(log_sf, 0.0))
        p = np.where(np.isnan(log_sf), np.nan, np.maximum(p, P_VALUE_FLOOR))
        neg_log10 = -log_sf / _LN10
    return p, neg_log10 + 0.0


def assign_errcodes(flags: Mapping[str, np.ndarray], n_rows: int) -> np.ndarray:
    """Error code of each row: the first code, in :data:`ERRCODES` order, whose flag is set.

    Parameters
    ----------
    flags : mapping of str to numpy.ndarray
        Boolean row flags keyed by error code (codes not given are never set).
    n_rows : int
        Number of rows.

    Returns
    -------
    numpy.ndarray
        One code per row, ``"."`` where no flag is set.
    """
    unknown = set(flags) - set(ERRCODES)
    if unknown:
        raise ValueError(f"unknown error codes {sorted(unknown)}; known: {list(ERRCODES)}")
    codes = [code for code in ERRCODES if code in flags]
    conditions = [np.broadcast_to(np.asarray(flags[code], dtype=bool), (n_rows,)) for code in codes]
    return np.select(conditions, codes, default=".")


def result_columns(
    model: str,
    res: np.ndarray,
    g: np.ndarray,
    y: np.ndarray,
    *,
    block_size: int,
    n_tested: int,
    n_covariates: int,
    has_constant: bool,
    separation_lines: int,
    method: np.ndarray | None = None,
    firth_failed: np.ndarray | None = None,
    no_estimate: np.ndarray | None = None,
    info: bool = False,
    conditioned: np.ndarray | None = None,
    chi_square: bool = False,
    summary: Mapping[str, np.ndarray] | None = None,
) -> dict[str, Any]:
    """Turn the module's raw rows for one chunk and phenotype into result columns.

    Parameters
    ----------
    model : {"linear", "logistic"}
        The model the module fitted.
    res : numpy.ndarray
        The module's output, blocks x (2 * block_size + 2): beta and standard error per block
        position, then the observation count and the statistic (linear: F; logistic: the
        log-likelihood difference).
    g : numpy.ndarray
        The genotypes the module saw, kept samples x (blocks * block_size), NaN for missing.
    y : numpy.ndarray
        The outcome at the kept samples.
    block_size : int
        Variants per block.
    n_tested : int
        Tested positions per block (the test's degrees of freedom).
    n_covariates : int
        Columns of the covariate design.
    has_constant : bool
        Whether the design holds a constant column.
    separation_lines : int
        Separation warnings the module printed for this chunk.
    method : numpy.ndarray, optional
        Logistic model: ``"lrt"``, ``"firth"`` or ``"score"`` per row, the test whose numbers
        ``res`` holds (default all ``"lrt"``). Firth rows hold the penalized log-likelihood
        difference in the statistic column and never get ``SEPARATION``; score rows hold half the
        score chi-square there and have no beta or standard error.
    firth_failed : numpy.ndarray, optional
        Logistic model: rows whose Firth fit did not converge (errcode ``FIRTH_FAILED``).
    no_estimate : numpy.ndarray, optional
        Logistic model: rows known to have no maximum-likelihood estimate (separation; errcode
        ``SEPARATION`` unless answered by Firth).
    info : bool
        Add the imputation quality ``info`` (see :func:`imputation_info`).
    conditioned : numpy.ndarray, optional
        Rows whose block holds a conditioning variant (errcode ``CONDITIONED``).
    chi_square : bool
        Linear model: the statistic column holds a Wald chi-square (from robust standard
        errors), tested against the chi-square distribution with ``n_tested`` degrees of freedom
        instead of the F distribution.
    summary : mapping, optional
        The rows' :func:`genotype_summaries` (and, with ``info``, their ``"info"``), when the
        caller has them; ``g`` and ``y`` are then not read.

    Returns
    -------
    dict
        Columns in output order: ``beta``/``standard_error`` (suffixed ``_k`` per position when
        ``block_size`` > 1), ``n``, ``n_cases`` and ``n_controls`` (logistic),
        ``effect_allele_frequency``, ``info`` (on request), ``statistic``, ``df``, ``p_value``,
        ``neg_log_10_p_value``, ``errcode`` and ``method`` (logistic).
    """
    bs = block_size
    n_blocks = res.shape[0]
    suffixes = [""] if bs == 1 else [f"_{k}" for k in range(bs)]
    n = res[:, 2 * bs].astype(np.int64)
    q = bs + n_covariates
    beta = res[:, 0 : 2 * bs : 2]
    se = res[:, 1 : 2 * bs : 2]
    if summary is None:
        summary = genotype_summaries(g, y, block_size=bs, has_constant=has_constant)
    n_kept = summary["n_kept"]
    eaf = summary["eaf"]
    out_of_range = np.flatnonzero(summary["out_of_range"])
    if out_of_range.size:
        column = g[:, out_of_range[0]]
        with np.errstate(invalid="ignore"):
            bad = column[(column < 0.0) | (column > 2.0)]
        raise DosageRangeError(int(out_of_range[0]), float(bad[0]))

    if model == "linear":
        statistic = res[:, 2 * bs + 1].copy()
        if chi_square:
            log_sf = chi2_log_sf(statistic, np.asarray(n_tested))
        else:
            log_sf = f_log_sf(statistic, np.asarray(n_tested), n - q)
    else:
        statistic = 2.0 * res[:, 2 * bs + 1]
        log_sf = chi2_log_sf(statistic, np.asarray(n_tested))
    estimated = np.isfinite(beta).all(axis=1) & np.isfinite(se).all(axis=1)
    if model == "logistic" and method is not None:
        estimated |= method == "score"  # a score test estimates nothing
    finite_row = np.isfinite(statistic) & estimated
    flags = {
        "CONDITIONED": np.zeros(n_blocks, dtype=bool) if conditioned is None else conditioned,
        "TOO_FEW_OBS": n <= q,
        "NONFINITE_INPUT": summary["nonfinite_input"],
        "CONST_ALLELE": summary["const_allele"],
        "CONST_PHENOTYPE": summary["const_phenotype"],
        "NONFINITE_RESULT": ~finite_row,
    }
    if model == "logistic":
        if method is None:
            method = np.full(n_blocks, "lrt", dtype=object)
        by_firth = method == "firth"
        separated = np.isnan(statistic) & (separation_lines > 0)
        if no_estimate is not None:
            separated = separated | no_estimate
        flags["SEPARATION"] = separated & ~by_firth
        if firth_failed is not None:
            flags["FIRTH_FAILED"] = firth_failed & by_firth
    errcode = assign_errcodes(flags, n_blocks)
    # A row with an error code has no estimate: none of the fit's numbers is written.
    voided = errcode != "."
    log_sf = np.where(voided, np.nan, log_sf)
    p_value, neg_log10 = p_values(log_sf)
    if voided.any():
        beta = np.where(voided[:, None], np.nan, beta)
        se = np.where(voided[:, None], np.nan, se)
        statistic = np.where(voided, np.nan, statistic)

    columns: dict[str, Any] = {}
    for k, sfx in enumerate(suffixes):
        columns[f"beta{sfx}"] = beta[:, k]
        columns[f"standard_error{sfx}"] = se[:, k]
    columns["n"] = n
    if model == "logistic":
        n_cases = summary["n_cases"]
        columns["n_cases"] = n_cases
        columns["n_controls"] = n_kept.astype(np.int64) - n_cases
    for k, sfx in enumerate(suffixes):
        columns[f"effect_allele_frequency{sfx}"] = eaf[:, k]
    if info:
        r2 = summary["info"] if "info" in summary else imputation_info(g, eaf, block_size=bs)
        for k, sfx in enumerate(suffixes):
            columns[f"info{sfx}"] = r2[:, k]
    columns["statistic"] = statistic
    columns["df"] = np.full(n_blocks, n_tested, dtype=np.int64)
    columns["p_value"] = p_value
    columns["neg_log_10_p_value"] = neg_log10
    columns["errcode"] = errcode.astype(object)
    if model == "logistic":
        columns["method"] = np.asarray(method, dtype=object)
    return columns


# Columns per slice in :func:`genotype_summaries`: about 1 MiB of float64 per slice, so that the
# slice and its zero-filled copy stay in cache while it is reduced.
_SLICE_BYTES = 2**20


def imputation_info(g: np.ndarray, eaf: np.ndarray, *, block_size: int) -> np.ndarray:
    """MACH R² of each variant's dosages: ``var(dosage) / (2 p (1 - p))`` over the kept rows.

    ``p`` is the effect allele frequency (mean dosage / 2) and the variance divides by the number
    of kept rows, so hard calls in Hardy-Weinberg proportions give about 1 and dosages shrunk
    towards their mean by imputation uncertainty give less.

    Parameters
    ----------
    g : numpy.ndarray
        Kept samples x (blocks * block_size) dosages, NaN for missing.
    eaf : numpy.ndarray
        Blocks x block_size effect allele frequencies over each block's kept rows (from
        :func:`genotype_summaries`).
    block_size : int
        Variants per block; a block keeps the rows where none of its dosages is missing.

    Returns
    -------
    numpy.ndarray
        Blocks x block_size; NaN where the dosages are constant or no row is kept.
    """
    n_rows, n_cols = g.shape
    n_blocks = n_cols // block_size
    mean = 2.0 * eaf.reshape(n_cols)
    squares = np.empty(n_cols)
    kept = np.empty(n_cols)
    width = max(block_size, (_SLICE_BYTES // (8 * max(n_rows, 1))) // block_size * block_size)
    for first in range(0, n_cols, width):
        here = slice(first, min(first + width, n_cols))
        # Column-major whatever the layout of ``g`` (a subset of rows arrives row-major), so that
        # each column is summed in the same order and a variant's info does not depend on how the
        # scan gathered its samples.
        deviation = np.subtract(g[:, here], mean[here], order="F")
        missing = np.isnan(deviation)
        if block_size > 1:
            k = deviation.shape[1] // block_size
            row_missing = missing.reshape(n_rows, k, block_size).any(axis=2)
            missing = np.repeat(row_missing, block_size, axis=1)
        deviation[missing] = 0.0
        np.square(deviation, out=deviation)
        deviation.sum(axis=0, out=squares[here])
        kept[here] = n_rows - np.count_nonzero(missing, axis=0)
    p = eaf.reshape(n_cols)
    with np.errstate(all="ignore"):
        expected = 2.0 * p * (1.0 - p)
        r2 = np.where(expected > 0, (squares / kept) / expected, np.nan)
    return r2.reshape(n_blocks, block_size)


def genotype_summaries(
    g: np.ndarray, y: np.ndarray, *, block_size: int, has_constant: bool
) -> dict[str, np.ndarray]:
    """Per-block summaries of a chunk's genotypes over each block's kept rows.

    A block keeps the rows where none of its genotypes is missing (NaN), as the module does.

    Parameters
    ----------
    g : numpy.ndarray
        Kept samples x (blocks * block_size) genotypes, NaN for missing.
    y : numpy.ndarray
        The outcome at those samples (no NaN).
    block_size : int
        Variants per block.
    has_constant : bool
        Whether the covariate design holds a constant column.

    Returns
    -------
    dict of numpy.ndarray
        ``n_kept`` (per block), ``eaf`` (blocks x block_size: mean dosage / 2 over the kept rows,
        NaN for a block without kept rows), ``out_of_range`` (per variant: a kept dosage outside
        [0, 2]), ``nonfinite_input``, ``const_allele`` and
        ``const_phenotype`` (per-block flags, see :data:`ERRCODES`) and ``n_cases`` (kept rows
        with ``y == 1``).
    """
    if block_size == 1:
        return _single_variant_summaries(g, y, has_constant)
    n_rows, n_cols = g.shape
    n_blocks = n_cols // block_size
    blocks = g.reshape(n_rows, n_blocks, block_size)
    kept = ~np.isnan(blocks).any(axis=2)  # samples x blocks
    mask = np.broadcast_to(kept[:, :, None], blocks.shape)
    n_kept = np.count_nonzero(kept, axis=0)
    with np.errstate(all="ignore"):
        eaf = blocks.sum(axis=0, where=mask) / (2.0 * n_kept)[:, None]
    hi = blocks.max(axis=0, where=mask, initial=-np.inf)
    lo = blocks.min(axis=0, where=mask, initial=np.inf)
    y_kept = np.broadcast_to(y[:, None], kept.shape)
    y_hi = y_kept.max(axis=0, where=kept, initial=-np.inf)
    y_lo = y_kept.min(axis=0, where=kept, initial=np.inf)
    return {
        "n_kept": n_kept,
        "eaf": eaf,
        "out_of_range": _out_of_range(hi, lo).ravel(),
        "nonfinite_input": (np.isinf(hi) | np.isinf(lo)).any(axis=1) & (n_kept > 0),
        "const_allele": ((hi == lo) & (has_constant | (hi == 0))).any(axis=1),
        "const_phenotype": y_hi == y_lo,
        "n_cases": np.count_nonzero(kept[y == 1], axis=0).astype(np.int64),
    }


def _out_of_range(hi: np.ndarray, lo: np.ndarray) -> np.ndarray:
    """Flag columns whose kept dosages leave [0, 2], infinities included (NaN extremes: none)."""
    with np.errstate(invalid="ignore"):
        return (lo < 0.0) | (hi > 2.0)


def outcome_weights(y: np.ndarray) -> np.ndarray:
    """Return the (3, n) 0/1 row weights: the outcome at its largest value, its smallest, at 1."""
    y = np.asarray(y, dtype=np.float64)
    y_max = float(y.max()) if y.size else 0.0
    y_min = float(y.min()) if y.size else 0.0
    return np.stack([(y == y_max), (y == y_min), (y == 1)]).astype(np.float64)


def _single_variant_summaries(
    g: np.ndarray, y: np.ndarray, has_constant: bool
) -> dict[str, np.ndarray]:
    """:func:`genotype_summaries` for blocks of one variant, in one pass of the compiled kernel.

    The kernel sums each column's non-missing values and finds their extremes, counting the
    missing calls and the outcome groups they fall in (at the outcome's largest value, at its
    smallest, at 1). A chunk that is not Fortran-ordered is passed in cache-sized slices.
    """
    from . import _kernels

    n_rows, n_cols = g.shape
    y = np.asarray(y, dtype=np.float64)
    weights = outcome_weights(y)
    if g.flags.f_contiguous:
        sums = _kernels.variant_sums(g, weights)
    else:
        width = max(1, _SLICE_BYTES // (8 * max(n_rows, 1)))
        sums = (
            np.concatenate(
                [
                    _kernels.variant_sums(np.asfortranarray(g[:, first : first + width]), weights)
                    for first in range(0, n_cols, width)
                ]
            )
            if n_cols
            else np.empty((0, 7))
        )
    return summaries_from_sums(sums, y, weights, has_constant, lambda j: g[:, j])


def summaries_from_sums(
    sums: np.ndarray,
    y: np.ndarray,
    weights: np.ndarray,
    has_constant: bool,
    column: Callable[[int], np.ndarray],
) -> dict[str, np.ndarray]:
    """:func:`genotype_summaries` of single variants from their per-variant sums.

    Parameters
    ----------
    sums : numpy.ndarray
        (m, 7) as from ``_kernels.variant_sums`` with ``weights``: missing count, sum, largest
        and smallest non-missing value, and the weights' sums over the missing rows.
    y : numpy.ndarray
        The outcome at the kept samples.
    weights : numpy.ndarray
        :func:`outcome_weights` of ``y``.
    has_constant : bool
        Whether the covariate design holds a constant column.
    column : callable
        Returns variant ``j``'s dosages (NaN missing), for the rare checks the sums cannot settle.
    """
    n_rows = y.shape[0]
    at_max, at_min, at_one = weights
    n_missing = sums[:, 0].astype(np.int64)
    total, hi, lo = sums[:, 1], sums[:, 2], sums[:, 3]
    missing_at_max, missing_at_min, missing_at_one = sums[:, 4], sums[:, 5], sums[:, 6]
    n_kept = n_rows - n_missing
    with np.errstate(all="ignore"):
        eaf = (total / (2.0 * n_kept))[:, None]
    # The phenotype is constant over a variant's kept rows when they all hold its largest or its
    # smallest value; were both groups entirely missing, the kept rows (all strictly between) are
    # checked one by one.
    kept_at_max = at_max.sum() - missing_at_max
    kept_at_min = at_min.sum() - missing_at_min
    const_phenotype = (n_kept > 0) & ((kept_at_max == n_kept) | (kept_at_min == n_kept))
    for j in np.flatnonzero((n_kept > 0) & (kept_at_max == 0) & (kept_at_min == 0)):
        values = y[~np.isnan(column(int(j)))]
        const_phenotype[j] = values.max() == values.min()
    return {
        "n_kept": n_kept,
        "eaf": eaf,
        "out_of_range": _out_of_range(hi, lo),
        "nonfinite_input": (np.isinf(hi) | np.isinf(lo)) & (n_kept > 0),
        "const_allele": (hi == lo) & (has_constant | (hi == 0)),
        "const_phenotype": const_phenotype,
        "n_cases": (at_one.sum() - missing_at_one).astype(np.int64),
    }
