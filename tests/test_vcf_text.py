"""VCF text and BCF read by the package's own parser: the same dosages as cyvcf2 (htslib) reads, any
range on its own, and damaged files refused by line without reading outside the text; the tabix
index of a written VCF."""

from __future__ import annotations

import pickle
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from locusscan.genotypes import open_genotypes, vcftext, write_vcf
from locusscan.genotypes.vcf import VcfSource
from locusscan.io import InputError

cyvcf2 = pytest.importorskip("cyvcf2")

HEADER = """##fileformat=VCFv4.2
##contig=<ID=1>
##contig=<ID=X>
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=DS,Number=A,Type=Float,Description="Dosage">
##FORMAT=<ID=GP,Number=G,Type=Float,Description="Probabilities">
#CHROM	POS	ID	REF	ALT	QUAL	FILTER	INFO	FORMAT"""

DIPLOID = ["0/0", "0/1", "1|0", "1/1", "./.", ".|.", "./1", "1/.", "0/.", ".|0"]
HAPLOID = ["0", "1", "."]
LAYOUTS = ["GT:DS", "GT", "DS", "GT:DS:GP", "GT:GP:DS", "DS:GT"]


def _decimal(rng: np.random.Generator) -> str:
    """A DS value as writers print it: short decimals, long ones, exponents, whole numbers."""
    kind = rng.integers(6)
    value = rng.uniform(0, 2)
    if kind == 0:
        return f"{value:.3f}"
    if kind == 1:
        return repr(float(value))  # 17 significant digits
    if kind == 2:
        return f"{value:.25f}"  # beyond 19 digits: the library reader
    if kind == 3:
        return f"{value * 1e-3:.4e}"
    if kind == 4:
        return str(int(rng.integers(3)))
    return f"{value:.6g}"


def _random_vcf(rng: np.random.Generator, n: int, m: int) -> str:
    lines = [HEADER + "".join(f"\ts{i}" for i in range(n))]
    for j in range(m):
        layout = LAYOUTS[rng.integers(len(LAYOUTS))]
        haploid = rng.random() < 0.15
        alt = "G,T" if rng.random() < 0.05 else "G"
        fields = []
        for _ in range(n):
            values = {
                "GT": (HAPLOID if haploid else DIPLOID)[rng.integers(3 if haploid else 10)],
                "DS": "." if rng.random() < 0.15 else _decimal(rng),
                "GP": "0.1,0.2,0.7",
            }
            if "," in alt:
                values["GT"] = "0/2"
            text = ":".join(values[key] for key in layout.split(":"))
            if rng.random() < 0.1:  # trailing subfields left out
                text = text.split(":")[0]
            fields.append(text)
        chrom = "X" if haploid else "1"
        ident = "." if rng.random() < 0.3 else f"rs{j}"
        lines.append(
            f"{chrom}\t{j + 1}\t{ident}\tA\t{alt}\t.\t.\t.\t{layout}\t" + "\t".join(fields)
        )
    return "\n".join(lines) + "\n"


def _write(tmp_path: Path, text: str, kind: str) -> Path:
    plain = tmp_path / "t.vcf"
    plain.write_text(text)
    if kind == "plain":
        return plain
    if kind == "bcf":
        if shutil.which("bcftools") is None:
            pytest.skip("bcftools is not installed")
        bcf = tmp_path / "t.bcf"
        subprocess.run(["bcftools", "view", "-Ob", "-o", str(bcf), str(plain)], check=True)
        return bcf
    subprocess.run(["bgzip", "-f", str(plain)], check=True)
    return tmp_path / "t.vcf.gz"


def _through_cyvcf2(files, **options) -> VcfSource:
    """The same selection read by the cyvcf2 reader (the oracle)."""
    source = files.source(**options)
    return VcfSource(
        files.path,
        source.records,
        files.samples["iid"].tolist(),
        sample_index=source.sample_index,
        field=source.field,
    )


@pytest.mark.parametrize("kind", ["bgzf", "plain", "bcf"])
@pytest.mark.parametrize("piece", [1 << 22, 97])
def test_dosages_are_those_cyvcf2_reads(tmp_path, monkeypatch, kind, piece):
    """Every GT form, DS forms and FORMAT layouts, read in pieces that split records anywhere."""
    monkeypatch.setattr(vcftext, "_PIECE", piece)
    monkeypatch.setattr(vcftext, "_RAW", max(piece, 64))
    rng = np.random.default_rng(3)
    path = _write(tmp_path, _random_vcf(rng, 23, 60), kind)
    for field in ("DS", "GT"):
        files = open_genotypes("vcf", path, vcf_field=field)
        assert files.record_offsets is not None
        oracle_names = list(cyvcf2.VCF(str(path)).samples)
        assert files.samples["iid"].tolist() == oracle_names
        m = len(files.variants)
        # All samples, and a subset out of order with a repeat; variants with short and long gaps.
        for options in (
            {},
            {"sample_index": [7, 2, 2, 19, 0], "variant_index": [0, 1, 5, 20, 21, 22, m - 1]},
        ):
            ours = files.source(**options)
            theirs = _through_cyvcf2(files, **options)
            k = ours.shape[1]
            expected = theirs.read(0, k)
            got = np.hstack([ours.read(0, k // 2), ours.read(k // 2, k)])
            np.testing.assert_array_equal(got, expected)
            assert ours.take_read_notes() == theirs.take_read_notes()
            assert np.array_equal(
                pickle.loads(pickle.dumps(ours)).read(1, k), expected[:, 1:], equal_nan=True
            )


@pytest.mark.parametrize("kind", ["bgzf", "bcf"])
def test_variant_table_is_the_one_cyvcf2_gives(tmp_path, kind):
    rng = np.random.default_rng(4)
    text = _random_vcf(rng, 3, 40).replace("\t1\t.\tA", "\t1\t.\tACGT", 1)
    path = _write(tmp_path, text, kind)
    files = open_genotypes("vcf", path)
    records = [r for r in cyvcf2.VCF(str(path)) if len(r.ALT) == 1]
    assert files.skipped_multiallelic == 40 - len(records)
    expected = [
        (r.CHROM, r.ID or f"{r.CHROM}:{r.POS}:{r.REF}:{r.ALT[0]}", r.POS, r.ALT[0], r.REF)
        for r in records
    ]
    columns = ["chromosome", "variant_id", "base_pair_location", "allele_1", "allele_2"]
    assert list(files.variants[columns].itertuples(index=False, name=None)) == expected


def test_ds_text_is_rounded_as_htslib_stores_it(tmp_path):
    """Decimal text correctly rounded to double, then to float32 (htslib's FORMAT floats)."""
    rng = np.random.default_rng(9)
    values = [
        *(f"{v:.{d}f}" for v, d in zip(rng.uniform(0, 2, 300), rng.integers(1, 30, 300))),
        *(f"{v:.{d}e}" for v, d in zip(rng.uniform(0, 2, 100), rng.integers(1, 20, 100))),
        "1.99999999999999999999999", "0.000000000000000000000001234", "2", "0", "-0", "+1.5",
        "1.00000005960464477539062", "1.00000005960464477539063", "1e-30", "7E-1",
    ]  # fmt: skip
    n = len(values)
    text = HEADER + "".join(f"\ts{i}" for i in range(n)) + "\n"
    text += "1\t5\tv\tA\tG\t.\t.\t.\tDS\t" + "\t".join(values) + "\n"
    path = _write(tmp_path, text, "plain")
    got = open_genotypes("vcf", path).source().read(0, 1)[:, 0]
    expected = np.array([np.float32(float(v)) for v in values], dtype=np.float64)
    np.testing.assert_array_equal(got, expected)


# One damaged record line (the third record) and what the message says about it.
GOOD = "1\t{pos}\tv{pos}\tA\tG\t.\t.\t.\tGT:DS\t0/1:0.5\t1/1\t0/0:0.1"


@pytest.mark.parametrize(
    ("line", "message"),
    [
        ("1\t3\tv3\tA\tG\t.\t.\t.\tGT:DS\t0/1:0.5\t1/1", "2 sample columns, not 3"),
        ("1\t3\tv3\tA\tG\t.\t.\t.\tGT:DS\t0/1\t1/1\t0/0\t0/0", "4 sample columns, not 3"),
        ("1\t3\tv3\tA\tG\t.\t.\t.\tGT:DS\t0/x\t1/1\t0/0", "GT call is not alleles"),
        ("1\t3\tv3\tA\tG\t.\t.\t.\tGT:DS\t0/1\t1/1\t0/2", "allele above 1"),
        ("1\t3\tv3\tA\tG\t.\t.\t.\tGT:DS\t0/1/1\t1/1\t0/0", "more than two alleles"),
        ("1\t3\tv3\tA\tG\t.\t.\t.\tGT:DS\t0/1:0.5x\t1/1\t0/0", "DS value is not a number"),
        ("1\t3\tv3\tA\tG\t.\t.\t.\tGT:DS", "has no sample columns"),
        ("1\t3\tv3\tA\tG\t.\t.\t.", "no FORMAT column"),
    ],
)
@pytest.mark.parametrize("kind", ["bgzf", "plain"])
def test_a_damaged_record_is_refused_by_line(tmp_path, line, message, kind):
    header = HEADER + "\ta\tb\tc"
    body = [GOOD.format(pos=1), GOOD.format(pos=2), line, GOOD.format(pos=4)]
    path = _write(tmp_path, header + "\n" + "\n".join(body) + "\n", kind)
    source = open_genotypes("vcf", path).source()
    np.testing.assert_array_equal(source.read(0, 2)[:, 1], [0.5, 2.0, np.float32(0.1)])
    with pytest.raises(InputError, match=rf"{path} line 10: .*{message}"):
        source.read(0, 4)


@pytest.mark.parametrize(
    ("line", "message"),
    [
        ("1\tx3\tv3\tA\tG\t.\t.\t.\tGT\t0/1\t1/1\t0/0", "POS is not a whole number"),
        ("1\t3\tv3\tA", "fewer than the 8 fixed columns"),
        ("1\t3\tv\udcff3\tA\tG\t.\t.\t.\tGT\t0/1\t1/1\t0/0", "not UTF-8"),
    ],
)
def test_a_damaged_variant_column_is_refused_on_opening(tmp_path, line, message):
    body = [GOOD.format(pos=1), GOOD.format(pos=2), line]
    text = HEADER + "\ta\tb\tc\n" + "\n".join(body) + "\n"
    path = tmp_path / "t.vcf"
    path.write_bytes(text.encode("utf-8", "surrogateescape"))
    with pytest.raises(InputError, match=rf"{path} line 10: .*{message}"):
        open_genotypes("vcf", path)


@pytest.mark.parametrize("kind", ["bgzf", "plain", "bcf"])
def test_truncated_or_flipped_files_give_an_error_or_the_same_rows(tmp_path, kind):
    """A little fuzzing: never a crash; a bgzipped file's damage is caught by its checksums."""
    rng = np.random.default_rng(12)
    path = _write(tmp_path, _random_vcf(rng, 15, 30), kind)
    good = path.read_bytes()
    files = open_genotypes("vcf", path)
    expected = files.source().read(0, len(files.variants))
    damaged = tmp_path / f"d{path.name[1:]}"
    for trial in range(120):
        data = bytearray(good)
        if trial % 3 == 0:
            data = data[: int(rng.integers(len(data)))]
        else:
            for at in rng.integers(len(data), size=int(rng.integers(1, 4))):
                data[at] ^= 1 << int(rng.integers(8))
        damaged.write_bytes(bytes(data))
        try:
            opened = open_genotypes("vcf", damaged)
            got = opened.source().read(0, len(opened.variants))
        except ValueError:  # InputError and ArgumentError among them
            continue
        if kind != "plain" and trial % 3 != 0:
            assert np.array_equal(got, expected, equal_nan=True)
        else:  # a flipped text byte can change a value, a name or the sample count
            assert got.ndim == 2


@pytest.mark.skipif(shutil.which("tabix") is None, reason="tabix is not installed")
def test_written_vcf_has_a_tabix_index_that_finds_each_region(tmp_path):
    """tabix (the oracle) reads our .tbi: each region gives the records that overlap it."""
    rng = np.random.default_rng(1)
    n, m = 400, 300  # about 16 bgzip blocks
    g = rng.binomial(2, 0.3, size=(n, m)) * 0.97
    chrom = np.repeat(["1", "2", "10"], [100, 120, 80])
    pos = np.concatenate(
        [np.sort(rng.integers(1, b, k)) for b, k in ((5_000_000, 100), (3e8, 120), (50_000, 80))]
    )
    variants = pd.DataFrame(
        {
            "chromosome": chrom,
            "variant_id": [f"v{j}" for j in range(m)],
            "cm_position": "0",
            "base_pair_location": pos,
            "allele_1": "G",
            "allele_2": rng.choice(["A", "ACGT"], m),
        }
    )
    path = tmp_path / "w.vcf.gz"
    write_vcf(path, g, variants, [f"s{i}" for i in range(n)])
    listed = subprocess.run(["tabix", "-l", str(path)], capture_output=True, text=True, check=True)
    assert listed.stdout.split() == ["1", "2", "10"]
    last = variants["base_pair_location"] + variants["allele_2"].str.len() - 1
    for chromosome, a, b in [("2", 1_000_000, 90_000_000), ("10", 100, 20_000), ("1", 1, 10**9)]:
        found = subprocess.run(
            ["tabix", str(path), f"{chromosome}:{a}-{b}"], capture_output=True, text=True
        )
        ids = [line.split("\t")[2] for line in found.stdout.splitlines()]
        overlap = (chrom == chromosome) & (last >= a) & (variants["base_pair_location"] <= b)
        assert ids == variants["variant_id"][overlap].tolist()
    # Unsorted variants get no index (and an earlier index goes).
    write_vcf(path, g[:, ::-1], variants[::-1], [f"s{i}" for i in range(n)])
    assert not (tmp_path / "w.vcf.gz.tbi").exists()
