"""A Firth-penalized logistic fit written from the mathematics, for the tests and bench/.

The penalized log-likelihood (Firth 1993) is l*(b) = l(b) + 1/2 log det I(b), with
I = X^T W X, W = diag(w), w = p (1 - p). Its gradient is the modified score
U*_k = sum_i (y_i - p_i + h_i (1/2 - p_i)) x_ik (h the diagonal of W^1/2 X I^-1 X^T W^1/2), and its
Hessian is -I + 1/2 d^2 log det I with

    d^2 log det I / db_k db_l = -tr(I^-1 I_k I^-1 I_l) + tr(I^-1 I_kl),
    I_k = X^T diag(w (1 - 2p) x_k) X,  I_kl = X^T diag(w (1 - 6p + 6p^2) x_k x_l) X

(w' = w (1 - 2p) and w'' = w (1 - 6p + 6p^2) as functions of the linear predictor). The fit takes
Fisher-scoring steps I^-1 U* (halved until l* rises) until they are small, then Newton steps with
the exact Hessian, which converge quadratically, until the step is at rounding level. The null fit
of a likelihood-ratio test holds the tested coefficients at 0, the penalty still that of the full
design (Heinze & Schemper 2002).

Nothing here is shared with the package's code: it is the independent reference.
"""

from __future__ import annotations

import numpy as np


class OracleFailed(RuntimeError):
    """The oracle itself did not converge (the rows so marked are left out of comparisons)."""


def _pieces(x: np.ndarray, b: np.ndarray):
    eta = x @ b
    p = 0.5 * (1.0 + np.tanh(0.5 * eta))  # 1 / (1 + exp(-eta)) without overflow
    w = p * (1.0 - p)
    info = x.T @ (x * w[:, None])
    return eta, p, w, info


def penalized_loglik(x: np.ndarray, y: np.ndarray, b: np.ndarray) -> float:
    """l*(b); -inf where the information is singular."""
    eta, _, _, info = _pieces(x, b)
    loglik = float(np.sum(y * eta - np.logaddexp(0.0, eta)))
    sign, logdet = np.linalg.slogdet(info)
    return loglik + 0.5 * logdet if sign > 0 else -np.inf


def gradient_and_hessian(x: np.ndarray, y: np.ndarray, b: np.ndarray, *, hessian: bool = True):
    """U*(b), the Fisher information and (on request, else None) the exact Hessian of l* at b."""
    _, p, w, info = _pieces(x, b)
    info_inv = np.linalg.inv(info)
    z = x @ info_inv  # row i: x_i^T I^-1
    lev = np.einsum("ij,ij->i", z, x)  # x_i^T I^-1 x_i
    h = w * lev
    score = x.T @ (y - p + h * (0.5 - p))
    if not hessian:
        return score, info, None
    d1 = w * (1.0 - 2.0 * p)
    d2 = w * (1.0 - 6.0 * p + 6.0 * p * p)
    # tr(I^-1 I_kl) = sum_i d2_i x_ik x_il lev_i
    second = x.T @ (x * (d2 * lev)[:, None])
    # tr(I^-1 I_k I^-1 I_l) = sum_ij d1_i d1_j x_ik x_jl (x_i^T I^-1 x_j)^2
    kernel = (z @ x.T) ** 2
    first = (x * d1[:, None]).T @ kernel @ (x * d1[:, None])
    return score, info, -info + 0.5 * (second - first)


def fit(
    x: np.ndarray, y: np.ndarray, free: np.ndarray, start: np.ndarray | None = None
) -> tuple[np.ndarray, float]:
    """Maximise l* over the coefficients in ``free`` (the others held at their start, 0).

    Returns the estimates and l* there; raises OracleFailed when it does not converge.
    """
    free = np.asarray(free)
    b = np.zeros(x.shape[1]) if start is None else np.array(start, dtype=float)
    current = penalized_loglik(x, y, b)
    if not np.isfinite(current):
        raise OracleFailed("singular information at the start")
    newton = False
    for _ in range(2000):
        score, info, hessian = gradient_and_hessian(x, y, b, hessian=newton)
        step = np.zeros_like(b)
        if newton:
            assert hessian is not None
            step[free] = np.linalg.solve(-hessian[np.ix_(free, free)], score[free])
        else:
            step[free] = np.linalg.solve(info[np.ix_(free, free)], score[free])
        size = float(np.max(np.abs(step))) if free.size else 0.0
        # Newton's steps converge quadratically: after one of 1e-8 the error is at rounding level
        # (the steps themselves never get much below 1e-11, the rounding of the score).
        if newton and size < 1e-8 * (1.0 + float(np.max(np.abs(b)))):
            return b + step, penalized_loglik(x, y, b + step)
        if not newton and size < 1e-4:
            # Close to the maximum, where l* is concave: switch to the exact Hessian.
            hessian = gradient_and_hessian(x, y, b)[2]
            assert hessian is not None
            if np.all(np.linalg.eigvalsh(-hessian[np.ix_(free, free)]) > 0):
                newton = True
                continue
        for _ in range(60):
            trial = penalized_loglik(x, y, b + step)
            if trial >= current:
                break
            step /= 2.0
        else:
            if newton:  # no ascent left at rounding level
                return b, current
            raise OracleFailed("no ascent step")
        b = b + step
        current = trial
    raise OracleFailed("no convergence in 2000 steps")


def lrt_row(
    x: np.ndarray, y: np.ndarray, tested: list[int], width: int
) -> tuple[np.ndarray, np.ndarray, float]:
    """Free-fit estimates, their standard errors (from I^-1 at the estimate) and the penalized
    likelihood-ratio half-statistic l*_full - l*_null for a kept design x (block columns first)."""
    q = x.shape[1]
    full, ll_full = fit(x, y, np.arange(q))
    null_free = np.array([j for j in range(q) if j >= width or j not in tested])
    start = full.copy()
    start[[j for j in range(q) if j not in null_free]] = 0.0
    _, ll_null = fit(x, y, null_free, start=start)
    _, _, _, info = _pieces(x, full)
    se = np.sqrt(np.diag(np.linalg.inv(info)))
    return full, se, ll_full - ll_null
