"""CPU per logistic variant, the scan engine against the module's call-per-chunk path.

Simulates n samples (intercept + 10 covariates, 1 % missing calls, a binary phenotype), then
scans the same variants with the engine and with every variant sent to the module (the path
before the engine), interleaved, and prints the CPU seconds per variant and per sample. With
``--score`` it also times the score screen (``test="score"``).

Usage: python bench/logistic_engine.py --samples 10000 200000 --variants 400 40
"""

from __future__ import annotations

import argparse
import os
import time
import warnings
from typing import Any

import locusscan
import numpy as np
from locusscan import _engine


def simulate(n: int, m: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    covariates = rng.normal(size=(n, 10))
    g = rng.binomial(2, rng.uniform(0.05, 0.5, m), size=(n, m)).astype(np.float64)
    g[rng.random(g.shape) < 0.01] = np.nan
    eta = covariates[:, :3].sum(axis=1) * 0.3 - 0.5
    y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(np.float64)
    return g, y, covariates


def cpu(run: Any) -> float:
    start = time.process_time()
    run()
    return time.process_time() - start


def measure(
    g: np.ndarray, y: np.ndarray, cov: np.ndarray, real_state: Any, repeats: int, score: bool
) -> dict[str, float]:
    """Least CPU seconds of each way of scanning, over interleaved repeats."""

    def engine() -> None:
        _engine.logistic_state = real_state
        locusscan.scan(g, y, cov, model="logistic")

    def module() -> None:
        _engine.logistic_state = lambda *a, **k: None
        try:
            locusscan.scan(g, y, cov, model="logistic")
        finally:
            _engine.logistic_state = real_state

    def screen() -> None:
        locusscan.scan(g, y, cov, model="logistic", logistic_test="score")

    runs = {"module": module, "engine": engine}
    if score:
        runs["score"] = screen
    best = {name: np.inf for name in runs}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(repeats):
            for name, run in runs.items():
                best[name] = min(best[name], cpu(run))
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--samples", type=int, nargs="+", default=[10_000, 200_000])
    parser.add_argument("--variants", type=int, nargs="+", default=[400, 40])
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--score", action="store_true")
    args = parser.parse_args()
    real_state = _engine.logistic_state
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    for n, m in zip(args.samples, args.variants):
        g, y, cov = simulate(n, m)
        best = measure(g, y, cov, real_state, args.repeats, args.score)
        for name, seconds in best.items():
            per = seconds / m
            print(
                f"n={n:>7} m={m:>4} {name:>6}: {seconds:7.2f} s CPU, {per * 1e3:8.2f} ms/variant, "
                f"{per / n * 1e9:6.1f} ns/sample/variant"
            )
        print(f"  ratio module/engine: {best['module'] / best['engine']:.2f}x")
        if "score" in best:
            print(f"  ratio module/score: {best['module'] / best['score']:.2f}x")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
