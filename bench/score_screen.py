"""The score screen over simulated GWAS: does it ever pass on a genome-wide hit, and its speed-up.

Each replicate simulates a case/control GWAS (intercept + 4 covariates, 1 % missing calls) with
null variants, common variants of strong effect and rare variants (a few carriers) of strong
effect, and scans it twice: every variant by the likelihood-ratio test, and with the score
screen. It counts the variants whose LRT p is below 5e-8 but whose score p (from the screen's own
statistic, before its carrier rule) lies above the threshold: the screen would have answered them
without the LRT were it not for the carrier rule. It must be none among the rows the screen
answers (``method = score``), which is checked too.

Usage: python bench/score_screen.py --samples 5000 --variants 2000 --replicates 5
"""

from __future__ import annotations

import argparse
import os
import time
import warnings

import locusscan
import numpy as np
from locusscan import _engine
from scipy import stats


def simulate(n: int, m: int, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    covariates = rng.normal(size=(n, 4))
    freq = rng.uniform(0.05, 0.5, m)
    rare = np.arange(m) % 50 == 1  # 2 % rare variants
    freq[rare] = rng.uniform(0.001, 0.01, rare.sum())
    g = rng.binomial(2, freq, size=(n, m)).astype(np.float64)
    effect = np.zeros(m)
    strong = np.arange(m) % 100 == 0  # 1 % common strong effects (odds ratio 1.2 to 2)
    effect[strong] = np.log(rng.uniform(1.2, 2.0, strong.sum()))
    rare_strong = rare & (np.arange(m) % 100 == 1)  # half the rare ones: odds ratio 3 to 10
    effect[rare_strong] = np.log(rng.uniform(3.0, 10.0, rare_strong.sum()))
    eta = g @ effect + covariates[:, :2].sum(axis=1) * 0.3
    eta -= np.mean(eta) + 1.0
    y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(np.float64)
    g[rng.random(g.shape) < 0.01] = np.nan
    return g, y, covariates


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--samples", type=int, default=5000)
    parser.add_argument("--variants", type=int, default=2000)
    parser.add_argument("--replicates", type=int, default=5)
    parser.add_argument("--screen-p", type=float, default=0.05)
    args = parser.parse_args()
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    cpu = {"lrt": 0.0, "score": 0.0}
    hits = missed_by_score = missed_by_screen = by_score = 0
    for seed in range(args.replicates):
        g, y, cov = simulate(args.samples, args.variants, seed)
        tables = {}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for test in ("lrt", "score"):
                start = time.process_time()
                tables[test] = locusscan.scan(
                    g, y, cov, model="logistic", logistic_test=test, screen_p=args.screen_p
                )
                cpu[test] += time.process_time() - start
        lrt, screened = tables["lrt"], tables["score"]
        design = np.column_stack([np.ones(len(y)), cov])
        state = _engine.logistic_state(design, y, 25, 1e-10)
        assert state is not None
        res, ok = _engine.logistic_results(state, g, score=True)
        score_p = np.where(ok, stats.chi2.sf(res[:, 3], 1), np.nan)
        hit = (lrt["p_value"] < 5e-8).to_numpy()
        hits += int(hit.sum())
        missed_by_score += int((hit & ~(score_p < args.screen_p)).sum())
        answered = (screened["method"] == "score").to_numpy()
        by_score += int(answered.sum())
        missed_by_screen += int((hit & answered).sum())
    total = args.replicates * args.variants
    print(
        f"{args.replicates} GWAS x {args.variants} variants x {args.samples} samples, "
        f"screen_p {args.screen_p}"
    )
    print(f"  variants with LRT p < 5e-8: {hits}")
    print(f"  of them with score p >= screen_p: {missed_by_score} (before the carrier rule)")
    print(f"  of them answered by the screen (method score): {missed_by_screen} (must be 0)")
    print(f"  rows answered by the screen: {by_score} of {total} ({by_score / total:.1%})")
    print(
        f"  CPU: LRT {cpu['lrt']:.2f} s, score screen {cpu['score']:.2f} s, "
        f"speed-up {cpu['lrt'] / cpu['score']:.2f}x"
    )
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
