"""Manhattan and QQ plots of a results table (matplotlib, Agg canvas, PNG).

Both plots read ``neg_log_10_p_value``, which stays finite where ``p_value`` underflows, so extreme
hits do not break the axes. Figures are drawn on their own Agg canvas: no pyplot state, no display.
"""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
from scipy import special

from ._typing import PathLike
from .output import atomic_path

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["genomic_inflation", "manhattan_plot", "plot_results", "qq_plot"]

GENOME_WIDE = 5e-8
_COLOURS = ("#1f4e79", "#6baed6")
_HIT_COLOUR = "#c0392b"
_CHROM_ORDER = {"X": 23, "Y": 24, "XY": 25, "MT": 26, "M": 26}


def _chrom_rank(code: str) -> tuple[int, str]:
    text = str(code).strip()
    if text.lower().startswith("chr"):
        text = text[3:]
    if re.fullmatch(r"\d+", text):
        return (int(text), "")
    upper = text.upper()
    return (_CHROM_ORDER.get(upper, 100), upper)


def _chrom_label(code: str) -> str:
    text = str(code)
    return text[3:] if text.lower().startswith("chr") else text


def genomic_inflation(neg_log_10_p: np.ndarray, df: float = 1.0) -> float:
    """Genomic inflation factor λGC: median chi-square of the p-values over its expected value.

    Parameters
    ----------
    neg_log_10_p
        ``-log10(p)`` of the tests (NaN ignored).
    df
        Degrees of freedom of the tests (1 for a single-variant test).

    Returns
    -------
    float
        λGC, or NaN when there is no finite p-value.
    """
    values = np.asarray(neg_log_10_p, dtype=np.float64)
    values = values[np.isfinite(values)]
    if values.size == 0:
        return float("nan")
    median = float(np.median(values))
    log_p = -median * np.log(10.0)
    # chi-square quantile of p computed from log p (exact where p is tiny); chdtri is the inverse
    # upper tail, the function behind scipy.stats' chi2.isf, without importing scipy.stats
    chi2 = float(special.chdtri(df, np.exp(log_p))) if log_p > -700 else float("inf")
    return chi2 / float(special.chdtri(df, 0.5))


def _figure(width: float, height: float) -> Figure:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(width, height), dpi=110, layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def _save(fig: Figure, path: PathLike) -> Path:
    final = Path(os.fspath(path))
    with atomic_path(final) as tmp:
        fig.savefig(tmp, format="png")
    return final


def _plot_frame(results: pd.DataFrame) -> pd.DataFrame:
    missing = [
        c
        for c in ("chromosome", "base_pair_location", "neg_log_10_p_value")
        if c not in results.columns
    ]
    if missing:
        raise ValueError(
            f"results table lacks column(s) {', '.join(missing)}; plots need chromosome, "
            "base_pair_location and neg_log_10_p_value"
        )
    frame = pd.DataFrame(
        {
            "chromosome": results["chromosome"].astype(str).to_numpy(),
            "position": pd.to_numeric(results["base_pair_location"], errors="coerce").to_numpy(),
            "score": pd.to_numeric(results["neg_log_10_p_value"], errors="coerce").to_numpy(),
            "label": (
                results["variant_id"].astype(str).to_numpy()
                if "variant_id" in results.columns
                else np.full(len(results), "")
            ),
        }
    )
    return frame[np.isfinite(frame["score"]) & np.isfinite(frame["position"])]


def manhattan_plot(
    results: pd.DataFrame,
    path: PathLike,
    *,
    title: str = "",
    threshold: float = GENOME_WIDE,
    n_labels: int = 8,
    label_window: int = 1_000_000,
) -> Path:
    """Draw a Manhattan plot to a PNG file.

    Chromosomes are laid out in order (1-22, X, Y, XY, MT) with alternating colours; a dashed
    line marks ``threshold``; the strongest variant of each of the top loci above the line is
    labelled.

    Parameters
    ----------
    results
        Table with ``chromosome``, ``base_pair_location``, ``neg_log_10_p_value`` and
        (for labels) ``variant_id``.
    path
        PNG file to write (atomically).
    title
        Plot title.
    threshold
        Genome-wide significance level for the line.
    n_labels
        Largest number of loci to label.
    label_window
        Base pairs on each side of a labelled variant within which no other variant is labelled.

    Returns
    -------
    pathlib.Path
        The file written.
    """
    frame = _plot_frame(results)
    chroms = sorted(pd.unique(frame["chromosome"]), key=_chrom_rank)
    fig = _figure(11.0, 4.2)
    ax = fig.add_subplot()
    offset = 0.0
    ticks, tick_labels = [], []
    x = np.empty(len(frame))
    gap = 0.0
    if len(frame):
        spans = frame.groupby("chromosome")["position"].agg(["min", "max"])
        gap = 0.02 * float((spans["max"] - spans["min"]).sum() or 1.0)
    for i, chrom in enumerate(chroms):
        mask = (frame["chromosome"] == chrom).to_numpy()
        pos = frame["position"].to_numpy()[mask]
        lo, hi = float(pos.min()), float(pos.max())
        xs = offset + (pos - lo)
        x[mask] = xs
        ax.scatter(
            xs,
            frame["score"].to_numpy()[mask],
            s=5,
            c=_COLOURS[i % 2],
            linewidths=0,
            rasterized=True,
        )
        ticks.append(offset + (hi - lo) / 2)
        tick_labels.append(_chrom_label(chrom))
        offset += (hi - lo) + gap
    line = -np.log10(threshold)
    ax.axhline(line, color=_HIT_COLOUR, linestyle="--", linewidth=0.9)
    top = float(frame["score"].max()) if len(frame) else line
    ax.set_ylim(0, max(top, line) * 1.12 + 0.5)
    ax.set_xlim(-gap, offset if offset > 0 else 1.0)
    ax.set_xticks(ticks)
    ax.set_xticklabels(tick_labels, fontsize=8 if len(chroms) <= 23 else 6)
    ax.set_xlabel("chromosome")
    ax.set_ylabel(r"$-\log_{10}(p)$")
    ax.spines[["top", "right"]].set_visible(False)
    if title:
        ax.set_title(title)

    hits = frame.assign(x=x)[frame["score"] >= line].sort_values("score", ascending=False)
    y_top = ax.get_ylim()[1]
    x_span = max(offset, 1.0)
    placed: list[tuple[str, float, float, float]] = []  # chromosome, position, x, score
    for _, row in hits.iterrows():
        if len(placed) >= n_labels:
            break
        near = (
            c == row["chromosome"] and abs(p - row["position"]) < label_window
            for c, p, _x, _y in placed
        )
        if any(near):
            continue
        crowded = any(
            abs(px - row["x"]) < 0.05 * x_span and abs(py - row["score"]) < 0.08 * y_top
            for _c, _p, px, py in placed
        )
        placed.append((row["chromosome"], row["position"], row["x"], row["score"]))
        ax.scatter([row["x"]], [row["score"]], s=14, c=_HIT_COLOUR, linewidths=0, zorder=3)
        ax.annotate(
            row["label"],
            (row["x"], row["score"]),
            xytext=(6, -3) if crowded else (0, 5),
            textcoords="offset points",
            ha="left" if crowded else "center",
            fontsize=7,
        )
    return _save(fig, path)


def qq_plot(
    results: pd.DataFrame,
    path: PathLike,
    *,
    title: str = "",
    df: float = 1.0,
) -> Path:
    """Draw a QQ plot of the p-values against the uniform distribution to a PNG file.

    The title carries the genomic inflation factor λGC; a grey band is the pointwise 95% interval
    of uniform order statistics.

    Parameters
    ----------
    results
        Table with ``neg_log_10_p_value``.
    path
        PNG file to write (atomically).
    title
        Text before the λGC in the title.
    df
        Degrees of freedom of the tests, for λGC.

    Returns
    -------
    pathlib.Path
        The file written.
    """
    if "neg_log_10_p_value" not in results.columns:
        raise ValueError("results table lacks column neg_log_10_p_value; a QQ plot needs it")
    observed = pd.to_numeric(results["neg_log_10_p_value"], errors="coerce").to_numpy()
    observed = np.sort(observed[np.isfinite(observed)])[::-1]
    n = observed.size
    lam = genomic_inflation(observed, df)
    fig = _figure(5.0, 5.0)
    ax = fig.add_subplot()
    if n:
        rank = np.arange(1, n + 1, dtype=np.float64)
        expected = -np.log10(rank / (n + 1))
        lower = -np.log10(special.betaincinv(rank, n - rank + 1, 0.975))
        upper = -np.log10(special.betaincinv(rank, n - rank + 1, 0.025))
        ax.fill_between(expected, lower, upper, color="0.85", linewidth=0)
        ax.scatter(expected, observed, s=6, c=_COLOURS[0], linewidths=0, rasterized=True)
        edge = float(expected.max())
        ax.plot([0, edge], [0, edge], color=_HIT_COLOUR, linewidth=0.9)
        ax.set_xlim(0, edge * 1.04)
        ax.set_ylim(0, max(float(observed.max()), edge) * 1.06)
    ax.set_xlabel(r"expected $-\log_{10}(p)$")
    ax.set_ylabel(r"observed $-\log_{10}(p)$")
    ax.spines[["top", "right"]].set_visible(False)
    heading = f"λGC = {lam:.3f}" if np.isfinite(lam) else "λGC = NA"
    ax.set_title(f"{title}   {heading}" if title else heading)
    return _save(fig, path)


def plot_results(results: pd.DataFrame, prefix: PathLike, *, title: str = "") -> tuple[Path, Path]:
    """Write ``PREFIX.manhattan.png`` and ``PREFIX.qq.png``.

    Parameters
    ----------
    results
        A results table.
    prefix
        Output path prefix.
    title
        Title of both plots (e.g. phenotype and model).

    Returns
    -------
    tuple of pathlib.Path
        The Manhattan and QQ plot paths.
    """
    base = os.fspath(prefix)
    df = 1.0
    if "df" in results.columns:
        values = pd.to_numeric(results["df"], errors="coerce").dropna().unique()
        if len(values) == 1 and values[0] > 0:
            df = float(values[0])
    return (
        manhattan_plot(results, base + ".manhattan.png", title=title),
        qq_plot(results, base + ".qq.png", title=title, df=df),
    )
