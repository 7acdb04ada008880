"""Scans on a real Dask cluster (worker processes) give the serial scan's table, bit for bit."""

from __future__ import annotations

import contextlib
import dataclasses
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import locusscan
import numpy as np
import pandas as pd
import pytest
from locusscan import _distributed
from locusscan import _local_slices as local_slices

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")


@pytest.fixture(scope="module")
def client():
    # A LocalCluster gives up on a worker its nanny has not restarted within this delay; on a
    # busy two-core machine a restart can take longer than the default.
    lost_worker = dask.config.set({"distributed.deploy.lost-worker-timeout": "600s"})
    cluster = distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",
        silence_logs=50,
    )
    with lost_worker, distributed.Client(cluster) as c:
        yield c
    # After workers were killed and replaced, closing may trip over a worker the cluster object
    # still lists (a KeyError inside distributed); the processes are gone either way.
    with contextlib.suppress(KeyError):
        cluster.close()


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    n, m = 300, 120
    g = rng.binomial(2, rng.uniform(0.05, 0.5, m), size=(n, m)).astype(float)
    g[rng.random(g.shape) < 0.02] = np.nan
    covariates = rng.normal(size=(n, 2))
    eta = 0.5 * np.nan_to_num(g[:, 3]) + covariates @ [0.2, -0.1]
    y_lin = eta + rng.normal(size=n)
    y_bin = (rng.random(n) < 1 / (1 + np.exp(-(eta - 0.5)))).astype(float)
    # Two rare variants carried by cases only: their logistic rows are answered by Firth.
    for j in (10, 61):
        g[:, j] = 0.0
        g[rng.choice(np.flatnonzero(y_bin == 1), 4, replace=False), j] = 1.0
    return g, covariates, {"linear": y_lin, "logistic": y_bin}


@pytest.fixture
def small_tasks(monkeypatch):
    """Make every chunk its own task, so that a small scan spreads over many tasks."""
    monkeypatch.setattr(_distributed, "_TASK_VALUES", {"linear": 1, "logistic": 1})
    monkeypatch.setattr(_distributed, "_TASK_SECONDS", 0.0)


@pytest.mark.parametrize(
    ("model", "block_size", "as_dask_array", "options"),
    [
        ("linear", 1, False, {}),
        ("logistic", 1, False, {}),
        ("linear", 2, True, {}),
        ("logistic", 3, True, {}),
        ("linear", 2, True, {"robust": "hc3", "condition": [40]}),
        ("logistic", 1, False, {"interaction": 1, "condition": [3]}),
    ],
)
def test_distributed_scan_equals_serial(
    client, data, small_tasks, model, block_size, as_dask_array, options
):
    g, covariates, phenotypes = data
    warnings.simplefilter("ignore", locusscan.DroppedSamplesWarning)  # conditioning drops samples
    serial = locusscan.scan(
        g, phenotypes[model], covariates, model=model, block_size=block_size, **options
    )
    # Chunks of 7 variants do not line up with blocks of 2 or 3: they must be realigned.
    genotypes = da.from_array(g, chunks=(150, 7)) if as_dask_array else g
    remote = locusscan.scan(
        genotypes,
        phenotypes[model],
        covariates,
        model=model,
        block_size=block_size,
        chunk_size=6 * block_size,
        client=client,
        **options,
    )
    pd.testing.assert_frame_equal(remote, serial, check_exact=True)
    if model == "logistic":
        assert (serial["method"] == "firth").sum() >= 2


@pytest.mark.skipif(not local_slices.available(), reason="memory files are Linux's")
@pytest.mark.parametrize("reachable", [True, False])
def test_workers_here_map_an_in_memory_array_and_others_get_it_in_their_tasks(
    client, data, small_tasks, monkeypatch, reachable
):
    """Workers on this machine read the array's slices from this process's memory files: no
    genotypes in the tasks. A worker that cannot reach them (here: a wrong token, as a worker on
    another machine finds) answers so, and from then on every slice travels in its task."""
    g, covariates, phenotypes = data
    serial = locusscan.scan(g, phenotypes["logistic"], covariates, model="logistic")
    if not reachable:
        real_put = local_slices.SliceFiles.put

        def elsewhere(self, key, block):
            return dataclasses.replace(real_put(self, key, block), token=b"x" * 16)

        monkeypatch.setattr(local_slices.SliceFiles, "put", elsewhere)
    carried = []
    real_submit = client.submit

    def submit(func, *args, **kwargs):
        carried.append([type(a) for a in args])
        return real_submit(func, *args, **kwargs)

    monkeypatch.setattr(client, "submit", submit)
    remote = locusscan.scan(
        g, phenotypes["logistic"], covariates, model="logistic", chunk_size=10, client=client
    )
    pd.testing.assert_frame_equal(remote, serial, check_exact=True)
    shipped = [np.ndarray in types for types in carried]
    mapped = [local_slices.SliceRef in types for types in carried]
    if reachable:
        assert any(mapped) and not any(shipped)
    else:  # the first answer switches the rest to carried slices, the refused ones sent again
        assert any(mapped) and sum(shipped) >= 12 and not any(mapped[-5:])


@pytest.mark.skipif(not local_slices.available(), reason="memory files are Linux's")
@pytest.mark.parametrize("order", ["C", "F", "view"])
def test_a_memory_file_gives_back_the_slice_and_refuses_a_stranger(order):
    values = np.arange(6 * 9, dtype=float).reshape(6, 9)
    block = {"C": values, "F": np.asfortranarray(values), "view": values[:, 2:7]}[order]
    files = local_slices.SliceFiles()
    ref = files.put(3, block)
    assert files.put(3, block) is ref  # a task sent again reuses its file
    mapped = local_slices.attach(ref)
    np.testing.assert_array_equal(mapped, block)
    assert mapped.flags.f_contiguous == (order == "F")
    mapped[0, 0] = -1.0  # a private map: the file and the next reader are untouched
    np.testing.assert_array_equal(local_slices.attach(ref), block)
    assert local_slices.attach(dataclasses.replace(ref, token=bytes(16))) is None
    assert local_slices.attach(dataclasses.replace(ref, shape=(6, 10))) is None
    files.close_all()
    assert local_slices.attach(ref) is None


def test_dask_array_without_cluster_is_read_by_slices(data):
    g, covariates, phenotypes = data
    serial = locusscan.scan(g, phenotypes["linear"], covariates)
    lazy = locusscan.scan(da.from_array(g, chunks=(300, 50)), phenotypes["linear"], covariates)
    pd.testing.assert_frame_equal(lazy, serial, check_exact=True)


def test_file_source_is_read_on_the_workers(client, tmp_path, data, small_tasks):
    bed_reader = pytest.importorskip("bed_reader")
    from locusscan.genotypes import BedSource

    g, covariates, phenotypes = data
    calls = np.where(np.isnan(g), np.nan, g)
    bed = tmp_path / "cohort.bed"
    bed_reader.to_bed(bed, calls.astype(np.float32), properties={"chromosome": ["1"] * g.shape[1]})
    source = BedSource(tmp_path / "cohort")
    serial = locusscan.scan(source, phenotypes["logistic"], covariates, model="logistic")
    remote = locusscan.scan(
        source, phenotypes["logistic"], covariates, model="logistic", chunk_size=10, client=client
    )
    pd.testing.assert_frame_equal(remote, serial, check_exact=True)


@pytest.mark.parametrize("indexed", [True, False])
def test_vcf_gives_the_same_rows_to_one_worker_two_and_dask(client, tmp_path, data, indexed):
    """Each worker and task reads its own range of a multi-chromosome VCF, with or without an
    index (the records' offsets are found when the file is opened)."""
    pytest.importorskip("cyvcf2")
    from locusscan.genotypes import open_genotypes, write_vcf

    g, covariates, phenotypes = data
    m = g.shape[1]
    chromosome = np.repeat(["1", "2", "7"], [50, 40, m - 90]).astype(object)
    variants = pd.DataFrame(
        {
            "chromosome": chromosome,
            "variant_id": [f"v{j}" for j in range(m)],
            "cm_position": "0",
            "base_pair_location": np.arange(m) * 10 + 1,
            "allele_1": "G",
            "allele_2": "A",
        }
    )
    path = tmp_path / "cohort.vcf.gz"
    write_vcf(path, g, variants, [f"s{i}" for i in range(g.shape[0])])
    if not indexed:  # write_vcf indexes what it writes
        (tmp_path / "cohort.vcf.gz.tbi").unlink()
    source = open_genotypes("vcf", path, vcf_field="GT").source()
    assert source._indexed() is indexed
    y = phenotypes["linear"]
    one = locusscan.scan(source, y, covariates, chunk_size=16)
    two = locusscan.scan(source, y, covariates, chunk_size=16, workers=2)
    remote = locusscan.scan(source, y, covariates, chunk_size=16, client=client)
    pd.testing.assert_frame_equal(two, one, check_exact=True)
    pd.testing.assert_frame_equal(remote, one, check_exact=True)
    in_memory = locusscan.scan(g, y, covariates)
    pd.testing.assert_frame_equal(
        one.drop(columns="variant_id"), in_memory.drop(columns="variant_id"), check_exact=True
    )


def _kill(client, victims: str, killed: set[int]) -> None:
    pids = client.run(os.getpid)
    busy = [w for w, tasks in client.processing().items() if tasks]
    chosen = list(pids) if victims == "both" else (busy or list(pids))[:1]
    for worker in chosen:
        os.kill(pids[worker], signal.SIGKILL)
        killed.add(pids[worker])


def _settle(client, killed: set[int], timeout: float = 120) -> None:
    """Wait until the nannies have replaced every killed worker (the scheduler may not have
    noticed a death yet, so a plain wait for two workers can return too early)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            client.wait_for_workers(2, timeout=5)
            pids = client.run(os.getpid)
        except Exception:  # a worker went away between the two calls
            time.sleep(0.2)
            continue
        if len(pids) == 2 and not set(pids.values()) & killed:
            return
        time.sleep(0.2)
    raise TimeoutError("the cluster did not replace its killed workers")


@pytest.mark.parametrize(
    ("moment", "victims", "kind"),
    [
        ("broadcast", "one", "array"),
        ("tasks", "one", "array"),
        ("tasks", "both", "array"),
        ("tasks", "both", "bed"),
        ("broadcast", "both", "dask"),
    ],
)
def test_dead_workers_cost_only_their_tasks(
    client, data, tmp_path, monkeypatch, moment, victims, kind
):
    """Workers killed (the cluster's nannies start new ones) while the plan reaches the workers or
    while tasks run: the scan still returns the serial table, bit for bit."""
    g, covariates, phenotypes = data
    g = np.tile(g, 8)  # enough tasks that the scan is still running when a worker dies
    genotypes = g
    if kind == "bed":
        bed_reader = pytest.importorskip("bed_reader")
        from locusscan.genotypes import BedSource

        props = {"chromosome": ["1"] * g.shape[1]}
        bed_reader.to_bed(tmp_path / "c.bed", g.astype(np.float32), properties=props)
        genotypes = BedSource(tmp_path / "c")
    elif kind == "dask":
        genotypes = da.from_array(g, chunks=(300, 16))
    local = genotypes if kind == "bed" else g
    serial = locusscan.scan(local, phenotypes["logistic"], covariates, model="logistic")
    monkeypatch.setattr(_distributed, "_TASK_VALUES", {"linear": 1, "logistic": 1})
    monkeypatch.setattr(_distributed, "_TASK_SECONDS", 0.0)
    monkeypatch.setattr(_distributed, "_NO_WORKERS_SECONDS", 60.0)
    killed: set[int] = set()
    if moment == "broadcast":
        real_put = _distributed._put

        def put_then_kill(client_, value):
            future = real_put(client_, value)
            if not killed:
                _kill(client, victims, killed)
            return future

        monkeypatch.setattr(_distributed, "_put", put_then_kill)
    else:

        def kill_mid_scan() -> None:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if any(client.processing().values()):
                    _kill(client, victims, killed)
                    return
                time.sleep(0.01)

        threading.Thread(target=kill_mid_scan, daemon=True).start()
    try:
        remote = locusscan.scan(
            genotypes, phenotypes["logistic"], covariates, model="logistic", chunk_size=4,
            client=client,
        )  # fmt: skip
    finally:
        _settle(client, killed)
    assert killed
    pd.testing.assert_frame_equal(remote, serial, check_exact=True)


def test_a_cluster_without_workers_fails_fast(data, monkeypatch):
    g, covariates, phenotypes = data
    monkeypatch.setattr(_distributed, "_NO_WORKERS_SECONDS", 3.0)
    monkeypatch.setattr(_distributed, "_POLL_SECONDS", 0.5)
    cluster = distributed.LocalCluster(
        n_workers=0, processes=True, dashboard_address=":0", silence_logs=50
    )
    try:
        with distributed.Client(cluster) as empty:
            started = time.monotonic()
            with pytest.raises(RuntimeError, match="has no workers"):
                locusscan.scan(g, phenotypes["linear"], covariates, client=empty)
            assert time.monotonic() - started < 30
    finally:
        cluster.close()


def test_a_task_that_fails_on_its_own_fails_the_scan_with_its_error(client, data, tmp_path):
    """A file damaged after the scan started: the worker's error comes back as is, at once."""
    bed_reader = pytest.importorskip("bed_reader")
    from locusscan.genotypes import BedSource

    g, covariates, phenotypes = data
    props = {"chromosome": ["1"] * g.shape[1]}
    bed_reader.to_bed(tmp_path / "c.bed", g.astype(np.float32), properties=props)
    source = BedSource(tmp_path / "c")
    (tmp_path / "c.bed").write_bytes((tmp_path / "c.bed").read_bytes()[:100])
    started = time.monotonic()
    with pytest.raises(Exception) as caught:
        locusscan.scan(source, phenotypes["linear"], covariates, chunk_size=10, client=client)
    assert not isinstance(caught.value, RuntimeError), caught.value  # not retried as a loss
    assert time.monotonic() - started < 30


def test_a_lost_scheduler_is_reported_in_one_line(monkeypatch):
    # What the client meets when the scheduler dies mid-scan: its tasks cancelled for a lost
    # connection, then no reconnection (the waits are Dask's; they are skipped here).
    class CutOff:
        status = "closed"

        def wait_for_workers(self, n, timeout):
            raise TimeoutError("client closed")

    def lost_round(*args):
        raise _distributed._LostWork(
            "FuturesCancelledError: 2 Futures cancelled:\nReasons:\n2 Futures cancelled for "
            "reason: scheduler-connection-lost."
        )

    monkeypatch.setattr(_distributed, "_run_round", lost_round)
    with pytest.raises(RuntimeError) as caught:
        _distributed._run_tasks(CutOff(), 4, None, [1] * 4, None, shared=None)
    message = str(caught.value)
    assert message.startswith("the connection to the Dask scheduler was lost"), message
    assert "\n" not in message


def test_after_a_loss_tasks_whose_parts_are_on_disk_are_not_run_again(monkeypatch):
    # The scheduler was lost after a worker wrote task 2's part but before its result came back.
    class Running:
        status = "running"

        def wait_for_workers(self, n, timeout):
            return None

    class Bar:
        def update(self, n):
            return None

    rounds = []

    def round_(client, n, submit, spans, bar, shared, in_flight, results, on_result, extend):
        rounds.append(sorted(set(range(n)) - set(results)))
        if len(rounds) == 1:
            results[0] = "ran 0"
            raise _distributed._LostWork("FuturesCancelledError: scheduler-connection-lost")
        for i in range(n):
            results.setdefault(i, f"ran {i}")

    monkeypatch.setattr(_distributed, "_run_round", round_)
    got = _distributed._run_tasks(
        Running(), 4, None, [1] * 4, Bar(), shared=None, recover={2: "part 2"}.get
    )
    assert rounds == [[0, 1, 2, 3], [1, 3]]
    assert got == ["ran 0", "ran 1", "part 2", "ran 3"]


def test_a_task_whose_part_is_on_disk_returns_it_without_scanning(tmp_path):
    # Its worker died (or the scheduler was lost) after the part was written: the task reruns.
    from locusscan import _parts

    table = pd.DataFrame({"variant_id": ["a", "b"], "beta": [0.5, -1.0]})
    written = _parts.write_part_file(tmp_path, 0, 2, [table], "this plan")
    nothing = (None, None)  # no plan, no source: a scan would fail
    entry = _distributed._scan_own_range(
        nothing, [(0, 2)], None, False, 1 << 20, str(tmp_path), "this plan"
    )
    assert entry == {**written, "seconds": None}
    with pytest.raises(AttributeError):  # another plan's part is not taken: the task scans
        _distributed._scan_own_range(
            nothing, [(0, 2)], None, False, 1 << 20, str(tmp_path), "other"
        )


def test_unreachable_scheduler_fails_quickly():
    started = time.monotonic()
    with pytest.raises(OSError, match="could not reach a Dask scheduler"):
        _distributed.connect("tcp://127.0.0.1:9", timeout=2)
    assert time.monotonic() - started < 30


def test_missing_distributed_says_how_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"pip install 'locusfit\[dask\]'"):
        _distributed.connect("tcp://127.0.0.1:8786")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    from locusscan.cli import main

    out = tmp_path_factory.mktemp("sim")
    args = ["simulate", "--out", str(out), "--samples", "300", "--variants", "200"]
    assert main([*args, "--chromosomes", "2"]) == 0
    return out


def _run_args(files, out, *extra):
    return [
        "run",
        "--bfile",
        str(files / "sim"),
        "--pheno",
        str(files / "phenotypes.tsv"),
        "--pheno-name",
        "disease",
        "--covar",
        str(files / "covariates.tsv"),
        "--model",
        "logistic",
        "--out",
        str(out),
        "--quiet",
        *extra,
    ]


def test_command_line_on_a_cluster_writes_the_serial_table(
    client, files, tmp_path, small_tasks, monkeypatch
):
    from locusscan import _parts
    from locusscan.cli import main

    address = client.scheduler.address
    assert main(_run_args(files, tmp_path / "serial")) == 0
    # The workers write their parts next to the output; this process only checks and lists them.
    recorded, written_here = [], []
    record, write_part = _parts.PartStore.record, _parts.PartStore._write_part
    monkeypatch.setattr(
        _parts.PartStore, "record", lambda self, e: recorded.append(e) or record(self, e)
    )
    monkeypatch.setattr(
        _parts.PartStore,
        "_write_part",
        lambda self, *a: written_here.append(a) or write_part(self, *a),
    )
    assert main(_run_args(files, tmp_path / "remote", "--scheduler", address)) == 0
    assert len(recorded) > 1 and not written_here
    assert sorted((e["start"], e["stop"]) for e in recorded)[-1][1] == 200
    serial = pd.read_csv(tmp_path / "serial.disease.logistic.tsv.gz", sep="\t")
    remote = pd.read_csv(tmp_path / "remote.disease.logistic.tsv.gz", sep="\t")
    pd.testing.assert_frame_equal(remote, serial, check_exact=True)


def test_command_line_reports_an_unreachable_scheduler(files, tmp_path, capsys):
    from locusscan.cli import main

    status = main(_run_args(files, tmp_path / "x", "--scheduler", "tcp://127.0.0.1:9"))
    err = capsys.readouterr().err
    assert status == 1
    assert "could not reach a Dask scheduler" in err
    assert "Traceback" not in err
    assert not list(tmp_path.iterdir())


_DASK_THEN_POOL = """
import numpy as np, dask, dask.array as da, locusscan
if __name__ == "__main__":
    rng = np.random.default_rng(4)
    g = rng.binomial(2, 0.3, size=(300, 40)).astype(float)
    y = rng.normal(size=300)
    da.ones((100, 100), chunks=10).sum().compute()  # Dask's thread pool is now running
    with dask.config.set(scheduler="threads"):
        pooled = locusscan.scan(da.from_array(g, chunks=(300, 8)), y, workers=2, chunk_size=8)
    serial = locusscan.scan(g, y)
    assert pooled.equals(serial)
    print("same table")
"""


def test_a_dask_array_scanned_by_a_process_pool_after_a_dask_computation_finishes(tmp_path):
    script = tmp_path / "dask_then_pool.py"
    script.write_text(_DASK_THEN_POOL)
    run = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=240, check=False
    )
    assert run.returncode == 0, run.stderr
    assert "same table" in run.stdout


def test_file_tasks_get_the_plan_and_source_once_and_size_from_the_measured_cost(
    client, tmp_path, data, monkeypatch
):
    bed_reader = pytest.importorskip("bed_reader")
    from locusscan.genotypes import BedSource

    g, covariates, phenotypes = data
    bed = tmp_path / "cohort.bed"
    bed_reader.to_bed(bed, g.astype(np.float32), properties={"chromosome": ["1"] * g.shape[1]})
    source = BedSource(tmp_path / "cohort")
    shared, task_args, sizes = [], [], []
    real_put, real_group = _distributed._put, _distributed.group_by_cost

    def put(c, value):
        shared.append(value)
        return real_put(c, value)

    def group(bounds, cost, **kwargs):
        sizes.append(cost)
        return real_group(bounds, cost, **kwargs)

    real_submit = client.submit

    def submit(func, *args, **kwargs):
        task_args.append(args)
        return real_submit(func, *args, **kwargs)

    monkeypatch.setattr(_distributed, "_put", put)
    monkeypatch.setattr(_distributed, "group_by_cost", group)
    monkeypatch.setattr(client, "submit", submit)
    serial = locusscan.scan(source, phenotypes["linear"], covariates)
    remote = locusscan.scan(source, phenotypes["linear"], covariates, chunk_size=10, client=client)
    pd.testing.assert_frame_equal(remote, serial, check_exact=True)
    # One shared value for the whole scan (plan and source together); the tasks carry their
    # chunk bounds and ids, never a source or genotypes.
    assert len(shared) == 1 and isinstance(shared[0][1], BedSource)
    carried = [a for args in task_args[1:] for a in args[1:]]
    assert not any(isinstance(a, (BedSource, np.ndarray)) for a in carried)
    # The rest was grouped from a cost measured by the first round of tasks.
    assert len(sizes) == 1 and sizes[0] is not None and 0 < sizes[0] < 1


def test_a_file_run_resumed_on_a_cluster_writes_the_serial_table(
    client, files, tmp_path, monkeypatch, small_tasks
):
    from locusscan import _parts
    from locusscan.cli import main
    from locusscan.genotypes import BedSource

    assert main([*_run_args(files, tmp_path / "serial"), "--chunk-size", "20"]) == 0
    monkeypatch.setattr(_parts, "_FLUSH_SECONDS", 0.0)
    real, calls = BedSource.read, []

    def read(self, start, stop):
        calls.append(start)
        if len(calls) == 4:
            raise KeyboardInterrupt
        return real(self, start, stop)

    monkeypatch.setattr(BedSource, "read", read)
    assert main([*_run_args(files, tmp_path / "remote"), "--chunk-size", "20"]) == 130
    monkeypatch.setattr(BedSource, "read", real)
    address = client.scheduler.address
    args = [*_run_args(files, tmp_path / "remote"), "--chunk-size", "20", "--resume"]
    assert main([*args, "--scheduler", address]) == 0
    name = "disease.logistic.tsv.gz"
    serial = (tmp_path / f"serial.{name}").read_bytes()
    assert (tmp_path / f"remote.{name}").read_bytes() == serial


def test_a_cluster_run_without_a_bar_reports_its_progress_in_lines(
    client, files, tmp_path, monkeypatch, small_tasks
):
    from locusscan import _parts
    from locusscan.pipeline import run_files

    monkeypatch.setattr(_parts, "REPORT_SECONDS", 0.0)
    lines: list[str] = []
    run_files(
        files / "sim",
        files / "phenotypes.tsv",
        tmp_path / "r",
        pheno_names=["disease"],
        model="logistic",
        chunk_size=20,
        scheduler=client.scheduler.address,
        progress=False,
        log=lines.append,
    )
    progress = [line for line in lines if "variants done" in line]
    assert len(progress) >= 2
    assert progress[-1].startswith("  200 of 200 variants done (100%), ")
    assert "variants/s, about 0 s left" in progress[-1]


def test_x_chromosome_and_several_phenotypes_from_files_equal_serial(
    client, tmp_path, data, small_tasks
):
    bed_reader = pytest.importorskip("bed_reader")
    from locusscan.pipeline import run_files

    g, _, phenotypes = data
    n, m = g.shape
    rng = np.random.default_rng(2)
    iids = [f"s{k}" for k in range(n)]
    properties = {
        "iid": iids,
        "sex": rng.integers(0, 3, n),  # some unknown
        "chromosome": ["1"] * 60 + ["X"] * (m - 60),
        "bp_position": np.r_[1:61, 3_000_000 + np.arange(m - 60)],
    }
    bed_reader.to_bed(tmp_path / "x.bed", g.astype(np.float32), properties=properties)
    traits = pd.DataFrame({"IID": iids, "a": phenotypes["linear"], "b": rng.normal(size=n)})
    traits.loc[rng.random(n) < 0.2, "b"] = np.nan
    traits.to_csv(tmp_path / "p.tsv", sep="\t", index=False, na_rep="NA")
    tables = {}
    for where, scheduler in (("serial", None), ("remote", client.scheduler.address)):
        out = str(tmp_path / where) + "/"
        run_files(
            tmp_path / "x",
            tmp_path / "p.tsv",
            out,
            x_coding="0-1",
            chunk_size=7,
            scheduler=scheduler,
        )
        tables[where] = [(tmp_path / where / f"{t}.linear.tsv.gz").read_bytes() for t in "ab"]
    assert tables["remote"] == tables["serial"]


# A resumed scan's chunks have gaps where finished parts were kept: a task never spans one (its
# part would be named for variants it does not hold, and sort before a kept part it overlaps).
@pytest.mark.parametrize(
    ("gap", "expected"),
    [
        (
            None,
            [[(0, 5), (5, 10)], [(10, 15), (15, 20)], [(20, 25), (25, 30)], [(30, 35), (35, 40)]],
        ),
        (
            15,
            [[(0, 5), (5, 10)], [(10, 15)], [(20, 25), (25, 30)], [(30, 35), (35, 40)], [(40, 45)]],
        ),
        (
            5,
            [
                [(0, 5)],
                [(10, 15), (15, 20)],
                [(20, 25), (25, 30)],
                [(30, 35), (35, 40)],
                [(40, 45)],
            ],
        ),
    ],
)
def test_tasks_group_only_chunks_that_touch(gap, expected) -> None:
    bounds = [(a, a + 5) for a in range(0, 45 if gap is not None else 40, 5) if a != gap]
    assert _distributed.group_chunks(bounds, 10, "linear") == expected
    # Cheap variants: a task per run of touching chunks.
    runs = [bounds] if gap is None else [bounds[: gap // 5], bounds[gap // 5 :]]
    assert _distributed.group_by_cost(bounds, 1e-6) == runs


def test_tasks_from_a_measured_cost_shrink_towards_the_end() -> None:
    # 1 ms a variant, 2 workers: tasks of 3 s at most, 0.25 s at least, a quarter of what is left.
    bounds = [(a, a + 50) for a in range(0, 20_000, 50)]
    groups = _distributed.group_by_cost(bounds, 1e-3, n_workers=2)
    sizes = [g[-1][1] - g[0][0] for g in groups]
    assert [c for g in groups for c in g] == bounds
    assert sizes[0] == 3000 and min(sizes[:-1]) == 250 and sizes[-1] <= 250
    assert all(a >= b for a, b in zip(sizes, sizes[1:]))
