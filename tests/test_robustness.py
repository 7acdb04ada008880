"""locusscan on damaged or degenerate inputs: a clear error or an errcode row, never a crash, a
traceback or a silently wrong table; a run killed mid-scan leaves no finished-looking output.

Every run is the command line in a child process, so a crash fails one test.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

N_SAMPLES = 40
N_VARIANTS = 5
BED_MAGIC = bytes([0x6C, 0x1B, 0x01])
# PLINK 1 codes of 2 bits: allele-1 count 2, missing, 1, 0.
CODE = {2.0: 0b00, 1.0: 0b10, 0.0: 0b11}
MISSING_CODE = 0b01


def _bed_bytes(dosages: np.ndarray) -> bytes:
    """samples x variants allele-1 counts (NaN missing) in variant-major .bed layout."""
    n, m = dosages.shape
    per_variant = (n + 3) // 4
    out = bytearray(BED_MAGIC)
    for j in range(m):
        packed = bytearray(per_variant)
        for i in range(n):
            value = dosages[i, j]
            code = MISSING_CODE if np.isnan(value) else CODE[float(value)]
            packed[i // 4] |= code << (2 * (i % 4))
        out += packed
    return bytes(out)


def _write_set(folder: Path, dosages: np.ndarray, ids: list[str] | None = None) -> str:
    n, m = dosages.shape
    prefix = folder / "g"
    ids = ids or [f"rs{j}" for j in range(m)]
    Path(f"{prefix}.fam").write_text("".join(f"F{i} S{i} 0 0 1 -9\n" for i in range(n)))
    Path(f"{prefix}.bim").write_text(
        "".join(f"1\t{v}\t0\t{1000 + j}\tA\tG\n" for j, v in enumerate(ids))
    )
    Path(f"{prefix}.bed").write_bytes(_bed_bytes(dosages))
    return str(prefix)


def _write_pheno(folder: Path, quant: np.ndarray, disease: np.ndarray) -> str:
    path = folder / "pheno.tsv"
    lines = ["FID\tIID\tquant\tdisease"]
    lines += [f"F{i}\tS{i}\t{q:.6g}\t{d:g}" for i, (q, d) in enumerate(zip(quant, disease))]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def _data(seed: int = 7):
    rng = np.random.default_rng(seed)
    dosages = rng.binomial(2, 0.4, size=(N_SAMPLES, N_VARIANTS)).astype(float)
    quant = rng.normal(size=N_SAMPLES)
    disease = np.tile([1.0, 2.0], N_SAMPLES // 2)
    return dosages, quant, disease


def _child_env() -> dict[str, str]:
    """The environment of a child interpreter that imports the same locusfit and locusscan as
    this process (an installed copy, a source tree or a sanitizer build)."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def _locusscan(*args: str, timeout: float = 300) -> subprocess.CompletedProcess:
    env = _child_env()
    return subprocess.run(
        [sys.executable, "-m", "locusscan", *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )


def _run(folder: Path, prefix: str, pheno: str, model: str, name: str):
    out = str(folder / "out")
    proc = _locusscan(
        "run", "--bfile", prefix, "--pheno", pheno, "--pheno-name", name,
        "--model", model, "--out", out, "--quiet",
    )  # fmt: skip
    table_path = Path(f"{out}.{name}.{model}.tsv.gz")
    table = pd.read_csv(table_path, sep="\t") if table_path.exists() else None
    return proc, table


def _assert_clear_error(proc: subprocess.CompletedProcess, *words: str) -> None:
    assert proc.returncode == 1, (proc.returncode, proc.stderr)
    assert "Traceback" not in proc.stderr, proc.stderr
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("locusscan: error: "), proc.stderr
    for word in words:
        assert word in last, last


# ---------------------------------------------------------------------------------------------
# Damaged PLINK files and empty tables: a clear error, no table.


def _wrong_magic(prefix: str) -> None:
    bed = Path(f"{prefix}.bed")
    bed.write_bytes(b"\x00\x00\x00" + bed.read_bytes()[3:])


def _truncated(prefix: str) -> None:
    bed = Path(f"{prefix}.bed")
    bed.write_bytes(bed.read_bytes()[:-1])


def _extra_byte(prefix: str) -> None:
    bed = Path(f"{prefix}.bed")
    bed.write_bytes(bed.read_bytes() + b"\x00")


def _extra_fam_line(prefix: str) -> None:
    with open(f"{prefix}.fam", "a") as fh:
        fh.write(f"F{N_SAMPLES} S{N_SAMPLES} 0 0 1 -9\n")


def _extra_bim_line(prefix: str) -> None:
    with open(f"{prefix}.bim", "a") as fh:
        fh.write("1\trs_extra\t0\t99999\tA\tG\n")


def _empty_fam(prefix: str) -> None:
    Path(f"{prefix}.fam").write_text("")


def _empty_bim(prefix: str) -> None:
    Path(f"{prefix}.bim").write_text("")


def _empty_bed(prefix: str) -> None:
    Path(f"{prefix}.bed").write_bytes(b"")


def _header_only_pheno(prefix: str) -> None:
    Path(prefix).parent.joinpath("pheno.tsv").write_text("FID\tIID\tquant\tdisease\n")


def _empty_pheno(prefix: str) -> None:
    Path(prefix).parent.joinpath("pheno.tsv").write_text("")


@pytest.mark.parametrize(
    ("damage", "word"),
    [
        (_wrong_magic, ".bed"),
        (_truncated, ".bed"),
        (_extra_byte, ".bed"),
        (_extra_fam_line, ".bed"),
        (_extra_bim_line, ".bed"),
        (_empty_bed, ".bed"),
        (_empty_fam, ""),
        (_empty_bim, ""),
        (_header_only_pheno, ""),
        (_empty_pheno, ""),
    ],
)
@pytest.mark.parametrize("model", ["linear", "logistic"])
def test_damaged_inputs_give_a_clear_error_and_no_table(tmp_path, damage, word, model):
    dosages, quant, disease = _data()
    prefix = _write_set(tmp_path, dosages)
    pheno = _write_pheno(tmp_path, quant, disease)
    damage(prefix)
    name = "quant" if model == "linear" else "disease"
    proc, table = _run(tmp_path, prefix, pheno, model, name)
    _assert_clear_error(proc, word)
    assert table is None
    assert not list(tmp_path.glob("out*")), "output left behind by a refused run"


# ---------------------------------------------------------------------------------------------
# Degenerate data: a table whose bad rows carry an errcode, the good rows their statistics.


def _errcodes(table: pd.DataFrame) -> list[str]:
    column = "errcode" if "errcode" in table else "ERRCODE"
    return [str(code) for code in table[column]]


@pytest.mark.parametrize(
    ("model", "change", "bad_codes"),
    [
        # A variant with no call at all, and one with a single call.
        ("linear", "all_missing", {"TOO_FEW_OBS"}),
        ("logistic", "all_missing", {"TOO_FEW_OBS"}),
        ("linear", "single_call", {"TOO_FEW_OBS"}),
        ("logistic", "single_call", {"TOO_FEW_OBS"}),
        # A constant phenotype: no variant can be tested.
        ("linear", "constant_phenotype", {"CONST_PHENOTYPE"}),
        ("logistic", "constant_phenotype", {"CONST_PHENOTYPE"}),
    ],
)
def test_degenerate_data_gives_errcode_rows(tmp_path, model, change, bad_codes):
    dosages, quant, disease = _data()
    if change == "all_missing":
        dosages[:, 1] = np.nan
    elif change == "single_call":
        dosages[1:, 1] = np.nan
    else:
        quant[:] = 1.5
        disease[:] = 2.0
    prefix = _write_set(tmp_path, dosages)
    pheno = _write_pheno(tmp_path, quant, disease)
    name = "quant" if model == "linear" else "disease"
    proc, table = _run(tmp_path, prefix, pheno, model, name)
    if change == "constant_phenotype" and proc.returncode != 0:
        _assert_clear_error(proc)  # refusing a constant phenotype outright is clear too
        return
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
    assert len(table) == N_VARIANTS
    codes = _errcodes(table)
    bad_rows = range(N_VARIANTS) if change == "constant_phenotype" else [1]
    for row in range(N_VARIANTS):
        if row in bad_rows:
            assert codes[row] in bad_codes, (row, codes)
        else:
            assert codes[row] == ".", (row, codes)
    p_column = "p_value" if "p_value" in table else "P"
    assert table[p_column].isna().to_numpy()[list(bad_rows)].all()


def test_duplicate_variant_ids_keep_every_variant_or_are_refused(tmp_path):
    dosages, quant, disease = _data()
    ids = ["rs0", "rs1", "rs1", "rs3", "rs0"]
    prefix = _write_set(tmp_path, dosages, ids)
    pheno = _write_pheno(tmp_path, quant, disease)
    proc, table = _run(tmp_path, prefix, pheno, "linear", "quant")
    if proc.returncode != 0:
        _assert_clear_error(proc)
        return
    # Kept: one row per variant, in file order, each with its own statistic.
    reference_ids = [f"v{j}" for j in range(N_VARIANTS)]
    ref_dir = tmp_path / "reference"
    ref_dir.mkdir()
    ref_prefix = _write_set(ref_dir, dosages, reference_ids)
    _, reference = _run(ref_dir, ref_prefix, pheno, "linear", "quant")
    assert len(table) == N_VARIANTS
    id_column = "variant_id" if "variant_id" in table else "ID"
    assert list(table[id_column]) == ids
    numbers = table.select_dtypes("number").columns
    pd.testing.assert_frame_equal(table[numbers], reference[numbers])


# ---------------------------------------------------------------------------------------------
# A run killed mid-scan.


def test_killed_scan_leaves_no_finished_looking_output(tmp_path):
    rng = np.random.default_rng(3)
    n, m = 400, 4000
    dosages = rng.binomial(2, 0.3, size=(n, m)).astype(np.uint8)
    prefix = tmp_path / "big"
    Path(f"{prefix}.fam").write_text("".join(f"F{i} S{i} 0 0 1 -9\n" for i in range(n)))
    Path(f"{prefix}.bim").write_text("".join(f"1\trs{j}\t0\t{j + 1}\tA\tG\n" for j in range(m)))
    codes = np.array([0b11, 0b10, 0b00], dtype=np.uint8)[dosages]  # counts 0, 1, 2
    padded = np.zeros((m, 4 * ((n + 3) // 4)), dtype=np.uint8)
    padded[:, :n] = codes.T
    packed = (padded.reshape(m, -1, 4) << np.array([0, 2, 4, 6], dtype=np.uint8)).sum(
        axis=2, dtype=np.uint8
    )
    Path(f"{prefix}.bed").write_bytes(BED_MAGIC + packed.tobytes())
    pheno = _write_pheno(tmp_path, rng.normal(size=n), np.tile([1.0, 2.0], n // 2))
    out = tmp_path / "out"
    env = _child_env()
    proc = subprocess.Popen(
        [sys.executable, "-m", "locusscan", "run", "--bfile", str(prefix), "--pheno", pheno,
         "--pheno-name", "disease", "--model", "logistic", "--out", str(out), "--quiet",
         "--chunk-size", "50"],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )  # fmt: skip
    # Wait until the scan is under way (its temporary table exists), then kill it.
    deadline = time.monotonic() + 120
    while proc.poll() is None and time.monotonic() < deadline:
        if any(p.name.endswith(".tmp") for p in tmp_path.iterdir()):
            break
        time.sleep(0.01)
    if proc.poll() is not None:
        proc.stderr.close()
        pytest.skip("the scan finished before it could be interrupted")
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    proc.stderr.close()
    finished = [p.name for p in tmp_path.glob("out*") if not p.name.startswith(".")]
    assert finished == [], f"a killed run left {finished}"
