"""The phenotypes of one run scanned in one pass over the genotypes.

A run with several phenotypes would otherwise read (and decode) every genotype chunk once per
phenotype. Here each chunk is read once for all of them: :func:`locusscan.scan` gets a table of
the phenotypes over the union of their samples, and each phenotype is still fitted on its own
samples and design, so its rows are those of a scan of it alone, bit for bit.

The rows of thousands of phenotypes over millions of variants do not fit in memory together. The
variants are then scanned in windows, and each window's rows are appended to one spill file per
phenotype in a private temporary folder; a phenotype's table is put together from its file when
it is written. Memory holds one window's rows of every phenotype (:data:`ROW_BUDGET`) and one
phenotype's table.
"""

from __future__ import annotations

import os
import pickle
import tempfile
import time
import warnings
from collections.abc import Iterator, Sequence
from typing import Any, Callable

import numpy as np
import pandas as pd

from ._plan import DroppedSamplesWarning
from .io import PhenotypeData
from .scanning import scan

__all__ = ["ROW_BUDGET", "scan_in_one_pass"]

#: Result rows (phenotypes x blocks) held in memory at once; beyond it the variants are scanned in
#: windows and the rows spilled to disk. A row of the scan's table takes about 120 bytes, and
#: joining and sorting the table holds it two or three times over.
ROW_BUDGET = 2_000_000


def _union(phenotypes: Sequence[PhenotypeData]) -> np.ndarray:
    return np.unique(np.concatenate([d.sample_index for d in phenotypes]))


def _windows(n_variants: int, block_size: int, n_traits: int, budget: int) -> list[tuple[int, int]]:
    """Variant windows of whole blocks, each giving at most ``budget`` rows (at least one block).

    The last window runs to the end, so that trailing variants that do not fill a block are
    reported by the scan of that window as they are by a scan of all.
    """
    n_blocks = n_variants // block_size
    per_window = max(1, budget // max(n_traits, 1)) * block_size
    starts = list(range(0, max(n_blocks, 1) * block_size, per_window))
    bounds = [(a, a + per_window) for a in starts]
    bounds[-1] = (bounds[-1][0], n_variants)
    return bounds


def scan_in_one_pass(
    read_source: Callable[[np.ndarray, np.ndarray], Any],
    read_condition: Callable[[np.ndarray], pd.DataFrame | None],
    phenotypes: Sequence[PhenotypeData],
    variant_index: np.ndarray,
    iids: np.ndarray,
    *,
    block_size: int,
    budget: int | None = None,
    **options: Any,
) -> Iterator[tuple[PhenotypeData, pd.DataFrame, float]]:
    """Scan every phenotype with one read of each genotype chunk; yield them one by one.

    Parameters
    ----------
    read_source
        ``(sample_index, variant_index) -> GenotypeSource`` over positions of the genotype input.
    read_condition
        ``sample_index -> DataFrame`` of conditioning dosages at those samples (None: none).
    phenotypes
        The phenotypes, each with its samples (positions in the genotype input's samples).
    variant_index
        Positions of the variants to scan, increasing.
    iids
        Sample IDs of the genotype input (labels of the phenotype table, for messages).
    block_size
        Variants per test.
    budget
        Rows held in memory at once (default :data:`ROW_BUDGET`).
    **options
        The other keyword arguments of :func:`locusscan.scan`.

    Yields
    ------
    data, raw, seconds
        A phenotype, its table as :func:`locusscan.scan` of it alone returns it (``variant_index``
        counting the scanned variants; ``attrs`` with this phenotype's entries) and the seconds
        since the pass began.
    """
    t0 = time.monotonic()
    union = _union(phenotypes)
    names = [d.name for d in phenotypes]
    values = np.full((len(union), len(phenotypes)), np.nan)
    covariates = None
    if phenotypes[0].covariates is not None:
        covariates = np.full((len(union), phenotypes[0].covariates.shape[1]), np.nan)
    for k, data in enumerate(phenotypes):
        at = np.searchsorted(union, data.sample_index)
        values[at, k] = data.values
        if covariates is not None and data.covariates is not None:
            covariates[at] = data.covariates
    table = pd.DataFrame(values, columns=names, index=pd.Index(iids[union], name="IID"))
    condition = read_condition(union)
    bounds = _windows(
        len(variant_index), block_size, len(phenotypes), ROW_BUDGET if budget is None else budget
    )

    def one_window(start: int, stop: int) -> pd.DataFrame:
        with warnings.catch_warnings():
            # Each phenotype's samples are counted by the caller; over the union of samples every
            # phenotype would also be "missing" on the others' samples.
            warnings.simplefilter("ignore", DroppedSamplesWarning)
            raw = scan(
                read_source(union, variant_index[start:stop]),
                table,
                covariates,
                block_size=block_size,
                phenotype_names=names,
                condition=condition,
                **options,
            )
        if start:
            raw["variant_index"] += start
        return raw

    if len(bounds) == 1:
        raw = one_window(*bounds[0])
        n_rows = len(raw) // len(names)
        for k, data in enumerate(phenotypes):
            part = raw.iloc[k * n_rows : (k + 1) * n_rows]
            yield data, _one(part, raw.attrs, data.name), time.monotonic() - t0
        return

    with tempfile.TemporaryDirectory(prefix="locusscan-phenotypes-") as folder:
        spills = [os.path.join(folder, f"{k}.pickle") for k in range(len(names))]
        attrs: list[dict[str, Any]] = []
        for start, stop in bounds:
            raw = one_window(start, stop)
            n_rows = len(raw) // len(names)
            for k, path in enumerate(spills):
                part = raw.iloc[k * n_rows : (k + 1) * n_rows]
                with open(path, "ab") as out:
                    pickle.dump(_one(part, {}, names[k]), out, pickle.HIGHEST_PROTOCOL)
            attrs.append(raw.attrs)
            del raw
        for k, data in enumerate(phenotypes):
            parts = []
            # Written by this run into its own private folder (mode 0700).
            with open(spills[k], "rb") as back:
                for _ in bounds:
                    parts.append(pickle.load(back))
            os.unlink(spills[k])
            whole = pd.concat(parts, ignore_index=True)
            yield data, _one(whole, _joined(attrs), data.name), time.monotonic() - t0


def _one(part: pd.DataFrame, attrs: dict[str, Any], name: str) -> pd.DataFrame:
    """One phenotype's rows of a joint table, as a scan of it alone gives them."""
    if "phenotype" in part.columns:
        if len(part) and not (part["phenotype"].iloc[0] == name == part["phenotype"].iloc[-1]):
            raise RuntimeError(f"rows of phenotype {name!r} out of place in the joint scan")
        part = part.drop(columns="phenotype")
    out = part.reset_index(drop=True)
    out.attrs = {}
    for key, value in attrs.items():
        if key in ("samples", "covariate_columns", "dropped_covariates"):
            value = {name: value[name]} if name in value else {}
        out.attrs[key] = value
    if "firth" in attrs:
        out.attrs["firth_rows"] = int((out["method"] == "firth").sum())
    return out


def _joined(attrs: list[dict[str, Any]]) -> dict[str, Any]:
    """Join the attrs of a scan done in windows: the first window's, with counts summed."""
    whole = dict(attrs[0])
    whole["separation_warnings"] = sum(a.get("separation_warnings", 0) for a in attrs)
    notes: dict[str, int] = {}
    for a in attrs:
        for key, count in a.get("read_notes", {}).items():
            notes[key] = notes.get(key, 0) + int(count)
    if notes:
        whole["read_notes"] = notes
    return whole
