"""linear_f_test: per-block least squares and F statistics, checked against statsmodels OLS."""

import locusfit
import numpy as np
import pytest
import statsmodels.api as sm

TAG = "[locusfit.linear_f_test] "
SHAPE_MESSAGE = (
    "[locusfit.linear_f_test] res should be a matrix of size (n_test, test_size * 2 + 2)"
)


def make_data(seed, n=120, m=6, p=2, nan_rate=0.05):
    """Intercept plus p - 1 normal covariates; 0/1/2 genotypes with scattered NaN."""
    rng = np.random.default_rng(seed)
    covariates = np.column_stack([np.ones(n), rng.normal(size=(n, p - 1))])
    genotypes = rng.binomial(2, 0.35, size=(n, m)).astype(float)
    phenotype = (
        covariates @ np.linspace(0.5, -0.5, p)
        + 0.3 * genotypes[:, 0]
        - 0.2 * genotypes[:, -1]
        + rng.normal(size=n)
    )
    genotypes[rng.random((n, m)) < nan_rate] = np.nan
    return genotypes, covariates, phenotype


def kept_design(genotypes, covariates, phenotype, test_size, i):
    block = genotypes[:, i * test_size : (i + 1) * test_size]
    kept = ~np.isnan(block).any(axis=1)
    return np.column_stack([block, covariates])[kept], phenotype[: len(kept)][kept]


def oracle_row(genotypes, covariates, phenotype, test_size, tested_cols, i):
    x, y = kept_design(genotypes, covariates, phenotype, test_size, i)
    fit = sm.OLS(y, x).fit()
    row = np.empty(2 * test_size + 2)
    row[0 : 2 * test_size : 2] = fit.params[:test_size]
    row[1 : 2 * test_size : 2] = fit.bse[:test_size]
    row[2 * test_size] = len(y)
    restriction = np.eye(x.shape[1])[tested_cols]
    row[2 * test_size + 1] = float(np.squeeze(fit.f_test(restriction).fvalue))
    return row


def run(genotypes, covariates, phenotype, test_size, tested_cols, res=None):
    if res is None:
        n_test = genotypes.shape[1] // test_size
        res = np.full((n_test, 2 * test_size + 2), -123.0)
    locusfit.linear_f_test(genotypes, covariates, phenotype, test_size, tested_cols, res)
    return res


# --------------------------------------------------------------------------- against statsmodels


@pytest.mark.parametrize(
    ("test_size", "m", "p", "tested_cols"),
    [
        pytest.param(1, 4, 2, [0], id="test_size-1"),
        pytest.param(2, 6, 2, [0, 1], id="whole-block"),
        pytest.param(2, 4, 3, [1], id="one-of-two"),
        pytest.param(3, 10, 2, [0, 2, 4], id="m-not-multiple-with-covariate"),
        pytest.param(2, 4, 3, [3], id="covariate-only"),
        pytest.param(2, 4, 3, [4, 0, 2], id="unordered"),
    ],
)
def test_matches_statsmodels_per_block(test_size, m, p, tested_cols):
    genotypes, covariates, phenotype = make_data(10 * test_size + m + p, m=m, p=p)
    res = run(genotypes, covariates, phenotype, test_size, tested_cols)
    assert res.shape == (m // test_size, 2 * test_size + 2)
    for i in range(res.shape[0]):
        expected = oracle_row(genotypes, covariates, phenotype, test_size, tested_cols, i)
        np.testing.assert_allclose(res[i], expected, rtol=1e-9, atol=1e-12)


def test_masked_rows_are_per_block():
    genotypes, covariates, phenotype = make_data(3, n=80, m=3, nan_rate=0.0)
    genotypes[:10, 0] = np.nan
    genotypes[5:25, 2] = np.nan
    res = run(genotypes, covariates, phenotype, 1, [0])
    np.testing.assert_array_equal(res[:, 2], [70.0, 80.0, 60.0])
    for i in range(3):
        expected = oracle_row(genotypes, covariates, phenotype, 1, [0], i)
        np.testing.assert_allclose(res[i], expected, rtol=1e-9)


def test_longer_phenotype_uses_its_first_n_entries():
    genotypes, covariates, phenotype = make_data(4, n=50, m=2)
    longer = np.concatenate([phenotype, [np.nan, 1e300, -7.0]])
    res = run(genotypes, covariates, longer, 1, [0])
    for i in range(2):
        expected = oracle_row(genotypes, covariates, phenotype, 1, [0], i)
        np.testing.assert_allclose(res[i], expected, rtol=1e-9)


def test_repeated_tested_cols_are_accepted():
    genotypes, covariates, phenotype = make_data(5, n=60, m=2)
    res = run(genotypes, covariates, phenotype, 2, [0, 0])
    expected = oracle_row(genotypes, covariates, phenotype, 2, [0], 0)
    np.testing.assert_allclose(res[0, :5], expected[:5], rtol=1e-9)


def test_res_rows_of_a_larger_array_are_written_in_place():
    genotypes, covariates, phenotype = make_data(6, n=60, m=4)
    big = np.full((6, 6), 42.0)
    run(genotypes, covariates, phenotype, 2, [0], big[3:5])
    for i in range(2):
        expected = oracle_row(genotypes, covariates, phenotype, 2, [0], i)
        np.testing.assert_allclose(big[3 + i], expected, rtol=1e-9)
    np.testing.assert_array_equal(big[:3], 42.0)
    np.testing.assert_array_equal(big[5:], 42.0)


def test_no_block_writes_nothing():
    genotypes, covariates, phenotype = make_data(7, n=20, m=2)
    res = np.empty((0, 8))
    locusfit.linear_f_test(genotypes, covariates, phenotype, 3, [0], res)


# --------------------------------------------------------------------------- degenerate rows


def small_design(n, seed=0):
    """Two block columns and an intercept, no NaN."""
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, 2)), np.ones((n, 1)), rng.normal(size=n)


def test_zero_phenotype():
    genotypes, covariates, _ = small_design(20)
    res = run(genotypes, covariates, np.zeros(20), 2, [0, 1])
    np.testing.assert_array_equal(res[0, :5], [0.0, 0.0, 0.0, 0.0, 20.0])
    assert np.isnan(res[0, 5])


def test_empty_tested_cols():
    genotypes, covariates, phenotype = small_design(20)
    res = run(genotypes, covariates, phenotype, 2, [])
    expected = oracle_row(genotypes, covariates, phenotype, 2, [0], 0)
    np.testing.assert_allclose(res[0, :5], expected[:5], rtol=1e-9)
    assert np.isnan(res[0, 5])


def test_as_many_observations_as_columns():
    """n_obs = q: the fit is exact and the residual variance divides by 0: +inf when rounding
    leaves a positive residual sum of squares (SE inf, F = finite / inf = 0), NaN when it is 0."""
    genotypes, covariates, phenotype = small_design(3)
    res = run(genotypes, covariates, phenotype, 2, [0])
    beta = np.linalg.solve(np.column_stack([genotypes, covariates]), phenotype)
    np.testing.assert_allclose(res[0, [0, 2]], beta[:2], rtol=1e-9)
    assert res[0, 4] == 3.0
    if np.isinf(res[0, 1]):
        np.testing.assert_array_equal(res[0, [1, 3, 5]], [np.inf, np.inf, 0.0])
    else:
        assert np.all(np.isnan(res[0, [1, 3, 5]]))


def test_fewer_observations_than_columns():
    """n_obs = 2 < q = 3, two identical design rows with different outcomes: the residual sum of
    squares is positive, the residual variance negative, every SE NaN; beta is the minimum-norm
    least-squares solution."""
    genotypes = np.array([[1.0, 2.0], [1.0, 2.0]])
    covariates = np.ones((2, 1))
    phenotype = np.array([1.0, 3.0])
    res = run(genotypes, covariates, phenotype, 2, [0])
    beta = np.linalg.pinv(np.column_stack([genotypes, covariates])) @ phenotype
    np.testing.assert_allclose(res[0, [0, 2]], beta[:2], rtol=1e-9)
    assert np.all(np.isnan(res[0, [1, 3]]))
    assert res[0, 4] == 2.0


def test_block_column_zero_in_every_kept_row():
    """An exact zero singular value: beta comes from the rank-truncated solve (0 for the zero
    column), while SE and F are not finite."""
    genotypes, covariates, phenotype = small_design(30)
    genotypes[:, 1] = 0.0
    genotypes[4, 1] = np.nan  # the only nonzero candidate is dropped as missing
    res = run(genotypes, covariates, phenotype, 2, [0])
    x, y = kept_design(genotypes, covariates, phenotype, 2, 0)
    beta = np.linalg.pinv(x) @ y
    np.testing.assert_allclose(res[0, [0, 2]], beta[:2], rtol=1e-9, atol=1e-15)
    assert res[0, 2] == 0.0
    assert res[0, 4] == 29.0
    assert not np.any(np.isfinite(res[0, [1, 3, 5]]))


def test_nan_phenotype_at_a_kept_row():
    genotypes, covariates, phenotype = small_design(20)
    phenotype[7] = np.nan
    res = run(genotypes, covariates, phenotype, 2, [0])
    assert np.all(np.isnan(res[0, [0, 1, 2, 3, 5]]))
    assert res[0, 4] == 20.0


@pytest.mark.parametrize(
    ("where", "value", "count"),
    [
        pytest.param("block", np.nan, 0, id="no-kept-row"),
        pytest.param("block", np.inf, 12, id="inf-in-block"),
        pytest.param("block", -np.inf, 12, id="minus-inf-in-block"),
        pytest.param("covariate", np.nan, 12, id="nan-covariate"),
        pytest.param("covariate", np.inf, 12, id="inf-covariate"),
    ],
)
def test_rows_without_a_fit(where, value, count):
    """No kept row, or a non-finite entry in the kept design: NaN apart from the count; the next
    block is computed normally."""
    genotypes, covariates, phenotype = make_data(8, n=12, m=2, nan_rate=0.0)
    if where == "block":
        if np.isnan(value):
            genotypes[:, 0] = np.nan
        else:
            genotypes[3, 0] = value
        res = run(genotypes, covariates, phenotype, 1, [0])
        np.testing.assert_allclose(
            res[1], oracle_row(genotypes, covariates, phenotype, 1, [0], 1), rtol=1e-9
        )
    else:
        covariates[5, 1] = value
        res = run(genotypes, covariates, phenotype, 1, [0])
    assert np.all(np.isnan(res[0, [0, 1, 3]]))
    assert res[0, 2] == count


# --------------------------------------------------------------------------- refusals


@pytest.mark.parametrize(
    "res_shape", [(1, 6), (3, 6), (2, 5), (2, 7), (0, 6)], ids=lambda s: f"{s[0]}x{s[1]}"
)
def test_wrong_res_shape(res_shape):
    genotypes, covariates, phenotype = make_data(9, n=20, m=5)
    res = np.full(res_shape, 3.5)
    with pytest.raises(ValueError) as info:
        locusfit.linear_f_test(genotypes, covariates, phenotype, 2, [0], res)
    assert str(info.value) == SHAPE_MESSAGE
    np.testing.assert_array_equal(res, 3.5)


@pytest.mark.parametrize(
    ("change", "value"),
    [
        pytest.param("test_size", 0, id="test_size-0"),
        pytest.param("test_size", -1, id="test_size-negative"),
        pytest.param("covariates", "drop-row", id="covariates-rows"),
        pytest.param("phenotype", "drop-row", id="phenotype-short"),
        pytest.param("tested_cols", [-1], id="tested-negative"),
        pytest.param("tested_cols", [0, 4], id="tested-equal-q"),
        pytest.param("tested_cols", [2**31 - 1], id="tested-huge"),
    ],
)
def test_refusals(change, value):
    genotypes, covariates, phenotype = make_data(10, n=20, m=4)  # test_size 2, p 2: q = 4
    args = {
        "genotypes": genotypes,
        "covariates": covariates,
        "phenotype": phenotype,
        "test_size": 2,
        "tested_cols": [0],
        "res": np.full((2, 6), 3.5),
    }
    args[change] = args[change][:-1] if value == "drop-row" else value
    with pytest.raises(ValueError) as info:
        locusfit.linear_f_test(*args.values())
    assert str(info.value).startswith(TAG)
    assert len(str(info.value)) > len(TAG)
    np.testing.assert_array_equal(args["res"], 3.5)


@pytest.mark.parametrize(("res_cols", "accepted"), [(2**32, True), (0, False)])
def test_widest_test_size_does_not_wrap(res_cols, accepted):
    """test_size = 2**31 - 1: the row width 2 * test_size + 2 = 2**32 must not wrap to 0."""
    genotypes, covariates, phenotype = make_data(11, n=10, m=3)
    res = np.empty((0, res_cols))
    args = (genotypes, covariates, phenotype, 2**31 - 1, [0, 2**31 - 2], res)
    if accepted:
        locusfit.linear_f_test(*args)
    else:
        with pytest.raises(ValueError, match=r"^\[locusfit\.linear_f_test\] res should be"):
            locusfit.linear_f_test(*args)
