"""Kill and interrupt campaign: `locusscan run` stopped by a signal at a random moment, repeatedly.

Each trial starts ``locusscan run`` on a simulated cohort (PLINK files; 1 or 2 worker processes, or
a Dask cluster of two workers started here), waits a random time within the run's usual length and
sends a random signal (SIGKILL, SIGTERM, SIGINT, SIGHUP); Dask trials may instead kill one or both
cluster workers mid-scan. All trials write to the same output prefix (with ``--overwrite
--resume``), so each run meets whatever the previous one left: the finished parts of a stopped run
are taken up by the next (whose table, when it finishes, must be the reference table), and the
outputs of a finished run are removed so that the next trial scans again. After each trial it
checks:

- no hang: the run ends within ``--hang-seconds`` of the signal;
- no process of the run is left a few seconds after it ends (its worker processes included);
- exit status: 0 (finished before the signal), 130 (SIGINT), 128 + n (SIGTERM, SIGHUP), -9
  (SIGKILL); while the interpreter is still starting (before it has printed anything, and before
  any file exists) or already exiting after its summary, the signal's own default action (or, for
  an interrupted import, 1); with Dask worker deaths, 0;
- no table without its own metadata: a table in place has its JSON beside it, whose
  ``table_sha256`` is the table's, and the plots the JSON lists; a table from a run that exited 0
  equals the reference table bit for bit;
- temporary files: only a SIGKILLed run may leave some, and the next run that gets going removes
  them (checked after every later trial that reached its scan, and by a last clean run).

With ``--cluster-minutes M`` it then runs a cluster campaign for M minutes: a ``dask scheduler``
and a ``dask worker --nworkers 2 --nthreads 1`` started here as processes of their own, and
``locusscan run --scheduler ... --resume`` stopped at a random moment by one of: the client
killed (SIGKILL, SIGTERM or SIGINT to ``locusscan run``), the scheduler killed (SIGKILL; started
again on the same address a moment later), or every worker process killed (SIGKILL; their nannies
start new ones). The next trial resumes from what was left. Besides the checks above it counts the
re-run tasks: a part file a run writes for variants that a part already on disk held (written
before the run, or earlier in the same run) is work done twice; the summary gives their number
against all parts written. Before each trial the cluster is brought back to two idle workers.
``--cluster-only`` skips the other campaigns.

With ``--storm-signals N`` it then runs a Ctrl-C storm on pooled runs: ``locusscan run
--workers 2`` and a Python ``scan(..., workers=2)``, each started in a session of its own and sent
bursts of one to four SIGINTs to its whole process group (as a terminal sends Ctrl-C to the
workers too) at random moments, until N signals have been sent. Each trial must end within
``--hang-seconds`` of its last signal, leave no process behind, and end as a stopped run does:
the command with 130 (its first Ctrl-C unwinds the run) or killed by SIGINT (a second Ctrl-C
ends it at once), the Python script with its ``KeyboardInterrupt`` (killed by SIGINT), or 0 when
it finished first. ``--storm-only`` skips the campaign above.

Usage::

    python bench/kill_campaign.py [--minutes 3] [--samples 1000] [--variants 6000] [--seed 1]
                                  [--no-dask] [--storm-signals 500] [--storm-only]
                                  [--cluster-minutes 3] [--cluster-only]

Prints one line per trial and a summary; exits 1 if any check failed.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import hashlib
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SIGNALS = {
    "KILL": signal.SIGKILL,
    "TERM": signal.SIGTERM,
    "INT": signal.SIGINT,
    "HUP": signal.SIGHUP,
}
EXPECTED = {"KILL": -9, "TERM": 128 + signal.SIGTERM, "INT": 130, "HUP": 128 + signal.SIGHUP}


def descendants(pid: int) -> set[int]:
    """All live descendants of ``pid`` (Linux /proc)."""
    parent_of: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as handle:
                fields = handle.read().rpartition(")")[2].split()
        except OSError:
            continue
        if fields[0] not in ("Z", "X"):
            parent_of[int(entry)] = int(fields[1])
    found: set[int] = set()
    frontier = {pid}
    while frontier:
        frontier = {child for child, parent in parent_of.items() if parent in frontier}
        frontier -= found
        found |= frontier
    return found


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as handle:
            state = handle.read().rpartition(")")[2].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


def settle(client, killed: set[int], timeout: float = 120) -> None:
    """Wait until the cluster's nannies have replaced the killed workers."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            client.wait_for_workers(2, timeout=5)
            pids = client.run(os.getpid)
            if len(pids) == 2 and not set(pids.values()) & killed:
                return
        except Exception:  # a worker went away between the two calls
            pass
        time.sleep(0.2)
    raise TimeoutError("the cluster did not replace its killed workers")


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def check_outputs(folder: Path, stem: str, reference: bytes | None, finished: bool) -> list[str]:
    """Problems with the output set in ``folder`` (empty when it is whole or absent)."""
    problems = []
    table = folder / f"{stem}.tsv.gz"
    meta = folder / f"{stem}.json"
    if table.exists():
        if not meta.exists():
            return ["a table without metadata"]
        info = json.loads(meta.read_text())
        if info.get("table_sha256") != sha256(table):
            problems.append("a table beside another run's metadata")
        plots = sorted(p.name for p in folder.glob(f"{stem}.*.png"))
        if plots != sorted(info.get("plots", [])):
            problems.append(f"plots {plots} but the metadata lists {info.get('plots')}")
        if finished and reference is not None and table.read_bytes() != reference:
            problems.append("a finished table differs from the reference")
    elif finished:
        problems.append("a run that exited 0 left no table")
    return problems


def after_exit(
    status: int,
    expected: set[int],
    err: bytes,
    seen: set[int],
    out: Path,
    stem: str,
    reference: bytes | None,
    finished: bool,
) -> list[str]:
    """What is wrong once a run has ended: its exit status, processes it left, its outputs."""
    problems = []
    if status not in expected:
        last = err.decode(errors="replace").strip().splitlines()[-1:] or [""]
        problems.append(f"exit {status} (expected {sorted(expected)}): {last[0]}")
    return problems + processes_left(seen) + check_outputs(out, stem, reference, finished)


def processes_left(seen: set[int]) -> list[str]:
    """Processes of a run still alive 5 s after it ended (then killed), as a problem."""
    gone_by = time.monotonic() + 5
    while time.monotonic() < gone_by and any(alive(p) for p in seen):
        time.sleep(0.05)
    left = [p for p in seen if alive(p)]
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    return [f"processes left: {left}"] if left else []


def parts_folder(folder: Path, stem: str) -> Path:
    """The run's work folder: ``.<out name>.<model>.parts`` beside ``<out name>.*.<model>``."""
    name, model = stem.split(".")[0], stem.split(".")[-1]
    return folder / f".{name}.{model}.parts"


def kept_variants(folder: Path, stem: str) -> int:
    """Variants the work folder's manifests list as finished (what --resume may keep)."""
    total = 0
    for manifest in parts_folder(folder, stem).glob("scan-*/manifest.jsonl"):
        with contextlib.suppress(OSError):
            for line in manifest.read_text().splitlines()[1:]:
                with contextlib.suppress(ValueError, KeyError, TypeError):
                    entry = json.loads(line)
                    total += int(entry["stop"]) - int(entry["start"])
    return total


def start_afresh(folder: Path, stem: str) -> None:
    """After a run that finished, remove its outputs so that the next trial scans again."""
    if (folder / f"{stem}.tsv.gz").exists() and not parts_folder(folder, stem).exists():
        for path in folder.glob(f"{stem}.*"):
            path.unlink()


def temporaries(folder: Path) -> set[str]:
    return {p.name for p in folder.iterdir() if p.name.endswith(".tmp")}


_PART = re.compile(r"part-(\d{12})-(\d{12})\.npz")


def part_files(folder: Path, stem: str) -> dict[str, tuple[int, int, int]]:
    """Part files in the run's work folder: ``scan-k/name`` -> (start, stop, inode)."""
    found = {}
    for path in parts_folder(folder, stem).glob("scan-*/part-*.npz"):
        match = _PART.fullmatch(path.name)
        if match is None:
            continue
        with contextlib.suppress(OSError):
            inode = path.stat().st_ino
            found[f"{path.parent.name}/{path.name}"] = (
                int(match.group(1)), int(match.group(2)), inode,
            )  # fmt: skip
    return found


class PartWatch:
    """Parts a run writes, seen by polling its work folder; which of them redo finished work."""

    def __init__(self, folder: Path, stem: str) -> None:
        self.folder, self.stem = folder, stem
        self.seen = part_files(folder, stem)
        self.before = len(self.seen)
        self.done: dict[str, list[tuple[int, int]]] = collections.defaultdict(list)
        for name, (start, stop, _) in self.seen.items():
            self.done[name.split("/")[0]].append((start, stop))
        self.written = 0
        self.rerun = 0
        self.rerun_variants = 0

    def poll(self) -> None:
        for name, (start, stop, inode) in part_files(self.folder, self.stem).items():
            if self.seen.get(name, (0, 0, None))[2] == inode:
                continue
            self.seen[name] = (start, stop, inode)
            self.written += 1
            scan = self.done[name.split("/")[0]]
            overlap = sum(max(0, min(stop, b) - max(start, a)) for a, b in scan)
            if overlap:
                self.rerun += 1
                self.rerun_variants += overlap
            scan.append((start, stop))


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


class Cluster:
    """A scheduler and a two-worker ``dask worker`` started here, each in a session of its own."""

    def __init__(self, work: Path, env: dict[str, str]) -> None:
        self.address = f"tcp://127.0.0.1:{free_port()}"
        self.env = env
        self.log = open(work / "cluster.log", "ab")  # open for the campaign
        self.scheduler: subprocess.Popen | None = None
        self.workers: subprocess.Popen | None = None

    def _start(self, module: str, *args: str) -> subprocess.Popen:
        return subprocess.Popen(
            [sys.executable, "-m", f"distributed.cli.{module}", *args],
            stdout=self.log, stderr=subprocess.STDOUT, env=self.env, start_new_session=True,
        )  # fmt: skip

    def start_scheduler(self) -> None:
        host, port = self.address.rsplit(":", 1)
        self.scheduler = self._start(
            "dask_scheduler", "--host", host.split("//")[1], "--port", port, "--no-dashboard"
        )

    def start_workers(self) -> None:
        self.workers = self._start(
            "dask_worker", self.address, "--nworkers", "2", "--nthreads", "1",
            "--memory-limit", "0", "--death-timeout", "60", "--no-dashboard",
        )  # fmt: skip

    @staticmethod
    def _stop(run: subprocess.Popen | None) -> None:
        """End a process started here and its session (its group is its own PID)."""
        if run is None or run.poll() is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(run.pid, signal.SIGTERM)
        try:
            run.wait(timeout=15)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(run.pid, signal.SIGKILL)
            run.wait()

    def client(self):
        import distributed

        return distributed.Client(self.address, timeout=10, set_as_default=False)

    def ready(self) -> None:
        """Two workers, none of them busy; restart the pieces that died or lost their way."""
        for attempt in range(3):
            if self.scheduler is None or self.scheduler.poll() is not None:
                self.start_scheduler()
            if self.workers is None or self.workers.poll() is not None:
                self.start_workers()
            try:
                with self.client() as client:
                    client.wait_for_workers(2, timeout=60)
                    deadline = time.monotonic() + 60
                    while time.monotonic() < deadline:  # tasks of a killed client still running
                        if not any(client.processing().values()):
                            return
                        time.sleep(0.1)
            except Exception as err:
                print(f"  cluster not ready ({type(err).__name__}: {err}); restarting it")
            self._stop(self.workers)
            if attempt:
                self._stop(self.scheduler)
        raise RuntimeError("the cluster could not be brought back")

    def worker_pids(self) -> list[int]:
        with self.client() as client:
            return list(client.run(os.getpid).values())

    def close(self) -> None:
        self._stop(self.workers)
        self._stop(self.scheduler)
        self.log.close()


CLUSTER_ACTIONS = ["client KILL", "client TERM", "client INT", "scheduler", "workers"]


def cluster_campaign(
    args: argparse.Namespace, data: Path, work: Path, env: dict[str, str]
) -> list[str]:
    """Kill the client, the scheduler or every worker of a Dask run; resume; count re-runs."""
    rng = random.Random(args.seed + 2)
    out = work / "cluster"
    stem = "cohort.disease.logistic"
    cluster = Cluster(work, env)
    failures: list[str] = []
    try:
        cluster.ready()
        base = [
            sys.executable, "-m", "locusscan", "run", "--bfile", str(data / "sim"),
            "--pheno", str(data / "phenotypes.tsv"), "--pheno-name", "disease",
            "--covar", str(data / "covariates.tsv"), "--model", "logistic",
            "--out", str(out / "cohort"), "--overwrite", "--resume", "--chunk-size", "100",
        ]  # fmt: skip
        subprocess.run([*base, "--workers", "1"], check=True, capture_output=True, env=env)
        reference = (out / f"{stem}.tsv.gz").read_bytes()
        start_afresh(out, stem)
        command = [*base, "--scheduler", cluster.address]
        started = time.monotonic()
        subprocess.run(command, check=True, capture_output=True, env=env)
        length = time.monotonic() - started
        if (out / f"{stem}.tsv.gz").read_bytes() != reference:
            return ["cluster: an undisturbed cluster run's table differs from one process's"]
        start_afresh(out, stem)
        print(f"cluster run length {length:.1f} s (address {cluster.address})", flush=True)

        outcomes: collections.Counter[str] = collections.Counter()
        written = rerun = rerun_variants = resumed_finished = kept_parts = 0
        unobserved = 0
        deadline = time.monotonic() + 60 * args.cluster_minutes
        trial = 0
        while time.monotonic() < deadline:
            trial += 1
            cluster.ready()
            action = rng.choice(CLUSTER_ACTIONS)
            delay = rng.uniform(0, length * 1.1)
            watch = PartWatch(out, stem)
            run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            seen: set[int] = set()
            t0 = time.monotonic()
            while time.monotonic() - t0 < delay and run.poll() is None:
                seen |= descendants(run.pid)
                watch.poll()
                time.sleep(0.02)
            restart_at = None
            if run.poll() is None:
                if action.startswith("client"):
                    run.send_signal(SIGNALS[action.split()[1]])
                elif action == "scheduler":
                    assert cluster.scheduler is not None
                    os.kill(cluster.scheduler.pid, signal.SIGKILL)
                    cluster.scheduler.wait()
                    restart_at = time.monotonic() + rng.uniform(0.5, 3.0)
                else:
                    for pid in cluster.worker_pids():
                        os.kill(pid, signal.SIGKILL)
            sent = time.monotonic()
            while run.poll() is None and time.monotonic() - sent < args.hang_seconds:
                if restart_at is not None and time.monotonic() >= restart_at:
                    # As a user would: the scheduler started again, and the workers with it (a
                    # worker does not register again with a new scheduler).
                    cluster.start_scheduler()
                    cluster._stop(cluster.workers)
                    cluster.start_workers()
                    restart_at = None
                watch.poll()
                time.sleep(0.02)
            problems = []
            if run.poll() is None:
                run.kill()
                problems.append(f"hang ({action} after {delay:.2f} s)")
            report, err = run.communicate()
            watch.poll()
            status = run.returncode
            finished = status == 0
            expected = {0}
            if action.startswith("client"):
                name = action.split()[1]
                expected.add(EXPECTED[name])
                if not report:
                    expected |= {-SIGNALS[name], 1}
                if b"  table " in report:
                    expected.add(-SIGNALS[name])
                    finished = True
            elif action == "scheduler":
                expected.add(1)  # given up on a scheduler that did not come back in time
            problems += after_exit(status, expected, err, seen, out, stem, reference, finished)
            if any("differs" in p for p in problems):
                kept = work / f"differs-{trial}.tsv.gz"
                kept.write_bytes((out / f"{stem}.tsv.gz").read_bytes())
                problems.append(f"kept in {kept}")
            written += watch.written
            rerun += watch.rerun
            rerun_variants += watch.rerun_variants
            if finished and watch.before:
                resumed_finished += 1
                kept_parts += watch.before
                covered = sum(b - a for scan in watch.done.values() for a, b in scan)
                if covered - watch.rerun_variants < args.variants:
                    unobserved += 1  # parts written and removed between two looks
            outcome = "finished" if finished else f"exit {status}"
            outcomes[f"{action:<11} {outcome}"] += 1
            line = (
                f"cluster trial {trial:3d}: {action:<11} after {delay:5.2f} s -> {outcome}; "
                f"parts before {watch.before}, written {watch.written}, re-run {watch.rerun}"
            )
            if status == 1:
                tail = err.decode(errors="replace").strip().splitlines()[-1:] or [""]
                line += f" ({tail[0][:160]})"
            start_afresh(out, stem)
            print(line + ("" if not problems else "  PROBLEM: " + "; ".join(problems)), flush=True)
            failures += [f"cluster trial {trial}: {p}" for p in problems]
        print(f"\ncluster: {trial} trials in {args.cluster_minutes:g} min; outcomes:")
        for key, count in sorted(outcomes.items()):
            print(f"  {count:4d}  {key}")
        print(
            f"parts written {written}; re-run tasks {rerun} ({rerun_variants} variants done "
            f"twice); resumed runs that finished {resumed_finished}, each table identical to the "
            f"reference, taking up {kept_parts} parts; finished runs some of whose parts were "
            f"not seen by the watch: {unobserved}"
        )
    finally:
        cluster.close()
    return failures


_STORM_SCAN = """
import sys
import numpy as np
import locusscan

rng = np.random.default_rng(int(sys.argv[1]))
genotypes = rng.binomial(2, 0.3, size=(2000, 4000)).astype(float)
phenotype = rng.normal(size=2000)
print("scanning", flush=True)
locusscan.scan(genotypes, phenotype, workers=2, chunk_size=100)
"""


def storm(args: argparse.Namespace, data: Path, work: Path, env: dict[str, str]) -> list[str]:
    """Ctrl-C bursts on pooled runs until ``args.storm_signals`` signals were sent."""
    rng = random.Random(args.seed + 1)
    out = work / "storm"
    cli = [
        sys.executable, "-m", "locusscan", "run", "--bfile", str(data / "sim"),
        "--pheno", str(data / "phenotypes.tsv"), "--pheno-name", "disease",
        "--covar", str(data / "covariates.tsv"), "--model", "logistic",
        "--out", str(out / "cohort"), "--overwrite", "--resume", "--chunk-size", "50",
        "--workers", "2",
    ]  # fmt: skip
    length = {}
    for kind, cmd in (("cli", cli), ("scan", [sys.executable, "-c", _STORM_SCAN, "0"])):
        started = time.monotonic()
        subprocess.run(cmd, check=True, capture_output=True, env=env)
        length[kind] = time.monotonic() - started
    print("storm run length: " + ", ".join(f"{k} {t:.1f} s" for k, t in length.items()))
    failures: list[str] = []
    outcomes: collections.Counter[str] = collections.Counter()
    sent = trials = 0
    exit_seconds: list[float] = []
    while sent < args.storm_signals:
        trials += 1
        kind = rng.choice(["cli", "scan"])
        cmd = cli if kind == "cli" else [sys.executable, "-c", _STORM_SCAN, str(trials)]
        run = subprocess.Popen(
            cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True
        )
        delay = rng.uniform(0.2, length[kind] * 1.1)
        burst = rng.choice([1, 1, 2, 2, 3, 4])
        seen: set[int] = set()
        started = time.monotonic()
        while time.monotonic() - started < delay and run.poll() is None:
            seen |= descendants(run.pid)
            time.sleep(0.01)
        seen |= descendants(run.pid)
        signals = 0
        for k in range(burst):
            if run.poll() is not None:
                break
            with contextlib.suppress(ProcessLookupError):
                os.killpg(run.pid, signal.SIGINT)
                signals += 1
            if k + 1 < burst:
                time.sleep(rng.uniform(0.0, 0.3))
        sent += signals
        last = time.monotonic()
        try:
            _, err = run.communicate(timeout=args.hang_seconds)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(run.pid, signal.SIGKILL)
            _, err = run.communicate()
            failures.append(f"storm trial {trials}: hang ({kind}, {signals} SIGINTs)")
        exit_seconds.append(time.monotonic() - last)
        status = run.returncode
        if signals == 0 and status == 0:  # finished first: the run length under today's load
            length[kind] = 0.7 * length[kind] + 0.3 * (time.monotonic() - started)
        expected = {0, -signal.SIGINT} | ({130} if kind == "cli" else set())
        problems = []
        if status not in expected:
            tail = err.decode(errors="replace").strip().splitlines()[-1:] or [""]
            problems.append(f"exit {status}: {tail[0]}")
        problems += processes_left(seen)
        outcomes[f"{kind:>4} {signals} SIGINT(s) -> exit {status}"] += 1
        print(
            f"storm trial {trials:3d}: {kind:>4} {signals} SIGINT(s) after {delay:5.2f} s -> "
            f"exit {status}" + ("" if not problems else "  PROBLEM: " + "; ".join(problems)),
            flush=True,
        )
        failures += [f"storm trial {trials}: {p}" for p in problems]
        start_afresh(out, "cohort.disease.logistic")
    print(f"\nstorm: {sent} SIGINTs in {trials} trials; outcomes:")
    for key, count in sorted(outcomes.items()):
        print(f"  {count:4d}  {key}")
    exit_seconds.sort()
    print(
        f"seconds from the last SIGINT to exit: median {exit_seconds[len(exit_seconds) // 2]:.2f},"
        f" max {exit_seconds[-1]:.2f}"
    )
    print(f"hangs: {sum('hang' in f for f in failures)}")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=3.0)
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--variants", type=int, default=6000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--hang-seconds", type=float, default=120.0)
    parser.add_argument("--no-dask", action="store_true")
    parser.add_argument("--storm-signals", type=int, default=0)
    parser.add_argument("--storm-only", action="store_true")
    parser.add_argument("--cluster-minutes", type=float, default=0.0)
    parser.add_argument("--cluster-only", action="store_true")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    work = Path(tempfile.mkdtemp(prefix="kill-campaign-"))
    data, out = work / "data", work / "out"
    subprocess.run(
        [sys.executable, "-m", "locusscan", "simulate", "--out", str(data),
         "--samples", str(args.samples), "--variants", str(args.variants),
         "--chromosomes", "3", "--seed", "5"],
        check=True, stdout=subprocess.DEVNULL, env=env,
    )  # fmt: skip
    stem = "cohort.disease.logistic"
    if args.storm_only or args.cluster_only:
        only = storm if args.storm_only else cluster_campaign
        failures = only(args, data, work, env)
        print(f"problems: {len(failures)}")
        for failure in failures:
            print("  " + failure)
        return 1 if failures else 0

    cluster = client = None
    if not args.no_dask:
        import dask
        import distributed

        # The cluster must not give up on a worker its nanny is restarting on a busy machine.
        dask.config.set({"distributed.deploy.lost-worker-timeout": "600s"})
        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
            silence_logs=50,
        )  # fmt: skip
        client = distributed.Client(cluster)

    def command(mode: str, plot: bool) -> list[str]:
        cmd = [
            sys.executable, "-m", "locusscan", "run", "--bfile", str(data / "sim"),
            "--pheno", str(data / "phenotypes.tsv"), "--pheno-name", "disease",
            "--covar", str(data / "covariates.tsv"), "--model", "logistic",
            "--out", str(out / "cohort"), "--overwrite", "--resume", "--chunk-size", "100",
        ]  # fmt: skip
        if mode == "dask":
            cmd += ["--scheduler", cluster.scheduler_address]
        else:
            cmd += ["--workers", mode]
        return cmd + (["--plot"] if plot else [])

    modes = ["1", "2"] + ([] if args.no_dask else ["dask"])
    # Calibrate: one undisturbed run per mode gives its length and the reference table.
    length: dict[str, float] = {}
    reference: bytes | None = None
    for mode in modes:
        started = time.monotonic()
        subprocess.run(command(mode, False), check=True, capture_output=True, env=env)
        length[mode] = time.monotonic() - started
        table = (out / f"{stem}.tsv.gz").read_bytes()
        if reference is not None and table != reference:
            print(f"mode {mode}: table differs from the first mode's", file=sys.stderr)
            return 1
        reference = table
        start_afresh(out, stem)
    print("run length: " + ", ".join(f"{m} {t:.1f} s" for m, t in length.items()), flush=True)

    deadline = time.monotonic() + 60 * args.minutes
    failures: list[str] = []
    outcomes: collections.Counter[str] = collections.Counter()
    exit_seconds: list[float] = []
    left_by_kill = 0
    starting = exiting = 0
    stale: set[str] = set()
    resumes: list[int] = []
    trial = 0
    while time.monotonic() < deadline:
        trial += 1
        mode = rng.choice(modes)
        plot = rng.random() < 0.3
        if mode == "dask" and rng.random() < 0.4:
            action = rng.choice(["worker", "workers"])
        else:
            action = rng.choice(list(SIGNALS))
        delay = rng.uniform(0, length[mode] * 1.1)
        resumed_from = kept_variants(out, stem)
        run = subprocess.Popen(
            command(mode, plot), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env
        )
        seen: set[int] = set()
        started = time.monotonic()
        while time.monotonic() - started < delay and run.poll() is None:
            seen |= descendants(run.pid)
            time.sleep(0.02)
        seen |= descendants(run.pid)
        sent = time.monotonic()
        if action in SIGNALS:
            if run.poll() is None:
                run.send_signal(SIGNALS[action])
        else:
            pids = client.run(os.getpid)
            victims = list(pids.values())
            if action == "worker":
                victims = [rng.choice(victims)]
            for pid in victims:
                os.kill(pid, signal.SIGKILL)
        try:
            report, err = run.communicate(timeout=args.hang_seconds)
        except subprocess.TimeoutExpired:
            run.kill()
            report, err = run.communicate()
            failures.append(f"trial {trial}: hang ({mode}, {action} after {delay:.2f} s)")
        exit_seconds.append(time.monotonic() - sent)
        status = run.returncode
        finished = status == 0
        expected = {0} | ({EXPECTED[action]} if action in SIGNALS else set())
        if action in SIGNALS and not report:
            # Still starting (importing, before the command line's handlers exist): the signal's
            # default action, or an import that the interrupt broke; no file exists yet.
            expected |= {-SIGNALS[action], 1}
            starting += 1
        if action in SIGNALS and b"  table " in report:
            # Finished (its summary printed), then stopped while the interpreter was exiting.
            expected.add(-SIGNALS[action])
            finished = True
            exiting += 1
        problems = after_exit(status, expected, err, seen, out, stem, reference, finished)
        if finished and resumed_from:
            # A resumed run that finished: its table was checked against the reference above.
            resumes.append(resumed_from)
        temps = temporaries(out)
        # A run that got past its start removed the earlier runs' leftovers.
        reached_scan = b"phenotype disease" in report
        if reached_scan and stale & temps:
            problems.append(f"stale temporaries not removed: {sorted(stale & temps)}")
        new = temps - stale
        if new and action != "KILL":
            problems.append(f"temporaries left by a run that could clean: {sorted(new)}")
        if new:
            left_by_kill += len(new)
        stale = temps
        if action in ("worker", "workers"):
            settle(client, set(victims))
        outcome = "finished" if finished else f"exit {status}"
        outcomes[f"{mode:>4} {action:<7} {outcome}"] += 1
        line = f"trial {trial:3d}: {mode:>4} {action:<7} after {delay:5.2f} s -> {outcome}"
        if resumed_from:
            line += f" (resumed {resumed_from} variants from parts)"
        start_afresh(out, stem)
        print(line + ("" if not problems else "  PROBLEM: " + "; ".join(problems)), flush=True)
        failures += [f"trial {trial}: {p}" for p in problems]

    # A last, undisturbed run must clean everything and leave the reference table.
    subprocess.run(command("1", False), check=True, capture_output=True, env=env)
    if temporaries(out):
        failures.append(f"after a clean run, temporaries remain: {sorted(temporaries(out))}")
    failures += [f"last run: {p}" for p in check_outputs(out, stem, reference, True)]

    if client is not None:
        client.close()
        cluster.close()
    print(f"\n{trial} trials in {args.minutes:g} min; outcomes:")
    for key, count in sorted(outcomes.items()):
        print(f"  {count:4d}  {key}")
    exit_seconds.sort()
    if exit_seconds:
        print(
            f"seconds from signal to exit: median {exit_seconds[len(exit_seconds) // 2]:.2f}, "
            f"max {exit_seconds[-1]:.2f}"
        )
    print(f"signals that landed while the interpreter was still starting: {starting}")
    print(f"signals that landed after the run had finished, while it was exiting: {exiting}")
    print(f"temporary files left by SIGKILLed runs (all removed by later runs): {left_by_kill}")
    print(
        f"resumed runs that finished: {len(resumes)}, each table identical to the reference; "
        f"variants kept from parts: {sum(resumes)} of {len(resumes) * args.variants}"
    )
    if args.cluster_minutes:
        failures += cluster_campaign(args, data, work, env)
    if args.storm_signals:
        failures += storm(args, data, work, env)
    print(f"problems: {len(failures)}")
    for failure in failures:
        print("  " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
