"""Cost of a Firth row (``locusscan._kernels.firth_lrt``) against an ordinary likelihood-ratio row.

Data (fixed seed): the standard set's shape, n = 10,000 samples, an intercept plus 10 normal
covariates (p = 11), a binary phenotype with about 30% cases, 1% missing calls. Two kinds of
variants: rare ones carried by 3 to 11 cases and no control (separated: the rows the scan's
fallback sends to Firth) and ordinary ones (allele frequency 0.05-0.5). Timed, in interleaved
repeats (median reported), per row:

- ``firth_lrt`` on the separated variants and on the ordinary ones (what ``firth="always"``
  costs), with locusscan's defaults (``max_iter`` 25, raised to 250 for Firth; ``tol`` 1e-10);
- ``locusfit.logistic_lrt`` on the ordinary variants, in one call per chunk, as the scan calls it.

Both the wall time and the process CPU time are reported: on a shared machine the CPU time is the
steadier figure.

Usage::

    python bench/bench_firth.py                      # 40 variants of each kind, 3 repeats
    python bench/bench_firth.py --variants 100 --repeats 5
"""

from __future__ import annotations

import argparse
import statistics
import time

import locusfit
import numpy as np
from locusscan import DEFAULT_MAX_ITER, DEFAULT_TOL, _kernels
from locusscan._firth import FIRTH_MIN_ITER

N, N_COVARIATES, NAN_RATE, SEED = 10_000, 10, 0.01, 20240531


def make_data(n: int, m: int, seed: int = SEED) -> dict[str, np.ndarray]:
    """Covariates (n x 11), a binary phenotype, m separated rare variants and m ordinary ones."""
    rng = np.random.default_rng(seed)
    covariates = np.column_stack([np.ones(n), rng.normal(size=(n, N_COVARIATES))])
    eta = covariates[:, 1:] @ rng.normal(scale=0.2, size=N_COVARIATES) - 0.9
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(np.float64)
    cases = np.flatnonzero(y == 1)
    rare = np.zeros((n, m))
    for j in range(m):
        rare[rng.choice(cases, rng.integers(3, 12), replace=False), j] = 1.0
    ordinary = rng.binomial(2, rng.uniform(0.05, 0.5, size=m), size=(n, m)).astype(np.float64)
    for g in (rare, ordinary):
        g[rng.random(g.shape) < NAN_RATE] = np.nan
    return {
        "covariates": covariates,
        "y": y,
        "rare": np.asfortranarray(rare),
        "ordinary": np.asfortranarray(ordinary),
    }


def timed(fn) -> tuple[float, float]:
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--variants", type=int, default=40, help="variants of each kind")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    m = args.variants
    data = make_data(N, m)
    cov, y = data["covariates"], data["y"]
    firth_iter = max(DEFAULT_MAX_ITER, FIRTH_MIN_ITER)

    def firth(kind: str) -> np.ndarray:
        res = np.empty((m, 4))
        status = _kernels.firth_lrt(
            data[kind], cov, y, 1, [0], list(range(m)), res, firth_iter, DEFAULT_TOL
        )
        if (status != 0).any():
            raise RuntimeError(f"Firth fits did not converge: {np.bincount(status)}")
        return res

    def lrt() -> np.ndarray:
        res = np.empty((m, 4))
        locusfit.logistic_lrt(data["ordinary"], cov, y, 1, [0], res, DEFAULT_MAX_ITER, DEFAULT_TOL)
        return res

    runs = {
        "firth, separated rare variants": lambda: firth("rare"),
        "firth, ordinary variants": lambda: firth("ordinary"),
        "logistic_lrt, ordinary variants": lrt,
    }
    times: dict[str, list[tuple[float, float]]] = {name: [] for name in runs}
    for _ in range(args.repeats):
        for name, fn in runs.items():
            times[name].append(timed(fn))
    print(
        f"n = {N}, intercept + {N_COVARIATES} covariates, {m} variants per kind, "
        f"{args.repeats} repeats (median), {np.mean(y):.0%} cases"
    )
    base = statistics.median(t[1] for t in times["logistic_lrt, ordinary variants"])
    for name, values in times.items():
        wall = statistics.median(t[0] for t in values) / m * 1e6
        cpu = statistics.median(t[1] for t in values) / m * 1e6
        ratio = statistics.median(t[1] for t in values) / base
        print(f"  {name:<34} {wall:9.0f} us/row wall {cpu:9.0f} us/row CPU  ({ratio:.1f}x LRT)")


if __name__ == "__main__":
    main()
