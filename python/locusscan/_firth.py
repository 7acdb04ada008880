"""Firth-penalized refits of the logistic rows the likelihood-ratio test cannot answer.

Rare variants in case/control scans are often separated: every carrier is a case (or a control),
the maximum-likelihood estimate does not exist, and the ordinary fit either stops at the module's
separation check or runs away (a coefficient of 27 with a standard error of 2e5 after
``max_iter`` updates). Such rows are refitted by Firth's penalized likelihood (Firth 1993), which
always has a finite maximum, and tested by the penalized likelihood-ratio statistic of Heinze &
Schemper (2002): twice the difference between the penalized log-likelihood maximised freely and
with the tested coefficients fixed at 0, the penalty 1/2 log det of the full design's Fisher
information in both. The fits run in locusscan's private compiled module
(``locusscan._kernels.firth_lrt``) on the same kept samples as the row's likelihood-ratio test.

Modes (the ``firth`` option of :func:`locusscan.scan`):

- ``"fallback"`` (default): refit the rows that end in ``SEPARATION`` or ``NONFINITE_RESULT``:
  rows whose fit stopped at the separation check, whose block holds a separating column (see
  :func:`separated_blocks`) or whose fit ran out of ``max_iter`` updates (it runs away when a
  combination of the block's columns separates the outcome);
- ``"always"``: refit every logistic row the data allow (all but ``TOO_FEW_OBS``,
  ``NONFINITE_INPUT``, ``CONST_ALLELE`` and ``CONST_PHENOTYPE`` rows);
- ``"never"``: no refits; rows without a maximum-likelihood estimate keep ``SEPARATION`` and no
  numbers.

A refitted row says ``method = "firth"``; its numbers are the Firth fit's. When the Firth fit does
not converge either, its errcode is ``FIRTH_FAILED``. A block whose kept design does not have full
column rank (a genotype column collinear with the covariates) has no penalized fit: it keeps its
likelihood-ratio row (``method = "lrt"``).

This module imports only NumPy and the compiled kernels.
"""

from __future__ import annotations

import numpy as np

__all__ = [
    "FIRTH_MIN_ITER",
    "FIRTH_MIN_TOL",
    "FIRTH_MODES",
    "candidate_blocks",
    "logistic_lrt",
    "refit",
    "separated_blocks",
]

#: The values of the ``firth`` option of :func:`locusscan.scan`.
FIRTH_MODES = ("fallback", "never", "always")

#: Smallest iteration limit of the Firth fits. Their Fisher-scoring steps leave out the curvature
#: of the penalty and converge linearly; where that is slow (few carriers, separation) the fits
#: finish with Newton's steps, which converge quadratically: most fits take 3 to 10 steps. The
#: limit leaves room for designs where the penalized likelihood is nearly flat (complete
#: separation). The scan's ``max_iter`` applies when it is larger.
FIRTH_MIN_ITER = 250

#: Smallest convergence tolerance of the Firth fits. A zero ``tol`` lets the module's fits run
#: ``max_iter`` updates; a Firth estimate is defined only at convergence, and rounding keeps its
#: steps from shrinking below about 1e-17 (squared change of the linear predictor, for a separated
#: variant whose few carriers carry the step), so a smaller tolerance would never be met.
FIRTH_MIN_TOL = 1e-14

# Status codes of locusscan._kernels.firth_lrt.
_CONVERGED = 0
_SINGULAR_DESIGN = 4

# Rows whose errcode says the fit, not the data, failed: refitted in "fallback" mode. Rows of the
# data codes before them (TOO_FEW_OBS, NONFINITE_INPUT, CONST_ALLELE, CONST_PHENOTYPE) never are.
_FIT_FAILURES = ("SEPARATION", "NONFINITE_RESULT")


def separated_blocks(
    g: np.ndarray, y: np.ndarray, block_size: int, *, has_constant: bool
) -> np.ndarray:
    """Blocks with a column that separates the outcome, over the block's kept samples.

    A column separates when the samples above its smallest value are all cases or all controls,
    or those below its largest value are (a rare variant carried by cases only). Moving its
    coefficient towards infinity (and the intercept with it, so that the samples at that extreme
    keep their fitted values) then raises the likelihood without bound: the maximum-likelihood
    estimate does not exist, and an ordinary fit either stops at the separation check or stops at
    ``max_iter`` with a huge coefficient and standard error. Without a constant column in the
    design only the side at a value of 0 can be shifted so.

    Parameters
    ----------
    g : numpy.ndarray
        Kept samples x (blocks * block_size) genotypes, NaN for missing.
    y : numpy.ndarray
        The 0/1 outcome of those samples.
    block_size : int
        Variants per block.
    has_constant : bool
        Whether the covariate design holds a constant column.

    Returns
    -------
    numpy.ndarray
        One bool per block.
    """
    from . import _kernels

    return np.asarray(_kernels.separated_blocks(g, y, block_size, has_constant), dtype=bool)


def logistic_lrt(
    g: np.ndarray,
    covariates: np.ndarray,
    y: np.ndarray,
    block_size: int,
    tested: list[int],
    res: np.ndarray,
    max_iter: int,
    tol: float,
) -> np.ndarray:
    """Run the module's ``logistic_lrt`` on a chunk, and say which blocks' fits ran away.

    The private module's copy of the routine fills ``res`` and prints exactly as
    ``locusfit.logistic_lrt`` does, and records how each block's fits ended.

    Returns
    -------
    numpy.ndarray
        One bool per block: a fit (free or null) ran out of ``max_iter`` updates, as it does when
        the block's columns, alone or in a combination, separate the outcome.
    """
    from . import _kernels

    ends = _kernels.logistic_lrt_ends(g, covariates, y, block_size, tested, res, max_iter, tol)
    return np.asarray(ends == 1)


def candidate_blocks(mode: str, errcode: np.ndarray) -> np.ndarray:
    """Return the indices of the blocks of a chunk that ``mode`` sends to the Firth fit.

    Parameters
    ----------
    mode : {"fallback", "never", "always"}
        See the module docstring.
    errcode : numpy.ndarray
        The rows' errcodes after the likelihood-ratio test (rows without a maximum-likelihood
        estimate, see :func:`separated_blocks`, have ``SEPARATION``).

    Returns
    -------
    numpy.ndarray
        Ascending block indices (int64).
    """
    if mode == "never":
        return np.empty(0, dtype=np.int64)
    chosen = np.isin(errcode, _FIT_FAILURES)
    if mode == "always":
        chosen |= errcode == "."
    return np.flatnonzero(chosen).astype(np.int64)


def refit(
    g: np.ndarray,
    covariates: np.ndarray,
    y: np.ndarray,
    res: np.ndarray,
    blocks: np.ndarray,
    *,
    block_size: int,
    tested: tuple[int, ...],
    max_iter: int,
    tol: float,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Refit the listed blocks by Firth's penalized likelihood.

    Parameters
    ----------
    g, covariates, y : numpy.ndarray
        The chunk's genotypes, covariate design and outcome, as the module's test saw them.
    res : numpy.ndarray
        The module's rows for the chunk (blocks x (2 * block_size + 2)); not modified.
    blocks : numpy.ndarray
        Block indices to refit.
    block_size, tested, max_iter, tol
        The scan's block layout, tested positions, iteration limit (raised to
        :data:`FIRTH_MIN_ITER`) and tolerance (raised to :data:`FIRTH_MIN_TOL`; the Firth fits use
        the same convergence measure as the module's fits: the squared change of the linear
        predictor).

    Returns
    -------
    res : numpy.ndarray
        A copy of ``res`` with the refitted rows in the same layout (the statistic column holds
        the penalized log-likelihood difference, not doubled).
    method : numpy.ndarray
        ``"lrt"`` or ``"firth"`` per row (object array).
    firth_failed : numpy.ndarray
        True for the refitted rows whose Firth fit did not converge.
    """
    from . import _kernels

    n_rows = res.shape[0]
    method = np.full(n_rows, "lrt", dtype=object)
    firth_failed = np.zeros(n_rows, dtype=bool)
    out = res.copy()
    if blocks.size == 0:
        return out, method, firth_failed
    rows = np.empty((blocks.size, res.shape[1]), dtype=np.float64)
    # The kernel reads the arrays in place: arrays unpickled from a Dask message can sit at an
    # address that is not a multiple of 8, so such arrays are copied to aligned memory first.
    status = _kernels.firth_lrt(
        np.require(g, np.float64, "A"),
        np.require(covariates, np.float64, "A"),
        np.require(y, np.float64, "A"),
        block_size,
        list(tested),
        [int(b) for b in blocks],
        rows,
        max(max_iter, FIRTH_MIN_ITER),
        max(tol, FIRTH_MIN_TOL),
    )
    used = status != _SINGULAR_DESIGN
    out[blocks[used]] = rows[used]
    method[blocks[used]] = "firth"
    firth_failed[blocks[used]] = status[used] != _CONVERGED
    return out, method, firth_failed
