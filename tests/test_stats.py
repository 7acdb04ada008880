"""Log-space tail probabilities and p-value columns, against closed forms and scipy."""

from __future__ import annotations

import numpy as np
import pytest
from locusscan import ERRCODES
from locusscan.stats import P_VALUE_FLOOR, chi2_log_sf, f_log_sf, p_values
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
