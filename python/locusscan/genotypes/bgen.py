"""BGEN genotypes: the file's variant index (or its ``.bgi``), its samples, dosages and a writer.

Reads BGEN 1.2 and 1.3 (layout 2). The probability blocks are decoded in compiled code;
zstd-compressed files need the ``zstandard`` package. The dosage is the expected count of each
variant's first allele (the last is taken as the reference, as PLINK 2 writes and reads BGEN by
default); a haploid sample's count is doubled, the diploid scale of every format.
"""

from __future__ import annotations

import contextlib
import os
import struct
import zlib
from collections.abc import Sequence
from dataclasses import dataclass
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
    drop_multiallelic,
    error_text,
    require,
    variant_table,
)

__all__ = ["FORMAT", "BgenSource", "read_bgen_samples", "write_bgen"]

#: Which allele the dosage counts, for a results sidecar.
EFFECT_ALLELE = (
    "effect_allele is the first allele of each BGEN variant (the last is taken as the "
    "reference); the dosage is its expected count from the genotype probabilities and beta is "
    "the change per copy of it"
)
ZSTANDARD_HINT = "zstd-compressed BGEN input needs the zstandard package: pip install zstandard"


class BgenSource(RecordSource):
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

    def _read_range(self, start: int, stop: int) -> np.ndarray:
        # Expected first-allele counts, haploid samples doubled.
        from .. import _kernels

        out = np.empty((stop - start, len(self.sample_index)), dtype=np.float64)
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
                        f"{where} cannot be read: {error_text(err)}; the file is damaged"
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


def _zlib_module() -> Any:
    """Return the fastest zlib-compatible inflater installed: ISA-L's (``isal``), else ``zlib``."""
    try:
        from isal import isal_zlib
    except ImportError:
        return zlib
    return isal_zlib


def _bgen_decompressor(path: str, compression: int) -> Any:
    if compression == 0:
        return None
    if compression == 1:
        inflater = _zlib_module()

        def inflate(data: bytes, size: int) -> bytes:
            engine = inflater.decompressobj()
            try:
                out = engine.decompress(data, size)
            except inflater.error as err:
                raise ValueError(f"its genotype block does not inflate ({err})") from None
            if len(out) != size or engine.unconsumed_tail or not engine.eof:
                raise ValueError(f"its genotype block does not inflate to the {size} bytes stated")
            return out

        return inflate
    if compression == 2:
        zstandard = require("zstandard", ZSTANDARD_HINT)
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
            f"the BGEN index {index_path} is not used ({error_text(err)}); the variants are "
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
    table = variant_table([r[2] for r in rows], ids, [r[3] for r in rows], first, second)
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
            raise ArgumentError(
                "BGEN file {path} stores no sample IDs; give its .sample file ({sample:FILE})",
                path=bgen_path,
            )
        iids = np.asarray(list(embedded), dtype=object)
        table = pd.DataFrame({"fid": iids, "iid": iids})
        check_unique(table["iid"], bgen_path, "BGEN file")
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
        raise InputError(f".sample file {sample_path} is malformed: {error_text(err)}") from None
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
    check_unique(table["iid"], sample_path, ".sample file")
    return table


def open_files(path: PathLike, *, sample: PathLike | None = None) -> GenotypeFiles:
    """Index a BGEN file and read its sample IDs (see ``open_genotypes``)."""
    bgen_path = os.fspath(path)
    if not os.path.exists(bgen_path):
        raise InputError(f"BGEN file {bgen_path} does not exist")
    table, offsets, n_alleles, n_samples, embedded = _index_bgen(bgen_path)
    samples = read_bgen_samples(bgen_path, sample=sample, n_samples=n_samples, embedded=embedded)
    if len(samples) != n_samples:
        raise InputError(
            f"BGEN file {bgen_path} stores {len(samples)} sample IDs for {n_samples} samples"
        )
    keep, skipped = drop_multiallelic(n_alleles > 2)
    samples.attrs["id_source"] = (
        f"BGEN file {bgen_path}" if sample is None else f".sample file {os.fspath(sample)}"
    )
    return GenotypeFiles(
        format=FORMAT,
        path=bgen_path,
        samples=samples,
        variants=table.iloc[keep].reset_index(drop=True),
        dosage=True,
        effect_allele=EFFECT_ALLELE,
        skipped_multiallelic=skipped,
        n_file_variants=len(table),
        sample_file=None if sample is None else os.fspath(sample),
        records=offsets[keep],
    )


def make_source(files: GenotypeFiles, sample_index: Any, variant_index: np.ndarray) -> BgenSource:
    """Return a :class:`BgenSource` over the variants at ``variant_index`` of ``files.variants``."""
    return BgenSource(
        files.path,
        files.records[variant_index],
        len(files.samples),
        sample_index=sample_index,
        variant_ids=files.variants["variant_id"].to_numpy(dtype=object)[variant_index],
    )


def _bgen_text(value: str, width: str) -> bytes:
    raw = str(value).encode("utf-8")
    return struct.pack("<" + width, len(raw)) + raw


def write_bgen(
    path: PathLike,
    dosages: np.ndarray,
    variants: pd.DataFrame,
    iids: Sequence[str] | np.ndarray,
    *,
    bits: int = 8,
    fids: Sequence[str] | np.ndarray | None = None,
) -> None:
    """Write a BGEN 1.2 file (layout 2, zlib, unphased diploid) and its ``.sample`` file.

    The effect allele is written first. Each dosage ``d`` is stored as the probabilities of the
    fewest genotypes that give it (``d <= 1``: 0 and 1 copies; ``d > 1``: 1 and 2 copies),
    rounded to ``bits`` bits so that whole-number dosages are exact. Sample IDs are stored in the
    file and in ``PATH`` with ``.sample`` in place of ``.bgen`` (``ID_1`` = FID, ``ID_2`` = IID).

    Parameters
    ----------
    path
        Output ``.bgen`` path.
    dosages
        Samples x variants counts of the effect allele in [0, 2], NaN missing.
    variants
        Variant table (columns of :func:`locusscan.genotypes.read_bim`).
    iids
        Sample IDs.
    bits
        Bits per stored probability: 8 or 16.
    fids
        Family IDs for the ``.sample`` file (default: the IIDs).
    """
    if bits not in (8, 16):
        raise ValueError("bits must be 8 or 16")
    n, m = dosages.shape
    scale = (1 << bits) - 1
    dtype = np.dtype("<u1") if bits == 8 else np.dtype("<u2")
    out = os.fspath(path)
    sample_block = struct.pack("<II", 0, n) + b"".join(_bgen_text(s, "H") for s in iids)
    sample_block = struct.pack("<I", len(sample_block)) + sample_block[4:]
    header_len = 20
    flags = 1 | (2 << 2) | (1 << 31)  # zlib, layout 2, sample IDs stored
    header = struct.pack("<III4sI", header_len, m, n, b"bgen", flags)
    with open(out, "wb") as handle:
        handle.write(struct.pack("<I", header_len + len(sample_block)))
        handle.write(header)
        handle.write(sample_block)
        chrom = variants["chromosome"].astype(str).to_numpy()
        ids = variants["variant_id"].astype(str).to_numpy()
        pos = variants["base_pair_location"].to_numpy(dtype=np.int64)
        effect = variants["allele_1"].astype(str).to_numpy()
        other = variants["allele_2"].astype(str).to_numpy()
        for j in range(m):
            d = dosages[:, j]
            missing = np.isnan(d)
            units = np.rint(np.where(missing, 0.0, d) * scale).astype(np.int64)
            low = units <= scale
            hom_effect = np.where(low, 0, units - scale)
            het = np.where(low, units, 2 * scale - units)
            hom_effect[missing] = 0
            het[missing] = 0
            probs = np.empty((n, 2), dtype=dtype)
            probs[:, 0] = hom_effect
            probs[:, 1] = het
            ploidy = np.where(missing, 0x82, 0x02).astype(np.uint8)
            body = (
                struct.pack("<IHBB", n, 2, 2, 2)
                + ploidy.tobytes()
                + struct.pack("<BB", 0, bits)
                + probs.tobytes()
            )
            packed = zlib.compress(body, 6)
            handle.write(
                _bgen_text(ids[j], "H")
                + _bgen_text(ids[j], "H")
                + _bgen_text(chrom[j], "H")
                + struct.pack("<IH", int(pos[j]), 2)
                + _bgen_text(effect[j], "I")
                + _bgen_text(other[j], "I")
                + struct.pack("<II", len(packed) + 4, len(body))
                + packed
            )
    sample_path = out[: -len(".bgen")] + ".sample" if out.endswith(".bgen") else out + ".sample"
    fid_list = list(iids) if fids is None else list(fids)
    with open(sample_path, "w", encoding="utf-8") as handle:
        handle.write("ID_1 ID_2 missing\n0 0 0\n")
        for fid, iid in zip(fid_list, iids):
            handle.write(f"{fid} {iid} 0\n")


def write_files(
    prefix: Path,
    dosages: np.ndarray,
    variants: pd.DataFrame,
    *,
    iids: np.ndarray,
    fids: np.ndarray,
    sex: np.ndarray,
) -> Path:
    """Write ``PREFIX.bgen`` and ``PREFIX.sample`` (see :func:`write_bgen`); return the BGEN."""
    path = prefix.with_name(prefix.name + ".bgen")
    write_bgen(path, dosages, variants, iids, fids=fids)
    return path


def describe_files(target: Path, prefix: Path, dosages: bool) -> str:
    """Name the files :func:`write_files` made and the flags that read them."""
    return f"{target} (--bgen {target} --sample {prefix}.sample)"


FORMAT = GenotypeFormat(
    name="bgen",
    argument="bgen",
    metavar="FILE",
    help="BGEN file (dosages; the first allele of each variant is counted)",
    open=open_files,
    source=make_source,
    write=write_files,
    describe=describe_files,
    effect_allele=EFFECT_ALLELE,
    options={"sample": "a .sample file ({sample:FILE}) goes with BGEN input only"},
)
