"""PLINK 1 binary genotypes: the ``.bed`` file of 2-bit calls, its ``.bim`` and ``.fam`` tables.

:class:`BedSource` hands out dosage slices of a ``.bed`` file, a chunk of variants at a time, for
the samples and variants a scan uses. The dosage of a variant is the count of its ``.bim`` allele 1
(column 5), so allele 1 is the effect allele of every result.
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
from ..io import (
    COMPRESSION_ERRORS,
    InputError,
    first_line,
    open_text,
    plain_fields,
    raise_if_truncated,
)
from .base import DosageSource, GenotypeFiles, GenotypeFormat, positions

__all__ = ["FORMAT", "BedSource", "bed_prefix", "read_bim", "read_fam"]

BIM_COLUMNS = (
    "chromosome",
    "variant_id",
    "cm_position",
    "base_pair_location",
    "allele_1",
    "allele_2",
)
FAM_COLUMNS = ("fid", "iid", "father", "mother", "sex", "pheno")

#: Which allele the dosage counts, for a results sidecar.
EFFECT_ALLELE = (
    "effect_allele is the .bim allele 1 (column 5), the allele counted in the dosage; "
    "beta is the change per copy of it"
)


def bed_prefix(path: PathLike) -> str:
    """Return the PLINK prefix of ``path`` (a prefix, or a ``.bed``, ``.bim`` or ``.fam`` path).

    Parameters
    ----------
    path
        A PLINK prefix, or the path of one of its three files.

    Returns
    -------
    str
        The prefix without extension.
    """
    text = os.fspath(path)
    for ext in (".bed", ".bim", ".fam"):
        if text.endswith(ext):
            return text[: -len(ext)]
    return text


def _read_plink_text(path: str, names: Sequence[str], kind: str) -> pd.DataFrame:
    if not os.path.exists(path):
        raise ArgumentError(
            "{kind} file {path} does not exist; check the PLINK prefix ({bfile})",
            kind=kind,
            path=path,
        )
    try:
        with open_text(path, kind) as handle:
            plain = plain_fields(handle, names)
        if plain is not None:
            return plain
        with open_text(path, kind) as handle:
            table = pd.read_csv(
                handle,
                sep=r"\s+",
                header=None,
                dtype=str,
                keep_default_na=False,
                comment=None,
                engine="c",
                encoding="utf-8-sig",
            )
    except pd.errors.EmptyDataError:
        raise InputError(f"{kind} file {path} is empty") from None
    except (*COMPRESSION_ERRORS, OSError) as err:
        raise_if_truncated(err, path, kind)
        raise
    except pd.errors.ParserError as err:
        raise InputError(f"{kind} file {path} is malformed: {first_line(err)}") from None
    if table.shape[1] != len(names):
        raise InputError(
            f"{kind} file {path} has {table.shape[1]} columns per line; "
            f"a PLINK {kind} file has {len(names)}"
        )
    # Fields are separated by runs of white space, so an empty field is one the line lacks.
    absent = np.asarray(table.isna() | (table == ""))
    short = absent.any(axis=1)
    if short.any():
        row = int(np.flatnonzero(short)[0])
        fields = int((~absent[row]).sum())
        raise InputError(
            f"{kind} file {path} line {row + 1} has {fields} fields; a PLINK {kind} file has "
            f"{len(names)} on every line"
        )
    table.columns = list(names)
    return table


def read_bim(prefix: PathLike) -> pd.DataFrame:
    """Read the ``.bim`` file of a PLINK prefix.

    Parameters
    ----------
    prefix
        PLINK prefix (``PREFIX.bim`` is read).

    Returns
    -------
    pandas.DataFrame
        Columns ``chromosome``, ``variant_id``, ``cm_position``, ``base_pair_location`` (int64),
        ``allele_1`` (counted: the effect allele) and ``allele_2``, one row per variant.
    """
    path = bed_prefix(prefix) + ".bim"
    bim = _read_plink_text(path, BIM_COLUMNS, ".bim")
    bim["base_pair_location"] = positions(bim["base_pair_location"], path, ".bim")
    return bim


def read_fam(prefix: PathLike) -> pd.DataFrame:
    """Read the ``.fam`` file of a PLINK prefix.

    Parameters
    ----------
    prefix
        PLINK prefix (``PREFIX.fam`` is read).

    Returns
    -------
    pandas.DataFrame
        Columns ``fid``, ``iid``, ``father``, ``mother``, ``sex``, ``pheno`` as text, file order.

    Raises
    ------
    InputError
        When the file is missing or malformed, or an IID appears twice.
    """
    path = bed_prefix(prefix) + ".fam"
    fam = _read_plink_text(path, FAM_COLUMNS, ".fam")
    duplicated = fam["iid"].duplicated()
    if duplicated.any():
        raise InputError(
            f".fam file {path} lists IID {fam['iid'][duplicated].iloc[0]!r} more than once; "
            "samples are matched by IID, so IIDs must be unique"
        )
    return fam


#: First bytes of a variant-major PLINK 1 ``.bed`` file.
BED_MAGIC = bytes([0x6C, 0x1B, 0x01])
#: First bytes of a sample-major one (PLINK 1's "individual-major" mode, read more slowly).
BED_MAGIC_SAMPLE_MAJOR = bytes([0x6C, 0x1B, 0x00])
# Allele-1 dosage of each 2-bit .bed code: 00 two copies, 01 missing, 10 one copy, 11 none.
_CODE_DOSAGE = np.array([2.0, np.nan, 1.0, 0.0])
# The four dosages packed in each byte value, the first sample in the lowest two bits, as one
# 32-byte item per byte value: numpy gathers whole items much faster than rows of a 256 x 4 table.
_BYTE_DOSAGES_32 = (
    np.ascontiguousarray(_CODE_DOSAGE[(np.arange(256)[:, None] >> (2 * np.arange(4))) & 3])
    .view(np.dtype((np.void, 32)))
    .ravel()
)
# Bytes of dosages decoded at a time (then copied to the output), so the temporary stays in cache.
_DECODE_BYTES = 2**20


class BedSource(DosageSource):
    """Dosages of a PLINK ``.bed`` file, read a slice of variants at a time.

    Implements the ``GenotypeSource`` protocol of :func:`locusscan.scan`: ``shape`` is
    ``(n_samples, n_variants)`` after sample and variant selection, and ``read(start, stop)``
    returns a float64 array ``samples x (stop - start)`` of allele-1 counts with NaN for missing
    calls. The file is opened on first use and again after unpickling, so a source can be sent to
    worker processes. A read touches only the bytes of the variants it returns.

    Parameters
    ----------
    prefix
        PLINK prefix of the ``.bed``/``.bim``/``.fam`` files.
    sample_index
        Positions in the ``.fam`` file of the samples to read, in the order of the phenotype;
        all samples by default.
    variant_index
        Positions in the ``.bim`` file of the variants to read; all by default.
    variant_ids
        Ids of all ``.bim`` variants (for :attr:`variant_ids`); read from the ``.bim`` when None.
    n_fam
        Samples of the ``.fam`` file when it has been read already; counted from it when None.
    """

    def __init__(
        self,
        prefix: PathLike,
        *,
        sample_index: np.ndarray | None = None,
        variant_index: np.ndarray | None = None,
        variant_ids: Sequence[str] | None = None,
        n_fam: int | None = None,
    ) -> None:
        self.prefix = bed_prefix(prefix)
        self.bed_path = self.prefix + ".bed"
        if not os.path.exists(self.bed_path):
            raise ArgumentError(
                ".bed file {path} does not exist; check the PLINK prefix ({bfile})",
                path=self.bed_path,
            )
        if not os.path.isfile(self.bed_path):
            raise InputError(f".bed file {self.bed_path} is not a file (a folder?)")
        if variant_ids is None:
            variant_ids = read_bim(self.prefix)["variant_id"].to_numpy()
        all_ids = np.asarray(variant_ids, dtype=object)
        self.n_fam = _count_lines(self.prefix + ".fam") if n_fam is None else int(n_fam)
        self.n_bim = len(all_ids)
        self._bytes_per_variant = (self.n_fam + 3) // 4
        expected = 3 + self.n_bim * self._bytes_per_variant
        with open(self.bed_path, "rb") as handle:
            #: Whether the file stores each sample's calls together (PLINK 1's old mode).
            self.sample_major = handle.read(3) == BED_MAGIC_SAMPLE_MAJOR
        if self.sample_major:
            expected = 3 + self.n_fam * ((self.n_bim + 3) // 4)
        size = os.path.getsize(self.bed_path)
        if size != expected:
            raise InputError(
                f".bed file {self.bed_path} has {size} bytes but {self.n_fam} samples x "
                f"{self.n_bim} variants need {expected}; the .bed, .bim and .fam do not belong "
                "together"
            )
        self.sample_index = (
            None if sample_index is None else np.asarray(sample_index, dtype=np.intp)
        )
        if self.sample_index is not None and self.sample_index.size:
            if self.sample_index.min() < 0 or self.sample_index.max() >= self.n_fam:
                raise IndexError(f"sample_index must lie in 0..{self.n_fam - 1} (.fam rows)")
        self.variant_index = (
            np.arange(self.n_bim, dtype=np.intp)
            if variant_index is None
            else np.asarray(variant_index, dtype=np.intp)
        )
        if self.variant_index.size:
            if self.variant_index.min() < 0 or self.variant_index.max() >= self.n_bim:
                raise IndexError(f"variant_index must lie in 0..{self.n_bim - 1} (.bim rows)")
        self.variant_ids = all_ids[self.variant_index]
        self._all_samples = self.sample_index is None or (
            len(self.sample_index) == self.n_fam
            and bool(np.array_equal(self.sample_index, np.arange(self.n_fam)))
        )

    @property
    def shape(self) -> tuple[int, int]:
        """``(n_samples, n_variants)`` after selection."""
        n_samples = self.n_fam if self.sample_index is None else len(self.sample_index)
        return (n_samples, len(self.variant_index))

    def _read_bytes(self, variants: np.ndarray) -> np.ndarray:
        """Read the packed bytes of ``variants`` (.bim rows): variants x bytes, one read per run.

        The file is opened for each call, so a source holds no open file (and threads sharing
        one do not share a file position).
        """
        width = self._bytes_per_variant
        packed = np.empty((len(variants), width), dtype=np.uint8)
        breaks = np.flatnonzero(np.diff(variants) != 1) + 1
        with open(self.bed_path, "rb", buffering=0) as handle:
            magic = handle.read(3)
            if magic != BED_MAGIC:
                raise InputError(
                    f".bed file {self.bed_path} does not start with the bytes 6c 1b 01 of a "
                    f"variant-major PLINK 1 .bed (found {magic.hex() or 'nothing'}); rewrite it "
                    "with plink --make-bed"
                )
            for first, last in zip([0, *breaks.tolist()], [*breaks.tolist(), len(variants)]):
                handle.seek(3 + int(variants[first]) * width)
                view = packed[first:last].data.cast("B")
                got = 0
                while got < len(view):
                    n = handle.readinto(view[got:])
                    if not n:
                        raise InputError(
                            f".bed file {self.bed_path} ended early (changed while being read?)"
                        )
                    got += n
        return packed

    def read_codes(self, start: int, stop: int) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
        """Read the selected variants ``start:stop`` in their stored form, without decoding.

        Parameters
        ----------
        start, stop
            Variant range in the selection (``0 <= start <= stop <= shape[1]``).

        Returns
        -------
        tuple of numpy.ndarray, or None
            ``(codes, sample_map, dosage)``: the variants' 2-bit codes (uint8, variants x bytes,
            sample ``s`` in bits ``2 * (s % 4)`` of byte ``s // 4``), the position in them of
            each selected sample (int64), and the dosage of each code (float64, NaN missing);
            :meth:`read` decodes the same. None for a sample-major file (calls not stored by
            variant).
        """
        n_variants = self.shape[1]
        if not 0 <= start <= stop <= n_variants:
            raise IndexError(f"variant range {start}:{stop} outside 0:{n_variants}")
        if self.sample_major:
            return None
        codes = self._read_bytes(self.variant_index[start:stop])
        samples = np.arange(self.n_fam) if self.sample_index is None else self.sample_index
        return codes, samples.astype(np.int64), _CODE_DOSAGE.copy()

    def _read_range(self, start: int, stop: int) -> np.ndarray:
        # Fortran-ordered (each variant's dosages contiguous), allele-1 counts.
        n_samples = self.shape[0]
        if self.sample_major:
            return self._read_sample_major(self.variant_index[start:stop])
        packed = self._read_bytes(self.variant_index[start:stop])
        n_variants = stop - start
        if self._all_samples and n_samples % 4 == 0:
            # Every byte decodes to four whole dosages: one gather is the variants x samples
            # array, whose transpose is the result.
            return np.take(_BYTE_DOSAGES_32, packed).view(np.float64).reshape(n_variants, -1).T
        # Otherwise a few variants at a time are decoded and their samples copied out.
        out = np.empty((n_variants, n_samples), dtype=np.float64)
        step = max(1, _DECODE_BYTES // (32 * max(self._bytes_per_variant, 1)))
        for first in range(0, n_variants, step):
            part = packed[first : first + step]
            dosages = np.take(_BYTE_DOSAGES_32, part).view(np.float64).reshape(len(part), -1)
            if self.sample_index is None or self._all_samples:
                out[first : first + step] = dosages[:, :n_samples]
            else:
                np.take(dosages, self.sample_index, axis=1, out=out[first : first + step])
        return out.T

    def _read_sample_major(self, variants: np.ndarray) -> np.ndarray:
        """Read ``variants`` (.bim rows) of a sample-major file, a block of samples at a time.

        Only the bytes that hold the variants are taken from each selected sample's row.
        """
        width = (self.n_bim + 3) // 4
        needed, where = np.unique(variants // 4, return_inverse=True)
        columns = 4 * where.reshape(-1) + variants % 4
        rows = np.arange(self.n_fam) if self.sample_index is None else self.sample_index
        mapped = np.memmap(self.bed_path, np.uint8, mode="r", offset=3, shape=(self.n_fam, width))
        try:
            out = np.empty((len(rows), len(variants)), dtype=np.float64, order="F")
            step = max(1, _DECODE_BYTES // (32 * max(len(needed), 1)))
            for first in range(0, len(rows), step):
                part = np.asarray(mapped[np.ix_(rows[first : first + step], needed)])
                dosages = np.take(_BYTE_DOSAGES_32, part).view(np.float64)
                out[first : first + step] = dosages.reshape(len(part), -1)[:, columns]
        finally:
            del mapped
        return out

    def __repr__(self) -> str:
        """Show the prefix and the selected shape."""
        n, m = self.shape
        return f"BedSource({self.prefix!r}, samples={n}, variants={m})"


def _count_lines(path: str) -> int:
    if not os.path.exists(path):
        raise ArgumentError(
            ".fam file {path} does not exist; check the PLINK prefix ({bfile})", path=path
        )
    count = 0
    with open_text(path, ".fam") as handle:
        for line in handle:
            if line.strip():
                count += 1
    return count


def open_files(path: PathLike) -> GenotypeFiles:
    """Read the ``.fam`` and ``.bim`` tables of a PLINK 1 prefix (see ``open_genotypes``)."""
    prefix = bed_prefix(path)
    fam = read_fam(prefix)
    fam.attrs["id_source"] = f".fam file {prefix}.fam"
    bim = read_bim(prefix)
    return GenotypeFiles(
        format=FORMAT,
        path=prefix,
        samples=fam,
        variants=bim,
        dosage=False,
        effect_allele=EFFECT_ALLELE,
        n_file_variants=len(bim),
        records=np.arange(len(bim), dtype=np.int64),
    )


def make_source(files: GenotypeFiles, sample_index: Any, variant_index: np.ndarray) -> BedSource:
    """Return a :class:`BedSource` over the variants at ``variant_index`` of ``files.variants``."""
    return BedSource(
        files.path,
        sample_index=None if sample_index is None else np.asarray(sample_index),
        variant_index=files.records[variant_index],
        variant_ids=files.variants["variant_id"].to_numpy(),
        n_fam=len(files.samples),
    )


def write_files(
    prefix: Path,
    dosages: np.ndarray,
    variants: pd.DataFrame,
    *,
    iids: np.ndarray,
    fids: np.ndarray,
    sex: np.ndarray,
) -> Path:
    """Write whole-number dosages (NaN missing) as ``PREFIX.bed/.bim/.fam``; return the prefix."""
    from bed_reader import to_bed

    to_bed(
        str(prefix) + ".bed",
        dosages,
        properties={
            "fid": fids,
            "iid": iids,
            "sex": sex,
            "pheno": np.full(len(iids), "-9"),
            "chromosome": variants["chromosome"].to_numpy(),
            "sid": variants["variant_id"].to_numpy(),
            "bp_position": variants["base_pair_location"].to_numpy(),
            "allele_1": variants["allele_1"].to_numpy(),
            "allele_2": variants["allele_2"].to_numpy(),
        },
        num_threads=1,
    )
    return prefix


def describe_files(target: Path, prefix: Path, dosages: bool) -> str:
    """Name the files :func:`write_files` made and the flag that reads them."""
    return f"{prefix}.bed/.bim/.fam (--bfile {prefix})"


FORMAT = GenotypeFormat(
    name="bed",
    argument="bfile",
    metavar="PREFIX",
    help="PLINK 1 .bed/.bim/.fam prefix (hard calls)",
    open=open_files,
    source=make_source,
    write=write_files,
    describe=describe_files,
    effect_allele=EFFECT_ALLELE,
    dosages=False,
    legacy_bfile=True,
)
