"""End to end: ``locusscan run`` against ``plink2 --glm`` on the same PLINK files.

Data (fixed seed, written once into ``--data-dir`` and reused): the standard set, n = 10,000
samples x m = 10,000 variants (``--quick``: 2,000 x 2,000), allele frequencies uniform on
0.05-0.5, 1% missing calls, 10 normal covariates (the intercept is added by both tools), a
quantitative phenotype ``Q`` and a case/control phenotype ``B`` (coded 1/2). The .bed is packed
here directly from the genotype codes, so generating the standard set needs no 800 MB matrix.

Timed, in interleaved repeats (median reported), each as a fresh process from the shell's point
of view (start-up, imports, reading, fitting and writing the table all included):

- ``locusscan run --model linear|logistic --workers 1|2 --quiet``;
- ``plink2 --glm hide-covar no-firth --threads 1|2`` (logistic: Wald test, no Firth fallback);
- with ``--dask``: ``locusscan run --scheduler ADDRESS`` on a 2-worker ``LocalCluster`` (one
  thread per worker) started once before the timed runs; its workers' memory is not counted.

CPU seconds come from ``wait4`` on each run: the run plus its worker processes. Peak RSS comes
from GNU time (``/usr/bin/time -f %M``) when installed: that of the largest single process of the
run (the kernel keeps the maximum over the reaped process tree, not the sum). The run ends by
checking that the two tools agree on the last repeat's tables (beta, standard error and n to
plink2's six printed digits; the sign aligned on plink2's A1 allele).

Usage::

    python bench/e2e.py --quick                     # a smoke run on 2,000 x 2,000
    python bench/e2e.py                             # standard set, 3 repeats
    python bench/e2e.py --repeats 5 --dask --json results.json

Output: a table of median wall seconds, peak RSS and CPU seconds per run, the headline ratios,
and (``--json``) every measurement.
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import platform
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

SIZES = {"standard": (10_000, 10_000), "quick": (2_000, 2_000)}
N_COVARIATES = 10
MISSING_RATE = 0.01
SEED = 20261215
MODELS = ("linear", "logistic")

# --------------------------------------------------------------------------------------------
# Data


def _pack_bed_codes(codes: np.ndarray) -> np.ndarray:
    """Pack 2-bit genotype codes (variants x samples, uint8 0-3) into .bed bytes, 4 per byte."""
    m, n = codes.shape
    padded = np.zeros((m, (n + 3) // 4 * 4), dtype=np.uint8)
    padded[:, :n] = codes
    quads = padded.reshape(m, -1, 4)
    return quads[:, :, 0] | (quads[:, :, 1] << 2) | (quads[:, :, 2] << 4) | (quads[:, :, 3] << 6)


def make_dataset(directory: Path, n: int, m: int, seed: int = SEED) -> Path:
    """Write ``directory/g.{bed,bim,fam}``, ``pheno.txt`` and ``covar.txt``; return the prefix.

    Dosages count the .bim allele 1 (column 5). In .bed codes: 0 = two copies of allele 1,
    1 = missing, 2 = one copy, 3 = none.
    """
    directory.mkdir(parents=True, exist_ok=True)
    prefix = directory / "g"
    done = directory / "complete.json"
    spec = {"n": n, "m": m, "seed": seed}
    if done.exists() and json.loads(done.read_text()) == spec:
        return prefix
    rng = np.random.default_rng(seed)
    freq = rng.uniform(0.05, 0.5, size=m)
    code_of_dosage = np.array([3, 2, 0], dtype=np.uint8)
    first_dosage = None
    with open(str(prefix) + ".bed", "wb") as bed:
        bed.write(bytes([0x6C, 0x1B, 0x01]))
        for start in range(0, m, 500):
            stop = min(start + 500, m)
            dosage = rng.binomial(2, freq[start:stop, None], size=(stop - start, n))
            codes = code_of_dosage[dosage]
            codes[rng.random(codes.shape) < MISSING_RATE] = 1
            if first_dosage is None:
                first_dosage = np.where(codes[0] == 1, np.nan, dosage[0].astype(np.float64))
            bed.write(_pack_bed_codes(codes).tobytes())
    iid = [f"s{i}" for i in range(n)]
    with open(str(prefix) + ".fam", "w") as f:
        f.writelines(f"{s}\t{s}\t0\t0\t0\t-9\n" for s in iid)
    with open(str(prefix) + ".bim", "w") as f:
        f.writelines(f"1\tv{j}\t0\t{j + 1}\tA\tC\n" for j in range(m))
    covariates = rng.normal(size=(n, N_COVARIATES))
    eta = covariates @ rng.normal(scale=0.2, size=N_COVARIATES)
    dosage0 = np.nan_to_num(first_dosage, nan=float(np.nanmean(first_dosage)))
    quantitative = eta + 0.1 * dosage0 + rng.normal(size=n)
    case = rng.random(n) < 1.0 / (1.0 + np.exp(-(eta - 0.5)))
    with open(directory / "pheno.txt", "w") as f:
        f.write("#FID\tIID\tQ\tB\n")
        f.writelines(
            f"{s}\t{s}\t{q:.17g}\t{int(b) + 1}\n" for s, q, b in zip(iid, quantitative, case)
        )
    with open(directory / "covar.txt", "w") as f:
        f.write("#FID\tIID\t" + "\t".join(f"C{k}" for k in range(1, N_COVARIATES + 1)) + "\n")
        for s, row in zip(iid, covariates):
            f.write(f"{s}\t{s}\t" + "\t".join(f"{v:.17g}" for v in row) + "\n")
    done.write_text(json.dumps(spec))
    return prefix


# --------------------------------------------------------------------------------------------
# Runs


def locusscan_cmd(base: list[str], data: Path, out: Path, model: str, workers: int) -> list[str]:
    return [
        *base, "run",
        "--bfile", str(data / "g"),
        "--pheno", str(data / "pheno.txt"), "--pheno-name", "Q" if model == "linear" else "B",
        "--covar", str(data / "covar.txt"),
        "--model", model,
        "--workers", str(workers),
        "--out", str(out / "ls"),
        "--quiet", "--overwrite",
    ]  # fmt: skip


def plink_cmd(plink: str, data: Path, out: Path, model: str, threads: int) -> list[str]:
    return [
        plink,
        "--bfile", str(data / "g"),
        "--pheno", str(data / "pheno.txt"), "--pheno-name", "Q" if model == "linear" else "B",
        "--covar", str(data / "covar.txt"),
        "--glm", "hide-covar", "no-firth",
        "--threads", str(threads),
        "--out", str(out / "plink"),
    ]  # fmt: skip


def timed(cmd: list[str], env: dict[str, str] | None = None) -> dict[str, float]:
    """Wall seconds, CPU seconds (with descendants) and peak RSS (MB) of one run of ``cmd``.

    The run is started through GNU time when installed: a child forked from this (large) process
    would otherwise count this process's pages in its peak RSS until it execs.
    """
    gnu_time = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        full = [gnu_time, "-f", "%M", "-o", report.name, *cmd] if gnu_time else cmd
        start = time.perf_counter()
        proc = subprocess.Popen(full, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        output = proc.stdout.read() if proc.stdout is not None else b""
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            sys.stderr.write(output.decode(errors="replace"))
            raise RuntimeError(f"exit status {code}: {shlex.join(cmd)}")
        peak_kib = float(report.read().split()[-1]) if gnu_time else usage.ru_maxrss
    return {
        "wall_s": wall,
        "cpu_s": usage.ru_utime + usage.ru_stime,
        "peak_rss_mb": peak_kib / 1024,  # KiB on Linux
    }


# --------------------------------------------------------------------------------------------
# Agreement of the two tools' tables


def _read_plink(path: Path) -> dict[str, np.ndarray]:
    with open(path) as f:
        header = f.readline().lstrip("#").split()
        rows = [line.split() for line in f]
    col = {name: i for i, name in enumerate(header)}

    def numbers(name: str) -> np.ndarray:
        return np.array([float(r[col[name]]) if r[col[name]] != "NA" else np.nan for r in rows])

    beta = numbers("BETA") if "BETA" in col else np.log(numbers("OR"))
    # plink2 reports its A1 (here the minor allele); locusscan counts the .bim allele 1 ("A").
    sign = np.array([1.0 if r[col["A1"]] == "A" else -1.0 for r in rows])
    se = numbers("SE") if "SE" in col else numbers("LOG(OR)_SE")
    return {
        # An odds ratio printed to six digits pins its log to about 5e-6, absolutely.
        "beta_abs_tol": 1e-6 if "BETA" in col else 1e-5,
        "id": np.array([r[col["ID"]] for r in rows]),
        "ok": np.array([r[col["ERRCODE"]] == "." for r in rows]) if "ERRCODE" in col else None,
        "beta": beta * sign,
        "se": se,
        "n": numbers("OBS_CT"),
    }


def _read_locusscan(path: Path) -> dict[str, np.ndarray]:
    with gzip.open(path, "rt") as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in f]
    col = {name: i for i, name in enumerate(header)}

    def numbers(name: str) -> np.ndarray:
        return np.array([float(r[col[name]]) if r[col[name]] != "NA" else np.nan for r in rows])

    return {
        "id": np.array([r[col["variant_id"]] for r in rows]),
        "beta": numbers("beta"),
        "se": numbers("standard_error"),
        "n": numbers("n"),
    }


def agreement(out: Path, model: str) -> str:
    pheno = "Q" if model == "linear" else "B"
    suffix = "linear" if model == "linear" else "logistic.hybrid"
    candidates = [out / f"plink.{pheno}.glm.{suffix}", out / f"plink.{pheno}.glm.logistic"]
    plink_path = next((p for p in candidates if p.exists()), None)
    ours_path = out / f"ls.{pheno}.{model}.tsv.gz"
    if plink_path is None or not ours_path.exists():
        return "not checked (a table is missing)"
    theirs, ours = _read_plink(plink_path), _read_locusscan(ours_path)
    if not np.array_equal(theirs["id"], ours["id"]):
        return "DISAGREE (different variants)"
    ok = np.isfinite(theirs["beta"]) & np.isfinite(ours["beta"])
    if theirs["ok"] is not None:
        ok &= theirs["ok"]
    parts, worst = [], 0.0
    for name in ("beta", "se", "n"):
        a, b = ours[name][ok], theirs[name][ok]
        err = np.abs(a - b) / np.maximum(np.abs(b), 1e-300)
        # Six significant digits printed; absolute slack for betas printed near zero.
        slack = theirs["beta_abs_tol"] if name == "beta" else 1e-6
        beyond = np.abs(a - b) > slack
        worst = max(worst, float(np.max(err[beyond], initial=0.0)))
        bad = int(np.sum((err > 1.2e-5) & beyond))
        parts.append(f"{name} {bad} off")
    verdict = "AGREE" if all(p.endswith(" 0 off") for p in parts) else "DISAGREE"
    return (
        f"{verdict} on {int(ok.sum())} variants ({', '.join(parts)}; largest relative difference "
        f"beyond the absolute slack {worst:.1e})"
    )


# --------------------------------------------------------------------------------------------
# The run


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000 x 2,000 and one repeat")
    parser.add_argument("--samples", type=int, help="override the set's sample count")
    parser.add_argument("--variants", type=int, help="override the set's variant count")
    parser.add_argument("--repeats", type=int, help="interleaved repeats (default 3; quick 1)")
    parser.add_argument("--models", nargs="+", choices=MODELS, default=list(MODELS))
    parser.add_argument("--workers", nargs="+", type=int, default=[1, 2], metavar="W")
    parser.add_argument("--dask", action="store_true", help="also run on a 2-worker LocalCluster")
    parser.add_argument("--no-plink", action="store_true")
    parser.add_argument("--plink", default="plink2", help="plink2 executable")
    parser.add_argument(
        "--locusscan",
        default=f"{shlex.quote(sys.executable)} -m locusscan",
        help="command that runs locusscan (default: this interpreter's -m locusscan)",
    )
    parser.add_argument("--data-dir", type=Path, help="where the PLINK files live (reused)")
    parser.add_argument("--json", type=Path, help="write every measurement here")
    args = parser.parse_args()

    n, m = SIZES["quick" if args.quick else "standard"]
    n, m = args.samples or n, args.variants or m
    repeats = args.repeats or (1 if args.quick else 3)
    data_dir = args.data_dir or Path(tempfile.gettempdir()) / f"locusscan-e2e-{n}x{m}"
    print(f"data: {n} samples x {m} variants, 10 covariates + intercept, 1% missing calls")
    t0 = time.perf_counter()
    make_dataset(data_dir, n, m)
    print(f"  {data_dir} ready ({time.perf_counter() - t0:.1f} s)", flush=True)

    plink = None if args.no_plink else shutil.which(args.plink)
    if plink is None and not args.no_plink:
        print(f"{args.plink} not found: locusscan runs only")
    base = shlex.split(args.locusscan)
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")

    cluster = client = None
    if args.dask:
        import distributed

        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        )
        client = distributed.Client(cluster)

    out_root = Path(tempfile.mkdtemp(prefix="locusscan-e2e-out-"))
    runs: dict[str, tuple[str, list[str], Path]] = {}
    for model in args.models:
        for w in args.workers:
            out = out_root / f"{model}-ls-{w}"
            out.mkdir()
            runs[f"{model}: locusscan --workers {w}"] = (
                model,
                locusscan_cmd(base, data_dir, out, model, w),
                out,
            )
            if plink:
                runs[f"{model}: plink2 --threads {w}"] = (
                    model,
                    plink_cmd(plink, data_dir, out, model, w),
                    out,
                )
        if client is not None:
            out = out_root / f"{model}-dask"
            out.mkdir()
            cmd = locusscan_cmd(base, data_dir, out, model, 1)
            runs[f"{model}: locusscan --scheduler (2 dask workers)"] = (
                model,
                [*cmd, "--scheduler", cluster.scheduler_address],
                out,
            )

    samples: dict[str, list[dict[str, float]]] = {name: [] for name in runs}
    try:
        for r in range(repeats):
            for name, (_, cmd, _) in runs.items():
                sample = timed(cmd, env)
                samples[name].append(sample)
                print(
                    f"  [{r + 1}/{repeats}] {name:48s} {sample['wall_s']:7.2f} s "
                    f"{sample['peak_rss_mb']:7.0f} MB",
                    flush=True,
                )
    finally:
        if client is not None:
            client.close()
            cluster.close()

    medians = {
        name: {key: statistics.median(s[key] for s in ss) for key in ss[0]}
        for name, ss in samples.items()
    }
    print(f"\nmedians of {repeats} interleaved repeat(s), {n} samples x {m} variants:")
    print(f"{'run':50s} {'wall s':>8s} {'peak RSS MB':>12s} {'CPU s':>8s}")
    for name, med in medians.items():
        print(f"{name:50s} {med['wall_s']:8.2f} {med['peak_rss_mb']:12.0f} {med['cpu_s']:8.2f}")

    ratios: dict[str, float] = {}

    def ratio(label: str, slow: str, fast: str) -> None:
        if slow in medians and fast in medians:
            ratios[label] = medians[slow]["wall_s"] / medians[fast]["wall_s"]

    for model in args.models:
        for w in args.workers:
            ratio(
                f"{model}: plink2 --threads {w} / locusscan --workers {w}",
                f"{model}: plink2 --threads {w}",
                f"{model}: locusscan --workers {w}",
            )
        if 1 in args.workers:
            for w in args.workers:
                if w != 1:
                    ratio(
                        f"{model}: locusscan --workers 1 / --workers {w}",
                        f"{model}: locusscan --workers 1",
                        f"{model}: locusscan --workers {w}",
                    )
            ratio(
                f"{model}: locusscan --workers 1 / 2 dask workers",
                f"{model}: locusscan --workers 1",
                f"{model}: locusscan --scheduler (2 dask workers)",
            )
    print("\nratios of median wall time (> 1: the second is faster):")
    for label, value in ratios.items():
        print(f"  {label:58s} {value:5.2f}x")

    checks = {}
    if plink:
        print("\nlocusscan vs plink2 (last repeat's tables):")
        for model in args.models:
            for w in args.workers:
                checks[f"{model} {w}"] = agreement(out_root / f"{model}-ls-{w}", model)
                print(f"  {model}, {w} worker(s)/thread(s): {checks[f'{model} {w}']}")

    if args.json:
        report = {
            "samples": n,
            "variants": m,
            "repeats": repeats,
            "machine": {
                "cpus": os.cpu_count(),
                "load_average": os.getloadavg(),
                "platform": platform.platform(),
                "python": platform.python_version(),
            },
            "commands": {name: shlex.join(cmd) for name, (_, cmd, _) in runs.items()},
            "runs": samples,
            "medians": medians,
            "ratios": ratios,
            "agreement": checks,
        }
        args.json.write_text(json.dumps(report, indent=1))
        print(f"\nwrote {args.json}")
    shutil.rmtree(out_root, ignore_errors=True)


if __name__ == "__main__":
    main()
