"""P-values in log space and the per-row error codes of a scan.

Upper-tail probabilities are computed as logarithms so that extreme statistics (a likelihood-ratio
chi-square of 5,000, an F of 1e6) keep an exact ``neg_log_10_p_value`` where the probability itself
underflows. scipy.special provides the tail probabilities (``chdtrc``, ``fdtrc``: the functions
behind ``scipy.stats``' chi2 and F, without the cost of importing ``scipy.stats`` in every worker
process); where a probability leaves the range of normal doubles, its logarithm is evaluated
directly from the continued fractions of the incomplete gamma and beta functions.
"""

from __future__ import annotations

import math

import numpy as np
from scipy import special

__all__ = [
    "ERRCODES",
    "chi2_log_sf",
    "f_log_sf",
    "p_values",
]

#: Smallest positive normal double: ``p_value`` is clipped here and never written as 0.
P_VALUE_FLOOR = float(np.finfo(np.float64).tiny)
_LOG_FLOOR = math.log(P_VALUE_FLOOR)  # about -708.4
_LN10 = math.log(10.0)

#: Error codes of a result row, in the order they are checked (the first that applies is written).
#: Rows with a code other than "." keep the numbers the fit produced, but their ``p_value`` and
#: ``neg_log_10_p_value`` are NaN.
ERRCODES: dict[str, str] = {
    ".": "no error",
    "TOO_FEW_OBS": (
        "fewer observations without a missing genotype than model parameters plus one "
        "(no residual degree of freedom)"
    ),
    "NONFINITE_INPUT": "an infinite genotype value among the observations used",
    "CONST_ALLELE": (
        "a genotype column of the block is constant over the observations used (all zero, or "
        "constant while the model has an intercept)"
    ),
    "CONST_PHENOTYPE": (
        "the phenotype is constant over the observations used (logistic: all cases or all controls)"
    ),
    "SEPARATION": (
        "logistic model: a fit stopped at the separation check (more than 5% of the observations "
        "predicted to within 1e-4); the statistic is NaN"
    ),
    "NONFINITE_RESULT": (
        "the fit produced a non-finite statistic, coefficient or standard error for another "
        "reason (for example a genotype column collinear with the covariates)"
    ),
}

_CF_MAX_TERMS = 10_000
_CF_EPS = 1e-16
_CF_TINY = 1e-300


def _lentz_step(d: float, c: float, numerator: float, denominator: float) -> tuple[float, float]:
    """One step of the modified Lentz evaluation of a continued fraction: the next ``d`` and ``c``
    for the term ``numerator / (denominator + ...)``, kept away from zero."""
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
