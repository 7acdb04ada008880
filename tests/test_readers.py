"""BGEN, PGEN and VCF/BCF readers: the same calls as the .bed, dosages, multi-allelic records and
damaged or mismatched files."""

from __future__ import annotations

import gzip
import importlib.util
import os
import pickle
import shutil
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from locusscan.genotypes import open_genotypes, write_bgen, write_pgen, write_vcf
from locusscan.io import InputError
from locusscan.simulate import simulate_dataset

HAVE = {
    name: importlib.util.find_spec(name) is not None
    for name in ("cbgen", "pgenlib", "cyvcf2", "zstandard")
}
HAVE["locusscan"] = True  # BGEN is decoded by the package itself
LIBRARY = {"bgen": "locusscan", "pgen": "pgenlib", "vcf": "cyvcf2", "bcf": "cyvcf2"}
PLINK2 = shutil.which("plink2")
needs_plink2 = pytest.mark.skipif(PLINK2 is None, reason="plink2 is not installed")


def _param(fmt: str):
    library = LIBRARY[fmt]
    return pytest.param(
        fmt, marks=pytest.mark.skipif(not HAVE[library], reason=f"{library} is not installed")
    )


def _bcf_copy(vcf: Path, bcf: Path) -> None:
    import cyvcf2

    reader = cyvcf2.VCF(str(vcf))
    writer = cyvcf2.Writer(str(bcf), reader, mode="wb")
    for record in reader:
        writer.write_record(record)
    writer.close()
    reader.close()


def _open(fmt: str, path: Path, **options):
    """Open a simulated or exported file set as its reader expects it."""
    if fmt == "bgen":
        return open_genotypes("bgen", path, sample=Path(str(path)[: -len(".bgen")] + ".sample"))
    if fmt in ("vcf", "bcf"):
        return open_genotypes("vcf", path, vcf_field=options.get("vcf_field", "GT"))
    return open_genotypes(fmt, path)


@pytest.fixture(scope="module")
def calls(tmp_path_factory) -> dict[str, Path]:
    """One set of hard calls written by ``simulate`` as .bed, BGEN, PGEN, VCF and BCF."""
    root = tmp_path_factory.mktemp("formats")
    paths: dict[str, Path] = {}
    for fmt in ("bed", "bgen", "pgen", "vcf"):
        if fmt != "bed" and not HAVE[LIBRARY[fmt]]:
            continue
        data = simulate_dataset(
            root / fmt, n_samples=70, n_variants=45, n_chromosomes=3, seed=5, fmt=fmt
        )
        assert data.genotypes is not None
        paths[fmt] = data.genotypes
    if "vcf" in paths:
        paths["bcf"] = root / "sim.bcf"
        _bcf_copy(paths["vcf"], paths["bcf"])
    return paths


def _same_as_bed(files, bed, sample_index, variant_index) -> None:
    assert files.samples["iid"].tolist() == bed.samples["iid"].tolist()
    for column in ("chromosome", "variant_id", "base_pair_location", "allele_1", "allele_2"):
        assert files.variants[column].tolist() == bed.variants[column].tolist(), column
    ours = files.source(sample_index=sample_index, variant_index=variant_index)
    theirs = bed.source(sample_index=sample_index, variant_index=variant_index)
    m = len(variant_index)
    expected = theirs.read(0, m)
    assert np.isnan(expected).any()
    # Chunks in order, then an earlier chunk again, then a copy sent through pickle.
    got = np.hstack([ours.read(0, 7), ours.read(7, m)])
    assert np.array_equal(got, expected, equal_nan=True)
    assert np.array_equal(ours.read(2, 9), expected[:, 2:9], equal_nan=True)
    copy = pickle.loads(pickle.dumps(ours))
    assert np.array_equal(copy.read(5, m), expected[:, 5:], equal_nan=True)
    assert list(copy.variant_ids) == bed.variants["variant_id"].to_numpy()[variant_index].tolist()


@pytest.mark.parametrize("fmt", [_param(f) for f in ("bgen", "pgen", "vcf", "bcf")])
def test_simulated_calls_read_as_the_bed(calls, fmt):
    bed = open_genotypes("bed", calls["bed"])
    files = _open(fmt, calls[fmt])
    assert files.skipped_multiallelic == 0
    assert files.dosage is (fmt in ("bgen", "pgen"))
    # Samples out of file order and a gap in the variants exercise the subset paths.
    sample_index = np.array([5, 3, 4, *range(10, 60)])
    variant_index = np.array([0, 1, 2, 4, 5, *range(8, 45)])
    _same_as_bed(files, bed, sample_index, variant_index)


@needs_plink2
@pytest.mark.parametrize(
    ("fmt", "command", "target"),
    [
        pytest.param("bgen", ["--export", "bgen-1.2"], "x.bgen", marks=_param("bgen").marks),
        pytest.param(  # zstd-compressed
            "bgen", ["--export", "bgen-1.3"], "x.bgen", marks=_param("bgen").marks
        ),
        pytest.param(
            "bgen", ["--export", "bgen-1.2", "bits=16"], "x.bgen", marks=_param("bgen").marks
        ),
        pytest.param("pgen", ["--make-pgen"], "x", marks=_param("pgen").marks),
        pytest.param(
            "vcf", ["--export", "vcf", "bgz", "id-paste=iid"], "x.vcf.gz", marks=_param("vcf").marks
        ),
    ],
)
def test_plink2_exports_read_as_the_bed(calls, tmp_path, fmt, command, target):
    out = tmp_path / "x"
    subprocess.run(
        [PLINK2, "--bfile", str(calls["bed"]), *command, "--out", str(out)],
        check=True,
        capture_output=True,
    )
    bed = open_genotypes("bed", calls["bed"])
    files = _open(fmt, tmp_path / target)
    _same_as_bed(files, bed, np.arange(70), np.arange(45))


@pytest.mark.parametrize(
    ("fmt", "step"),
    [
        pytest.param("bgen", 1 / 255, marks=_param("bgen").marks),
        pytest.param("pgen", 1 / 16384, marks=_param("pgen").marks),
        pytest.param("vcf", 1e-4, marks=_param("vcf").marks),
    ],
)
def test_dosages_read_back_to_the_precision_of_the_format(tmp_path, fmt, step):
    rng = np.random.default_rng(3)
    n, m = 30, 12
    dosage = rng.uniform(0.0, 2.0, (n, m))
    dosage[:, 0] = [0.0, 1.0, 2.0] * 10  # whole numbers among the dosages stay exact
    dosage[rng.random((n, m)) < 0.1] = np.nan
    variants = pd.DataFrame(
        {
            "chromosome": ["7"] * m,
            "variant_id": [f"v{j}" for j in range(m)],
            "base_pair_location": 100 + 10 * np.arange(m),
            "allele_1": ["ACGT"[j % 4] for j in range(m)],
            "allele_2": ["GTAC"[j % 4] for j in range(m)],
        }
    )
    iids = [f"id{i}" for i in range(n)]
    path = {"bgen": tmp_path / "d.bgen", "pgen": tmp_path / "d", "vcf": tmp_path / "d.vcf.gz"}[fmt]
    {"bgen": write_bgen, "pgen": write_pgen, "vcf": write_vcf}[fmt](path, dosage, variants, iids)
    files = _open(fmt, path, vcf_field="DS")
    assert files.dosage
    assert files.variants["allele_1"].tolist() == variants["allele_1"].tolist()
    got = files.source().read(0, m)
    assert np.array_equal(np.isnan(got), np.isnan(dosage))
    assert np.nanmax(np.abs(got - dosage)) <= step / 2 + 1e-6
    whole = dosage[:, 0][~np.isnan(dosage[:, 0])]
    assert np.array_equal(got[:, 0][~np.isnan(dosage[:, 0])], whole)


MULTI_VCF = """##fileformat=VCFv4.2
##contig=<ID=2>
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=DS,Number=A,Type=Float,Description="Dosage">
#CHROM	POS	ID	REF	ALT	QUAL	FILTER	INFO	FORMAT	a	b	c	d
2	100	r1	A	G	.	.	.	GT:DS	0/0:0.1	0/1:0.9	1/1:1.8	./.:.
2	200	r2	A	G,T	.	.	.	GT:DS	0/1:1,0	0/2:0,1	1/2:1,1	0/0:0,0
2	300	.	C	T	.	.	.	GT:DS	0/1:1.2	1/1:2	0/0:0	0/1:.
"""


@pytest.mark.skipif(not HAVE["cyvcf2"], reason="cyvcf2 is not installed")
def test_multiallelic_records_are_skipped_and_counted(tmp_path):
    path = tmp_path / "m.vcf"
    path.write_text(MULTI_VCF)
    files = open_genotypes("vcf", path)
    assert files.skipped_multiallelic == 1
    assert files.n_file_variants == 3
    assert files.variants["variant_id"].tolist() == ["r1", "2:300:C:T"]
    got = files.source(sample_index=[3, 0]).read(0, 2)
    expected = np.array([[np.nan, 1.0], [0.1, 1.2]])  # "0/1:." is read from its GT
    assert np.allclose(got, expected, equal_nan=True, atol=1e-6)
    calls = open_genotypes("vcf", path, vcf_field="GT").source().read(0, 2)
    assert np.array_equal(calls, [[0, 1], [1, 2], [2, 0], [np.nan, 1]], equal_nan=True)
    if PLINK2 is None or not HAVE["pgenlib"]:
        return
    out = tmp_path / "m"
    subprocess.run(
        [PLINK2, "--vcf", str(path), "--make-pgen", "--out", str(out)],
        check=True,
        capture_output=True,
    )
    pgen = open_genotypes("pgen", out)
    assert pgen.skipped_multiallelic == 1
    assert np.array_equal(pgen.source().read(0, 2), calls, equal_nan=True)


def _truncate(path: Path, keep: float) -> None:
    size = path.stat().st_size
    os.truncate(path, int(size * keep) if keep < 1 else size - 1)


def _damage(kind: str, folder: Path, calls: dict[str, Path]) -> tuple[str, Path, dict]:
    """Copy a simulated file set into ``folder`` and damage it; return what to open."""
    if kind.startswith("bgen"):
        bgen, sample = folder / "s.bgen", folder / "s.sample"
        shutil.copy(calls["bgen"], bgen)
        shutil.copy(str(calls["bgen"])[:-5] + ".sample", sample)
        if kind == "bgen-layout1" and PLINK2 is not None:
            bed = calls["bed"]
            subprocess.run(
                [PLINK2, "--bfile", str(bed), "--export", "bgen-1.1", "--out", str(folder / "s")],
                check=True,
                capture_output=True,
            )
        elif kind == "bgen-layout1":
            pytest.skip("plink2 is not installed")
        elif kind == "bgen-half":
            _truncate(bgen, 0.6)
        elif kind == "bgen-end":
            _truncate(bgen, 1)
        elif kind == "bgen-garbled":  # the deflated data of the first block overwritten
            second = int(open_genotypes("bgen", bgen, sample=sample).records[1])
            with open(bgen, "r+b") as handle:
                handle.seek(second - 12)
                handle.write(b"\xff" * 8)
        else:  # the .sample file lost its last sample
            lines = sample.read_text().splitlines()
            sample.write_text("\n".join(lines[:-1]) + "\n")
        return "bgen", bgen, {"sample": sample}
    if kind.startswith("pgen"):
        prefix = folder / "s"
        for ext in (".pgen", ".pvar", ".psam"):
            shutil.copy(str(calls["pgen"]) + ext, str(prefix) + ext)
        if kind == "pgen-cut":
            _truncate(Path(str(prefix) + ".pgen"), 0.5)
        elif kind == "pgen-psam":
            with open(str(prefix) + ".psam", "a") as handle:
                handle.write("F9\tS9\t1\n")
        else:  # the .pvar lost its last variant
            pvar = Path(str(prefix) + ".pvar")
            pvar.write_text("\n".join(pvar.read_text().splitlines()[:-1]) + "\n")
        return "pgen", Path(str(prefix) + ".pgen"), {}
    vcf = folder / "s.vcf.gz"
    shutil.copy(calls["vcf"], vcf)
    if kind == "vcf-cut":
        _truncate(vcf, 0.7)
        return "vcf", vcf, {"vcf_field": "GT"}
    return "vcf", vcf, {}  # hard calls only, read for DS by default


@pytest.mark.parametrize(
    ("kind", "message"),
    [
        pytest.param(k, msg, marks=_param(k.split("-")[0]).marks)
        for k, msg in [
            ("bgen-half", "damaged"),
            ("bgen-end", "truncated"),
            ("bgen-garbled", "does not inflate"),
            ("bgen-sample", "do not belong together"),
            ("bgen-layout1", "layout 1"),
            ("pgen-cut", "damaged or truncated"),
            ("pgen-psam", "does not match"),
            ("pgen-pvar", "does not match"),
            ("vcf-cut", "damaged"),
            ("vcf-field", "vcf_field='GT'"),
        ]
    ],
)
def test_damaged_or_mismatched_files_give_one_line_naming_the_file(calls, tmp_path, kind, message):
    fmt, path, options = _damage(kind, tmp_path, calls)
    with pytest.raises(InputError) as caught:
        files = open_genotypes(fmt, path if fmt != "pgen" else str(path)[:-5], **options)
        files.source().read(0, len(files.variants))
    text = str(caught.value)
    assert message in text
    assert "\n" not in text
    assert str(tmp_path) in text


@pytest.mark.parametrize(
    ("table", "ext", "message"),
    [
        ("#FID\tIID\nF1\tS1\nF2\tS1\n", ".psam", "more than once"),
        ("#CHROM\tPOS\tID\tREF\nc\t1\tv\tA\n", ".pvar", "no ALT column"),
        ("#CHROM\tPOS\tID\tREF\tALT\n1\tx\tv\tA\tC\n", ".pvar", "line 2: base-pair"),
        # Positions a .bim refuses, and a line without its ALT allele.
        ("##x\n#CHROM\tPOS\tID\tREF\tALT\n1\t1234.7\tv\tA\tC\n", ".pvar", "line 3: base-pair"),
        ("1\tv\t0\t-5\tA\tC\n", ".pvar", "'-5' is not a non-negative whole number"),
        ("#CHROM\tPOS\tID\tREF\tALT\n1\t99999999999999999999\tv\tA\tC\n", ".pvar", "64 bits"),
        ("#CHROM\tPOS\tID\tREF\tALT\n1\t5\tv\tA\tC\n1\t6\tw\tA\n", ".pvar", "lacks ALT"),
    ],
)
def test_malformed_plink2_text_files(tmp_path, table, ext, message):
    from locusscan.genotypes import read_psam, read_pvar

    (tmp_path / f"p{ext}").write_text(table)
    with pytest.raises(InputError, match=message):
        (read_psam if ext == ".psam" else read_pvar)(tmp_path / "p")


def test_headerless_plink2_text_files_read_like_plink1(tmp_path):
    from locusscan.genotypes import read_psam, read_pvar

    (tmp_path / "p.psam").write_text("F1 S1 0 0 1 -9\nF2 S2 0 0 2 -9\n")
    (tmp_path / "p.pvar").write_text("3 rs9 0 1234 T C\n")
    assert read_psam(tmp_path / "p")["iid"].tolist() == ["S1", "S2"]
    pvar = read_pvar(tmp_path / "p")
    assert pvar[["allele_1", "allele_2"]].iloc[0].tolist() == ["T", "C"]
    assert int(pvar["base_pair_location"].iloc[0]) == 1234


def test_bgzf_output_is_plain_gzip_too(tmp_path):
    variants = pd.DataFrame(
        {
            "chromosome": ["1"] * 3,
            "variant_id": ["a", "b", "c"],
            "base_pair_location": [1, 2, 3],
            "allele_1": ["A"] * 3,
            "allele_2": ["C"] * 3,
        }
    )
    calls = np.array([[0, 1, 2], [2, np.nan, 0]])
    write_vcf(tmp_path / "x.vcf.gz", calls, variants, ["s1", "s2"])
    with gzip.open(tmp_path / "x.vcf.gz", "rt") as handle:
        rows = [line.rstrip("\n").split("\t") for line in handle if not line.startswith("##")]
    assert rows[1][:5] == ["1", "1", "a", "C", "A"]
    assert [r[9:] for r in rows[1:]] == [["0/0", "1/1"], ["0/1", "./."], ["1/1", "0/0"]]


# ------------------------------------------------------------------------------ the file pipeline

GENOTYPE_ARGUMENT = {"bed": "bfile", "bgen": "bgen", "pgen": "pfile", "vcf": "vcf", "bcf": "vcf"}


def _inputs(fmt: str, path: Path, *, dosages: bool = False) -> dict:
    arguments: dict = {GENOTYPE_ARGUMENT[fmt]: path}
    if fmt != "bed":
        arguments.setdefault("bfile", None)
    if fmt == "bgen":
        arguments["sample"] = Path(str(path)[: -len(".bgen")] + ".sample")
    if fmt in ("vcf", "bcf") and not dosages:
        arguments["vcf_field"] = "GT"
    return arguments


@pytest.mark.parametrize(
    ("fmt", "model", "workers"),
    [
        pytest.param("bgen", "linear", 2, marks=_param("bgen").marks),
        pytest.param("pgen", "logistic", 1, marks=_param("pgen").marks),
        pytest.param("vcf", "linear", 2, marks=_param("vcf").marks),
        pytest.param("bcf", "logistic", 1, marks=_param("bcf").marks),
    ],
)
@pytest.mark.filterwarnings("ignore::locusscan.SeparationWarning")
def test_run_files_gives_the_bed_table_bit_for_bit(calls, tmp_path, fmt, model, workers):
    from locusscan import run_files

    folder = calls["bed"].parent
    (tmp_path / "ids.txt").write_text("\n".join(f"rs{1000 + 7 * i}" for i in range(45)) + "\n")
    common = {
        "pheno": folder / "phenotypes.tsv",
        "covar": folder / "covariates.tsv",
        "model": model,
        "pheno_names": ["disease" if model == "logistic" else "quant"],
        "chromosomes": ["1", "3"],
        "chunk_size": 4,
    }
    (bed,) = run_files(calls["bed"], out=tmp_path / "bed", **common)
    (ours,) = run_files(**_inputs(fmt, calls[fmt]), out=tmp_path / fmt, workers=workers, **common)
    assert ("info" in ours.results.columns) is (fmt in ("bgen", "pgen"))
    assert "info" not in bed.results.columns
    pd.testing.assert_frame_equal(
        ours.results.drop(columns="info", errors="ignore"), bed.results, check_exact=True
    )
    assert ours.info["genotypes"]["format"] == {"bcf": "vcf"}.get(fmt, fmt)
    assert ours.info["effect_allele"] != bed.info["effect_allele"]


@pytest.fixture(scope="module")
def dosage_sets(tmp_path_factory) -> dict[str, Path]:
    root = tmp_path_factory.mktemp("dosages")
    paths: dict[str, Path] = {}
    for fmt in ("bgen", "pgen", "vcf"):
        if HAVE[LIBRARY[fmt]]:
            data = simulate_dataset(
                root / fmt, n_samples=400, n_variants=120, seed=9, fmt=fmt, dosages=True
            )
            assert data.genotypes is not None
            paths[fmt] = data.genotypes
    return paths


@needs_plink2
@pytest.mark.parametrize("fmt", [_param(f) for f in ("bgen", "pgen", "vcf")])
def test_dosage_scans_agree_with_plink2_glm(dosage_sets, tmp_path, fmt):
    from locusscan import run_files

    path = dosage_sets[fmt]
    folder = path.parent
    tables = {name: folder / f"{name}.tsv" for name in ("phenotypes", "covariates")}
    for name in tables if fmt == "vcf" else ():
        # A VCF has no family IDs: give plink2 the tables keyed by IID alone.
        table = pd.read_csv(tables[name], sep="\t", dtype=str, keep_default_na=False)
        tables[name] = tmp_path / f"{name}.tsv"
        table = table.drop(columns="FID").rename(columns={"IID": "#IID"})
        table.to_csv(tables[name], sep="\t", index=False)
    flag = {
        "bgen": ["--bgen", str(path), "ref-last", "--sample", str(path)[:-5] + ".sample"],
        "pgen": ["--pfile", str(path)],
        "vcf": ["--vcf", str(path), "dosage=DS"],
    }[fmt]
    subprocess.run(
        [PLINK2, *flag, "--pheno", str(tables["phenotypes"]), "--pheno-name", "quant",
         "--covar", str(tables["covariates"]), "--glm", "hide-covar", "omit-ref",
         "--threads", "1", "--out", str(tmp_path / "pk")],
        check=True,
        capture_output=True,
    )  # fmt: skip
    (found,) = tmp_path.glob("pk.quant.glm.*")
    theirs = pd.read_csv(found, sep="\t")
    (run,) = run_files(
        **_inputs(fmt, path, dosages=True),
        pheno=folder / "phenotypes.tsv",
        covar=folder / "covariates.tsv",
        pheno_names=["quant"],
        out=tmp_path / "ours",
    )
    ours = run.results
    assert (ours["variant_id"] == theirs["ID"]).all()
    assert (ours["effect_allele"] == theirs["A1"]).all()
    np.testing.assert_array_equal(ours["n"], theirs["OBS_CT"])
    # plink2 keeps dosages in steps of 1/16384: a BGEN's or VCF's dosages move by up to half a
    # step on the way in, which shows in the fifth or sixth digit of BETA and SE.
    rtol = 2e-4 if fmt == "pgen" else 1e-3
    np.testing.assert_allclose(ours["beta"], theirs["BETA"], rtol=rtol, atol=1e-5)
    np.testing.assert_allclose(ours["standard_error"], theirs["SE"], rtol=rtol)


@pytest.mark.skipif(not HAVE["pgenlib"], reason="pgenlib is not installed")
@pytest.mark.filterwarnings("ignore::locusscan.SeparationWarning")
def test_info_is_the_mach_r2_of_the_dosages_used(dosage_sets, tmp_path):
    from locusscan import run_files

    path = dosage_sets["pgen"]
    folder = path.parent
    (run,) = run_files(
        None,
        folder / "phenotypes.tsv",
        tmp_path / "r",
        pfile=path,
        pheno_names=["disease"],
        model="logistic",
        chunk_size=7,
    )
    files = open_genotypes("pgen", path)
    pheno = pd.read_csv(folder / "phenotypes.tsv", sep="\t", na_values=["-9", "NA"])
    used = np.flatnonzero(pheno["disease"].notna().to_numpy())
    dosage = files.source(sample_index=used).read(0, len(files.variants))
    for j in range(dosage.shape[1]):
        d = dosage[:, j][~np.isnan(dosage[:, j])]
        p = d.mean() / 2
        assert run.results["info"][j] == pytest.approx(d.var() / (2 * p * (1 - p)), rel=1e-12)
    # The simulated imputation quality r gives a MACH R² near r², between 0.09 and 1.
    assert 0.05 < run.results["info"].min() and run.results["info"].max() < 1.2


@pytest.mark.parametrize(
    ("argv", "status", "message"),
    [
        (["--bfile", "x", "--vcf", "y.vcf"], 2, "not allowed with argument"),
        (["--vcf", "{vcf}"], 1, "--vcf-field GT"),
        (["--bfile", "{bed}", "--sample", "s.sample"], 1, "--sample FILE"),
        (["--pfile", "nowhere/p"], 1, "check the PLINK 2 prefix (--pfile)"),
    ],
)
def test_command_line_genotype_inputs(calls, tmp_path, capsys, argv, status, message):
    from locusscan.cli import main

    folder = calls["bed"].parent
    if "{vcf}" in argv and "vcf" not in calls:
        pytest.skip("cyvcf2 is not installed")
    argv = [a.format(vcf=calls.get("vcf"), bed=calls["bed"]) for a in argv]
    common = ["--pheno", str(folder / "phenotypes.tsv"), "--model", "linear"]
    assert main(["run", *argv, *common, "--out", str(tmp_path / "r")]) == status
    err = capsys.readouterr().err
    assert message in err
    assert len(err.strip().splitlines()) == 1


@pytest.mark.skipif(not HAVE["cyvcf2"], reason="cyvcf2 is not installed")
def test_vcf_source_copies_go_on_from_the_last_read(calls, monkeypatch, tmp_path):
    """Dask sends a copy of the source with each task: consecutive copies parse a file that
    cyvcf2 reads (gzip that is not bgzip) once."""
    from locusscan.genotypes import vcf as vcf_module

    opened = []
    real = vcf_module._VcfCursor.__init__

    def counting(self, vcf):
        opened.append(vcf)
        real(self, vcf)

    monkeypatch.setattr(vcf_module._VcfCursor, "__init__", counting)
    path = tmp_path / "g.vcf.gz"
    with gzip.open(calls["vcf"]) as bgzipped, gzip.open(path, "wb") as plain:
        plain.write(bgzipped.read())
    source = open_genotypes("vcf", path, vcf_field="GT").source(sample_index=[4, 2, 9])
    parts = [pickle.loads(pickle.dumps(source)).read(a, min(a + 6, 45)) for a in range(0, 45, 6)]
    assert len(opened) == 1
    expected = open_genotypes("bed", calls["bed"]).source(sample_index=[4, 2, 9]).read(0, 45)
    assert np.array_equal(np.hstack(parts), expected, equal_nan=True)
    source.read(0, 3)  # going back reopens the file
    assert len(opened) == 2


# Records a read through the index must find again: two at one position, a multi-allelic one
# (left out) between them, a deletion that overlaps the next record, a singleton, and a second
# chromosome.
INDEXED_VCF = """##fileformat=VCFv4.2
##contig=<ID=1>
##contig=<ID=2>
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=DS,Number=A,Type=Float,Description="Dosage">
#CHROM	POS	ID	REF	ALT	QUAL	FILTER	INFO	FORMAT	a	b	c
1	100	r1	A	G	.	.	.	GT:DS	0/1:0.9	0/0	1/1
1	200	r2	A	G	.	.	.	GT:DS	0/0	0/1:1.25	./.
1	200	m1	A	G,T	.	.	.	GT	0/2	0/1	0/0
1	200	r3	A	C	.	.	.	GT:DS	1/1	0/0	0/1
1	250	r4	ACGTACGT	A	.	.	.	GT:DS	0/0	0/0	0/1:0.5
1	252	r5	G	T	.	.	.	GT	0/0	0/1	0/0
2	10	r6	C	T	.	.	.	GT:DS	0/0:0.1	1/1	0/0
2	10	r7	C	G	.	.	.	GT	0/1	0/1	./.
"""
INDEXED_EXPECTED = np.array(
    [
        [0.9, 0.0, 2.0],
        [0.0, 1.25, np.nan],
        [2.0, 0.0, 1.0],
        [0.0, 0.0, 0.5],
        [0.0, 1.0, 0.0],
        [0.1, 2.0, 0.0],
        [1.0, 1.0, np.nan],
    ]
).T


@pytest.mark.skipif(not HAVE["cyvcf2"], reason="cyvcf2 is not installed")
@pytest.mark.skipif(shutil.which("bcftools") is None, reason="bcftools is not installed")
@pytest.mark.parametrize("output", ["z", "b"])
def test_vcf_read_through_its_index_finds_every_record(tmp_path, output):
    text = tmp_path / "t.vcf"
    text.write_text(INDEXED_VCF)
    path = tmp_path / ("t.vcf.gz" if output == "z" else "t.bcf")
    subprocess.run(["bcftools", "view", f"-O{output}", "-o", str(path), str(text)], check=True)
    subprocess.run(["bcftools", "index", str(path)], check=True)
    files = open_genotypes("vcf", path)
    assert files.skipped_multiallelic == 1
    source = files.source()
    assert source._indexed()
    # Every range, read by fresh copies (as tasks read them) and by one source out of order.
    for start in range(7):
        for stop in range(start + 1, 8):
            copy = pickle.loads(pickle.dumps(source))
            got = copy.read(start, stop)
            np.testing.assert_allclose(got, INDEXED_EXPECTED[:, start:stop], atol=1e-7)
    for start, stop in [(5, 7), (1, 4), (2, 6), (0, 7)]:
        got = source.read(start, stop)
        np.testing.assert_allclose(got, INDEXED_EXPECTED[:, start:stop], atol=1e-7)
    assert "read_from_start" not in source.take_read_notes()
    subset = files.source(sample_index=[2, 0], variant_index=[2, 3, 6])
    np.testing.assert_allclose(subset.read(1, 3), INDEXED_EXPECTED[[2, 0]][:, [3, 6]], atol=1e-7)
    # Without the index too, each read seeks to its own records (found when the file is opened).
    for index in tmp_path.glob("t.*.csi"):
        index.unlink()
    plain = open_genotypes("vcf", path).source()
    np.testing.assert_allclose(plain.read(3, 7), INDEXED_EXPECTED[:, 3:7], atol=1e-7)
    assert "read_from_start" not in plain.take_read_notes()


# -------------------------------------------------------------- VCF dosages as PLINK 2 reads them

# Per sample: DS when given, else the GT call; a missing GT without DS is missing. Haploid calls
# (chromosome X males) count 0 or 2 copies and a haploid DS is doubled: the diploid scale of the
# other formats and of PLINK 2.
SPARSE_DS_VCF = """##fileformat=VCFv4.2
##contig=<ID=1>
##contig=<ID=X>
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=DS,Number=A,Type=Float,Description="Dosage">
#CHROM	POS	ID	REF	ALT	QUAL	FILTER	INFO	FORMAT	a	b	c	d	e
1	100	r1	A	G	.	.	.	GT:DS	0/1	1/1:.	0/0:0.25	./.:1.5	./.
1	200	r2	A	G	.	.	.	GT	0/1	1/1	0/0	./.	1|0
1	500	r5	A	G	.	.	.	DS	0.5	.	1.25	2	0
X	300	r3	A	G	.	.	.	GT:DS	1	0	0/1:0.5	1:0.75	.
X	400	r4	A	G	.	.	.	GT	1	0	0/1	1	.
"""
SPARSE_DS_EXPECTED = np.array(
    [
        [1.0, 1.0, 0.5, 2.0, 2.0],
        [2.0, 2.0, np.nan, 0.0, 0.0],
        [0.25, 0.0, 1.25, 0.5, 1.0],
        [1.5, np.nan, 2.0, 1.5, 2.0],
        [np.nan, 1.0, 0.0, np.nan, np.nan],
    ]
)


@pytest.mark.skipif(not HAVE["cyvcf2"], reason="cyvcf2 is not installed")
def test_vcf_samples_without_ds_use_their_gt_call(tmp_path):
    path = tmp_path / "s.vcf"
    path.write_text(SPARSE_DS_VCF)
    source = open_genotypes("vcf", path).source()
    got = source.read(0, 5)
    np.testing.assert_allclose(got, SPARSE_DS_EXPECTED, atol=1e-7)
    # a: r1, r2; b: r1, r2; c: r1 (from DS), r2, r4; d: r4; e: r2; and a, b of r3 and r4.
    assert source.take_read_notes() == {"values_from_gt": 12}
    assert source.take_read_notes() == {}
    hard = open_genotypes("vcf", path, vcf_field="GT").source().read(0, 5)
    expected_hard = np.array(
        [
            [1, 1, np.nan, 2, 2],
            [2, 2, np.nan, 0, 0],
            [0, 0, np.nan, 1, 1],
            [np.nan, np.nan, np.nan, 2, 2],
            [np.nan, 1, np.nan, np.nan, np.nan],
        ]
    )
    np.testing.assert_array_equal(hard, expected_hard)
    if PLINK2 is None or not HAVE["pgenlib"]:
        return
    # PLINK 2's own reading of the same file, through --pfile: the same values on the same scale
    # (within its 1/16384 dosage storage).
    subprocess.run(
        [PLINK2, "--vcf", str(path), "dosage=DS", "--make-pgen", "--out", str(tmp_path / "p")],
        check=True,
        capture_output=True,
    )
    theirs = open_genotypes("pgen", tmp_path / "p").source().read(0, 5)
    np.testing.assert_allclose(theirs, got, atol=1 / 16384)


@pytest.mark.skipif(not HAVE["cyvcf2"], reason="cyvcf2 is not installed")
def test_vcf_ids_that_are_not_utf8_are_refused(tmp_path):
    path = tmp_path / "b.vcf"
    text = SPARSE_DS_VCF.replace("\tr2\t", "\tr\udcff2\t")
    path.write_bytes(text.encode("utf-8", "surrogateescape"))
    with pytest.raises(InputError, match=r"line 8: the CHROM, ID, REF or ALT .*not UTF-8"):
        open_genotypes("vcf", path)


@needs_plink2
@pytest.mark.parametrize("fmt", [_param("vcf")])
def test_plink2_vcf_export_with_ds_where_needed(dosage_sets, tmp_path, fmt):
    """``plink2 --export vcf vcf-dosage=DS`` writes DS only where the dosage is not the call."""
    from locusscan import run_files

    if not HAVE["pgenlib"]:
        pytest.skip("pgenlib is not installed")
    # Imputed-like data where most dosages are whole calls, as in real files.
    simulated = open_genotypes("pgen", dosage_sets["pgen"])
    dosage = simulated.source().read(0, len(simulated.variants))
    rng = np.random.default_rng(11)
    whole = rng.random(dosage.shape) < 0.8
    dosage[whole] = np.round(dosage[whole])
    prefix = tmp_path / "d"
    write_pgen(prefix, dosage, simulated.variants, simulated.samples["iid"].tolist())
    subprocess.run(
        [PLINK2, "--pfile", str(prefix), "--export", "vcf", "bgz", "vcf-dosage=DS",
         "id-paste=iid", "--out", str(tmp_path / "x")],
        check=True,
        capture_output=True,
    )  # fmt: skip
    vcf = tmp_path / "x.vcf.gz"
    with gzip.open(vcf, "rt") as handle:
        fields = [f for line in handle if line[0] != "#" for f in line.split("\t")[9:]]
    # The file is in the form that caught us out: most samples have a GT call and no DS.
    assert sum(":" not in f for f in fields) > len(fields) // 2
    pgen = open_genotypes("pgen", prefix)
    files = open_genotypes("vcf", vcf)
    assert files.variants["variant_id"].tolist() == pgen.variants["variant_id"].tolist()
    expected = pgen.source().read(0, len(pgen.variants))
    got = files.source().read(0, len(files.variants))
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    np.testing.assert_allclose(got, expected, atol=5e-4)  # DS is written with 3 decimals
    folder = dosage_sets["pgen"].parent
    runs = run_files(
        None,
        folder / "phenotypes.tsv",
        tmp_path / "r",
        vcf=vcf,
        covar=folder / "covariates.tsv",
        pheno_names=["quant", "disease"],
        workers=2,
        chunk_size=16,
    )
    from_gt = runs[0].info["genotypes"]["values_from_gt"]
    assert 0 < from_gt < np.count_nonzero(~np.isnan(expected))
    # One pass reads the union of the phenotypes' samples: the count is over those, and says so.
    used = [run.info["samples"]["used"] for run in runs]
    for run in runs:
        assert run.info["genotypes"]["values_from_gt"] == from_gt
        assert max(used) <= run.info["genotypes"]["values_from_gt_samples"] <= sum(used)


# ------------------------------------------------------------------------ BGEN decoded here


def _pack_bits(values: list[int], bits: int) -> bytes:
    total = 0
    for k, v in enumerate(values):
        total |= int(v) << (k * bits)
    return total.to_bytes((len(values) * bits + 7) // 8, "little")


def _bgen_text(text: str, width: str = "<H") -> bytes:
    raw = text.encode()
    return struct.pack(width, len(raw)) + raw


def _write_test_bgen(path: Path, variants: list[dict], n: int, *, compression: int = 1) -> None:
    """A BGEN 1.2 file written from the format's description, one dict of values per variant.

    Each variant gives ``ploidy`` (per sample, 1 or 2), ``missing`` (per sample), ``phased`` and
    ``bits``, and ``values`` (per sample, the ``ploidy`` stored integers)."""
    samples = b"".join(_bgen_text(f"s{i}") for i in range(n))
    sample_block = struct.pack("<II", 8 + len(samples), n) + samples
    flags = compression | (2 << 2) | (1 << 31)
    header = struct.pack("<III4sI", 20, len(variants), n, b"bgen", flags)
    body = b""
    for j, v in enumerate(variants):
        body += _bgen_text(f"snp{j}") + _bgen_text(f"rs{j}" if j % 3 else "") + _bgen_text("1")
        body += struct.pack("<IH", 1000 + j, 2) + _bgen_text("A", "<I") + _bgen_text("G", "<I")
        status = bytes(int(p) | (0x80 if m else 0) for p, m in zip(v["ploidy"], v["missing"]))
        packed = _pack_bits([x for sample in v["values"] for x in sample], v["bits"])
        block = struct.pack("<IHBB", n, 2, min(v["ploidy"]), max(v["ploidy"])) + status
        block += bytes([int(v["phased"]), v["bits"]]) + packed
        if compression == 0:
            body += struct.pack("<I", len(block)) + block
        else:
            import zstandard

            packed_block = zlib.compress(block) if compression == 1 else zstandard.compress(block)
            body += struct.pack("<II", len(packed_block) + 4, len(block)) + packed_block
    path.write_bytes(struct.pack("<I", 20 + len(sample_block)) + header + sample_block + body)


def _random_variant(rng, n: int, bits: int, phased: bool, haploid_share: float) -> dict:
    scale = (1 << bits) - 1
    ploidy = np.where(rng.random(n) < haploid_share, 1, 2)
    missing = rng.random(n) < 0.1
    values = []
    for z in ploidy:
        if phased or z == 1:
            values.append([int(x) for x in rng.integers(0, scale, z, endpoint=True)])
        else:
            first = int(rng.integers(0, scale, endpoint=True))
            values.append([first, int(rng.integers(0, scale - first, endpoint=True))])
    return {"ploidy": ploidy, "missing": missing, "phased": phased, "bits": bits, "values": values}


def _expected_dosage(variant: dict) -> np.ndarray:
    """First-allele counts from the stored values, haploid ones doubled (as PLINK 2)."""
    scale = (1 << variant["bits"]) - 1
    out = []
    for z, missing, v in zip(variant["ploidy"], variant["missing"], variant["values"]):
        if missing:
            out.append(np.nan)
        elif z == 1:
            out.append(2 * v[0] / scale)
        elif variant["phased"]:
            out.append((v[0] + v[1]) / scale)
        else:
            out.append((2 * v[0] + v[1]) / scale)
    return np.array(out)


def _cbgen_dosage(path: Path) -> np.ndarray:
    """The same dosages from cbgen's probability arrays (an independent reader)."""
    import cbgen

    columns = []
    meta = path.with_suffix(".metafile")
    with cbgen.bgen_file(str(path)) as bgen:
        bgen.create_metafile(str(meta), verbose=False)
        with cbgen.bgen_metafile(str(meta)) as mf:
            parts = [mf.read_partition(i).variants.offset for i in range(mf.npartitions)]
        for offset in np.concatenate(parts):
            g = bgen.read_genotype(int(offset))
            p = np.asarray(g.probability, dtype=np.float64)
            ploidy = np.asarray(g.ploidy)
            if g.phased:
                d = np.where(ploidy == 1, 2 * p[:, 0], p[:, 0] + p[:, 2])
            else:
                d = np.where(ploidy == 1, 2 * p[:, 0], 2 * p[:, 0] + p[:, 1])
            columns.append(np.where(np.asarray(g.missing), np.nan, d))
    return np.column_stack(columns)


@pytest.mark.parametrize(
    ("bits", "phased", "haploid_share", "compression"),
    [
        (1, False, 0.0, 1),
        (3, True, 0.3, 1),
        (8, False, 0.0, 1),
        (8, True, 0.0, 2),
        (8, False, 0.4, 0),
        (12, False, 0.5, 2),
        (16, False, 0.0, 0),
        (16, True, 0.2, 1),
        (23, False, 0.2, 1),
        (32, True, 0.5, 1),
        (32, False, 0.1, 2),
    ],
)
def test_bgen_dosages_at_every_bit_depth_phase_and_ploidy(
    tmp_path, bits, phased, haploid_share, compression
):
    rng = np.random.default_rng(bits * 7 + phased)
    n = 37
    variants = [_random_variant(rng, n, bits, phased, haploid_share) for _ in range(6)]
    path = tmp_path / "t.bgen"
    _write_test_bgen(path, variants, n, compression=compression)
    files = open_genotypes("bgen", path)
    assert files.samples["iid"].tolist() == [f"s{i}" for i in range(n)]
    assert files.variants["variant_id"].tolist() == [
        f"rs{j}" if j % 3 else f"snp{j}" for j in range(6)
    ]
    expected = np.column_stack([_expected_dosage(v) for v in variants])
    got = files.source().read(0, 6)
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)
    order = np.array([30, 2, 2, 17, 0])  # a subset out of order, one sample twice
    np.testing.assert_allclose(files.source(sample_index=order).read(1, 5), expected[order, 1:5])
    if HAVE["cbgen"] and compression == 1:
        np.testing.assert_allclose(_cbgen_dosage(path), expected, atol=1e-6)


def test_bgen_inflates_with_the_standard_zlib_when_isal_is_absent(tmp_path, monkeypatch):
    rng = np.random.default_rng(5)
    variants = [_random_variant(rng, 50, 8, False, 0.0) for _ in range(3)]
    path = tmp_path / "t.bgen"
    _write_test_bgen(path, variants, 50, compression=1)
    expected = np.column_stack([_expected_dosage(v) for v in variants])
    monkeypatch.setitem(sys.modules, "isal", None)  # makes `import isal` fail
    np.testing.assert_array_equal(open_genotypes("bgen", path).source().read(0, 3), expected)


def test_bgen_is_read_in_this_process_without_temporary_files(calls, tmp_path, monkeypatch):
    """No child interpreter (which would import a numpy.py from the working folder) and no
    temporary folder (which a killed run would leave behind)."""
    import subprocess as sp
    import tempfile

    def refuse(*args, **kwargs):
        raise AssertionError("no child process or temporary folder expected")

    for name in ("run", "Popen", "check_output"):
        monkeypatch.setattr(sp, name, refuse)
    monkeypatch.setattr(tempfile, "mkdtemp", refuse)
    (tmp_path / "numpy.py").write_text("raise SystemExit('imported from the working folder')\n")
    monkeypatch.chdir(tmp_path)
    files = _open("bgen", calls["bgen"])
    bed = open_genotypes("bed", calls["bed"])
    np.testing.assert_array_equal(
        files.source().read(0, 45), bed.source().read(0, 45), strict=False
    )


@needs_plink2
def test_bgen_haploid_males_as_plink2_reads_them(tmp_path):
    """Chromosome X males: PLINK 2 writes them haploid into a BGEN, and reads them as 0/2 from it
    and from its own PGEN; so do we."""
    if not HAVE["pgenlib"]:
        pytest.skip("pgenlib is not installed")
    rng = np.random.default_rng(4)
    n, m = 40, 8
    sex = np.tile([1, 2], n // 2)
    calls = rng.binomial(2, 0.4, (n, m)).astype(float)
    calls[sex == 1] = 2 * rng.binomial(1, 0.4, (int((sex == 1).sum()), m))
    calls[rng.random((n, m)) < 0.05] = np.nan
    variants = pd.DataFrame(
        {
            "chromosome": ["X"] * m,
            "variant_id": [f"x{j}" for j in range(m)],
            "base_pair_location": 3_000_000 + 100 * np.arange(m),
            "allele_1": ["A"] * m,
            "allele_2": ["G"] * m,
        }
    )
    write_pgen(tmp_path / "d", calls, variants, [f"i{i}" for i in range(n)])
    psam = tmp_path / "d.psam"
    lines = psam.read_text().splitlines()
    header = lines[0].split("\t")
    rows = [line.split("\t") for line in lines[1:]]
    sex_column = header.index("SEX") if "SEX" in header else None
    if sex_column is None:
        header.append("SEX")
        rows = [[*r, str(s)] for r, s in zip(rows, sex)]
    else:
        rows = [[*r[:sex_column], str(s), *r[sex_column + 1 :]] for r, s in zip(rows, sex)]
    psam.write_text("\n".join("\t".join(r) for r in [header, *rows]) + "\n")
    for args, name in ((["--export", "bgen-1.2"], "b"), (["--make-pgen"], "p")):
        subprocess.run(
            [PLINK2, "--pfile", str(tmp_path / "d"), *args, "--out", str(tmp_path / name)],
            check=True,
            capture_output=True,
        )
    ours = open_genotypes("bgen", tmp_path / "b.bgen", sample=tmp_path / "b.sample")
    pgen = open_genotypes("pgen", tmp_path / "p")
    got = ours.source().read(0, m)
    theirs = pgen.source().read(0, m)
    assert np.array_equal(np.isnan(got), np.isnan(theirs))
    np.testing.assert_allclose(got, theirs, atol=1e-6)
    assert set(np.unique(got[sex == 1][~np.isnan(got[sex == 1])])) <= {0.0, 2.0}


@pytest.mark.parametrize(
    ("fmt", "named"),
    [
        ("bed", ".fam file"),
        pytest.param("bgen", ".sample file", marks=_param("bgen").marks),
        pytest.param("pgen", ".psam file", marks=_param("pgen").marks),
        pytest.param("vcf", "VCF file", marks=_param("vcf").marks),
    ],
)
def test_sample_id_mismatch_names_the_file_the_ids_came_from(calls, tmp_path, fmt, named):
    from locusscan import run_files

    pheno = tmp_path / "p.tsv"
    pheno.write_text("IID\tquant\n" + "".join(f"nobody{i}\t{i}\n" for i in range(5)))
    with pytest.raises(InputError, match=f"matches {named} "):
        run_files(**_inputs(fmt, calls[fmt]), pheno=pheno, out=tmp_path / "r", model="linear")
