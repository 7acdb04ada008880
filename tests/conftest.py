"""Small shared fixtures: a simulated cohort and a file-like genotype source."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pytest


@dataclass(frozen=True)
class Cohort:
    """A small simulated data set (arrays are read-only so tests cannot spoil each other)."""

    genotypes: np.ndarray  # samples x variants dosages, ~4% NaN
    covariates: np.ndarray  # samples x 2
    quantitative: np.ndarray  # linear phenotype, with a real effect of variant 0
    binary: np.ndarray  # 0/1 phenotype, with a real effect of variant 0


def _frozen(a: np.ndarray) -> np.ndarray:
    a.setflags(write=False)
    return a


@pytest.fixture(scope="session")
def cohort() -> Cohort:
    rng = np.random.default_rng(20240601)
    n, m = 240, 10
    freq = rng.uniform(0.1, 0.5, size=m)
    g = rng.binomial(2, freq, size=(n, m)).astype(np.float64)
    covariates = rng.normal(size=(n, 2))
    g_full = g.copy()
    g[rng.random(g.shape) < 0.04] = np.nan
    eta = 0.4 * g_full[:, 0] + covariates @ np.array([0.3, -0.2])
    quantitative = eta + rng.normal(size=n)
    binary = (rng.random(n) < 1.0 / (1.0 + np.exp(-(eta - 0.5)))).astype(np.float64)
    return Cohort(_frozen(g), _frozen(covariates), _frozen(quantitative), _frozen(binary))


class RecordingSource:
    """A picklable GenotypeSource that, like a file reader, only hands out variant ranges.

    ``reads`` records the ranges asked for in this process.
    """

    def __init__(self, genotypes: np.ndarray) -> None:
        self._genotypes = np.array(genotypes)
        self.variant_ids = [f"rs{i}" for i in range(self._genotypes.shape[1])]
        self.reads: list[tuple[int, int]] = []

    @property
    def shape(self) -> tuple[int, int]:
        return self._genotypes.shape

    def read(self, start: int, stop: int) -> np.ndarray:
        self.reads.append((start, stop))
        return self._genotypes[:, start:stop].astype(np.float64)
