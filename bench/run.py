"""Per-variant time and memory of ``linear_f_test`` and ``logistic_lrt`` against their peers.

Data (fixed seed): the standard set, n = 10,000 samples x m = 10,000 variants, and the small set,
n = 2,000 x m = 2,000; dosages 0/1/2 with 1% NaN, an intercept plus 10 normal covariates (p = 11),
a quantitative and a binary phenotype, ``test_size`` = 1, ``tested_cols`` = [0]; logistic fits with
``max_iter`` = 25 and ``tol`` = 1e-10 (locusscan's defaults).

Timed, in interleaved repeats (median reported):

- locusfit in calls of ``--chunk`` (300) variants, and in one large call over all timed variants;
- the exact path (test-only module ``_locusfit_internal``, when built) on a sample of variants;
- Debian's ``plink2 --glm --threads 1`` (linear; logistic with ``no-firth``) on a .bed of the timed
  variants, its start-up (a one-variant run) subtracted; skipped when plink2 is not installed;
- a statsmodels loop (OLS; Logit full and null fits) and a NumPy ``lstsq`` loop on samples.

Peak memory beyond the argument copies the binding makes is measured in a fresh process per call
kind (Linux: peak RSS reset through /proc/self/clear_refs). The run ends with a check that
locusfit's numbers agree with plink2's printed columns (BETA, SE, OBS_CT, and F = T_STAT^2 for the
linear model) to their printed precision.

Usage::

    python bench/run.py                 # both data sets, 3000 variants timed, 3 repeats
    python bench/run.py --quick         # a smoke run: fewer variants and one repeat
    python bench/run.py --variants 10000 --repeats 5 --sets standard

To compare builds, point ``--module-dir`` at a build directory (e.g. a CMake build with
``-DLOCUSFIT_TUNE_FLAGS=-march=native``); the module used is printed.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from collections.abc import Callable
from pathlib import Path

import numpy as np
from locusscan import DEFAULT_MAX_ITER, DEFAULT_TOL

SETS = {"standard": (10_000, 10_000), "small": (2_000, 2_000)}
N_COVARIATES = 10  # plus the intercept column: p = 11
NAN_RATE = 0.01
# locusscan's defaults, so that the figures describe what a scan does.
MAX_ITER = DEFAULT_MAX_ITER
TOL = DEFAULT_TOL
SEED = 20240531


def make_data(n: int, m: int, seed: int = SEED) -> dict[str, np.ndarray]:
    """The benchmark data set: genotypes (n x m, 1% NaN), covariates (n x 11), two phenotypes."""
    rng = np.random.default_rng(seed)
    freq = rng.uniform(0.05, 0.5, size=m)
    genotypes = rng.binomial(2, freq, size=(n, m)).astype(np.float64)
    genotypes[rng.random((n, m)) < NAN_RATE] = np.nan
    covariates = np.column_stack([np.ones(n), rng.normal(size=(n, N_COVARIATES))])
    eta = covariates[:, 1:] @ rng.normal(scale=0.2, size=N_COVARIATES)
    dosage0 = np.nan_to_num(genotypes[:, 0], nan=float(np.nanmean(genotypes[:, 0])))
    quantitative = eta + 0.1 * dosage0 + rng.normal(size=n)
    binary = (rng.random(n) < 1.0 / (1.0 + np.exp(-(eta - 0.5)))).astype(np.float64)
    return {
        # Column-major, like the module's own copy: a chunk of variants is one contiguous block.
        "genotypes": np.asfortranarray(genotypes),
        "covariates": covariates,
        "quantitative": quantitative,
        "binary": binary,
    }


# --------------------------------------------------------------------------------------------
# locusfit calls


def run_locusfit(module, kind: str, data: dict, cols: np.ndarray, chunk: int, **kw) -> np.ndarray:
    """Runs ``kind`` over the variant columns ``cols`` in calls of ``chunk`` variants."""
    g, c = data["genotypes"], data["covariates"]
    out = np.empty((len(cols), 4))
    for start in range(0, len(cols), chunk):
        part = cols[start : start + chunk]
        contiguous = part[-1] - part[0] == len(part) - 1
        block = g[:, part[0] : part[-1] + 1] if contiguous else g[:, part]
        res = out[start : start + block.shape[1]]
        if kind == "linear":
            module.linear_f_test(block, c, data["quantitative"], 1, [0], res, **kw)
        else:
            module.logistic_lrt(block, c, data["binary"], 1, [0], res, MAX_ITER, TOL, **kw)
    return out


def run_exact(paths_module, kind: str, data: dict, cols: np.ndarray, chunk: int) -> np.ndarray:
    return run_locusfit(paths_module, kind, data, cols, chunk, exact=True)


# --------------------------------------------------------------------------------------------
# Peers


def statsmodels_loop(kind: str, data: dict, cols: np.ndarray) -> None:
    import statsmodels.api as sm

    c = data["covariates"]
    for j in cols:
        g = data["genotypes"][:, j]
        keep = ~np.isnan(g)
        x = np.column_stack([g[keep], c[keep]])
        if kind == "linear":
            fit = sm.OLS(data["quantitative"][keep], x).fit()
            fit.f_test(np.eye(1, x.shape[1]))
        else:
            y = data["binary"][keep]
            full = sm.Logit(y, x).fit(disp=0, maxiter=MAX_ITER)
            null = sm.Logit(y, c[keep]).fit(disp=0, maxiter=MAX_ITER)
            _ = full.llf - null.llf


def numpy_lstsq_loop(data: dict, cols: np.ndarray) -> None:
    c = data["covariates"]
    y = data["quantitative"]
    for j in cols:
        g = data["genotypes"][:, j]
        keep = ~np.isnan(g)
        x = np.column_stack([g[keep], c[keep]])
        beta, rss, _, _ = np.linalg.lstsq(x, y[keep], rcond=None)
        xtx_inv = np.linalg.inv(x.T @ x)
        sigma2 = rss[0] / (keep.sum() - x.shape[1])
        _ = beta[0] ** 2 / (xtx_inv[0, 0] * sigma2)


class Plink:
    """plink2 on a .bed of the timed variants (written once per data set)."""

    def __init__(self, data: dict, cols: np.ndarray, workdir: Path) -> None:
        from bed_reader import to_bed

        self.dir = workdir
        n = data["genotypes"].shape[0]
        iid = [f"s{i}" for i in range(n)]
        sid = [f"v{j}" for j in cols]
        to_bed(
            workdir / "g.bed",
            data["genotypes"][:, cols].astype(np.float32),
            properties={
                "fid": iid,
                "iid": iid,
                "sid": sid,
                "chromosome": ["1"] * len(cols),
                "bp_position": np.arange(1, len(cols) + 1),
            },
        )
        with open(workdir / "pheno.txt", "w") as f:
            f.write("#FID\tIID\tQ\tB\n")
            for i in range(n):
                q, b = data["quantitative"][i], int(data["binary"][i]) + 1
                f.write(f"{iid[i]}\t{iid[i]}\t{q:.17g}\t{b}\n")
        with open(workdir / "covar.txt", "w") as f:
            names = "\t".join(f"C{k}" for k in range(1, N_COVARIATES + 1))
            f.write(f"#FID\tIID\t{names}\n")
            for i in range(n):
                values = "\t".join(f"{v:.17g}" for v in data["covariates"][i, 1:])
                f.write(f"{iid[i]}\t{iid[i]}\t{values}\n")
        (workdir / "one.txt").write_text(sid[0] + "\n")

    def run(self, kind: str, one: bool = False) -> float:
        """Wall seconds of one plink2 run (kind: linear or logistic)."""
        pheno = "Q" if kind == "linear" else "B"
        cmd = [
            "plink2",
            "--bfile", str(self.dir / "g"),
            "--pheno", str(self.dir / "pheno.txt"), "--pheno-name", pheno,
            "--covar", str(self.dir / "covar.txt"),
            "--glm", "hide-covar", "no-firth", "cols=+beta",
            "--threads", "1", "--memory", "2000",
            "--out", str(self.dir / ("one" if one else "all")),
        ]  # fmt: skip
        if one:
            cmd += ["--extract", str(self.dir / "one.txt")]
        start = time.perf_counter()
        subprocess.run(cmd, check=True, capture_output=True)
        return time.perf_counter() - start

    def table(self, kind: str) -> dict[str, np.ndarray]:
        pheno = "Q" if kind == "linear" else "B"
        path = self.dir / f"all.{pheno}.glm.{kind}"
        with open(path) as f:
            header = f.readline().lstrip("#").split()
            rows = [line.split() for line in f]
        col = {name: i for i, name in enumerate(header)}
        out = {"ok": np.array([r[col["ERRCODE"]] == "." for r in rows])}
        # plink2 reports the effect of its A1 allele (the minor one); locusfit's dosages count
        # allele "A1" of the .bim, so the sign flips where plink2 picked the other allele.
        sign = np.array([1.0 if r[col["A1"]] == "A1" else -1.0 for r in rows])
        for name in ("OBS_CT", "BETA", "SE", "T_STAT"):
            if name in col:
                out[name] = np.array(
                    [float(r[col[name]]) if r[col[name]] != "NA" else np.nan for r in rows]
                )
        out["BETA"] = out["BETA"] * sign
        return out


# --------------------------------------------------------------------------------------------
# Memory probe (runs in a fresh interpreter)


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def memory_probe(kind: str, n: int, variants: int) -> dict:
    """Peak RSS growth of one call beyond the binding's argument copies, in a fresh process."""
    import locusfit

    data = make_data(n, variants, seed=SEED + 1)
    block = data["genotypes"]
    res = np.empty((variants, 4))
    small = np.ascontiguousarray(block[:, :1])
    warm = np.empty((1, 4))
    if kind == "linear":
        locusfit.linear_f_test(small, data["covariates"], data["quantitative"], 1, [0], warm)
    else:
        locusfit.logistic_lrt(
            small, data["covariates"], data["binary"], 1, [0], warm, MAX_ITER, TOL
        )
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _status_kib("VmRSS")
    if kind == "linear":
        locusfit.linear_f_test(block, data["covariates"], data["quantitative"], 1, [0], res)
    else:
        locusfit.logistic_lrt(block, data["covariates"], data["binary"], 1, [0], res, MAX_ITER, TOL)
    peak = _status_kib("VmHWM")
    copies = (block.size + data["covariates"].size + n) * 8 / 1024
    return {"copies_kib": copies, "growth_kib": peak - before}


def measure_memory(kind: str, n: int, variants: int, module_dir: str | None) -> dict | None:
    if not os.path.exists("/proc/self/clear_refs"):
        return None
    # Every block of 64 KiB or more gets fresh pages of its own and returns them when freed, so the
    # peak RSS growth of the call is what it allocates (the copies included), not heap reuse.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0")
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    cmd = [sys.executable, __file__, "--memory-probe", kind, str(n), str(variants)]
    try:
        out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    except subprocess.CalledProcessError:
        return None
    return json.loads(out.strip().splitlines()[-1])


# --------------------------------------------------------------------------------------------
# The run


def interleaved(runs: dict[str, Callable[[], object]], repeats: int) -> dict[str, float]:
    """Median wall seconds of each run, the runs interleaved in every repeat."""
    times: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(repeats):
        for name, fn in runs.items():
            gc.collect()
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(ts) for name, ts in times.items()}


def agreement(ours: np.ndarray, plink: dict[str, np.ndarray], kind: str) -> str:
    ok = plink["ok"] & np.isfinite(plink["BETA"])
    checks = [
        ("beta", ours[ok, 0], plink["BETA"][ok]),
        ("se", ours[ok, 1], plink["SE"][ok]),
        ("n", ours[ok, 2], plink["OBS_CT"][ok]),
    ]
    if kind == "linear":
        checks.append(("F=T^2", ours[ok, 3], plink["T_STAT"][ok] ** 2))
    parts = []
    worst = 0.0
    for name, a, b in checks:
        # plink2 prints 6 significant digits; T^2 doubles the relative rounding of T.
        tol = 2.5e-5 if name == "F=T^2" else 1.2e-5
        err = np.abs(a - b) / np.maximum(np.abs(b), 1e-300)
        bad = int(np.sum(~(err <= tol) & (np.abs(a - b) > 1e-6)))
        worst = max(worst, float(np.max(err, initial=0.0)))
        parts.append(f"{name} {bad} off")
    verdict = "AGREE" if all(p.endswith(" 0 off") for p in parts) else "DISAGREE"
    return f"{verdict} on {int(ok.sum())} variants ({', '.join(parts)}; max rel diff {worst:.1e})"


def fmt_us(seconds: float, count: int) -> str:
    return f"{seconds / count * 1e6:10.1f}"


def bench_set(name: str, args, lf, paths, plink_ok: bool) -> None:
    n, m = SETS[name]
    variants = min(args.variants, m)
    print(f"\n=== {name} data: n = {n}, m = {m}; timing {variants} variants ===", flush=True)
    data = make_data(n, m)
    rng = np.random.default_rng(SEED)
    cols = np.arange(variants)
    exact_cols = np.sort(
        rng.choice(variants, size=min(args.exact_variants, variants), replace=False)
    )
    peer_cols = np.sort(rng.choice(variants, size=min(args.peer_variants, variants), replace=False))
    logit_cols = peer_cols[: max(1, len(peer_cols) // 4)]
    large = {}

    runs: dict[str, tuple[Callable[[], object], int]] = {
        "linear: locusfit, chunks": (
            lambda: large.__setitem__("lin", run_locusfit(lf, "linear", data, cols, args.chunk)),
            variants,
        ),
        "linear: locusfit, one call": (
            lambda: run_locusfit(lf, "linear", data, cols, variants),
            variants,
        ),
        "logistic: locusfit, chunks": (
            lambda: large.__setitem__("log", run_locusfit(lf, "logistic", data, cols, args.chunk)),
            variants,
        ),
        "logistic: locusfit, one call": (
            lambda: run_locusfit(lf, "logistic", data, cols, variants),
            variants,
        ),
    }
    if paths is not None:
        runs["linear: exact path"] = (
            lambda: run_exact(paths, "linear", data, exact_cols, args.chunk),
            len(exact_cols),
        )
        runs["logistic: exact path"] = (
            lambda: run_exact(paths, "logistic", data, exact_cols, args.chunk),
            len(exact_cols),
        )
    plink = None
    tmp = None
    if plink_ok:
        tmp = Path(tempfile.mkdtemp(prefix="locusfit-bench-"))
        plink = Plink(data, cols, tmp)
        for kind in ("linear", "logistic"):
            runs[f"{kind}: plink2 --threads 1"] = (lambda k=kind: plink.run(k), variants)
            runs[f"{kind}: plink2 start-up"] = (lambda k=kind: plink.run(k, one=True), 1)
    runs["linear: statsmodels loop"] = (
        lambda: statsmodels_loop("linear", data, peer_cols),
        len(peer_cols),
    )
    runs["linear: numpy lstsq loop"] = (lambda: numpy_lstsq_loop(data, peer_cols), len(peer_cols))
    runs["logistic: statsmodels loop"] = (
        lambda: statsmodels_loop("logistic", data, logit_cols),
        len(logit_cols),
    )

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        medians = interleaved({k: fn for k, (fn, _) in runs.items()}, args.repeats)
    per_variant = {}
    for key, (_, count) in runs.items():
        if "start-up" in key:
            continue
        seconds = medians[key]
        if "plink2" in key:
            kind = key.split(":")[0]
            seconds = max(seconds - medians[f"{kind}: plink2 start-up"], 0.0)
        per_variant[key] = seconds / count
    print(f"{'run':34s} {'us/variant':>10s}  variants")
    for key, (_, count) in runs.items():
        if key in per_variant:
            print(f"{key:34s} {per_variant[key] * 1e6:10.1f}  {count}")
    if plink_ok:
        print("(plink2: median wall time of the run minus that of a one-variant run)")

    def ratio(a: str, b: str) -> str:
        if a in per_variant and b in per_variant and per_variant[b] > 0:
            return f"{per_variant[a] / per_variant[b]:.1f}x"
        return "n/a"

    chunks = "linear: locusfit, chunks"
    print(f"headline ratios (calls of {args.chunk} variants, this build):")
    print(
        f"  linear: plink2 / locusfit        = {ratio('linear: plink2 --threads 1', chunks)}"
        "   (target >= 25x)"
    )
    print(
        f"  linear: exact path / locusfit    = {ratio('linear: exact path', chunks)}"
        "   (target >= 30x)"
    )
    print(
        f"  logistic: locusfit / plink2      = "
        f"{ratio('logistic: locusfit, chunks', 'logistic: plink2 --threads 1')}"
        "   (target <= 0.6x; LRT = 2 fits vs plink2's 1 Wald fit)"
    )
    print(
        f"  logistic: exact path / locusfit  = "
        f"{ratio('logistic: exact path', 'logistic: locusfit, chunks')}"
    )

    for kind in ("linear", "logistic"):
        for label, count in (("chunk", args.chunk), ("one call", variants)):
            mem = measure_memory(kind, n, min(count, variants), args.module_dir)
            if mem is None:
                print(f"memory {kind} {label}: not measured (needs Linux /proc)")
                continue
            extra = mem["growth_kib"] - mem["copies_kib"]
            print(
                f"memory {kind}, {label} of {min(count, variants)} variants: argument copies "
                f"{mem['copies_kib'] / 1024:.1f} MiB, peak RSS growth "
                f"{mem['growth_kib'] / 1024:.1f} MiB, beyond copies {extra / 1024:.2f} MiB "
                f"({100 * extra / mem['copies_kib']:.1f}% of copies; target <= 20%)"
            )

    if plink is not None:
        for kind, key in (("linear", "lin"), ("logistic", "log")):
            print(
                f"agreement with plink2 ({kind}): {agreement(large[key], plink.table(kind), kind)}"
            )
        shutil.rmtree(tmp, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sets", default="standard,small", help="comma list of standard, small")
    parser.add_argument("--variants", type=int, default=3000, help="variants timed per set")
    parser.add_argument("--chunk", type=int, default=300, help="variants per call")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--exact-variants", type=int, default=30, help="sample for the exact path")
    parser.add_argument("--peer-variants", type=int, default=40, help="sample for Python peers")
    parser.add_argument("--no-plink", action="store_true", help="skip plink2")
    parser.add_argument(
        "--quick", action="store_true", help="600 variants, 1 repeat, small samples"
    )
    parser.add_argument("--module-dir", help="directory holding the locusfit build to use")
    parser.add_argument("--memory-probe", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_probe:
        kind, n, variants = args.memory_probe
        print(json.dumps(memory_probe(kind, int(n), int(variants))))
        return
    if args.module_dir:
        sys.path.insert(0, args.module_dir)
    if args.quick:
        args.variants, args.repeats = min(args.variants, 600), 1
        args.exact_variants, args.peer_variants = min(args.exact_variants, 8), 12

    import locusfit

    try:
        import _locusfit_internal as paths
    except ImportError:
        paths = None
    print(f"locusfit: {locusfit.__file__}")
    if paths is None:
        print("exact path: skipped (build with LOCUSFIT_TESTING=ON for _locusfit_internal)")
    plink_ok = not args.no_plink and shutil.which("plink2") is not None
    if not plink_ok:
        print("plink2: skipped (" + ("--no-plink" if args.no_plink else "not installed") + ")")
    else:
        version = subprocess.run(["plink2", "--version"], capture_output=True, text=True)
        print(f"plink2: {version.stdout.strip()}")
    print(f"threads: 1 (locusfit is single-threaded); cores visible: {os.cpu_count()}")
    for name in args.sets.split(","):
        bench_set(name.strip(), args, locusfit, paths, plink_ok)


if __name__ == "__main__":
    main()
