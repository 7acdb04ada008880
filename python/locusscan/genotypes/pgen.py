"""PLINK 2 genotypes: ``.pgen`` hard calls or dosages, the ``.pvar`` and ``.psam`` tables, a writer.

The ``.pgen`` is read through the ``pgenlib`` package; the dosage counts the ``.pvar`` ALT allele.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from .._errors import ArgumentError
from .._typing import PathLike
from ..io import InputError, open_text
from .base import (
    GenotypeFiles,
    GenotypeFormat,
    RecordSource,
    check_unique,
    chunks,
    drop_multiallelic,
    error_text,
    is_hard_calls,
    positions,
    require,
    variant_table,
)

__all__ = ["FORMAT", "PgenSource", "pfile_prefix", "read_psam", "read_pvar", "write_pgen"]

#: Which allele the dosage counts, for a results sidecar.
EFFECT_ALLELE = (
    "effect_allele is the .pvar ALT allele, the allele counted in the dosage; beta is the "
    "change per copy of it"
)
INSTALL_HINT = "PGEN input needs the pgenlib package: pip install pgenlib"


def pfile_prefix(path: PathLike) -> str:
    """Return the PLINK 2 prefix of ``path`` (a prefix, or a ``.pgen``/``.pvar``/``.psam`` path)."""
    text = os.fspath(path)
    for ext in (".pgen", ".pvar", ".psam"):
        if text.endswith(ext):
            return text[: -len(ext)]
    return text


def _header_skip(path: str, marker: str, kind: str) -> tuple[int, list[str] | None]:
    """Lines to skip before the table, and the header line (starting with ``marker``) if any."""
    skip = 0
    with open_text(path, kind) as handle:
        for raw in handle:
            line = raw.decode("utf-8", errors="replace")
            if line.startswith("##"):
                skip += 1
                continue
            if line.startswith(marker):
                return skip + 1, line.lstrip("#").split()
            return skip, None
    return skip, None


def read_pvar(prefix: PathLike) -> pd.DataFrame:
    """Read the ``.pvar`` of a PLINK 2 prefix (also a headerless ``.bim``-style one).

    Parameters
    ----------
    prefix
        PLINK 2 prefix (``PREFIX.pvar`` is read).

    Returns
    -------
    pandas.DataFrame
        Columns of :func:`locusscan.genotypes.read_bim` (``allele_1`` is ALT, ``allele_2`` is
        REF) plus ``n_alt``, the number of ALT alleles listed.
    """
    path = pfile_prefix(prefix) + ".pvar"
    if not os.path.exists(path):
        if os.path.exists(path + ".zst"):
            raise InputError(
                f".pvar file {path}.zst is compressed; decompress it (plink2 --make-just-pvar or "
                "zstd -d) so that it can be read"
            )
        raise ArgumentError(
            ".pvar file {path} does not exist; check the PLINK 2 prefix ({pfile})", path=path
        )
    skip, header = _header_skip(path, "#CHROM", ".pvar")
    if header is not None:
        upper = [h.upper() for h in header]
        missing = [c for c in ("CHROM", "POS", "ID", "REF", "ALT") if c not in upper]
        if missing:
            raise InputError(f".pvar file {path} has no {missing[0]} column in its header")
        names = ["CHROM", "POS", "ID", "REF", "ALT"]
        usecols = [upper.index(c) for c in names]
    else:
        names = ["CHROM", "ID", "CM", "POS", "ALT", "REF"]
        usecols = list(range(6))
    try:
        with open_text(path, ".pvar") as handle:
            raw = pd.read_csv(
                handle,
                sep=r"\s+",
                header=None,
                skiprows=skip,
                usecols=usecols,
                dtype=str,
                keep_default_na=False,
                engine="c",
                encoding="utf-8",
            )
    except pd.errors.EmptyDataError:
        raise InputError(f".pvar file {path} lists no variants") from None
    except InputError:
        raise
    except (pd.errors.ParserError, ValueError) as err:
        raise InputError(f".pvar file {path} is malformed: {error_text(err)}") from None
    order = sorted(range(len(usecols)), key=lambda i: usecols[i])
    raw.columns = [names[i] for i in order]
    # Fields are separated by runs of white space, so an empty field is one the line lacks.
    absent = np.asarray(raw.isna() | (raw == ""))
    short = absent.any(axis=1)
    if short.any():
        row = int(np.flatnonzero(short)[0])
        raise InputError(
            f".pvar file {path} line {skip + row + 1} has too few fields: it lacks "
            f"{', '.join(c for c, a in zip(raw.columns, absent[row]) if a)} (a .pvar line has "
            f"{max(usecols) + 1} fields or more)"
        )
    position = positions(raw["POS"], path, ".pvar", first_line=skip + 1)
    alt = raw["ALT"].astype(str)
    table = variant_table(raw["CHROM"], raw["ID"], position, alt, raw["REF"])
    table["n_alt"] = alt.str.count(",").to_numpy() + 1
    return table


def read_psam(prefix: PathLike) -> pd.DataFrame:
    """Read the ``.psam`` of a PLINK 2 prefix (also a headerless ``.fam``-style one).

    Parameters
    ----------
    prefix
        PLINK 2 prefix (``PREFIX.psam`` is read).

    Returns
    -------
    pandas.DataFrame
        Columns ``fid`` and ``iid``, one row per sample in file order.
    """
    path = pfile_prefix(prefix) + ".psam"
    if not os.path.exists(path):
        raise ArgumentError(
            ".psam file {path} does not exist; check the PLINK 2 prefix ({pfile})", path=path
        )
    skip, header = _header_skip(path, "#", ".psam")
    try:
        with open_text(path, ".psam") as handle:
            raw = pd.read_csv(
                handle,
                sep=r"\s+",
                header=None,
                skiprows=skip,
                dtype=str,
                keep_default_na=False,
                encoding="utf-8",
            )
    except pd.errors.EmptyDataError:
        raise InputError(f".psam file {path} lists no samples") from None
    except InputError:
        raise
    except (pd.errors.ParserError, UnicodeDecodeError) as err:
        raise InputError(f".psam file {path} is malformed: {error_text(err)}") from None
    if header is not None:
        upper = [h.upper() for h in header]
        if "IID" not in upper:
            raise InputError(f".psam file {path} has no IID column in its header")
        iid = raw.iloc[:, upper.index("IID")]
        fid = raw.iloc[:, upper.index("FID")] if "FID" in upper else iid
    else:
        if raw.shape[1] < 2:
            raise InputError(f".psam file {path} has no header and fewer than 2 columns")
        fid, iid = raw.iloc[:, 0], raw.iloc[:, 1]
    table = pd.DataFrame({"fid": fid.to_numpy(dtype=object), "iid": iid.to_numpy(dtype=object)})
    check_unique(table["iid"], path, ".psam file")
    return table


class PgenSource(RecordSource):
    """ALT dosages of a PLINK 2 ``.pgen`` file (hard calls or dosages), a slice at a time.

    Parameters
    ----------
    path
        The ``.pgen`` file.
    records
        File positions of the variants to read, in order.
    n_file_samples, n_file_variants
        Samples and variants the ``.psam``/``.pvar`` list (the ``.pgen`` is checked against them).
    sample_index
        Positions of the samples to read, in output order; all by default.
    variant_ids
        Ids of the variants read, or None.
    """

    def __init__(
        self,
        path: PathLike,
        records: np.ndarray,
        n_file_samples: int,
        n_file_variants: int,
        *,
        sample_index: np.ndarray | Sequence[int] | None = None,
        variant_ids: Sequence[str] | None = None,
    ) -> None:
        self.path = os.fspath(path)
        self.n_file_variants = int(n_file_variants)
        self._select(n_file_samples, records, sample_index, variant_ids)
        # pgenlib reads a sorted subset of samples; ``_order`` puts them in the requested order.
        subset = np.unique(self.sample_index)
        self._subset = None if self._all_samples else subset.astype(np.uint32)
        order = np.searchsorted(subset, self.sample_index)
        self._order = None if np.array_equal(order, np.arange(len(order))) else order
        self._contiguous = bool(len(self.records) == 0 or np.all(np.diff(self.records) == 1))

    def _open(self) -> Any:
        if self._handle is None:
            pgenlib = require("pgenlib", INSTALL_HINT)
            if not os.path.exists(self.path):
                raise InputError(f".pgen file {self.path} does not exist")
            try:
                self._handle = pgenlib.PgenReader(
                    self.path.encode(),
                    raw_sample_ct=self.n_file_samples,
                    variant_ct=self.n_file_variants,
                    sample_subset=self._subset,
                )
            except RuntimeError as err:
                raise InputError(
                    f".pgen file {self.path} does not match its .psam/.pvar or is damaged: "
                    f"{error_text(err)}"
                ) from None
        return self._handle

    def _read_range(self, start: int, stop: int) -> np.ndarray:
        # ALT dosages.
        n_read = len(self.sample_index) if self._subset is None else len(self._subset)
        buf = np.empty((stop - start, n_read), dtype=np.float64)
        reader = self._open()
        try:
            if self._contiguous:
                first = int(self.records[start])
                reader.read_dosages_range(first, first + (stop - start), buf)
            else:
                reader.read_dosages_list(self.records[start:stop].astype(np.uint32), buf)
        except RuntimeError as err:
            raise InputError(
                f".pgen file {self.path} cannot be read ({error_text(err)}); it is damaged or "
                "truncated"
            ) from None
        buf[buf == -9.0] = np.nan
        out = buf.T
        if self._order is not None:
            out = out[self._order]
        return out


def open_files(path: PathLike) -> GenotypeFiles:
    """Read the ``.psam`` and ``.pvar`` of a PLINK 2 prefix; check the ``.pgen`` against them."""
    prefix = pfile_prefix(path)
    pgen_path = prefix + ".pgen"
    if not os.path.exists(pgen_path):
        raise ArgumentError(
            ".pgen file {path} does not exist; check the PLINK 2 prefix ({pfile})", path=pgen_path
        )
    samples = read_psam(prefix)
    pvar = read_pvar(prefix)
    keep, skipped = drop_multiallelic(pvar["n_alt"].to_numpy() > 1)
    samples.attrs["id_source"] = f".psam file {prefix}.psam"
    files = GenotypeFiles(
        format=FORMAT,
        path=prefix,
        samples=samples,
        variants=pvar.drop(columns="n_alt").iloc[keep].reset_index(drop=True),
        dosage=True,
        effect_allele=EFFECT_ALLELE,
        skipped_multiallelic=skipped,
        n_file_variants=len(pvar),
        records=keep,
    )
    files.source(variant_index=[])._open()  # checks the .pgen against .psam and .pvar now
    return files


def make_source(files: GenotypeFiles, sample_index: Any, variant_index: np.ndarray) -> PgenSource:
    """Return a :class:`PgenSource` over the variants at ``variant_index`` of ``files.variants``."""
    return PgenSource(
        files.path + ".pgen",
        files.records[variant_index],
        len(files.samples),
        files.n_file_variants,
        sample_index=sample_index,
        variant_ids=files.variants["variant_id"].to_numpy(dtype=object)[variant_index],
    )


def write_pgen(
    prefix: PathLike,
    dosages: np.ndarray,
    variants: pd.DataFrame,
    iids: Sequence[str] | np.ndarray,
    *,
    fids: Sequence[str] | np.ndarray | None = None,
    sex: Sequence[int] | np.ndarray | None = None,
) -> None:
    """Write ``PREFIX.pgen``/``.pvar``/``.psam`` with pgenlib (ALT = effect allele).

    Whole-number dosages are written as hard calls; any other dosage makes the file a dosage
    file (stored in steps of 1/16384, as PLINK 2 does).

    Parameters
    ----------
    prefix
        Output prefix.
    dosages
        Samples x variants counts of the effect allele in [0, 2], NaN missing.
    variants
        Variant table (columns of :func:`locusscan.genotypes.read_bim`).
    iids
        Sample IDs.
    fids
        Family IDs (default: the IIDs).
    sex
        1 = male, 2 = female, 0 = unknown (default: unknown).
    """
    import pgenlib

    n, m = dosages.shape
    base = os.fspath(prefix)
    hard = is_hard_calls(dosages)
    writer = pgenlib.PgenWriter(
        (base + ".pgen").encode(),
        n,
        variant_ct=m,
        nonref_flags=False,
        dosage_present=not hard,
    )
    try:
        for cols in chunks(m, 512):
            block = np.ascontiguousarray(dosages[:, cols].T)
            if hard:
                calls = np.where(np.isnan(block), -9, block).astype(np.int8)
                writer.append_biallelic_batch(calls)
            else:
                values = np.where(np.isnan(block), -9.0, block).astype(np.float32)
                writer.append_dosages_batch(values)
    finally:
        writer.close()
    pvar = pd.DataFrame(
        {
            "#CHROM": variants["chromosome"].astype(str).to_numpy(),
            "POS": variants["base_pair_location"].to_numpy(dtype=np.int64),
            "ID": variants["variant_id"].astype(str).to_numpy(),
            "REF": variants["allele_2"].astype(str).to_numpy(),
            "ALT": variants["allele_1"].astype(str).to_numpy(),
        }
    )
    pvar.to_csv(base + ".pvar", sep="\t", index=False)
    psam = pd.DataFrame(
        {
            "#FID": list(iids) if fids is None else list(fids),
            "IID": list(iids),
            "SEX": [0] * n if sex is None else list(sex),
        }
    )
    psam.to_csv(base + ".psam", sep="\t", index=False)


def write_files(
    prefix: Path,
    dosages: np.ndarray,
    variants: pd.DataFrame,
    *,
    iids: np.ndarray,
    fids: np.ndarray,
    sex: np.ndarray,
) -> Path:
    """Write ``PREFIX.pgen/.pvar/.psam`` (see :func:`write_pgen`); return the prefix."""
    write_pgen(prefix, dosages, variants, iids, fids=fids, sex=sex)
    return prefix


def describe_files(target: Path, prefix: Path, dosages: bool) -> str:
    """Name the files :func:`write_files` made and the flag that reads them."""
    return f"{prefix}.pgen/.pvar/.psam (--pfile {prefix})"


FORMAT = GenotypeFormat(
    name="pgen",
    argument="pfile",
    metavar="PREFIX",
    help="PLINK 2 .pgen/.pvar/.psam prefix (hard calls or dosages; ALT is counted)",
    open=open_files,
    source=make_source,
    write=write_files,
    describe=describe_files,
    effect_allele=EFFECT_ALLELE,
)
