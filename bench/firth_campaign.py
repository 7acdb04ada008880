"""Firth campaign: simulated rare-variant sets scanned by ``locusscan.scan``, every Firth row held
to a NumPy penalized-likelihood oracle (``tests/firth_oracle.py``, written from the mathematics).

Each set draws n samples (1,000-4,000), 2-10 normal or binary covariates plus the intercept, a
case fraction from 2% to 50%, and variants with 1-20 carriers at a minor-allele frequency between
0.01% and 1%: carriers drawn from cases and controls with a random odds ratio, some all among
cases or all among controls, a few homozygous, 0.5% missing calls. The scan runs with the default
Firth fallback (and, with ``--always``, ``firth="always"``). Counted:

- Firth rows, and ``FIRTH_FAILED`` rows where the oracle converges (should be 0);
- the largest relative difference of a Firth row's beta, standard error and p-value from the
  oracle's (should be below 1e-6);
- rows with an errcode other than "." that still carry a beta, standard error, statistic or
  p-value (should be 0).

Usage::

    python bench/firth_campaign.py                 # 40 sets of 20 variants
    python bench/firth_campaign.py --sets 200 --seed 7 --always
"""

from __future__ import annotations

import argparse
import sys
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import locusscan
from firth_oracle import OracleFailed, lrt_row
from scipy import stats

VOIDED = ("beta", "standard_error", "statistic", "p_value", "neg_log_10_p_value")


def simulate_set(rng: np.random.Generator, m: int) -> dict[str, np.ndarray]:
    """One rare-variant set: genotypes (n x m), covariates (no intercept) and a 0/1 outcome."""
    n = int(rng.choice([1000, 2000, 4000]))
    p = int(rng.integers(2, 11))
    cov = rng.normal(size=(n, p))
    binary = rng.random(p) < 0.3
    cov[:, binary] = (cov[:, binary] > 0).astype(float)
    case_fraction = float(rng.choice([0.02, 0.05, 0.1, 0.25, 0.5]))
    eta = np.log(case_fraction / (1 - case_fraction)) + cov @ rng.normal(scale=0.3, size=p)
    y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)
    cases, controls = np.flatnonzero(y == 1), np.flatnonzero(y == 0)
    low, high = max(1, int(np.ceil(2 * n * 1e-4))), min(20, int(2 * n * 1e-2))
    g = np.zeros((n, m))
    for j in range(m):
        k = int(rng.integers(low, high + 1))
        kind = rng.random()
        if kind < 0.2:
            pool = cases if cases.size >= k else np.arange(n)
        elif kind < 0.3:
            pool = controls
        else:
            log_or = rng.uniform(-2.0, 4.0)
            weight = np.where(y == 1, np.exp(log_or), 1.0)
            pool = rng.choice(n, size=min(n, 5 * k), replace=False, p=weight / weight.sum())
        carriers = rng.choice(pool, size=k, replace=False)
        g[carriers, j] = np.where(rng.random(k) < 0.1, 2.0, 1.0)
    g[rng.random(g.shape) < 0.005] = np.nan
    return {"g": g, "cov": cov, "y": y}


def oracle(g: np.ndarray, cov: np.ndarray, y: np.ndarray, j: int):
    kept = ~np.isnan(g[:, j])
    x = np.column_stack([g[kept, j], np.ones(kept.sum()), cov[kept]])
    beta, se, half = lrt_row(x, y[kept], [0], 1)
    return beta[0], se[0], stats.chi2.sf(2 * half, 1)


def rel(a: float, b: float) -> float:
    return abs(a - b) / max(abs(b), 1e-300)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", type=int, default=40)
    parser.add_argument("--variants", type=int, default=20, help="variants per set")
    parser.add_argument("--seed", type=int, default=20261216)
    parser.add_argument("--always", action="store_true", help='also scan with firth="always"')
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    modes = ("fallback", "always") if args.always else ("fallback",)
    tally = {
        "rows": 0,
        "firth_rows": 0,
        "firth_failed": 0,
        "firth_failed_oracle_ok": 0,
        "oracle_failed": 0,
        "voided_with_numbers": 0,
    }
    worst = {"beta": 0.0, "standard_error": 0.0, "p_value": 0.0}
    errcodes: dict[str, int] = {}
    scan_seconds = 0.0
    for _ in range(args.sets):
        data = simulate_set(rng, args.variants)
        for mode in modes:
            start = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                table = locusscan.scan(
                    data["g"], data["y"], data["cov"], model="logistic", firth=mode
                )
            scan_seconds += time.perf_counter() - start
            tally["rows"] += len(table)
            for code, count in table["errcode"].value_counts().items():
                errcodes[code] = errcodes.get(code, 0) + int(count)
            bad = table["errcode"] != "."
            tally["voided_with_numbers"] += int(
                table.loc[bad, list(VOIDED)].notna().any(axis=1).sum()
            )
            for j in np.flatnonzero(table["method"] == "firth"):
                tally["firth_rows"] += 1
                try:
                    expected = oracle(data["g"], data["cov"], data["y"], int(j))
                except OracleFailed:
                    tally["oracle_failed"] += 1
                    continue
                row = table.iloc[j]
                if row["errcode"] == "FIRTH_FAILED":
                    tally["firth_failed"] += 1
                    tally["firth_failed_oracle_ok"] += 1
                    continue
                for name, want in zip(("beta", "standard_error", "p_value"), expected):
                    worst[name] = max(worst[name], rel(float(row[name]), float(want)))
    print(
        f"{args.sets} sets x {args.variants} variants, modes {', '.join(modes)}, seed {args.seed}"
    )
    for name, value in tally.items():
        print(f"  {name:<24} {value}")
    print(
        "  errcodes                 " + ", ".join(f"{k} {v}" for k, v in sorted(errcodes.items()))
    )
    for name, value in worst.items():
        print(f"  max relative difference of {name:<15} {value:.2e}")
    print(f"  scan time {scan_seconds:.1f} s")


if __name__ == "__main__":
    main()
