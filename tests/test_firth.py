"""Firth-penalized logistic tests (locusscan._kernels.firth_lrt and the scan's fallback) against
the mathematics.

The oracle below is written from Firth (1993) and Heinze & Schemper (2002): the penalized
log-likelihood l(b) + 1/2 log det(X^T W X), maximised by Newton steps on the modified score
U*_j = sum_i (y_i - p_i + h_i (1/2 - p_i)) x_ij (h the hat-matrix diagonal) with step-halving; the
null fit holds the tested coefficients at 0 and keeps the full design's information in the penalty.
"""

from __future__ import annotations

import shutil
import subprocess

import locusscan
import numpy as np
import pandas as pd
import pytest
from locusscan import _kernels
from scipy import stats

MAX_ITER, TOL = 100, 1e-12


# ------------------------------------------------------------------------------------ the oracle


def _penalized_loglik(x: np.ndarray, y: np.ndarray, b: np.ndarray) -> float:
    eta = x @ b
    loglik = np.sum(y * eta - np.logaddexp(0.0, eta))
    p = 1.0 / (1.0 + np.exp(-eta))
    sign, logdet = np.linalg.slogdet(x.T @ (x * (p * (1 - p))[:, None]))
    return loglik + 0.5 * logdet if sign > 0 else -np.inf


def oracle_fit(x: np.ndarray, y: np.ndarray, free: np.ndarray) -> tuple[np.ndarray, float]:
    """Firth fit of y on x with the coefficients outside ``free`` fixed at 0."""
    b = np.zeros(x.shape[1])
    current = _penalized_loglik(x, y, b)
    for _ in range(500):
        p = 1.0 / (1.0 + np.exp(-(x @ b)))
        w = p * (1 - p)
        info = x.T @ (x * w[:, None])
        h = w * np.einsum("ij,jk,ik->i", x, np.linalg.inv(info), x)
        score = x.T @ (y - p + h * (0.5 - p))
        step = np.zeros_like(b)
        step[free] = np.linalg.solve(info[np.ix_(free, free)], score[free])
        if np.max(np.abs(step)) < 1e-13:
            break
        for _ in range(60):
            trial = _penalized_loglik(x, y, b + step)
            if trial >= current - 1e-12 * abs(current):
                break
            step /= 2
        b = b + step
        current = _penalized_loglik(x, y, b)
    else:
        raise AssertionError("oracle did not converge")
    return b, current


def oracle_row(g, cov, y, test_size, tested, block):
    """Expected res row (and kept mask) of one block, from the oracle."""
    cols = g[:, block * test_size : (block + 1) * test_size]
    kept = ~np.isnan(cols).any(axis=1)
    x = np.column_stack([cols, cov])[kept]
    yk = y[kept]
    q = x.shape[1]
    full, ll_full = oracle_fit(x, yk, np.arange(q))
    null_free = np.array([j for j in range(q) if j >= test_size or j not in tested])
    _, ll_null = oracle_fit(x, yk, null_free)
    p = 1.0 / (1.0 + np.exp(-(x @ full)))
    se = np.sqrt(np.diag(np.linalg.inv(x.T @ (x * (p * (1 - p))[:, None]))))
    row = np.empty(2 * test_size + 2)
    row[0 : 2 * test_size : 2] = full[:test_size]
    row[1 : 2 * test_size : 2] = se[:test_size]
    row[2 * test_size] = kept.sum()
    row[2 * test_size + 1] = ll_full - ll_null
    return row


def run(g, cov, y, test_size, tested, blocks, max_iter=MAX_ITER, tol=TOL):
    res = np.full((len(blocks), 2 * test_size + 2), -123.0)
    status = _kernels.firth_lrt(g, cov, y, test_size, tested, blocks, res, max_iter, tol)
    return res, status


# ------------------------------------------------------------------------------------ data


def rare_variant_data(seed: int, n: int = 600, m: int = 6):
    """Intercept + 2 covariates; a mix of ordinary, rare and separated variants, a few NaN."""
    rng = np.random.default_rng(seed)
    cov = np.column_stack([np.ones(n), rng.normal(size=n), rng.binomial(1, 0.4, size=n)])
    eta = -1.5 + 0.4 * cov[:, 1] - 0.3 * cov[:, 2]
    y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)
    g = rng.binomial(2, 0.25, size=(n, m)).astype(float)
    cases = np.flatnonzero(y == 1)
    controls = np.flatnonzero(y == 0)
    g[:, 1] = 0.0
    g[rng.choice(cases, 4, replace=False), 1] = 1.0  # every carrier a case: separated
    g[:, 2] = 0.0
    g[rng.choice(controls, 6, replace=False), 2] = 1.0  # every carrier a control
    g[:, 3] = 0.0
    g[rng.choice(cases, 5, replace=False), 3] = 1.0  # rare, one carrier a control
    g[rng.choice(controls, 1, replace=False), 3] = 2.0
    g[rng.random((n, m)) < 0.02] = np.nan
    return g, cov, y


# ------------------------------------------------------------------------------------ tests


@pytest.mark.parametrize(
    ("test_size", "tested", "layout"),
    [
        pytest.param(1, [0], "F", id="single-variant"),
        pytest.param(1, [0], "C", id="row-major-genotypes"),
        pytest.param(2, [1], "F", id="one-of-two-tested"),
        pytest.param(3, [0, 2], "F", id="two-of-three-tested"),
    ],
)
def test_matches_the_numpy_oracle(test_size, tested, layout):
    g, cov, y = rare_variant_data(test_size)
    g = np.asarray(g, order=layout)
    n_blocks = g.shape[1] // test_size
    blocks = list(range(n_blocks))[::-1]  # any order
    res, status = run(g, cov, y, test_size, tested, blocks)
    assert status.tolist() == [0] * n_blocks
    for k, block in enumerate(blocks):
        expected = oracle_row(g, cov, y, test_size, tested, block)
        np.testing.assert_allclose(res[k], expected, rtol=1e-6, atol=1e-9)


def test_separated_variant_gets_a_finite_estimate_and_a_strong_statistic():
    g, cov, y = rare_variant_data(7, m=4)
    res, status = run(g, cov, y, 1, [0], [1])
    beta, se, _, half_stat = res[0]
    assert status[0] == 0
    assert 1.5 < beta < 8 and 0 < se < 5 and half_stat > 0


def test_two_by_two_table_equals_half_added_to_every_cell():
    # For a binary exposure with an intercept (a saturated model of the 2 x 2 table), the Firth
    # estimate of the log odds ratio is the one with 1/2 added to each cell (Firth 1993; Heinze &
    # Schemper 2002, section 2), and its variance is the sum of 1 / (n p (1 - p)) over the groups.
    a, b, c, d = 5, 0, 100, 895  # exposed cases, exposed controls, unexposed cases, controls
    x = np.repeat([1.0, 1.0, 0.0, 0.0], [a, b, c, d])
    y = np.repeat([1.0, 0.0, 1.0, 0.0], [a, b, c, d])
    res, status = run(x[:, None], np.ones((x.size, 1)), y, 1, [0], [0], tol=1e-20)
    expected_beta = np.log((a + 0.5) / (b + 0.5)) - np.log((c + 0.5) / (d + 0.5))
    p1, p0 = (a + 0.5) / (a + b + 1), (c + 0.5) / (c + d + 1)
    expected_se = np.sqrt(1 / ((a + b) * p1 * (1 - p1)) + 1 / ((c + d) * p0 * (1 - p0)))
    assert status[0] == 0
    np.testing.assert_allclose(res[0, :2], [expected_beta, expected_se], rtol=1e-9)


def test_result_does_not_depend_on_the_scale_of_a_covariate():
    g, cov, y = rare_variant_data(11, m=4)
    scaled = cov * np.array([1.0, 1e7, 1e-6])
    res, status = run(g, cov, y, 1, [0], [0, 1, 2, 3])
    res_scaled, status_scaled = run(g, scaled, y, 1, [0], [0, 1, 2, 3])
    assert status.tolist() == status_scaled.tolist() == [0] * 4
    np.testing.assert_allclose(res_scaled, res, rtol=1e-6)


def test_kept_rows_are_the_rows_without_nan_in_the_block():
    g, cov, y = rare_variant_data(3, m=4)
    g[:5, 2] = np.nan
    g[5:9, 3] = np.nan
    res, _ = run(g, cov, y, 2, [0, 1], [1])
    kept = ~np.isnan(g[:, 2:4]).any(axis=1)
    assert res[0, 4] == kept.sum()
    np.testing.assert_allclose(res[0], oracle_row(g, cov, y, 2, [0, 1], 1), rtol=1e-6)


def test_rows_without_a_result_get_nan_and_a_status():
    g, cov, y = rare_variant_data(5, n=200, m=4)
    g[:, 1] = np.nan
    g[:197, 1] = np.nan
    g[197:, 1] = [0.0, 1.0, 2.0]  # 3 kept rows, 4 coefficients
    g[:, 2] = 2.0 * cov[:, 2]  # collinear with a covariate: singular information
    bad_cov = cov.copy()
    bad_cov[10, 1] = np.inf
    res, status = run(g, cov, y, 1, [0], [1, 2, 0])
    assert status.tolist() == [3, 4, 0]
    assert res[0, 2] == 3 and np.isnan(res[0, [0, 1, 3]]).all()
    assert np.isnan(res[1, [0, 1, 3]]).all()
    res, status = run(g, bad_cov, y, 1, [0], [0])
    assert status.tolist() == [2] and np.isnan(res[0, 3])
    res, status = run(g, cov, y, 1, [0], [0], max_iter=2)
    assert status.tolist() == [1] and np.isnan(res[0, 3])


@pytest.mark.parametrize(
    ("change", "match"),
    [
        pytest.param({"blocks": [4]}, "blocks entry 4 is outside", id="block-out-of-range"),
        pytest.param({"tested": [1]}, "tested_cols entry 1", id="tested-out-of-range"),
        pytest.param({"test_size": 0}, "test_size must be at least 1", id="test-size"),
        pytest.param({"res": np.zeros((2, 4))}, "res should be a matrix", id="res-shape"),
        pytest.param({"y": np.zeros(3)}, "phenotype has 3 entries", id="phenotype-length"),
    ],
)
def test_bad_arguments_are_refused(change, match):
    g, cov, y = rare_variant_data(1, n=50, m=4)
    args = {"y": y, "test_size": 1, "tested": [0], "blocks": [0], "res": np.zeros((1, 4))}
    args.update(change)
    with pytest.raises(ValueError, match=match):
        _kernels.firth_lrt(
            g,
            cov,
            args["y"],
            args["test_size"],
            args["tested"],
            args["blocks"],
            args["res"],
            25,
            1e-10,
        )


# ------------------------------------------------------------------------------------ the scan


def rare_cohort(seed: int = 3, n: int = 3000):
    """Ordinary variants, then rare ones carried by cases only (3-11 carriers) and one carried
    by controls only; 1% missing calls."""
    rng = np.random.default_rng(seed)
    cov = rng.normal(size=(n, 2))
    y = (rng.random(n) < 1 / (1 + np.exp(-(-1.4 + cov @ [0.3, -0.2])))).astype(float)
    g = rng.binomial(2, 0.3, size=(n, 12)).astype(float)
    cases, controls = np.flatnonzero(y == 1), np.flatnonzero(y == 0)
    for j, k in zip(range(6, 11), (3, 5, 7, 9, 11)):
        g[:, j] = 0.0
        g[rng.choice(cases, k, replace=False), j] = 1.0
    g[:, 11] = 0.0
    g[rng.choice(controls, 6, replace=False), 11] = 1.0
    g[rng.random(g.shape) < 0.01] = np.nan
    return g, cov, y


SEPARATED = list(range(6, 12))


@pytest.fixture(scope="module")
def rare_scans():
    g, cov, y = rare_cohort()
    tables = {mode: locusscan.scan(g, y, cov, model="logistic", firth=mode) for mode in MODES[::2]}
    with pytest.warns(locusscan.SeparationWarning, match="6 row.*SEPARATION"):
        tables["never"] = locusscan.scan(g, y, cov, model="logistic", firth="never")
    return g, cov, y, tables


MODES = ("fallback", "never", "always")


def _expected_p(g, cov, y, block):
    design = np.column_stack([np.ones(len(y)), cov])
    row = oracle_row(g, design, y, 1, [0], block)
    return row, stats.chi2.sf(2 * row[3], 1)


def test_separated_rare_variants_get_firth_p_values_that_match_the_oracle(rare_scans):
    g, cov, y, tables = rare_scans
    fallback, never = tables["fallback"], tables["never"]
    # Without the fallback these rows are answered by a fit that ran away (or not at all).
    runaway = (never["errcode"] != ".") | (never["standard_error"] > 100)
    assert runaway[SEPARATED].all() and not runaway[:6].any()
    assert fallback["method"].tolist() == ["lrt"] * 6 + ["firth"] * 6
    assert (fallback["errcode"] == ".").all()
    for block in SEPARATED:
        expected, p = _expected_p(g, cov, y, block)
        got = fallback.loc[block]
        assert got["p_value"] == pytest.approx(p, rel=1e-6)
        assert got["statistic"] == pytest.approx(2 * expected[3], rel=1e-6)
        np.testing.assert_allclose(
            got[["beta", "standard_error"]].to_numpy(float), expected[:2], rtol=1e-5
        )
        assert got["n"] == expected[2]
    # Rows the ordinary test answers are untouched.
    pd.testing.assert_frame_equal(
        fallback.drop(columns="method").loc[:5], never.drop(columns="method").loc[:5]
    )
    assert fallback.attrs["firth"] == "fallback" and fallback.attrs["firth_rows"] == 6


def test_always_refits_every_row_and_never_none(rare_scans):
    g, cov, y, tables = rare_scans
    assert (tables["always"]["method"] == "firth").all()
    assert (tables["never"]["method"] == "lrt").all()
    # Without Firth, rows whose carriers are all cases (or all controls) have no estimate.
    never = tables["never"].loc[SEPARATED]
    assert (never["errcode"] == "SEPARATION").all()
    assert never[["beta", "standard_error", "statistic", "p_value"]].isna().all().all()
    assert tables["never"].attrs["firth_rows"] == 0
    for block in (0, 3):
        _, p = _expected_p(g, cov, y, block)
        assert tables["always"].loc[block, "p_value"] == pytest.approx(p, rel=1e-6)
    with pytest.raises(ValueError, match="firth must be one of"):
        locusscan.scan(g, y, cov, model="logistic", firth="sometimes")


def test_a_zero_tolerance_still_lets_the_firth_fits_converge():
    g, cov, y = rare_cohort()
    table = locusscan.scan(g[:, SEPARATED], y, cov, model="logistic", tol=0.0)
    assert (table["method"] == "firth").all() and (table["errcode"] == ".").all()


@pytest.mark.parametrize("workers", [1, 2])
def test_firth_rows_do_not_depend_on_chunks_or_workers(rare_scans, workers):
    g, cov, y, tables = rare_scans
    for chunk_size in (1, 5):
        other = locusscan.scan(g, y, cov, model="logistic", chunk_size=chunk_size, workers=workers)
        pd.testing.assert_frame_equal(other, tables["fallback"], check_exact=True)


def test_failed_firth_rows_get_their_errcode_and_one_warning_that_counts_them(monkeypatch):
    g, cov, y = rare_cohort()
    monkeypatch.setattr(locusscan._firth, "FIRTH_MIN_ITER", 1)
    # Two updates finish no fit: every row goes to Firth (an unfinished fit has no estimate),
    # whose fits cannot finish in two steps either.
    with pytest.warns(locusscan.SeparationWarning, match=r"12 row\(s\) have errcode FIRTH_FAILED"):
        table = locusscan.scan(g, y, cov, model="logistic", max_iter=2)
    failed = table["errcode"] == "FIRTH_FAILED"
    assert failed.all() and (table["method"] == "firth").all()
    voided = ["beta", "standard_error", "statistic", "p_value", "neg_log_10_p_value"]
    assert table.loc[failed, voided].isna().all().all()


@pytest.mark.parametrize(
    ("n", "m", "p", "test_size", "blocks", "fill"),
    [
        pytest.param(0, 2, 1, 1, [0, 1], None, id="no-samples"),
        pytest.param(30, 3, 0, 1, [2], None, id="no-covariates"),
        pytest.param(30, 3, 1, 4, [], None, id="no-blocks"),
        pytest.param(30, 4, 2, 2, [1, 1], np.inf, id="infinite-dosage-twice"),
        pytest.param(30, 4, 2, 1, [3, 0], np.nan, id="all-missing-block"),
    ],
)
def test_edge_inputs_give_rows_without_a_result_not_a_crash(n, m, p, test_size, blocks, fill):
    rng = np.random.default_rng(n + m)
    g = rng.binomial(2, 0.4, size=(n, m)).astype(float)
    if fill is not None:
        g[:, -1] = fill
    cov = np.column_stack([np.ones(n), rng.normal(size=(n, max(p - 1, 0)))])[:, :p]
    y = (rng.random(n) < 0.5).astype(float)
    res = np.full((len(blocks), 2 * test_size + 2), -1.0)
    status = _kernels.firth_lrt(g, cov, y, test_size, [0], blocks, res, 50, 1e-10)
    assert len(status) == len(blocks) and set(status.tolist()) <= {0, 1, 2, 3, 4}
    for k, block in enumerate(blocks):
        kept = ~np.isnan(g[:, block * test_size : (block + 1) * test_size]).any(axis=1)
        assert res[k, 2 * test_size] == kept.sum()
        assert (status[k] == 0) == np.isfinite(res[k, -1])


def test_complete_separation_converges_within_the_scan_iteration_floor():
    # A variant that predicts the outcome perfectly: the penalized likelihood is nearly flat along
    # the covariates and the steps converge slowly (136 steps for this sample).
    rng = np.random.default_rng(1)
    n = 240
    y = (rng.random(n) < 0.4).astype(float)
    cov = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    g = (2.0 * y)[:, None]
    res, status = run(g, cov, y, 1, [0], [0], max_iter=locusscan._firth.FIRTH_MIN_ITER, tol=1e-10)
    assert status.tolist() == [0]
    np.testing.assert_allclose(res[0], oracle_row(g, cov, y, 1, [0], 0), rtol=1e-5)


def _misaligned(a: np.ndarray) -> np.ndarray:
    """A copy of a float64 array at an address one byte past an 8-byte boundary."""
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=np.float64, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def test_misaligned_arrays_give_the_same_refits():
    """Arrays unpickled from a Dask message can be misaligned; the kernel reads them in place."""
    from locusscan import _firth

    g, cov, y = rare_variant_data(5)
    res = np.full((g.shape[1], 4), np.nan)
    blocks = np.arange(g.shape[1])
    options = dict(block_size=1, tested=(0,), max_iter=MAX_ITER, tol=TOL)
    want = _firth.refit(g, cov, y, res, blocks, **options)
    got = _firth.refit(_misaligned(g), _misaligned(cov), _misaligned(y), res, blocks, **options)
    for a, b in zip(want, got):
        np.testing.assert_array_equal(a, b)


# ------------------------------------------------------------------------------------ few carriers


def _few_carrier_cases():
    """Designs users meet most: single carriers, two carriers, all carriers on one side, and a
    binary covariate that separates together with the variant."""
    rng = np.random.default_rng(26)
    n = 400
    cov = np.column_stack([np.ones(n), rng.normal(size=n), rng.binomial(1, 0.3, size=n)])
    y = (rng.random(n) < 0.15).astype(float)
    cases, controls = np.flatnonzero(y == 1), np.flatnonzero(y == 0)
    columns = {
        "one-case-carrier": [cases[0]],
        "one-control-carrier": [controls[0]],
        "two-carriers-mixed": [cases[1], controls[1]],
        "all-carriers-cases": list(cases[2:7]),
        "all-carriers-controls": list(controls[2:9]),
    }
    out = []
    for name, rows in columns.items():
        g = np.zeros(n)
        g[rows] = 1.0
        out.append(pytest.param(g, cov, y, id=name))
        out.append(pytest.param(g, cov[:, :1], y, id=f"{name}-intercept-only"))
    # The variant's carriers are all cases and so is every sample with the binary covariate
    # set among the carriers' complement: separation lies in the pair only.
    x2 = np.zeros(n)
    x2[cases[10:20]] = 1.0
    g = np.zeros(n)
    g[cases[20:23]] = 1.0
    out.append(pytest.param(g, np.column_stack([cov[:, :2], x2]), y, id="covariate-separates-too"))
    return out


@pytest.mark.parametrize(("g", "cov", "y"), _few_carrier_cases())
def test_few_carriers_match_the_penalized_likelihood_to_1e8(g, cov, y):
    from firth_oracle import lrt_row

    res, status = run(g[:, None], cov, y, 1, [0], [0], max_iter=250, tol=1e-10)
    assert status.tolist() == [0]
    beta, se, half = lrt_row(np.column_stack([g, cov]), y, [0], 1)
    np.testing.assert_allclose(res[0, [0, 1, 3]], [beta[0], se[0], half], rtol=1e-8)


@pytest.mark.skipif(shutil.which("Rscript") is None, reason="Rscript is not installed")
def test_single_carriers_match_brglm2(tmp_path):
    rng = np.random.default_rng(5)
    n = 300
    c1 = rng.normal(size=n)
    y = (rng.random(n) < 0.2).astype(float)
    g = np.zeros((n, 3))
    g[np.flatnonzero(y == 1)[0], 0] = 1.0
    g[np.flatnonzero(y == 0)[0], 1] = 1.0
    g[np.flatnonzero(y == 1)[1:3], 2] = 1.0
    pd.DataFrame({"y": y, "g0": g[:, 0], "g1": g[:, 1], "g2": g[:, 2], "c1": c1}).to_csv(
        tmp_path / "d.csv", index=False
    )
    script = (
        "ok <- suppressMessages(requireNamespace('brglm2', quietly = TRUE)); "
        "if (!ok) quit(status = 3); d <- read.csv(commandArgs(TRUE)[1]); "
        "for (v in c('g0', 'g1', 'g2')) { f <- glm(as.formula(paste('y ~', v, '+ c1')), data = d, "
        "family = binomial, method = brglm2::brglmFit, type = 'AS_mean', epsilon = 1e-12, "
        "maxit = 1000, start = rep(0, 3)); "
        "cat(sprintf('%.15g %.15g\\n', coef(f)[2], sqrt(diag(vcov(f)))[2])) }"
    )
    done = subprocess.run(
        ["Rscript", "-e", script, str(tmp_path / "d.csv")],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if done.returncode == 3:
        pytest.skip("R package brglm2 is not installed")
    assert done.returncode == 0, done.stderr
    expected = np.loadtxt(done.stdout.splitlines())
    res, status = run(g, np.column_stack([np.ones(n), c1]), y, 1, [0], [0, 1, 2], 250, 1e-10)
    assert status.tolist() == [0, 0, 0]
    np.testing.assert_allclose(res[:, :2], expected, rtol=1e-8)


def _jointly_separated_block(seed: int = 4, n: int = 400):
    """A block of two variants where neither column alone has its carriers on one side but
    their difference separates: g0 - g1 > 0 only on cases, < 0 only on controls."""
    rng = np.random.default_rng(seed)
    cov = rng.normal(size=(n, 1))
    y = (rng.random(n) < 0.3).astype(float)
    cases, controls = np.flatnonzero(y == 1), np.flatnonzero(y == 0)
    shared = np.concatenate([cases[:4], controls[:6]])
    g = np.zeros((n, 2))
    g[np.concatenate([shared, cases[4:9]]), 0] = 1.0
    g[np.concatenate([shared, controls[6:12]]), 1] = 1.0
    return g, cov, y


def test_separation_in_a_combination_of_a_blocks_columns_reaches_firth():
    g, cov, y = _jointly_separated_block()
    assert not locusscan._firth.separated_blocks(g, y, 2, has_constant=True).any()
    fallback = locusscan.scan(g, y, cov, model="logistic", block_size=2)
    assert fallback["method"].tolist() == ["firth"] and fallback["errcode"].tolist() == ["."]
    design = np.column_stack([np.ones(len(y)), cov])
    expected = oracle_row(g, design, y, 2, [0, 1], 0)
    np.testing.assert_allclose(fallback.loc[0, "statistic"], 2 * expected[5], rtol=1e-6)
    with pytest.warns(locusscan.SeparationWarning, match="1 row.*SEPARATION"):
        never = locusscan.scan(g, y, cov, model="logistic", block_size=2, firth="never")
    assert never["errcode"].tolist() == ["SEPARATION"]
    assert never.filter(regex="^(beta|standard_error|statistic|p_value)").isna().all().all()
