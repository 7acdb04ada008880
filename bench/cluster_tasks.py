"""Per-task overhead of a scan on a Dask cluster, from a ``.bed`` of the standard set.

On a ``LocalCluster`` of ``--workers`` worker processes (one thread each) it measures:

- the round trip of an empty task (submit, run, result back): the scheduler's cost per task;
- the one-off transfer of the shared value (plan and the source's reopen recipe), as pickled;
- per task of a real scan (``locusscan.scan`` on the ``.bed``, intercept + 10 covariates): its
  time on the worker, the size of the rows it returns, and the client's wall time per task, so
  that the overhead (wall x workers - work) per task can be read off;
- the scan's wall time against one process reading the same files.

With ``--busy`` it measures instead how busy the workers are on a large-sample scan: ``--workers``
(default 4) worker processes of one thread each scan 200,000 samples x 2,000 variants from a
``.bed`` (``--busy-shape`` to change), and from Dask's task stream (``get_task_stream``) it
reports each worker's busy fraction (seconds computing tasks over the scan's wall time, and over
the span from the first task's start to the last task's end), with the CPU seconds of the
workers, their nannies and the client (which also runs the scheduler) against one process
scanning the same files here.

Usage::

    python bench/cluster_tasks.py [--quick] [--workers 2] [--models linear logistic]
                                  [--data-dir DIR]
    python bench/cluster_tasks.py --busy [--workers 4] [--models logistic]

The data are those of ``bench/e2e.py`` (same seed; written once into ``--data-dir``).
"""

from __future__ import annotations

import argparse
import os
import pickle
import statistics
import sys
import tempfile
import time
from pathlib import Path

import pandas as pd

sys.path.insert(0, str(Path(__file__).parent))
import e2e


def _noop() -> None:
    return None


def _cpu_seconds() -> float:
    import psutil

    times = psutil.Process().cpu_times()
    return float(times.user + times.system)


def busy(args: argparse.Namespace) -> None:
    """Workers' busy fractions and total CPU on a large-sample scan (see the module's notes)."""
    import distributed
    import locusscan
    from locusscan.genotypes import BedSource

    n, m = args.busy_shape
    data = args.data_dir or Path(tempfile.gettempdir()) / f"locusscan-e2e-{n}x{m}"
    prefix = e2e.make_dataset(data, n, m)
    pheno = pd.read_csv(data / "pheno.txt", sep="\t")
    covar = pd.read_csv(data / "covar.txt", sep="\t")
    source = BedSource(prefix)
    covariates = covar.drop(columns=["#FID", "IID"]).to_numpy()
    workers = args.workers
    print(f"load average {os.getloadavg()[0]:.2f}; {n} x {m}, {workers} workers of 1 thread")
    cluster = distributed.LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0"
    )
    client = distributed.Client(cluster)
    try:
        # Warm the workers (imports, first reads) before anything is timed.
        y0 = pheno["Q"].to_numpy(dtype=float)
        locusscan.scan(source, y0[:], covariates, client=client, progress=False)
        for model in args.models:
            y = pheno["Q" if model == "linear" else "B"].to_numpy(dtype=float)
            if model == "logistic":
                y = y - 1
            kwargs = {"model": model, "progress": False}
            cpu0, t0 = _cpu_seconds(), time.perf_counter()
            serial = locusscan.scan(source, y, covariates, **kwargs)
            one_wall, one_cpu = time.perf_counter() - t0, _cpu_seconds() - cpu0

            def cpu_of_cluster() -> float:
                on_workers = client.run(_cpu_seconds)
                on_nannies = client.run(_cpu_seconds, nanny=True)
                return sum(on_workers.values()) + sum(on_nannies.values()) + _cpu_seconds()

            cpu0 = cpu_of_cluster()
            t0 = time.perf_counter()
            with distributed.get_task_stream(client) as stream:
                remote = locusscan.scan(source, y, covariates, client=client, **kwargs)
            wall = time.perf_counter() - t0
            cpu = cpu_of_cluster() - cpu0
            pd.testing.assert_frame_equal(remote, serial, check_exact=True)
            computing: dict[str, float] = {}
            starts, stops, tasks = [], [], 0
            for record in stream.data:
                for piece in record.get("startstops", ()):
                    if piece["action"] != "compute":
                        continue
                    where = record["worker"]
                    computing[where] = computing.get(where, 0.0) + piece["stop"] - piece["start"]
                    starts.append(piece["start"])
                    stops.append(piece["stop"])
                tasks += 1
            span = max(stops) - min(starts)
            of_wall = sorted(c / wall for c in computing.values())
            of_span = sorted(c / span for c in computing.values())
            print(
                f"{model}: one process {one_wall:.2f} s wall, {one_cpu:.2f} s CPU; {workers} "
                f"workers {wall:.2f} s wall ({one_wall / wall:.2f}x), {cpu:.2f} s CPU "
                f"({cpu / one_cpu:.2f}x one process); {tasks} tasks; busy of the wall: "
                + ", ".join(f"{100 * b:.0f}%" for b in of_wall)
                + f"; of the tasks' span ({span:.2f} s): "
                + ", ".join(f"{100 * b:.0f}%" for b in of_span),
                flush=True,
            )
        print(f"load average {os.getloadavg()[0]:.2f}")
    finally:
        client.close()
        cluster.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000 x 2,000")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--models", nargs="+", default=["linear", "logistic"])
    parser.add_argument("--data-dir", type=Path)
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--busy-shape", type=int, nargs=2, default=[200_000, 2_000])
    args = parser.parse_args()
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    if args.busy:
        if "--workers" not in sys.argv:
            args.workers = 4
        busy(args)
        return
    import distributed
    import locusscan
    from locusscan import _distributed
    from locusscan.genotypes import BedSource

    n, m = (2000, 2000) if args.quick else (10_000, 10_000)
    data = args.data_dir or Path(tempfile.gettempdir()) / f"locusscan-e2e-{n}x{m}"
    prefix = e2e.make_dataset(data, n, m)
    pheno = pd.read_csv(data / "pheno.txt", sep="\t")
    covar = pd.read_csv(data / "covar.txt", sep="\t")
    source = BedSource(prefix)
    covariates = covar.drop(columns=["#FID", "IID"]).to_numpy()
    print(f"load average {os.getloadavg()[0]:.2f}; {n} samples x {m} variants, 10 covariates")

    cluster = distributed.LocalCluster(
        n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0"
    )
    client = distributed.Client(cluster)
    try:
        client.submit(_noop, pure=False).result()
        trips = []
        for _ in range(100):
            t0 = time.perf_counter()
            client.submit(_noop, pure=False).result()
            trips.append(time.perf_counter() - t0)
        print(f"empty task round trip: median {1e3 * statistics.median(trips):.2f} ms")
        # Warm the workers (imports, first reads) before anything is timed.
        locusscan.scan(source, pheno["Q"].to_numpy(), covariates, client=client, progress=False)

        tasks: list[tuple[float, int]] = []
        for model in args.models:
            y = pheno["Q" if model == "linear" else "B"].to_numpy(dtype=float)
            if model == "logistic":
                y = y - 1
            kwargs = {"model": model, "progress": False}
            t0 = time.perf_counter()
            serial = locusscan.scan(source, y, covariates, **kwargs)
            one = time.perf_counter() - t0
            shared_sizes: list[int] = []
            put = _distributed._put

            def measured_put(c, value, put=put, shared_sizes=shared_sizes):
                shared_sizes.append(len(pickle.dumps(value, protocol=5)))
                return put(c, value)

            _distributed._put = measured_put
            tasks.clear()
            on_result_sizes: list[int] = []
            run_tasks = _distributed._run_tasks

            def counted(*a, run_tasks=run_tasks, sizes=on_result_sizes, **k):
                results = run_tasks(*a, **k)
                for table in results:
                    tasks.append((float(table.attrs.get("seconds", 0.0)), len(table)))
                    sizes.append(len(pickle.dumps(table, protocol=5)))
                return results

            _distributed._run_tasks = counted
            try:
                t0 = time.perf_counter()
                remote = locusscan.scan(source, y, covariates, client=client, **kwargs)
                wall = time.perf_counter() - t0
            finally:
                _distributed._put, _distributed._run_tasks = put, run_tasks
            pd.testing.assert_frame_equal(remote, serial, check_exact=True)
            work = sum(t for t, _ in tasks)
            over = (wall * args.workers - work) / max(len(tasks), 1)
            print(
                f"{model}: one process {one:.2f} s; {args.workers} workers {wall:.2f} s "
                f"({one / wall:.2f}x); {len(tasks)} tasks, work per task median "
                f"{statistics.median(t for t, _ in tasks):.2f} s; idle+overhead per task "
                f"{over * 1e3:.0f} ms; shared value {sum(shared_sizes) / 1e6:.2f} MB sent "
                f"{len(shared_sizes)}x; rows per task {statistics.median(r for _, r in tasks):.0f} "
                f"({statistics.median(on_result_sizes) / 1e3:.0f} kB)"
            )
        print(f"load average {os.getloadavg()[0]:.2f}")
    finally:
        client.close()
        cluster.close()


if __name__ == "__main__":
    main()
