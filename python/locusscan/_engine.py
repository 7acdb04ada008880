"""The scan engine's Python side: per-group state prepared once, chunks answered from it.

A group is a set of linear phenotypes scanned on the same samples with the same covariate design.
What depends only on the group (the phenotypes residualised on the covariates, the sums over all
samples, the covariates and phenotypes laid out for the compiled kernel) is prepared once when the
scan is planned and travels with the plan, so every chunk, worker and Dask task reuses it. Per
chunk the kernel pays only for each variant's calls and takes its missing calls out of the shared
sums; pairs it cannot answer accurately are flagged for the module's exact test.

Genotypes reach the kernel as float64 dosages or, from a PLINK 1 ``.bed``, as the stored 2-bit
codes (decoded inside the kernel, four samples per byte, through a map from the group's rows to
the file's samples). Both give the same bits for the same calls.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .sources import CodeChunk


@dataclass(frozen=True)
class LinearState:
    """The prepared state of one group of linear phenotypes (see :func:`linear_state`)."""

    #: The covariates, (n, p) Fortran-ordered.
    design: np.ndarray
    #: Covariates^T covariates, (p, p).
    ctc: np.ndarray
    #: The phenotypes residualised on the covariates, (n, T) Fortran-ordered.
    traits: np.ndarray
    #: Covariates^T residualised phenotype, one row per phenotype: (T, p).
    cty: np.ndarray
    #: Sum of squares of each residualised phenotype: (T,).
    yty: np.ndarray

    @property
    def n_traits(self) -> int:
        """Number of phenotypes of the group."""
        return int(self.yty.shape[0])


def linear_state(covariates: np.ndarray, y: np.ndarray) -> LinearState:
    """Prepare the state of a group.

    Parameters
    ----------
    covariates : numpy.ndarray
        Samples x p covariate design (float64).
    y : numpy.ndarray
        Samples x T phenotypes (float64, no NaN).

    Returns
    -------
    LinearState
    """
    from . import _kernels

    design, ctc, traits, cty, yty = _kernels.linear_group(
        np.require(covariates, np.float64, "A"), np.require(y, np.float64, "A")
    )
    return LinearState(design, ctc, traits, cty, yty)


def linear_results(state: LinearState, g: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Test every variant of ``g`` for every phenotype of the group.

    Parameters
    ----------
    state : LinearState
        From :func:`linear_state`.
    g : numpy.ndarray
        The group's samples x m dosages, NaN for missing.

    Returns
    -------
    res : numpy.ndarray
        (T * m, 4): beta, its standard error, the kept row count and F of pair (t, j) in row
        ``t * m + j``.
    answered : numpy.ndarray
        (T * m,) bool: False where the module's exact test must answer the pair.
    """
    from . import _kernels

    m = g.shape[1]
    res = np.empty((state.n_traits * m, 4), dtype=np.float64)
    answered = np.empty(state.n_traits * m, dtype=np.uint8)
    _kernels.linear_scan(
        np.require(g, np.float64, "A"),
        state.design,
        state.ctc,
        state.traits,
        state.cty,
        state.yty,
        res,
        answered,
    )
    return res, answered.astype(bool)


def linear_results_codes(
    state: LinearState, chunk: CodeChunk, rows: np.ndarray | None, weights: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """:func:`linear_results` on a chunk of 2-bit codes, decoded inside the kernel.

    Parameters
    ----------
    state : LinearState
        From :func:`linear_state`.
    chunk : CodeChunk
        The chunk, all samples of the source.
    rows : numpy.ndarray or None
        The group's samples among the source's (None: all, in order).
    weights : numpy.ndarray
        (3, group samples) row weights whose sums over each variant's missing rows are returned.

    Returns
    -------
    res, answered
        As from :func:`linear_results`.
    sums : numpy.ndarray
        (m, 7): per variant the missing count, the sum, the largest and the smallest of the
        non-missing dosages, and the sums of the 3 rows of weights over the missing rows.
    """
    from . import _kernels

    sample_map = chunk.sample_map if rows is None else chunk.sample_map[rows]
    m = chunk.codes.shape[0]
    res = np.empty((state.n_traits * m, 4), dtype=np.float64)
    answered = np.empty(state.n_traits * m, dtype=np.uint8)
    sums = _kernels.linear_scan_bed(
        np.require(chunk.codes, np.uint8, "C"),
        np.require(sample_map, np.int64, "C"),
        np.require(chunk.dosage, np.float64, "C"),
        np.require(weights, np.float64, "C"),
        state.design,
        state.ctc,
        state.traits,
        state.cty,
        state.yty,
        res,
        answered,
    )
    return res, answered.astype(bool), sums


@dataclass(frozen=True)
class LogisticState:
    """The prepared state of one binary phenotype (see :func:`logistic_state`)."""

    #: The covariates, (n, p) Fortran-ordered.
    design: np.ndarray
    #: The 0/1 outcome, (n,).
    y: np.ndarray
    #: The covariates-only estimates, (p,).
    beta: np.ndarray
    #: The fitted probabilities of the covariates-only fit, (n,).
    fitted: np.ndarray
    #: Covariates^T diag(weights) covariates at those estimates, (p, p).
    information: np.ndarray
    #: Covariates^T covariates, (p, p).
    ctc: np.ndarray
    #: The covariates-only fit's log-likelihood.
    loglik: float
    #: The iteration limit and tolerance of the fits.
    max_iter: int
    tol: float


def logistic_state(
    covariates: np.ndarray, y: np.ndarray, max_iter: int, tol: float
) -> LogisticState | None:
    """Prepare the state of a binary phenotype: its covariates-only fit, made once.

    Parameters
    ----------
    covariates : numpy.ndarray
        Samples x p covariate design (float64).
    y : numpy.ndarray
        The 0/1 outcome of those samples.
    max_iter, tol
        The scan's iteration limit and tolerance.

    Returns
    -------
    LogisticState or None
        None when the engine cannot serve the phenotype (a covariates-only fit that does not
        converge cleanly, an ill-conditioned design, or a limit and tolerance at which the
        module's fits depend on their starting values): every variant then goes to the module.
    """
    from . import _kernels

    # The covariates-only fit may print a separation line: the caller captures it (the module
    # prints it again, call by call, for the variants it answers).
    design, yv, beta, fitted, information, ctc, loglik, ok = _kernels.logistic_group(
        np.require(covariates, np.float64, "A"), np.require(y, np.float64, "A"), max_iter, tol
    )
    if not ok:
        return None
    return LogisticState(design, yv, beta, fitted, information, ctc, float(loglik), max_iter, tol)


def logistic_results(
    state: LogisticState, g: np.ndarray, *, score: bool = False
) -> tuple[np.ndarray, np.ndarray]:
    """Test every variant of ``g`` against the phenotype of ``state``.

    Parameters
    ----------
    state : LogisticState
        From :func:`logistic_state`.
    g : numpy.ndarray
        The phenotype's samples x m dosages, NaN for missing.
    score : bool
        Score statistics from the shared covariates-only fit instead of likelihood-ratio tests.

    Returns
    -------
    res : numpy.ndarray
        (m, 4): beta, its standard error, the kept row count and the log-likelihood ratio of
        variant j in row j (score: NaN, NaN, the kept row count and the score chi-square).
    answered : numpy.ndarray
        (m,) bool: False where the module's test must answer the variant.
    """
    m = g.shape[1]
    res = np.empty((m, 4), dtype=np.float64)
    answered = np.empty(m, dtype=np.uint8)
    logistic_kernel(state, g, res, answered, score=score)
    return res, answered.astype(bool)


def _fit_arguments(
    state: LogisticState,
) -> tuple[
    np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, float, int, float
]:
    """Return the shared fit's arguments of the logistic kernels, in their order."""
    return (
        state.design,
        state.y,
        state.beta,
        state.fitted,
        state.information,
        state.ctc,
        state.loglik,
        state.max_iter,
        state.tol,
    )


def logistic_kernel(
    state: LogisticState,
    g: np.ndarray,
    res: np.ndarray,
    answered: np.ndarray,
    *,
    score: bool = False,
    group: int = 1,
) -> int:
    """Run the kernel behind :func:`logistic_results`, writing ``res`` and ``answered`` (uint8).

    ``group`` variants take turns on each block of rows (the rows do not depend on it). Returns
    the number of sweeps over the rows the kernel made.
    """
    from . import _kernels

    return int(
        _kernels.logistic_scan(
            np.require(g, np.float64, "A"),
            *_fit_arguments(state),
            score,
            res,
            answered,
            group=group,
        )
    )


def logistic_results_codes(
    state: LogisticState, chunk: CodeChunk, rows: np.ndarray | None, *, score: bool = False
) -> tuple[np.ndarray, np.ndarray]:
    """:func:`logistic_results` on a chunk of 2-bit codes, decoded inside the kernel.

    Parameters
    ----------
    state : LogisticState
        From :func:`logistic_state`.
    chunk : CodeChunk
        The chunk, all samples of the source.
    rows : numpy.ndarray or None
        The phenotype's samples among the source's (None: all, in order).
    score : bool
        As for :func:`logistic_results`.

    Returns
    -------
    res, answered
        As from :func:`logistic_results`.
    """
    from . import _kernels

    sample_map = chunk.sample_map if rows is None else chunk.sample_map[rows]
    m = chunk.codes.shape[0]
    res = np.empty((m, 4), dtype=np.float64)
    answered = np.empty(m, dtype=np.uint8)
    _kernels.logistic_scan_bed(
        np.require(chunk.codes, np.uint8, "C"),
        np.require(sample_map, np.int64, "C"),
        np.require(chunk.dosage, np.float64, "C"),
        *_fit_arguments(state),
        score,
        res,
        answered,
    )
    return res, answered.astype(bool)
