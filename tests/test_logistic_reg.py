"""logistic_reg: the IRLS logistic fit, its iteration rules, the separation check and refusals."""

import locusfit
import numpy as np
import pytest
import statsmodels.api as sm

TAG = "[locusfit.logistic_reg] "


def separation_line(percent):
    return (
        f"Warning: [locusfit.logistic_reg] A fraction of {percent}% of the observations can be "
        "perfectly predicted (abs(y - g) < 1e-4). This might indicate complete quasi-separation. "
        "Exiting iterations early and the corresponding loglik is set to NaN\n"
    )


def make_data(seed, n=400, p=4):
    """Intercept plus p - 1 standard normal predictors, moderate effects."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.ones(n), rng.normal(size=(n, p - 1))])
    true_beta = np.linspace(-0.5, 0.6, p)
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-x @ true_beta))).astype(float)
    return x, y


def fit(x, y, beta0=None, max_iter=50, tol=1e-14):
    beta = np.zeros(x.shape[1]) if beta0 is None else np.array(beta0, dtype=float)
    se = np.zeros(x.shape[1])
    ll = locusfit.logistic_reg(x, y, beta, se, max_iter, tol)
    return ll, beta, se


def sigmoid(eta):
    return 1.0 / (1.0 + np.exp(-eta))


def loglik_at(eta, y):
    g = sigmoid(eta)
    return float(np.sum(y * np.log(g + 1e-20) + (1.0 - y) * np.log(1.0 - g + 1e-20)))


def se_at(x, eta):
    g = sigmoid(eta)
    return np.sqrt(np.diag(np.linalg.inv(x.T @ (x * (g * (1.0 - g))[:, None]))))


def irls_reference(x, y, beta0, max_iter, tol):
    """IRLS in the basis of the left singular vectors, written from the working-model equations.

    Returns (beta, se, loglik, number of updates run). The separation check is not modelled:
    callers use data where it cannot fire.
    """
    u, s, vt = np.linalg.svd(x, full_matrices=False)
    eta = x @ beta0
    gamma = np.zeros(x.shape[1])
    updates = 0
    while updates < max_iter:
        e = np.exp(-eta)
        g = 1.0 / (1.0 + e)
        v = (1.0 - g) * g
        g_prime = e / (e + 1.0) ** 2
        z = (y - g) / g_prime + eta
        w = g_prime**2 / v
        gamma_prev = gamma
        gamma = np.linalg.solve(u.T @ (u * w[:, None]), u.T @ (w * z))
        eta = u @ gamma
        updates += 1
        if np.sum((gamma - gamma_prev) ** 2) < tol:
            break
    beta = vt.T @ ((u.T @ eta) / s)
    return beta, se_at(x, eta), loglik_at(eta, y), updates


# --------------------------------------------------------------------------- against statsmodels


@pytest.mark.parametrize(("seed", "n", "p"), [(1, 400, 4), (2, 150, 2), (3, 1000, 6)])
@pytest.mark.parametrize("warm", [False, True])
def test_matches_statsmodels_logit(seed, n, p, warm):
    x, y = make_data(seed, n, p)
    oracle = sm.Logit(y, x).fit(method="newton", tol=1e-12, maxiter=100, disp=0)
    beta0 = oracle.params + 0.05 if warm else None
    ll, beta, se = fit(x, y, beta0)
    np.testing.assert_allclose(beta, oracle.params, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(se, oracle.bse, rtol=1e-6)
    assert ll == pytest.approx(oracle.llf, rel=1e-9)


def test_no_intercept_is_added():
    x, y = make_data(4, 300, 3)
    x = x[:, 1:]  # no constant column
    oracle = sm.Logit(y, x).fit(method="newton", tol=1e-12, maxiter=100, disp=0)
    ll, beta, se = fit(x, y)
    np.testing.assert_allclose(beta, oracle.params, rtol=1e-6)
    np.testing.assert_allclose(se, oracle.bse, rtol=1e-6)
    assert ll == pytest.approx(oracle.llf, rel=1e-9)


# --------------------------------------------------------------------------- iteration rules


@pytest.mark.parametrize("max_iter", [0, -1, -(2**31)])
def test_no_update_when_max_iter_not_positive(capfd, max_iter):
    """beta is rewritten as V diag(1/s) U^T X b (= b for full column rank); se and loglik are
    taken at eta = X b; the separation check does not run even for extreme starting values."""
    x, y = make_data(5, 200, 3)
    b = np.array([0.3, 60.0, -0.2])  # |eta| large for most rows: would trip the check
    ll, beta, se = fit(x, y, b, max_iter=max_iter)
    np.testing.assert_allclose(beta, b, rtol=1e-12, atol=1e-12)
    eta = x @ b
    assert ll == pytest.approx(loglik_at(eta, y), rel=1e-12)
    np.testing.assert_allclose(se, se_at(x, eta), rtol=1e-7)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("max_iter", [1, 2, 3, 5])
@pytest.mark.parametrize("tol", [0.0, -1.0, float("nan")])
def test_exactly_max_iter_updates_when_tol_never_met(max_iter, tol):
    x, y = make_data(6, 300, 4)
    b0 = np.array([1.0, -1.0, 0.5, 0.0])
    ref_beta, ref_se, ref_ll, updates = irls_reference(x, y, b0, max_iter, tol)
    assert updates == max_iter
    ll, beta, se = fit(x, y, b0, max_iter=max_iter, tol=tol)
    np.testing.assert_allclose(beta, ref_beta, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(se, ref_se, rtol=1e-9)
    assert ll == pytest.approx(ref_ll, rel=1e-11)
    # the iterates differ enough that one update more or less would be seen
    other_beta = irls_reference(x, y, b0, max_iter + 1, tol)[0]
    assert np.max(np.abs(other_beta - ref_beta) / np.abs(ref_beta)) > 1e-7


def test_first_convergence_test_is_against_zero():
    """Starting close to the estimate: the first update is compared with gamma = 0 (not with the
    rotated starting values), so the fit stops by the tolerance after the second update."""
    x, y = make_data(7, 300, 3)
    mle = sm.Logit(y, x).fit(method="newton", tol=1e-12, maxiter=100, disp=0).params
    b0 = mle + 0.02
    tol = 1e-3
    ref_beta, ref_se, ref_ll, updates = irls_reference(x, y, b0, 100, tol)
    assert updates == 2
    after_one = irls_reference(x, y, b0, 1, tol)[0]
    assert np.max(np.abs(after_one - ref_beta) / np.abs(ref_beta)) > 1e-7
    ll, beta, se = fit(x, y, b0, max_iter=100, tol=tol)
    np.testing.assert_allclose(beta, ref_beta, rtol=1e-9)
    np.testing.assert_allclose(se, ref_se, rtol=1e-9)
    assert ll == pytest.approx(ref_ll, rel=1e-11)


def test_stops_after_first_update_when_its_squared_norm_is_below_tol():
    x, y = make_data(8, 200, 2)
    b0 = np.zeros(2)
    _u, s, vt = np.linalg.svd(x, full_matrices=False)
    first = irls_reference(x, y, b0, 1, 0.0)[0]
    gamma1_sq = float(np.sum((s * (vt @ first)) ** 2))
    _ll, beta, _se = fit(x, y, b0, max_iter=100, tol=gamma1_sq * 1.01)
    np.testing.assert_allclose(beta, first, rtol=1e-9)


# --------------------------------------------------------------------------- separation check


def separation_data(k, n=100):
    """Rows 0..k-1 have x = 1 and y = 1; with beta = (0, 20) their g is within 1e-4 of y, while
    every other row sits at g = 0.5."""
    x = np.column_stack([np.ones(n), (np.arange(n) < k).astype(float)])
    y = np.where(np.arange(n) < k, 1.0, np.arange(n) % 2)
    return x, y, np.array([0.0, 20.0])


@pytest.mark.parametrize(("k", "percent"), [(6, 6), (29, 28), (57, 56), (100, 100)])
def test_separation_warning_text_and_untouched_outputs(capfd, k, percent):
    x, y, b0 = separation_data(k)
    beta = b0.copy()
    se = np.array([7.0, 8.0])
    ll = locusfit.logistic_reg(x, y, beta, se, 10, 1e-10)
    assert np.isnan(ll)
    np.testing.assert_array_equal(beta, b0)
    np.testing.assert_array_equal(se, [7.0, 8.0])
    assert capfd.readouterr().out == separation_line(percent)


def test_five_percent_is_not_enough(capfd):
    x, y, b0 = separation_data(5)
    ll, beta, _se = fit(x, y, b0, max_iter=1, tol=0.0)
    assert np.isfinite(ll)
    assert not np.array_equal(beta, b0)
    assert capfd.readouterr().out == ""


def test_separation_reached_during_iterations_warns_once(capfd):
    """Perfectly separated data from a zero start: the check fires in a later iteration."""
    xs = np.linspace(-2, 2, 40)
    x = np.column_stack([np.ones(40), xs])
    y = (xs > 0).astype(float)
    beta, se = np.array([0.0, 0.0]), np.array([1.0, 2.0])
    ll = locusfit.logistic_reg(x, y, beta, se, 200, 1e-12)
    assert np.isnan(ll)
    np.testing.assert_array_equal(beta, [0.0, 0.0])
    np.testing.assert_array_equal(se, [1.0, 2.0])
    out = capfd.readouterr().out
    assert out.count("\n") == 1
    assert out.startswith("Warning: [locusfit.logistic_reg] A fraction of ")


# --------------------------------------------------------------------------- numerical edges


@pytest.mark.parametrize(("eta0", "y0"), [(40.0, 0.0), (-800.0, 1.0)])
def test_log_floor_for_a_certain_prediction_that_is_wrong(eta0, y0):
    """g exactly 1 with y = 0 (or g exactly 0 with y = 1) adds log(1e-20), not -inf."""
    x = np.array([[eta0], [1.0], [-1.0], [0.5]])
    y = np.array([y0, 1.0, 0.0, 1.0])
    ll, beta, _se = fit(x, y, [1.0], max_iter=0)
    assert beta[0] == pytest.approx(1.0, rel=1e-12)
    rest = loglik_at(np.array([1.0, -1.0, 0.5]), y[1:])
    assert ll == pytest.approx(np.log(1e-20) + rest, rel=1e-12)
    assert np.isfinite(ll)


def test_all_zero_column_gives_non_finite_outputs(capfd):
    x, y = make_data(9, 200, 3)
    x[:, 2] = 0.0
    _ll, beta, se = fit(x, y, max_iter=10, tol=1e-10)
    assert not np.all(np.isfinite(beta))
    assert not np.all(np.isfinite(se))
    assert capfd.readouterr().out == ""


def test_nan_outcome_gives_nan_everywhere(capfd):
    x, y = make_data(10, 100, 3)
    y[17] = np.nan
    ll, beta, se = fit(x, y, max_iter=7, tol=1e-10)
    assert np.isnan(ll)
    assert np.all(np.isnan(beta))
    assert np.all(np.isnan(se))
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_design_returns_nan_and_leaves_outputs(capfd, bad):
    x, y = make_data(11, 50, 3)
    x[4, 1] = bad
    beta, se = np.array([0.1, 0.2, 0.3]), np.array([4.0, 5.0, 6.0])
    ll = locusfit.logistic_reg(x, y, beta, se, 10, 1e-8)
    assert np.isnan(ll)
    np.testing.assert_array_equal(beta, [0.1, 0.2, 0.3])
    np.testing.assert_array_equal(se, [4.0, 5.0, 6.0])
    assert capfd.readouterr().out == ""


# --------------------------------------------------------------------------- refusals


@pytest.mark.parametrize(
    ("x_shape", "y_len", "beta_len", "se_len"),
    [
        pytest.param((10, 2), 9, 2, 2, id="y-short"),
        pytest.param((10, 2), 11, 2, 2, id="y-long"),
        pytest.param((10, 2), 10, 1, 2, id="beta-short"),
        pytest.param((10, 2), 10, 3, 2, id="beta-long"),
        pytest.param((10, 2), 10, 2, 1, id="se-short"),
        pytest.param((10, 2), 10, 2, 3, id="se-long"),
        pytest.param((0, 2), 0, 2, 2, id="no-rows"),
        pytest.param((10, 0), 10, 0, 0, id="no-columns"),
        pytest.param((2, 3), 2, 3, 3, id="fewer-rows-than-columns"),
    ],
)
def test_refusals(capfd, x_shape, y_len, beta_len, se_len):
    # separated data: a fit that ran anyway would print the warning
    x = np.ones(x_shape)
    y = np.ones(y_len)
    beta = np.full(beta_len, 30.0)
    se = np.full(se_len, 9.0)
    with pytest.raises(ValueError) as info:
        locusfit.logistic_reg(x, y, beta, se, 10, 1e-8)
    assert str(info.value).startswith(TAG)
    assert len(str(info.value)) > len(TAG)
    np.testing.assert_array_equal(beta, np.full(beta_len, 30.0))
    np.testing.assert_array_equal(se, np.full(se_len, 9.0))
    assert capfd.readouterr().out == ""
