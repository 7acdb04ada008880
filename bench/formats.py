"""``locusscan run`` on the same genotypes stored as .bed, BGEN, PGEN and VCF.

Data (fixed seed, written once into ``--data-dir`` and reused): ``locusscan simulate``'s data set at
the standard size, n = 10,000 samples x m = 10,000 variants (``--quick``: 2,000 x 2,000), written as
a .bed and then, from the same calls, as BGEN 1.2 (8 bits, or ``--bits 16``; zlib), PGEN and
bgzipped VCF; with ``--dosages`` the three dosage formats hold imputation-like dosages instead (the
.bed keeps the calls). Each run is a fresh ``locusscan run --model linear --covar ... --quiet``
process (start-up, reading the tables, the scan and the output all included); repeats are
interleaved and the median wall time and CPU time (the run and its children, from ``wait4``) are
reported with their ratios to the .bed run. On a shared machine the CPU time is the figure to quote.

Usage::

    python bench/formats.py --quick
    python bench/formats.py                      # standard set, 3 repeats
    python bench/formats.py --dosages --formats bgen pgen vcf
"""

from __future__ import annotations

import argparse
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

SIZES = {"standard": (10_000, 10_000), "quick": (2_000, 2_000)}
FORMATS = ("bed", "bgen", "pgen", "vcf")
SEED = 20261215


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
    }
    if (base / "complete").exists():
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
    return args


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000 x 2,000 and one repeat")
    parser.add_argument("--repeats", type=int, help="interleaved repeats (default 3; quick 1)")
    parser.add_argument("--formats", nargs="+", choices=FORMATS, default=list(FORMATS))
    parser.add_argument("--dosages", action="store_true", help="dosages in bgen, pgen and vcf")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--bits", type=int, choices=(8, 16), default=8, help="BGEN bit depth")
    parser.add_argument("--data-dir", type=Path, default=Path(tempfile.gettempdir()) / "ls-fmt")
    options = parser.parse_args()
    n, m = SIZES["quick" if options.quick else "standard"]
    repeats = options.repeats or (1 if options.quick else 3)
    inputs = make_data(options.data_dir, n, m, options.dosages, options.bits)
    folder = Path(inputs["bed"][1]).parent
    formats = ["bed", *[f for f in options.formats if f != "bed"]]
    times: dict[str, list[float]] = {f: [] for f in formats}
    cpu: dict[str, list[float]] = {f: [] for f in formats}
    with tempfile.TemporaryDirectory() as out:
        for _ in range(repeats):
            for fmt in formats:
                cmd = [
                    sys.executable, "-m", "locusscan", "run", *inputs[fmt],
                    "--pheno", str(folder / "phenotypes.tsv"), "--pheno-name", "quant",
                    "--covar", str(folder / "covariates.tsv"), "--model", "linear",
                    "--workers", str(options.workers), "--quiet", "--overwrite",
                    "--out", f"{out}/{fmt}",
                ]  # fmt: skip
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                t0 = time.monotonic()
                subprocess.run(cmd, check=True)
                times[fmt].append(time.monotonic() - t0)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu[fmt].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    kind = "dosages" if options.dosages else "hard calls"
    print(f"{n} samples x {m} variants ({kind}), linear model, {options.workers} worker(s), "
          f"median of {repeats}")  # fmt: skip
    bed = statistics.median(times["bed"])
    bed_cpu = statistics.median(cpu["bed"])
    print("         wall s  ratio   CPU s  ratio")
    for fmt in formats:
        wall, used = statistics.median(times[fmt]), statistics.median(cpu[fmt])
        print(f"  {fmt:<5} {wall:7.2f} {wall / bed:6.2f} {used:7.2f} {used / bed_cpu:6.2f}")


if __name__ == "__main__":
    main()
