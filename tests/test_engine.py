"""The scan engine against the module's exact path, over random problems users meet.

Every pair the engine answers must agree with the exact least-squares test on the variant's kept
rows within 1e-8 relative (beta, standard error, F; the kept count exactly), pairs it cannot serve
must be handed to the module, and a scan through the engine must give the table a scan through
the module gives: same errcodes, numbers and log p within 1e-8. A .bed's 2-bit codes, decoded
inside the kernel, must give the bits of the same dosages passed as float64.
"""

from __future__ import annotations

import warnings
from pathlib import Path

import locusfit
import numpy as np
import pandas as pd
import pytest
from locusscan import BedSource, _engine, scan
from scipy import stats as sps

internal = pytest.importorskip("_locusfit_internal")

RTOL = 1e-8


def exact_rows(g: np.ndarray, c: np.ndarray, y: np.ndarray) -> np.ndarray:
    res = np.empty((g.shape[1], 4))
    internal.linear_f_test(g, c, y, 1, [0], res, True)
    return res


def problem(kind: str, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Genotypes (n x m, NaN missing), an intercept and covariates, and 3 phenotypes."""
    rng = np.random.default_rng(seed)
    n, m = 300, 24
    z = rng.normal(size=(n, 4))
    c = np.column_stack([np.ones(n), z])
    if kind == "rare":
        g = rng.binomial(2, rng.uniform(0.0005, 0.01, m), size=(n, m)).astype(float)
        g[:, 0] = 0.0
        g[rng.integers(n), 0] = 1.0  # a singleton
        g[:, 1] = 0.0
        g[rng.integers(n, size=2), 1] = [1.0, 2.0]
        g[:, 2] = 0.0  # monomorphic
    else:
        g = rng.binomial(2, rng.uniform(0.05, 0.5, m), size=(n, m)).astype(float)
    g[rng.random(g.shape) < 0.02] = np.nan
    y = rng.normal(size=(n, 3)) + 0.4 * np.nan_to_num(g[:, :1]) + z[:, :1]
    if kind == "heavy_missing":
        # Missing calls where the phenotype is extreme: the dropped rows hold much of its sums.
        extreme = np.abs(y[:, 0] - y[:, 0].mean()) > 1.0
        g[extreme & (rng.random(n) < 0.8), :12] = np.nan
        g[rng.random(n) < 0.6, 12:] = np.nan
    elif kind == "collinear":
        g[:, 3] = np.round(z[:, 0] > 0.5) * 2.0  # a genotype equal to a function of a covariate
        c = np.column_stack([c, g[:, 3]])
        c[np.isnan(c)] = 0.0
        g[:, 4] = 1.0  # constant: collinear with the intercept
        g[:, 5] = g[:, 6]  # duplicated, harmless alone
    elif kind == "scaled":
        c[:, 1:] *= np.array([1e6, 1e-4, 1.0, 3e3])
        y[:, 1] = y[:, 1] * 1e-150
        y[:, 2] = y[:, 2] + 1e8
        g = g * 0.37 + 0.11  # dosages, not hard calls
    elif kind == "offset":
        y[:, 1] = y[:, 1] * 1e-3 + 1e3  # far from zero against its spread
        y[:, 2] = y[:, 2] + 1e8
    elif kind == "ties":
        y = np.round(y)
    return g, c, y


KINDS = ["common", "rare", "heavy_missing", "collinear", "scaled", "offset", "ties"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", [1, 2])
def test_answered_pairs_match_the_exact_test(kind: str, seed: int) -> None:
    g, c, y = problem(kind, seed)
    state = _engine.linear_state(c, y)
    res, answered = _engine.linear_results(state, g)
    m = g.shape[1]
    for t in range(y.shape[1]):
        exact = exact_rows(g, c, y[:, t])
        mine = res[t * m : (t + 1) * m]
        ok = answered[t * m : (t + 1) * m]
        # What the exact test cannot estimate must never be answered with numbers.
        assert not (ok & ~np.isfinite(exact[:, 3])).any()
        np.testing.assert_array_equal(mine[ok, 2], exact[ok, 2])
        np.testing.assert_allclose(mine[ok][:, [0, 1, 3]], exact[ok][:, [0, 1, 3]], rtol=RTOL)
        df = exact[ok, 2] - c.shape[1] - 1
        np.testing.assert_allclose(
            sps.f.logsf(mine[ok, 3], 1, df), sps.f.logsf(exact[ok, 3], 1, df), rtol=RTOL
        )
        if kind in ("common", "ties"):
            # The engine must serve ordinary problems itself, not hand them all back.
            assert ok.mean() > 0.9


def test_dosages_read_in_any_layout_give_the_same_bits() -> None:
    g, c, y = problem("common", 3)
    state = _engine.linear_state(c, y)
    first = _engine.linear_results(state, np.asfortranarray(g))
    for layout in (np.ascontiguousarray(g), g[:, ::-1][:, ::-1]):
        again = _engine.linear_results(state, layout)
        np.testing.assert_array_equal(first[0][first[1]], again[0][again[1]])
        np.testing.assert_array_equal(first[1], again[1])


def test_a_variant_gets_the_same_bits_in_any_block_of_variants() -> None:
    # 150 variants (more than one block of the kernel) over 1,029 samples (chunks of rows and a
    # tail of one row), missing calls at chunk edges and in the tail; each variant alone gives
    # the bits it gets among the others, and the rows stay the exact test's.
    rng = np.random.default_rng(11)
    n, m = 1029, 150
    c = np.column_stack([np.ones(n), rng.standard_normal((n, 3))])
    y = (c @ [0.5, 1.0, -0.3, 0.2] + rng.standard_normal(n))[:, None]
    g = rng.binomial(2, 0.3, size=(n, m)).astype(float)
    g[rng.random((n, m)) < 0.02] = np.nan
    g[[255, 256, 1028], 3] = np.nan
    state = _engine.linear_state(c, y)
    together, answered = _engine.linear_results(state, np.asfortranarray(g))
    assert answered.all()
    for j in (0, 3, 63, 64, 149):
        alone, _ = _engine.linear_results(state, np.asfortranarray(g[:, [j]]))
        np.testing.assert_array_equal(together[j], alone[0])
    np.testing.assert_allclose(together[:, :2], exact_rows(g, c, y[:, 0])[:, :2], rtol=RTOL)


@pytest.mark.parametrize("kind", ["rare", "heavy_missing", "collinear", "scaled", "offset"])
def test_a_scan_through_the_engine_equals_one_through_the_module(
    kind: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    g, c, y = problem(kind, 5)
    traits = pd.DataFrame(y, columns=["a", "b", "c"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        engine = scan(g, traits, c[:, 1:], chunk_size=7, drop_redundant_covariates=True)

        def decline_all(state: _engine.LinearState, g: np.ndarray) -> tuple:
            m = g.shape[1]
            return np.zeros((state.n_traits * m, 4)), np.zeros(state.n_traits * m, dtype=bool)

        monkeypatch.setattr(_engine, "linear_results", decline_all)
        module = scan(g, traits, c[:, 1:], chunk_size=7, drop_redundant_covariates=True)
    pd.testing.assert_series_equal(engine["errcode"], module["errcode"])
    pd.testing.assert_series_equal(engine["n"], module["n"])
    for name in (
        "beta",
        "standard_error",
        "statistic",
        "neg_log_10_p_value",
        "effect_allele_frequency",
    ):
        np.testing.assert_allclose(engine[name], module[name], rtol=RTOL, err_msg=name)
    # The module itself, on one phenotype's kept rows, is the reference the table reports.
    keep = ~np.isnan(y[:, 0])
    ok = (module["errcode"] == ".").to_numpy()[: g.shape[1]]
    res = np.empty((g.shape[1], 4))
    design = np.column_stack([np.ones(keep.sum()), c[keep, 1:]])
    locusfit.linear_f_test(g[keep], design, y[keep, 0], 1, [0], res)
    np.testing.assert_allclose(engine["beta"][: g.shape[1]][ok], res[ok, 0], rtol=RTOL)


def write_bed(prefix: Path, g: np.ndarray) -> None:
    """A variant-major PLINK 1 .bed of allele-1 counts g (samples x variants, NaN missing)."""
    n, m = g.shape
    code = np.where(np.isnan(g), 1, np.select([g == 2, g == 1], [0, 2], 3)).astype(np.uint8)
    padded = np.zeros((m, -(-n // 4) * 4), dtype=np.uint8)
    padded[:, :n] = code.T
    packed = (padded.reshape(m, -1, 4) << np.array([0, 2, 4, 6], dtype=np.uint8)).sum(
        axis=2, dtype=np.uint8
    )
    prefix.with_suffix(".bed").write_bytes(b"\x6c\x1b\x01" + packed.tobytes())
    fam = [f"f{i} s{i} 0 0 0 -9" for i in range(n)]
    prefix.with_suffix(".fam").write_text("\n".join(fam) + "\n")
    bim = [f"1 v{j} 0 {j + 1} A G" for j in range(m)]
    prefix.with_suffix(".bim").write_text("\n".join(bim) + "\n")


@pytest.mark.parametrize("chunk_size", [5, 64])
@pytest.mark.parametrize("subset", [False, True])
def test_bed_codes_give_the_bits_of_the_decoded_dosages(
    tmp_path: Path, chunk_size: int, subset: bool, monkeypatch: pytest.MonkeyPatch
) -> None:
    g, c, y = problem("rare", 7)
    g = np.round(g[:299])  # hard calls; 299 samples: the last byte holds 3
    n = g.shape[0]
    write_bed(tmp_path / "x", g)
    rows = np.random.default_rng(0).permutation(n)[:250] if subset else np.arange(n)
    source = BedSource(tmp_path / "x", sample_index=rows if subset else None)
    traits = y[rows][:, :2]
    traits[:9, 1] = np.nan
    stored = []
    original = _engine.linear_results_codes
    monkeypatch.setattr(
        _engine, "linear_results_codes", lambda *a: stored.append(1) or original(*a)
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from_codes = scan(source, traits, c[rows][:, 1:], chunk_size=chunk_size)
        dense = scan(g[rows], traits, c[rows][:, 1:], chunk_size=chunk_size)
    assert stored, "the .bed's codes did not reach the engine"
    pd.testing.assert_frame_equal(
        from_codes.drop(columns="variant_id"), dense.drop(columns="variant_id"), check_exact=True
    )


# --------------------------------------------------------------------------------------------
# The logistic engine against the module's logistic_lrt.

MAX_ITER, TOL = 25, 1e-10
ATOL = 1e-10


def logistic_problem(kind: str, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Genotypes (n x m, NaN missing), an intercept and covariates, and a 0/1 outcome."""
    rng = np.random.default_rng(seed)
    # "long": enough samples that the engine's sweeps run over several blocks of rows.
    n, m = (9001, 8) if kind == "long" else (400, 16)
    z = rng.normal(size=(n, 3))
    c = np.column_stack([np.ones(n), z])
    g = rng.binomial(2, rng.uniform(0.05, 0.5, m), size=(n, m)).astype(float)
    g[rng.random(g.shape) < 0.02] = np.nan
    eta = 0.5 * np.nan_to_num(g[:, 0]) + z[:, 0] - 1.0
    y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float)
    if kind == "rare":
        g[:, :8] = 0.0
        g[rng.integers(n), 0] = 1.0  # singletons: a case and a control
        g[rng.choice(np.flatnonzero(y == 0)), 1] = 1.0
        g[rng.choice(np.flatnonzero(y == 1)), 1] = 1.0
        g[rng.integers(n, size=2), 2] = [1.0, 2.0]  # a doubleton
        g[rng.integers(n, size=2), 3] = 1.0
        for j in range(4, 8):  # rare: a handful of carriers
            g[rng.integers(n, size=rng.integers(3, 12)), j] = 1.0
        g[:, :8][rng.random((n, 8)) < 0.01] = np.nan
    elif kind == "missing_tied":
        # Calls go missing mostly among cases: the kept rows' covariates-only fit moves.
        cases = y == 1
        g[cases[:, None] & (rng.random((n, m)) < 0.3)] = np.nan
        g[:, 8:][rng.random((n, m - 8)) < 0.4] = np.nan
    elif kind == "near_separation":
        # A variant whose carriers are almost all cases, one carried by cases only, and a strong
        # covariate that fits most samples closely.
        carriers = rng.choice(np.flatnonzero(y == 1), 15, replace=False)
        g[:, 0] = 0.0
        g[carriers, 0] = 1.0
        g[rng.choice(np.flatnonzero(y == 0)), 0] = 1.0
        g[:, 1] = 0.0
        g[carriers[:5], 1] = 1.0
        c[:, 1] = z[:, 0] * 4.0
        y = (
            rng.random(n) < 1 / (1 + np.exp(-(1.5 * z[:, 0] + 0.4 * np.nan_to_num(g[:, 2]))))
        ).astype(float)
    elif kind == "scaled":
        c[:, 1:] *= np.array([50.0, 1e-2, 3.0])  # age in years, a small principal component
        g = g * 0.37 + 0.11  # dosages, not hard calls
    return g, c, y


LOGISTIC_KINDS = ["common", "rare", "missing_tied", "near_separation", "scaled", "long"]


def logistic_module_rows(g: np.ndarray, c: np.ndarray, y: np.ndarray) -> np.ndarray:
    res = np.empty((g.shape[1], 4))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        locusfit.logistic_lrt(g, c, y, 1, [0], res, MAX_ITER, TOL)
    return res


@pytest.mark.parametrize("kind", LOGISTIC_KINDS)
@pytest.mark.parametrize("seed", [1, 2])
def test_logistic_answered_rows_match_the_module(kind: str, seed: int, capfd) -> None:
    g, c, y = logistic_problem(kind, seed)
    state = _engine.logistic_state(c, y, MAX_ITER, TOL)
    assert state is not None
    res, answered = _engine.logistic_results(state, g)
    reference = logistic_module_rows(g, c, y)
    capfd.readouterr()  # the module's separation lines
    ok = answered
    # Rows the module cannot estimate must never get numbers from the engine.
    assert not (ok & ~np.isfinite(reference).all(axis=1)).any()
    np.testing.assert_array_equal(res[ok, 2], reference[ok, 2])
    np.testing.assert_allclose(
        res[ok][:, [0, 1, 3]], reference[ok][:, [0, 1, 3]], rtol=RTOL, atol=ATOL
    )
    np.testing.assert_allclose(
        sps.chi2.logsf(2 * res[ok, 3], 1),
        sps.chi2.logsf(2 * reference[ok, 3], 1),
        rtol=RTOL,
        atol=ATOL,
    )
    if kind in ("common", "missing_tied", "scaled", "long"):
        assert ok.mean() > 0.9  # ordinary variants are the engine's, not the module's


def test_logistic_rows_with_and_without_missing_calls_take_both_null_fits() -> None:
    """A variant without missing calls reuses the shared fit; one with missing calls refits."""
    g, c, y = logistic_problem("common", 3)
    g[:, :4] = np.nan_to_num(g[:, :4], nan=1.0)
    state = _engine.logistic_state(c, y, MAX_ITER, TOL)
    assert state is not None
    res, answered = _engine.logistic_results(state, g)
    assert answered.all()
    reference = logistic_module_rows(g, c, y)
    np.testing.assert_allclose(res, reference, rtol=RTOL, atol=ATOL)


def test_logistic_state_declines_what_the_engine_cannot_serve() -> None:
    g, c, y = logistic_problem("common", 4)
    # Loose limits: the module's numbers then depend on its starting values.
    assert _engine.logistic_state(c, y, 5, TOL) is None
    assert _engine.logistic_state(c, y, MAX_ITER, 1e-3) is None
    # Covariates on scales 1e16 apart: the module's fits take their exact path.
    assert _engine.logistic_state(c * np.array([1.0, 1e5, 1e-3, 1.0]), y, MAX_ITER, TOL) is None
    # Covariates that separate the outcome: no covariates-only estimate.
    separating = np.column_stack([c, np.where(y == 1, 1.0, -1.0)])
    assert _engine.logistic_state(separating, y, MAX_ITER, TOL) is None
    # An infinite call goes to the module.
    state = _engine.logistic_state(c, y, MAX_ITER, TOL)
    assert state is not None
    g[3, 0] = np.inf
    _, answered = _engine.logistic_results(state, g[:, :2])
    assert answered.tolist() == [False, True]


@pytest.mark.parametrize("kind", ["rare", "missing_tied", "near_separation", "scaled"])
def test_a_logistic_scan_through_the_engine_equals_one_through_the_module(
    kind: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    g, c, y = logistic_problem(kind, 5)
    kw = {"model": "logistic", "chunk_size": 5}
    answered = []
    original = _engine.logistic_results
    monkeypatch.setattr(
        _engine,
        "logistic_results",
        lambda *a, **k: (lambda out: answered.append(out[1].sum()) or out)(original(*a, **k)),
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        engine = scan(g, y, c[:, 1:], **kw)
    assert sum(answered) > g.shape[1] // 2, "the scan did not go through the engine"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")

        def decline_all(state: _engine.LogisticState, g: np.ndarray, **_: object) -> tuple:
            return np.zeros((g.shape[1], 4)), np.zeros(g.shape[1], dtype=bool)

        monkeypatch.setattr(_engine, "logistic_results", decline_all)
        module = scan(g, y, c[:, 1:], **kw)
    for name in ("errcode", "method", "n", "n_cases"):
        pd.testing.assert_series_equal(engine[name], module[name])
    for name in ("beta", "standard_error", "statistic", "neg_log_10_p_value"):
        np.testing.assert_allclose(engine[name], module[name], rtol=RTOL, atol=ATOL, err_msg=name)


def kernel_rows(state: _engine.LogisticState, g: np.ndarray, group: int) -> tuple:
    res = np.full((g.shape[1], 4), np.nan)
    answered = np.zeros(g.shape[1], dtype=np.uint8)
    _engine.logistic_kernel(state, np.asfortranarray(g), res, answered, group=group)
    return res, answered


@pytest.mark.parametrize("kind", ["missing_tied", "rare", "long"])
def test_logistic_rows_do_not_depend_on_the_variants_tested_together(kind: str) -> None:
    """Any group size gives every variant the bits it has alone, declined ones included."""
    g, c, y = logistic_problem(kind, 6)
    g[:, 1] = np.nan  # no kept rows
    g[5, 2] = np.inf
    g[: len(y) // 2, 3] = np.nan  # many missing calls: the kept rows gathered
    state = _engine.logistic_state(c, y, MAX_ITER, TOL)
    assert state is not None
    alone, answered = kernel_rows(state, g, 1)
    assert answered.any() and not answered[[1, 2]].any()
    for group in (3, 16):
        res, flags = kernel_rows(state, g, group)
        np.testing.assert_array_equal(flags, answered)
        np.testing.assert_array_equal(res, alone)
    # One variant in the middle of a group equals itself scanned alone.
    single, _ = kernel_rows(state, g[:, 4:5], 8)
    np.testing.assert_array_equal(single[0], alone[4])
    with pytest.raises(ValueError, match="group"):
        kernel_rows(state, g, 0)


# --------------------------------------------------------------------------------------------
# The score screen.


def numpy_score(g: np.ndarray, c: np.ndarray, y: np.ndarray, mu: np.ndarray) -> np.ndarray:
    """Score chi-square of every column of g from the covariates-only fit mu (all samples).

    On a variant's kept rows the covariates' score is not zero where calls are missing; the
    statistic is the genotype's score after the covariates: U' I^-1 U - Uc' Icc^-1 Uc, with U and
    the information I = X' W X at mu over the kept rows (X = [x, covariates]).
    """
    out = np.empty(g.shape[1])
    for j in range(g.shape[1]):
        kept = ~np.isnan(g[:, j])
        x = np.column_stack([g[kept, j], c[kept]])
        r = y[kept] - mu[kept]
        w = mu[kept] * (1 - mu[kept])
        u = x.T @ r
        info = x.T @ (w[:, None] * x)
        out[j] = u @ np.linalg.solve(info, u) - u[1:] @ np.linalg.solve(info[1:, 1:], u[1:])
    return out


@pytest.mark.parametrize("kind", ["common", "missing_tied", "scaled"])
def test_score_statistics_match_the_mathematics(kind: str) -> None:
    sm = pytest.importorskip("statsmodels.api")
    g, c, y = logistic_problem(kind, 6)
    state = _engine.logistic_state(c, y, MAX_ITER, TOL)
    assert state is not None
    res, scored = _engine.logistic_results(state, g, score=True)
    assert scored.all()
    null = sm.GLM(y, c, family=sm.families.Binomial()).fit(tol=1e-12)
    expected = numpy_score(g, c, y, null.fittedvalues)
    np.testing.assert_allclose(res[:, 3], expected, rtol=1e-7, atol=1e-10)
    np.testing.assert_array_equal(res[:, 2], (~np.isnan(g)).sum(axis=0))
    # A variant without missing calls: the textbook score test, as statsmodels gives it.
    full = ~np.isnan(g).any(axis=0)
    g[:, 0] = np.nan_to_num(g[:, 0], nan=1.0)
    res, _ = _engine.logistic_results(state, g[:, :1], score=True)
    reference = null.score_test(exog_extra=g[:, :1])
    # statsmodels 0.15 returns a result with .statistic; 0.14 a (statistic, p, df) tuple.
    reference = reference[0] if isinstance(reference, tuple) else reference.statistic
    np.testing.assert_allclose(res[0, 3], np.ravel(reference)[0], rtol=1e-7)
    assert full.sum() < g.shape[1]  # the table above did exercise missing calls


def screen_problem() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A small GWAS: null variants, strong effects, a rare strong one, singletons, missing calls."""
    rng = np.random.default_rng(11)
    n, m = 1500, 40
    z = rng.normal(size=(n, 2))
    g = rng.binomial(2, rng.uniform(0.05, 0.5, m), size=(n, m)).astype(float)
    g[:, 30:] = rng.binomial(1, 0.004, size=(n, 10))  # rare: a few carriers
    g[:, 38] = 0.0
    g[7, 38] = 1.0  # a singleton
    g[rng.random(g.shape) < 0.02] = np.nan
    eta = (
        0.6 * np.nan_to_num(g[:, 0]) + 0.25 * np.nan_to_num(g[:, 1]) + 2.0 * np.nan_to_num(g[:, 31])
    )
    y = (rng.random(n) < 1 / (1 + np.exp(-(eta + z[:, 0] - 1.0)))).astype(float)
    return g, y, z


@pytest.mark.parametrize(
    ("screen_p", "firth"), [(0.05, "fallback"), (1.0, "fallback"), (0.3, "never")]
)
def test_screened_rows_equal_the_likelihood_ratio_run(screen_p: float, firth: str) -> None:
    g, y, z = screen_problem()
    kw = {"model": "logistic", "firth": firth, "chunk_size": 7}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        lrt = scan(g, y, z, **kw)
        screened = scan(g, y, z, **kw, logistic_test="score", screen_p=screen_p)
    by_score = (screened["method"] == "score").to_numpy()
    if screen_p == 1.0:
        assert not by_score.any()  # every p is below 1: every row is the LRT's
    else:
        assert by_score.sum() > 10
    # Every row the screen passes on is the LRT run's row, bit for bit.
    pd.testing.assert_frame_equal(screened[~by_score], lrt[~by_score], check_exact=True)
    # The strong effects, and the rare variants (few carriers), never stop at the screen.
    assert not by_score[[0, 1]].any() and not by_score[30:].any()
    rows = screened[by_score]
    assert (rows["errcode"] == ".").all()
    assert rows["beta"].isna().all() and rows["standard_error"].isna().all()
    assert (rows["p_value"] >= screen_p).all()
    np.testing.assert_allclose(rows["p_value"], sps.chi2.sf(rows["statistic"], 1), rtol=1e-12)
    # The score statistic sits near the LRT's for these null variants.
    np.testing.assert_allclose(rows["statistic"], lrt["statistic"][by_score], rtol=0.2, atol=0.05)
    assert screened.attrs["logistic_test"] == "score"
    assert screened.attrs["screen_p"] == screen_p


@pytest.mark.parametrize(
    ("options", "error"),
    [
        ({"logistic_test": "wald"}, ValueError),
        ({"logistic_test": "score", "model": "linear"}, ValueError),
        ({"logistic_test": "score", "block_size": 2}, ValueError),
        ({"logistic_test": "score", "screen_p": 0.0}, ValueError),
        ({"logistic_test": "score", "screen_p": 1.5}, ValueError),
        ({"logistic_test": "score", "screen_p": "0.05"}, TypeError),
    ],
)
def test_score_screen_options_are_checked(options: dict, error: type) -> None:
    g, y, z = screen_problem()
    kw = {"model": "logistic", **options}
    with pytest.raises(error):
        scan(g[:, :4], y, z, **kw)
