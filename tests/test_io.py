"""Reading PLINK files and phenotype/covariate tables (locusscan.io)."""

from __future__ import annotations

import gzip
import os
import pickle
import time
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pytest
from bed_reader import to_bed
from locusscan.genotypes import BedSource, read_bim, read_fam
from locusscan.io import InputError, align_phenotypes, read_table, select_variants

N_SAMPLES, N_VARIANTS = 60, 40


@pytest.fixture(scope="module")
def plink(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, np.ndarray]:
    """A .bed/.bim/.fam set written from a known dosage matrix (NaN = missing)."""
    rng = np.random.default_rng(7)
    dosages = rng.binomial(2, rng.uniform(0.05, 0.5, N_VARIANTS), (N_SAMPLES, N_VARIANTS)).astype(
        np.float64
    )
    dosages[rng.random(dosages.shape) < 0.05] = np.nan
    prefix = tmp_path_factory.mktemp("plink") / "toy"
    to_bed(
        str(prefix) + ".bed",
        dosages,
        properties={
            "iid": [f"id{i}" for i in range(N_SAMPLES)],
            "chromosome": ["1"] * 15 + ["2"] * 15 + ["X"] * 10,
            "sid": [f"v{j}" for j in range(N_VARIANTS)],
            "bp_position": np.arange(1, N_VARIANTS + 1) * 1000,
            "allele_1": ["A"] * N_VARIANTS,
            "allele_2": ["G"] * N_VARIANTS,
        },
        num_threads=1,
    )
    return prefix, dosages


@pytest.mark.parametrize(
    ("samples", "variants"),
    [
        (None, None),
        ([3, 7, 8, 20, 59], None),
        (None, [2, 3, 4, 5, 6, 7]),
        ([0, 10, 11, 40], [1, 5, 9, 30, 31, 39]),
    ],
)
@pytest.mark.parametrize("layout", ["variant-major", "sample-major"])
def test_bed_source_reads_the_selected_dosages(plink, tmp_path, samples, variants, layout) -> None:
    prefix, dosages = plink
    if layout == "sample-major":  # PLINK 1's old mode: each sample's calls together
        prefix = _sample_major_copy(prefix, dosages, tmp_path / "sm")
    source = BedSource(prefix, sample_index=samples, variant_index=variants)
    rows = np.arange(N_SAMPLES) if samples is None else np.array(samples)
    cols = np.arange(N_VARIANTS) if variants is None else np.array(variants)
    expected = dosages[np.ix_(rows, cols)]
    assert source.shape == expected.shape
    assert list(source.variant_ids) == [f"v{j}" for j in cols]
    for start, stop in [(0, 2), (1, len(cols)), (len(cols) - 1, len(cols))]:
        got = source.read(start, stop)
        assert got.dtype == np.float64
        np.testing.assert_array_equal(got, expected[:, start:stop])
    source.read(0, 1)  # opened: the pickled copy must reopen the file itself
    clone = pickle.loads(pickle.dumps(source))
    np.testing.assert_array_equal(clone.read(0, len(cols)), expected)


def _sample_major_copy(prefix: Path, dosages: np.ndarray, copy: Path) -> Path:
    """Write ``dosages`` as a sample-major .bed beside copies of the .bim and .fam."""
    import shutil

    for ext in (".bim", ".fam"):
        shutil.copy(str(prefix) + ext, str(copy) + ext)
    codes = np.select([dosages == 2, dosages == 1, dosages == 0], [0, 2, 3], default=1)
    n, m = codes.shape
    padded = np.zeros((n, 4 * ((m + 3) // 4)), dtype=np.uint8)
    padded[:, :m] = codes
    packed = (padded.reshape(n, -1, 4) << (2 * np.arange(4, dtype=np.uint8))).sum(axis=2)
    Path(str(copy) + ".bed").write_bytes(
        bytes([0x6C, 0x1B, 0x00]) + packed.astype(np.uint8).tobytes()
    )
    return copy


@pytest.mark.parametrize("n_samples", [1, 5, 63])
def test_bed_source_decodes_partial_last_bytes_and_variant_runs(tmp_path: Path, n_samples) -> None:
    # Sample counts that leave 3, 1 and 3 unused codes in each variant's last byte.
    rng = np.random.default_rng(n_samples)
    dosages = rng.binomial(2, 0.4, (n_samples, 9)).astype(np.float64)
    dosages[rng.random(dosages.shape) < 0.2] = np.nan
    prefix = tmp_path / "odd"
    to_bed(str(prefix) + ".bed", dosages, num_threads=1)
    variants = [0, 1, 2, 5, 7, 8]  # three runs
    samples = [n_samples - 1, 0] if n_samples > 1 else [0]
    source = BedSource(prefix, sample_index=samples, variant_index=variants)
    got = source.read(0, len(variants))
    assert got.flags.f_contiguous
    np.testing.assert_array_equal(got, dosages[np.ix_(samples, variants)])
    np.testing.assert_array_equal(BedSource(prefix).read(2, 9), dosages[:, 2:9])


def test_bed_source_refuses_files_that_do_not_belong_together(plink, tmp_path: Path) -> None:
    prefix, _ = plink
    for ext in (".bed", ".bim"):
        (tmp_path / f"toy{ext}").write_bytes(Path(str(prefix) + ext).read_bytes())
    fam = Path(str(prefix) + ".fam").read_text().splitlines()
    (tmp_path / "toy.fam").write_text("\n".join(fam[:-4]) + "\n")
    with pytest.raises(InputError, match="do not belong together"):
        BedSource(tmp_path / "toy")


def test_plink_text_files(plink) -> None:
    prefix, _ = plink
    bim = read_bim(str(prefix) + ".bed")
    assert list(bim.columns)[:2] == ["chromosome", "variant_id"]
    assert bim["base_pair_location"].dtype == np.int64
    assert list(read_fam(prefix)["iid"][:2]) == ["id0", "id1"]


@pytest.mark.parametrize(
    ("name", "text"),
    [
        ("tabs.tsv", "FID\tIID\ty\tz\nf1\ta\t1.5\t-9\nf2\tb\tNA\t2\nf3\tc\t\t3\n"),
        ("spaces.txt", "#FID IID y z\nf1 a 1.5 -9\nf2 b nan 2\nf3 c NA 3\n"),
        ("noFID.tsv", "IID\ty\tz\na\t1.5\tNA\nb\t-9\t2\nc\tNA\t3\n"),
        ("comma.csv", "IID,y,z\na,1.5,\nb,,2\nc,NA,3\n"),
    ],
)
def test_tables_in_plink_and_csv_layouts(tmp_path: Path, name: str, text: str) -> None:
    path = tmp_path / name
    path.write_text(text)
    table = read_table(path)
    assert list(table.index) == ["a", "b", "c"]
    assert list(table.columns) == ["y", "z"]
    y = pd.to_numeric(table["y"]).to_numpy()
    z = pd.to_numeric(table["z"]).to_numpy()
    np.testing.assert_array_equal(y, [1.5, np.nan, np.nan])
    np.testing.assert_array_equal(z, [np.nan, 2.0, 3.0])


def test_alignment_of_shuffled_partly_missing_tables(plink, tmp_path: Path) -> None:
    prefix, _ = plink
    fam = read_fam(prefix)
    rng = np.random.default_rng(3)
    iids = list(fam["iid"])
    # phenotype: 50 of the 60 samples, shuffled, some missing values, two extra samples
    pheno_ids = [*rng.permutation(iids)[:50].tolist(), "ghost1", "ghost2"]
    y = rng.normal(size=len(pheno_ids)).round(4)
    y_text = [str(v) for v in y]
    for k in (0, 5, 9):
        y_text[k] = "NA"
    pd.DataFrame({"IID": pheno_ids, "trait": y_text}).to_csv(
        tmp_path / "p.tsv", sep="\t", index=False
    )
    covar_ids = rng.permutation(iids)[:55].tolist()
    age = rng.normal(50, 5, size=len(covar_ids)).round(2)
    age_text = [str(v) for v in age]
    age_text[1] = "-9"
    pd.DataFrame({"IID": covar_ids, "age": age_text}).to_csv(
        tmp_path / "c.tsv", sep=" ", index=False
    )

    (data,) = align_phenotypes(fam, tmp_path / "p.tsv", covar_path=tmp_path / "c.tsv")

    # independent expectation: inner merges in .fam order, then drop missing rows
    order = pd.DataFrame({"iid": iids, "pos": np.arange(len(iids))})
    ph = pd.DataFrame({"iid": pheno_ids, "trait": pd.to_numeric(y_text, errors="coerce")})
    cv = pd.DataFrame({"iid": covar_ids, "age": pd.to_numeric(age_text, errors="coerce")})
    cv.loc[cv["age"] == -9, "age"] = np.nan
    merged = order.merge(ph, on="iid").merge(cv, on="iid").dropna().sort_values("pos")
    np.testing.assert_array_equal(data.sample_index, merged["pos"].to_numpy())
    np.testing.assert_array_equal(data.values, merged["trait"].to_numpy())
    np.testing.assert_array_equal(data.covariates[:, 0], merged["age"].to_numpy())
    counts = data.counts
    assert counts["used"] == len(merged)
    assert counts["absent_from_phenotype_table"] == 10
    assert counts["not_in_fam"] == 2
    assert (
        counts["used"]
        + counts["absent_from_phenotype_table"]
        + counts["missing_phenotype"]
        + counts["absent_from_covariate_table"]
        + counts["missing_covariate"]
        == N_SAMPLES
    )


@pytest.mark.parametrize(
    ("values", "expected"),
    [(["1", "2", "2", "NA"], [0, 1, 1]), (["0", "1", "1", "-9"], [0, 1, 1])],
)
def test_binary_phenotypes_coded_1_2_or_0_1(plink, tmp_path: Path, values, expected) -> None:
    prefix, _ = plink
    fam = read_fam(prefix)
    pd.DataFrame({"IID": fam["iid"][:4], "cc": values}).to_csv(
        tmp_path / "p.tsv", sep="\t", index=False
    )
    (data,) = align_phenotypes(fam, tmp_path / "p.tsv", binary=True)
    np.testing.assert_array_equal(data.values, expected)


@pytest.mark.parametrize(
    ("pheno_text", "options", "message"),
    [
        ("FID\tname\ty\nf\tid0\t1\n", {}, "no IID column"),
        ("IID\ty\nid0\t1\nid0\t2\n", {}, "more than once"),
        ("IID\ty\nid0\t1\t5\t6\nid1\t2\n", {}, "malformed"),
        ("", {}, "is empty"),
        ("IID\ty\nzz1\t1\nzz2\t2\n", {}, "no IID in phenotype file"),
        ("IID\ty\nid0\t1\nid1\t2\n", {"pheno_names": ["height"]}, "'height' is not in"),
        ("IID\ty\nid0\tabc\nid1\t2\n", {}, "not numeric"),
        # Words a fast float parse would read as 1 and 0 are refused as before.
        ("IID\ty\nid0\tTrue\nid1\t2\n", {}, "not numeric"),
        ("IID\ty\tz\nid0\t1\tfalse\nid1\t2\t1\n", {}, "not numeric"),
        ("IID\ty\nid0\t0\nid1\t2\nid2\t1\n", {"binary": True}, "2 = case and 0 means missing"),
        ("IID\ty\nid0\t0\nid1\t3\nid2\t1\n", {"binary": True}, "use model='linear' for a"),
        ("IID\ty\nid0\tNA\nid1\t-9\n", {}, "no sample has genotypes"),
    ],
)
def test_bad_tables_say_what_to_fix(
    plink, tmp_path: Path, pheno_text: str, options: dict, message: str
) -> None:
    prefix, _ = plink
    path = tmp_path / "p.tsv"
    path.write_text(pheno_text)
    with pytest.raises(InputError, match=message):
        align_phenotypes(read_fam(prefix), path, **options)


@pytest.mark.parametrize("name", ["p.tsv", "p.csv", "p.tsv.gz", "p.txt"])
@pytest.mark.parametrize("overflow", [True, False], ids=["with-1e5000", "numbers-only"])
def test_phenotype_numbers_are_the_correctly_rounded_values_of_the_text(
    plink, tmp_path: Path, name: str, overflow: bool
) -> None:
    # Without the overflowing field the table takes the numeric read; pandas 2's default
    # converter was one unit in the last place off for about half of 17-digit decimals.
    prefix, _ = plink
    fam = read_fam(prefix)
    digits = [f"{v:.17g}" for v in np.random.default_rng(3).normal(size=12) * 1e3]
    fields = [
        *digits,
        "0.1",
        "1e-320",
        "123456789.123456789012",
        "-0.0",
        ".5",
        "5.",
        "+3",
        "1e5000",
        "2.2250738585072011e-308",
        "0.30000000000000004",
        "NA",
        "-9",
        "7",
    ]
    if not overflow:
        fields.remove("1e5000")
    iids = list(fam["iid"][: len(fields)])
    sep = "," if ".csv" in name else ("\t" if ".tsv" in name else " ")
    text = (
        sep.join(["FID", "IID", "y", "c"])
        + "\n"
        + "".join(
            sep.join(["f", iid, v, str(k)]) + "\n" for k, (iid, v) in enumerate(zip(iids, fields))
        )
    )
    path = tmp_path / name
    path.write_bytes(gzip.compress(text.encode()) if name.endswith(".gz") else text.encode())
    (data,) = align_phenotypes(fam, path, pheno_names=["y"], covar_path=path, covar_names=["c"])
    # The oracle: Python's own correctly rounded parse of each field; NA, -9 and inf missing.
    expected = [float(v) for v in fields if v not in ("NA", "-9") and v != "1e5000"]
    assert data.values.tolist() == expected
    assert [np.signbit(v) for v in data.values] == [np.signbit(v) for v in expected]
    assert data.counts["missing_phenotype"] == 2 + overflow


def test_variant_subsets(plink, tmp_path: Path) -> None:
    prefix, _ = plink
    bim = read_bim(prefix)
    np.testing.assert_array_equal(select_variants(bim, chromosomes=["chr2", "X"]), range(15, 40))
    (tmp_path / "ids.txt").write_text("v3\nv20 extra\n\nv33\nunknown\n")
    np.testing.assert_array_equal(select_variants(bim, extract=tmp_path / "ids.txt"), [3, 20, 33])
    np.testing.assert_array_equal(
        select_variants(bim, chromosomes=["1,2"], extract=tmp_path / "ids.txt"), [3, 20]
    )
    with pytest.raises(InputError, match="no variant on chromosome"):
        select_variants(bim, chromosomes=["7"])


def _copy_plink(plink, tmp_path: Path, bim_lines=None) -> Path:
    """A copy of the fixture's files, with some .bim lines replaced ({line index: text})."""
    prefix, _ = plink
    out = tmp_path / "copy"
    for ext in (".bed", ".fam"):
        (tmp_path / f"copy{ext}").write_bytes(Path(str(prefix) + ext).read_bytes())
    lines = Path(str(prefix) + ".bim").read_text().splitlines()
    for i, text in (bim_lines or {}).items():
        lines[i] = text
    (tmp_path / "copy.bim").write_text("\n".join(lines) + "\n")
    return out


@pytest.mark.parametrize(
    ("line", "message"),
    [
        ("2\tv16\t0\t99999999999999999999\tA\tG", "position '99999999999999999999' is not a"),
        ("2\tv16\t0\t5185522.7\tA\tG", "position '5185522.7' is not a non-negative whole"),
        ("2\tv16\t0\t-5\tA\tG", "position '-5' is not a non-negative whole number within 64"),
        ("2\tv16\t0\t16000\tA", "line 17 has 5 fields; a PLINK .bim file has 6"),
    ],
)
def test_bim_lines_are_read_as_written_or_refused(
    plink, tmp_path: Path, line: str, message: str
) -> None:
    prefix = _copy_plink(plink, tmp_path, {16: line})
    with pytest.raises(InputError, match=message):
        read_bim(prefix)


def test_bim_positions_up_to_the_64_bit_limit_are_kept(plink, tmp_path: Path) -> None:
    prefix = _copy_plink(plink, tmp_path, {16: "2\tv16\t0\t9223372036854775807\tA\tG"})
    assert read_bim(prefix)["base_pair_location"].iloc[16] == 2**63 - 1


def test_byte_order_marks_are_not_part_of_the_first_name(plink, tmp_path: Path) -> None:
    prefix, _ = plink
    bim = read_bim(prefix)
    ids = tmp_path / "ids.txt"
    ids.write_text("\ufeff" + "\n".join(bim["variant_id"]) + "\n", encoding="utf-8")
    assert len(select_variants(bim, extract=ids)) == N_VARIANTS
    table = tmp_path / "p.tsv"
    table.write_text("\ufeffIID\ty\nid0\t1.5\n", encoding="utf-8")
    assert list(read_table(table).columns) == ["y"]


@pytest.mark.parametrize("suffix", [".tsv", ".csv"])
def test_a_repeated_column_name_is_refused(tmp_path: Path, suffix: str) -> None:
    sep = "," if suffix == ".csv" else "\t"
    path = tmp_path / f"p{suffix}"
    path.write_text(sep.join(["IID", "quant", "quant"]) + "\n" + sep.join(["a", "1", "2"]) + "\n")
    with pytest.raises(InputError, match="names column 'quant' more than once"):
        read_table(path)


@pytest.mark.parametrize("compression", ["gz", "bz2"])
def test_a_truncated_compressed_table_gives_one_line_naming_it(
    tmp_path: Path, compression: str
) -> None:
    import bz2
    import gzip

    text = "IID\ty\n" + "".join(f"id{i}\t{i * 0.5}\n" for i in range(5000))
    data = (gzip.compress if compression == "gz" else bz2.compress)(text.encode())
    path = tmp_path / f"p.tsv.{compression}"
    path.write_bytes(data[: len(data) // 2])
    with pytest.raises(InputError, match="truncated or corrupt") as caught:
        read_table(path, kind="phenotype")
    assert str(path) in str(caught.value) and "\n" not in str(caught.value)


@pytest.mark.parametrize(
    ("codes", "wanted", "expected"),
    [
        (["23", "X", "chrX"], ["X"], [0, 1, 2]),
        (["23", "X", "1"], ["23"], [0, 1]),
        (["26", "MT", "chrM", "M"], ["mt"], [0, 1, 2, 3]),
        (["24", "25", "Y", "XY"], ["Y", "chrXY"], [0, 1, 2, 3]),
        (["01", "1", "chr1"], ["1"], [0, 1, 2]),
    ],
)
def test_chromosome_aliases_select_the_same_chromosome(codes, wanted, expected) -> None:
    bim = pd.DataFrame({"chromosome": codes, "variant_id": [f"v{i}" for i in range(len(codes))]})
    np.testing.assert_array_equal(select_variants(bim, chromosomes=wanted), expected)


def test_an_absent_chromosome_lists_every_code_present(plink) -> None:
    prefix, _ = plink
    with pytest.raises(InputError, match=r"the .bim file has chromosomes 1, 2, X$"):
        select_variants(read_bim(prefix), chromosomes=["7"])


# ---------------------------------------------------------------------------------------------
# Text inputs that are not text, or have no line breaks: refused at once, naming the file.


def _text_readers() -> dict[str, tuple[str, Any]]:
    from locusscan.genotypes import read_bgen_samples, read_psam, read_pvar
    from locusscan.output import read_results

    bim = pd.DataFrame({"variant_id": ["v1", "v2"]})
    return {
        ".bim": ("t.bim", lambda path: read_bim(path.with_suffix(""))),
        ".fam": ("t.fam", lambda path: read_fam(path.with_suffix(""))),
        ".pvar": ("t.pvar", lambda path: read_pvar(path.with_suffix(""))),
        ".psam": ("t.psam", lambda path: read_psam(path.with_suffix(""))),
        ".sample": ("t.sample", lambda path: read_bgen_samples(path, sample=path)),
        "covariate": ("t.tsv", lambda path: read_table(path, kind="covariate")),
        "extract": ("t.txt", lambda path: select_variants(bim, extract=path)),
        "results": ("t.tsv", read_results),
    }


_NOT_TEXT = {
    "NUL bytes": (lambda: b"\0" * (1 << 20), "is not a text file"),
    "binary": (lambda: bytes(range(1, 256)) * 64, "is not a UTF-8 text file"),
    "gzip bomb": (lambda: gzip.compress(b"\0" * (64 << 20), 1), "is not a text file"),
}


@pytest.mark.parametrize("content", list(_NOT_TEXT))
@pytest.mark.parametrize("kind", list(_text_readers()))
def test_a_text_input_that_is_not_text_is_refused_in_one_line(tmp_path, kind, content):
    name, read = _text_readers()[kind]
    data, words = _NOT_TEXT[content]
    path = tmp_path / name
    path.write_bytes(data())
    with pytest.raises(InputError) as caught:
        read(path)
    assert str(caught.value).startswith(f"{kind} file {path} {words}")
    assert "\n" not in str(caught.value)


def _feed_fifo(path: Path, pattern: bytes, written: list[int]) -> None:
    """Write ``pattern`` to the FIFO ``path`` until its reader goes away (at most 1 GiB)."""
    deadline = time.monotonic() + 30
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:  # no reader yet
            if time.monotonic() > deadline:
                return
            time.sleep(0.005)
    os.set_blocking(fd, True)
    block = pattern * ((1 << 20) // len(pattern))
    try:
        while written[0] < 1 << 30:
            written[0] += os.write(fd, block)
    except OSError:  # the reader closed the pipe
        pass
    finally:
        os.close(fd)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize(
    ("pattern", "limit", "words"),
    [(b"A", 4 << 20, "has a field longer than"), (b"1 ", 24 << 20, "has a line longer than")],
    ids=["one endless field", "endless fields"],
)
@pytest.mark.parametrize("kind", [".pvar", ".fam", "covariate", "extract"])
def test_an_endless_line_is_refused_within_a_few_megabytes(tmp_path, kind, pattern, limit, words):
    import threading

    name, read = _text_readers()[kind]
    path = tmp_path / name
    os.mkfifo(path)
    written = [0]
    feeder = threading.Thread(target=_feed_fifo, args=(path, pattern, written), daemon=True)
    feeder.start()
    with pytest.raises(InputError, match=words):
        read(path)
    feeder.join(10)
    assert written[0] < limit


def test_a_table_of_a_hundred_thousand_columns_is_read_in_linear_time(tmp_path: Path) -> None:
    # Quadratic work on the header took minutes here (70 s at 40,000 columns).
    m = 100_000
    path = tmp_path / "wide.tsv"
    names = [f"c{j}" for j in range(m)]
    rows = [f"s{i}\t" + "\t".join(str(i + j % 7) for j in range(m)) for i in range(3)]
    path.write_text("\n".join(["IID\t" + "\t".join(names), *rows]) + "\n")
    fam = pd.DataFrame({"iid": ["s0", "s1", "s2"]})
    started = time.monotonic()
    (trait,) = align_phenotypes(
        fam, path, pheno_names=["c99999"], covar_path=path, covar_names=["c5,c12"]
    )
    assert time.monotonic() - started < 30
    np.testing.assert_array_equal(trait.values, [99999 % 7, 1 + 99999 % 7, 2 + 99999 % 7])
    np.testing.assert_array_equal(trait.covariates, [[5, 5], [6, 6], [7, 7]])
    with pytest.raises(InputError, match=r"'c100000' is not in .* and 99960 more$"):
        align_phenotypes(fam, path, pheno_names=["c100000"])
