"""VCF text (bgzipped or plain) and BCF read by the package's compiled parsers, from any record.

Blocks of a bgzipped (BGZF) file are inflated here (ISA-L's inflater when installed, else zlib,
each block's CRC checked) and their data handed to the compiled module, which splits the records
and reads only the FORMAT fields a dosage needs. Each record's place is kept as a BGZF virtual
offset (the block's file offset times 65536 plus the place in its data; in a plain file, the
byte offset), so a read seeks straight to its first record: no index is needed. Gzip files that
are not BGZF (and uncompressed BCF) are left to the ``cyvcf2`` reader. Also here: the tabix index
of a bgzipped VCF that the package writes.
"""

from __future__ import annotations

import os
import re
import struct
import zlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..io import InputError

__all__ = [
    "VcfText",
    "bcf_dictionary",
    "bcf_keys",
    "file_identity",
    "read_dosages",
    "read_text_variants",
    "tabix_index",
    "text_kind",
]

# Text handed to the parser at a time (whole records are parsed; the rest waits for more).
_PIECE = 1 << 22
_RAW = 1 << 22
_BGZF_MAGIC = b"\x1f\x8b\x08\x04"


def _inflater() -> Any:
    try:
        from isal import isal_zlib
    except ImportError:
        return zlib
    return isal_zlib


def text_kind(path: str) -> str | None:
    """``"bgzf"``, ``"plain"`` (VCF text) or ``"bcf"`` for what this module reads, else None."""
    try:
        with open(path, "rb") as handle:
            head = handle.read(1 << 16)
    except OSError:
        return None
    if head.startswith(b"\x1f\x8b"):
        if not head.startswith(_BGZF_MAGIC) or _block_size(head, 0) is None:
            return None
        try:
            with open(path, "rb") as handle:
                first = next(_blocks(handle, 0, path), (0, b""))[1]
        except InputError:
            return None
        if first.startswith(b"BCF\x02"):
            return "bcf"
        return "bgzf" if first.startswith(b"##fileformat=VCF") else None
    return "plain" if head.startswith(b"##fileformat=VCF") else None


def _block_size(data: bytes | memoryview, at: int) -> int | None:
    """Total size of the BGZF block that starts at ``data[at]`` (None: not a BGZF header)."""
    if len(data) - at < 18 or bytes(data[at : at + 4]) != _BGZF_MAGIC:
        return None
    xlen = struct.unpack_from("<H", data, at + 10)[0]
    k = at + 12
    stop = k + xlen
    if stop > len(data):
        return None
    while k + 4 <= stop:
        sub_len = struct.unpack_from("<H", data, k + 2)[0]
        if data[k] == 66 and data[k + 1] == 67 and sub_len == 2 and k + 6 <= stop:
            return int(struct.unpack_from("<H", data, k + 4)[0]) + 1
        k += 4 + sub_len
    return None


def _blocks(handle: Any, offset: int, path: str) -> Iterator[tuple[int, bytes]]:
    """Yield the (file offset, text) of each BGZF block from ``offset`` on, but empty ones."""
    inflater = _inflater()
    handle.seek(offset)
    raw = b""
    start = offset  # file offset of raw[0]
    at = 0
    while True:
        size = _block_size(raw, at) if len(raw) - at >= 18 else None
        if size is None or at + size > len(raw):
            more = handle.read(_RAW)
            if not more:
                if at < len(raw):
                    raise InputError(
                        f"VCF file {path} is damaged at byte {start + at}: not a whole bgzip block"
                    )
                return
            raw = raw[at:] + more
            start += at
            at = 0
            continue
        view = memoryview(raw)[at : at + size]
        expected = struct.unpack_from("<I", raw, at + size - 4)[0]
        try:
            text = inflater.decompress(view, 31, max(expected, 1))
        except Exception as err:  # zlib.error / isal_zlib.error: a damaged block
            raise InputError(
                f"VCF file {path} is damaged in the bgzip block at byte {start + at}: {err}"
            ) from None
        if len(text) != expected:
            raise InputError(
                f"VCF file {path} is damaged in the bgzip block at byte {start + at}: it holds "
                f"{len(text)} bytes where its trailer says {expected}"
            )
        if text:
            yield start + at, text
        at += size


def _pieces(
    path: str, kind: str, voffset: int
) -> Iterator[tuple[list[bytes], list[int], list[int]]]:
    """Yield the text from virtual offset ``voffset`` on, in pieces of about ``_PIECE`` bytes.

    A piece is a list of stretches (blocks; the caller joins them with what it kept of the last
    piece, in one copy), the places they begin in the piece and their virtual offsets.
    """
    with open(path, "rb") as handle:
        if kind == "plain":
            handle.seek(voffset)
            where = voffset
            while True:
                data = handle.read(_PIECE)
                if not data:
                    return
                yield [data], [0], [where]
                where += len(data)
        skip = voffset & 0xFFFF
        parts: list[bytes] = []
        starts: list[int] = []
        origins: list[int] = []
        size = 0
        for block_at, text in _blocks(handle, voffset >> 16, path):
            first = skip
            if skip:
                if skip > len(text):
                    raise InputError(
                        f"VCF file {path} has no record at offset {voffset}: it changed since it "
                        "was opened"
                    )
                text = text[skip:]
                skip = 0
            starts.append(size)
            origins.append((block_at << 16) | first)
            parts.append(text)
            size += len(text)
            if size >= _PIECE:
                yield parts, starts, origins
                parts, starts, origins, size = [], [], [], 0
        if parts:
            yield parts, starts, origins


def _header(path: str, kind: str) -> tuple[list[str], int, int]:
    """Header lines (without newline), their count and the virtual offset of the first record."""
    if kind == "bcf":
        return _bcf_header(path)
    lines: list[str] = []
    pending = b""
    starts: list[int] = []
    origins: list[int] = []
    for parts, piece_starts, piece_origins in _pieces(path, kind, 0):
        base = len(pending)
        pending = b"".join([pending, *parts])
        starts += [base + s for s in piece_starts]
        origins += piece_origins
        at = 0
        while at < len(pending):
            if pending[at : at + 1] != b"#":
                return _header_lines(lines, path), len(lines), _voffset(starts, origins, at, kind)
            newline = pending.find(b"\n", at)
            if newline < 0:
                break
            lines.append(pending[at:newline].rstrip(b"\r").decode("utf-8", "replace"))
            at = newline + 1
        pending = pending[at:]
        starts = [s - at for s in starts]
        keep = max(0, int(np.searchsorted(starts, 0, side="right")) - 1)
        starts, origins = starts[keep:], origins[keep:]
    if pending.startswith(b"#"):
        lines.append(pending.rstrip(b"\r\n").decode("utf-8", "replace"))
    return _header_lines(lines, path), len(lines), -1


def _bcf_header(path: str) -> tuple[list[str], int, int]:
    """Read a BCF's header: its text's lines, their count and the first record's offset."""
    pending = b""
    starts: list[int] = []
    origins: list[int] = []
    for parts, piece_starts, piece_origins in _pieces(path, "bcf", 0):
        starts += [len(pending) + s for s in piece_starts]
        origins += piece_origins
        pending = b"".join([pending, *parts])
        if len(pending) >= 9:
            size = 9 + struct.unpack_from("<I", pending, 5)[0]
            if len(pending) >= size:
                text = pending[9:size].rstrip(b"\0").decode("utf-8", "replace")
                lines = [line.rstrip("\r") for line in text.split("\n") if line]
                # (When the header fills its last block, this points past that block's end,
                # from where a read goes on to the next block.)
                first = _voffset(starts, origins, size, "bcf")
                return _header_lines(lines, path), len(lines), first
    raise InputError(f"VCF file {path} ends inside its BCF header")


def bcf_dictionary(header: list[str]) -> tuple[dict[str, int], dict[int, str]]:
    """Return the numbers a BCF gives FILTER/INFO/FORMAT IDs and contigs (from its header)."""
    strings: dict[str, int] = {"PASS": 0}
    contigs: dict[int, str] = {}
    for line in header:
        kind = line[2 : line.find("=")] if line.startswith("##") else ""
        if kind not in ("FILTER", "INFO", "FORMAT", "contig"):
            continue
        ident = re.search(r"[<,]ID=([^,>]+)", line)
        if ident is None:
            continue
        number = re.search(r"[<,]IDX=(\d+)", line)
        name = ident.group(1)
        if kind == "contig":
            contigs[int(number.group(1)) if number else len(contigs)] = name
        elif name not in strings:
            strings[name] = int(number.group(1)) if number else max(strings.values()) + 1
    return strings, contigs


def _header_lines(lines: list[str], path: str) -> list[str]:
    if not lines or not lines[-1].startswith("#CHROM"):
        raise InputError(f"VCF file {path} has no #CHROM line ending its header; is it a VCF file?")
    return lines


def _voffset(starts: list[int], origins: list[int], at: int, kind: str) -> int:
    k = int(np.searchsorted(starts, at, side="right")) - 1
    return origins[k] + (at - starts[k])


@dataclass(frozen=True)
class VcfText:
    """What the first read of a VCF text found: its kind, samples, FORMAT fields and records."""

    kind: str
    samples: list[str]
    formats: set[str]
    header_lines: int
    sites: list[tuple[str, int, str, str, str]]
    offsets: np.ndarray  # virtual offset of each record


_FORMAT_ID = re.compile(r"^##FORMAT=<(?:.*,)?ID=([^,>]+)")


def read_text_variants(path: str, kind: str) -> VcfText:
    """Read the header and the variant columns (CHROM to ALT) of every record of a VCF text.

    Raises
    ------
    InputError
        Naming the file and line of a record that is not a VCF record.
    """
    from .. import _kernels

    header, n_header, first = _header(path, kind)
    columns = header[-1].split("\t")
    fixed = ["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO"]
    if columns[:8] != fixed or (len(columns) > 8 and columns[8] != "FORMAT"):
        raise InputError(
            f"VCF file {path} line {n_header}: the #CHROM line does not name the columns "
            + "\\t".join(fixed)
            + "\\tFORMAT and the samples"
        )
    samples = columns[9:]
    formats = {m.group(1) for line in header if (m := _FORMAT_ID.match(line))}
    sites: list[tuple[str, int, str, str, str]] = []
    offsets: list[np.ndarray] = []
    if first < 0:
        return VcfText(kind, samples, formats, n_header, sites, np.empty(0, dtype=np.int64))
    contigs = bcf_dictionary(header)[1] if kind == "bcf" else {}
    pending = b""
    starts = np.empty(0, dtype=np.int64)
    origins = np.empty(0, dtype=np.int64)
    pieces = _pieces(path, kind, first)
    final = False
    while True:
        piece = next(pieces, None)
        if piece is None:
            final = True
        else:
            parts, piece_starts, piece_origins = piece
            starts = np.concatenate([starts, len(pending) + np.asarray(piece_starts, np.int64)])
            origins = np.concatenate([origins, np.asarray(piece_origins, dtype=np.int64)])
            pending = b"".join([pending, *parts])
        found: list[tuple[str, int, str, str, str]]
        if kind == "bcf":
            consumed, line_starts, numbered, bad, problem = _kernels.bcf_sites(pending, final)
            if bad < 0 and any(site[0] not in contigs for site in numbered):
                bad = next(k for k, site in enumerate(numbered) if site[0] not in contigs)
                problem = "its CHROM is not one of the header's contigs"
            if bad >= 0:
                raise InputError(f"VCF file {path} record {len(sites) + bad + 1}: {problem}")
            found = [(contigs[c], p, i, r, a) for c, p, i, r, a in numbered]
        else:
            consumed, line_starts, found, bad, problem = _kernels.vcf_sites(pending, final)
        if bad >= 0:
            line = n_header + len(sites) + bad + 1
            raise InputError(f"VCF file {path} line {line}: {problem}")
        if len(line_starts):
            block = np.searchsorted(starts, line_starts, side="right") - 1
            offsets.append(origins[block] + (line_starts - starts[block]))
            sites += found
        if final:
            break
        pending = bytes(memoryview(pending)[consumed:])
        starts = starts - consumed
        keep = max(0, int(np.searchsorted(starts, 0, side="right")) - 1)
        starts, origins = starts[keep:], origins[keep:]
    all_offsets = np.concatenate(offsets) if offsets else np.empty(0, dtype=np.int64)
    return VcfText(kind, samples, formats, n_header, sites, all_offsets)


def read_dosages(
    path: str,
    kind: str,
    offsets: np.ndarray,
    records: np.ndarray,
    n_samples: int,
    subset: np.ndarray | None,
    want_ds: bool,
    out: np.ndarray,
    keys: tuple[int, int] = (-1, -1),
) -> int:
    """ALT dosages of the records at ``offsets`` (record numbers ``records``) into rows of ``out``.

    Runs of records close together are read in one pass (the records between are passed over),
    others each from their own offset. Returns how many values came from GT calls. For a BCF,
    ``keys`` are the header dictionary's numbers of GT and DS (see :func:`bcf_dictionary`).

    Raises
    ------
    InputError
        Naming the file and line of a record that cannot be read.
    """
    from .. import _kernels

    n = len(records)
    from_gt = 0
    k = 0
    while k < n:
        # A run: records at most 8 lines apart.
        stop = k + 1
        while stop < n and records[stop] - records[stop - 1] <= 8:
            stop += 1
        skip = np.zeros(stop - k, dtype=np.int64)
        skip[1:] = np.diff(records[k:stop]) - 1
        rows = out[k:stop]
        cursor: tuple[int, int, int, int, int] = (0, 0, 0, 0, 0)
        pending = b""
        pieces = _pieces(path, kind, int(offsets[k]))
        while cursor[1] < len(rows):
            piece = next(pieces, None)
            final = piece is None
            if piece is not None:
                pending = b"".join([memoryview(pending)[cursor[0] :], *piece[0]])
                cursor = (0, *cursor[1:])
            if kind == "bcf":
                cursor, problem = _kernels.bcf_dosages(
                    pending, final, skip, n_samples, subset, want_ds, *keys, rows, cursor
                )
                if problem:
                    record = int(records[k]) + int(cursor[3]) + 1
                    raise InputError(f"VCF file {path} record {record}: {problem}")
            else:
                cursor, problem = _kernels.vcf_dosages(
                    pending, final, skip, n_samples, subset, want_ds, rows, cursor
                )
            if problem:
                line = _line_of(path, kind, int(records[k]) + int(cursor[3]))
                raise InputError(f"VCF file {path} line {line}: {problem}")
            if final and cursor[1] < len(rows):
                raise InputError(
                    f"VCF file {path} ends before record {int(records[k]) + cursor[3] + 1}; it "
                    "changed since it was opened or is truncated"
                )
        from_gt += cursor[4]
        k = stop
    return from_gt


def _line_of(path: str, kind: str, record: int) -> int:
    """Return the line number of record ``record`` (from 0), for messages."""
    _, n_header, _ = _header(path, kind)
    return n_header + record + 1


def file_identity(path: str) -> tuple[int, int, int] | None:
    """Inode, size and modification time of ``path`` (None when it is gone)."""
    try:
        stat = os.stat(path)
    except OSError:
        return None
    return (stat.st_ino, stat.st_size, stat.st_mtime_ns)


# ------------------------------------------------------------------------------ tabix index

_TBI_WINDOW = 14  # the linear index's windows are 16 kbp
_TBI_MAX = 1 << 29  # positions a .tbi can index


def _region_bin(beg: int, end: int) -> int:
    """Return the smallest bin of the binning scheme that holds ``[beg, end)`` (0-based)."""
    end -= 1
    for shift, first in ((14, 4681), (17, 585), (20, 73), (23, 9), (26, 1)):
        if beg >> shift == end >> shift:
            return first + (beg >> shift)
    return 0


def tabix_index(
    chrom: Any, pos: np.ndarray, ref_length: np.ndarray, starts: np.ndarray, stop: int
) -> bytes | None:
    """Return the uncompressed ``.tbi`` of a bgzipped VCF, or None when it cannot have one.

    Parameters
    ----------
    chrom, pos, ref_length
        Each record's chromosome, 1-based position and REF length, in file order.
    starts
        Each record's virtual offset.
    stop
        The virtual offset just past the last record.

    Returns
    -------
    bytes or None
        None when the records are not sorted (each chromosome in one run, positions not
        decreasing) or lie outside the positions a ``.tbi`` indexes.
    """
    n = len(pos)
    names: list[str] = []
    runs: list[tuple[int, int]] = []
    for k in range(n):
        if k == 0 or chrom[k] != chrom[k - 1]:
            if str(chrom[k]) in names:
                return None
            names.append(str(chrom[k]))
            runs.append((k, k))
        runs[-1] = (runs[-1][0], k + 1)
    if n and (int(np.min(pos)) < 1 or int(np.max(pos + ref_length)) >= _TBI_MAX):
        return None
    ends = np.append(starts[1:], stop)
    name_bytes = b"".join(name.encode("utf-8") + b"\0" for name in names)
    out = [b"TBI\1", struct.pack("<8i", len(names), 2, 1, 2, 0, ord("#"), 0, len(name_bytes))]
    out.append(name_bytes)
    for first, last in runs:
        if np.any(np.diff(pos[first:last]) < 0):
            return None
        bins: dict[int, list[list[int]]] = {}
        windows: dict[int, int] = {}
        for k in range(first, last):
            beg = int(pos[k]) - 1
            end = beg + max(int(ref_length[k]), 1)
            chunks = bins.setdefault(_region_bin(beg, end), [])
            if chunks and chunks[-1][1] == int(starts[k]):
                chunks[-1][1] = int(ends[k])
            else:
                chunks.append([int(starts[k]), int(ends[k])])
            for window in range(beg >> _TBI_WINDOW, ((end - 1) >> _TBI_WINDOW) + 1):
                windows.setdefault(window, int(starts[k]))
        # The pseudo-bin: where the chromosome's records lie, and how many there are.
        bins[37450] = [[int(starts[first]), int(ends[last - 1])], [last - first, 0]]
        out.append(struct.pack("<i", len(bins)))
        for number, chunks in bins.items():
            out.append(struct.pack("<Ii", number, len(chunks)))
            out += [struct.pack("<QQ", a, b) for a, b in chunks]
        linear = [0] * (max(windows) + 1)
        for window, offset in windows.items():
            linear[window] = offset
        for w in range(1, len(linear)):  # an empty window points where the last one did
            linear[w] = linear[w] or linear[w - 1]
        out.append(struct.pack(f"<i{len(linear)}Q", len(linear), *linear))
    out.append(struct.pack("<Q", 0))
    return b"".join(out)


def bcf_keys(path: str) -> tuple[int, int]:
    """Return the dictionary numbers of GT and DS in a BCF's header (-1 when not declared)."""
    header, _, _ = _bcf_header(path)
    strings = bcf_dictionary(header)[0]
    return strings.get("GT", -1), strings.get("DS", -1)
