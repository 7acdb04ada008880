"""The linear engine's kernel alone: CPU ns per genotype from .bed codes and from float64 dosages.

Simulated hard calls (allele frequencies 0.05-0.5, 1% missing), an intercept and 10 covariates;
best of 3 calls of the kernel over all variants, the covariates' set-up excluded.

Usage::

    python bench/linear_kernel.py 10000 2000
    python bench/linear_kernel.py 200000 200
"""

from __future__ import annotations

import argparse
import time

import numpy as np
from locusscan import _engine
from locusscan.sources import CodeChunk


def best_of(call, repeats: int = 3) -> float:  # type: ignore[no-untyped-def]
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        call()
        best = min(best, time.process_time() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("samples", type=int)
    parser.add_argument("variants", type=int)
    args = parser.parse_args()
    n, m = args.samples, args.variants
    rng = np.random.default_rng(1)
    c = np.column_stack([np.ones(n), rng.standard_normal((n, 10))])
    y = c @ rng.standard_normal(11) + rng.standard_normal(n)
    g = rng.binomial(2, rng.uniform(0.05, 0.5, m), size=(n, m)).astype(float)
    g[rng.random((n, m)) < 0.01] = np.nan
    code = np.where(np.isnan(g), 1, np.select([g == 2, g == 1], [0, 2], 3)).astype(np.uint8)
    padded = np.zeros((m, -(-n // 4) * 4), dtype=np.uint8)
    padded[:, :n] = code.T
    packed = (padded.reshape(m, -1, 4) << np.array([0, 2, 4, 6], dtype=np.uint8)).sum(
        axis=2, dtype=np.uint8
    )
    chunk = CodeChunk(packed, np.arange(n, dtype=np.int64), np.array([2.0, np.nan, 1.0, 0.0]))
    state = _engine.linear_state(c, y[:, None])
    weights = np.ones((3, n))
    dense = np.asfortranarray(g)
    for name, call in (
        ("bed codes", lambda: _engine.linear_results_codes(state, chunk, None, weights)),
        ("float64", lambda: _engine.linear_results(state, dense)),
    ):
        seconds = best_of(call)
        print(f"{name:9s} n={n} m={m}: {seconds:.3f} s, {seconds / (n * m) * 1e9:.2f} ns/genotype")


if __name__ == "__main__":
    main()
