"""Many quantitative traits in one scan against the same traits scanned one by one.

    python bench/traits.py --traits 1000 --samples 10000 --variants 10000 --separate 10

Simulates hard calls (1% missing), covariates and traits with a few missingness patterns, times
one ``scan`` of every trait (a DataFrame of phenotypes) and ``--separate`` single-trait scans,
checks that those traits' rows are bit for bit equal in both, and prints the cost of the joint
scan against the separate scans extrapolated to every trait. Process-wide, one worker.
"""

from __future__ import annotations

import argparse
import os
import time
import warnings

import locusscan
import numpy as np
import pandas as pd


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--traits", type=int, default=1000)
    parser.add_argument("--samples", type=int, default=10_000)
    parser.add_argument("--variants", type=int, default=10_000)
    parser.add_argument("--separate", type=int, default=10, help="traits scanned one by one")
    parser.add_argument("--patterns", type=int, default=4, help="missingness patterns")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    n, m, t = args.samples, args.variants, args.traits
    g = rng.binomial(2, rng.uniform(0.02, 0.5, m), size=(n, m)).astype(np.float64)
    g[rng.random(g.shape) < 0.01] = np.nan
    covariates = rng.normal(size=(n, 10))
    y = rng.normal(size=(n, t)) + covariates[:, :1]
    # Traits share one of a few missingness patterns (e.g. assay batches).
    patterns = rng.random((args.patterns, n)) < 0.05
    for k in range(t):
        y[patterns[k % args.patterns], k] = np.nan
    traits = pd.DataFrame(y, columns=[f"trait{k}" for k in range(t)])
    warnings.simplefilter("ignore", locusscan.ScanWarning)
    print(f"load average {os.getloadavg()[0]:.2f}; {t} traits x {n} samples x {m} variants")

    t0 = time.perf_counter()
    joint = locusscan.scan(g, traits, covariates, workers=1)
    joint_s = time.perf_counter() - t0
    print(f"one scan of {t} traits: {joint_s:.2f} s")

    separate_s = 0.0
    for k in range(args.separate):
        name = f"trait{k * (t // args.separate)}"
        t0 = time.perf_counter()
        alone = locusscan.scan(g, traits[name].to_numpy(), covariates, workers=1)
        separate_s += time.perf_counter() - t0
        part = joint[joint["phenotype"] == name].drop(columns="phenotype").reset_index(drop=True)
        pd.testing.assert_frame_equal(part, alone, check_exact=True)
    per_trait = separate_s / args.separate
    print(
        f"separate scans: {per_trait:.3f} s per trait (bit for bit equal to the joint rows); "
        f"{t} of them: {per_trait * t:.1f} s; joint / separate = {joint_s / (per_trait * t):.4f}"
    )


if __name__ == "__main__":
    main()
