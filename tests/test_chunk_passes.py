"""The compiled per-variant passes of a logistic chunk against NumPy written from their rules.

A minor-allele carrier lies at least 0.5 from the major homozygote (0 when the mean dosage over
the kept calls is at most 1, else 2). A column separates the outcome when its kept rows above its
smallest value, or below its largest, are all cases or all controls; a block's kept rows have no
NaN in any of its columns, and without a constant column only a side whose edge is 0 counts.
"""

from __future__ import annotations

import numpy as np
import pytest
from locusscan import _kernels


def _carriers_oracle(g: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    cases, controls = [], []
    for column in g.T:
        kept = column[~np.isnan(column)]
        case = (y == 1)[~np.isnan(column)]
        major = 0.0 if kept.sum() <= kept.size else 2.0
        carrier = np.abs(kept - major) >= 0.5
        cases.append(int(np.sum(carrier & case)))
        controls.append(int(np.sum(carrier & ~case)))
    return np.array(cases), np.array(controls)


def _separated_oracle(g: np.ndarray, y: np.ndarray, size: int, has_constant: bool) -> np.ndarray:
    flags = []
    for b in range(g.shape[1] // size):
        block = g[:, b * size : (b + 1) * size]
        kept = ~np.isnan(block).any(axis=1)
        separated = False
        for column in block[kept].T:
            case = y[kept] == 1
            if column.size == 0:
                continue
            for edge, beyond in (
                (column.min(), column > column.min()),
                (column.max(), column < column.max()),
            ):
                count = int(beyond.sum())
                n_cases = int((beyond & case).sum())
                if count and n_cases in (0, count) and (has_constant or edge == 0):
                    separated = True
        flags.append(separated)
    return np.array(flags, dtype=bool)


def _chunk(seed: int, n: int, m: int) -> tuple[np.ndarray, np.ndarray]:
    """Common, rare, separated, fractional, constant and all-missing columns, NaN calls."""
    rng = np.random.default_rng(seed)
    y = (rng.random(n) < 0.4).astype(float)
    g = rng.binomial(2, rng.uniform(0.005, 0.95, m), size=(n, m)).astype(float)
    cases = np.flatnonzero(y == 1)
    kinds = rng.integers(0, 7, m)
    for j, kind in enumerate(kinds):
        if kind == 1:  # carried by cases only (a separating rare variant)
            g[:, j] = 0.0
            g[rng.choice(cases, min(3, cases.size), replace=False), j] = rng.choice([1.0, 2.0])
        elif kind == 2:  # dosages
            g[:, j] = np.round(rng.uniform(0, 2, n) * 8) / 8
        elif kind == 3:  # rare from the other end
            g[:, j] = 2.0
            g[rng.choice(n, 2, replace=False), j] = 1.0
        elif kind == 4:
            g[:, j] = rng.choice([0.0, 1.0])
        elif kind == 5:
            g[:, j] = np.nan
    g[rng.random((n, m)) < 0.05] = np.nan
    return g, y


def _unaligned(a: np.ndarray) -> np.ndarray:
    """A copy of a whose first value is not aligned for a double (as pickled buffers may be)."""
    raw = np.zeros(a.size * 8 + 1, dtype=np.uint8)
    out = raw[1:].view(np.float64).reshape(a.shape)
    out[...] = a
    return out


def _layouts(g: np.ndarray) -> list[np.ndarray]:
    unaligned = _unaligned(g)
    wide = np.zeros((g.shape[0], 2 * g.shape[1]))
    wide[:, ::2] = g
    return [np.ascontiguousarray(g), np.asfortranarray(g), wide[:, ::2], g[::-1][::-1], unaligned]


@pytest.mark.parametrize(("seed", "n", "m"), [(1, 300, 60), (2, 40, 24), (3, 1, 6), (4, 0, 6)])
def test_passes_match_numpy_in_every_layout(seed, n, m):
    g, y = _chunk(seed, n, m)
    cases, controls = _carriers_oracle(g, y)
    for layout, outcome in zip(_layouts(g), [y, y, y, y, _unaligned(y)]):
        got_cases, got_controls = _kernels.minor_carriers(layout, outcome)
        np.testing.assert_array_equal(got_cases, cases)
        np.testing.assert_array_equal(got_controls, controls)
        for size in (1, 2, 3):
            for has_constant in (True, False):
                np.testing.assert_array_equal(
                    _kernels.separated_blocks(layout, outcome, size, has_constant),
                    _separated_oracle(g, y, size, has_constant),
                )


def test_passes_take_infinities_and_signed_zeros_as_values():
    y = np.array([1.0, 0.0, 1.0, 0.0, 1.0])
    g = np.array(
        [
            [np.inf, 0.0, -0.0],
            [0.0, -np.inf, 1.0],
            [0.0, 0.0, 0.0],
            [np.nan, 0.0, -0.0],
            [1.0, 0.0, 2.0],
        ]
    )
    for got, want in zip(_kernels.minor_carriers(g, y), _carriers_oracle(g, y)):
        np.testing.assert_array_equal(got, want)
    for has_constant in (True, False):
        np.testing.assert_array_equal(
            _kernels.separated_blocks(g, y, 1, has_constant),
            _separated_oracle(g, y, 1, has_constant),
        )
        np.testing.assert_array_equal(
            _kernels.separated_blocks(np.asfortranarray(g[:, 2:]), y, 1, has_constant),
            _separated_oracle(g[:, 2:], y, 1, has_constant),
        )


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda: _kernels.minor_carriers(np.zeros((3, 2)), np.zeros(2)), "g must be 2-D"),
        (lambda: _kernels.separated_blocks(np.zeros((3, 4)), np.zeros(3), 3, True), "divide"),
        (lambda: _kernels.separated_blocks(np.zeros((3, 4)), np.zeros(3), 0, True), "positive"),
    ],
)
def test_bad_shapes_are_refused(call, match):
    with pytest.raises(ValueError, match=match):
        call()
