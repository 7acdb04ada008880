"""Writers of genotype files in BGEN 1.2, PLINK 2 PGEN and bgzipped VCF, for simulated data.

Every writer takes dosages (samples x variants, counts of the effect allele, NaN missing) and a
variant table with ``chromosome``, ``variant_id``, ``base_pair_location``, ``allele_1`` (effect)
and ``allele_2`` (other), and writes the effect allele where each format's reader counts it:
the first BGEN allele, the PGEN ALT and the VCF ALT. Whole-number dosages are written as hard
calls (exactly); others as the format's dosages.
"""

from __future__ import annotations

import os
import struct
import zlib
from collections.abc import Iterator, Sequence

import numpy as np
import pandas as pd

from ._typing import PathLike

__all__ = ["write_bgen", "write_pgen", "write_vcf"]


def _chunks(n: int, size: int) -> Iterator[slice]:
    for start in range(0, n, size):
        yield slice(start, min(start + size, n))


def _is_hard(dosages: np.ndarray) -> bool:
    finite = dosages[np.isfinite(dosages)]
    return bool(np.all(finite == np.round(finite)))


# -------------------------------------------------------------------------------------------- BGEN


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
        Variant table (columns of :func:`locusscan.io.read_bim`).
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


# -------------------------------------------------------------------------------------------- PGEN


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
        Variant table (columns of :func:`locusscan.io.read_bim`).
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
    hard = _is_hard(dosages)
    writer = pgenlib.PgenWriter(
        (base + ".pgen").encode(),
        n,
        variant_ct=m,
        nonref_flags=False,
        dosage_present=not hard,
    )
    try:
        for cols in _chunks(m, 512):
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


# -------------------------------------------------------------------------------------------- VCF


class _BgzfWriter:
    """Blocked gzip (BGZF) output: gzip members of at most 64 KiB, as htslib reads them."""

    _BLOCK = 0xFF00
    _EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")

    def __init__(self, path: str) -> None:
        self._handle = open(path, "wb")
        self._pending = bytearray()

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

    Hard calls are written as ``GT`` (``0/0``, ``0/1``, ``1/1``, ``./.``); dosages as
    ``GT:DS`` with ``DS`` rounded to ``decimals`` places and ``GT`` the nearest call.

    Parameters
    ----------
    path
        Output path (``.vcf`` or ``.vcf.gz``).
    dosages
        Samples x variants counts of the effect allele in [0, 2], NaN missing.
    variants
        Variant table (columns of :func:`locusscan.io.read_bim`).
    iids
        Sample IDs (the VCF column names).
    decimals
        Decimal places of ``DS``.
    """
    m = dosages.shape[1]
    out = os.fspath(path)
    hard = _is_hard(dosages)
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
    assert sink is not None
    try:
        sink.write(("\n".join(lines) + "\n").encode())
        for cols in _chunks(m, 256):
            block = dosages[:, cols]
            codes = np.where(np.isnan(block), missing_code, np.rint(np.nan_to_num(block) * steps))
            codes = codes.astype(np.int64)
            text = []
            for k, j in enumerate(range(cols.start, cols.stop)):
                fields = "\t".join(table[codes[:, k]])
                text.append(
                    f"{chrom[j]}\t{pos[j]}\t{ids[j]}\t{ref[j]}\t{alt[j]}\t.\t.\t.\t{fmt}\t{fields}\n"
                )
            sink.write("".join(text).encode())
    finally:
        sink.close()
