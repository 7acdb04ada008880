"""End to end: the locusscan command line on small simulated PLINK files."""

from __future__ import annotations

import errno
import gzip
import json
import os
import shutil
import stat
import subprocess
import sys
import warnings
from functools import partial
from pathlib import Path

import locusscan
import locusscan._pool
import locusscan.pipeline
import locusscan.scanning
import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from bed_reader import open_bed
from locusscan import output
from locusscan.cli import main
from locusscan.genotypes import BedSource

SIM_ARGS = ["--samples", "400", "--variants", "300", "--chromosomes", "3", "--causal", "3"]
MODELS = {"linear": "quant", "logistic": "disease"}


@pytest.fixture(scope="module")
def data(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """Simulated files plus shuffled phenotype/covariate tables with rows left out."""
    out = tmp_path_factory.mktemp("sim")
    assert main(["simulate", "--out", str(out), *SIM_ARGS, "--effect-scale", "2.5"]) == 0
    rng = np.random.default_rng(11)
    pheno = pd.read_csv(out / "phenotypes.tsv", sep="\t", dtype=str, keep_default_na=False)
    covar = pd.read_csv(out / "covariates.tsv", sep="\t", dtype=str, keep_default_na=False)
    pheno = pheno.iloc[rng.permutation(len(pheno))[:-15]]
    covar = covar.iloc[rng.permutation(len(covar))[:-10]].drop(columns="FID")
    covar.loc[covar.index[:5], "age"] = "NA"
    pheno.to_csv(out / "shuffled_pheno.tsv", sep="\t", index=False)
    covar.to_csv(out / "shuffled_covar.csv", index=False)
    return out


@pytest.fixture(scope="module")
def runs(data: Path) -> dict[str, Path]:
    """One CLI run per model on the shuffled tables; the linear one through two workers."""
    tables = {}
    for model, pheno in MODELS.items():
        extra = ["--workers", "2", "--chunk-size", "64"] if model == "linear" else []
        args = [
            "run",
            "--bfile",
            str(data / "sim"),
            "--pheno",
            str(data / "shuffled_pheno.tsv"),
            "--pheno-name",
            pheno,
            "--covar",
            str(data / "shuffled_covar.csv"),
            "--model",
            model,
            "--out",
            str(data / "out" / "run"),
            "--plot",
            "--quiet",
            *extra,
        ]
        assert main(args) == 0
        tables[model] = data / "out" / f"run.{pheno}.{model}.tsv.gz"
    return tables


def _oracle_inputs(data: Path, pheno_name: str, shuffled: bool = True):
    """Genotypes, phenotype and covariates aligned with plain pandas merges (no locusscan.io)."""
    fam = pd.read_csv(data / "sim.fam", sep=" ", header=None, dtype=str)
    order = pd.DataFrame({"IID": fam[1], "row": np.arange(len(fam))})
    if shuffled:
        pheno = pd.read_csv(data / "shuffled_pheno.tsv", sep="\t", na_values=["NA", "-9"])
        covar = pd.read_csv(data / "shuffled_covar.csv", na_values=["NA", "-9"])
    else:
        pheno = pd.read_csv(data / "phenotypes.tsv", sep="\t", na_values=["NA", "-9"])
        covar = pd.read_csv(data / "covariates.tsv", sep="\t").drop(columns="FID")
    merged = order.merge(pheno[["IID", pheno_name]], on="IID").merge(covar, on="IID")
    merged = merged.dropna().sort_values("row")
    n_variants = len((data / "sim.bim").read_text().splitlines())
    # Counts given, so that bed-reader does not count the .fam/.bim lines itself (1.0.5, the last
    # release for Python 3.9, leaves those files open).
    with open_bed(data / "sim.bed", iid_count=len(fam), sid_count=n_variants) as bed:
        genotypes = bed.read(dtype="float64")[merged["row"].to_numpy()]
    y = merged[pheno_name].to_numpy(dtype=float)
    if pheno_name == "disease":
        y = y - 1.0  # PLINK 1/2 coding
    return genotypes, y, merged[["age", "sex", "pc1", "pc2"]].to_numpy(dtype=float)


@pytest.mark.parametrize("model", list(MODELS))
def test_table_equals_scan_on_the_same_arrays(data: Path, runs, model: str) -> None:
    table = output.read_results(runs[model])
    assert list(table.columns[:8]) == list(output.COLUMNS[:8])
    genotypes, y, covariates = _oracle_inputs(data, MODELS[model])
    with warnings.catch_warnings():
        # a few rare variants stop at the separation check; the errcode column says which
        warnings.simplefilter("ignore", locusscan.SeparationWarning)
        expected = locusscan.scan(genotypes, y, covariates, model=model)
    assert len(table) == len(expected) == 300
    for column in ("beta", "standard_error", "effect_allele_frequency", "statistic", "p_value"):
        np.testing.assert_allclose(table[column], expected[column], rtol=1e-12, atol=0)
    np.testing.assert_array_equal(table["n"], expected["n"])
    assert (table["errcode"] == expected["errcode"]).all()
    bim = pd.read_csv(data / "sim.bim", sep="\t", header=None, dtype=str)
    assert list(table["variant_id"]) == list(bim[1])
    assert list(table["effect_allele"]) == list(bim[4])  # .bim allele 1 is counted
    assert list(table["other_allele"]) == list(bim[5])
    np.testing.assert_array_equal(table["base_pair_location"], bim[3].astype(np.int64))


@pytest.mark.parametrize("model", list(MODELS))
def test_planted_variants_come_out_on_top(data: Path, runs, model: str) -> None:
    table = output.read_results(runs[model])
    causal = pd.read_csv(data / "causal.tsv", sep="\t", dtype={"variant_id": str})
    top = table.sort_values("neg_log_10_p_value", ascending=False)
    assert top["variant_id"].iloc[0] in set(causal["variant_id"])
    hits = table.set_index("variant_id").loc[causal["variant_id"]]
    assert (hits["p_value"] < 1e-4).all()  # 400 samples: all clear of the 300 null tests


def test_metadata_records_the_run(data: Path, runs) -> None:
    meta = json.loads(output.metadata_path(runs["logistic"]).read_text())
    assert meta["model"] == "logistic"
    assert meta["phenotype"] == "disease"
    assert meta["covariates"] == ["age", "sex", "pc1", "pc2"]
    assert meta["version"] == locusscan.__version__
    assert meta["command"].startswith("locusscan run --bfile")
    assert meta["started"] <= meta["finished"]
    _, y, _ = _oracle_inputs(data, "disease")
    samples = meta["samples"]
    assert samples["used"] == len(y)
    assert samples["cases"] == int(y.sum())
    assert samples["absent_from_phenotype_table"] == 15
    assert samples["in_fam"] == 400
    table = output.read_results(runs["logistic"])
    assert meta["firth"] == {"mode": "fallback", "rows": int((table["method"] == "firth").sum())}
    assert meta["errcodes"] == table["errcode"].value_counts().to_dict()


def test_plink2_preset_and_gzip_round_trip(runs, tmp_path: Path) -> None:
    table = output.read_results(runs["linear"])
    plain = output.write_results(table, tmp_path / "t.tsv")
    packed = output.write_results(table, tmp_path / "t.tsv.gz")
    with gzip.open(packed, "rb") as handle:
        assert handle.read() == plain.read_bytes()
    pd.testing.assert_frame_equal(output.read_results(packed), table)
    assert "\tNA\t" in plain.read_text() or not table.isna().any().any()
    p2 = output.write_results(table, tmp_path / "p2.tsv", fmt="plink2")
    header = p2.read_text().splitlines()[0].split("\t")
    assert header[:6] == ["#CHROM", "POS", "ID", "REF", "ALT", "A1"]
    assert {"OBS_CT", "BETA", "SE", "P", "ERRCODE"} <= set(header)
    pd.testing.assert_frame_equal(output.read_results(p2)[table.columns], table)


def _run_args(data: Path, out: Path, **change: str) -> list[str]:
    options = {
        "--bfile": str(data / "sim"),
        "--pheno": str(data / "phenotypes.tsv"),
        "--pheno-name": "quant",
        "--covar": str(data / "covariates.tsv"),
        "--model": "linear",
        "--out": str(out / "r"),
    }
    options.update({k.replace("_", "-"): v for k, v in change.items()})
    args = ["run", "--quiet"]
    for key, value in options.items():
        if value is not None:
            args += [key, *value.split()]
    return args


@pytest.mark.parametrize(
    ("change", "write", "message", "status"),
    [
        ({"--bfile": "nowhere/x"}, None, "does not exist; check the --bfile prefix", 1),
        ({"--pheno": "{tmp}/p.tsv"}, "IID\tquant\nnobody\t1\n", "no IID in phenotype file", 1),
        ({"--pheno-name": "height"}, None, "'height' is not in", 1),
        ({"--covar-name": "age bmi"}, None, "'bmi' is not in", 1),
        ({"--pheno": "{tmp}/p.tsv"}, "IID\tquant\nS00001\t1\nS00001\t2\n", "more than once", 1),
        ({"--pheno": "{tmp}/p.tsv"}, "IID\tquant\nS00001\t1\t2\n", "malformed", 1),
        ({"--model": "logistic"}, None, "use --model linear for a quantitative", 1),
        ({"--chr": "7"}, None, "no variant on chromosome", 1),
        (
            {"--pheno": "{tmp}/p.tsv"},
            "IID\tquant\nS00001\t1\nS00002\t1e308\nS00003\t2\n",
            "holds 1e+308 at sample 'S00002'",
            1,
        ),
        ({"--out": None}, None, "required", 2),
        ({"--block-size": "0"}, None, "must be at least 1", 2),
        ({"--condition": "rs1003 rs404"}, None, "conditioning variant 'rs404' is not in", 1),
        ({"--condition": "rs1003 rs1003"}, None, "'rs1003' is named more than once", 1),
        ({"--condition-list": "{tmp}/p.tsv"}, "\n", "names no variant", 1),
        ({"--interaction": "bmi"}, None, "--interaction covariate 'bmi' is not among", 1),
        ({"--robust": "hc3", "--model": "logistic"}, None, "applies to the linear model", 1),
        ({"--build": "hg17"}, None, "unknown --build 'hg17'; choose hg19 (GRCh37) or hg38", 1),
        ({"--x-coding": "1-2"}, None, "invalid choice: '1-2'", 2),
    ],
)
def test_bad_input_gives_one_line_and_an_exit_status(
    data: Path, tmp_path: Path, capsys, change, write, message, status
) -> None:
    if write is not None:
        (tmp_path / "p.tsv").write_text(write)
    change = {k: (v.format(tmp=tmp_path) if v else v) for k, v in change.items()}
    assert main(_run_args(data, tmp_path, **change)) == status
    err = capsys.readouterr().err
    assert message in err
    assert "Traceback" not in err
    assert len(err.strip().splitlines()) == 1
    assert not list(tmp_path.glob("r.*"))


def _finished_looking(folder: Path) -> list[Path]:
    return [p for p in folder.iterdir() if p.name.startswith("r.")]


def test_interrupted_scan_leaves_no_table(data: Path, tmp_path: Path, monkeypatch, capsys) -> None:
    calls = []

    def interrupting(real):
        def read(self, start, stop):
            calls.append(start)
            if len(calls) == 2:
                raise KeyboardInterrupt
            return real(self, start, stop)

        return read

    # A linear scan reads the stored codes; other reads decode.
    monkeypatch.setattr(BedSource, "read", interrupting(BedSource.read))
    monkeypatch.setattr(BedSource, "read_codes", interrupting(BedSource.read_codes))
    assert main([*_run_args(data, tmp_path), "--chunk-size", "50"]) == 130
    assert "interrupted" in capsys.readouterr().err
    # Only the hidden work folder stays, with the chunk finished before the interrupt (for
    # --resume); no table, no temporary.
    assert [p.name for p in tmp_path.iterdir()] == [".r.linear.parts"]
    assert len((tmp_path / ".r.linear.parts/scan-0/manifest.jsonl").read_text().splitlines()) == 2


def test_interrupted_write_leaves_no_table(data: Path, tmp_path: Path, monkeypatch) -> None:
    def half_write(table, stream):
        stream.write(b"chromosome\tbase_pair_location\n1\t")
        raise KeyboardInterrupt

    monkeypatch.setattr(output, "_write_tsv", half_write)
    assert main(_run_args(data, tmp_path)) == 130
    assert _finished_looking(tmp_path) == []
    # The temporary file is gone too; the scan's parts stay for --resume.
    assert [p.name for p in tmp_path.iterdir()] == [".r.linear.parts"]


@pytest.mark.parametrize("args", [["--version"], ["run", "--help"], ["demo", "--help"]])
def test_version_and_help(args: list[str], capsys) -> None:
    assert main(args) == 0
    assert "locusscan" in capsys.readouterr().out


@pytest.mark.skipif(shutil.which("plink2") is None, reason="plink2 not installed (Debian plink2)")
@pytest.mark.parametrize("model", list(MODELS))
def test_agrees_with_plink2_glm(data: Path, runs, tmp_path: Path, model: str) -> None:
    pheno = MODELS[model]
    # plink2 reads the same files: phenotypes with FID/IID, covariates with FID/IID.
    subprocess.run(
        [
            "plink2",
            "--bfile",
            str(data / "sim"),
            "--pheno",
            str(data / "phenotypes.tsv"),
            "--pheno-name",
            pheno,
            "--covar",
            str(data / "covariates.tsv"),
            "--glm",
            "hide-covar",
            "omit-ref",
            "no-firth",
            "--threads",
            "1",
            "--out",
            str(tmp_path / "pk"),
        ],
        check=True,
        capture_output=True,
    )
    (found,) = tmp_path.glob(f"pk.{pheno}.glm.*")
    theirs = pd.read_csv(found, sep="\t")
    assert main(_run_args(data, tmp_path, **{"--pheno-name": pheno, "--model": model})) == 0
    ours = output.read_results(tmp_path / f"r.{pheno}.{model}.tsv.gz")
    ok = (ours["errcode"] == ".").to_numpy() & (theirs["ERRCODE"] == ".").to_numpy()
    if model == "logistic":
        ok &= (ours["method"] == "lrt").to_numpy()  # plink2 runs with no-firth
    assert ok.sum() > 250
    assert (ours["variant_id"] == theirs["ID"]).all()
    assert (ours["effect_allele"] == theirs["A1"]).all()
    np.testing.assert_array_equal(ours["n"][ok], theirs["OBS_CT"][ok])
    if model == "linear":
        beta, se = theirs["BETA"], theirs["SE"]
        # t test of one coefficient and the F test with one numerator df give the same p
        np.testing.assert_allclose(ours["p_value"][ok], theirs["P"][ok], rtol=2e-4)
    else:
        # plink2 prints the odds ratio and the Wald p; compare the log-odds and its SE (our p
        # is a likelihood-ratio test, which plink2 does not report)
        beta, se = np.log(theirs["OR"]), theirs["LOG(OR)_SE"]
    # six significant digits of an odds ratio near 1 bound the log-odds to about 5e-6
    np.testing.assert_allclose(ours["beta"][ok], beta[ok], rtol=2e-4, atol=1e-5)
    close = np.isclose(ours["standard_error"], se, rtol=2e-4, atol=0) | ~ok
    if model == "linear":
        assert close.all()
        return
    # plink2 2.00a3.5's logistic standard error is off by up to a few percent for a handful of
    # variants; statsmodels settles those, to full precision.
    assert close.mean() > 0.95
    genotypes, y, covariates = _oracle_inputs(data, pheno, shuffled=False)
    for j in np.flatnonzero(~close):
        kept = ~np.isnan(genotypes[:, j])
        design = np.column_stack([genotypes[kept, j], np.ones(kept.sum()), covariates[kept]])
        fit = sm.Logit(y[kept], design).fit(disp=0, tol=1e-12, maxiter=100)
        assert ours["standard_error"][j] == pytest.approx(fit.bse[0], rel=1e-8)
        assert ours["beta"][j] == pytest.approx(fit.params[0], rel=1e-8, abs=1e-12)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"bfile": "nowhere/x"}, "does not exist; check the PLINK prefix"),
        ({"block_size": 0}, "block_size must be at least 1, got 0"),
        ({"workers": 0}, "workers must be at least 1, got 0"),
        ({"chunk_size": 0}, "chunk_size must be at least 1, got 0"),
        ({"model": "logistic", "pheno_names": ["quant"]}, "use model='linear' for a quantitative"),
    ],
)
def test_run_files_errors_name_the_python_arguments(
    data: Path, tmp_path: Path, change: dict, message: str
) -> None:
    arguments = {"bfile": data / "sim", "pheno": data / "phenotypes.tsv", "out": tmp_path / "r"}
    options = {k: v for k, v in change.items() if k not in arguments}
    arguments.update({k: v for k, v in change.items() if k in arguments})
    with pytest.raises(locusscan.InputError) as caught:
        locusscan.run_files(**arguments, **options)
    assert message in str(caught.value)
    assert "--" not in str(caught.value)


def test_output_files_get_the_umask_mode_and_a_folder_out_gets_plain_names(
    data: Path, tmp_path: Path
) -> None:
    old = os.umask(0o022)
    try:
        assert main(_run_args(data, tmp_path, **{"--out": f"{tmp_path}/results/"})) == 0
    finally:
        os.umask(old)
    written = sorted(p.name for p in (tmp_path / "results").iterdir())
    assert written == ["quant.linear.json", "quant.linear.tsv.gz"]
    for name in written:
        assert stat.S_IMODE((tmp_path / "results" / name).stat().st_mode) == 0o644


@pytest.mark.parametrize(
    ("out", "message"),
    [
        ("{tmp}/file.txt/res", "{tmp}/file.txt/res: {tmp}/file.txt is a file"),
        ("/proc/res", "/proc/res: cannot write results in /proc"),
    ],
)
def test_unwritable_out_is_reported_with_the_path_given(
    data: Path, tmp_path: Path, capsys, out: str, message: str
) -> None:
    (tmp_path / "file.txt").write_text("not a folder\n")
    assert main(_run_args(data, tmp_path, **{"--out": out.format(tmp=tmp_path)})) == 1
    err = capsys.readouterr().err
    assert message.format(tmp=tmp_path) in err
    assert ".tmp" not in err and len(err.strip().splitlines()) == 1


def test_a_duplicated_covariate_stops_the_run_unless_dropping_is_asked_for(
    data: Path, tmp_path: Path, capsys
) -> None:
    covar = pd.read_csv(data / "covariates.tsv", sep="\t")
    covar["age_again"] = covar["age"]
    covar.to_csv(tmp_path / "c.tsv", sep="\t", index=False)
    args = _run_args(data, tmp_path, **{"--covar": str(tmp_path / "c.tsv")})
    assert main(args) == 1
    err = capsys.readouterr().err.strip()
    assert "'age', 'age_again' are linearly dependent" in err
    assert "--drop-redundant-covariates" in err and len(err.splitlines()) == 1
    assert main([*args, "--drop-redundant-covariates"]) == 0
    meta = json.loads((tmp_path / "r.quant.linear.json").read_text())
    assert list(meta["dropped_covariates"]) == ["age_again"]


# ---------------------------------------------------------------------------------------------
# Failures: one line, a non-zero status, nothing written; refusals come before any work.


def _colliding(data: Path, tmp_path: Path, monkeypatch, names: str) -> dict[str, str]:
    pheno = pd.read_csv(data / "phenotypes.tsv", sep="\t", dtype=str)
    first, second = names.split()
    table = pd.DataFrame({"IID": pheno["IID"], first: pheno["quant"], second: pheno["quant"]})
    table.to_csv(tmp_path / "p.tsv", sep="\t", index=False)
    return {"--pheno": str(tmp_path / "p.tsv"), "--pheno-name": None}


def _existing_output(data: Path, tmp_path: Path, monkeypatch) -> dict[str, str]:
    (tmp_path / "r.quant.linear.json").write_text("{}\n")
    return {}


def _unwritable_folder(data: Path, tmp_path: Path, monkeypatch) -> dict[str, str]:
    return {"--out": "/proc/results/r"}


def _out_of_memory(data: Path, tmp_path: Path, monkeypatch) -> dict[str, str]:
    def read_chunk(source, start, stop, **options):
        raise MemoryError

    monkeypatch.setattr(locusscan._sizing, "read_chunk", read_chunk)
    return {"--chunk-size": "200"}


def _disk_full(data: Path, tmp_path: Path, monkeypatch) -> dict[str, str]:
    def write_tsv(table, stream):
        stream.write(b"chromosome\t")
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(output, "_write_tsv", write_tsv)
    return {"--plot": ""}


def _worker_dies(data: Path, tmp_path: Path, monkeypatch) -> dict[str, str]:
    def die(*args):
        os._exit(1)  # as the system's out-of-memory killer would end it

    monkeypatch.setattr(locusscan._sizing, "scan_chunk", die)  # forked workers inherit it
    return {"--workers": "2", "--chunk-size": "50"}


def _bed_unreadable(data: Path, tmp_path: Path, monkeypatch) -> dict[str, str]:
    for ext in ("bim", "fam"):
        shutil.copy(data / f"sim.{ext}", tmp_path / f"copy.{ext}")
    (tmp_path / "copy.bed").mkdir()
    return {"--bfile": str(tmp_path / "copy")}


def _pheno_binary(data: Path, tmp_path: Path, monkeypatch) -> dict[str, str]:
    (tmp_path / "p.tsv").write_bytes(bytes(range(256)) * 8)
    return {"--pheno": str(tmp_path / "p.tsv")}


def _our_own_fault(data: Path, tmp_path: Path, monkeypatch) -> dict[str, str]:
    def annotate(*args):
        raise ZeroDivisionError("division by zero")

    monkeypatch.setattr(locusscan.pipeline, "annotate", annotate)
    return {}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc, fork")
@pytest.mark.parametrize(
    ("setup", "words", "scans"),
    [
        (partial(_colliding, names="bmi bmi*"), ["'bmi' and 'bmi*'", "bmi.linear.*"], 0),
        (partial(_colliding, names="BMI bmi"), ["'BMI' and 'bmi'"], 0),
        (_existing_output, ["r.quant.linear.json exists", "--overwrite"], 0),
        (_unwritable_folder, ["/proc/results/r: cannot write results in /proc/results"], 0),
        (_out_of_memory, ["out of memory", "chunks of 200 variants", "--chunk-size="], 1),
        (_disk_full, ["r.quant.linear.tsv.gz: No space left on device"], 1),
        (_worker_dies, ["worker process died", "--workers"], 1),
        (_bed_unreadable, ["copy.bed is not a file"], 0),
        (_pheno_binary, ["p.tsv"], 0),
        (_our_own_fault, ["ZeroDivisionError: division by zero", "LOCUSSCAN_TRACEBACK"], 1),
    ],
    ids=lambda v: getattr(v, "__name__", None) or getattr(v, "keywords", {}).get("names"),
)
def test_every_failure_ends_in_one_line_and_writes_nothing(
    data: Path, tmp_path: Path, monkeypatch, capsys, setup, words, scans
) -> None:
    change = setup(data, tmp_path, monkeypatch)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    calls = []
    real_scan = locusscan.pipeline.scan
    monkeypatch.setattr(
        locusscan.pipeline, "scan", lambda *a, **k: calls.append(1) or real_scan(*a, **k)
    )
    args = _run_args(data, tmp_path, **{k: v for k, v in change.items() if v != ""})
    args += [k for k, v in change.items() if v == ""]
    assert main(args) == 1
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 1, err
    assert err.startswith("locusscan: error: ") and "Traceback" not in err, err
    for word in words:
        assert word in err, err
    assert ".tmp" not in err
    assert len(calls) == scans, "the refusal came after the scan"
    after = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    assert after == before, "a failed run changed the folder"


def test_overwrite_replaces_a_whole_set(data: Path, tmp_path: Path) -> None:
    plots = ["--plot"]
    assert main([*_run_args(data, tmp_path), *plots]) == 0
    assert main(_run_args(data, tmp_path)) == 1  # refused: the outputs exist
    assert main([*_run_args(data, tmp_path, **{"--chr": "1"}), "--overwrite"]) == 0
    info = json.loads((tmp_path / "r.quant.linear.json").read_text())
    table = tmp_path / "r.quant.linear.tsv.gz"
    assert info["table_sha256"] == output.file_sha256(table)
    assert info["chromosomes"] == ["1"] and set(output.read_results(table)["chromosome"]) == {"1"}
    # The earlier run's plots do not stay beside a table that has none.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.quant.linear.json", table.name]


def test_firth_flag_reaches_the_table_and_the_metadata(data: Path, tmp_path: Path) -> None:
    args = _run_args(
        data, tmp_path, **{"--pheno-name": "disease", "--model": "logistic", "--firth": "always"}
    )
    assert main([*args, "--format", "plink2"]) == 0
    path = tmp_path / "r.disease.logistic.tsv.gz"
    header = gzip.open(path, "rt").readline().rstrip("\n").split("\t")
    assert header[-2:] == ["ERRCODE", "METHOD"]
    table = output.read_results(path)
    assert (table.loc[table["errcode"] == ".", "method"] == "firth").all()
    meta = json.loads(output.metadata_path(path).read_text())
    assert meta["firth"] == {"mode": "always", "rows": int((table["method"] == "firth").sum())}


@pytest.mark.parametrize("screen_p", ["0.5", "1"])
def test_score_screen_flags_reach_the_table_and_the_metadata(
    data: Path, tmp_path: Path, screen_p: str
) -> None:
    change = {"--pheno-name": "disease", "--model": "logistic", "--test": "score"}
    args = _run_args(data, tmp_path, **change, **{"--screen-p": screen_p})
    assert main(args) == 0
    path = tmp_path / "r.disease.logistic.tsv.gz"
    table = output.read_results(path)
    by_score = table["method"] == "score"
    assert (table.loc[by_score, "p_value"] >= float(screen_p)).all()
    assert table.loc[by_score, "beta"].isna().all()
    meta = json.loads(output.metadata_path(path).read_text())
    assert meta["test"] == "score" and meta["screen_p"] == float(screen_p)
    assert meta["score_rows"] == int(by_score.sum())
    # The linear model has no score screen: the flag is refused before any work.
    args = _run_args(data, tmp_path, **{"--pheno-name": "quant", "--test": "score"})
    assert main(args) != 0


_WARNING_SCRIPT = """
import sys, types, warnings
import locusscan.pipeline as pipeline
from locusscan.cli import main

library = types.ModuleType("somelibrary")
exec(compile(
    "import warnings\\n"
    "def old():\\n"
    "    warnings.warn('old api', DeprecationWarning, stacklevel=1)\\n"
    "def loud():\\n"
    "    warnings.warn('library note', UserWarning, stacklevel=1)\\n",
    "somelibrary.py", "exec"), library.__dict__)
open_genotypes = pipeline.open_genotypes

def noisy_open_genotypes(*args, **kwargs):
    library.old()
    library.loud()
    return open_genotypes(*args, **kwargs)

pipeline.open_genotypes = noisy_open_genotypes
sys.exit(main(sys.argv[1:]))
"""


def test_the_cli_labels_only_its_own_warnings(data: Path, tmp_path: Path) -> None:
    script = tmp_path / "noisy.py"
    script.write_text(_WARNING_SCRIPT)
    args = _run_args(data, tmp_path, **{"--block-size": "7"})
    run = subprocess.run(
        [sys.executable, "-I", str(script), *args], capture_output=True, text=True, check=False
    )
    assert run.returncode == 0, run.stderr
    assert "old api" not in run.stderr  # a third-party deprecation keeps the default filter
    assert "somelibrary.py" in run.stderr and "UserWarning: library note" in run.stderr
    assert "locusscan: warning: library note" not in run.stderr
    assert "locusscan: warning: the last 6 variant(s) do not fill a block" in run.stderr


def test_help_shows_every_option_with_words_and_only_real_defaults(capsys) -> None:
    from locusscan.cli import build_parser

    parser = build_parser()
    commands = next(a for a in parser._actions if a.choices and "run" in a.choices).choices
    for name, sub in commands.items():
        undocumented = [a.dest for a in sub._actions if not a.help]
        assert undocumented == [], f"{name}: {undocumented}"
        assert main([name, "--help"]) == 0
        text = capsys.readouterr().out
        assert "(default: None)" not in text and "%%" not in text and "(default: False)" not in text


def test_rows_without_a_p_value_are_never_top_hits() -> None:
    table = pd.DataFrame(
        {"variant_id": ["a", "b", "c", "d"], "neg_log_10_p_value": [np.nan, 3.0, np.nan, 7.0]}
    )
    assert list(output.top_hits(table, 3)["variant_id"]) == ["d", "b"]
    assert output.top_hits(table.iloc[[0, 2]], 3).empty


@pytest.mark.skipif(shutil.which("plink2") is None, reason="plink2 not installed (Debian plink2)")
def test_firth_estimates_agree_with_plink2_glm_firth(data: Path, tmp_path: Path) -> None:
    # plink2 --glm firth fits the same penalized likelihood (it reports Wald p-values, we report
    # the penalized likelihood ratio): compare the estimates and their standard errors.
    subprocess.run(
        [
            "plink2",
            *("--bfile", str(data / "sim"), "--pheno", str(data / "phenotypes.tsv")),
            *("--pheno-name", "disease", "--covar", str(data / "covariates.tsv")),
            *("--glm", "hide-covar", "omit-ref", "firth", "--threads", "1"),
            *("--out", str(tmp_path / "pk")),
        ],
        check=True,
        capture_output=True,
    )
    theirs = pd.read_csv(tmp_path / "pk.disease.glm.firth", sep="\t")
    change = {"--pheno-name": "disease", "--model": "logistic", "--firth": "always"}
    assert main(_run_args(data, tmp_path, **change)) == 0
    ours = output.read_results(tmp_path / "r.disease.logistic.tsv.gz")
    ok = (ours["errcode"] == ".").to_numpy() & (theirs["ERRCODE"] == ".").to_numpy()
    assert ok.sum() > 250 and (ours["method"][ok] == "firth").all()
    beta, se = np.log(theirs["OR"])[ok], theirs["LOG(OR)_SE"][ok]
    # plink2 stops its Firth iterations earlier: most estimates agree to its printed digits, the
    # rarest variants to about 1e-3.
    close = np.isclose(ours["beta"][ok], beta, rtol=2e-4, atol=1e-5)
    assert close.mean() > 0.95
    np.testing.assert_allclose(ours["beta"][ok], beta, atol=1e-3)
    assert np.isclose(ours["standard_error"][ok], se, rtol=2e-4).mean() > 0.95


def test_a_ctrl_c_during_the_last_commit_exits_130_naming_the_complete_table(
    data: Path, tmp_path: Path, monkeypatch, capsys
) -> None:
    import signal

    real_swap = output.OutputSet._swap

    def swap(self):
        signal.raise_signal(signal.SIGINT)  # held until the files are in place
        real_swap(self)

    monkeypatch.setattr(output.OutputSet, "_swap", swap)
    assert main(_run_args(data, tmp_path)) == 130
    table = tmp_path / "r.quant.linear.tsv.gz"
    err = capsys.readouterr().err.strip()
    assert err == (
        f"locusscan: interrupted; the table(s) {table} were written before it, complete with "
        "their metadata; unfinished tables were not written"
    )
    info = json.loads((tmp_path / "r.quant.linear.json").read_text())
    assert info["table_sha256"] == output.file_sha256(table)


@pytest.mark.skipif(shutil.which("plink2") is None, reason="plink2 not installed (Debian plink2)")
def test_conditional_scan_agrees_with_plink2_condition_list(data: Path, tmp_path: Path) -> None:
    bim = pd.read_csv(data / "sim.bim", sep="\t", header=None, dtype=str)
    chosen = [bim[1][40], bim[1][250]]  # one of them on another chromosome than most tests
    (tmp_path / "cond.txt").write_text("\n".join(chosen) + "\n")
    subprocess.run(
        [
            "plink2",
            "--bfile",
            str(data / "sim"),
            "--pheno",
            str(data / "phenotypes.tsv"),
            "--pheno-name",
            "quant",
            "--covar",
            str(data / "covariates.tsv"),
            "--condition-list",
            str(tmp_path / "cond.txt"),
            "--glm",
            "hide-covar",
            "omit-ref",
            "--threads",
            "1",
            "--out",
            str(tmp_path / "pk"),
        ],
        check=True,
        capture_output=True,
    )
    theirs = pd.read_csv(tmp_path / "pk.quant.glm.linear", sep="\t")
    args = _run_args(data, tmp_path, **{"--condition-list": str(tmp_path / "cond.txt")})
    assert main(args) == 0
    ours = output.read_results(tmp_path / "r.quant.linear.tsv.gz")
    assert (ours["variant_id"] == theirs["ID"]).all()
    flagged = ours["variant_id"].isin(chosen).to_numpy()
    assert (ours["errcode"][flagged] == "CONDITIONED").all()
    assert theirs["BETA"][flagged].isna().all()  # plink2 leaves them untested too
    ok = ~flagged & (ours["errcode"] == ".").to_numpy() & (theirs["ERRCODE"] == ".").to_numpy()
    assert ok.sum() > 250
    np.testing.assert_array_equal(ours["n"][ok], theirs["OBS_CT"][ok])
    np.testing.assert_allclose(ours["beta"][ok], theirs["BETA"][ok], rtol=2e-4, atol=1e-6)
    np.testing.assert_allclose(ours["standard_error"][ok], theirs["SE"][ok], rtol=2e-4)
    np.testing.assert_allclose(ours["p_value"][ok], theirs["P"][ok], rtol=2e-4)
    meta = json.loads((tmp_path / "r.quant.linear.json").read_text())
    assert meta["condition"] == chosen
    # plink2's counts match ours: samples missing a conditioning call are left out of every test.
    assert meta["samples"]["missing_condition"] > 0
    assert ours["n"].max() == meta["samples"]["used"]


def test_interaction_and_robust_reach_the_table_and_the_metadata(
    data: Path, tmp_path: Path
) -> None:
    args = _run_args(
        data, tmp_path, **{"--interaction": "age", "--robust": "hc3", "--condition": "rs1003"}
    )
    assert main([*args, "--format", "plink2"]) == 0
    table = pd.read_csv(tmp_path / "r.quant.linear.tsv.gz", sep="\t")
    for name in ("BETA_INTERACTION", "SE_INTERACTION", "STAT_INTERACTION", "P_INTERACTION"):
        assert table[name].notna().sum() > 250
    assert (table["DF"] == 2).all()
    meta = json.loads((tmp_path / "r.quant.linear.json").read_text())
    assert (meta["interaction"], meta["robust"], meta["condition"]) == ("age", "hc3", ["rs1003"])
    assert meta["errcodes"]["CONDITIONED"] == 1
    # The same scan from Python: the table's numbers are the API's.
    genotypes, y, covariates = _oracle_inputs(data, "quant", shuffled=False)
    bim = pd.read_csv(data / "sim.bim", sep="\t", header=None, dtype=str)
    frame = pd.DataFrame(covariates, columns=["age", "sex", "pc1", "pc2"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", locusscan.ScanWarning)
        expected = locusscan.scan(
            genotypes,
            y,
            frame,
            interaction="age",
            robust="hc3",
            condition=["rs1003"],
            variant_ids=list(bim[1]),
        )
    np.testing.assert_allclose(table["P_INTERACTION"], expected["p_value_interaction"], rtol=1e-12)
    np.testing.assert_allclose(table["P"], expected["p_value"], rtol=1e-12)


@pytest.fixture(scope="module")
def many_traits(data: Path) -> Path:
    """Three quantitative and two case/control columns, each missing on samples of its own."""
    rng = np.random.default_rng(5)
    pheno = pd.read_csv(data / "phenotypes.tsv", sep="\t")
    n = len(pheno)
    quant = pheno["quant"].where(pheno["quant"] != -9)
    pheno["q2"] = np.round(0.5 * quant + rng.normal(size=n), 4)
    pheno["q3"] = np.round(rng.normal(size=n) ** 2, 4)  # skewed, another missingness pattern
    pheno.loc[rng.random(n) < 0.1, "q2"] = np.nan
    pheno.loc[rng.random(n) < 0.2, "q3"] = np.nan
    pheno["d2"] = np.where(rng.random(n) < 0.3, 2, 1)
    pheno.loc[rng.random(n) < 0.1, "d2"] = -9
    path = data / "many_traits.tsv"
    pheno.to_csv(path, sep="\t", index=False, na_rep="NA")
    return path


@pytest.mark.parametrize(
    ("model", "names", "extra", "budget"),
    [
        ("linear", "quant q2 q3", {}, None),
        # Windows of variants spilled to disk, two workers, chunks not aligned with the windows.
        ("linear", "quant q2 q3", {"--workers": "2", "--chunk-size": "37"}, 250),
        ("linear", "quant q2 q3", {"--interaction": "age", "--robust": "hc3"}, 400),
        ("linear", "quant q3", {"--block-size": "2", "--condition": "rs1003"}, 200),
        ("logistic", "disease d2", {}, 350),
    ],
)
def test_many_phenotypes_in_one_pass_write_the_tables_of_one_at_a_time_runs(
    data: Path,
    many_traits: Path,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    model: str,
    names: str,
    extra: dict[str, str],
    budget: int | None,
) -> None:
    import locusscan._onepass

    if budget is not None:
        monkeypatch.setattr(locusscan._onepass, "ROW_BUDGET", budget)
    reads = []
    opened = locusscan.pipeline.GenotypeFiles.source
    monkeypatch.setattr(
        locusscan.pipeline.GenotypeFiles,
        "source",
        lambda self, **kw: reads.append(kw) or opened(self, **kw),
    )
    common = {"--pheno": str(many_traits), "--model": model, **extra}
    together = _run_args(data, tmp_path / "together", **common, **{"--pheno-name": names})
    assert main(together) == 0
    variant_reads = [kw for kw in reads if len(kw["variant_index"]) > 1]
    # Each variant is read once for all phenotypes (in windows when their rows need bounding).
    assert len(variant_reads) == 1 if budget is None else len(variant_reads) > 1
    assert sum(len(kw["variant_index"]) for kw in variant_reads) == 300
    for name in names.split():
        alone = _run_args(data, tmp_path / name, **common, **{"--pheno-name": name})
        assert main(alone) == 0
        ours = tmp_path / "together" / f"r.{name}.{model}.tsv.gz"
        theirs = tmp_path / name / f"r.{name}.{model}.tsv.gz"
        assert gzip.decompress(ours.read_bytes()) == gzip.decompress(theirs.read_bytes())
        meta, meta_alone = (
            json.loads(p.with_name(f"r.{name}.{model}.json").read_text()) for p in (ours, theirs)
        )
        assert meta["phenotypes_in_pass"] == len(names.split())
        assert meta_alone["phenotypes_in_pass"] == 1
        for key in ("samples", "errcodes", "condition", "covariates", "lambda_gc", "firth"):
            assert meta.get(key) == meta_alone.get(key), key


@pytest.mark.parametrize("fmt", ["vcf", "bgen"])
def test_dosage_phenotypes_in_one_pass_write_the_bytes_of_one_at_a_time_runs(
    tmp_path: Path, fmt: str
) -> None:
    # Dosage sums depend on the order of addition; the rows a reader hands over for one
    # phenotype and those the joint pass takes out of the union must be summed alike (the info
    # column differed in its last digits).
    sim = tmp_path / "sim"
    assert main(["simulate", "--out", str(sim), "--samples", "150", "--variants", "40",
                 "--format", fmt, "--dosages", "--seed", "4"]) == 0  # fmt: skip
    rng = np.random.default_rng(8)
    pheno = pd.read_csv(sim / "phenotypes.tsv", sep="\t")
    pheno["q2"] = np.round(rng.normal(size=len(pheno)), 4)
    pheno.loc[rng.random(len(pheno)) < 0.2, "q2"] = np.nan
    pheno.to_csv(sim / "traits.tsv", sep="\t", index=False, na_rep="NA")
    genotypes = (
        ["--vcf", str(sim / "sim.vcf.gz")]
        if fmt == "vcf"
        else ["--bgen", str(sim / "sim.bgen"), "--sample", str(sim / "sim.sample")]
    )
    common = ["run", "--quiet", *genotypes, "--pheno", str(sim / "traits.tsv"),
              "--covar", str(sim / "covariates.tsv"), "--model", "linear"]  # fmt: skip
    assert main([*common, "--pheno-name", "quant", "q2", "--out", str(tmp_path / "j")]) == 0
    for name in ("quant", "q2"):
        assert main([*common, "--pheno-name", name, "--out", str(tmp_path / name)]) == 0
        together = tmp_path / f"j.{name}.linear.tsv.gz"
        alone = tmp_path / f"{name}.{name}.linear.tsv.gz"
        assert "info" in pd.read_csv(alone, sep="\t").columns
        assert gzip.decompress(together.read_bytes()) == gzip.decompress(alone.read_bytes())
