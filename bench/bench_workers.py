"""Logistic scan throughput with ``workers=2`` (and a 2-worker Dask cluster) against ``workers=1``.

Data: the standard benchmark set (n = 10,000 samples x m = 10,000 variants, dosages 0/1/2 with 1%
missing, an intercept plus 10 normal covariates, fixed seed) with a binary phenotype; ``--variants``
takes fewer. Runs are interleaved and the median of each is reported; the two tables must be
identical bit for bit.

Usage::

    python bench/bench_workers.py [--samples 10000] [--variants 10000] [--repeats 1] [--dask]

``--dask`` adds a scan on a ``LocalCluster`` of two single-threaded worker processes (started once,
before the timed runs).

The process pool spawns fresh interpreters, so the figure includes their start-up (about a second);
it is amortised over larger scans. Wall-clock ratios need two otherwise idle cores; the CPU seconds
each run spends (this process plus its workers; for the cluster, this process, the scheduler and
each worker) are printed too, since they show whether the pool or the cluster adds work, whatever
else the machine is doing.
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import time

import locusscan
import numpy as np
import pandas as pd


def make_data(n_samples: int, n_variants: int, seed: int = 20240601):
    rng = np.random.default_rng(seed)
    freq = rng.uniform(0.05, 0.5, size=n_variants)
    genotypes = rng.binomial(2, freq, size=(n_samples, n_variants)).astype(np.float64)
    genotypes[rng.random(genotypes.shape) < 0.01] = np.nan
    covariates = rng.normal(size=(n_samples, 10))
    eta = -0.5 + covariates[:, :3] @ np.array([0.2, -0.1, 0.1])
    phenotype = (rng.random(n_samples) < 1.0 / (1.0 + np.exp(-eta))).astype(np.float64)
    return genotypes, phenotype, covariates


def _cpu_seconds() -> float:
    """User + system CPU seconds of this process and its finished children."""
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        total += usage.ru_utime + usage.ru_stime
    return total


def _own_cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def _cluster_cpu_seconds(client) -> list[float]:
    """CPU seconds so far of the scheduler and of each worker process."""
    workers = client.run(_own_cpu_seconds)
    return [client.run_on_scheduler(_own_cpu_seconds), *(workers[w] for w in sorted(workers))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=10_000)
    parser.add_argument("--variants", type=int, default=10_000)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--dask", action="store_true", help="also time a 2-worker Dask cluster")
    args = parser.parse_args()

    runs: dict[str, dict] = {"workers=1": {"workers": 1}, "workers=2": {"workers": 2}}
    cluster = None
    if args.dask:
        import distributed

        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        )
        runs["dask 2 workers"] = {"client": distributed.Client(cluster)}

    genotypes, phenotype, covariates = make_data(args.samples, args.variants)
    print(
        f"logistic scan: {args.samples} samples x {args.variants} variants, 11 covariate columns "
        f"(intercept added), {os.cpu_count()} CPUs"
    )
    times: dict[str, list[float]] = {label: [] for label in runs}
    tables: dict[str, pd.DataFrame] = {}
    for _ in range(args.repeats):
        for label, options in runs.items():
            client = options.get("client")
            cluster0 = _cluster_cpu_seconds(client) if client is not None else []
            cpu0 = _cpu_seconds()
            start = time.perf_counter()
            tables[label] = locusscan.scan(
                genotypes, phenotype, covariates, model="logistic", progress=False, **options
            )
            times[label].append(time.perf_counter() - start)
            cpu = _cpu_seconds() - cpu0
            note = ""
            if client is not None:
                spent = [b - a for a, b in zip(cluster0, _cluster_cpu_seconds(client))]
                note = (
                    f" here + {spent[0]:.2f} scheduler + "
                    + " + ".join(f"{s:.2f}" for s in spent[1:])
                    + " workers"
                )
            print(f"  {label}: {times[label][-1]:.2f} s wall, {cpu:.2f} CPU s{note}")
    base = statistics.median(times["workers=1"])
    for label in runs:
        pd.testing.assert_frame_equal(tables[label], tables["workers=1"], check_exact=True)
        median = statistics.median(times[label])
        print(
            f"median {label}: {args.variants / median:.0f} variants/s, "
            f"speed-up {base / median:.2f}x"
        )
    print("all tables identical bit for bit")
    if cluster is not None:
        runs["dask 2 workers"]["client"].close()
        cluster.close()


if __name__ == "__main__":
    main()
