"""Fit one logistic regression with locusfit and compare it with the simulated truth.

Run with ``python examples/quickstart.py`` after ``pip install .``.
"""

import locusfit
import numpy as np


def main() -> None:
    rng = np.random.default_rng(2024)
    n = 5_000
    true_beta = np.array([-0.5, 0.8, -0.3])
    X = np.column_stack([np.ones(n), rng.normal(size=n), rng.binomial(2, 0.3, size=n)])
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-X @ true_beta))).astype(float)

    beta = np.zeros(3)  # starting values, overwritten with the estimates
    se = np.zeros(3)
    loglik = locusfit.logistic_reg(X, y, beta, se, 25, 1e-10)

    print(f"logistic regression on {n} observations, log-likelihood {loglik:.4f}")
    print(f"{'term':<10}{'true':>8}{'estimate':>12}{'std.err':>10}")
    for name, truth, b, s in zip(["intercept", "x", "dosage"], true_beta, beta, se):
        print(f"{name:<10}{truth:>8.3f}{b:>12.4f}{s:>10.4f}")


if __name__ == "__main__":
    main()
