"""Scale: cost per variant per sample of ``locusscan run`` and ``plink2 --glm``, 10k samples up.

For each sample count (default 10,000, 50,000 and 200,000; ``--samples`` adds 500,000 when the
machine has the memory) the standard generator of ``e2e.py`` writes one PLINK file set (10
covariates, allele frequencies 0.05-0.5, 1% missing calls) with enough variants to make the
scan, not the start-up, the bulk of the run. Each tool then scans it twice, in interleaved
repeats, each run a fresh process with one thread (``--workers 1`` / ``--threads 1``):

- all the variants, and
- the first tenth of them (``--extract``), so that the difference of the two runs is the cost of
  the other nine tenths: the marginal cost per variant, free of start-up, input reading and
  per-run set-up. Divided by the sample count it gives the cost per variant per sample, the
  figure that should stay flat as the sample count grows.

Runs: linear; logistic with the exact likelihood-ratio test (locusscan's default); with
``--score`` also logistic ``--test score`` when this build has it; plink2 ``--glm hide-covar
no-firth`` (logistic: Wald test, no Firth fallback). CPU seconds (the run and its worker
processes, from ``wait4``), wall seconds and peak RSS (GNU time) are reported per run, with the
load average before each repeat; the last repeat's tables of both tools are compared.

Usage::

    python bench/scale.py --quick                       # 2,000 and 5,000 samples, 1 repeat
    python bench/scale.py --json scale.json             # 10k, 50k, 200k; 2 repeats
    python bench/scale.py --samples 10000 200000 500000 --variants 2000 500 200 --score
"""

from __future__ import annotations

import argparse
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

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e import agreement, locusscan_cmd, make_dataset, plink_cmd, timed

#: Variants per sample count: about 1e9 genotypes per set, at least 200 variants.
DEFAULT_SAMPLES = (10_000, 50_000, 200_000)


def default_variants(n: int) -> int:
    return max(200, min(5_000, 1_000_000_000 // n // 100 * 100))


def has_score_test(base: list[str]) -> bool:
    """Whether this locusscan's CLI offers ``--test score``."""
    try:
        text = subprocess.run(
            [*base, "run", "--help"], capture_output=True, text=True, timeout=120
        ).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return "--test" in text


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000 and 5,000 samples, 1 repeat")
    parser.add_argument("--samples", nargs="+", type=int, metavar="N")
    parser.add_argument(
        "--variants", nargs="+", type=int, metavar="M", help="variants per sample count"
    )
    parser.add_argument("--repeats", type=int, help="interleaved repeats (default 2; quick 1)")
    parser.add_argument("--models", nargs="+", default=["linear", "logistic"])
    parser.add_argument("--score", action="store_true", help="also logistic --test score")
    parser.add_argument("--no-plink", action="store_true")
    parser.add_argument("--plink", default="plink2")
    parser.add_argument(
        "--locusscan",
        default=f"{shlex.quote(sys.executable)} -m locusscan",
        help="command that runs locusscan (default: this interpreter's -m locusscan)",
    )
    parser.add_argument("--data-root", type=Path, default=Path(tempfile.gettempdir()))
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()

    samples = args.samples or ([2_000, 5_000] if args.quick else list(DEFAULT_SAMPLES))
    variants = args.variants or [default_variants(n) for n in samples]
    if len(variants) != len(samples):
        parser.error("give one --variants count per --samples count")
    repeats = args.repeats or (1 if args.quick else 2)
    base = shlex.split(args.locusscan)
    plink = None if args.no_plink else shutil.which(args.plink)
    score = args.score and has_score_test(base)
    if args.score and not score:
        print("this locusscan has no --test score: skipped")
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")

    out_root = Path(tempfile.mkdtemp(prefix="locusscan-scale-out-"))
    # (label, n, m, subset?) -> command, output folder
    runs: dict[tuple[str, int, int, bool], tuple[list[str], Path, str]] = {}
    for n, m in zip(samples, variants):
        data = args.data_root / f"locusscan-e2e-{n}x{m}"
        t0 = time.perf_counter()
        make_dataset(data, n, m)
        print(f"data {n} x {m}: {data} ({time.perf_counter() - t0:.1f} s)", flush=True)
        tenth = data / "first-tenth.txt"
        if not tenth.exists():
            tenth.write_text("".join(f"v{j}\n" for j in range(max(1, m // 10))))
        for model in args.models:
            kinds = [("locusscan", [])]
            if model == "logistic" and score:
                kinds.append(("locusscan --test score", ["--test", "score"]))
            for subset in (False, True):
                extract = ["--extract", str(tenth)] if subset else []
                for tool, extra in kinds:
                    out = out_root / f"{n}-{model}-{tool.replace(' ', '_')}-{int(subset)}"
                    out.mkdir()
                    cmd = [*locusscan_cmd(base, data, out, model, 1), *extra, *extract]
                    runs[(f"{model}: {tool}", n, m, subset)] = (cmd, out, model)
                if plink:
                    out = out_root / f"{n}-{model}-plink-{int(subset)}"
                    out.mkdir()
                    cmd = [*plink_cmd(plink, data, out, model, 1), *extract]
                    runs[(f"{model}: plink2", n, m, subset)] = (cmd, out, model)

    measured: dict[tuple[str, int, int, bool], list[dict[str, float]]] = {k: [] for k in runs}
    loads = []
    for r in range(repeats):
        loads.append(os.getloadavg()[0])
        print(f"repeat {r + 1}/{repeats} (load {loads[-1]:.2f})", flush=True)
        for key, (cmd, _, _) in runs.items():
            sample = timed(cmd, env)
            measured[key].append(sample)
            label, n, m, subset = key
            print(
                f"  {label:34s} {n:>7d} x {m // 10 if subset else m:>5d}: "
                f"{sample['cpu_s']:7.2f} s CPU {sample['wall_s']:7.2f} s wall "
                f"{sample['peak_rss_mb']:6.0f} MB",
                flush=True,
            )

    def median(key: tuple[str, int, int, bool], what: str) -> float:
        return statistics.median(s[what] for s in measured[key])

    rows = []
    labels = list(dict.fromkeys(k[0] for k in runs))
    for label in labels:
        for n, m in zip(samples, variants):
            full, part = (label, n, m, False), (label, n, m, True)
            if full not in measured:
                continue
            cpu, cpu_part = median(full, "cpu_s"), median(part, "cpu_s")
            marginal = (cpu - cpu_part) / (m - max(1, m // 10))
            rows.append(
                {
                    "run": label,
                    "samples": n,
                    "variants": m,
                    "cpu_s": cpu,
                    "wall_s": median(full, "wall_s"),
                    "peak_rss_mb": median(full, "peak_rss_mb"),
                    "fixed_cpu_s": cpu_part - marginal * max(1, m // 10),
                    "us_per_variant": marginal * 1e6,
                    "ns_per_variant_sample": marginal * 1e9 / n,
                }
            )

    print(f"\nmedians of {repeats} repeat(s); load before repeats: {loads}")
    head = (
        f"{'run':34s} {'samples':>8s} {'variants':>8s} {'CPU s':>8s} {'wall s':>8s} "
        f"{'RSS MB':>7s} {'fixed s':>8s} {'ns/var/sample':>14s}"
    )
    print(head)
    for row in rows:
        print(
            f"{row['run']:34s} {row['samples']:8d} {row['variants']:8d} {row['cpu_s']:8.2f} "
            f"{row['wall_s']:8.2f} {row['peak_rss_mb']:7.0f} {row['fixed_cpu_s']:8.2f} "
            f"{row['ns_per_variant_sample']:14.2f}"
        )

    ratios = {}
    for model in args.models:
        for tool in [t for t in labels if t.startswith(model + ": locusscan")]:
            for n, m in zip(samples, variants):
                ours, theirs = (tool, n, m, False), (f"{model}: plink2", n, m, False)
                if ours in measured and theirs in measured:
                    ratios[f"{tool} vs plink2, {n} samples (CPU)"] = median(
                        theirs, "cpu_s"
                    ) / median(ours, "cpu_s")
            flat = [r for r in rows if r["run"] == tool]
            if len(flat) > 1:
                span = f"{flat[-1]['samples']} / {flat[0]['samples']}"
                ratios[f"{tool}: cost per variant per sample, {span}"] = (
                    flat[-1]["ns_per_variant_sample"] / flat[0]["ns_per_variant_sample"]
                )
    print("\nratios (> 1 before 'vs': plink2 takes longer):")
    for label, value in ratios.items():
        print(f"  {label:70s} {value:6.2f}")

    checks = {}
    if plink:
        print("\nlocusscan vs plink2 (full runs, last repeat):")
        for n, m in zip(samples, variants):
            for model in args.models:
                ours_dir = runs[(f"{model}: locusscan", n, m, False)][1]
                theirs_dir = runs[(f"{model}: plink2", n, m, False)][1]
                for f in theirs_dir.iterdir():
                    shutil.copy(f, ours_dir / f.name)
                checks[f"{model} {n}"] = agreement(ours_dir, model)
                print(f"  {model}, {n} samples: {checks[f'{model} {n}']}")

    if args.json:
        args.json.write_text(
            json.dumps(
                {
                    "machine": {
                        "cpus": os.cpu_count(),
                        "platform": platform.platform(),
                        "python": platform.python_version(),
                    },
                    "load_before_repeats": loads,
                    "commands": {
                        " / ".join(map(str, k)): shlex.join(c) for k, (c, _, _) in runs.items()
                    },
                    "runs": {" / ".join(map(str, k)): v for k, v in measured.items()},
                    "rows": rows,
                    "ratios": ratios,
                    "agreement": checks,
                },
                indent=1,
            )
        )
        print(f"\nwrote {args.json}")
    shutil.rmtree(out_root, ignore_errors=True)


if __name__ == "__main__":
    main()
