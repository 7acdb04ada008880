"""Chromosome X: pseudo-autosomal bounds, males' haploid calls, sex, against plink2 --glm."""

from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from bed_reader import open_bed
from locusscan import output
from locusscan._xchrom import XSource, haploid_x
from locusscan.cli import main
from locusscan.io import InputError

PLINK2 = shutil.which("plink2")
needs_plink2 = pytest.mark.skipif(PLINK2 is None, reason="plink2 is not installed")
COVARS = ["age", "pc1", "pc2"]


@pytest.mark.parametrize(
    ("chromosome", "position", "build", "haploid"),
    [
        ("X", 2_699_520, "hg19", False),  # last base of PAR1
        ("X", 2_699_521, "hg19", True),
        ("chrX", 2_699_521, "hg38", False),  # still PAR1 on hg38
        ("23", 154_931_043, "hg19", True),  # last base before PAR2
        ("X", 154_931_044, "GRCh37", False),
        ("X", 155_701_382, "b38", True),
        ("X", 155_701_383, "hg38", False),
        ("XY", 50_000_000, "hg38", False),  # PLINK's code for the PAR
        ("7", 50_000_000, None, False),
        ("X", 50_000_000, None, True),  # far from either build's PAR: no build needed
    ],
)
def test_pseudo_autosomal_bounds(
    chromosome: str, position: int, build: str | None, haploid: bool
) -> None:
    variants = pd.DataFrame(
        {"chromosome": [chromosome], "base_pair_location": [position], "variant_id": ["v"]}
    )
    assert haploid_x(variants, build).tolist() == [haploid]


@pytest.mark.parametrize(
    ("build", "message"),
    [(None, "may lie in a pseudo-autosomal region; give the genome build"), ("hg17", "unknown")],
)
def test_x_variants_near_a_par_need_a_known_build(build: str | None, message: str) -> None:
    variants = pd.DataFrame(
        {"chromosome": ["X"], "base_pair_location": [2_750_000], "variant_id": ["v"]}
    )
    with pytest.raises(InputError, match=message):
        haploid_x(variants, build)


def test_males_count_once_with_0_1_coding_and_unknown_sex_reads_missing() -> None:
    g = np.array([[0.0, 2.0], [2.0, 1.0], [2.0, np.nan], [1.0, 2.0]])
    sex = np.array([1, 2, 0, 1])
    for coding, males in (("0-2", [[0, 2], [1, 2]]), ("0-1", [[0, 1], [0.5, 1]])):
        read = XSource(_Array(g), sex, coding=coding).read(0, 2)
        np.testing.assert_array_equal(read[[0, 3]], males)
        np.testing.assert_array_equal(read[1], g[1])  # females as they are
        assert np.isnan(read[2]).all()


class _Array:
    def __init__(self, g: np.ndarray) -> None:
        self.g = g
        self.shape = g.shape

    def read(self, start: int, stop: int) -> np.ndarray:
        return self.g[:, start:stop]


@pytest.fixture(scope="module")
def xdata(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """Simulated files whose third chromosome is X: 10 PAR1, 10 PAR2 variants (hg19), the rest
    haploid in males; sex in the .fam (a few unknown) and in a covariate column."""
    out = tmp_path_factory.mktemp("x")
    args = ["--samples", "300", "--variants", "150", "--chromosomes", "3", "--causal", "3"]
    assert main(["simulate", "--out", str(out / "sim"), *args]) == 0
    rng = np.random.default_rng(3)
    bim = pd.read_csv(out / "sim" / "sim.bim", sep="\t", header=None, dtype=str)
    on_x = (bim[0] == "3").to_numpy()
    k = int(on_x.sum())
    positions = np.concatenate(
        [
            rng.integers(100_000, 2_600_000, 10),
            rng.integers(3_000_000, 150_000_000, k - 20),
            rng.integers(155_000_000, 155_200_000, 10),
        ]
    )
    bim.loc[on_x, 0] = "X"
    bim.loc[on_x, 3] = np.sort(positions).astype(str)
    bim.to_csv(out / "x.bim", sep="\t", header=False, index=False)
    fam = pd.read_csv(out / "sim" / "sim.fam", sep=" ", header=None, dtype=str)
    sex = rng.integers(1, 3, len(fam))
    sex[rng.choice(len(fam), 5, replace=False)] = 0
    fam[4] = sex.astype(str)
    fam.to_csv(out / "x.fam", sep=" ", header=False, index=False)
    shutil.copy(out / "sim" / "sim.bed", out / "x.bed")
    covar = pd.read_csv(out / "sim" / "covariates.tsv", sep="\t")
    covar["gender"] = np.where(sex == 1, "M", np.where(sex == 2, "F", "NA"))
    covar.to_csv(out / "covar.tsv", sep="\t", index=False)
    return out


def _plink2(xdata: Path, out: Path, *extra: str, pheno: str = "quant") -> pd.DataFrame:
    subprocess.run(
        [
            "plink2",
            "--bfile",
            str(xdata / "x"),
            "--split-par",
            "b37",
            "--pheno",
            str(xdata / "sim" / "phenotypes.tsv"),
            "--pheno-name",
            pheno,
            "--covar",
            str(xdata / "covar.tsv"),
            "--covar-name",
            *COVARS,
            "--glm",
            "hide-covar",
            "omit-ref",
            *extra,
            "--threads",
            "1",
            "--out",
            str(out / "pk"),
        ],
        check=True,
        capture_output=True,
    )
    (found,) = out.glob(f"pk.{pheno}.glm.*")
    return pd.read_csv(found, sep="\t")


def _samples(xdata: Path, name: str) -> tuple[np.ndarray, np.ndarray]:
    """Per .fam sample: whether it has the phenotype and covariates, and its sex code."""
    fam = pd.read_csv(xdata / "x.fam", sep=" ", header=None, dtype=str)
    pheno = pd.read_csv(xdata / "sim" / "phenotypes.tsv", sep="\t").set_index("IID")
    covar = pd.read_csv(xdata / "covar.tsv", sep="\t").set_index("IID")
    y = pheno[name].reindex(fam[1]).replace(-9, np.nan)
    used = y.notna().to_numpy() & covar[COVARS].reindex(fam[1]).notna().all(axis=1).to_numpy()
    return used, fam[4].astype(int).to_numpy()


def _haplotype_frequency(xdata: Path, name: str, table: pd.DataFrame, x_sex: bool) -> np.ndarray:
    """Allele 1 frequency per variant over the haplotypes of the samples each row used.

    Samples of unknown sex are left out with the sex covariate, else counted like females.
    """
    # The counts given: bed-reader 1.0.5 (Python 3.9) leaves the files it counts lines of open.
    counts = {f"{k}_count": len((xdata / f"x.{e}").read_text().splitlines()) for k, e in
              (("iid", "fam"), ("sid", "bim"))}  # fmt: skip
    with open_bed(str(xdata / "x.bed"), **counts) as bed:
        g = bed.read(dtype="float64")
    used, sex = _samples(xdata, name)
    keep = used & (sex != 0) if x_sex else used
    bim = pd.read_csv(xdata / "x.bim", sep="\t", header=None, dtype=str)
    columns = bim[1].reset_index().set_index(1)["index"].reindex(table["variant_id"]).to_numpy()
    calls = g[keep][:, columns]
    seen = ~np.isnan(calls)
    halves = np.where(sex[keep] == 1, 0.5, 1.0)[:, None]
    alleles = np.where(seen, calls, 0) * halves
    return alleles.sum(axis=0) / (2 * halves * seen).sum(axis=0)


@needs_plink2
@pytest.mark.parametrize(
    ("ours", "theirs"),
    [
        ({}, []),
        ({"--x-coding": "0-1", "--workers": "2", "--chunk-size": "7"}, ["--xchr-model", "1"]),
        ({"--no-x-sex": None, "--sex-col": "gender"}, ["no-x-sex"]),
        ({"--pheno-name": "disease", "--model": "logistic"}, ["no-firth"]),
    ],
)
def test_x_rows_agree_with_plink2_glm(
    xdata: Path, tmp_path: Path, ours: dict[str, str | None], theirs: list[str]
) -> None:
    options: dict[str, str | None] = {
        "--bfile": str(xdata / "x"),
        "--pheno": str(xdata / "sim" / "phenotypes.tsv"),
        "--pheno-name": "quant",
        "--covar": str(xdata / "covar.tsv"),
        "--covar-name": " ".join(COVARS),
        "--model": "linear",
        "--build": "hg19",
        "--out": str(tmp_path / "r"),
        **ours,
    }
    args = ["run", "--quiet"]
    for key, value in options.items():
        args += [key] + ([] if value is None else value.split())
    assert main(args) == 0
    name, model = options["--pheno-name"], options["--model"]
    table = output.read_results(tmp_path / f"r.{name}.{model}.tsv.gz")
    peer = _plink2(xdata, tmp_path, *theirs, pheno=str(name))
    assert (table["variant_id"] == peer["ID"]).all()
    ok = (peer["ERRCODE"] == ".").to_numpy() & (table["errcode"] == ".").to_numpy()
    haploid = (peer["#CHROM"] == "X").to_numpy()
    np.testing.assert_array_equal(table["n"][ok], peer["OBS_CT"][ok])
    if model == "linear":
        np.testing.assert_allclose(table["beta"][ok], peer["BETA"][ok], rtol=2e-4)
        np.testing.assert_allclose(table["standard_error"][ok], peer["SE"][ok], rtol=2e-4)
        np.testing.assert_allclose(table["p_value"][ok], peer["P"][ok], rtol=2e-4)
    else:  # plink2 prints the odds ratio and a Wald p; ours is a likelihood-ratio test
        ok &= (table["method"] == "lrt").to_numpy()
        beta = np.log(peer["OR"][ok])
        np.testing.assert_allclose(table["beta"][ok], beta, rtol=2e-4, atol=1e-5)
    assert (ok & haploid).sum() > 20 and (ok & ~haploid).sum() > 60
    # Frequencies count haplotypes on X (plink2 --glm reports half the mean dosage there).
    np.testing.assert_allclose(
        table["effect_allele_frequency"][haploid],
        _haplotype_frequency(xdata, str(name), table[haploid], "--no-x-sex" not in ours),
        rtol=1e-12,
    )
    meta = json.loads((tmp_path / f"r.{name}.{model}.json").read_text())
    x = meta["x_chromosome"]
    used, sex = _samples(xdata, str(name))
    assert (x["build"], x["haploid_variants"]) == ("hg19", haploid.sum())
    assert (x["males"], x["females"], x["unknown_sex"]) == tuple(
        int((sex[used] == code).sum()) for code in (1, 2, 0)
    )
    assert x["x_sex"] is ("--no-x-sex" not in ours)


def test_x_variants_without_any_sex_stop_the_run_in_one_line(
    xdata: Path, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    fam = pd.read_csv(xdata / "x.fam", sep=" ", header=None, dtype=str)
    fam[4] = "0"
    for ext in ("bed", "bim"):
        shutil.copy(xdata / f"x.{ext}", tmp_path / f"x.{ext}")
    fam.to_csv(tmp_path / "x.fam", sep=" ", header=False, index=False)
    args = ["run", "--bfile", str(tmp_path / "x"), "--pheno", str(xdata / "sim/phenotypes.tsv")]
    args += ["--pheno-name", "quant", "--model", "linear", "--build", "hg38"]
    assert main([*args, "--out", str(tmp_path / "r")]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and "gives none; give --sex-col" in err[0]
    assert not list(tmp_path.glob("r*"))


def test_x_phenotypes_in_one_pass_write_the_tables_of_one_at_a_time_runs(
    xdata: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    import locusscan._onepass

    monkeypatch.setattr(locusscan._onepass, "ROW_BUDGET", 120)  # windows across the X border
    rng = np.random.default_rng(8)
    pheno = pd.read_csv(xdata / "sim" / "phenotypes.tsv", sep="\t")
    pheno["q2"] = np.where(rng.random(len(pheno)) < 0.2, np.nan, rng.normal(size=len(pheno)))
    pheno.to_csv(tmp_path / "p.tsv", sep="\t", index=False, na_rep="NA")
    args = ["run", "--quiet", "--bfile", str(xdata / "x"), "--pheno", str(tmp_path / "p.tsv")]
    args += ["--covar", str(xdata / "covar.tsv"), "--covar-name", *COVARS, "--model", "linear"]
    args += ["--build", "hg19", "--x-coding", "0-1"]
    assert main([*args, "--pheno-name", "quant", "q2", "--out", str(tmp_path / "both") + "/"]) == 0
    for name in ("quant", "q2"):
        assert main([*args, "--pheno-name", name, "--out", str(tmp_path / "alone") + "/"]) == 0
        ours, theirs = (tmp_path / d / f"{name}.linear.tsv.gz" for d in ("both", "alone"))
        assert ours.read_bytes() == theirs.read_bytes()


@needs_plink2
@pytest.mark.parametrize(
    ("export", "flags"),
    [
        # Males' X calls are haploid in plink2's VCF ("1", "." for a missing call).
        (
            ["--export", "vcf", "bgz", "id-paste=iid"],
            ["--vcf", "{out}.vcf.gz", "--vcf-field", "GT"],
        ),
        (["--make-pgen"], ["--pfile", "{out}"]),  # sex from the .psam
        (
            ["--export", "bgen-1.2", "ref-last"],
            ["--bgen", "{out}.bgen", "--sample", "{out}.sample"],
        ),
    ],
)
def test_plink2_exports_give_the_x_rows_of_the_bed(
    xdata: Path, tmp_path: Path, export: list[str], flags: list[str]
) -> None:
    out = str(tmp_path / "export")
    subprocess.run(
        ["plink2", "--bfile", str(xdata / "x"), "--split-par", "b37", *export, "--out", out],
        check=True,
        capture_output=True,
    )
    args = ["run", "--quiet", "--pheno", str(xdata / "sim" / "phenotypes.tsv")]
    args += ["--pheno-name", "quant", "--covar", str(xdata / "covar.tsv"), "--covar-name", *COVARS]
    args += ["--model", "linear", "--build", "hg19"]
    if "--vcf" in flags:  # a VCF carries no sex
        args += ["--sex-col", "gender"]
    assert main([*args, "--bfile", str(xdata / "x"), "--out", str(tmp_path / "bed")]) == 0
    assert main([*args, *(f.format(out=out) for f in flags), "--out", str(tmp_path / "o")]) == 0
    bed = output.read_results(tmp_path / "bed.quant.linear.tsv.gz")
    other = output.read_results(tmp_path / "o.quant.linear.tsv.gz")
    assert (bed["variant_id"] == other["variant_id"]).all()
    assert (bed["effect_allele"] == other["effect_allele"]).all()
    np.testing.assert_array_equal(bed["n"], other["n"])
    for column in ("beta", "standard_error", "effect_allele_frequency"):
        # BGEN stores probabilities in 16 bits
        np.testing.assert_allclose(other[column], bed[column], rtol=1e-4, atol=1e-5)


def test_a_conditioning_x_variant_counts_males_as_the_tested_ones(
    xdata: Path, tmp_path: Path
) -> None:
    # With --x-coding 0-1 a male's call on a non-PAR X conditioning variant counts half, as it
    # does for the tested X variants: the rows equal a scan with that recoded dosage passed as
    # a covariate column.
    bim = pd.read_csv(xdata / "x.bim", sep="\t", header=None, dtype=str)
    fam = pd.read_csv(xdata / "x.fam", sep=" ", header=None, dtype=str)
    j = int(np.flatnonzero((bim[0] == "X").to_numpy())[15])  # past PAR1: haploid in males
    with open_bed(str(xdata / "x.bed"), iid_count=len(fam), sid_count=len(bim)) as bed:
        dosage = bed.read(index=np.s_[:, j], dtype="float64")[:, 0]  # counts A1, as ours does
    dosage[(fam[4] == "1").to_numpy()] /= 2.0
    covar = pd.read_csv(xdata / "covar.tsv", sep="\t")
    covar["cx"] = dosage
    covar.to_csv(tmp_path / "covar_cx.tsv", sep="\t", index=False, na_rep="NA")
    common = ["run", "--quiet", "--bfile", str(xdata / "x"), "--pheno",
              str(xdata / "sim" / "phenotypes.tsv"), "--pheno-name", "quant", "--model",
              "linear", "--build", "hg19", "--x-coding", "0-1"]  # fmt: skip
    conditioned = [*common, "--covar", str(xdata / "covar.tsv"), "--covar-name", *COVARS]
    assert main([*conditioned, "--condition", bim[1][j], "--out", str(tmp_path / "c")]) == 0
    as_covariate = [*common, "--covar", str(tmp_path / "covar_cx.tsv"), "--covar-name", *COVARS]
    assert main([*as_covariate, "cx", "--out", str(tmp_path / "v")]) == 0
    ours = output.read_results(tmp_path / "c.quant.linear.tsv.gz")
    theirs = output.read_results(tmp_path / "v.quant.linear.tsv.gz")
    assert ours["errcode"][j] == "CONDITIONED"
    rows = (ours["errcode"] == ".").to_numpy()
    assert rows.sum() > 100 and (theirs["errcode"][rows] == ".").all()
    np.testing.assert_array_equal(ours["n"][rows], theirs["n"][rows])
    for column in ("beta", "standard_error", "p_value"):
        np.testing.assert_allclose(ours[column][rows], theirs[column][rows], rtol=1e-9)
