"""Genotype inputs besides PLINK 1: BGEN, PLINK 2 PGEN and VCF/BCF dosages.

Each format has a source class that hands out dosage slices like :class:`locusscan.io.BedSource`
(``shape``, ``read(start, stop)`` → float64 samples x variants with NaN for missing, files opened
on first use and again after unpickling), and :func:`open_genotypes` reads a format's sample and
variant tables into one :class:`GenotypeFiles` description that the pipeline uses for every
format alike.

The dosage read is always the count of the allele given as ``allele_1`` in the variant table (the
effect allele of the results):

- ``.bed``: the ``.bim`` allele 1 (column 5);
- BGEN: the first allele of each variant (the last is taken as the reference, as PLINK 2 writes
  and reads BGEN by default);
- PGEN: the ``.pvar`` ALT allele;
- VCF/BCF: the ALT allele (``DS`` is its expected count; ``GT`` counts its copies).

Multi-allelic variants (more than one ALT, or more than two BGEN alleles) are skipped, and the
number skipped is reported in :attr:`GenotypeFiles.skipped_multiallelic`.

BGEN is decoded here (its probability blocks in compiled code; zstd-compressed files through the
``zstandard`` package). PGEN and VCF/BCF are read through PyPI packages (``pgenlib``, ``cyvcf2``);
a missing one gives an error that says what to install.

Dosages are on one scale in every format: copies of the counted allele from 0 to 2, a haploid
call or probability (chromosome X in males) doubled, as PLINK 2 reads them (a hemizygous carrier
counts 2).
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd

from ._typing import PathLike
from .io import BedSource, InputError, bed_prefix, open_text, positions, read_bim, read_fam

__all__ = [
    "FORMAT_NAMES",
    "BgenSource",
    "GenotypeFiles",
    "PgenSource",
    "VcfSource",
    "open_genotypes",
    "pfile_prefix",
    "read_psam",
    "read_pvar",
]

#: Genotype input kinds :func:`open_genotypes` accepts.
FORMAT_NAMES = ("bed", "bgen", "pgen", "vcf")

#: Sentence for a results sidecar: which allele a format's dosage counts.
EFFECT_ALLELE_NOTES = {
    "bed": "effect_allele is the .bim allele 1 (column 5), the allele counted in the dosage; "
    "beta is the change per copy of it",
    "bgen": "effect_allele is the first allele of each BGEN variant (the last is taken as the "
    "reference); the dosage is its expected count from the genotype probabilities and beta is "
    "the change per copy of it",
    "pgen": "effect_allele is the .pvar ALT allele, the allele counted in the dosage; beta is the "
    "change per copy of it",
    "vcf": "effect_allele is the VCF ALT allele; the dosage is its count ({field}) and beta is the "
    "change per copy of it",
}

_INSTALL = {
    "zstandard": "zstd-compressed BGEN input needs the zstandard package: pip install zstandard",
    "pgenlib": "PGEN input needs the pgenlib package: pip install pgenlib",
    "cyvcf2": "VCF/BCF input needs the cyvcf2 package: pip install cyvcf2",
}


def _require(module: str) -> Any:
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(_INSTALL[module]) from None


def _first_line(err: BaseException) -> str:
    text = str(err)
    if isinstance(err, RuntimeError) and text.startswith("b'"):
        text = text[2:].rstrip("'").replace("\\n", " ")
    text = " ".join(text.split())
    return text or type(err).__name__


def _index_array(index: np.ndarray | Sequence[int] | None, size: int, what: str) -> np.ndarray:
    if index is None:
        return np.arange(size, dtype=np.intp)
    out = np.asarray(index, dtype=np.intp)
    if out.ndim != 1 or (len(out) and (out.min() < 0 or out.max() >= size)):
        raise IndexError(f"{what} positions must lie in 0:{size}")
    return out


def _check_unique(iids: pd.Series, path: str, kind: str) -> None:
    duplicated = iids.duplicated()
    if duplicated.any():
        raise InputError(
            f"{kind} {path} lists sample {iids[duplicated].iloc[0]!r} more than once; samples "
            "are matched by IID, so IDs must be unique"
        )


def _variant_table(
    chromosome: Sequence[Any] | np.ndarray,
    variant_id: Sequence[Any] | np.ndarray,
    position: Sequence[Any] | np.ndarray,
    effect: Sequence[Any] | np.ndarray,
    other: Sequence[Any] | np.ndarray,
) -> pd.DataFrame:
    """Build a variant table with the columns of :func:`locusscan.io.read_bim`."""
    n = len(variant_id)
    return pd.DataFrame(
        {
            "chromosome": np.asarray(chromosome, dtype=object),
            "variant_id": np.asarray(variant_id, dtype=object),
            "cm_position": np.full(n, "0", dtype=object),
            "base_pair_location": np.asarray(position, dtype=np.int64),
            "allele_1": np.asarray(effect, dtype=object),
            "allele_2": np.asarray(other, dtype=object),
        }
    )


class _DosageSource:
    """Shared selection bookkeeping of the dosage sources (``shape``, pickling, checks)."""

    path: str
    records: np.ndarray  # file positions of the selected variants
    sample_index: np.ndarray  # file positions of the selected samples, in output order
    n_file_samples: int
    variant_ids: np.ndarray | None
    _handle: Any = None

    def _select(
        self,
        n_file_samples: int,
        records: np.ndarray,
        sample_index: np.ndarray | Sequence[int] | None,
        variant_ids: Sequence[str] | None,
    ) -> None:
        self.n_file_samples = int(n_file_samples)
        self.records = np.asarray(records, dtype=np.int64)
        self.sample_index = _index_array(sample_index, self.n_file_samples, "sample")
        self._all_samples = len(self.sample_index) == self.n_file_samples and bool(
            np.array_equal(self.sample_index, np.arange(self.n_file_samples))
        )
        if variant_ids is not None and len(variant_ids) != len(self.records):
            raise ValueError(
                f"variant_ids has {len(variant_ids)} entries for {len(self.records)} variants"
            )
        self.variant_ids = None if variant_ids is None else np.asarray(variant_ids, dtype=object)

    @property
    def shape(self) -> tuple[int, int]:
        """``(n_samples, n_variants)`` after selection."""
        return (len(self.sample_index), len(self.records))

    def _check_range(self, start: int, stop: int) -> None:
        if not 0 <= start <= stop <= len(self.records):
            raise IndexError(f"variant range {start}:{stop} outside 0:{len(self.records)}")

    def close(self) -> None:
        """Close the file (it reopens on the next read)."""
        handle, self._handle = self._handle, None
        if handle is not None and hasattr(handle, "close"):
            handle.close()

    def take_read_notes(self) -> dict[str, int]:
        """Return and reset the counts kept while reading (e.g. ``values_from_gt``)."""
        notes = getattr(self, "_notes", None) or {}
        self._notes: dict[str, int] = {}
        return notes

    def _note(self, key: str, count: int) -> None:
        if count:
            notes = self.__dict__.setdefault("_notes", {})
            notes[key] = notes.get(key, 0) + int(count)

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_handle"] = None
        state["_notes"] = {}  # a copy counts its own reads
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)

    def __repr__(self) -> str:
        n, m = self.shape
        return f"{type(self).__name__}({self.path!r}, samples={n}, variants={m})"


# --------------------------------------------------------------------------------------------
# BGEN


class BgenSource(_DosageSource):
    """Expected counts of each variant's first allele in a BGEN file, a slice at a time.

    Reads BGEN 1.2 and 1.3 files (layout 2: any bit depth from 1 to 32, phased or unphased,
    uncompressed, zlib or zstd; ploidy 1 and 2). Each variant's block is decompressed and its
    dosages computed from the packed probabilities in compiled code. A haploid sample's expected
    count (0..1) is doubled, as PLINK 2 does: chromosome X males count 0..2 like females, the
    scale of every format. A sample whose probabilities are missing gets NaN.

    Parameters
    ----------
    path
        The ``.bgen`` file.
    offsets
        Byte offsets of the variants to read, in order (from :func:`open_genotypes`).
    n_file_samples
        Number of samples the file holds.
    sample_index
        Positions of the samples to read, in output order; all by default.
    variant_ids
        Ids of the variants read (for :attr:`variant_ids`), or None.
    """

    def __init__(
        self,
        path: PathLike,
        offsets: np.ndarray,
        n_file_samples: int,
        *,
        sample_index: np.ndarray | Sequence[int] | None = None,
        variant_ids: Sequence[str] | None = None,
    ) -> None:
        self.path = os.fspath(path)
        self._select(
            n_file_samples, np.asarray(offsets, dtype=np.uint64), sample_index, variant_ids
        )

    def _open(self) -> Any:
        if self._handle is None:
            header = _read_bgen_header(self.path, sample_ids=False)
            if header.n_samples != self.n_file_samples:
                raise InputError(
                    f"BGEN file {self.path} now holds {header.n_samples} samples, not "
                    f"{self.n_file_samples}; it changed since it was opened"
                )
            self._handle = _BgenHandle(
                header.compression, _bgen_decompressor(self.path, header.compression)
            )
        return self._handle

    def read(self, start: int, stop: int) -> np.ndarray:
        """Read the selected variants ``start:stop`` for the selected samples.

        Parameters
        ----------
        start, stop
            Variant range in the selection (``0 <= start <= stop <= shape[1]``).

        Returns
        -------
        numpy.ndarray
            float64, ``n_samples x (stop - start)``, expected first-allele counts (haploid
            samples doubled), NaN when missing.
        """
        from . import _kernels

        self._check_range(start, stop)
        out = np.empty((stop - start, len(self.sample_index)), dtype=np.float64)
        if start == stop:
            return out.T
        bgen = self._open()
        index = None if self._all_samples else self.sample_index.astype(np.int64)
        with open(self.path, "rb", buffering=1 << 20) as handle:
            for k, offset in enumerate(self.records[start:stop]):
                where = f"BGEN file {self.path}: variant {start + k} (at byte {int(offset)})"
                try:
                    handle.seek(int(offset))
                    _skip_variant_header(handle, where)
                    block = _read_genotype_block(handle, bgen.compression, bgen.decompress, where)
                    _kernels.bgen_dosages(block, self.n_file_samples, index, out, k)
                except InputError:
                    raise
                except ValueError as err:
                    raise InputError(
                        f"{where} cannot be read: {_first_line(err)}; the file is damaged"
                    ) from None
        return out.T


@dataclass
class _BgenHandle:
    """What reading a BGEN's blocks needs: its compression and the function that undoes it."""

    compression: int
    decompress: Any

    def close(self) -> None:
        """Nothing stays open between reads."""


@dataclass
class _BgenHeader:
    first_variant: int  # byte offset of the first variant's block
    n_variants: int
    n_samples: int
    compression: int  # 0 none, 1 zlib, 2 zstd
    layout: int
    sample_ids: list[str] | None
    file_size: int


def _unpack(fmt: str, raw: bytes, where: str) -> tuple[Any, ...]:
    import struct

    if len(raw) != struct.calcsize(fmt):
        raise InputError(f"{where} is cut short; the file is truncated or damaged")
    return struct.unpack(fmt, raw)


def _read_bgen_header(path: str, *, sample_ids: bool = True) -> _BgenHeader:
    """Read the header block (and the stored sample IDs) of a BGEN file."""
    size = os.path.getsize(path)
    with open(path, "rb") as handle:
        (offset,) = _unpack("<I", handle.read(4), f"BGEN file {path}")
        header_len, n_variants, n_samples, magic = _unpack(
            "<III4s", handle.read(16), f"BGEN file {path}"
        )
        if magic not in (b"bgen", b"\0\0\0\0"):
            raise InputError(f"{path} is not a BGEN file (its header lacks the 'bgen' mark)")
        if header_len < 20 or header_len > offset or 4 + offset > size:
            raise InputError(f"BGEN file {path} is damaged or truncated: its header does not fit")
        handle.seek(4 + header_len - 4)
        (flags,) = _unpack("<I", handle.read(4), f"BGEN file {path}")
        ids = None
        if flags >> 31 and sample_ids:
            where = f"BGEN file {path}: its sample identifier block"
            block_len, stored = _unpack("<II", handle.read(8), where)
            if stored != n_samples or header_len + block_len > offset:
                raise InputError(f"{where} does not match its header; the file is damaged")
            raw = handle.read(block_len - 8)
            ids = _bgen_strings(raw, n_samples, where)
    return _BgenHeader(
        first_variant=4 + offset,
        n_variants=n_variants,
        n_samples=n_samples,
        compression=flags & 3,
        layout=(flags >> 2) & 0xF,
        sample_ids=ids,
        file_size=size,
    )


def _bgen_strings(raw: bytes, count: int, where: str) -> list[str]:
    """``count`` strings, each a uint16 length and its bytes, from ``raw``."""
    import struct

    out: list[str] = []
    pos = 0
    try:
        for _ in range(count):
            (length,) = struct.unpack_from("<H", raw, pos)
            if pos + 2 + length > len(raw):
                raise struct.error("short")
            out.append(raw[pos + 2 : pos + 2 + length].decode("utf-8"))
            pos += 2 + length
    except struct.error:
        raise InputError(f"{where} is truncated; the file is damaged") from None
    except UnicodeDecodeError:
        raise InputError(f"{where}: sample ID {len(out) + 1} is not UTF-8 text") from None
    return out


def _read_text(handle: Any, width: str, where: str, what: str) -> str:
    (length,) = _unpack(width, handle.read(2 if width == "<H" else 4), where)
    raw = handle.read(length)
    if len(raw) != length:
        raise InputError(f"{where} is cut short; the file is truncated or damaged")
    try:
        return str(raw.decode("utf-8"))
    except UnicodeDecodeError:
        raise InputError(f"{where}: its {what} is not UTF-8 text; the file is damaged") from None


def _read_variant_header(handle: Any, where: str) -> tuple[str, str, str, int, list[str]]:
    """Variant ID, rsID, chromosome, position and alleles at the handle's place (layout 2)."""
    varid = _read_text(handle, "<H", where, "variant ID")
    rsid = _read_text(handle, "<H", where, "rsID")
    chrom = _read_text(handle, "<H", where, "chromosome")
    position, n_alleles = _unpack("<IH", handle.read(6), where)
    alleles = [_read_text(handle, "<I", where, "allele") for _ in range(n_alleles)]
    return varid, rsid, chrom, position, alleles


def _skip_variant_header(handle: Any, where: str) -> None:
    """Move past the variant's identifying fields (layout 2) without decoding them."""
    for _ in range(3):  # variant ID, rsID, chromosome
        raw = handle.read(2)
        if len(raw) != 2:
            raise InputError(f"{where} is cut short; the file is truncated or damaged")
        handle.seek(int.from_bytes(raw, "little"), 1)
    raw = handle.read(6)  # position, allele count
    if len(raw) != 6:
        raise InputError(f"{where} is cut short; the file is truncated or damaged")
    for _ in range(int.from_bytes(raw[4:], "little")):
        length = handle.read(4)
        if len(length) != 4:
            raise InputError(f"{where} is cut short; the file is truncated or damaged")
        handle.seek(int.from_bytes(length, "little"), 1)


def _bgen_decompressor(path: str, compression: int) -> Any:
    import zlib

    if compression == 0:
        return None
    if compression == 1:

        def inflate(data: bytes, size: int) -> bytes:
            engine = zlib.decompressobj()
            out = engine.decompress(data, size)
            if len(out) != size or engine.unconsumed_tail or not engine.eof:
                raise ValueError(f"its genotype block does not inflate to the {size} bytes stated")
            return out

        return inflate
    if compression == 2:
        zstandard = _require("zstandard")
        engine = zstandard.ZstdDecompressor()

        def unzstd(data: bytes, size: int) -> bytes:
            declared = zstandard.frame_content_size(data)
            if declared not in (-1, size):
                raise ValueError(f"its genotype block states {declared} bytes, not {size}")
            try:
                out = engine.decompress(data, max_output_size=size)
            except zstandard.ZstdError as err:
                raise ValueError(f"its genotype block does not decompress ({err})") from None
            if len(out) != size:
                raise ValueError(f"its genotype block does not expand to the {size} bytes stated")
            return bytes(out)

        return unzstd
    raise InputError(f"BGEN file {path} states compression {compression}; 0, 1 or 2 is read")


def _read_genotype_block(handle: Any, compression: int | None, decompress: Any, where: str) -> Any:
    """Read and decompress the genotype block at the handle's place (layout 2)."""
    (length,) = _unpack("<I", handle.read(4), where)
    if compression == 0:
        data = handle.read(length)
        if len(data) != length:
            raise InputError(f"{where} is cut short; the file is truncated or damaged")
        return data
    if length < 4:
        raise ValueError("its genotype block is shorter than its stated size field")
    (size,) = _unpack("<I", handle.read(4), where)
    data = handle.read(length - 4)
    if len(data) != length - 4:
        raise InputError(f"{where} is cut short; the file is truncated or damaged")
    return decompress(data, size)


def _skip_genotype_block(handle: Any, file_size: int, where: str) -> None:
    (length,) = _unpack("<I", handle.read(4), where)
    end = handle.tell() + length
    if end > file_size:
        raise InputError(
            f"{where}: its genotype block runs past the end of the file; the file is truncated "
            "or damaged"
        )
    handle.seek(end)


def _scan_bgen(path: str, header: _BgenHeader) -> tuple[list[tuple[Any, ...]], np.ndarray]:
    """Every variant's header fields and byte offset, read through the file."""
    rows: list[tuple[Any, ...]] = []
    offsets = np.empty(header.n_variants, dtype=np.uint64)
    with open(path, "rb", buffering=1 << 20) as handle:
        handle.seek(header.first_variant)
        for j in range(header.n_variants):
            offsets[j] = handle.tell()
            where = f"BGEN file {path}: variant {j} (at byte {int(offsets[j])})"
            rows.append(_read_variant_header(handle, where))
            _skip_genotype_block(handle, header.file_size, where)
    return rows, offsets


def _bgi_variants(
    path: str, header: _BgenHeader
) -> tuple[list[tuple[Any, ...]], np.ndarray] | None:
    """Variant fields and offsets from the ``.bgi`` index beside a BGEN file, if it fits it."""
    import sqlite3
    import urllib.parse
    import warnings

    index_path = path + ".bgi"
    if not os.path.isfile(index_path):
        return None
    uri = "file:" + urllib.parse.quote(os.path.abspath(index_path)) + "?mode=ro"
    try:
        with contextlib.closing(sqlite3.connect(uri, uri=True)) as db:
            meta = db.execute(
                "SELECT name FROM sqlite_master WHERE type='table' AND name='Metadata'"
            ).fetchall()
            if meta:
                sizes = db.execute("SELECT file_size FROM Metadata").fetchall()
                if sizes and int(sizes[0][0]) != header.file_size:
                    raise ValueError("it was made for a file of another size")
            found = db.execute(
                "SELECT file_start_position, size_in_bytes, chromosome, position, rsid, "
                "number_of_alleles, allele1, allele2 FROM Variant ORDER BY file_start_position"
            ).fetchall()
    except (sqlite3.Error, ValueError, TypeError) as err:
        warnings.warn(
            f"the BGEN index {index_path} is not used ({_first_line(err)}); the variants are "
            "read from the file instead",
            stacklevel=3,
        )
        return None
    starts = np.array([r[0] for r in found], dtype=np.int64)
    ends = starts + np.array([r[1] for r in found], dtype=np.int64)
    if (
        len(found) != header.n_variants
        or (len(found) and int(starts[0]) != header.first_variant)
        or np.any(starts[1:] != ends[:-1])
        or (len(found) and int(ends[-1]) > header.file_size)
    ):
        warnings.warn(
            f"the BGEN index {index_path} does not match {path} (made for another version of "
            "it?); the variants are read from the file instead",
            stacklevel=3,
        )
        return None
    rows: list[tuple[Any, ...]] = []
    with open(path, "rb") as handle:
        for start, _, chrom, position, rsid, n_alleles, allele1, allele2 in found:
            varid = ""
            if not rsid or n_alleles > 2:
                # The index holds no variant ID and only two alleles: read the header for them.
                handle.seek(start)
                varid, rsid, chrom, position, alleles = _read_variant_header(
                    handle, f"BGEN file {path}: variant at byte {start}"
                )
            else:
                alleles = [allele1, allele2][:n_alleles]
            rows.append((varid, str(rsid), str(chrom), int(position), list(alleles)))
    return rows, starts.astype(np.uint64)


def _index_bgen(path: str) -> tuple[pd.DataFrame, np.ndarray, np.ndarray, int, list[str] | None]:
    """Variant table, byte offsets, allele counts, sample count and stored IDs of a BGEN file."""
    header = _read_bgen_header(path)
    if header.layout == 1:
        raise InputError(
            f"BGEN file {path} uses layout 1 (BGEN 1.1), which cannot be read; convert it to "
            "BGEN 1.2 or later, e.g. with plink2 --bgen FILE --export bgen-1.2"
        )
    if header.layout != 2:
        raise InputError(f"BGEN file {path} states layout {header.layout}; layout 2 is read")
    _bgen_decompressor(path, header.compression)  # an unknown method or missing package: now
    if header.n_variants == 0:
        raise InputError(f"BGEN file {path} holds no variants")
    found = _bgi_variants(path, header)
    rows, offsets = found if found is not None else _scan_bgen(path, header)
    varid = np.array([r[0] for r in rows], dtype=object)
    rsid = np.array([r[1] for r in rows], dtype=object)
    ids = np.where(rsid != "", rsid, varid)
    ids = np.where(ids != "", ids, ".")
    alleles = [r[4] for r in rows]
    first = [a[0] if a else "." for a in alleles]
    second = [a[1] if len(a) > 1 else "." for a in alleles]
    table = _variant_table([r[2] for r in rows], ids, [r[3] for r in rows], first, second)
    n_alleles = np.array([len(a) for a in alleles], dtype=np.int64)
    return table, offsets, n_alleles, header.n_samples, header.sample_ids


def read_bgen_samples(
    path: PathLike,
    *,
    sample: PathLike | None = None,
    n_samples: int | None = None,
    embedded: Sequence[str] | None = None,
) -> pd.DataFrame:
    """Sample IDs of a BGEN file: from a ``.sample`` file, else those stored in the file.

    Parameters
    ----------
    path
        The ``.bgen`` file.
    sample
        An Oxford ``.sample`` file (header line, type line, one line per sample). The IID is the
        ``ID_2`` column when there is one, else the first column.
    n_samples
        Samples the BGEN holds (checked against the ``.sample`` file), or None not to check.
    embedded
        The sample IDs stored in the BGEN (as found by :func:`open_genotypes`), or None when
        it stores none.

    Returns
    -------
    pandas.DataFrame
        Columns ``fid`` and ``iid``, one row per sample in file order.
    """
    bgen_path = os.fspath(path)
    if sample is None:
        if embedded is None:
            raise InputError(
                f"BGEN file {bgen_path} stores no sample IDs; give its .sample file (sample=FILE)"
            )
        iids = np.asarray(list(embedded), dtype=object)
        table = pd.DataFrame({"fid": iids, "iid": iids})
        _check_unique(table["iid"], bgen_path, "BGEN file")
        return table
    sample_path = os.fspath(sample)
    if not os.path.exists(sample_path):
        raise InputError(f".sample file {sample_path} does not exist")
    try:
        with open_text(sample_path, ".sample") as handle:
            raw = pd.read_csv(
                handle,
                sep=r"\s+",
                dtype=str,
                keep_default_na=False,
                header=0,
                engine="c",
                encoding="utf-8",
            )
    except InputError:
        raise
    except (pd.errors.EmptyDataError, pd.errors.ParserError, UnicodeDecodeError) as err:
        raise InputError(f".sample file {sample_path} is malformed: {_first_line(err)}") from None
    if len(raw) < 1 or raw.shape[1] < 1:
        raise InputError(f".sample file {sample_path} has no type line and no samples")
    first_row = raw.iloc[0].tolist()
    if first_row[:1] == ["0"]:
        raw = raw.iloc[1:]
    columns = [c.upper() for c in raw.columns]
    if "ID_2" in columns:
        iid = raw.iloc[:, columns.index("ID_2")]
        fid = raw.iloc[:, columns.index("ID_1")] if "ID_1" in columns else iid
    else:
        iid = raw.iloc[:, 0]
        fid = iid
    table = pd.DataFrame({"fid": fid.to_numpy(dtype=object), "iid": iid.to_numpy(dtype=object)})
    if n_samples is not None and len(table) != n_samples:
        raise InputError(
            f".sample file {sample_path} lists {len(table)} samples but BGEN file {bgen_path} "
            f"holds {n_samples}; the two files do not belong together"
        )
    _check_unique(table["iid"], sample_path, ".sample file")
    return table


# --------------------------------------------------------------------------------------------
# PGEN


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
        Columns of :func:`locusscan.io.read_bim` (``allele_1`` is ALT, ``allele_2`` is REF) plus
        ``n_alt``, the number of ALT alleles listed.
    """
    path = pfile_prefix(prefix) + ".pvar"
    if not os.path.exists(path):
        if os.path.exists(path + ".zst"):
            raise InputError(
                f".pvar file {path}.zst is compressed; decompress it (plink2 --make-just-pvar or "
                "zstd -d) so that it can be read"
            )
        raise InputError(f".pvar file {path} does not exist; check the PLINK 2 prefix")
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
        raise InputError(f".pvar file {path} is malformed: {_first_line(err)}") from None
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
    table = _variant_table(raw["CHROM"], raw["ID"], position, alt, raw["REF"])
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
        raise InputError(f".psam file {path} does not exist; check the PLINK 2 prefix")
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
        raise InputError(f".psam file {path} is malformed: {_first_line(err)}") from None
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
    _check_unique(table["iid"], path, ".psam file")
    return table


class PgenSource(_DosageSource):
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
            pgenlib = _require("pgenlib")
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
                    f"{_first_line(err)}"
                ) from None
        return self._handle

    def read(self, start: int, stop: int) -> np.ndarray:
        """Read the selected variants ``start:stop`` for the selected samples.

        Parameters
        ----------
        start, stop
            Variant range in the selection (``0 <= start <= stop <= shape[1]``).

        Returns
        -------
        numpy.ndarray
            float64, ``n_samples x (stop - start)``, ALT dosages, NaN when missing.
        """
        self._check_range(start, stop)
        n_read = len(self.sample_index) if self._subset is None else len(self._subset)
        buf = np.empty((stop - start, n_read), dtype=np.float64)
        if start == stop:
            return buf.T
        reader = self._open()
        try:
            if self._contiguous:
                first = int(self.records[start])
                reader.read_dosages_range(first, first + (stop - start), buf)
            else:
                reader.read_dosages_list(self.records[start:stop].astype(np.uint32), buf)
        except RuntimeError as err:
            raise InputError(
                f".pgen file {self.path} cannot be read ({_first_line(err)}); it is damaged or "
                "truncated"
            ) from None
        buf[buf == -9.0] = np.nan
        out = buf.T
        if self._order is not None:
            out = out[self._order]
        return out


# --------------------------------------------------------------------------------------------
# VCF / BCF


def _read_vcf_variants(path: str) -> tuple[pd.DataFrame, np.ndarray, list[str], set[str]]:
    """Variant table, ALT counts, sample names and FORMAT fields of a VCF/BCF file."""
    cyvcf2 = _require("cyvcf2")
    if not os.path.exists(path):
        raise InputError(f"VCF file {path} does not exist")
    try:
        names = list(cyvcf2.VCF(path, lazy=True).samples)
        vcf = cyvcf2.VCF(path, lazy=True, samples=[])
    except Exception as err:  # cyvcf2 raises bare Exceptions for damaged input
        raise InputError(f"VCF file {path} cannot be opened: {_first_line(err)}") from None
    formats = {
        str(h.info().get("ID"))
        for h in vcf.header_iter()
        if h.type == "FORMAT" and h.info().get("ID") is not None
    }
    chrom: list[str] = []
    pos: list[int] = []
    ids: list[str] = []
    ref: list[str] = []
    alt: list[str] = []
    n_alt: list[int] = []
    try:
        for record in vcf:
            alts = record.ALT
            chrom.append(record.CHROM)
            pos.append(record.POS)
            ref.append(record.REF)
            alt.append(",".join(alts) if alts else ".")
            n_alt.append(len(alts))
            ids.append(record.ID or f"{record.CHROM}:{record.POS}:{record.REF}:{alt[-1]}")
            if any("\ufffd" in text for text in (ids[-1], alt[-1], ref[-1], chrom[-1])):
                # htslib's text is decoded with replacement characters: refuse rather than
                # report a variant under an ID that is not in the file.
                raise InputError(
                    f"VCF file {path}: record {len(pos)} ({record.CHROM}:{record.POS}) has an "
                    "ID, chromosome or allele that is not UTF-8 text; re-encode the file as UTF-8"
                )
    except InputError:
        raise
    except Exception as err:  # cyvcf2 raises bare Exceptions for damaged input
        raise InputError(
            f"VCF file {path} is damaged after {len(pos)} records: {_first_line(err)}"
        ) from None
    finally:
        vcf.close()
    table = _variant_table(chrom, ids, pos, alt, ref)
    return table, np.asarray(n_alt, dtype=np.int64), names, formats


class _VcfCursor:
    """An open VCF/BCF and the file position of the next record it yields."""

    def __init__(self, vcf: Any) -> None:
        self.vcf = vcf
        self.records = iter(vcf)
        self.next = 0

    def close(self) -> None:
        self.vcf.close()


# The open VCF cursors of each process and thread. Tasks receive their own copy of a source (Dask
# sends one with each task); through this cache a copy carries on from where the last read in the
# same process stopped instead of parsing the file again from its start.
_CURSORS: dict[tuple[Any, ...], _VcfCursor] = {}
_MAX_CURSORS = 8


class VcfSource(_DosageSource):
    """ALT dosages (``DS``) or ALT counts of hard calls (``GT``) of a VCF/BCF file.

    A VCF is read front to back; a read that goes back to an earlier variant reopens the file.
    The open file is shared, per process and thread, by every copy of the source (so the copies
    that tasks receive go on where the previous read stopped). For ``DS``, each sample's value is
    its ``DS`` when given, else its ``GT`` call (``.`` in both: missing), as PLINK 2 reads a VCF
    (its own exports give DS only where the dosage differs from the call); how many values came
    from GT is counted (:meth:`take_read_notes`). Haploid calls count 0 or 2 copies and a
    haploid sample's DS is doubled, the diploid scale of every format (chromosome X males 0/2,
    as PLINK 2).

    Parameters
    ----------
    path
        The ``.vcf``, ``.vcf.gz`` (bgzipped) or ``.bcf`` file.
    records
        Record positions of the variants to read, increasing.
    sample_names
        Names of all samples in the file, in file order.
    sample_index
        Positions of the samples to read, in output order; all by default.
    field
        ``"DS"`` (dosage) or ``"GT"`` (hard calls).
    variant_ids
        Ids of the variants read, or None.
    threads
        Decompression threads htslib may use (None: none extra).
    """

    def __init__(
        self,
        path: PathLike,
        records: np.ndarray,
        sample_names: Sequence[str],
        *,
        sample_index: np.ndarray | Sequence[int] | None = None,
        field: str = "DS",
        variant_ids: Sequence[str] | None = None,
        threads: int | None = None,
    ) -> None:
        self.path = os.fspath(path)
        if field not in ("DS", "GT"):
            raise ValueError(f"field must be 'DS' or 'GT', not {field!r}")
        self.field = field
        self.threads = threads
        self.sample_names = list(sample_names)
        self._select(len(self.sample_names), records, sample_index, variant_ids)
        if len(self.records) > 1 and np.any(np.diff(self.records) <= 0):
            raise ValueError("VCF records must be read in increasing order")
        subset = np.unique(self.sample_index)
        self._subset = None if self._all_samples else [self.sample_names[i] for i in subset]
        order = np.searchsorted(subset, self.sample_index)
        self._order = None if np.array_equal(order, np.arange(len(order))) else order
        import hashlib

        chosen = "\0".join(self._subset) if self._subset is not None else ""
        digest = hashlib.sha1(chosen.encode("utf-8")).hexdigest()
        # The file's identity too, so that a file written anew under the same name is reopened.
        stat = os.stat(self.path) if os.path.exists(self.path) else None
        identity = None if stat is None else (stat.st_ino, stat.st_size, stat.st_mtime_ns)
        self._key = (self.path, identity, self.field, self.threads, self._subset is None, digest)

    def _cursor_key(self) -> tuple[Any, ...]:
        import threading

        return (*self._key, os.getpid(), threading.get_ident())

    def _open(self) -> _VcfCursor:
        cyvcf2 = _require("cyvcf2")
        self.close()
        try:
            options: dict[str, Any] = {"lazy": True, "gts012": True}
            if self._subset is not None:
                options["samples"] = self._subset
            if self.threads:
                options["threads"] = self.threads
            vcf = cyvcf2.VCF(self.path, **options)
        except Exception as err:  # cyvcf2 raises bare Exceptions for damaged input
            raise InputError(f"VCF file {self.path} cannot be opened: {_first_line(err)}") from None
        while len(_CURSORS) >= _MAX_CURSORS:
            _CURSORS.pop(next(iter(_CURSORS))).close()
        cursor = _CURSORS[self._cursor_key()] = _VcfCursor(vcf)
        return cursor

    def close(self) -> None:
        """Close the file in this process and thread (it reopens on the next read)."""
        cursor = _CURSORS.pop(self._cursor_key(), None)
        if cursor is not None:
            cursor.close()

    def read(self, start: int, stop: int) -> np.ndarray:
        """Read the selected variants ``start:stop`` for the selected samples.

        Parameters
        ----------
        start, stop
            Variant range in the selection (``0 <= start <= stop <= shape[1]``).

        Returns
        -------
        numpy.ndarray
            float64, ``n_samples x (stop - start)``, ALT dosages, NaN when missing.
        """
        self._check_range(start, stop)
        n_read = len(self.sample_index) if self._subset is None else len(self._subset)
        out = np.empty((stop - start, n_read), dtype=np.float64)
        if start == stop:
            return out.T
        wanted = self.records[start:stop]
        cursor = _CURSORS.get(self._cursor_key())
        if cursor is None or int(wanted[0]) < cursor.next:
            cursor = self._open()
        k = 0
        try:
            while k < len(wanted):
                record = next(cursor.records)
                here = cursor.next
                cursor.next += 1
                if here < wanted[k]:
                    continue
                out[k] = self._dosage(record)
                k += 1
        except StopIteration:
            self.close()
            raise InputError(
                f"VCF file {self.path} ended after {cursor.next} records; it changed since it "
                "was opened or is truncated"
            ) from None
        except Exception as err:  # cyvcf2 raises bare Exceptions for damaged input
            self.close()
            raise InputError(
                f"VCF file {self.path} is damaged near record {cursor.next}: {_first_line(err)}"
            ) from None
        result = out.T
        if self._order is not None:
            result = result[self._order]
        return result

    def _dosage(self, record: Any) -> np.ndarray:
        # GT on the diploid scale: a haploid call counts 0 or 2 (as PLINK 2 reads it).
        try:
            calls = record.gt_types
            has_gt = True
        except Exception:  # cyvcf2's bare Exception: the record has no GT, so no calls
            calls = np.full(self.n_file_samples if self._subset is None else len(self._subset), 3)
            has_gt = False
        dosage = calls.astype(np.float64)
        dosage[calls == 3] = np.nan
        if self.field != "DS":
            return dosage
        ds = record.format("DS")
        if ds is None:  # the record has no DS: every sample's GT call
            self._note("values_from_gt", int(np.count_nonzero(calls != 3)))
            return dosage
        values = ds[:, 0].astype(np.float64)
        # A haploid sample's DS (0..1) is put on the same diploid scale as its GT. (Without GT,
        # the ploidy is unknown and DS is taken as diploid, as PLINK 2 does.)
        if has_gt:
            genotype = record.genotype.array()
            haploid = genotype[:, 1] == -2 if genotype.shape[1] > 2 else np.ones(len(values), bool)
            values[haploid] *= 2.0
        # Per sample: DS when given, else the GT call (PLINK 2 writes DS only where it differs).
        absent = np.isnan(values)
        if absent.any():
            values[absent] = dosage[absent]
            self._note("values_from_gt", int(np.count_nonzero(absent & (calls != 3))))
        return values


# --------------------------------------------------------------------------------------------
# One description for every format


@dataclass
class GenotypeFiles:
    """A genotype input's samples and variants, and a factory of its dosage sources.

    Attributes
    ----------
    kind
        ``"bed"``, ``"bgen"``, ``"pgen"`` or ``"vcf"``.
    path
        The prefix (``bed``, ``pgen``) or file (``bgen``, ``vcf``) read.
    samples
        Columns ``fid`` and ``iid`` (at least), one row per sample in file order; usable in place
        of a ``.fam`` table by :func:`locusscan.io.align_phenotypes`.
    variants
        Columns of :func:`locusscan.io.read_bim`, one row per variant that can be scanned (in
        file order; multi-allelic ones left out); ``allele_1`` is the counted allele.
    dosage
        Whether the input carries dosages (so results get an ``info`` column).
    effect_allele
        Which allele of this format the dosage counts, for a results sidecar.
    skipped_multiallelic
        Multi-allelic variants left out of :attr:`variants`.
    n_file_variants
        Variants the file holds.
    sample_file
        The BGEN ``.sample`` file read, if any.
    vcf_field
        The VCF FORMAT field read (``"DS"`` or ``"GT"``), None for other formats.
    """

    kind: str
    path: str
    samples: pd.DataFrame
    variants: pd.DataFrame
    dosage: bool
    effect_allele: str
    skipped_multiallelic: int = 0
    n_file_variants: int = 0
    sample_file: str | None = None
    vcf_field: str | None = None
    _records: np.ndarray = field(default_factory=lambda: np.empty(0, dtype=np.int64), repr=False)
    _options: dict[str, Any] = field(default_factory=dict, repr=False)

    def source(
        self,
        *,
        sample_index: np.ndarray | Sequence[int] | None = None,
        variant_index: np.ndarray | Sequence[int] | None = None,
    ) -> Any:
        """Return a dosage source over some samples and variants.

        Parameters
        ----------
        sample_index
            Positions in :attr:`samples` to read, in output order; all by default.
        variant_index
            Increasing positions in :attr:`variants` to read; all by default.

        Returns
        -------
        GenotypeSource
            :class:`~locusscan.io.BedSource`, :class:`BgenSource`, :class:`PgenSource` or
            :class:`VcfSource`; its ``variant_ids`` are those of the selected variants.
        """
        index = _index_array(variant_index, len(self.variants), "variant")
        ids = self.variants["variant_id"].to_numpy(dtype=object)[index]
        records = self._records[index]
        if self.kind == "bed":
            return BedSource(
                self.path,
                sample_index=None if sample_index is None else np.asarray(sample_index),
                variant_index=records,
                variant_ids=self._options["all_ids"],
            )
        if self.kind == "bgen":
            return BgenSource(
                self.path,
                self._options["offsets"][index],
                len(self.samples),
                sample_index=sample_index,
                variant_ids=ids,
            )
        if self.kind == "pgen":
            return PgenSource(
                self.path + ".pgen",
                records,
                len(self.samples),
                self.n_file_variants,
                sample_index=sample_index,
                variant_ids=ids,
            )
        return VcfSource(
            self.path,
            records,
            self.samples["iid"].tolist(),
            sample_index=sample_index,
            field=self._options["field"],
            variant_ids=ids,
        )


def _drop_multiallelic(n_alleles_over_two: np.ndarray) -> tuple[np.ndarray, int]:
    keep = np.flatnonzero(~n_alleles_over_two)
    return keep.astype(np.int64), int(len(n_alleles_over_two) - len(keep))


def open_genotypes(
    kind: str,
    path: PathLike,
    *,
    sample: PathLike | None = None,
    vcf_field: str = "DS",
) -> GenotypeFiles:
    """Read the sample and variant tables of a genotype input and check them against the file.

    Parameters
    ----------
    kind
        ``"bed"`` (PLINK 1 prefix), ``"bgen"`` (``.bgen`` file), ``"pgen"`` (PLINK 2 prefix) or
        ``"vcf"`` (``.vcf``, ``.vcf.gz`` or ``.bcf`` file).
    path
        The prefix or file.
    sample
        For BGEN: an Oxford ``.sample`` file with the sample IDs (default: the IDs stored in
        the ``.bgen``).
    vcf_field
        For VCF/BCF: ``"DS"`` to read dosages (records without ``DS`` fall back to ``GT``) or
        ``"GT"`` to read hard calls.

    Returns
    -------
    GenotypeFiles
        The tables and a source factory.

    Raises
    ------
    InputError
        When a file is missing, damaged, or does not match its companions.
    ImportError
        When the reader package of the format is not installed.
    """
    if kind not in FORMAT_NAMES:
        raise ValueError(
            f"unknown genotype format {kind!r}; choose one of {', '.join(FORMAT_NAMES)}"
        )
    if sample is not None and kind != "bgen":
        raise InputError("a .sample file (sample=FILE) goes with BGEN input only")
    if kind != "vcf" and vcf_field != "DS":
        raise InputError("vcf_field goes with VCF/BCF input only")
    if kind == "bed":
        prefix = bed_prefix(path)
        fam = read_fam(prefix)
        fam.attrs["id_source"] = f".fam file {prefix}.fam"
        bim = read_bim(prefix)
        return GenotypeFiles(
            kind="bed",
            path=prefix,
            samples=fam,
            variants=bim,
            dosage=False,
            effect_allele=EFFECT_ALLELE_NOTES["bed"],
            n_file_variants=len(bim),
            _records=np.arange(len(bim), dtype=np.int64),
            _options={"all_ids": bim["variant_id"].to_numpy()},
        )
    if kind == "bgen":
        bgen_path = os.fspath(path)
        if not os.path.exists(bgen_path):
            raise InputError(f"BGEN file {bgen_path} does not exist")
        table, offsets, n_alleles, n_samples, embedded = _index_bgen(bgen_path)
        samples = read_bgen_samples(
            bgen_path, sample=sample, n_samples=n_samples, embedded=embedded
        )
        if len(samples) != n_samples:
            raise InputError(
                f"BGEN file {bgen_path} stores {len(samples)} sample IDs for {n_samples} samples"
            )
        keep, skipped = _drop_multiallelic(n_alleles > 2)
        samples.attrs["id_source"] = (
            f"BGEN file {bgen_path}" if sample is None else f".sample file {os.fspath(sample)}"
        )
        return GenotypeFiles(
            kind="bgen",
            path=bgen_path,
            samples=samples,
            variants=table.iloc[keep].reset_index(drop=True),
            dosage=True,
            effect_allele=EFFECT_ALLELE_NOTES["bgen"],
            skipped_multiallelic=skipped,
            n_file_variants=len(table),
            sample_file=None if sample is None else os.fspath(sample),
            _records=keep,
            _options={"offsets": offsets[keep]},
        )
    if kind == "pgen":
        prefix = pfile_prefix(path)
        pgen_path = prefix + ".pgen"
        if not os.path.exists(pgen_path):
            raise InputError(f".pgen file {pgen_path} does not exist; check the PLINK 2 prefix")
        samples = read_psam(prefix)
        pvar = read_pvar(prefix)
        keep, skipped = _drop_multiallelic(pvar["n_alt"].to_numpy() > 1)
        samples.attrs["id_source"] = f".psam file {prefix}.psam"
        files = GenotypeFiles(
            kind="pgen",
            path=prefix,
            samples=samples,
            variants=pvar.drop(columns="n_alt").iloc[keep].reset_index(drop=True),
            dosage=True,
            effect_allele=EFFECT_ALLELE_NOTES["pgen"],
            skipped_multiallelic=skipped,
            n_file_variants=len(pvar),
            _records=keep,
        )
        files.source(variant_index=[])._open()  # checks the .pgen against .psam and .pvar now
        return files
    field_name = vcf_field.upper()
    if field_name not in ("DS", "GT"):
        raise InputError(f"vcf_field must be 'DS' or 'GT', not {vcf_field!r}")
    vcf_path = os.fspath(path)
    table, n_alt, names, formats = _read_vcf_variants(vcf_path)
    if not names:
        raise InputError(f"VCF file {vcf_path} has no sample columns")
    if field_name not in formats:
        other = "GT" if field_name == "DS" else "DS"
        hint = f"; read {other} with vcf_field={other!r}" if other in formats else ""
        raise InputError(f"VCF file {vcf_path} declares no FORMAT/{field_name} field{hint}")
    samples = pd.DataFrame({"fid": names, "iid": names}, dtype=object)
    _check_unique(samples["iid"], vcf_path, "VCF file")
    samples.attrs["id_source"] = f"VCF file {vcf_path}"
    keep, skipped = _drop_multiallelic(n_alt > 1)
    return GenotypeFiles(
        kind="vcf",
        path=vcf_path,
        samples=samples,
        variants=table.iloc[keep].reset_index(drop=True),
        dosage=field_name == "DS",
        effect_allele=EFFECT_ALLELE_NOTES["vcf"].format(
            field="DS field" if field_name == "DS" else "copies in the GT calls"
        ),
        skipped_multiallelic=skipped,
        n_file_variants=len(table),
        vcf_field=field_name,
        _records=keep,
        _options={"field": field_name},
    )
