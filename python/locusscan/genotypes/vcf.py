"""VCF and BCF genotypes: ``DS`` dosages or ``GT`` hard calls of the ALT allele, and a writer.

VCF text, bgzipped or plain, and bgzipped BCF are read by the package's own parsers
(:mod:`.vcftext`), each read seeking to its first record; gzip files that are not bgzipped are
read through the ``cyvcf2`` package. The writer makes bgzipped VCF and its tabix index.
"""

from __future__ import annotations

import os
import struct
import zlib
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from .._errors import ArgumentError
from .._typing import PathLike
from ..io import InputError
from .base import (
    GenotypeFiles,
    GenotypeFormat,
    RecordSource,
    check_unique,
    chunks,
    drop_multiallelic,
    error_text,
    is_hard_calls,
    require,
    variant_table,
)
from .vcftext import (
    bcf_keys,
    file_identity,
    read_dosages,
    read_text_variants,
    tabix_index,
    text_kind,
)

__all__ = ["FORMAT", "VcfSource", "write_vcf"]

#: Which allele the dosage counts, for a results sidecar (``{field}``: what is read).
EFFECT_ALLELE = (
    "effect_allele is the VCF ALT allele; the dosage is its count ({field}) and beta is the "
    "change per copy of it"
)
INSTALL_HINT = "VCF/BCF input needs the cyvcf2 package: pip install cyvcf2"
#: The count each source keeps of DS values taken from GT calls, and its sentence in the log.
VALUES_FROM_GT = {"values_from_gt": "{} dosage(s) taken from the GT call where a sample had no DS"}
#: Reads that had to parse a VCF from its start, for want of an index.
READ_FROM_START = {
    "read_from_start": "{} read(s) of the VCF parsed it from its start: it is neither bgzipped "
    "nor indexed (compress it with `bgzip`, or make a .tbi/.csi index with `bcftools index`), "
    "so each worker reads the records before its own range too"
}


def _read_vcf_variants(
    path: str,
) -> tuple[pd.DataFrame, np.ndarray, list[str], set[str], np.ndarray | None]:
    """Variant table, ALT counts, sample names, FORMAT fields and record offsets of a VCF/BCF.

    The offsets (where each record starts) come with VCF text read by the package's parser;
    None for files read through cyvcf2.
    """
    if not os.path.exists(path):
        raise InputError(f"VCF file {path} does not exist")
    kind = text_kind(path)
    if kind is not None:
        text = read_text_variants(path, kind)
        columns = [list(column) for column in zip(*text.sites)] or [[], [], [], [], []]
        site_chrom, site_pos, site_id, site_ref, site_alt = columns
        alt_counts = [0 if a == "." else a.count(",") + 1 for a in site_alt]
        named = [
            f"{c}:{p}:{r}:{a}" if i == "." else i
            for c, p, i, r, a in zip(site_chrom, site_pos, site_id, site_ref, site_alt)
        ]
        table = variant_table(site_chrom, named, site_pos, site_alt, site_ref)
        counts = np.asarray(alt_counts, dtype=np.int64)
        return table, counts, text.samples, text.formats, text.offsets
    cyvcf2 = require("cyvcf2", INSTALL_HINT)
    try:
        names = list(cyvcf2.VCF(path, lazy=True).samples)
        vcf = cyvcf2.VCF(path, lazy=True, samples=[])
    except Exception as err:  # cyvcf2 raises bare Exceptions for damaged input
        raise InputError(f"VCF file {path} cannot be opened: {error_text(err)}") from None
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
            f"VCF file {path} is damaged after {len(pos)} records: {error_text(err)}"
        ) from None
    finally:
        vcf.close()
    table = variant_table(chrom, ids, pos, alt, ref)
    return table, np.asarray(n_alt, dtype=np.int64), names, formats, None


class _VcfCursor:
    """An open VCF/BCF and the file position of the next record it yields.

    Read through the index, ``records`` iterates over one chromosome from a position on and
    ``region`` is the chromosome, position and occurrence (among the biallelic records at that
    position) of the last record it yielded.
    """

    def __init__(self, vcf: Any) -> None:
        self.vcf = vcf
        self.records: Any = iter(vcf)
        self.next = 0
        self.region: tuple[str, int, int] | None = None

    def close(self) -> None:
        self.vcf.close()


# The open VCF cursors of each process and thread. Tasks receive their own copy of a source (Dask
# sends one with each task); through this cache a copy carries on from where the last read in the
# same process stopped instead of parsing the file again from its start.
_CURSORS: dict[tuple[Any, ...], _VcfCursor] = {}
_MAX_CURSORS = 8
# A read through the index goes on parsing from where the last one stopped when it skips at most
# this many records, else it seeks (the chunks of another worker lie between).
_MAX_SKIPPED = 64


class VcfSource(RecordSource):
    """ALT dosages (``DS``) or ALT counts of hard calls (``GT``) of a VCF/BCF file.

    With ``offsets`` (files opened by :func:`open_files` that the package's parsers read), each
    read seeks to its first record. Otherwise cyvcf2 reads the file, through its index when
    ``loci`` are given and there is one, else front to back (a read that goes back to an earlier
    variant reopens the file). cyvcf2's open file is shared, per process and thread, by every
    copy of the source (so the copies that tasks receive go on where the previous read stopped).
    For ``DS``, each sample's value is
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
    loci
        Chromosome, position and occurrence (0 for the first biallelic record at its position,
        1 for the next, ...) of each record read. With them, a bgzipped VCF or a BCF that has a
        ``.tbi``/``.csi`` index is read through it: each read starts at its own first record
        instead of parsing the file from its start.
    offsets
        Where each record starts in a VCF text or BCF (virtual offsets, as found when the file
        was opened). With them, the package's parsers read the records, seeking to each read's
        first one; without them, cyvcf2 does.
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
        loci: tuple[Sequence[str] | np.ndarray, np.ndarray, np.ndarray] | None = None,
        offsets: np.ndarray | None = None,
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
        self._loci = None
        if loci is not None:
            chrom, pos, occurrence = loci
            if not len(chrom) == len(pos) == len(occurrence) == len(self.records):
                raise ValueError("loci must give one chromosome, position and occurrence a record")
            self._loci = (
                np.asarray(chrom, dtype=object),
                np.asarray(pos, dtype=np.int64),
                np.asarray(occurrence, dtype=np.int64),
            )
        self._offsets = None
        if offsets is not None:
            self._offsets = np.asarray(offsets, dtype=np.int64)
            if len(self._offsets) != len(self.records):
                raise ValueError("offsets must give one place a record")
        subset = np.unique(self.sample_index)
        self._subset = None if self._all_samples else [self.sample_names[i] for i in subset]
        self._subset_index = None if self._all_samples else subset.astype(np.int64)
        self._text_kind: str | None = None
        self._keys: tuple[int, int] | None = None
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
        cyvcf2 = require("cyvcf2", INSTALL_HINT)
        self.close()
        try:
            options: dict[str, Any] = {"lazy": True, "gts012": True}
            if self._subset is not None:
                options["samples"] = self._subset
            if self.threads:
                options["threads"] = self.threads
            vcf = cyvcf2.VCF(self.path, **options)
        except Exception as err:  # cyvcf2 raises bare Exceptions for damaged input
            raise InputError(f"VCF file {self.path} cannot be opened: {error_text(err)}") from None
        while len(_CURSORS) >= _MAX_CURSORS:
            _CURSORS.pop(next(iter(_CURSORS))).close()
        cursor = _CURSORS[self._cursor_key()] = _VcfCursor(vcf)
        return cursor

    def close(self) -> None:
        """Close the file in this process and thread (it reopens on the next read)."""
        cursor = _CURSORS.pop(self._cursor_key(), None)
        if cursor is not None:
            cursor.close()

    def _indexed(self) -> bool:
        """Whether reads go through the file's index (and the records' loci allow it)."""
        if self._loci is None or any(":" in str(c) for c in self._loci[0][:1]):
            return False
        suffixes = (".csi",) if self.path.endswith(".bcf") else (".tbi", ".csi")
        return any(os.path.isfile(self.path + suffix) for suffix in suffixes)

    def _read_range(self, start: int, stop: int) -> np.ndarray:
        # ALT dosages.
        n_read = len(self.sample_index) if self._subset is None else len(self._subset)
        out = np.empty((stop - start, n_read), dtype=np.float64)
        if self._offsets is not None and self._text_kind is None:
            self._text_kind = text_kind(self.path) or ""
        if self._offsets is not None and self._text_kind:
            if file_identity(self.path) != self._key[1]:
                raise InputError(f"VCF file {self.path} changed since it was opened; open it again")
            if self._text_kind == "bcf" and self._keys is None:
                self._keys = bcf_keys(self.path)
            from_gt = read_dosages(
                self.path,
                self._text_kind,
                self._offsets[start:stop],
                self.records[start:stop],
                self.n_file_samples,
                self._subset_index,
                self.field == "DS",
                out,
                self._keys or (-1, -1),
            )
            if self.field == "DS":
                self._note("values_from_gt", from_gt)
        elif self._indexed():
            self._read_indexed(start, stop, out)
        else:
            self._read_sequential(start, stop, out)
        result = out.T
        if self._order is not None:
            result = result[self._order]
        return result

    def _read_indexed(self, start: int, stop: int, out: np.ndarray) -> None:
        # Each chromosome's records from the first one wanted on, found through the index; a
        # read that follows the last one in the same process goes on from where it stopped.
        assert self._loci is not None
        chrom, pos, occurrence = (values[start:stop] for values in self._loci)
        k = 0
        while k < len(out):
            here = str(chrom[k])
            want = (int(pos[k]), int(occurrence[k]))
            cursor = _CURSORS.get(self._cursor_key())
            if (
                cursor is None
                or cursor.region is None
                or cursor.region[0] != here
                or cursor.region[1:] >= want
                or int(self.records[start + k]) - cursor.next > _MAX_SKIPPED
            ):
                cursor = cursor if cursor is not None else self._open()
                try:
                    cursor.records = cursor.vcf(f"{here}:{want[0]}-")
                except Exception as err:  # cyvcf2 raises bare Exceptions
                    self.close()
                    raise InputError(
                        f"VCF file {self.path} cannot be read at {here}:{want[0]} through its "
                        f"index: {error_text(err)}"
                    ) from None
                cursor.region = (here, -1, -1)
            missing = False
            try:
                for record in cursor.records:
                    if len(record.ALT) > 1:  # left out of the variants, as when opened
                        continue
                    _, last, seen = cursor.region
                    at = int(record.POS)
                    cursor.region = (here, at, seen + 1 if at == last else 0)
                    if cursor.region[1:] < want:
                        continue
                    if cursor.region[1:] != want:
                        missing = True
                        break
                    out[k] = self._dosage(record)
                    cursor.next = int(self.records[start + k]) + 1
                    k += 1
                    if k == len(out) or chrom[k] != here:
                        break
                    want = (int(pos[k]), int(occurrence[k]))
                else:
                    missing = True
            except Exception as err:  # cyvcf2 raises bare Exceptions for damaged input
                self.close()
                raise InputError(
                    f"VCF file {self.path} is damaged near {here}:{want[0]}: {error_text(err)}"
                ) from None
            if missing:
                self.close()
                raise InputError(
                    f"VCF file {self.path} has no record {here}:{want[0]} where it had one when "
                    "opened; it changed since, or its index is out of date"
                )

    def _read_sequential(self, start: int, stop: int, out: np.ndarray) -> None:
        wanted = self.records[start:stop]
        cursor = _CURSORS.get(self._cursor_key())
        if cursor is None or cursor.region is not None or int(wanted[0]) < cursor.next:
            cursor = self._open()
            if int(wanted[0]) > 0:
                self._note("read_from_start", 1)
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
                f"VCF file {self.path} is damaged near record {cursor.next}: {error_text(err)}"
            ) from None

    def _dosage(self, record: Any) -> np.ndarray:
        # GT on the diploid scale: a haploid call counts 0 or 2 (as PLINK 2 reads it).
        try:
            genotype = record.genotype.array()
            has_gt = True
        except Exception:  # cyvcf2's bare Exception: the record has no GT, so no calls
            genotype = None
            has_gt = False
        n_read = self.n_file_samples if self._subset is None else len(self._subset)
        dosage = _gt_counts(record, genotype, n_read)
        calls_missing = np.isnan(dosage)
        if self.field != "DS":
            return dosage
        ds = record.format("DS")
        if ds is None:  # the record has no DS: every sample's GT call
            self._note("values_from_gt", int(np.count_nonzero(~calls_missing)))
            return dosage
        values = ds[:, 0].astype(np.float64)
        # A haploid sample's DS (0..1) is put on the same diploid scale as its GT. (Without GT,
        # the ploidy is unknown and DS is taken as diploid, as PLINK 2 does.)
        if has_gt:
            assert genotype is not None
            haploid = genotype[:, 1] == -2 if genotype.shape[1] > 2 else np.ones(len(values), bool)
            values[haploid] *= 2.0
        # Per sample: DS when given, else the GT call (PLINK 2 writes DS only where it differs).
        absent = np.isnan(values)
        if absent.any():
            values[absent] = dosage[absent]
            self._note("values_from_gt", int(np.count_nonzero(absent & ~calls_missing)))
        return values


def _gt_counts(record: Any, genotype: np.ndarray | None, n_read: int) -> np.ndarray:
    """ALT copies of each sample's GT call on the diploid scale (haploid 0 or 2), NaN missing.

    Computed from the allele array (two alleles and the phase per sample; -1 a missing allele,
    -2 the end of a haploid call); a record of another ploidy or with half-missing calls
    (``./1``) is counted by cyvcf2's genotype types, whose reading of those it keeps.
    """
    if genotype is None:
        return np.full(n_read, np.nan)
    if genotype.shape[1] == 3:
        first = genotype[:, 0]
        second = genotype[:, 1]
        haploid = second == -2
        first_missing = first < 0
        if not np.any((first_missing != (second == -1)) & ~haploid):
            counts = np.where(haploid, 2 * first, first + second).astype(np.float64)
            counts[first_missing] = np.nan
            return counts
    elif genotype.shape[1] == 2:  # every call haploid
        counts = 2.0 * genotype[:, 0]
        counts[genotype[:, 0] < 0] = np.nan
        return counts
    calls = record.gt_types
    counts = calls.astype(np.float64)
    counts[calls == 3] = np.nan
    return counts


def open_files(path: PathLike, *, vcf_field: str = "DS") -> GenotypeFiles:
    """Read the variants and sample names of a VCF/BCF file (see ``open_genotypes``)."""
    field_name = vcf_field.upper()
    if field_name not in ("DS", "GT"):
        raise ArgumentError("{vcf_field} must be 'DS' or 'GT', not {got!r}", got=vcf_field)
    vcf_path = os.fspath(path)
    table, n_alt, names, formats, offsets = _read_vcf_variants(vcf_path)
    if not names:
        raise InputError(f"VCF file {vcf_path} has no sample columns")
    if field_name not in formats:
        other = "GT" if field_name == "DS" else "DS"
        hint = f"; read {other} with {{vcf_field:{other!r}}}" if other in formats else ""
        raise ArgumentError(
            "VCF file {path} declares no FORMAT/{field} field" + hint,
            path=vcf_path,
            field=field_name,
        )
    samples = pd.DataFrame({"fid": names, "iid": names}, dtype=object)
    check_unique(samples["iid"], vcf_path, "VCF file")
    samples.attrs["id_source"] = f"VCF file {vcf_path}"
    keep, skipped = drop_multiallelic(n_alt > 1)
    return GenotypeFiles(
        format=FORMAT,
        path=vcf_path,
        samples=samples,
        variants=table.iloc[keep].reset_index(drop=True),
        dosage=field_name == "DS",
        effect_allele=EFFECT_ALLELE.format(
            field="DS field" if field_name == "DS" else "copies in the GT calls"
        ),
        skipped_multiallelic=skipped,
        n_file_variants=len(table),
        vcf_field=field_name,
        records=keep,
        record_offsets=None if offsets is None else offsets[keep],
        read_notes={**(VALUES_FROM_GT if field_name == "DS" else {}), **READ_FROM_START},
    )


def make_source(files: GenotypeFiles, sample_index: Any, variant_index: np.ndarray) -> VcfSource:
    """Return a :class:`VcfSource` over the variants at ``variant_index`` of ``files.variants``."""
    return VcfSource(
        files.path,
        files.records[variant_index],
        files.samples["iid"].tolist(),
        sample_index=sample_index,
        field=files.vcf_field or "DS",
        variant_ids=files.variants["variant_id"].to_numpy(dtype=object)[variant_index],
        loci=_loci(files.variants, variant_index),
        offsets=None if files.record_offsets is None else files.record_offsets[variant_index],
    )


def _loci(
    variants: pd.DataFrame, variant_index: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Chromosome, position and occurrence at that position of the variants at ``variant_index``.

    The occurrence counts the earlier variants (the file's biallelic records) at the same
    chromosome and position, so that a read through the index finds each record again.
    """
    chrom = variants["chromosome"].to_numpy(dtype=object)
    pos = variants["base_pair_location"].to_numpy(dtype=np.int64)
    occurrence = variants.groupby(["chromosome", "base_pair_location"], sort=False).cumcount()
    index = np.asarray(variant_index, dtype=np.int64)
    return chrom[index], pos[index], occurrence.to_numpy(dtype=np.int64)[index]


# ---------------------------------------------------------------------------------------- writer


class _BgzfWriter:
    """Blocked gzip (BGZF) output: gzip members of at most 64 KiB, as htslib reads them."""

    _BLOCK = 0xFF00
    _EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")

    def __init__(self, path: str) -> None:
        self._handle = open(path, "wb")
        self._pending = bytearray()
        self.stop = 0  # the virtual offset just past the data, once closed

    def tell(self) -> int:
        """Return the virtual offset (block offset << 16 | place in it) of the next byte."""
        return (self._handle.tell() << 16) | len(self._pending)

    def write(self, data: bytes) -> None:
        self._pending += data
        while len(self._pending) >= self._BLOCK:
            self._flush_block(bytes(self._pending[: self._BLOCK]))
            del self._pending[: self._BLOCK]

    def _flush_block(self, data: bytes) -> None:
        compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = compressor.compress(data) + compressor.flush()
        header = struct.pack(
            "<BBBBIBBHBBHH", 0x1F, 0x8B, 8, 4, 0, 0, 0xFF, 6, ord("B"), ord("C"), 2, len(body) + 25
        )
        trailer = struct.pack("<II", zlib.crc32(data) & 0xFFFFFFFF, len(data))
        self._handle.write(header + body + trailer)

    def close(self) -> None:
        if self._pending:
            self._flush_block(bytes(self._pending))
            self._pending.clear()
        self.stop = self.tell()
        self._handle.write(self._EOF)
        self._handle.close()


def write_vcf(
    path: PathLike,
    dosages: np.ndarray,
    variants: pd.DataFrame,
    iids: Sequence[str] | np.ndarray,
    *,
    decimals: int = 4,
) -> None:
    """Write a VCF (bgzipped when ``path`` ends in ``.gz``; REF = other, ALT = effect allele).

    A bgzipped VCF gets a tabix index (``.tbi``) beside it when its variants are sorted (each
    chromosome in one run, positions not decreasing), so that other tools read regions of it.

    Hard calls are written as ``GT`` (``0/0``, ``0/1``, ``1/1``, ``./.``); dosages as
    ``GT:DS`` with ``DS`` rounded to ``decimals`` places and ``GT`` the nearest call.

    Parameters
    ----------
    path
        Output path (``.vcf`` or ``.vcf.gz``).
    dosages
        Samples x variants counts of the effect allele in [0, 2], NaN missing.
    variants
        Variant table (columns of :func:`locusscan.genotypes.read_bim`).
    iids
        Sample IDs (the VCF column names).
    decimals
        Decimal places of ``DS``.
    """
    m = dosages.shape[1]
    out = os.fspath(path)
    hard = is_hard_calls(dosages)
    chrom = variants["chromosome"].astype(str).to_numpy()
    contigs = list(dict.fromkeys(chrom))
    lines = ["##fileformat=VCFv4.2", "##source=locusscan simulate"]
    lines += [f"##contig=<ID={c}>" for c in contigs]
    lines.append('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">')
    if not hard:
        lines.append('##FORMAT=<ID=DS,Number=A,Type=Float,Description="Expected ALT allele count">')
    lines.append("\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO",
                            "FORMAT", *iids]))  # fmt: skip
    gt_text = np.array(["0/0", "0/1", "1/1", "./."], dtype=object)
    if hard:
        table = gt_text
        steps = 1
        fmt = "GT"
    else:
        steps = 10**decimals
        grid = np.arange(2 * steps + 1) / steps
        calls = np.clip(np.rint(grid), 0, 2).astype(np.int64)
        table = np.array(
            [f"{gt_text[c]}:{v:.{decimals}f}".rstrip("0").rstrip(".") for c, v in zip(calls, grid)]
            + ["./.:."],
            dtype=object,
        )
        fmt = "GT:DS"
    missing_code = len(table) - 1
    pos = variants["base_pair_location"].to_numpy(dtype=np.int64)
    ids = variants["variant_id"].astype(str).to_numpy()
    ref = variants["allele_2"].astype(str).to_numpy()
    alt = variants["allele_1"].astype(str).to_numpy()
    writer: _BgzfWriter | None = _BgzfWriter(out) if out.endswith(".gz") else None
    plain = None if writer is not None else open(out, "wb")
    sink = writer if writer is not None else plain
    starts: list[int] = []
    assert sink is not None
    try:
        sink.write(("\n".join(lines) + "\n").encode())
        for cols in chunks(m, 256):
            block = dosages[:, cols]
            codes = np.where(np.isnan(block), missing_code, np.rint(np.nan_to_num(block) * steps))
            codes = codes.astype(np.int64)
            text = []
            for k, j in enumerate(range(cols.start, cols.stop)):
                fields = "\t".join(table[codes[:, k]])
                text.append(
                    f"{chrom[j]}\t{pos[j]}\t{ids[j]}\t{ref[j]}\t{alt[j]}\t.\t.\t.\t{fmt}\t{fields}\n"
                )
            for line in text:
                if writer is not None:
                    starts.append(writer.tell())
                sink.write(line.encode())
    finally:
        sink.close()
    for index in (out + ".tbi", out + ".csi"):
        if os.path.exists(index):  # an index of an earlier file would point anywhere
            os.remove(index)
    if writer is not None:
        ref_length = np.array([len(r) for r in ref], dtype=np.int64)
        tbi = tabix_index(chrom, pos, ref_length, np.asarray(starts, dtype=np.int64), writer.stop)
        if tbi is not None:
            index_writer = _BgzfWriter(out + ".tbi")
            try:
                index_writer.write(tbi)
            finally:
                index_writer.close()


def write_files(
    prefix: Path,
    dosages: np.ndarray,
    variants: pd.DataFrame,
    *,
    iids: np.ndarray,
    fids: np.ndarray,
    sex: np.ndarray,
) -> Path:
    """Write ``PREFIX.vcf.gz`` (see :func:`write_vcf`); return its path."""
    path = prefix.with_name(prefix.name + ".vcf.gz")
    write_vcf(path, dosages, variants, iids)
    return path


def describe_files(target: Path, prefix: Path, dosages: bool) -> str:
    """Name the file :func:`write_files` made and the flags that read it."""
    return f"{target} (--vcf {target}" + ("" if dosages else " --vcf-field GT") + ")"


FORMAT = GenotypeFormat(
    name="vcf",
    argument="vcf",
    metavar="FILE",
    help="VCF or BCF file, bgzipped or not (ALT is counted)",
    open=open_files,
    source=make_source,
    write=write_files,
    describe=describe_files,
    effect_allele=EFFECT_ALLELE,
    options={"vcf_field": "{vcf_field} goes with VCF/BCF input only"},
)
