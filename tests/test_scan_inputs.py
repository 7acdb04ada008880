"""Inputs users get wrong: redundant covariates, extreme scales, sample labels, codes, dosages.

Numbers are checked against statsmodels fitted on the design that should be used.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from conftest import Cohort
from locusscan import ScanWarning, scan
from scipy import stats


def _oracle(model: str, g: np.ndarray, y: np.ndarray, cov: np.ndarray) -> pd.DataFrame:
    """beta, se and p per variant from statsmodels, with an intercept and ``cov``."""
    rows = []
    for j in range(g.shape[1]):
        kept = ~np.isnan(g[:, j])
        x = np.column_stack([g[kept, j], np.ones(kept.sum()), cov[kept]])
        if model == "linear":
            fit = sm.OLS(y[kept], x).fit()
            p = float(fit.pvalues[0])
        else:
            fit = sm.Logit(y[kept], x).fit(disp=0, method="newton", tol=1e-12, maxiter=100)
            null = sm.Logit(y[kept], x[:, 1:]).fit(disp=0, method="newton", tol=1e-12, maxiter=100)
            p = float(stats.chi2.sf(2.0 * (fit.llf - null.llf), 1))
        rows.append((fit.params[0], fit.bse[0], p))
    return pd.DataFrame(rows, columns=["beta", "standard_error", "p_value"])


def _assert_close(table: pd.DataFrame, oracle: pd.DataFrame, rtol: float = 1e-6) -> None:
    assert (table["errcode"] == ".").all()
    for column in oracle.columns:
        np.testing.assert_allclose(table[column], oracle[column], rtol=rtol, err_msg=column)


def _redundant(cohort: Cohort, kind: str) -> tuple[pd.DataFrame, str]:
    """The cohort's covariates C1, C2 plus one redundant column; and the words of the refusal."""
    rng = np.random.default_rng(5)
    c1, c2 = cohort.covariates[:, 0], cohort.covariates[:, 1]
    extra, words = {
        "duplicate": (c1.copy(), "'C1', 'C3' are linearly dependent"),
        "sum": (c1 + c2, "'C1', 'C2', 'C3' are linearly dependent"),
        "zero": (np.zeros_like(c1), "'C3' is 0 for every sample used"),
        "constant": (np.full_like(c1, 4.0), "'C3' is constant over the samples used, as 'C0'"),
        "correlated": (c1 + 0.01 * rng.normal(size=c1.size), "'C1' and 'C3' are correlated"),
        "vif": (c1 + c2 + 0.12 * rng.normal(size=c1.size), "'C3' has a variance inflation"),
    }[kind]
    # A constant column is the design's intercept; a second one is redundant.
    first = {"C0": np.ones_like(c1)} if kind == "constant" else {}
    return pd.DataFrame({**first, "C1": c1, "C2": c2, "C3": extra}), words


KINDS = ["duplicate", "sum", "zero", "constant", "correlated", "vif"]


@pytest.mark.parametrize("kind", KINDS)
def test_redundant_covariates_are_refused_with_their_names(cohort: Cohort, kind: str) -> None:
    covariates, words = _redundant(cohort, kind)
    for model, y in (("linear", cohort.quantitative), ("logistic", cohort.binary)):
        with pytest.raises(ValueError, match="drop_redundant_covariates=True") as caught:
            scan(cohort.genotypes, y, covariates, model=model)
        assert words in str(caught.value)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("model", ["linear", "logistic"])
def test_dropping_redundant_covariates_gives_the_numbers_without_them(
    cohort: Cohort, kind: str, model: str
) -> None:
    covariates, _ = _redundant(cohort, kind)
    y = cohort.quantitative if model == "linear" else cohort.binary
    with pytest.warns(ScanWarning, match="'C3' dropped"):
        table = scan(cohort.genotypes, y, covariates, model=model, drop_redundant_covariates=True)
    assert list(table.attrs["dropped_covariates"]["pheno0"]) == ["C3"]
    intercept = "C0" if kind == "constant" else "intercept"
    assert table.attrs["covariate_columns"]["pheno0"] == [intercept, "C1", "C2"]
    _assert_close(table, _oracle(model, cohort.genotypes, y, cohort.covariates))


@pytest.mark.parametrize("model", ["linear", "logistic"])
def test_covariates_on_extreme_scales_give_the_numbers_of_the_plain_scale(
    cohort: Cohort, model: str
) -> None:
    y = cohort.quantitative if model == "linear" else cohort.binary
    c = cohort.covariates
    # Blown-up and shifted, tiny, and a huge mean with unit spread.
    for extreme in (
        np.column_stack([c[:, 0] * 1e15 + 3e15, c[:, 1] * 1e-9]),
        np.column_stack([c[:, 0] * 1e12, c[:, 0] + c[:, 1] + 1e12]),
        # Squares that underflow and overflow.
        np.column_stack([c[:, 0] * 1e-200, c[:, 1] * 1e200]),
    ):
        table = scan(cohort.genotypes, y, extreme, model=model)
        # The same column space on a plain scale (an intercept is in both designs); the inputs'
        # own rounding is kept, so the oracle sees exactly what the scan was given.
        unit = extreme / np.abs(extreme).max(axis=0)
        plain = (unit - unit.mean(axis=0)) / unit.std(axis=0)
        _assert_close(table, _oracle(model, cohort.genotypes, y, plain))


@pytest.mark.parametrize(
    ("value", "labelled", "words"),
    [
        (1e308, False, "holds 1e+308 at row 7"),
        (np.inf, False, "holds inf at row 7"),
        (-np.inf, True, "holds -inf at sample 's7'"),
    ],
)
def test_non_finite_or_huge_phenotype_values_are_refused_naming_the_samples(
    cohort: Cohort, value: float, labelled: bool, words: str
) -> None:
    y = cohort.quantitative.copy()
    y[7] = value
    n = y.size
    labels = [f"s{i}" for i in range(n)]
    pheno = pd.Series(y, index=labels) if labelled else y
    cov = pd.DataFrame(cohort.covariates, index=labels) if labelled else cohort.covariates
    with pytest.raises(ValueError, match="must be finite") as caught:
        scan(cohort.genotypes, pheno, cov)
    assert words in str(caught.value)


def test_pandas_inputs_are_matched_by_sample_label(cohort: Cohort) -> None:
    n = cohort.genotypes.shape[0]
    labels = pd.Index([f"id{i}" for i in range(n)])
    genotypes = pd.DataFrame(cohort.genotypes, index=labels)
    expected = scan(cohort.genotypes, cohort.quantitative, cohort.covariates)
    order = np.random.default_rng(3).permutation(n)
    covariates = pd.DataFrame(cohort.covariates, index=labels).iloc[order]
    pheno = pd.Series(cohort.quantitative, index=labels).iloc[order]
    # Phenotype and covariates in another order than the genotypes: matched by label.
    got = scan(genotypes, pheno, covariates)
    pd.testing.assert_frame_equal(got, expected, check_exact=False, rtol=1e-10)
    # Without labelled genotypes, the phenotype's order is the reference (positional there).
    got = scan(cohort.genotypes[order], pheno, covariates.iloc[::-1])
    np.testing.assert_allclose(got["p_value"], expected["p_value"], rtol=1e-10)
    # Samples absent from the covariates are dropped and counted.
    with pytest.warns(ScanWarning, match="10 absent"):
        got = scan(genotypes, pheno, covariates.iloc[10:])
    counts = got.attrs["samples"]["pheno0"]
    assert counts["absent_from_covariate_table"] == 10 and counts["used"] == n - 10
    kept = ~labels.isin(covariates.index[:10])
    oracle = _oracle(
        "linear", cohort.genotypes[kept], cohort.quantitative[kept], cohort.covariates[kept]
    )
    _assert_close(got, oracle)


@pytest.mark.parametrize(
    ("change", "words"),
    [
        ("other labels", "no sample label of covariates matches those of genotypes"),
        ("repeated", r"covariates has repeated sample labels \('id1'"),
    ],
)
def test_sample_labels_that_cannot_be_matched_are_refused(
    cohort: Cohort, change: str, words: str
) -> None:
    n = cohort.genotypes.shape[0]
    labels = [f"id{i}" for i in range(n)]
    genotypes = pd.DataFrame(cohort.genotypes, index=labels)
    cov_labels = [f"x{i}" for i in range(n)] if change == "other labels" else labels
    if change == "repeated":
        cov_labels = [*labels[:2], "id1", *labels[3:]]
    covariates = pd.DataFrame(cohort.covariates, index=cov_labels)
    with pytest.raises(ValueError, match=words):
        scan(genotypes, cohort.quantitative, covariates)


def test_numpy_inputs_and_a_single_labelled_input_stay_matched_by_position(
    cohort: Cohort,
) -> None:
    expected = scan(cohort.genotypes, cohort.quantitative, cohort.covariates)
    labelled = pd.Series(cohort.quantitative, index=[f"id{i}" for i in range(240)])
    got = scan(cohort.genotypes, labelled, cohort.covariates)
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize(
    ("coding", "expected"),
    [("0/1", lambda b: b), ("1/2", lambda b: b + 1.0), ("bool", lambda b: b.astype(bool))],
)
def test_case_control_codings(cohort: Cohort, coding: str, expected) -> None:
    reference = scan(cohort.genotypes, cohort.binary, cohort.covariates, model="logistic")
    got = scan(cohort.genotypes, expected(cohort.binary), cohort.covariates, model="logistic")
    pd.testing.assert_frame_equal(got, reference)


@pytest.mark.parametrize("code", [-9.0, 255.0, 2.5, np.inf, -np.inf])
def test_genotypes_outside_0_2_are_refused_with_a_hint(cohort: Cohort, code: float) -> None:
    g = np.array(cohort.genotypes)
    g[3, 4] = code
    ids = [f"rs{i}" for i in range(g.shape[1])]
    with pytest.raises(
        ValueError, match=r"variant 'rs4' holds .*-9 or 255 must be turned into NaN"
    ):
        scan(g, cohort.quantitative, cohort.covariates, variant_ids=ids)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g[3, 4] = np.nan
        scan(g, cohort.quantitative, cohort.covariates)
