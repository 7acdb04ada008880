"""CPU per sweep of the logistic engine's likelihood-ratio kernel, by sample count and group size.

Simulates n samples (intercept + 10 covariates, 1 % missing calls, a binary phenotype) and m
variants, prepares the phenotype's shared fit once, then times the compiled kernel alone
(``_kernels.logistic_scan``) over the same variants with several group sizes (variants tested
together, each block of the design read once for all of them), interleaved. Prints CPU ns per
variant per sample, sweeps over the rows per variant, and ns per sample per sweep; the rows of
every group size are checked bit-identical to group size 1.

Usage: python bench/logistic_sweeps.py --samples 10000 200000 --variants 200 24 --groups 1 4 8
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
from locusscan import _engine


def simulate(n: int, m: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    covariates = np.column_stack([np.ones(n), rng.normal(size=(n, 10))])
    g = rng.binomial(2, rng.uniform(0.05, 0.5, m), size=(n, m)).astype(np.float64)
    g[rng.random(g.shape) < 0.01] = np.nan
    eta = covariates[:, 1:4].sum(axis=1) * 0.3 - 0.5
    y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(np.float64)
    return np.asfortranarray(g), y, covariates


def run(state: _engine.LogisticState, g: np.ndarray, group: int) -> tuple[float, int, np.ndarray]:
    m = g.shape[1]
    res = np.full((m, 4), np.nan)
    answered = np.zeros(m, dtype=np.uint8)
    start = time.process_time()
    sweeps = _engine.logistic_kernel(state, g, res, answered, group=group)
    return time.process_time() - start, sweeps, np.where(answered[:, None] == 1, res, np.nan)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--samples", type=int, nargs="+", default=[10_000, 200_000])
    parser.add_argument("--variants", type=int, nargs="+", default=[200, 24])
    parser.add_argument("--groups", type=int, nargs="+", default=[1, 2, 4, 8, 16])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    for n, m in zip(args.samples, args.variants):
        g, y, cov = simulate(n, m)
        state = _engine.logistic_state(cov, y, 25, 1e-8)
        assert state is not None
        best = {k: np.inf for k in args.groups}
        sweeps = {}
        rows = {}
        for _ in range(args.repeats):
            for k in args.groups:
                seconds, sweeps[k], rows[k] = run(state, g, k)
                best[k] = min(best[k], seconds)
        base = rows[args.groups[0]]
        for k in args.groups:
            same = np.array_equal(rows[k], base, equal_nan=True)
            per_sample = best[k] / m / n * 1e9
            per_sweep = best[k] / sweeps[k] / n * 1e9
            print(
                f"n={n:>7} m={m:>4} group={k:>2}: {best[k]:6.2f} s, {per_sample:6.1f} ns/sample/"
                f"variant, {sweeps[k] / m:4.2f} sweeps/variant, {per_sweep:5.1f} ns/sample/sweep, "
                f"rows {'identical' if same else 'DIFFER'}"
            )
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
