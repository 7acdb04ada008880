"""Conditional scans, variant x covariate interaction and HC3 standard errors, against oracles."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from conftest import Cohort, RecordingSource
from locusscan import DroppedSamplesWarning, scan
from scipy import stats

# --------------------------------------------------------------------------------------------
# Conditional analysis.


@pytest.mark.parametrize("model", ["linear", "logistic"])
@pytest.mark.parametrize("form", ["ids", "positions", "dataframe"])
def test_conditioning_equals_the_dosages_passed_as_covariates(
    cohort: Cohort, model: str, form: str
) -> None:
    y = cohort.quantitative if model == "linear" else cohort.binary
    source = RecordingSource(cohort.genotypes)  # ids rs0 ... rs9
    chosen = [6, 2]  # both carry missing calls: their samples are dropped from every test
    dosages = cohort.genotypes[:, chosen]
    condition = {
        "ids": ["rs6", "rs2"],
        "positions": chosen,
        "dataframe": pd.DataFrame(dosages, columns=["rs6", "rs2"]),
    }[form]
    with pytest.warns(DroppedSamplesWarning, match="for a missing conditioning dosage"):
        ours = scan(source, y, cohort.covariates, model=model, condition=condition, chunk_size=3)
    with pytest.warns(DroppedSamplesWarning):
        reference = scan(
            source, y, np.column_stack([cohort.covariates, dosages]), model=model, chunk_size=3
        )
    missing = int(np.isnan(dosages).any(axis=1).sum())
    assert missing > 10
    assert ours.attrs["samples"]["pheno0"] == {
        "used": 240 - missing,
        "missing_phenotype": 0,
        "missing_covariate": 0,
        "missing_condition": missing,
    }
    assert ours.attrs["condition"] == ["rs6", "rs2"]
    flagged = ours["variant_id"].isin(["rs2", "rs6"]).to_numpy()
    assert (ours["errcode"][flagged] == "CONDITIONED").all()
    assert ours.loc[flagged, ["beta", "standard_error", "statistic", "p_value"]].isna().all().all()
    pd.testing.assert_frame_equal(
        ours[~flagged].reset_index(drop=True),
        reference[~flagged].reset_index(drop=True),
        check_exact=True,
    )


def test_a_block_holding_a_conditioning_variant_says_so(cohort: Cohort) -> None:
    with pytest.warns(DroppedSamplesWarning):
        table = scan(cohort.genotypes, cohort.quantitative, block_size=2, condition=[3])
    assert list(table["errcode"] == "CONDITIONED") == [False, True, False, False, False]


@pytest.mark.parametrize(
    ("condition", "error", "match"),
    [
        (["rs99"], ValueError, "conditioning variant 'rs99' is not among"),
        (["rs1", 1], ValueError, "names variant 'rs1' more than once"),
        ([12], ValueError, "position 12 is outside"),
        ([], ValueError, "names no variant"),
        ([1.5], TypeError, r"variant ids .* or positions"),
        (["rs7"], ValueError, "conditioning variant 'rs7' is constant"),
        (pd.DataFrame({"x": np.full(240, 3.0)}), ValueError, "'x' holds 3: dosages must lie"),
        (pd.DataFrame({"covar0": np.ones(240)}), ValueError, "has the name of a covariate"),
    ],
)
def test_bad_conditioning_variants_are_refused(cohort: Cohort, condition, error, match) -> None:
    g = np.array(cohort.genotypes)
    g[:, 7] = 1.0
    with pytest.raises(error, match=match):
        scan(RecordingSource(g), cohort.quantitative, cohort.covariates, condition=condition)


def test_conditioning_variant_ids_must_name_one_variant(cohort: Cohort) -> None:
    ids = [f"rs{i}" for i in range(9)] + ["rs0"]
    with pytest.raises(ValueError, match=r"'rs0' names 2 variants .* by position"):
        scan(cohort.genotypes, cohort.quantitative, variant_ids=ids, condition=["rs0"])


# --------------------------------------------------------------------------------------------
# Interaction and robust standard errors: statsmodels on each variant's kept rows.


@pytest.fixture(scope="module")
def gxe():
    """A cohort with a variance that grows with the covariate, a real G x E effect, a singleton
    and a rare variant, ~3% missing calls."""
    rng = np.random.default_rng(5)
    n, m = 400, 8
    g = rng.binomial(2, rng.uniform(0.05, 0.5, m), size=(n, m)).astype(float)
    g[:, 5] = 0.0
    g[rng.choice(n, 1), 5] = 1.0  # a singleton
    g[:, 6] = 0.0
    g[rng.choice(n, 6, replace=False), 6] = 1.0  # rare
    g_full = g.copy()
    g[rng.random(g.shape) < 0.03] = np.nan
    covariates = pd.DataFrame({"age": rng.normal(50, 10, n), "pc1": rng.normal(size=n)})
    e = (covariates["age"].to_numpy() - 50) / 10
    eta = 0.3 * g_full[:, 0] + 0.4 * g_full[:, 0] * e + 0.2 * e
    y_lin = eta + rng.normal(size=n) * (1 + 0.8 * np.abs(e))
    y_bin = (rng.random(n) < 1 / (1 + np.exp(-(eta - 0.3)))).astype(float)
    return g, covariates, {"linear": y_lin, "logistic": y_bin}


def _gxe_oracle(model, robust, g, e, covariates, y):
    kept = ~np.isnan(g)
    x = np.column_stack([g[kept], g[kept] * e[kept], np.ones(kept.sum()), covariates[kept]])
    if model == "linear":
        fit = sm.OLS(y[kept], x).fit(**({"cov_type": "HC3"} if robust else {}))
        joint = fit.wald_test(np.eye(x.shape[1])[:2], scalar=True, use_f=not robust)
        joint_stat = float(joint.statistic)
        own = (fit.params[1] / fit.bse[1]) ** 2
        own_p = fit.pvalues[1]
    else:
        kw = {"disp": 0, "method": "newton", "tol": 1e-12, "maxiter": 100}
        fit = sm.Logit(y[kept], x).fit(**kw)
        main = sm.Logit(y[kept], np.delete(x, 1, axis=1)).fit(**kw)
        null = sm.Logit(y[kept], x[:, 2:]).fit(**kw)
        joint_stat = 2 * (fit.llf - null.llf)
        own = 2 * (fit.llf - main.llf)
        own_p = stats.chi2.sf(own, 1)
    if model == "linear" and not robust:
        joint_p = float(joint.pvalue)
    else:
        joint_p = stats.chi2.sf(joint_stat, 2)
    return {
        "beta": fit.params[0],
        "standard_error": fit.bse[0],
        "beta_interaction": fit.params[1],
        "standard_error_interaction": fit.bse[1],
        "statistic": joint_stat,
        "p_value": joint_p,
        "statistic_interaction": own,
        "p_value_interaction": own_p,
        "n": int(kept.sum()),
    }


@pytest.mark.parametrize(
    ("model", "robust"), [("linear", None), ("linear", "hc3"), ("logistic", None)]
)
def test_interaction_matches_statsmodels(gxe, model: str, robust) -> None:
    g, covariates, phenotypes = gxe
    y = phenotypes[model]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the singleton's row may end without a statistic
        table = scan(g, y, covariates, model=model, interaction="age", robust=robust, firth="never")
    assert table.attrs["interaction"] == "age"
    assert (table["df"] == 2).all()
    cov = covariates.to_numpy()
    e = cov[:, 0]
    checked = 0
    for j in range(g.shape[1]):
        row = table.iloc[j]
        if row["errcode"] != ".":
            assert np.isnan(row["p_value"]) and np.isnan(row["p_value_interaction"])
            continue
        expected = _gxe_oracle(model, robust, g[:, j], e, cov, y)
        for name, value in expected.items():
            assert row[name] == pytest.approx(value, rel=1e-6, abs=1e-12), (j, name)
        checked += 1
    assert checked >= 6
    # A singleton's product is a multiple of its dosage: the two terms cannot be told apart. In
    # a logistic scan its one carrier is a case or a control, so no estimate exists either (the
    # separation code comes first).
    expected_code = "NONFINITE_RESULT" if model == "linear" else "SEPARATION"
    assert table["errcode"].iloc[5] == expected_code


def test_robust_errors_without_interaction_match_statsmodels_per_block(cohort: Cohort) -> None:
    y = np.array(cohort.quantitative)
    y[:3] = np.nan
    with pytest.warns(DroppedSamplesWarning):
        table = scan(cohort.genotypes, y, cohort.covariates, block_size=2, test=[1], robust="hc3")
    assert table.attrs["robust"] == "hc3"
    g, y, covariates = cohort.genotypes[3:], y[3:], cohort.covariates[3:]
    for b in range(5):
        block = g[:, 2 * b : 2 * b + 2]
        kept = ~np.isnan(block).any(axis=1)
        x = np.column_stack([block[kept], np.ones(kept.sum()), covariates[kept]])
        fit = sm.OLS(y[kept], x).fit(cov_type="HC3")
        row = table.iloc[b]
        np.testing.assert_allclose(
            [row["beta_0"], row["beta_1"], row["standard_error_0"], row["standard_error_1"]],
            [*fit.params[:2], *fit.bse[:2]],
            rtol=1e-9,
        )
        assert row["statistic"] == pytest.approx(fit.tvalues[1] ** 2, rel=1e-9)
        assert row["p_value"] == pytest.approx(fit.pvalues[1], rel=1e-9)


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        ({"interaction": "bmi"}, ValueError, "'bmi' is not among the covariates"),
        ({"interaction": "age", "block_size": 2}, ValueError, "one variant at a time"),
        ({"interaction": "sex"}, ValueError, "'sex' is constant over the"),
        ({"robust": "hc3", "model": "logistic"}, ValueError, "applies to the linear model"),
        ({"robust": "HC1"}, ValueError, "robust must be None or one of"),
        ({"interaction": "group"}, TypeError, "covariates must hold numbers"),
    ],
)
def test_bad_interaction_options_are_refused(cohort: Cohort, kwargs, error, match) -> None:
    n = cohort.genotypes.shape[0]
    covariates = pd.DataFrame({"age": cohort.covariates[:, 0], "sex": np.ones(n)})
    if kwargs.get("interaction") == "group":
        covariates["group"] = "a"
    y = cohort.binary if kwargs.get("model") == "logistic" else cohort.quantitative
    with pytest.raises(error, match=match):
        scan(cohort.genotypes, y, covariates, **kwargs)


# --------------------------------------------------------------------------------------------
# Many quantitative traits in one pass.


def test_many_traits_equal_separate_scans_and_the_module(cohort: Cohort) -> None:
    import locusfit

    rng = np.random.default_rng(3)
    n = cohort.genotypes.shape[0]
    g = np.array(cohort.genotypes)
    g[:, 4] = 0.0
    g[7, 4] = 1.0  # a singleton
    g[:, 8] = np.nan_to_num(cohort.covariates[:, 0] > 1.5).astype(float)  # rare, no missing call
    g[n - 3 :, 9] = np.nan
    y = rng.normal(size=(n, 19)) + 0.3 * np.nan_to_num(g[:, :1])
    y[:, 1:4] = np.round(y[:, 1:4])  # ties
    y[rng.random(n) < 0.1, 5:10] = np.nan  # one shared missingness pattern ...
    y[rng.random(n) < 0.1, 10:12] = np.nan  # ... and another
    y[: n - 3, 12] = 1.0  # constant but for 3 samples: constant where a variant drops them
    y[:, 13] = y[:, 0] * 1e-150  # tiny scale
    y[:, 14] = 0.8 * np.nan_to_num(g[:, 2]) + 1e-9 * y[:, 15]  # explained almost exactly
    y[:, 16] = 5.0  # constant
    traits = pd.DataFrame(y, columns=[f"t{k}" for k in range(19)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        joint = scan(g, traits, cohort.covariates, chunk_size=4)
        for k, name in enumerate(traits.columns):
            alone = scan(g, y[:, k], cohort.covariates)
            part = joint[joint["phenotype"] == name].drop(columns="phenotype")
            pd.testing.assert_frame_equal(part.reset_index(drop=True), alone, check_exact=True)
            keep = ~np.isnan(y[:, k])
            design = np.column_stack([np.ones(keep.sum()), cohort.covariates[keep]])
            res = np.empty((10, 4))
            locusfit.linear_f_test(g[keep], design, y[keep, k], 1, [0], res)
            ok = (alone["errcode"] == ".").to_numpy()
            np.testing.assert_allclose(alone["beta"][ok], res[ok, 0], rtol=1e-8, atol=0)
            np.testing.assert_allclose(alone["standard_error"][ok], res[ok, 1], rtol=1e-8)
            np.testing.assert_allclose(alone["statistic"][ok], res[ok, 3], rtol=1e-8)
            np.testing.assert_array_equal(alone["n"], res[:, 2])
    const = joint[joint["phenotype"] == "t12"]
    dropped_all = np.isnan(g[n - 3 :]).any(axis=0)
    assert dropped_all[9]
    assert (const["errcode"].to_numpy()[dropped_all] == "CONST_PHENOTYPE").all()
    assert (joint[joint["phenotype"] == "t16"]["errcode"] == "CONST_PHENOTYPE").all()
