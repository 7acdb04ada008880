"""locusscan.scan against statsmodels, its invariances, error codes, refusals and fd capture."""

from __future__ import annotations

import ctypes
import multiprocessing
import os
import warnings
from typing import Any

import locusscan
import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from conftest import Cohort, RecordingSource
from locusscan import DroppedSamplesWarning, ScanWarning, SeparationWarning, scan
from locusscan._capture import capture_fd1
from locusscan._plan import prepare_scan
from locusscan._sizing import (
    DEFAULT_MEMORY,
    MAX_CHUNK_VARIANTS,
    chunk_bytes,
    chunk_variants,
    parse_memory,
)
from locusscan.scanning import _default_chunk_size
from scipy import stats

RTOL = 1e-6

# --------------------------------------------------------------------------------------------
# Oracle: statsmodels on each block's kept rows.


def _covariate_design(cohort: Cohort, intercept_mode: str):
    """(covariates argument, intercept flag, covariate columns the oracle fits)."""
    n = cohort.genotypes.shape[0]
    if intercept_mode == "added":
        return cohort.covariates, True, np.column_stack([np.ones(n), cohort.covariates])
    if intercept_mode == "given":  # a constant covariate is present: no intercept is added
        given = np.column_stack([cohort.covariates[:, :1], np.full(n, 3.0)])
        return given, True, given
    return None, False, np.empty((n, 0))  # no covariates, no intercept


def _oracle(model, g_block, y, cov, tested):
    kept = ~np.isnan(g_block).any(axis=1)
    x = np.column_stack([g_block[kept], cov[kept]])
    bs = g_block.shape[1]
    out = {"n": int(kept.sum()), "eaf": g_block[kept].mean(axis=0) / 2.0}
    if model == "linear":
        fit = sm.OLS(y[kept], x).fit()
        f_test = fit.f_test(np.eye(x.shape[1])[list(tested)])
        out.update(statistic=float(np.squeeze(f_test.fvalue)), p=float(f_test.pvalue))
    else:
        fit = sm.Logit(y[kept], x).fit(disp=0, method="newton", tol=1e-12, maxiter=100)
        rest = [j for j in range(x.shape[1]) if j not in tested]
        null = sm.Logit(y[kept], x[:, rest]).fit(disp=0, method="newton", tol=1e-12, maxiter=100)
        statistic = 2.0 * (fit.llf - null.llf)
        out.update(statistic=statistic, p=stats.chi2.sf(statistic, len(tested)))
        out["n_cases"] = int(y[kept].sum())
    out.update(beta=fit.params[:bs], se=fit.bse[:bs])
    return out


@pytest.mark.parametrize(
    ("model", "block_size", "test", "intercept_mode"),
    [
        ("linear", 1, None, "added"),
        ("linear", 1, None, "none"),
        ("linear", 2, None, "given"),
        ("linear", 3, [0, 2], "added"),
        ("logistic", 1, None, "added"),
        ("logistic", 2, [1], "given"),
    ],
)
def test_scan_matches_statsmodels_per_block(
    cohort: Cohort, model: str, block_size: int, test, intercept_mode: str
) -> None:
    m = cohort.genotypes.shape[1] // block_size * block_size
    genotypes = cohort.genotypes[:, :m]
    y = cohort.quantitative if model == "linear" else cohort.binary
    covariates, intercept, oracle_cov = _covariate_design(cohort, intercept_mode)

    table = scan(
        genotypes,
        y,
        covariates,
        model=model,
        block_size=block_size,
        test=test,
        intercept=intercept,
    )

    tested = list(range(block_size)) if test is None else test
    sfx = [""] if block_size == 1 else [f"_{k}" for k in range(block_size)]
    assert len(table) == m // block_size
    assert (table["errcode"] == ".").all()
    assert (table["df"] == len(tested)).all()
    for i, row in table.iterrows():
        first = i * block_size
        assert row["variant_index"] == first
        assert row["variant_id"] == ",".join(str(first + k) for k in range(block_size))
        want = _oracle(model, genotypes[:, first : first + block_size], y, oracle_cov, tested)
        assert row["n"] == want["n"]
        got_beta = [row[f"beta{s}"] for s in sfx]
        got_se = [row[f"standard_error{s}"] for s in sfx]
        got_eaf = [row[f"effect_allele_frequency{s}"] for s in sfx]
        np.testing.assert_allclose(got_beta, want["beta"], rtol=RTOL, atol=1e-10)
        np.testing.assert_allclose(got_se, want["se"], rtol=RTOL)
        np.testing.assert_allclose(got_eaf, want["eaf"], rtol=1e-12)
        assert row["statistic"] == pytest.approx(want["statistic"], rel=RTOL, abs=1e-9)
        assert row["p_value"] == pytest.approx(want["p"], rel=RTOL, abs=1e-12)
        assert row["neg_log_10_p_value"] == pytest.approx(-np.log10(want["p"]), rel=RTOL, abs=1e-9)
        if model == "logistic":
            assert row["n_cases"] == want["n_cases"]
            assert row["n_controls"] == want["n"] - want["n_cases"]


def test_linear_single_variant_p_value_is_the_two_sided_t_test(cohort: Cohort) -> None:
    table = scan(cohort.genotypes[:, :3], cohort.quantitative, cohort.covariates)
    for j, row in table.iterrows():
        kept = ~np.isnan(cohort.genotypes[:, j])
        x = sm.add_constant(np.column_stack([cohort.genotypes[kept, j], cohort.covariates[kept]]))
        fit = sm.OLS(cohort.quantitative[kept], x).fit()
        assert row["p_value"] == pytest.approx(fit.pvalues[1], rel=RTOL)
        assert row["statistic"] == pytest.approx(fit.tvalues[1] ** 2, rel=RTOL)


def test_extreme_statistic_keeps_an_exact_log_p_and_a_nonzero_p() -> None:
    rng = np.random.default_rng(3)
    n = 400
    g = rng.binomial(2, 0.4, size=(n, 2)).astype(np.float64)
    y = g @ np.array([1.0, -1.0]) + 0.01 * rng.normal(size=n)
    table = scan(g, y, block_size=2)
    fit = sm.OLS(y, sm.add_constant(g)).fit()
    f_value = float(np.squeeze(fit.f_test(np.eye(3)[1:]).fvalue))
    dfd = n - 3
    # P(F(2, d) >= f) = (1 + 2 f / d) ** (-d / 2), a closed form valid at any size.
    expected = (dfd / 2.0) * np.log1p(2.0 * f_value / dfd) / np.log(10.0)
    row = table.iloc[0]
    assert row["statistic"] == pytest.approx(f_value, rel=1e-6)
    assert row["neg_log_10_p_value"] == pytest.approx(expected, rel=1e-6)
    assert row["neg_log_10_p_value"] > 400
    assert row["p_value"] == np.finfo(np.float64).tiny


# --------------------------------------------------------------------------------------------
# Invariances: chunking, workers, several phenotypes at once.


@pytest.mark.parametrize(
    ("model", "workers", "start_method", "options"),
    [
        ("linear", 1, None, {"block_size": 2}),
        ("logistic", 2, "fork", {"block_size": 2}),
        ("logistic", 2, "spawn", {"block_size": 2}),
        ("logistic", 2, "fork", {}),
        ("logistic", 1, None, {"condition": [3]}),
        ("linear", 2, "fork", {"block_size": 2, "robust": "hc3", "condition": [5]}),
        ("linear", 1, None, {"interaction": 1, "condition": [3, 8]}),
        ("logistic", 2, "fork", {"interaction": 0, "condition": [2]}),
    ],
)
def test_results_are_bit_identical_across_chunk_sizes_and_workers(
    cohort: Cohort, model: str, workers: int, start_method, options, monkeypatch
) -> None:
    y = cohort.quantitative if model == "linear" else cohort.binary
    args = (cohort.genotypes, y, cohort.covariates)
    kw = {"model": model, **options}
    bs = kw.get("block_size", 1)
    warnings.simplefilter("ignore", DroppedSamplesWarning)  # conditioning drops samples
    reference = scan(*args, **kw, chunk_size=10)
    others = [scan(*args, **kw, chunk_size=2 * bs), scan(*args, **kw, chunk_size=4)]
    if workers > 1:
        if start_method not in multiprocessing.get_all_start_methods():
            pytest.skip(f"no {start_method} start method here")
        context = multiprocessing.get_context(start_method)
        monkeypatch.setattr(locusscan._pool, "_pool_context", lambda: context)
        source = RecordingSource(cohort.genotypes)  # read by the workers themselves
        ids = [str(i) for i in range(10)]
        others.append(scan(source, y, cohort.covariates, **kw, workers=workers, variant_ids=ids))
        others.append(scan(*args, **kw, workers=workers, chunk_size=4))  # an in-memory array
    for other in others:
        pd.testing.assert_frame_equal(other, reference, check_exact=True)


def test_scan_reads_the_source_chunk_by_chunk(cohort: Cohort) -> None:
    source = RecordingSource(cohort.genotypes)
    table = scan(source, cohort.quantitative, chunk_size=4)
    assert source.reads == [(0, 4), (4, 8), (8, 10)]
    assert list(table["variant_id"]) == source.variant_ids


def test_several_phenotypes_at_once_equal_one_at_a_time(cohort: Cohort) -> None:
    y1 = np.array(cohort.quantitative)
    y2 = np.array(cohort.quantitative[::-1])
    y1[:7] = np.nan
    y2[-3:] = np.nan
    phenotypes = pd.DataFrame({"height": y1, "weight": y2})
    with pytest.warns(DroppedSamplesWarning) as record:
        both = scan(cohort.genotypes, phenotypes, cohort.covariates, chunk_size=3)
    assert len(record) == 2
    assert list(both.columns[:2]) == ["phenotype", "variant_id"]
    assert list(both["phenotype"].unique()) == ["height", "weight"]
    for name, y in phenotypes.items():
        with pytest.warns(DroppedSamplesWarning):
            alone = scan(cohort.genotypes, y.to_numpy(), cohort.covariates)
        part = both[both["phenotype"] == name].drop(columns="phenotype").reset_index(drop=True)
        pd.testing.assert_frame_equal(part, alone, check_exact=True)
    assert both.attrs["samples"] == {
        "height": {"used": 233, "missing_phenotype": 7, "missing_covariate": 0},
        "weight": {"used": 237, "missing_phenotype": 3, "missing_covariate": 0},
    }


def test_missing_phenotype_and_covariates_drop_samples_before_the_scan(cohort: Cohort) -> None:
    y = np.array(cohort.binary)
    covariates = np.array(cohort.covariates)
    y[[0, 1]] = np.nan
    covariates[[1, 2], 0] = np.nan
    covariates[3, 1] = np.inf
    with pytest.warns(DroppedSamplesWarning, match="2 sample.*phenotype and 2 .*covariate"):
        table = scan(cohort.genotypes, y, covariates, model="logistic")
    keep = np.ones(len(y), dtype=bool)
    keep[:4] = False
    expected = scan(cohort.genotypes[keep], y[keep], covariates[keep], model="logistic")
    pd.testing.assert_frame_equal(table, expected, check_exact=True)
    assert table.attrs["samples"]["pheno0"] == {
        "used": len(y) - 4,
        "missing_phenotype": 2,
        "missing_covariate": 2,
    }


# --------------------------------------------------------------------------------------------
# Error codes: one bad variant never stops a scan.


def test_bad_variants_get_errcodes_and_no_p_value(cohort: Cohort, capfd) -> None:
    n = cohort.genotypes.shape[0]
    y = cohort.binary
    bad = np.column_stack(
        [
            cohort.genotypes[:, 0],  # good
            np.full(n, np.nan),  # no observation left
            np.full(n, 1.0),  # constant, collinear with the intercept
            np.where(y == 1, np.nan, cohort.genotypes[:, 2]),  # only controls left
            2.0 * y,  # predicts the outcome perfectly
        ]
    )
    capfd.readouterr()
    with pytest.warns(SeparationWarning, match="1 row.*SEPARATION"):
        table = scan(bad, y, cohort.covariates, model="logistic", firth="never")
    assert capfd.readouterr().out == ""
    assert list(table["errcode"]) == [
        ".",
        "TOO_FEW_OBS",
        "CONST_ALLELE",
        "CONST_PHENOTYPE",
        "SEPARATION",
    ]
    # A row with an error code carries none of the fit's numbers.
    voided = ["beta", "standard_error", "statistic", "p_value", "neg_log_10_p_value"]
    assert table[voided].notna().all(axis=1).tolist() == [True] + [False] * 4
    assert table.loc[1:, voided].isna().all().all()
    assert table.loc[1, "n"] == 0
    assert table.attrs["separation_warnings"] >= 1
    assert set(table["errcode"]) <= set(locusscan.ERRCODES)


def test_constant_quantitative_phenotype_flags_every_row(cohort: Cohort) -> None:
    table = scan(cohort.genotypes, np.full(cohort.genotypes.shape[0], 1.5), cohort.covariates)
    assert (table["errcode"] == "CONST_PHENOTYPE").all()
    assert table[["beta", "standard_error", "statistic", "p_value"]].isna().all().all()


# --------------------------------------------------------------------------------------------
# Refusals.


def _bad_inputs():
    n, m = 20, 4
    g = np.random.default_rng(0).binomial(2, 0.3, size=(n, m)).astype(float)
    y = np.r_[np.zeros(10), np.ones(10)]
    return [
        ("rows", (g, y[:-1]), {}, ValueError, "phenotype has 19 samples but genotypes has 20"),
        ("cov rows", (g, y, np.ones((19, 1))), {}, ValueError, "covariates has 19 samples"),
        ("1-D genotypes", (g[:, 0], y), {}, ValueError, "2-D samples x variants"),
        ("3-D genotypes", (g[None], y), {}, ValueError, "2-D samples x variants"),
        ("3-D phenotype", (g, y[:, None, None]), {}, ValueError, "phenotype must be 1-D"),
        ("no variants", (g[:, :0], y), {}, ValueError, "nothing to scan"),
        ("short block", (g[:, :1], y), {"block_size": 2}, ValueError, "nothing to scan"),
        ("text", (g, np.array(["a"] * n)), {}, TypeError, "phenotype must hold real numbers"),
        ("model", (g, y), {"model": "probit"}, ValueError, "model must be one of"),
        ("binary", (g, y + np.r_[np.zeros(19), 1.0]), {"model": "logistic"}, ValueError,
         r"in PLINK coding 1 = control, 2 = case and 0 means missing"),
        ("not binary", (g, y + 0.5), {"model": "logistic"}, ValueError,
         r"coded 0/1 \(0 = control, 1 = case.*or 1/2 \(1 = control, 2 = case\).*holds 0.5, 1.5"),
        ("one class", (g, np.ones(n)), {"model": "logistic"}, ValueError, "only cases"),
        ("no column", (g, y), {"model": "logistic", "intercept": False}, ValueError,
         "at least one covariate column"),
        ("chunk", (g, y), {"block_size": 2, "chunk_size": 3}, ValueError,
         "chunk_size must be a multiple of block_size=2"),
        ("test", (g, y), {"block_size": 2, "test": [2]}, ValueError, "test position 2"),
        ("ids", (g, y), {"variant_ids": ["a"]}, ValueError, "variant_ids has 1 entries"),
        ("workers", (g, y), {"workers": 0}, ValueError, "workers must be at least 1"),
        ("all missing", (g, np.full(n, np.nan)), {}, ValueError, "no sample with both"),
    ]  # fmt: skip


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "match"),
    [case[1:] for case in _bad_inputs()],
    ids=[case[0] for case in _bad_inputs()],
)
def test_clear_errors(args, kwargs, error, match) -> None:
    with pytest.raises(error, match=match), warnings.catch_warnings():
        warnings.simplefilter("ignore", ScanWarning)
        scan(*args, **kwargs)


# --------------------------------------------------------------------------------------------
# Options and plumbing.


def test_variant_ids_come_from_the_argument_or_dataframe_columns(cohort: Cohort) -> None:
    g = cohort.genotypes[:, :4]
    frame = pd.DataFrame(g, columns=["a", "b", "c", "d"])
    assert list(scan(frame, cohort.quantitative)["variant_id"]) == ["a", "b", "c", "d"]
    table = scan(g, cohort.quantitative, block_size=2, variant_ids=["w", "x", "y", "z"])
    assert list(table["variant_id"]) == ["w,x", "y,z"]
    assert list(table["variant_index"]) == [0, 2]


def test_trailing_variants_that_do_not_fill_a_block_are_reported(cohort: Cohort) -> None:
    with pytest.warns(ScanWarning, match="last 1 variant"):
        table = scan(cohort.genotypes, cohort.quantitative, block_size=3)
    assert len(table) == 3


@pytest.fixture(scope="module")
def plans(cohort: Cohort) -> dict[str, Any]:
    """Plans of the two chunk forms: float64 dosages (logistic) and .bed codes (linear)."""
    logistic, *_ = prepare_scan(cohort.genotypes, cohort.binary, model="logistic")
    linear, *_ = prepare_scan(cohort.genotypes, cohort.quantitative)
    assert linear.reads_stored and not logistic.reads_stored
    return {"float64": (logistic, False), "codes": (linear, True)}


@pytest.mark.parametrize(
    ("n_samples", "n_blocks", "workers", "form", "fewest"),
    [
        (10, 10**6, 1, "float64", 4000),  # near-equal chunks of at most the cap
        (200_000, 10**5, 1, "codes", 300),  # hundreds of variants a call at biobank scale
        (200_000, 10**5, 1, "float64", 5),
        (500_000, 50, 1, "float64", 1),
        (10_000, 1000, 2, "codes", 1),
        (10**8, 3, 1, "float64", 1),
    ],
)
def test_default_chunk_fits_the_memory_budget(
    plans, n_samples, n_blocks, workers, form, fewest
) -> None:
    plan, stored = plans[form]
    most = chunk_variants(plan, n_samples, stored, DEFAULT_MEMORY)
    chunk = _default_chunk_size(n_blocks, 1, workers, most)
    assert 1 <= chunk <= MAX_CHUNK_VARIANTS
    assert chunk == 1 or chunk * chunk_bytes(plan, n_samples, stored) <= DEFAULT_MEMORY
    assert chunk >= min(fewest, n_blocks)
    # A chunk of stored codes costs its 2-bit calls (two copies), not eight bytes per call.
    if stored:
        assert chunk_bytes(plan, n_samples, True) < 8 * n_samples / 2
    if workers > 1:
        assert -(-n_blocks // chunk) >= 2 * workers


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (2**20, 2**20),
        ("64M", 64 * 2**20),
        ("1.5G", 3 * 2**29),
        ("512MiB", 512 * 2**20),
        (" 800mb ", 800 * 2**20),
        ("2048K", 2 * 2**20),
        ("0.5M", ValueError),
        (1000, ValueError),
        ("lots", ValueError),
        ("-1G", ValueError),
        (True, TypeError),
        (1.5e9, TypeError),
    ],
)
def test_memory_sizes(value, expected) -> None:
    if isinstance(expected, type):
        with pytest.raises(expected, match="memory"):
            parse_memory(value)
    else:
        assert parse_memory(value) == expected


def test_a_chunk_larger_than_the_memory_budget_is_scanned_in_pieces() -> None:
    rng = np.random.default_rng(5)
    n, m = 2000, 48
    g = rng.binomial(2, 0.3, (n, m)).astype(np.float64)
    g[rng.random(g.shape) < 0.02] = np.nan
    y = (rng.random(n) < 0.4).astype(np.float64)
    reference = scan(g, y, model="logistic")
    source = RecordingSource(g)
    # 1 MiB holds about 20 float64 variants of 2,000 samples and their copies.
    small = scan(source, y, model="logistic", chunk_size=m, memory="1M")
    assert len(source.reads) > 1 and max(b - a for a, b in source.reads) < m
    assert [a for a, _ in source.reads] == sorted(a for a, _ in source.reads)
    pd.testing.assert_frame_equal(
        small.drop(columns="variant_id"), reference.drop(columns="variant_id")
    )
    # A worker of the process pool splits its chunk the same way.
    pooled = scan(RecordingSource(g), y, model="logistic", chunk_size=24, memory="1M", workers=2)
    pd.testing.assert_frame_equal(pooled, small)


@pytest.mark.parametrize("progress", [False, True])
def test_progress_bar_goes_to_stderr_only_when_asked(cohort: Cohort, capsys, progress) -> None:
    scan(cohort.genotypes, cohort.quantitative, progress=progress)
    captured = capsys.readouterr()
    assert captured.out == ""
    assert ("variant" in captured.err) is progress


def test_fd_capture_sorts_module_lines_from_other_output_and_restores_fd1(capfd) -> None:
    libc = ctypes.CDLL(None)
    with pytest.raises(RuntimeError), capture_fd1() as captured:
        os.write(1, b"Warning: [locusfit.logistic_reg] A fraction of 7% ...\n")
        libc.printf(b"plain C output\n")  # buffered in C stdio until the capture flushes it
        raise RuntimeError("boom")
    assert captured.module_warnings == ["Warning: [locusfit.logistic_reg] A fraction of 7% ..."]
    assert captured.other == ["plain C output"]
    os.write(1, b"after\n")
    assert capfd.readouterr().out == "plain C output\nafter\n"
