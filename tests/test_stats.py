"""Log-space tail probabilities, p-value columns and per-variant summaries, against closed forms,
scipy and plain per-column NumPy."""

from __future__ import annotations

import numpy as np
import pytest
from locusscan import ERRCODES
from locusscan import stats as stats_module
from locusscan.stats import P_VALUE_FLOOR, chi2_log_sf, f_log_sf, genotype_summaries, p_values
from scipy import special, stats

# Chi-square with 1 df is a squared standard normal; with 2 df its tail is exp(-x/2).
CHI2_CLOSED_FORMS = {
    1: lambda x: np.log(2.0) + special.log_ndtr(-np.sqrt(x)),
    2: lambda x: -x / 2.0,
}


@pytest.mark.parametrize("df", [1, 2])
@pytest.mark.parametrize("x", [0.5, 3.84, 40.0, 1_000.0, 1_500.0, 5_000.0, 1e5])
def test_chi2_log_sf_matches_closed_form_far_into_the_tail(df: int, x: float) -> None:
    expected = CHI2_CLOSED_FORMS[df](x)
    assert chi2_log_sf(np.array([x]), df)[0] == pytest.approx(expected, rel=1e-10)


@pytest.mark.parametrize("dfd", [5, 50, 5_000])
@pytest.mark.parametrize("f", [0.7, 4.0, 1e3, 1e6, 1e12])
def test_f_log_sf_with_two_numerator_df_matches_closed_form(dfd: int, f: float) -> None:
    # P(F(2, d) >= f) = (1 + 2 f / d) ** (-d / 2).
    expected = -(dfd / 2.0) * np.log1p(2.0 * f / dfd)
    assert f_log_sf(np.array([f]), 2, dfd)[0] == pytest.approx(expected, rel=1e-10)


@pytest.mark.parametrize(("dfn", "dfd"), [(1, 30), (3, 200), (5, 7)])
def test_f_log_sf_agrees_with_scipy_where_scipy_is_exact(dfn: int, dfd: int) -> None:
    f = np.array([0.0, 0.2, 1.0, 5.0, 30.0])
    np.testing.assert_allclose(f_log_sf(f, dfn, dfd), np.log(stats.f.sf(f, dfn, dfd)), rtol=1e-12)


def test_nan_passes_through_and_rounding_below_zero_means_probability_one() -> None:
    x = np.array([np.nan, -1e-12, 0.0])
    np.testing.assert_array_equal(chi2_log_sf(x, 1), [np.nan, 0.0, 0.0])
    np.testing.assert_array_equal(f_log_sf(x, 1, 10), [np.nan, 0.0, 0.0])


def test_p_values_are_clipped_never_zero_and_keep_the_exact_log() -> None:
    log_sf = np.array([0.0, np.log(0.05), -800.0, -1e5, np.nan])
    p, neg_log10 = p_values(log_sf)
    np.testing.assert_allclose(p[:2], [1.0, 0.05], rtol=1e-14)
    assert p[2] == p[3] == P_VALUE_FLOOR > 0
    np.testing.assert_allclose(neg_log10[:4], -log_sf[:4] / np.log(10.0), rtol=1e-14)
    assert np.isnan(p[4]) and np.isnan(neg_log10[4])
    assert not np.signbit(neg_log10[0])


def test_errcodes_are_documented_in_plink_style() -> None:
    assert ERRCODES["."] == "no error"
    for code, meaning in ERRCODES.items():
        assert code == "." or (code.isupper() and " " not in code)
        assert meaning


def _summaries_by_column(g: np.ndarray, y: np.ndarray, has_constant: bool) -> dict[str, list]:
    keys = ("n_kept", "eaf", "nonfinite", "const", "y_const", "out_of_range")
    out: dict[str, list] = {key: [] for key in keys}
    for column in g.T:
        kept = column[~np.isnan(column)]
        y_kept = y[~np.isnan(column)]
        out["n_kept"].append(kept.size)
        # outside [0, 2], an infinity included
        lo, hi = (kept.min(), kept.max()) if kept.size else (np.nan, np.nan)
        below, above = lo < 0, hi > 2
        out["out_of_range"].append(bool(below or above))
        with np.errstate(invalid="ignore"):  # inf + -inf
            out["eaf"].append(kept.sum() / (2.0 * kept.size) if kept.size else np.nan)
        out["nonfinite"].append(bool(np.isinf(kept).any()))
        same = kept.size > 0 and kept.max() == kept.min()
        out["const"].append(bool(same and (has_constant or kept.max() == 0)))
        out["y_const"].append(bool(y_kept.size > 0 and y_kept.max() == y_kept.min()))
    return out


@pytest.mark.parametrize("order", ["C", "F", "F misaligned"])
@pytest.mark.parametrize("has_constant", [True, False])
@pytest.mark.parametrize(("n", "slice_columns"), [(60, 7), (60, 1000), (63, 1000)])
def test_single_variant_summaries_match_a_per_column_reading(
    order: str, has_constant: bool, n: int, slice_columns: int, monkeypatch
) -> None:
    rng = np.random.default_rng(11)
    g = rng.binomial(2, 0.3, size=(n, 40)).astype(np.float64) + rng.normal(scale=1e-3, size=(n, 40))
    g[rng.random(g.shape) < 0.05] = np.nan
    g[:, 1] = np.nan  # nothing kept
    g[:, 2] = 1.5  # constant
    g[::3, 3] = np.nan
    g[1::3, 3] = 0.0  # constant zero among the kept rows
    g[5, 4] = np.inf  # a non-finite call
    g[6, 5] = -np.inf
    g[:, 6] = -0.25  # constant and negative, with missing calls
    g[::2, 6] = np.nan
    y = rng.integers(0, 3, size=n).astype(np.float64)  # three levels: 0, 1, 2
    g[y != 1, 7] = np.nan  # only the middle phenotype level is kept
    g[y != 2, 8] = np.nan  # only the top level
    g[y == 2, 9] = np.nan  # two levels left
    g[7, 10] = np.inf  # both infinities: no finite sum
    g[8, 10] = -np.inf
    g[:, 11] = 2.5  # above 2 everywhere
    if order == "F misaligned":  # e.g. a slice that arrived in a message
        raw = np.empty(g.size * 8 + 1, dtype=np.uint8)[1:].view(np.float64)
        raw = raw.reshape(g.shape, order="F")
        raw[...] = g
        g = raw
        assert not g.flags.aligned
    else:
        g = np.asarray(g, order=order)
    monkeypatch.setattr(stats_module, "_SLICE_BYTES", 8 * n * slice_columns)
    got = genotype_summaries(g, y, block_size=1, has_constant=has_constant)
    want = _summaries_by_column(g, y, has_constant)
    np.testing.assert_array_equal(got["n_kept"], want["n_kept"])
    np.testing.assert_allclose(got["eaf"][:, 0], want["eaf"], rtol=1e-14)
    np.testing.assert_array_equal(got["nonfinite_input"], want["nonfinite"])
    np.testing.assert_array_equal(got["const_allele"], want["const"])
    np.testing.assert_array_equal(got["const_phenotype"], want["y_const"])
    np.testing.assert_array_equal(got["out_of_range"], want["out_of_range"])
    cases = [int(np.sum((y == 1) & ~np.isnan(c))) for c in g.T]
    np.testing.assert_array_equal(got["n_cases"], cases)


def test_summaries_kernel_without_rows() -> None:
    """No samples: nothing missing, a zero sum and no extremes for each column."""
    from locusscan import _kernels

    sums = _kernels.variant_sums(np.empty((0, 3), order="F"), np.empty((3, 0)))
    assert sums.shape == (3, 7)
    np.testing.assert_array_equal(sums[:, [0, 1, 4, 5, 6]], 0.0)
    assert np.isnan(sums[:, 2:4]).all()
