"""Summary-statistics tables and their metadata sidecars.

A table is tab-separated (gzip-compressed when its name ends in ``.gz``), ``NA`` marks a missing
value, and the columns follow the GWAS summary-statistics conventions. Every file is written under
a temporary name in the same folder and renamed when complete, so an interrupted run never leaves
a file that looks finished.
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import re
import tempfile
from collections.abc import Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from ._typing import PathLike

__all__ = [
    "COLUMNS",
    "FORMATS",
    "annotate",
    "atomic_path",
    "metadata_path",
    "read_results",
    "to_format",
    "write_metadata",
    "write_results",
]

#: Column order of a results table: the GWAS-SSF core first, then the scan's own columns.
COLUMNS: tuple[str, ...] = (
    "chromosome",
    "base_pair_location",
    "effect_allele",
    "other_allele",
    "beta",
    "standard_error",
    "effect_allele_frequency",
    "p_value",
    "variant_id",
    "n",
    "statistic",
    "df",
    "neg_log_10_p_value",
    "errcode",
    "n_cases",
    "n_controls",
)

#: Column presets: thin renames of :data:`COLUMNS` for other tools.
#: ``plink2`` follows ``plink2 --glm`` column names: REF = ``.bim`` allele 2, ALT = A1 = allele 1
#: (the counted, effect allele); the statistic column is the scan's statistic under the name
#: ``STAT`` (an F statistic for linear, a likelihood-ratio chi-square for logistic models).
FORMATS: dict[str, dict[str, str]] = {
    "gwas-ssf": {},
    "plink2": {
        "chromosome": "#CHROM",
        "base_pair_location": "POS",
        "variant_id": "ID",
        "other_allele": "REF",
        "effect_allele": "ALT",
        "a1": "A1",
        "n": "OBS_CT",
        "beta": "BETA",
        "standard_error": "SE",
        "statistic": "STAT",
        "df": "DF",
        "p_value": "P",
        "errcode": "ERRCODE",
        "effect_allele_frequency": "A1_FREQ",
        "n_cases": "CASE_CT",
        "n_controls": "CTRL_CT",
        "neg_log_10_p_value": "LOG10_P",
    },
}
_PLINK2_ORDER = (
    "chromosome",
    "base_pair_location",
    "variant_id",
    "other_allele",
    "effect_allele",
    "a1",
    "effect_allele_frequency",
    "n_cases",
    "n_controls",
    "n",
    "beta",
    "standard_error",
    "statistic",
    "df",
    "p_value",
    "neg_log_10_p_value",
    "errcode",
)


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
    cols = _expand(_PLINK2_ORDER, list(out.columns))
    renames = FORMATS[fmt]
    names = {}
    for c in cols:
        base, _, k = c.rpartition("_")
        if c in renames:
            names[c] = renames[c]
        elif k.isdigit() and base in renames:
            names[c] = f"{renames[base]}_{k}"
    return out[cols].rename(columns=names)


def _new_file_mode() -> int:
    """Return the mode ``open()`` gives a new file under the current umask (0644 under 022)."""
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


@contextlib.contextmanager
def atomic_path(path: PathLike) -> Iterator[Path]:
    """Yield a temporary path beside ``path``; rename it to ``path`` when the block succeeds.

    The temporary file is hidden (``.name.XXXX.tmp``) and removed when the block raises, including
    on ``KeyboardInterrupt``. The finished file gets the mode the umask gives a new file (0644
    under umask 022), and errors name ``path``, never the temporary name.

    Parameters
    ----------
    path
        Final file name.

    Yields
    ------
    pathlib.Path
        Where to write.
    """
    final = Path(os.fspath(path))
    for folder in (final.parent, *final.parent.parents):
        if folder.exists():
            if not folder.is_dir():
                raise NotADirectoryError(
                    errno.ENOTDIR, f"{folder} is a file, not a folder", os.fspath(path)
                )
            break
    try:
        final.parent.mkdir(parents=True, exist_ok=True)
        fd, tmp_name = tempfile.mkstemp(prefix=f".{final.name}.", suffix=".tmp", dir=final.parent)
    except OSError as err:
        raise type(err)(err.errno, err.strerror, os.fspath(path)) from None
    os.close(fd)
    tmp = Path(tmp_name)
    try:
        yield tmp
        os.chmod(tmp, _new_file_mode())
        try:
            os.replace(tmp, final)
        except OSError as err:
            raise type(err)(err.errno, err.strerror, os.fspath(path)) from None
    except BaseException:
        with contextlib.suppress(OSError):
            tmp.unlink()
        raise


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
    with atomic_path(final) as tmp:
        gz = final.name.endswith(".gz")
        fileobj = open(tmp, "wb")
        try:
            if gz:
                import gzip

                with gzip.GzipFile(
                    filename="", mode="wb", fileobj=fileobj, mtime=0, compresslevel=_GZIP_LEVEL
                ) as stream:
                    _write_tsv(out, stream)
            else:
                _write_tsv(out, fileobj)
        finally:
            fileobj.close()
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
    """Read a results table written by :func:`write_results` (any preset).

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
    try:
        table = pd.read_csv(
            text_path,
            sep="\t",
            keep_default_na=False,
            na_values=["NA"],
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
            },
        )
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError, OSError) as err:
        text = str(err).strip().splitlines()
        raise ValueError(
            f"results file {text_path} is not a readable table: {text[0] if text else err}"
        ) from None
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
    with atomic_path(final) as tmp, open(tmp, "w", encoding="utf-8") as handle:
        json.dump(metadata, handle, indent=2, default=_json_default)
        handle.write("\n")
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
    """Return the ``n`` rows with the largest ``neg_log_10_p_value``.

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
    score = pd.to_numeric(table["neg_log_10_p_value"], errors="coerce")
    order = np.argsort(-score.fillna(-np.inf).to_numpy(), kind="stable")[:n]
    return table.iloc[order]
