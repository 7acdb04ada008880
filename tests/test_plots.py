"""Manhattan and QQ plots (locusscan.plots) and `locusscan plot`."""

from __future__ import annotations

from pathlib import Path

import matplotlib.image
import numpy as np
import pandas as pd
import pytest
from locusscan import output
from locusscan.cli import main
from locusscan.plots import _chrom_rank, genomic_inflation, plot_results
from scipy import stats

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(("df", "inflation"), [(1, 1.0), (1, 1.25), (2, 1.1)])
def test_genomic_inflation_is_the_median_chi_square_ratio(df: int, inflation: float) -> None:
    rng = np.random.default_rng(df)
    chi2 = stats.chi2.rvs(df, size=4001, random_state=rng) * inflation
    neg_log_10_p = -stats.chi2.logsf(chi2, df) / np.log(10)
    expected = np.median(chi2) / stats.chi2.ppf(0.5, df)
    assert genomic_inflation(np.append(neg_log_10_p, np.nan), df) == pytest.approx(expected)


def test_chromosomes_in_genome_order() -> None:
    codes = ["10", "2", "X", "1", "MT", "chr3", "Y", "22"]
    assert sorted(codes, key=_chrom_rank) == ["1", "2", "chr3", "10", "22", "X", "Y", "MT"]


@pytest.fixture
def results() -> pd.DataFrame:
    rng = np.random.default_rng(5)
    n = 900
    chromosome = np.repeat(["1", "2", "10", "X"], n // 4)
    score = -np.log10(rng.uniform(size=n))
    score[[10, 400]] = [350.0, 12.0]  # p = 1e-350 underflows as a double; the score does not
    score[600] = np.nan  # a row with an errcode
    return pd.DataFrame(
        {
            "chromosome": chromosome,
            "base_pair_location": np.tile(np.arange(1, n // 4 + 1) * 10_000, 4),
            "variant_id": [f"rs{i}" for i in range(n)],
            "neg_log_10_p_value": score,
            "p_value": np.power(10.0, -score),
            "df": 1,
        }
    )


def test_plots_are_pngs_with_extreme_hits(results: pd.DataFrame, tmp_path: Path) -> None:
    manhattan, qq = plot_results(results, tmp_path / "x", title="trait (linear)")
    for path, shape in ((manhattan, (462, 1210)), (qq, (550, 550))):
        assert path.read_bytes()[:8] == PNG_MAGIC
        assert matplotlib.image.imread(path).shape[:2] == shape
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.manhattan.png", "x.qq.png"]


def test_plot_command_reads_a_written_table(results: pd.DataFrame, tmp_path: Path, capsys):
    table = output.write_results(results.drop(columns="df"), tmp_path / "r.trait.linear.tsv.gz")
    assert main(["plot", str(table)]) == 0
    assert (tmp_path / "r.trait.linear.manhattan.png").read_bytes()[:8] == PNG_MAGIC
    assert (tmp_path / "r.trait.linear.qq.png").exists()
    assert main(["plot", str(tmp_path / "missing.tsv")]) == 1
    assert "does not exist" in capsys.readouterr().err
