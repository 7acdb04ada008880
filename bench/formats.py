"""``locusscan run`` on the same genotypes stored as .bed, BGEN, PGEN and VCF.

Data (fixed seed, written once into ``--data-dir`` and reused): ``locusscan simulate``'s data set at
the standard size, n = 10,000 samples x m = 10,000 variants (``--quick``: 2,000 x 2,000), written as
a .bed and then, from the same calls, as BGEN 1.2 (8 bits, or ``--bits 16``; zlib), PGEN,
bgzipped VCF and (when ``bcftools`` is on the PATH) BCF converted from that VCF, both indexed; with
``--dosages`` the dosage formats hold imputation-like dosages instead (the .bed keeps the calls).
Each run is a fresh ``locusscan run --model linear --covar ... --quiet`` process (start-up,
reading the tables, the scan and the output all included); repeats are interleaved and the median
wall time and CPU time (the run and its children, from ``wait4``) are reported with their ratios
to the .bed run. On a shared machine the CPU time is the figure to quote. With ``--plink2``,
``plink2 --glm`` (``--threads`` = ``--workers``) runs on each file in the same interleaved loop, as
the peer to beat.

Usage::

    python bench/formats.py --quick
    python bench/formats.py                      # standard set, 3 repeats
    python bench/formats.py --dosages --formats bgen pgen vcf bcf --plink2
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

SIZES = {"standard": (10_000, 10_000), "quick": (2_000, 2_000)}
FORMATS = ("bed", "bgen", "pgen", "vcf", "bcf")
SEED = 20261215
LOAD = [0.0]


def make_data(folder: Path, n: int, m: int, dosages: bool, bits: int = 8) -> dict[str, list[str]]:
    """Write the data set in every format; return each format's genotype arguments."""
    from locusscan.genotypes import BedSource, read_bim, read_fam, write_bgen, write_pgen, write_vcf
    from locusscan.simulate import simulate_dataset

    tag = f"{n}x{m}{'-dosages' if dosages else ''}{'' if bits == 8 else f'-bgen{bits}'}"
    base = folder / tag
    prefix = base / "sim"
    args = {
        "bed": ["--bfile", str(prefix)],
        "bgen": ["--bgen", f"{prefix}.bgen", "--sample", f"{prefix}.sample"],
        "pgen": ["--pfile", f"{prefix}"],
        "vcf": ["--vcf", f"{prefix}.vcf.gz"] + ([] if dosages else ["--vcf-field", "GT"]),
        "bcf": ["--vcf", f"{prefix}.bcf"] + ([] if dosages else ["--vcf-field", "GT"]),
    }
    if (base / "complete").exists():
        _make_bcf(prefix)
        return args
    simulate_dataset(base, n_samples=n, n_variants=m, seed=SEED)
    fam = read_fam(prefix)
    bim = read_bim(prefix)
    calls = BedSource(prefix).read(0, m).astype(np.float32)
    if dosages:
        rng = np.random.default_rng(SEED)
        quality = rng.uniform(0.3, 1.0, m).astype(np.float32)
        mean = np.nanmean(calls, axis=0)
        calls *= quality
        calls += (1.0 - quality) * mean
    iids = fam["iid"].tolist()
    for name, write, target in (
        ("bgen", write_bgen, f"{prefix}.bgen"),
        ("pgen", write_pgen, str(prefix)),
        ("vcf", write_vcf, f"{prefix}.vcf.gz"),
    ):
        t0 = time.monotonic()
        options: dict = {"fids": fam["fid"].tolist()} if name != "vcf" else {}
        if name == "bgen":
            options["bits"] = bits
        write(target, calls, bim, iids, **options)
        print(f"wrote {name} in {time.monotonic() - t0:.0f} s", flush=True)
    (base / "complete").write_text("")
    _make_bcf(prefix)
    return args


def _make_bcf(prefix: Path) -> None:
    """Index the VCF and convert it to an indexed BCF with bcftools, once (if bcftools is there)."""
    vcf, bcf = Path(f"{prefix}.vcf.gz"), Path(f"{prefix}.bcf")
    for table in ("phenotypes.tsv", "covariates.tsv"):
        if not (prefix.parent / f"iid-{table}").exists():
            lines = (prefix.parent / table).read_text().splitlines(keepends=True)
            text = "".join(line.split("\t", 1)[1] for line in lines)
            (prefix.parent / f"iid-{table}").write_text(text)
    if shutil.which("bcftools") is None:
        return
    if not Path(f"{vcf}.tbi").exists() and not Path(f"{vcf}.csi").exists():
        subprocess.run(["bcftools", "index", "--tbi", str(vcf)], check=True)
    if not bcf.exists():
        subprocess.run(["bcftools", "view", "-Ob", "-o", str(bcf), str(vcf)], check=True)
        subprocess.run(["bcftools", "index", str(bcf)], check=True)


def plink2_args(fmt: str, args: list[str], dosages: bool) -> list[str]:
    """The plink2 flags that read the same genotype file as ``args``."""
    if fmt == "bgen":
        return ["--bgen", args[1], "ref-last", "--sample", args[3]]
    if fmt in ("vcf", "bcf"):
        return [f"--{fmt}", args[1], *(["dosage=DS"] if dosages else [])]
    return args[:2]


def run_timed(cmd: list[str]) -> tuple[float, float]:
    """Wall and CPU seconds (the process and its children) of one run of ``cmd``."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000 x 2,000 and one repeat")
    parser.add_argument("--repeats", type=int, help="interleaved repeats (default 3; quick 1)")
    parser.add_argument("--formats", nargs="+", choices=FORMATS, default=list(FORMATS))
    parser.add_argument("--dosages", action="store_true", help="dosages in bgen, pgen and vcf")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--bits", type=int, choices=(8, 16), default=8, help="BGEN bit depth")
    parser.add_argument("--plink2", action="store_true", help="time plink2 --glm on each file")
    parser.add_argument("--data-dir", type=Path, default=Path(tempfile.gettempdir()) / "ls-fmt")
    options = parser.parse_args()
    LOAD[0] = os.getloadavg()[0]
    n, m = SIZES["quick" if options.quick else "standard"]
    repeats = options.repeats or (1 if options.quick else 3)
    inputs = make_data(options.data_dir, n, m, options.dosages, options.bits)
    folder = Path(inputs["bed"][1]).parent
    formats = ["bed", *[f for f in options.formats if f != "bed"]]
    if "bcf" in formats and not Path(inputs["bcf"][1]).exists():
        print("no BCF (bcftools is not on the PATH)")
        formats.remove("bcf")
    runs = [*formats, *(f"plink2-{f}" for f in formats if options.plink2)]
    times: dict[str, list[float]] = {f: [] for f in runs}
    cpu: dict[str, list[float]] = {f: [] for f in runs}
    with tempfile.TemporaryDirectory() as out:
        for _ in range(repeats):
            for fmt in formats:
                if options.plink2:
                    # A VCF names samples by IID alone: plink2 reads IID-only tables for it.
                    tables = "" if fmt not in ("vcf", "bcf") else "iid-"
                    cmd = [
                        "plink2", *plink2_args(fmt, inputs[fmt], options.dosages),
                        "--pheno", str(folder / f"{tables}phenotypes.tsv"), "--pheno-name",
                        "quant", "--covar", str(folder / f"{tables}covariates.tsv"),
                        "--glm", "hide-covar",
                        "--threads", str(options.workers), "--out", f"{out}/pk-{fmt}",
                    ]  # fmt: skip
                    wall, used = run_timed(cmd)
                    times[f"plink2-{fmt}"].append(wall)
                    cpu[f"plink2-{fmt}"].append(used)
                cmd = [
                    sys.executable, "-m", "locusscan", "run", *inputs[fmt],
                    "--pheno", str(folder / "phenotypes.tsv"), "--pheno-name", "quant",
                    "--covar", str(folder / "covariates.tsv"), "--model", "linear",
                    "--workers", str(options.workers), "--quiet", "--overwrite",
                    "--out", f"{out}/{fmt}",
                ]  # fmt: skip
                wall, used = run_timed(cmd)
                times[fmt].append(wall)
                cpu[fmt].append(used)
    kind = "dosages" if options.dosages else "hard calls"
    print(f"{n} samples x {m} variants ({kind}), linear model, {options.workers} worker(s), "
          f"median of {repeats}")  # fmt: skip
    bed = statistics.median(times["bed"])
    bed_cpu = statistics.median(cpu["bed"])
    print(f"load average before: {LOAD[0]:.2f}, after: {os.getloadavg()[0]:.2f}")
    print("                wall s  ratio   CPU s  ratio")
    for fmt in runs:
        wall, used = statistics.median(times[fmt]), statistics.median(cpu[fmt])
        print(f"  {fmt:<12} {wall:7.2f} {wall / bed:6.2f} {used:7.2f} {used / bed_cpu:6.2f}")


if __name__ == "__main__":
    main()
