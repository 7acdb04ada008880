"""Summary-statistics tables and their metadata sidecars.

A table is tab-separated (gzip-compressed when its name ends in ``.gz``), ``NA`` marks a missing
value, and the columns are those of :mod:`locusscan.columns` (GWAS summary-statistics naming, or
``plink2 --glm`` naming with ``fmt="plink2"``). Tables and sidecars are written whole or not at
all, through :mod:`locusscan._atomic` (whose :class:`OutputSet`, :func:`atomic_file` and the
other names callers use are importable from here too).
"""

from __future__ import annotations

import json
import os
import re
import zlib
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from ._atomic import (
    OutputSet,
    atomic_file,
    atomic_path,
    check_output_folder,
    file_sha256,
    record_commits,
    remove_stale_temporaries,
)
from ._typing import PathLike
from .columns import COLUMNS, FORMATS, PLINK2_ORDER

__all__ = [
    "COLUMNS",
    "FORMATS",
    "OutputSet",
    "annotate",
    "atomic_file",
    "atomic_path",
    "check_output_folder",
    "file_sha256",
    "metadata_path",
    "read_results",
    "record_commits",
    "remove_stale_temporaries",
    "to_format",
    "write_metadata",
    "write_results",
]


def annotate(results: pd.DataFrame, bim: pd.DataFrame) -> pd.DataFrame:
    """Join variant annotations to scan results and order the columns.

    Parameters
    ----------
    results
        Output of :func:`locusscan.scan` on a :class:`locusscan.io.BedSource`; its
        ``variant_index`` column indexes the rows of ``bim``.
    bim
        The ``.bim`` rows of the variants scanned, in scan order (columns of
        :func:`locusscan.io.read_bim`).

    Returns
    -------
    pandas.DataFrame
        Columns in :data:`COLUMNS` order (those present), a default integer index. The effect
        allele is ``.bim`` allele 1 and the other allele ``.bim`` allele 2. For blocks of
        several variants, chromosome and position are those of the block's first variant and the
        alleles are joined with "," like the ids.
    """
    index = results["variant_index"].to_numpy(dtype=np.int64)
    width = len(str(results["variant_id"].iloc[0]).split(",")) if len(results) else 1
    if "beta" in results.columns:
        width = 1
    table = results.reset_index(drop=True).copy()
    sub = bim.iloc[index]
    table["chromosome"] = sub["chromosome"].to_numpy()
    table["base_pair_location"] = sub["base_pair_location"].to_numpy()
    if width == 1:
        table["effect_allele"] = sub["allele_1"].to_numpy()
        table["other_allele"] = sub["allele_2"].to_numpy()
    else:
        a1 = bim["allele_1"].to_numpy(dtype=object)
        a2 = bim["allele_2"].to_numpy(dtype=object)
        table["effect_allele"] = [",".join(a1[i : i + width]) for i in index]
        table["other_allele"] = [",".join(a2[i : i + width]) for i in index]
    if "variant_id" not in table.columns:
        table["variant_id"] = sub["variant_id"].to_numpy()
    return order_columns(table)


def _expand(columns: Sequence[str], present: Sequence[str]) -> list[str]:
    """Return the ``columns`` found in ``present``, each followed by its ``_0``, ``_1``, ... kin."""
    out: list[str] = []
    for base in columns:
        if base in present:
            out.append(base)
        pattern = re.compile(re.escape(base) + r"_(\d+)$")
        suffixed = [(int(m.group(1)), c) for c in present if (m := pattern.match(c))]
        out.extend(c for _, c in sorted(suffixed))
    return out


def order_columns(table: pd.DataFrame) -> pd.DataFrame:
    """Return ``table`` with the :data:`COLUMNS` first (those present), other columns dropped.

    Per-position columns of a block (``beta_0``, ``beta_1``, ...) follow their base name.

    Parameters
    ----------
    table
        A results table.

    Returns
    -------
    pandas.DataFrame
        The columns of :data:`COLUMNS` that ``table`` has, in that order.
    """
    return table[_expand(COLUMNS, list(table.columns))]


def to_format(table: pd.DataFrame, fmt: str = "gwas-ssf") -> pd.DataFrame:
    """Rename a results table's columns for another tool.

    Parameters
    ----------
    table
        A table in :data:`COLUMNS` naming.
    fmt
        A key of :data:`FORMATS`.

    Returns
    -------
    pandas.DataFrame
        The same values under the preset's names and order.
    """
    if fmt not in FORMATS:
        raise ValueError(f"unknown format {fmt!r}; choose one of {', '.join(FORMATS)}")
    if fmt == "gwas-ssf":
        return order_columns(table)
    out = table.copy()
    if "effect_allele" in out.columns:
        out["a1"] = out["effect_allele"]
    cols = _expand(PLINK2_ORDER, list(out.columns))
    renames = FORMATS[fmt]
    names = {}
    for c in cols:
        base, _, k = c.rpartition("_")
        if c in renames:
            names[c] = renames[c]
        elif k.isdigit() and base in renames:
            names[c] = f"{renames[base]}_{k}"
    return out[cols].rename(columns=names)


# zlib's fastest level: on a results table it writes about 8% more bytes than level 9, ten times
# faster (a 10,000-row table: 0.04 s instead of 0.4 s, which was a tenth of a linear scan).
_GZIP_LEVEL = 1


def write_results(table: pd.DataFrame, path: PathLike, *, fmt: str = "gwas-ssf") -> Path:
    """Write a results table atomically.

    Parameters
    ----------
    table
        Results in :data:`COLUMNS` naming (see :func:`annotate`).
    path
        Output file; gzip-compressed when it ends in ``.gz``.
    fmt
        Column preset (a key of :data:`FORMATS`).

    Returns
    -------
    pathlib.Path
        The path written.
    """
    final = Path(os.fspath(path))
    out = to_format(table, fmt)
    with atomic_file(final) as fileobj:
        if final.name.endswith(".gz"):
            import gzip

            with gzip.GzipFile(
                filename="", mode="wb", fileobj=fileobj, mtime=0, compresslevel=_GZIP_LEVEL
            ) as stream:
                _write_tsv(out, stream)
        else:
            _write_tsv(out, fileobj)
    return final


def _write_tsv(table: pd.DataFrame, stream: Any) -> None:
    import io

    text = io.TextIOWrapper(stream, encoding="utf-8", newline="")
    try:
        table.to_csv(text, sep="\t", index=False, na_rep="NA", lineterminator="\n")
        text.flush()
    finally:
        text.detach()


def read_results(path: PathLike) -> pd.DataFrame:
    """Read a results table written by :func:`write_results` (any preset) or by PLINK 2's --glm.

    PLINK 2's own ``.glm.*`` tables are read too: the p-values come from ``P`` or from
    ``LOG10_P`` (its ``log10`` mode, -log10 p), and only the genotype's rows (``TEST`` = ADD) are
    kept when covariate rows are present.

    Parameters
    ----------
    path
        Table file (``.gz`` decompressed).

    Returns
    -------
    pandas.DataFrame
        Columns in :data:`COLUMNS` naming; ``chromosome``, alleles, ids and ``errcode`` as text.
    """
    text_path = os.fspath(path)
    if not os.path.exists(text_path):
        raise FileNotFoundError(f"results file {text_path} does not exist")
    from .io import open_text

    try:
        with open_text(text_path, "results") as handle:
            table = _read_results_text(handle)
    except (
        pd.errors.ParserError,
        pd.errors.EmptyDataError,
        UnicodeDecodeError,
        OSError,
        EOFError,
        zlib.error,
    ) as err:
        text = str(err).strip().splitlines() or ["truncated or corrupt compressed data"]
        raise ValueError(
            f"results file {text_path} is not a readable table: {text[0] if text else err}"
        ) from None
    return _results_columns(table)


def _read_results_text(handle: Any) -> pd.DataFrame:
    return pd.read_csv(
        handle,
        sep="\t",
        keep_default_na=False,
        na_values=["NA"],
        encoding="utf-8-sig",
        dtype={
            "chromosome": str,
            "#CHROM": str,
            "variant_id": str,
            "ID": str,
            "effect_allele": str,
            "other_allele": str,
            "REF": str,
            "ALT": str,
            "A1": str,
            "errcode": str,
            "ERRCODE": str,
            "method": str,
            "METHOD": str,
        },
    )


def _results_columns(table: pd.DataFrame) -> pd.DataFrame:
    if "#CHROM" in table.columns:
        back = {new: old for old, new in FORMATS["plink2"].items() if old != "a1"}
        names = {}
        for c in table.columns:
            base, _, k = c.rpartition("_")
            if c in back:
                names[c] = back[c]
            elif k.isdigit() and base in back:
                names[c] = f"{back[base]}_{k}"
        table = table.drop(columns=["A1"], errors="ignore").rename(columns=names)
        if "TEST" in table.columns:
            # PLINK 2's own tables: one row per term unless hide-covar; keep the genotype's.
            tests = table["TEST"].astype(str)
            if (tests == "ADD").any():
                table = table[tests == "ADD"].reset_index(drop=True)
            table = table.drop(columns=["TEST"])
    with np.errstate(divide="ignore", over="ignore"):
        if "neg_log_10_p_value" not in table.columns and "p_value" in table.columns:
            p = pd.to_numeric(table["p_value"], errors="coerce")
            table["neg_log_10_p_value"] = -np.log10(p)
        elif "p_value" not in table.columns and "neg_log_10_p_value" in table.columns:
            score = pd.to_numeric(table["neg_log_10_p_value"], errors="coerce")
            table["p_value"] = np.power(10.0, -score)
    return table


def metadata_path(table_path: PathLike) -> Path:
    """Path of the metadata sidecar of a table: ``X.tsv.gz`` → ``X.json``.

    Parameters
    ----------
    table_path
        Path of a results table.

    Returns
    -------
    pathlib.Path
        The sidecar path.
    """
    return Path(strip_table_suffix(table_path) + ".json")


def strip_table_suffix(path: PathLike) -> str:
    """Return ``path`` without a ``.tsv``, ``.txt`` or ``.csv`` suffix (and ``.gz``).

    Parameters
    ----------
    path
        A table path.

    Returns
    -------
    str
        The stem with its folder.
    """
    text = os.fspath(path)
    if text.endswith(".gz"):
        text = text[:-3]
    for ext in (".tsv", ".txt", ".csv", ".glm.linear", ".glm.logistic"):
        if text.endswith(ext):
            return text[: -len(ext)]
    return text


def write_metadata(path: PathLike, metadata: Mapping[str, Any]) -> Path:
    """Write a metadata sidecar (JSON) atomically.

    Parameters
    ----------
    path
        Output path.
    metadata
        JSON-serialisable mapping (NumPy scalars are converted).

    Returns
    -------
    pathlib.Path
        The path written.
    """
    final = Path(os.fspath(path))
    text = json.dumps(metadata, indent=2, default=_json_default) + "\n"
    with atomic_file(final) as handle:
        handle.write(text.encode("utf-8"))
    return final


def _json_default(value: Any) -> Any:
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, Path):
        return str(value)
    raise TypeError(f"cannot write {type(value).__name__} to JSON")


def summary_counts(table: pd.DataFrame) -> dict[str, int]:
    """Count the rows of each ``errcode``.

    Parameters
    ----------
    table
        A results table.

    Returns
    -------
    dict
        ``{errcode: rows}``, most frequent first.
    """
    if "errcode" not in table.columns:
        return {}
    counts = table["errcode"].fillna(".").astype(str).value_counts()
    return {str(k): int(v) for k, v in counts.items()}


def top_hits(table: pd.DataFrame, n: int = 5) -> pd.DataFrame:
    """Return the ``n`` rows with the largest ``neg_log_10_p_value`` (rows without one are none).

    Parameters
    ----------
    table
        A results table.
    n
        Number of rows.

    Returns
    -------
    pandas.DataFrame
        Those rows, strongest first.
    """
    score = pd.to_numeric(table["neg_log_10_p_value"], errors="coerce").to_numpy()
    order = np.argsort(-np.where(np.isnan(score), -np.inf, score), kind="stable")
    order = order[~np.isnan(score[order])][:n]
    return table.iloc[order]
