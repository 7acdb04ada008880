"""Interrupts and deaths: fd capture under random SIGINTs; workers that die with their parent."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="uses Linux signals and /proc"
)


def _child_env() -> dict[str, str]:
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def _alive(pid: int) -> bool:
    """Whether ``pid`` is a live process (a zombie, holding no memory or files, counts as dead)."""
    try:
        with open(f"/proc/{pid}/stat") as handle:
            state = handle.read().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state not in ("Z", "X")


def _wait_gone(pids: list[int], seconds: float) -> list[int]:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        left = [p for p in pids if _alive(p)]
        if not left:
            return []
        time.sleep(0.05)
    return [p for p in pids if _alive(p)]


_CAPTURE_UNDER_FIRE = textwrap.dedent(
    """
    import os, random, signal, sys, threading, time
    from locusscan._capture import capture_fd1

    armed = [False]

    def on_sigint(signum, frame):  # raises once per armed attempt, like Ctrl-C would
        if armed[0]:
            armed[0] = False
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)
    before = os.fstat(1)
    open_fds = len(os.listdir("/proc/self/fd"))
    main, stop = threading.main_thread().ident, threading.Event()

    def shoot():
        rng = random.Random(int(sys.argv[2]))
        while not stop.is_set():
            time.sleep(rng.uniform(0, 2e-4))
            signal.pthread_kill(main, signal.SIGINT)

    shooter = threading.Thread(target=shoot, daemon=True)
    shooter.start()
    hits = lines = 0
    for _ in range(int(sys.argv[1])):
        try:
            armed[0] = True
            with capture_fd1() as captured:
                os.write(1, b"Warning: [locusfit.test] held back\\n")
            lines += len(captured.module_warnings)
            armed[0] = False
        except KeyboardInterrupt:
            hits += 1
    stop.set()
    shooter.join()
    after = os.fstat(1)
    print("still here", flush=True)
    same = (before.st_dev, before.st_ino) == (after.st_dev, after.st_ino)
    print(hits, lines, int(same), open_fds, len(os.listdir("/proc/self/fd")), file=sys.stderr)
    """
)


@pytest.mark.parametrize("seed", [1, 2])
def test_capture_survives_interrupts_at_random_instants(seed: int) -> None:
    attempts = 1500
    done = subprocess.run(
        [sys.executable, "-c", _CAPTURE_UNDER_FIRE, str(attempts), str(seed)],
        capture_output=True,
        text=True,
        env=_child_env(),
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    hits, lines, same, fds_before, fds_after = map(int, done.stderr.split()[-5:])
    # Descriptor 1 is the original one, nothing written after the loop went missing, no
    # descriptor leaked, and the module's line never reached the real output.
    assert done.stdout == "still here\n"
    assert same == 1
    assert fds_after == fds_before
    # Enough interrupts landed to mean something, and every finished capture saw its line.
    assert hits >= 50
    assert lines >= attempts - hits - 1


def test_held_signal_is_delivered_when_the_block_ends() -> None:
    from locusscan._signals import held_signals

    order = []
    with pytest.raises(KeyboardInterrupt):
        with held_signals():
            signal.raise_signal(signal.SIGINT)
            for _ in range(1000):  # the handler would run at the first chance if not held
                pass
            order.append("block finished")
    assert order == ["block finished"]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


_POOL_CHILD = textwrap.dedent(
    """
    import os, sys, time
    from concurrent.futures import ProcessPoolExecutor
    import multiprocessing
    from locusscan import _lifeline

    if sys.argv[1] == "watchdog":  # as on a system without the kernel's parent-death signal
        _lifeline._set_parent_death_signal = lambda signum: False
    pool = ProcessPoolExecutor(
        2,
        mp_context=multiprocessing.get_context("fork"),
        initializer=_lifeline.bind_to_parent,
        initargs=(os.getpid(),),
    )
    futures = [pool.submit(time.sleep, 600) for _ in range(2)]
    while len(pool._processes) < 2:
        time.sleep(0.01)
    time.sleep(0.5)  # the initializers have run
    print(*pool._processes, flush=True)
    time.sleep(600)
    """
)


@pytest.mark.parametrize("mechanism", ["kernel", "watchdog"])
def test_pool_workers_die_with_their_parent(mechanism: str) -> None:
    parent = subprocess.Popen(
        [sys.executable, "-c", _POOL_CHILD, mechanism],
        stdout=subprocess.PIPE,
        text=True,
        env=_child_env(),
    )
    workers: list[int] = []
    try:
        workers = [int(p) for p in parent.stdout.readline().split()]
        assert len(workers) == 2 and all(_alive(p) for p in workers)
        parent.kill()
        parent.wait(timeout=10)
        assert _wait_gone(workers, 5.0) == []
        # They held the parent's stdout: it reaches its end only now that they are gone.
        assert parent.stdout.read() == ""
    finally:
        parent.kill()
        for pid in workers:
            if _alive(pid):
                os.kill(pid, signal.SIGKILL)
        parent.stdout.close()


_HALF_WRITTEN_RESULT = textwrap.dedent(
    """
    import os, signal, time
    from multiprocessing import connection
    import numpy as np, pandas as pd
    import locusscan, locusscan._sizing

    def chunk_result(plan, chunk, start, ids):
        # In the worker: write the start of the result, have the parent interrupted, go on.
        whole = connection.Connection._send

        def send(self, buf, write=os.write):
            if len(buf) > 1 << 20:
                done = write(self._handle, bytes(buf[: 1 << 15]))
                os.kill(os.getppid(), signal.SIGINT)
                time.sleep(1.0)
                buf = buf[done:]
            whole(self, buf)

        connection.Connection._send = send
        return pd.DataFrame({"x": np.zeros(1 << 18)})

    locusscan._sizing.scan_chunk = chunk_result
    rng = np.random.default_rng(0)
    genotypes = rng.binomial(2, 0.3, size=(50, 40)).astype(float)
    try:
        locusscan.scan(genotypes, rng.normal(size=50), workers=2, chunk_size=5)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """
)


def test_ctrl_c_while_a_worker_writes_its_result_ends_the_pool() -> None:
    # The worker is killed with half its result in the pipe; nothing may wait for the rest.
    done = subprocess.run(
        [sys.executable, "-c", _HALF_WRITTEN_RESULT],
        capture_output=True,
        text=True,
        env=_child_env(),
        timeout=60,
    )
    assert (done.returncode, done.stdout) == (0, "interrupted\n"), done.stderr


# ---------------------------------------------------------------------------------------------
# A real `locusscan run` killed or stopped mid-scan.


@pytest.fixture(scope="module")
def cohort_files(tmp_path_factory: pytest.TempPathFactory) -> Path:
    from locusscan.cli import main

    folder = tmp_path_factory.mktemp("cohort")
    args = ["--samples", "500", "--variants", "6000", "--chromosomes", "2", "--seed", "3"]
    assert main(["simulate", "--out", str(folder), *args]) == 0
    return folder


def _run_command(folder: Path, out: Path, *extra: str) -> list[str]:
    return [
        sys.executable, "-m", "locusscan", "run", "--bfile", str(folder / "sim"),
        "--pheno", str(folder / "phenotypes.tsv"), "--pheno-name", "disease",
        "--model", "logistic", "--out", str(out), "--chunk-size", "25", *extra,
    ]  # fmt: skip


def _children(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as handle:
                    fields = handle.read().rpartition(")")[2].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def _wait_for(condition, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


def test_killing_a_pooled_run_leaves_no_process_and_closes_its_output(cohort_files, tmp_path):
    run = subprocess.Popen(
        _run_command(cohort_files, tmp_path / "out", "--workers", "2"),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=_child_env(),
    )
    workers: list[int] = []
    try:
        if not _wait_for(lambda: len(_children(run.pid)) >= 2 or run.poll() is not None, 120):
            pytest.fail("the run started no workers within two minutes")
        workers = _children(run.pid)
        if run.poll() is not None:
            pytest.skip("the run finished before it could be killed")
        run.kill()
        run.wait(timeout=10)
        assert _wait_gone(workers, 5.0) == [], "workers outlived their parent"
        # Nothing holds the run's output pipes any longer: a reader sees their end at once.
        run.communicate(timeout=5)
    finally:
        run.kill()
        for pid in workers:
            if _alive(pid):
                os.kill(pid, signal.SIGKILL)
        run.communicate()


@pytest.mark.parametrize(
    ("signum", "status", "words"),
    [
        (signal.SIGTERM, 128 + signal.SIGTERM, "stopped by SIGTERM"),
        (signal.SIGINT, 130, "interrupted"),
    ],
)
@pytest.mark.parametrize("workers", [1, 2])
def test_a_stopped_run_cleans_up_and_says_so(
    cohort_files, tmp_path, signum, status, words, workers
):
    run = subprocess.Popen(
        _run_command(cohort_files, tmp_path / "out", "--workers", str(workers)),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=_child_env(),
    )
    try:
        # The report's phenotype line comes just before the scan starts.
        for line in run.stdout:
            if line.startswith("phenotype"):
                break
        if workers > 1:
            _wait_for(lambda: len(_children(run.pid)) >= workers, 30)
        time.sleep(0.2)
        if run.poll() is not None:
            pytest.skip("the run finished before it could be stopped")
        children = _children(run.pid)
        run.send_signal(signum)
        _, err = run.communicate(timeout=60)
    finally:
        run.kill()
        run.communicate()
    assert run.returncode == status, err
    assert err.strip().splitlines()[-1].startswith(f"locusscan: {words}"), err
    assert "Traceback" not in err, err
    assert _wait_gone(children, 5.0) == []
    # Only the hidden work folder of finished parts (for --resume) may stay, and no temporary
    # inside it.
    left = list(tmp_path.iterdir())
    assert [p.name for p in left] in ([], [".out.logistic.parts"]), "a stopped run left files"
    for folder in left:
        names = {p.name for p in folder.glob("*/*")} | {p.name for p in folder.glob("*.*")}
        assert all(n in ("manifest.jsonl", "plan.json") or n.endswith(".npz") for n in names)


def test_a_second_ctrl_c_ends_a_run_whose_cleanup_is_stuck(cohort_files, tmp_path):
    # The scan's cleanup blocks (say, on a hung file system): the second Ctrl-C still ends it.
    script = textwrap.dedent(
        """
        import sys, time
        import locusscan.pipeline
        from locusscan.cli import main

        def scan(*args, real=locusscan.pipeline.scan, **kwargs):
            try:
                print("scanning", flush=True)
                return real(*args, **kwargs)
            finally:
                time.sleep(600)

        locusscan.pipeline.scan = scan
        sys.exit(main(sys.argv[1:]))
        """
    )
    command = _run_command(cohort_files, tmp_path / "out")
    run = subprocess.Popen(
        [sys.executable, "-c", script, *command[3:]],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=_child_env(),
    )
    try:
        for line in run.stdout:
            if line.startswith("scanning"):
                break
        run.send_signal(signal.SIGINT)
        with pytest.raises(subprocess.TimeoutExpired):
            run.wait(timeout=1.0)  # stuck in the cleanup
        run.send_signal(signal.SIGINT)
        run.wait(timeout=10)
    finally:
        run.kill()
        run.communicate()
    assert run.returncode == -signal.SIGINT
