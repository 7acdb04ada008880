"""Random differential campaign: the fast paths against the exact algorithms.

Draws random problems, runs ``logistic_lrt`` and ``linear_f_test`` of the test-only module
``_locusfit_internal`` both ways (``exact=False``, what the installed module does, and
``exact=True``) and sorts every row on which they differ beyond 1e-8 relative (1e-10 absolute)
into classes:

- ``loose``: a logistic call with ``tol`` above 1e-10 or a small ``max_iter``, whose fits stop
  wherever the tolerance or the limit leaves them (a rounding difference can add or save an
  update);
- ``runaway``: a logistic row in which a fit on either path ran into ``max_iter`` or a
  coefficient beyond 10 in magnitude or a standard error beyond 1e3: no maximum-likelihood
  estimate exists, and where each path stops along the ray depends on its updates and rounding
  (a scan refits such rows with Firth's penalty);
- ``separation``: a logistic row whose statistic is NaN on one path only: one path's fit stopped
  at the separation check (more than 5% of the observations within 1e-4 of their outcome at some
  update) and the other's updates, which take other steps, never came that close;
- ``no-statistic``: a logistic row without a statistic on either path (a fit stopped at the
  separation check or failed on both) whose estimates differ: they are the placeholders left by
  whichever attempt ran last;
- ``tolerance``: a logistic row whose statistic differs by less than the fits' tolerance and
  the rounding of two sums of n log terms allow;
- ``exact-off``: a linear row whose fast F and block coefficients agree within 1e-8 with those
  of a Householder QR of the kept design (null columns first; the change in the residual sum of
  squares from the tested columns' own rotated outcome, not as a difference of two large sums),
  while the exact algorithm's do not: on badly scaled problems its statistic, taken from the
  inverse of a block of the SVD's (X^T X)^-1, loses digits that the fast path, which centres and
  residualises, keeps;
- ``statistic``: any other row whose statistic differs, or is NaN on one path only;
- ``estimates``: any other row whose statistic agrees but whose estimates differ;
- ``refusal``: a call refused (ValueError) on one path only, or with other words.

``--shape gwas`` draws scan-like problems (10,000 samples, an intercept and 2-20 covariates,
allele frequencies down to 3e-4, prevalence 2-50%, 1% missing calls); ``--shape small`` (the
default) draws small and awkward ones (20-3000 samples, up to 13 covariates, blocks of 1-3,
any tested columns, 0-40% missing, fractional or missing outcomes). ``--hard`` adds covariates
scaled by 1e-3 or 1e3, a pair correlated at 0.99 and phenotypes scaled by 1e-6 or 1e6 or
shifted to a mean of 1e4.

    python bench/diff_campaign.py --minutes 5 --seed 4
    python bench/diff_campaign.py --minutes 5 --shape gwas
    python bench/diff_campaign.py --minutes 5 --hard --out /tmp/diff.jsonl

Needs the test-only module (``pip install . --config-settings=cmake.define.LOCUSFIT_TESTING=ON``).
Every differing row goes to ``--out`` (JSON lines: the draw's seed, shape and both rows), so a
case can be rebuilt with :func:`draw`. Exits 1 when a ``statistic``, ``estimates`` or
``refusal`` case was found (the other classes are the paths' known differences).
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import json
import os
import sys
import time
from typing import Any

import numpy as np

RTOL, ATOL = 1e-8, 1e-10
RUNAWAY_BETA, RUNAWAY_SE = 10.0, 1e3


def draw(seed: int, index: int, shape: str, hard: bool) -> dict[str, Any]:
    """The problem number ``index`` of a campaign with ``seed``."""
    rng = np.random.default_rng([seed, index])
    if shape == "gwas":
        n, p, width, m = 10_000, int(rng.choice([3, 6, 11, 21])), 1, 100
        freq = np.exp(rng.uniform(np.log(3e-4), np.log(0.5), m))
        missing = 0.01
        tested = [0]
    else:
        n = int(rng.choice([20, 60, 200, 800, 3000]))
        p, width = int(rng.integers(1, 14)), int(rng.integers(1, 4))
        m = int(rng.integers(1, 8)) * width
        freq = rng.choice([0.3, 0.05, 0.005], size=m)
        missing = float(rng.choice([0.0, 0.01, 0.1, 0.4]))
        q = width + p
        tested = sorted(rng.choice(q, size=int(rng.integers(1, q + 1)), replace=False).tolist())
    g = rng.binomial(2, freq, size=(n, m)).astype(float)
    if shape != "gwas" and rng.random() < 0.3:  # dosages
        g = np.clip(g + rng.normal(0.0, 0.2, g.shape), 0.0, 2.0)
    g[rng.random(g.shape) < missing] = np.nan

    scale = float(rng.choice([1.0, 1e-3, 1e3])) if hard else 1.0
    z = rng.normal(size=(n, p - 1)) * scale
    if hard and p > 2 and rng.random() < 0.5:
        z[:, 1] = 0.99 * z[:, 0] + 0.14 * z[:, 1]
    if p > 3 and rng.random() < 0.2:
        z[:, 2] = rng.integers(0, 2, n)
    c = np.column_stack([np.ones(n), z])

    z0 = z[:, 0] / scale if p > 1 else np.zeros(n)
    if shape == "gwas":
        prevalence = float(rng.choice([0.02, 0.1, 0.3, 0.5]))
        eta = np.log(prevalence / (1 - prevalence)) + 0.5 * z0 + 0.5 * np.nan_to_num(g[:, 0])
    else:
        effect = rng.normal(0.0, float(rng.choice([0.2, 1.0, 4.0])) if hard else 0.3)
        eta = effect * np.nan_to_num(g[:, 0]) + 0.5 * z0 + rng.normal(-1.0, 1.0)
    binary = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)
    if shape != "gwas" and rng.random() < 0.05:
        binary = np.clip(0.8 * binary + 0.1 * rng.random(n), 0.0, 1.0)
    if shape != "gwas" and rng.random() < 0.05:
        binary[rng.random(n) < 0.05] = np.nan
    quantitative = eta + rng.normal(size=n)
    if hard:  # phenotypes keep at least 4 significant digits of variation over their mean
        y_scale = float(rng.choice([1.0, 1e6, 1e-6]))
        y_shift = float(rng.choice([0.0, 1e4])) if y_scale >= 1.0 else 0.0
        quantitative = quantitative * y_scale + y_shift
    max_iter, tol = 25, 1e-10
    if shape != "gwas":
        max_iter = int(rng.choice([25, 25, 25, 4, 60]))
        tol = float(rng.choice([1e-10, 1e-10, 1e-6, 1e-13]))
    return {
        "genotypes": g,
        "covariates": c,
        "binary": binary,
        "quantitative": quantitative,
        "test_size": width,
        "tested": tested,
        "max_iter": max_iter,
        "tol": tol,
    }


def both_ways(module: Any, kind: str, case: dict[str, Any]) -> tuple[list[Any], list[Any]]:
    """The result matrices of the fast and the exact path (or the message of a refusal), and
    the ends of each path's logistic fits per row (None for the linear test)."""
    width = case["test_size"]
    rows = case["genotypes"].shape[1] // width
    results: list[Any] = []
    ends: list[Any] = []
    for exact in (False, True):
        res = np.full((rows, 2 * width + 2), np.nan)
        common = (case["genotypes"], case["covariates"])
        status = None
        try:
            if kind == "logistic_lrt":
                status = module.logistic_lrt_status(
                    *common, case["binary"], width, case["tested"], res,
                    case["max_iter"], case["tol"], exact,
                )  # fmt: skip
            else:
                module.linear_f_test(
                    *common, case["quantitative"], width, case["tested"], res, exact
                )
        except ValueError as err:
            results.append(str(err))
            ends.append(None)
            continue
        results.append(res)
        ends.append(status)
    return results, ends


def linear_oracle(case: dict[str, Any], row: int) -> tuple[float, np.ndarray]:
    """F and block coefficients of the linear test of block ``row`` by Householder QR (see
    ``exact-off``)."""
    width = case["test_size"]
    block = case["genotypes"][:, row * width : (row + 1) * width]
    x = np.column_stack([block, case["covariates"]])
    y = case["quantitative"]
    kept = ~np.isnan(x).any(axis=1) & np.isfinite(y)
    x, y = x[kept], y[kept]
    tested = case["tested"]
    order = [j for j in range(x.shape[1]) if j not in tested] + list(tested)
    q, r = np.linalg.qr(x[:, order])
    rotated = q.T @ y
    change = float(np.sum(rotated[x.shape[1] - len(tested) :] ** 2))
    residual = float(np.sum((y - q @ rotated) ** 2))
    beta = np.empty(x.shape[1])
    beta[order] = np.linalg.solve(r, rotated)
    f = (change / len(tested)) / (residual / (x.shape[0] - x.shape[1]))
    return f, beta[:width]


def linear_error(case: dict[str, Any], row: int, result: np.ndarray) -> float:
    """The largest relative error of a linear row's F and block coefficients against
    :func:`linear_oracle` (a coefficient's error relative to its size or its standard error,
    whichever is larger)."""
    width = case["test_size"]
    f, beta = linear_oracle(case, row)
    estimates, se = result[0 : 2 * width : 2], result[1 : 2 * width : 2]
    scale = np.maximum(np.abs(beta), se)
    return max(abs(result[-1] - f) / abs(f), float(np.max(np.abs(estimates - beta) / scale)))


def classify(
    kind: str,
    case: dict[str, Any],
    row: int,
    fast: np.ndarray,
    exact: np.ndarray,
    ends: list[Any],
) -> str:
    """The class of differing row ``row`` (see the module's docstring); ``ends`` holds each
    path's fit ends of the row."""
    width = case["test_size"]
    a, b = fast[-1], exact[-1]
    if kind == "logistic_lrt":
        if case["tol"] > 1e-10 or case["max_iter"] < 25:
            return "loose"
        if any(end is not None and "iteration_limit" in end[:2] for end in ends):
            return "runaway"
        for result in (fast, exact):
            beta, se = result[0 : 2 * width : 2], result[1 : 2 * width : 2]
            if np.any(np.abs(beta) > RUNAWAY_BETA) or np.any(np.abs(se) > RUNAWAY_SE):
                return "runaway"
        if np.isnan(a) != np.isnan(b):
            return "separation"
        if np.isnan(a) and np.isnan(b):
            return "no-statistic"
        # Each log-likelihood is at its optimum to within about tol, and each is a sum of n_obs
        # terms of magnitude below about n_obs in all (rounding: n_obs units of that sum).
        n_obs = fast[2 * width]
        if abs(a - b) <= 10 * case["tol"] + 4 * n_obs**2 * np.finfo(float).eps:
            return "tolerance"
    if kind == "linear_f_test" and np.isfinite(fast).all() and np.isfinite(exact).all():
        if linear_error(case, row, fast) <= RTOL:
            return "exact-off"
    if np.isnan(a) != np.isnan(b) or not np.isclose(a, b, rtol=RTOL, atol=ATOL, equal_nan=True):
        return "statistic"
    return "estimates"


@contextlib.contextmanager
def quiet_stdout() -> Any:
    """Send the module's separation lines (written to file descriptor 1) to /dev/null."""
    sys.stdout.flush()
    saved = os.dup(1)
    sink = os.open(os.devnull, os.O_WRONLY)
    os.dup2(sink, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(sink)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=5.0, help="how long to draw problems")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--shape", choices=("small", "gwas"), default="small")
    parser.add_argument("--hard", action="store_true", help="badly scaled problems too")
    parser.add_argument("--out", default="diff-campaign.jsonl", help="differing rows (JSON lines)")
    args = parser.parse_args()
    import _locusfit_internal as module

    stop = time.monotonic() + 60 * args.minutes
    counts: collections.Counter = collections.Counter()
    calls = rows = 0
    index = 0
    with open(args.out, "w") as log:
        while time.monotonic() < stop:
            case = draw(args.seed, index, args.shape, args.hard)
            for kind in ("logistic_lrt", "linear_f_test"):
                with quiet_stdout():
                    (fast, exact), ends = both_ways(module, kind, case)
                calls += 1
                if isinstance(fast, str) or isinstance(exact, str):
                    if fast != exact:  # refused on one path only, or for other reasons
                        counts[(kind, "refusal")] += 1
                        record = {
                            "seed": args.seed,
                            "index": index,
                            "shape": args.shape,
                            "hard": args.hard,
                            "routine": kind,
                            "class": "refusal",
                            "fast": str(fast),
                            "exact": str(exact),
                        }
                        log.write(json.dumps(record) + "\n")
                    continue
                rows += fast.shape[0]
                same = np.isclose(fast, exact, rtol=RTOL, atol=ATOL, equal_nan=True).all(axis=1)
                for r in np.flatnonzero(~same):
                    row_ends = [None if e is None else e[r] for e in ends]
                    label = classify(kind, case, int(r), fast[r], exact[r], row_ends)
                    counts[(kind, label)] += 1
                    record = {
                        "seed": args.seed,
                        "index": index,
                        "shape": args.shape,
                        "hard": args.hard,
                        "routine": kind,
                        "row": int(r),
                        "class": label,
                        "fast": fast[r].tolist(),
                        "exact": exact[r].tolist(),
                    }
                    log.write(json.dumps(record) + "\n")
            index += 1
    print(f"{index} problems, {calls} calls, {rows} rows; differing rows by class:")
    for (kind, label), count in sorted(counts.items()):
        print(f"  {kind:14s} {label:10s} {count}")
    print(f"rows written to {args.out}")
    expected = ("loose", "runaway", "separation", "no-statistic", "tolerance", "exact-off")
    return 1 if any(label not in expected for _, label in counts) else 0


if __name__ == "__main__":
    sys.exit(main())
