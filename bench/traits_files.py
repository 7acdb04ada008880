"""Many phenotype columns from files: one ``locusscan run`` against one run per column.

    python bench/traits_files.py --traits 1000 --samples 10000 --variants 1000 --separate 5

Simulates a ``.bed`` file set (``locusscan simulate``) and a phenotype table of ``--traits``
quantitative columns with a few missingness patterns, then times (wall seconds, peak RSS from
``/usr/bin/time -v``) one run of every column and ``--separate`` one-column runs, checks that
their tables are byte for byte those of the joint run, and prints the joint run's cost against
the separate runs extrapolated to every column. One worker; the load average is printed.
"""

from __future__ import annotations

import argparse
import gzip
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd


def _timed(args: list[str]) -> tuple[float, float]:
    """Run ``locusscan`` with ``args``; return wall seconds and peak RSS in MB."""
    command = ["/usr/bin/time", "-v", sys.executable, "-m", "locusscan", *args]
    t0 = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    seconds = time.perf_counter() - t0
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
    return seconds, (int(rss.group(1)) / 1024 if rss else float("nan"))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--traits", type=int, default=1000)
    parser.add_argument("--samples", type=int, default=10_000)
    parser.add_argument("--variants", type=int, default=1000)
    parser.add_argument("--separate", type=int, default=5, help="columns run one by one")
    parser.add_argument("--patterns", type=int, default=4, help="missingness patterns")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="traits-files-") as folder:
        base = Path(folder)
        subprocess.run(
            [
                *(sys.executable, "-m", "locusscan", "simulate", "--out", str(base / "sim")),
                *("--samples", str(args.samples), "--variants", str(args.variants)),
            ],
            check=True,
            capture_output=True,
        )
        fam = pd.read_csv(base / "sim" / "sim.fam", sep=r"\s+", header=None, dtype=str)
        rng = np.random.default_rng(1)
        n, t = len(fam), args.traits
        y = np.round(rng.normal(size=(n, t)), 5)
        patterns = rng.random((args.patterns, n)) < 0.05
        for k in range(t):
            y[patterns[k % args.patterns], k] = np.nan
        names = [f"t{k}" for k in range(t)]
        table = pd.DataFrame(y, columns=names)
        table.insert(0, "IID", fam[1].to_numpy())
        table.to_csv(base / "pheno.tsv", sep="\t", index=False, na_rep="NA")
        common = ["run", "--quiet", "--bfile", str(base / "sim" / "sim")]
        common += ["--pheno", str(base / "pheno.tsv"), "--covar", str(base / "sim/covariates.tsv")]
        common += ["--model", "linear"]
        print(
            f"load average {os.getloadavg()[0]:.2f}; {t} traits x {n} samples x "
            f"{args.variants} variants"
        )
        joint_s, joint_mb = _timed([*common, "--out", str(base / "joint") + "/"])
        print(f"one run of {t} columns: {joint_s:.1f} s, peak RSS {joint_mb:.0f} MB")
        alone_s, alone_mb = 0.0, 0.0
        step = max(1, t // args.separate)
        for name in names[::step][: args.separate]:
            s, mb = _timed([*common, "--pheno-name", name, "--out", str(base / "alone") + "/"])
            alone_s, alone_mb = alone_s + s, max(alone_mb, mb)
            ours = gzip.decompress((base / "joint" / f"{name}.linear.tsv.gz").read_bytes())
            theirs = gzip.decompress((base / "alone" / f"{name}.linear.tsv.gz").read_bytes())
            assert ours == theirs, f"{name}: tables differ"
        per = alone_s / args.separate
        print(
            f"one run per column: {per:.2f} s each, peak RSS {alone_mb:.0f} MB "
            f"({args.separate} runs, tables identical to the joint run's)"
        )
        print(
            f"joint run / {t} separate runs: {joint_s / (per * t):.4f} "
            f"(load average now {os.getloadavg()[0]:.2f})"
        )


if __name__ == "__main__":
    main()
