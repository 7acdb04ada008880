"""Manhattan and QQ plots of a results table (matplotlib, Agg canvas, PNG).

Both plots read ``neg_log_10_p_value``, which stays finite where ``p_value`` underflows, so extreme
hits do not break the axes. Titles, chromosome codes and variant IDs are drawn as written (a ``$``
in them starts no formula). Figures are drawn on their own Agg canvas: no pyplot state, no display.
"""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
from scipy import special

from ._atomic import atomic_file
from ._typing import PathLike
from .io import chromosome_key

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["genomic_inflation", "manhattan_plot", "plot_results", "qq_plot"]

GENOME_WIDE = 5e-8
#: Default top of the y-axes, in -log10(p). Far above the genome-wide line (7.3), so ordinary hits
#: keep their height; a hit beyond it (p < 1e-50) is drawn at the cap as a triangle and the axis
#: says so, instead of flattening every other point.
Y_CAP = 50.0
#: Resolution of the PNG files.
DPI = 150
_COLOURS = ("#1f4e79", "#6baed6")
_HIT_COLOUR = "#c0392b"
_CHROM_ORDER = {"X": 23, "Y": 24, "XY": 25, "MT": 26}


def _chrom_rank(code: str) -> tuple[int, str]:
    key = chromosome_key(code)
    if re.fullmatch(r"\d+", key):
        return (int(key), "")
    return (_CHROM_ORDER.get(key, 100), key)


def _capped(score: np.ndarray, y_cap: float | None) -> tuple[np.ndarray, np.ndarray]:
    """Scores clipped at ``y_cap`` and the mask of those clipped."""
    if y_cap is None:
        return score, np.zeros(score.shape, dtype=bool)
    over = score > y_cap
    return np.where(over, y_cap, score), over


def _mark_cap(ax: Any, over: np.ndarray, score: np.ndarray, y_cap: float | None) -> None:
    """Say on the plot that the axis is capped, and how far the capped points go."""
    if y_cap is None or not over.any():
        return
    ax.axhline(y_cap, color="0.6", linestyle=":", linewidth=0.8)
    ax.text(
        0.995,
        0.995,
        f"axis capped at {y_cap:g}: {int(over.sum())} point(s) above (max {score.max():.1f})",
        transform=ax.transAxes,
        ha="right",
        va="top",
        fontsize=7,
        color="0.35",
    )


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

    fig = Figure(figsize=(width, height), dpi=DPI, layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def _save(fig: Figure, path: PathLike) -> Path:
    final = Path(os.fspath(path))
    with atomic_file(final) as handle:
        fig.savefig(handle, format="png")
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
            "chromosome": results["chromosome"].map(chromosome_key).to_numpy(),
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
    y_cap: float | None = Y_CAP,
) -> Path:
    """Draw a Manhattan plot to a PNG file.

    Chromosomes are laid out in order (1-22, X, Y, XY, MT; codes 23-26 and a ``chr`` prefix
    are the same chromosomes) with alternating colours; a dashed line marks ``threshold``; the
    strongest variant of each of the top loci above the line is labelled. A single chromosome is
    drawn against its positions in Mb.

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
    y_cap
        Top of the y-axis in -log10(p) (see :data:`Y_CAP`); points above are drawn at it as
        triangles and counted on the plot. None: no cap.

    Returns
    -------
    pathlib.Path
        The file written.
    """
    fig = _manhattan_figure(
        results,
        title=title,
        threshold=threshold,
        n_labels=n_labels,
        label_window=label_window,
        y_cap=y_cap,
    )
    return _save(fig, path)


def _manhattan_figure(
    results: pd.DataFrame,
    *,
    title: str,
    threshold: float,
    n_labels: int,
    label_window: int,
    y_cap: float | None,
) -> Figure:
    frame = _plot_frame(results)
    chroms = sorted(pd.unique(frame["chromosome"]), key=_chrom_rank)
    fig = _figure(11.0, 4.2)
    ax = fig.add_subplot()
    offset = 0.0
    ticks, tick_labels = [], []
    x = np.empty(len(frame))
    gap = 0.0
    single = len(chroms) == 1
    raw_score = frame["score"].to_numpy()
    shown, over = _capped(raw_score, y_cap)
    frame = frame.assign(shown=shown)
    if len(frame) and not single:
        spans = frame.groupby("chromosome")["position"].agg(["min", "max"])
        gap = 0.02 * float((spans["max"] - spans["min"]).sum() or 1.0)
    for i, chrom in enumerate(chroms):
        mask = (frame["chromosome"] == chrom).to_numpy()
        pos = frame["position"].to_numpy()[mask]
        lo, hi = float(pos.min()), float(pos.max())
        xs = pos / 1e6 if single else offset + (pos - lo)
        x[mask] = xs
        for part, marker in ((~over[mask], "o"), (over[mask], "^")):
            ax.scatter(
                xs[part],
                shown[mask][part],
                s=5 if marker == "o" else 16,
                c=_COLOURS[i % 2],
                marker=marker,
                linewidths=0,
                rasterized=True,
            )
        ticks.append(offset + (hi - lo) / 2)
        tick_labels.append(chrom)
        offset += (hi - lo) + gap
    line = -np.log10(threshold)
    ax.axhline(line, color=_HIT_COLOUR, linestyle="--", linewidth=0.9)
    top = float(shown.max()) if len(frame) else line
    ax.set_ylim(0, max(top, line) * 1.12 + 0.5)
    if single:
        ax.set_xlabel(f"position on chromosome {chroms[0]} (Mb)", parse_math=False)
        offset = float(x.max() - x.min()) if len(frame) else 1.0
    else:
        ax.set_xlim(-gap, offset if offset > 0 else 1.0)
        ax.set_xticks(ticks)
        ax.set_xticklabels(tick_labels, fontsize=8 if len(chroms) <= 23 else 6, parse_math=False)
        ax.set_xlabel("chromosome")
    ax.set_ylabel(r"$-\log_{10}(p)$")
    _mark_cap(ax, over, raw_score, y_cap)
    ax.spines[["top", "right"]].set_visible(False)
    if title:
        ax.set_title(title, parse_math=False)

    hits = frame.assign(x=x)[frame["score"] >= line].sort_values("score", ascending=False)
    hits = hits.assign(score=hits["shown"])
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
            parse_math=False,
        )
    return fig


def qq_plot(
    results: pd.DataFrame,
    path: PathLike,
    *,
    title: str = "",
    df: float = 1.0,
    y_cap: float | None = Y_CAP,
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
    y_cap
        Top of the observed axis, as in :func:`manhattan_plot`.

    Returns
    -------
    pathlib.Path
        The file written.
    """
    return _save(_qq_figure(results, title=title, df=df, y_cap=y_cap), path)


def _qq_figure(results: pd.DataFrame, *, title: str, df: float, y_cap: float | None) -> Figure:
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
        shown, over = _capped(observed, y_cap)
        ax.fill_between(expected, lower, upper, color="0.85", linewidth=0)
        for part, marker in ((~over, "o"), (over, "^")):
            ax.scatter(
                expected[part],
                shown[part],
                s=6 if marker == "o" else 16,
                c=_COLOURS[0],
                marker=marker,
                linewidths=0,
                rasterized=True,
            )
        edge = float(expected.max())
        ax.plot([0, edge], [0, edge], color=_HIT_COLOUR, linewidth=0.9)
        ax.set_xlim(0, edge * 1.04)
        ax.set_ylim(0, max(float(shown.max()), edge) * 1.06)
        _mark_cap(ax, over, observed, y_cap)
    ax.set_xlabel(r"expected $-\log_{10}(p)$")
    ax.set_ylabel(r"observed $-\log_{10}(p)$")
    ax.spines[["top", "right"]].set_visible(False)
    heading = f"λGC = {lam:.3f}" if np.isfinite(lam) else "λGC = NA"
    ax.set_title(f"{title}   {heading}" if title else heading, parse_math=False)
    return fig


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
