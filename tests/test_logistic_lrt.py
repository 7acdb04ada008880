"""logistic_lrt: per-block logistic likelihood-ratio tests, checked against statsmodels Logit."""

from pathlib import Path

import locusfit
import numpy as np
import pytest
import statsmodels.api as sm

TAG = "[locusfit.logistic_lrt] "
SHAPE_MESSAGE = "[locusfit.logistic_lrt] res should be a matrix of size (n_test, test_size * 2 + 2)"
MAX_ITER, TOL = 60, 1e-14


def make_data(seed, n=300, m=6, nan_rate=0.05):
    """Intercept plus one normal covariate; 0/1/2 genotypes with scattered NaN."""
    rng = np.random.default_rng(seed)
    covariates = np.column_stack([np.ones(n), rng.normal(size=n)])
    genotypes = rng.binomial(2, 0.3, size=(n, m)).astype(float)
    eta = -0.3 + 0.5 * covariates[:, 1] + 0.4 * genotypes[:, 0] - 0.3 * genotypes[:, -1]
    phenotype = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    genotypes[rng.random((n, m)) < nan_rate] = np.nan
    return genotypes, covariates, phenotype


def logit(y, x):
    return sm.Logit(y, x).fit(method="newton", tol=1e-12, maxiter=100, disp=0)


def oracle_row(genotypes, covariates, phenotype, test_size, tested_cols, i):
    """The expected row of test i, from statsmodels fits on the block's kept rows."""
    block = genotypes[:, i * test_size : (i + 1) * test_size]
    kept = ~np.isnan(block).any(axis=1)
    x = np.column_stack([block, covariates])[kept]
    y = phenotype[kept]
    null_cols = [j for j in range(x.shape[1]) if j >= test_size or j not in tested_cols]
    full = logit(y, x)
    null = logit(y, x[:, null_cols])
    row = np.empty(2 * test_size + 2)
    row[0 : 2 * test_size : 2] = full.params[:test_size]
    row[1 : 2 * test_size : 2] = full.bse[:test_size]
    row[2 * test_size] = kept.sum()
    row[2 * test_size + 1] = full.llf - null.llf
    return row


def assert_row_matches(got, expected, test_size):
    k = 2 * test_size
    np.testing.assert_allclose(got[:k], expected[:k], rtol=1e-6, atol=1e-9)
    assert got[k] == expected[k]
    assert got[k + 1] == pytest.approx(expected[k + 1], rel=1e-7, abs=1e-8)


def run(genotypes, covariates, phenotype, test_size, tested_cols, res=None):
    if res is None:
        n_test = genotypes.shape[1] // test_size
        res = np.full((n_test, 2 * test_size + 2), -123.0)
    locusfit.logistic_lrt(
        genotypes, covariates, phenotype, test_size, tested_cols, res, MAX_ITER, TOL
    )
    return res


# --------------------------------------------------------------------------- against statsmodels


@pytest.mark.parametrize(
    ("test_size", "m", "tested_cols"),
    [
        pytest.param(1, 4, [0], id="test_size-1"),
        pytest.param(3, 10, [0, 2], id="m-not-multiple"),
        pytest.param(2, 6, [1], id="one-of-two"),
        pytest.param(2, 4, [], id="none-tested"),
        pytest.param(2, 4, [0, 1], id="all-tested"),
        pytest.param(3, 6, [1, 1], id="repeated-entry"),
    ],
)
def test_matches_statsmodels_per_block(capfd, test_size, m, tested_cols):
    genotypes, covariates, phenotype = make_data(test_size * 10 + m, m=m)
    res = run(genotypes, covariates, phenotype, test_size, tested_cols)
    assert res.shape == (m // test_size, 2 * test_size + 2)
    for i in range(res.shape[0]):
        expected = oracle_row(genotypes, covariates, phenotype, test_size, tested_cols, i)
        assert_row_matches(res[i], expected, test_size)
    if not tested_cols:
        np.testing.assert_allclose(res[:, -1], 0.0, atol=1e-9)
    assert capfd.readouterr().out == ""


def test_masked_rows_are_per_block():
    """A NaN drops its observation from that block only; the counts follow."""
    genotypes, covariates, phenotype = make_data(3, n=200, m=3, nan_rate=0.0)
    genotypes[:10, 0] = np.nan
    genotypes[5:25, 2] = np.nan
    res = run(genotypes, covariates, phenotype, 1, [0])
    np.testing.assert_array_equal(res[:, 2], [190.0, 200.0, 180.0])
    for i in range(3):
        assert_row_matches(res[i], oracle_row(genotypes, covariates, phenotype, 1, [0], i), 1)


def test_infinite_genotype_is_kept_and_stops_the_full_fit(capfd):
    """+inf is not missing: the observation stays counted; the full fit cannot run on it, so the
    row keeps the starting coefficient 0, NaN standard errors and a NaN statistic."""
    genotypes, covariates, phenotype = make_data(4, n=150, m=3, nan_rate=0.0)
    genotypes[7, 1] = np.inf
    genotypes[9, 1] = np.nan
    res = run(genotypes, covariates, phenotype, 1, [0])
    assert res[1, 0] == 0.0
    assert np.isnan(res[1, 1])
    assert res[1, 2] == 149.0
    assert np.isnan(res[1, 3])
    for i in (0, 2):
        assert_row_matches(res[i], oracle_row(genotypes, covariates, phenotype, 1, [0], i), 1)
    assert capfd.readouterr().out == ""


def irls(x, y, beta0, updates):
    """Exactly `updates` IRLS updates from beta0 (no tolerance), from the working-model equations;
    returns (beta, se, loglik)."""
    u, s, vt = np.linalg.svd(x, full_matrices=False)
    eta = x @ beta0
    for _ in range(updates):
        e = np.exp(-eta)
        g = 1.0 / (1.0 + e)
        g_prime = e / (e + 1.0) ** 2
        w = g_prime**2 / ((1.0 - g) * g)
        z = (y - g) / g_prime + eta
        eta = u @ np.linalg.solve(u.T @ (u * w[:, None]), u.T @ (w * z))
    g = 1.0 / (1.0 + np.exp(-eta))
    se = np.sqrt(np.diag(np.linalg.inv(x.T @ (x * (g * (1.0 - g))[:, None]))))
    ll = np.sum(y * np.log(g + 1e-20) + (1.0 - y) * np.log(1.0 - g + 1e-20))
    return vt.T @ ((u.T @ eta) / s), se, ll


@pytest.mark.parametrize("updates", [1, 2])
def test_warm_starts(updates):
    """With a fixed number of updates the results show where each fit starts: the covariates-only
    fit from zeros, every full fit from (0 for the block, covariates-only estimates), the null fit
    from the full fit's estimates at the null columns."""
    test_size, tested_cols = 2, [1]
    genotypes, covariates, phenotype = make_data(12, n=150, m=4)
    res = np.full((2, 6), -1.0)
    locusfit.logistic_lrt(
        genotypes, covariates, phenotype, test_size, tested_cols, res, updates, 0.0
    )
    cov_beta = irls(covariates, phenotype, np.zeros(2), updates)[0]
    for i in range(2):
        block = genotypes[:, 2 * i : 2 * i + 2]
        kept = ~np.isnan(block).any(axis=1)
        x, y = np.column_stack([block, covariates])[kept], phenotype[kept]
        beta_full, se_full, ll_full = irls(x, y, np.concatenate([[0.0, 0.0], cov_beta]), updates)
        null_cols = [0, 2, 3]
        ll_null = irls(x[:, null_cols], y, beta_full[null_cols], updates)[2]
        expected = [beta_full[0], se_full[0], beta_full[1], se_full[1], kept.sum(), 0.0]
        np.testing.assert_allclose(res[i, :5], expected[:5], rtol=1e-9)
        assert res[i, 5] == pytest.approx(ll_full - ll_null, rel=1e-7, abs=1e-9)


# ---------------------------------------------------------------- separation, short blocks


def test_separation_in_a_full_fit(capfd):
    """Block 1 separates the outcome: its row gets coefficient 0, NaN SE (not the SE of block 0)
    and a NaN statistic; the other blocks are unaffected; one warning line is printed."""
    genotypes, covariates, phenotype = make_data(5, n=200, m=3, nan_rate=0.0)
    genotypes[:, 1] = phenotype * 2.0
    res = run(genotypes, covariates, phenotype, 1, [0])
    np.testing.assert_array_equal(res[1, [0, 2]], [0.0, 200.0])
    assert np.isnan(res[1, 1])
    assert np.isnan(res[1, 3])
    for i in (0, 2):
        assert_row_matches(res[i], oracle_row(genotypes, covariates, phenotype, 1, [0], i), 1)
    out = capfd.readouterr().out
    assert out.count("\n") == 1
    assert out.startswith("Warning: [locusfit.logistic_reg] A fraction of ")


@pytest.mark.parametrize("kept", [0, 1, 2])
def test_block_with_fewer_kept_rows_than_columns(capfd, kept):
    """q = 3 (one block column, two covariates): such a block is not fitted; its row is NaN apart
    from the true count, and the scan goes on."""
    genotypes, covariates, phenotype = make_data(6, n=120, m=3, nan_rate=0.0)
    genotypes[kept:, 1] = np.nan
    res = run(genotypes, covariates, phenotype, 1, [0])
    assert np.all(np.isnan(res[1, [0, 1, 3]]))
    assert res[1, 2] == kept
    for i in (0, 2):
        assert_row_matches(res[i], oracle_row(genotypes, covariates, phenotype, 1, [0], i), 1)
    assert capfd.readouterr().out == ""


def test_nan_phenotype_flows_into_every_row(capfd):
    """The covariates-only fit uses every observation, so its starting values become NaN and
    every block's coefficients, SE and statistic are NaN; counts are still written."""
    genotypes, covariates, phenotype = make_data(7, n=100, m=2, nan_rate=0.0)
    genotypes[0, 1] = np.nan
    phenotype[50] = np.nan
    res = run(genotypes, covariates, phenotype, 1, [0])
    np.testing.assert_array_equal(res[:, 2], [100.0, 99.0])
    assert np.all(np.isnan(res[:, [0, 1, 3]]))
    assert capfd.readouterr().out == ""


# ------------------------------------------------------------- fits that cannot run away
#
# A fit from the warm starts that stops at the separation check or gives a non-finite
# log-likelihood (a null fit also: one above the converged full fit's) is tried once more from safe
# starts; the row keeps the second attempt when it does not fail, else the first attempt and its
# warning. Both algorithms are checked through the test-only module when it is built.

try:
    import _locusfit_internal as internal
except ImportError:  # built only with LOCUSFIT_TESTING=ON
    internal = None

DATA = Path(__file__).parent / "data"


def run_all_ways(genotypes, covariates, phenotype, test_size, tested_cols, max_iter, tol):
    """Rows from locusfit and, when built, from both algorithms of the test-only module, with the
    per-block fit status of each algorithm (None without the module)."""
    shape = (genotypes.shape[1] // test_size, 2 * test_size + 2)
    res = np.full(shape, -1.0)
    args = (genotypes, covariates, phenotype, test_size, tested_cols)
    locusfit.logistic_lrt(*args, res, max_iter, tol)
    rows, statuses = [res], []
    if internal is not None:
        for exact in (False, True):
            other = np.full(shape, -1.0)
            statuses.append(internal.logistic_lrt_status(*args, other, max_iter, tol, exact))
            rows.append(other)
    return rows, statuses


def test_infert_block_of_two_matches_r(capfd):
    """R's infert data (248 rows): case on spontaneous + induced jointly, covariates intercept, age
    and parity. R 4.2, glm(case ~ age + parity + spontaneous + induced, binomial) against
    glm(case ~ age + parity, binomial) with anova(null, full, test = "LRT"), gives a deviance
    difference of 55.20615853. The warm-started null fit runs away on these data."""
    table = np.loadtxt(DATA / "infert.csv", delimiter=",", skiprows=1)
    phenotype = table[:, 0]
    covariates = np.column_stack([np.ones(len(table)), table[:, 1:3]])
    genotypes = np.asfortranarray(table[:, 3:5])
    rows, statuses = run_all_ways(genotypes, covariates, phenotype, 2, [0, 1], 25, 1e-10)
    for res in rows:
        assert 2.0 * res[0, 5] == pytest.approx(55.20615853, rel=1e-6)
        assert res[0, 4] == 248.0
    if statuses:
        # Newton updates from the warm start run away and the second attempt is kept; the fast
        # path's null fit, which holds the full fit's information matrix, may not run away at all.
        fast, exact = statuses
        assert exact == [("converged", "converged", "none", "kept")]
        assert fast in ([("converged", "converged", "none", retry)] for retry in ("kept", "none"))
    assert capfd.readouterr().out == ""


def strong_effect(seed, freq, n=2000):
    """Intercept -3, one normal covariate (effect 0.3), one causal variant with log-OR 3."""
    rng = np.random.default_rng(seed)
    covariate = rng.normal(size=n)
    genotype = rng.binomial(2, freq, size=n).astype(float)
    eta = -3.0 + 0.3 * covariate + 3.0 * genotype
    phenotype = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    return genotype[:, None], np.column_stack([np.ones(n), covariate]), phenotype


@pytest.mark.parametrize("freq", [0.05, 0.3])
def test_strong_effects_match_fits_from_zeros(capfd, freq):
    """Large effects send the warm-started full fit (frequency 0.05) or null fit (0.3) off course;
    every row must equal statsmodels' Newton fits started from zeros."""
    retried = 0
    for seed in range(4):
        genotypes, covariates, phenotype = strong_effect(seed, freq)
        rows, statuses = run_all_ways(genotypes, covariates, phenotype, 1, [0], 25, 1e-10)
        x = np.column_stack([genotypes, covariates])
        full = sm.Logit(phenotype, x).fit(
            start_params=np.zeros(3), method="newton", tol=1e-12, maxiter=100, disp=0
        )
        null = sm.Logit(phenotype, covariates).fit(
            start_params=np.zeros(2), method="newton", tol=1e-12, maxiter=100, disp=0
        )
        for res in rows:
            np.testing.assert_allclose(res[0, :2], [full.params[0], full.bse[0]], rtol=1e-8)
            assert res[0, 3] == pytest.approx(full.llf - null.llf, rel=1e-8)
        retried += sum("kept" in status[0] for status in statuses)
    assert internal is None or retried > 0  # the data do exercise the second attempt
    assert capfd.readouterr().out == ""


def test_truly_separated_block_keeps_its_warning_and_nan(capfd):
    """A block that separates the outcome fails from zeros too: the row and the one warning line
    are the first attempt's, on both algorithms."""
    genotypes, covariates, phenotype = make_data(5, n=200, m=3, nan_rate=0.0)
    genotypes[:, 1] = phenotype * 2.0
    rows, statuses = run_all_ways(genotypes, covariates, phenotype, 1, [0], MAX_ITER, TOL)
    for res in rows:
        np.testing.assert_array_equal(res[1, [0, 2]], [0.0, 200.0])
        assert np.isnan(res[1, 1]) and np.isnan(res[1, 3])
        np.testing.assert_allclose(res, rows[0], rtol=1e-8)
    for status in statuses:
        assert status[1] == ("separated", "converged", "discarded", "none")
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == len(rows)  # the first attempt's line, once per call
    assert all(line.startswith("Warning: [locusfit.logistic_reg] A fraction of ") for line in lines)


def test_nan_outcome_still_spreads_without_retries(capfd):
    """A NaN outcome makes the covariates-only estimates NaN: no second attempt runs and every
    statistic stays NaN, on both algorithms."""
    genotypes, covariates, phenotype = make_data(7, n=100, m=2, nan_rate=0.0)
    phenotype[50] = np.nan
    rows, statuses = run_all_ways(genotypes, covariates, phenotype, 1, [0], MAX_ITER, TOL)
    for res in rows:
        assert np.all(np.isnan(res[:, [0, 1, 3]]))
    for status in statuses:
        assert all(block[2:] == ("none", "none") for block in status)
    assert capfd.readouterr().out == ""


# --------------------------------------------------------------------------- no test at all


def separating_covariates(n=60):
    xs = np.linspace(-3.0, 3.0, n)
    return np.column_stack([np.ones(n), xs]), (xs > 0).astype(float)


@pytest.mark.parametrize("separated", [False, True])
def test_no_block_still_runs_the_covariates_only_fit(capfd, separated):
    if separated:
        covariates, phenotype = separating_covariates()
    else:
        _, covariates, phenotype = make_data(8, n=60, m=1)
    genotypes = np.zeros((60, 1))
    res = np.empty((0, 6))
    locusfit.logistic_lrt(genotypes, covariates, phenotype, 2, [0], res, MAX_ITER, TOL)
    out = capfd.readouterr().out
    if separated:
        assert out.count("\n") == 1
        assert out.startswith("Warning: [locusfit.logistic_reg] A fraction of ")
    else:
        assert out == ""


# --------------------------------------------------------------------------- res as a view


def test_res_rows_of_a_larger_array_are_written_in_place():
    genotypes, covariates, phenotype = make_data(9, n=150, m=4)
    big = np.full((7, 6), 42.0)
    view = big[2:4]
    assert view.flags.c_contiguous
    run(genotypes, covariates, phenotype, 2, [1], view)
    for i in range(2):
        expected = oracle_row(genotypes, covariates, phenotype, 2, [1], i)
        assert_row_matches(big[2 + i], expected, 2)
    np.testing.assert_array_equal(big[:2], 42.0)
    np.testing.assert_array_equal(big[4:], 42.0)


# --------------------------------------------------------------------------- refusals


@pytest.mark.parametrize(
    "res_shape", [(1, 6), (3, 6), (2, 5), (2, 7), (0, 6)], ids=lambda s: f"{s[0]}x{s[1]}"
)
def test_wrong_res_shape(capfd, res_shape):
    """Refused before the covariates-only fit, which here would print a warning."""
    covariates, phenotype = separating_covariates()
    genotypes = np.zeros((60, 5))  # test_size 2: two tests, res must be 2 x 6
    res = np.full(res_shape, 3.5)
    with pytest.raises(ValueError) as info:
        locusfit.logistic_lrt(genotypes, covariates, phenotype, 2, [0], res, MAX_ITER, TOL)
    assert str(info.value) == SHAPE_MESSAGE
    np.testing.assert_array_equal(res, 3.5)
    assert capfd.readouterr().out == ""


def _refusal_args(case):
    covariates, phenotype = separating_covariates()
    genotypes = np.zeros((60, 4))
    args = {
        "genotypes": genotypes,
        "covariates": covariates,
        "phenotype": phenotype,
        "test_size": 2,
        "tested_cols": [0],
        "res": np.full((2, 6), 3.5),
    }
    if case == "test_size-0":
        args.update(test_size=0)
    elif case == "test_size-negative":
        args.update(test_size=-2, res=np.full((2, 6), 3.5))
    elif case == "covariates-rows":
        args.update(covariates=covariates[:-1])
    elif case == "phenotype-short":
        args.update(phenotype=phenotype[:-1])
    elif case == "phenotype-long":
        args.update(phenotype=np.append(phenotype, 1.0))
    elif case == "no-covariate-columns":
        args.update(covariates=np.empty((60, 0)))
    elif case == "fewer-rows-than-covariates":
        args.update(genotypes=np.zeros((3, 4)), covariates=np.ones((3, 4)), phenotype=np.ones(3))
    elif case == "tested-negative":
        args.update(tested_cols=[-1])
    elif case == "tested-past-block":
        args.update(tested_cols=[0, 2])
    elif case == "tested-covariate-position":
        args.update(tested_cols=[3])
    return args


@pytest.mark.parametrize(
    "case",
    [
        "test_size-0",
        "test_size-negative",
        "covariates-rows",
        "phenotype-short",
        "phenotype-long",
        "no-covariate-columns",
        "fewer-rows-than-covariates",
        "tested-negative",
        "tested-past-block",
        "tested-covariate-position",
    ],
)
def test_refusals(capfd, case):
    args = _refusal_args(case)
    res = args["res"]
    with pytest.raises(ValueError) as info:
        locusfit.logistic_lrt(*args.values(), MAX_ITER, TOL)
    assert str(info.value).startswith(TAG)
    assert len(str(info.value)) > len(TAG)
    np.testing.assert_array_equal(res, 3.5)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(("res_cols", "accepted"), [(2**32, True), (0, False)])
def test_widest_test_size_does_not_wrap(capfd, res_cols, accepted):
    """test_size = 2**31 - 1: the row width 2 * test_size + 2 = 2**32 must not wrap to 0."""
    _, covariates, phenotype = make_data(10, n=40, m=1)
    res = np.empty((0, res_cols))
    args = (np.zeros((40, 3)), covariates, phenotype, 2**31 - 1, [0, 2**31 - 2], res, 20, 1e-10)
    if accepted:
        locusfit.logistic_lrt(*args)
    else:
        with pytest.raises(ValueError) as info:
            locusfit.logistic_lrt(*args)
        assert str(info.value) == SHAPE_MESSAGE
    assert capfd.readouterr().out == ""
