"""Manhattan and QQ plots (locusscan.plots) and `locusscan plot`."""

from __future__ import annotations

from pathlib import Path

import matplotlib.image
import numpy as np
import pandas as pd
import pytest
from locusscan import output
from locusscan.cli import main
from locusscan.plots import (
    _chrom_rank,
    _manhattan_figure,
    _qq_figure,
    genomic_inflation,
    plot_results,
)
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
    assert _chrom_rank("23") == _chrom_rank("chrX") and _chrom_rank("26") == _chrom_rank("M")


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
    for path, shape in ((manhattan, (630, 1650)), (qq, (750, 750))):  # 150 dpi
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
    # Plots already there are kept, as `run` keeps its files, unless --overwrite says otherwise.
    before = (tmp_path / "r.trait.linear.qq.png").read_bytes()
    assert main(["plot", str(table), "--title", "other"]) == 1
    assert "r.trait.linear.manhattan.png exists; pass --overwrite" in capsys.readouterr().err
    assert (tmp_path / "r.trait.linear.qq.png").read_bytes() == before
    assert main(["plot", str(table), "--title", "other", "--overwrite"]) == 0
    assert (tmp_path / "r.trait.linear.qq.png").read_bytes() != before


def test_dollar_signs_in_names_are_drawn_as_written(results: pd.DataFrame, tmp_path) -> None:
    # A "$...$" would be a formula to matplotlib: unbalanced or invalid, it failed the drawing.
    odd = results.assign(variant_id=[f"rs{i}$^{{$" for i in range(len(results))])
    title = r"bmi $\frac{$ (linear)"
    manhattan, qq = plot_results(odd, tmp_path / "x", title=title)
    assert manhattan.read_bytes()[:8] == PNG_MAGIC and qq.read_bytes()[:8] == PNG_MAGIC
    fig = _manhattan_figure(
        odd, title=title, threshold=5e-8, n_labels=8, label_window=10**6, y_cap=50.0
    )
    ax = fig.axes[0]
    assert ax.get_title() == title
    assert "rs10$^{$" in [t.get_text() for t in ax.texts]


def test_an_extreme_hit_caps_the_axis_and_says_so(results: pd.DataFrame) -> None:
    for fig in (
        _manhattan_figure(
            results, title="", threshold=5e-8, n_labels=8, label_window=10**6, y_cap=50.0
        ),
        _qq_figure(results, title="", df=1.0, y_cap=50.0),
    ):
        ax = fig.axes[0]
        assert ax.get_ylim()[1] < 60  # the 1e-350 hit does not squash the others
        notes = [t.get_text() for t in ax.texts]
        assert "axis capped at 50: 1 point(s) above (max 350.0)" in notes
    uncapped = _manhattan_figure(
        results, title="", threshold=5e-8, n_labels=8, label_window=10**6, y_cap=None
    )
    assert uncapped.axes[0].get_ylim()[1] > 350


def test_one_chromosome_is_drawn_in_mb_and_23_is_x(results: pd.DataFrame) -> None:
    one = results[results["chromosome"] == "2"]
    ax = _manhattan_figure(
        one, title="", threshold=5e-8, n_labels=8, label_window=10**6, y_cap=50.0
    ).axes[0]
    assert ax.get_xlabel() == "position on chromosome 2 (Mb)"
    assert ax.get_xlim()[1] == pytest.approx(2.25, rel=0.1)  # 225 variants, 10 kb apart
    mixed = results.assign(chromosome=results["chromosome"].replace({"X": "23", "10": "chr10"}))
    mixed.loc[mixed.index[-10:], "chromosome"] = "X"
    ax = _manhattan_figure(
        mixed, title="", threshold=5e-8, n_labels=8, label_window=10**6, y_cap=50.0
    ).axes[0]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["1", "2", "10", "X"]


@pytest.mark.parametrize("p_column", ["P", "LOG10_P"])
def test_plot_command_reads_plink2_glm_tables(tmp_path: Path, p_column: str) -> None:
    rng = np.random.default_rng(8)
    p = rng.uniform(1e-12, 1.0, size=60)
    rows = []
    for i, value in enumerate(p):
        shown = value if p_column == "P" else -np.log10(value)
        for test in ("ADD", "age", "sex"):  # PLINK 2 writes covariate rows unless hide-covar
            rows.append(
                f"{1 + i // 20}\t{1000 * (i + 1)}\trs{i}\tA\tG\tG\t{test}\t500\t0.1\t0.05\t2.0\t"
                f"{shown if test == 'ADD' else 0.5:.10g}\t."
            )
    header = f"#CHROM\tPOS\tID\tREF\tALT\tA1\tTEST\tOBS_CT\tBETA\tSE\tT_STAT\t{p_column}\tERRCODE"
    path = tmp_path / "run.trait.glm.linear"
    path.write_text("\n".join([header, *rows]) + "\n")
    table = output.read_results(path)
    assert list(table["variant_id"]) == [f"rs{i}" for i in range(60)]
    np.testing.assert_allclose(table["neg_log_10_p_value"], -np.log10(p), rtol=1e-8)
    np.testing.assert_allclose(table["p_value"], p, rtol=1e-8)
    assert main(["plot", str(path)]) == 0
    assert (tmp_path / "run.trait.manhattan.png").read_bytes()[:8] == PNG_MAGIC
