"""Differential tests: the fast paths against the exact algorithms, through the test-only module.

``_locusfit_internal`` (built with ``LOCUSFIT_TESTING=ON``) runs the same sources as ``locusfit``
with an explicit choice of algorithm: ``exact=True`` forces the exact algorithms, ``exact=False``
is what the installed module does. Fast and exact agree within 1e-8 relative (1e-10 absolute near
zero) with identical counts; degenerate designs must take the exact path and give its NaN/inf
patterns exactly.
"""

from __future__ import annotations

import locusfit
import numpy as np
import pytest

internal = pytest.importorskip("_locusfit_internal")

RTOL, ATOL = 1e-8, 1e-10
MAX_ITER, TOL = 25, 1e-10


def make(n, p, m, *, missing=0.02, corr=0.0, scale=1.0, seed=0):
    """Genotypes with NaN, an intercept plus p - 1 covariates (correlated, rescaled), phenotypes."""
    rng = np.random.default_rng(seed)
    g = rng.binomial(2, rng.uniform(0.1, 0.5, m), size=(n, m)).astype(float)
    g[rng.random(g.shape) < missing] = np.nan
    z = rng.normal(size=(n, max(p - 1, 0)))
    if p > 2:
        z[:, 1:] = corr * z[:, :1] + np.sqrt(1 - corr**2) * z[:, 1:]
    c = np.column_stack([np.ones(n), z * np.geomspace(1.0, scale, max(p - 1, 1))[: p - 1]])
    eta = 0.3 * np.nan_to_num(g[:, 0]) + z[:, :2].sum(axis=1) * 0.2 - 0.3
    yq = eta + rng.normal(size=n)
    yb = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)
    return g, c, yq, yb


def both(routine, *args):
    """Results and routes of the automatic and the exact path."""
    out = []
    for exact in (False, True):
        res = np.full(args[-1], -7.0)
        routes = routine(
            *args[:-1], res, *([MAX_ITER, TOL] if routine is internal.logistic_lrt else []), exact
        )
        out.append((res, routes))
    return out


def assert_same(fast, exact, test_size):
    count = 2 * test_size
    np.testing.assert_array_equal(fast[:, count], exact[:, count])
    np.testing.assert_allclose(fast, exact, rtol=RTOL, atol=ATOL)


WELL_CONDITIONED = [
    # n, p, m, test_size, tested_cols, missing, corr, scale
    (400, 1, 6, 1, [0], 0.02, 0.0, 1.0),
    (400, 3, 8, 2, [0, 1], 0.05, 0.5, 1.0),
    (300, 6, 9, 3, [1], 0.10, 0.9, 10.0),
    (500, 11, 8, 4, [0, 2, 3], 0.01, 0.0, 100.0),
    (600, 20, 4, 1, [0], 0.0, 0.7, 1.0),
    (250, 8, 6, 2, [1], 0.40, 0.95, 1e-2),
]


@pytest.mark.parametrize("covariate_tested", [False, True])
@pytest.mark.parametrize(
    ("n", "p", "m", "ts", "tested", "missing", "corr", "scale"), WELL_CONDITIONED
)
def test_linear_fast_matches_exact(n, p, m, ts, tested, missing, corr, scale, covariate_tested):
    g, c, yq, _ = make(n, p, m, missing=missing, corr=corr, scale=scale, seed=n + p)
    # positions in the whole design; with a covariate coefficient tested the phenotype is not
    # residualised on the covariates
    cols = [*tested, ts + p - 1] if covariate_tested else tested
    (fast, routes), (exact, _) = both(
        internal.linear_f_test, g, c, yq, ts, cols, (m // ts, 2 * ts + 2)
    )
    assert routes == [1] * (m // ts)
    assert_same(fast, exact, ts)


@pytest.mark.parametrize(
    ("shift", "noise", "m", "ts"),
    [(0.0, 1.0, 19, 1), (1e3, 1.0, 17, 1), (0.0, 1e-4, 10, 2), (5.0, 0.0, 9, 1)],
)
def test_linear_fast_matches_exact_across_batches_and_fits(shift, noise, m, ts):
    """Several batches of tests; a phenotype with a large mean; a near-exact and an exact fit
    (rss from the residuals rather than from the sums)."""
    g, c, _, _ = make(300, 4, m, missing=0.05, seed=m)
    rng = np.random.default_rng(m)
    y = shift + c @ rng.normal(size=c.shape[1]) + noise * rng.normal(size=len(c))
    (fast, routes), (exact, _) = both(
        internal.linear_f_test, g, c, y, ts, [0], (m // ts, 2 * ts + 2)
    )
    assert routes == [1] * (m // ts)
    count = 2 * ts
    np.testing.assert_array_equal(fast[:, count], exact[:, count])
    if noise > 0:
        assert_same(fast, exact, ts)
    else:  # rss is rounding noise on both paths: compare the coefficients and counts only
        np.testing.assert_allclose(fast[:, 0:count:2], exact[:, 0:count:2], rtol=RTOL, atol=ATOL)


@pytest.mark.parametrize(
    ("n", "p", "m", "ts", "tested", "missing", "corr", "scale"), WELL_CONDITIONED
)
def test_logistic_lrt_fast_matches_exact(n, p, m, ts, tested, missing, corr, scale):
    g, c, _, yb = make(n, p, m, missing=missing, corr=corr, scale=scale, seed=n + p)
    (fast, routes), (exact, _) = both(
        internal.logistic_lrt, g, c, yb, ts, tested, (m // ts, 2 * ts + 2)
    )
    assert routes == [3] * (m // ts)
    assert_same(fast, exact, ts)


@pytest.mark.parametrize(
    ("max_iter", "tol"), [(3, 1e-10), (7, 1e-10), (25, 1e-3), (25, 0.0), (8, 1e-6), (40, 1e-14)]
)
def test_logistic_lrt_limits_and_tolerances(max_iter, tol):
    """Fits cut short by max_iter or stopped by a loose tol keep the numbers of the Newton updates
    (the exact path's); fits that converge agree with them whichever updates reached them."""
    g, c, _, yb = make(2003, 6, 5, missing=0.03, seed=9)
    out = []
    for exact in (False, True):
        res = np.full((5, 4), -7.0)
        routes = internal.logistic_lrt(g, c, yb, 1, [0], res, max_iter, tol, exact)
        out.append((res, routes))
    (fast, routes), (exact, _) = out
    assert routes == [3] * 5
    assert_same(fast, exact, 1)


def test_logistic_lrt_fractional_outcomes():
    """Outcomes strictly between 0 and 1 (e.g. expected dosages of a binary trait): each
    log-likelihood term has both parts, on both paths."""
    g, c, _, yb = make(1001, 4, 6, missing=0.02, seed=21)
    rng = np.random.default_rng(21)
    y = np.clip(0.8 * yb + 0.1 + rng.uniform(-0.05, 0.05, size=yb.size), 0.0, 1.0)
    (fast, routes), (exact, _) = both(internal.logistic_lrt, g, c, y, 1, [0], (6, 4))
    assert routes == [3] * 6
    assert_same(fast, exact, 1)


@pytest.mark.parametrize(
    ("max_iter", "tol", "start"),
    [
        (25, 1e-10, 0.0),
        (3, -1.0, 0.0),
        (1, 0.0, 0.1),
        (0, 1e-8, 0.2),
        (-2, 1e-8, 0.2),
        (25, 1e3, 0.0),
    ],
)
def test_logistic_reg_fast_matches_exact(max_iter, tol, start):
    _, c, _, yb = make(300, 5, 1, seed=3)
    results = []
    for exact in (False, True):
        beta, se = np.full(5, start), np.empty(5)
        loglik, used_fast = internal.logistic_reg(c, yb, beta, se, max_iter, tol, exact)
        results.append((loglik, beta, se, used_fast))
    (ll_f, beta_f, se_f, fast_used), (ll_e, beta_e, se_e, exact_fast) = results
    assert fast_used and not exact_fast
    np.testing.assert_allclose([ll_f, *beta_f, *se_f], [ll_e, *beta_e, *se_e], rtol=RTOL, atol=ATOL)


def _degenerate(case):
    g, c, yq, yb = make(200, 4, 4, seed=11)
    g, c, yq, yb = g.copy(), c.copy(), yq.copy(), yb.copy()
    if case == "zero column":
        g[:, 1] = 0.0
    elif case == "constant column":  # collinear with the intercept
        g[:, 1] = 1.0
    elif case == "nearly collinear":
        g[:, 1] = c[:, 1] * 1e-1 + 1e-7 * np.arange(200)
    elif case == "infinite dosage":
        g[5, 2] = np.inf
    elif case == "few rows":  # n_obs <= q for the linear test, < q for the logistic one
        g[5:, 3] = np.nan
    elif case == "all missing":
        g[:, 0] = np.nan
    elif case == "collinear covariates":
        c[:, 3] = 2.0 * c[:, 2]
    elif case == "wide covariate scales":
        c[:, 3] *= 1e9
    elif case == "nan phenotype":
        yq[7] = yb[7] = np.nan
    elif case == "inf covariate":
        c[9, 2] = np.inf
    return g, c, yq, yb


DEGENERATE = [
    "zero column",
    "constant column",
    "nearly collinear",
    "infinite dosage",
    "few rows",
    "all missing",
    "collinear covariates",
    "wide covariate scales",
    "nan phenotype",
    "inf covariate",
]
# Which tests of the four the degenerate case touches (the others stay on the fast path).
TOUCHED = {
    "zero column": [1],
    "constant column": [1],
    "nearly collinear": [1],
    "infinite dosage": [2],
    "few rows": [3],
    "all missing": [0],
}


@pytest.mark.parametrize("case", DEGENERATE)
def test_linear_degenerate_cases_take_the_exact_path(case):
    g, c, yq, _ = _degenerate(case)
    (fast, routes), (exact, _) = both(internal.linear_f_test, g, c, yq, 1, [0], (4, 4))
    touched = TOUCHED.get(case, [0, 1, 2, 3])
    for i, route in enumerate(routes):
        if i in touched:
            assert route in (0, -1), (i, routes)
            np.testing.assert_array_equal(fast[i], exact[i])  # NaN and inf exactly in place
        else:
            assert route == 1
            assert_same(fast[i : i + 1], exact[i : i + 1], 1)


@pytest.mark.parametrize("case", DEGENERATE)
def test_logistic_degenerate_cases_take_the_exact_path(case, capfd):
    g, c, _, yb = _degenerate(case)
    (fast, routes), (exact, _) = both(internal.logistic_lrt, g, c, yb, 1, [0], (4, 4))
    capfd.readouterr()
    touched = TOUCHED.get(case, [0, 1, 2, 3])
    for i, route in enumerate(routes):
        if i in touched:
            assert route <= 0, (i, routes)
            # Exact fits, but warm-started from the covariates-only fit, which took the fast
            # path: the same NaN/inf pattern, values equal to rounding.
            np.testing.assert_array_equal(np.isnan(fast[i]), np.isnan(exact[i]))
            np.testing.assert_allclose(fast[i], exact[i], rtol=RTOL, atol=ATOL)
        else:
            assert route == 3
            assert_same(fast[i : i + 1], exact[i : i + 1], 1)


def test_separation_warning_and_row_are_the_same_on_both_paths(capfd):
    g, c, _, yb = make(200, 3, 3, seed=5)
    g = g.copy()
    g[:, 1] = np.where(np.isnan(g[:, 1]), np.nan, yb * 2.0)  # separates the outcome
    lines = []
    results = []
    for exact in (False, True):
        res = np.empty((3, 4))
        routes = internal.logistic_lrt(g, c, yb, 1, [0], res, MAX_ITER, TOL, exact)
        lines.append(capfd.readouterr().out)
        results.append((res, routes))
    assert lines[0] == lines[1]
    assert lines[0].count("Warning: [locusfit.logistic_reg] A fraction of ") == 1
    (fast, routes), (exact, _) = results
    np.testing.assert_array_equal(np.isnan(fast), np.isnan(exact))
    assert np.isnan(fast[1, 3]) and fast[1, 0] == 0.0 and np.isnan(fast[1, 1])
    assert_same(fast[[0, 2]], exact[[0, 2]], 1)


@pytest.mark.parametrize(
    ("rows", "infinite_row"),
    [
        ([0, 15, 16, 255, 256, 259, 260, 262], None),  # group, chunk and tail boundaries
        ([3, 4, 17, 31, 32, 33], 261),  # an infinity in the rows after the last group of four
        ([], 7),
        (list(range(0, 263, 3)), None),  # a third of the rows dropped
    ],
)
def test_linear_missing_values_found_in_the_product_pass(rows, infinite_row):
    """Single-column blocks are screened by the cross-product pass: NaN at group, chunk and tail
    boundaries give the exact path's counts and numbers; an infinity sends its test to the exact
    path."""
    g, c, yq, _ = make(263, 5, 5, missing=0.0, seed=263)
    g = g.copy()
    g[rows, 2] = np.nan
    g[rows[::2], 4] = np.nan
    if infinite_row is not None:
        g[infinite_row, 3] = np.inf
    (fast, routes), (exact, _) = both(internal.linear_f_test, g, c, yq, 1, [0], (5, 4))
    assert routes == [1, 1, 1, 0 if infinite_row is not None else 1, 1]
    assert fast[2, 2] == 263 - len(rows)
    assert_same(fast, exact, 1)


@pytest.mark.parametrize(("start", "stop"), [(3, 20), (17, 18), (5, 40)])
def test_linear_result_does_not_depend_on_the_chunk(start, stop):
    """A block gives the same bits whatever the other blocks of its call and its place there."""
    g, c, yq, _ = make(1003, 6, 40, missing=0.02, seed=7)
    whole = np.empty((40, 4))
    internal.linear_f_test(g, c, yq, 1, [0], whole, False)
    part = np.empty((stop - start, 4))
    internal.linear_f_test(np.asfortranarray(g[:, start:stop]), c, yq, 1, [0], part, False)
    np.testing.assert_array_equal(part, whole[start:stop])


# ------------------------------------------------------------------- accuracy of the fast paths


def _tested_covariate_oracle(g, c, y, shift, tested):
    """Block coefficient, SE and F of [g, c] for y, by NumPy on y - shift (exact in floating point
    for y near shift; only the intercept absorbs the shift, and it is not tested)."""
    x = np.column_stack([g, c])
    beta, *_ = np.linalg.lstsq(x, y - shift, rcond=None)
    rss = np.sum((y - shift - x @ beta) ** 2)
    sigma2 = rss / (len(y) - x.shape[1])
    inv = np.linalg.inv(x.T @ x)
    b = beta[tested]
    f = b @ np.linalg.solve(inv[np.ix_(tested, tested)], b) / (len(tested) * sigma2)
    return np.array([beta[0], np.sqrt(inv[0, 0] * sigma2), len(y), f])


# At mean 1e10 the phenotype itself is stored to about 2e-6, which the nearly constant dosages
# amplify: the exact path is off by 5e-6 there.
@pytest.mark.parametrize(("mean", "rtol"), [(1e6, 1e-8), (1e10, 2e-5)])
def test_linear_tested_covariate_with_a_large_phenotype_mean(mean, rtol):
    """tested_cols naming a covariate: the fast path residualises the phenotype anyway and adds
    the covariates' share back to the tested coefficient (unresidualised sums lost 1.35e-5 of the
    block coefficient at mean 1e6 and half of it at 1e10)."""
    rng = np.random.default_rng(0)
    n = 500
    c = np.column_stack([np.ones(n), rng.normal(size=(n, 3))])
    g = 1.0 + 0.003 * rng.binomial(2, 0.3, size=(n, 4)).astype(float)
    y = mean + c[:, 1:] @ [0.5, -0.2, 0.1] + 100.0 * (g[:, 0] - 1.0) + rng.normal(size=n)
    res = np.empty((4, 4))
    routes = internal.linear_f_test(g, c, y, 1, [0, 4], res, False)
    assert routes == [1] * 4
    for i in range(4):
        expected = _tested_covariate_oracle(g[:, i], c, y, mean, [0, 4])
        np.testing.assert_allclose(res[i], expected, rtol=rtol)


def test_linear_sums_that_overflow_go_to_the_exact_path():
    """A finite phenotype near the largest doubles overflows C^T y: the exact path answers (it
    gives finite coefficients where the sums gave NaN)."""
    rng = np.random.default_rng(0)
    n = 200
    c = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    g = rng.binomial(2, 0.3, size=(n, 3)).astype(float)
    y = 1.5e306 * (1.0 + 0.1 * rng.normal(size=n))
    (fast, routes), (exact, _) = both(internal.linear_f_test, g, c, y, 1, [0], (3, 4))
    assert routes == [0, 0, 0]
    assert np.isfinite(fast[:, 0]).all()
    np.testing.assert_array_equal(fast, exact)


def test_linear_without_covariates_and_many_rows_dropped():
    """No covariate column and more than a quarter of the rows dropped: the covariates' part of
    the Gram matrix is empty and is not summed (a product over an n x 0 matrix reads through a
    null pointer, which the sanitizer build reports)."""
    g, _, yq, _ = make(200, 1, 3, missing=0.0, seed=3)
    g = g.copy()
    g[:100, 1] = np.nan
    (fast, routes), (exact, _) = both(
        internal.linear_f_test, g, np.empty((200, 0)), yq, 1, [0], (3, 4)
    )
    assert routes == [1, 1, 1]
    assert fast[1, 2] == 100
    assert_same(fast, exact, 1)


def test_logistic_square_designs_take_the_exact_path(capfd):
    """As many kept rows as coefficients: no fast fit (the fast paths need more rows than
    columns), in logistic_lrt and in logistic_reg."""
    g, c, _, yb = make(120, 2, 2, missing=0.0, seed=11)
    g = g.copy()
    g[3:, 1] = np.nan  # block 1 keeps 3 rows = q
    (fast, routes), (exact, _) = both(internal.logistic_lrt, g, c, yb, 1, [0], (2, 4))
    assert routes[0] == 3 and routes[1] == 0
    np.testing.assert_array_equal(fast[1], exact[1])
    for exact_path in (False, True):
        beta, se = np.zeros(2), np.zeros(2)
        _, used_fast = internal.logistic_reg(c[:2], yb[:2], beta, se, MAX_ITER, TOL, exact_path)
        assert not used_fast
    capfd.readouterr()


@pytest.mark.parametrize("test_size", [1, 4])
@pytest.mark.parametrize("missing", [0.05, 0.35])
@pytest.mark.parametrize(
    ("target", "value"),
    [("phenotype", 1e14), ("phenotype", 1e16), ("covariate", 1e8), ("covariate", 1e9)],
)
def test_linear_rows_do_not_depend_on_values_at_dropped_samples(test_size, missing, target, value):
    # A row's numbers depend on the samples it keeps only: a phenotype or covariate far out at a
    # sample every block drops leaves every row as the exact path gives it without that value.
    g, c, yq, _ = make(120, 3, 4 * test_size, missing=missing, seed=5)
    dropped = 7
    g[dropped, :] = np.nan
    width = 2 * test_size + 2
    reference = np.empty((g.shape[1] // test_size, width))
    internal.linear_f_test(g, c, yq, test_size, [0], reference, True)
    changed_c, changed_y = c.copy(), yq.copy()
    if target == "phenotype":
        changed_y[dropped] = value
    else:
        changed_c[dropped, 1] = value
    res = np.empty_like(reference)
    locusfit.linear_f_test(g, changed_c, changed_y, test_size, [0], res)
    np.testing.assert_allclose(res, reference, rtol=1e-9, atol=0)
