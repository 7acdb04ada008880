"""Interrupted file scans and --resume: finished parts kept, checked, never mixed across plans."""

from __future__ import annotations

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import locusscan._parts as parts
import numpy as np
import pytest
from locusscan import pipeline
from locusscan.cli import main
from locusscan.genotypes import BedSource

CHUNK = 20  # 300 variants: 15 chunks, each its own part in these tests


@pytest.fixture(scope="module")
def data(tmp_path_factory: pytest.TempPathFactory) -> Path:
    out = tmp_path_factory.mktemp("sim")
    args = ["simulate", "--out", str(out), "--samples", "300", "--variants", "300"]
    assert main([*args, "--chromosomes", "2", "--causal", "2"]) == 0
    return out


def _args(data: Path, out: Path, *extra: str, model: str = "logistic") -> list[str]:
    pheno = {"logistic": "disease", "linear": "quant"}[model]
    return [
        "run",
        "--bfile",
        str(data / "sim"),
        "--pheno",
        str(data / "phenotypes.tsv"),
        "--pheno-name",
        pheno,
        "--covar",
        str(data / "covariates.tsv"),
        "--model",
        model,
        "--chunk-size",
        str(CHUNK),
        "--out",
        str(out / "r"),
        "--quiet",
        *extra,
    ]


@pytest.fixture(scope="module")
def reference(data: Path, tmp_path_factory: pytest.TempPathFactory) -> dict[str, bytes]:
    """The tables of uninterrupted runs (no part ever kept), by model."""
    tables = {}
    for model in ("logistic", "linear"):
        out = tmp_path_factory.mktemp(model)
        assert main(_args(data, out, model=model)) == 0
        tables[model] = (out / f"r.{_pheno(model)}.{model}.tsv.gz").read_bytes()
        assert not [p for p in out.iterdir() if p.name.startswith(".")]
    return tables


def _pheno(model: str) -> str:
    return {"logistic": "disease", "linear": "quant"}[model]


def _folder(out: Path, model: str = "logistic") -> Path:
    return out / f".r.{model}.parts"


def _manifest(folder: Path) -> list[dict]:
    """The parts listed for the run's (first) scan."""
    lines = (folder / "scan-0" / parts.MANIFEST).read_text().splitlines()[1:]
    return [json.loads(line) for line in lines]


@pytest.fixture
def every_chunk_a_part(monkeypatch):
    monkeypatch.setattr(parts, "_FLUSH_SECONDS", 0.0)


def _interrupt_after(monkeypatch, n_reads: int) -> None:
    """Make the ``n_reads``-th genotype read raise KeyboardInterrupt (as Ctrl-C would)."""
    calls = []

    def counting(real):
        def read(self, start, stop):
            calls.append(start)
            if len(calls) == n_reads:
                raise KeyboardInterrupt
            return real(self, start, stop)

        return read

    # A linear scan reads the stored codes; other reads decode.
    for name in ("read", "read_codes"):
        monkeypatch.setattr(BedSource, name, counting(getattr(BedSource, name)))


def _count_reads(monkeypatch) -> list[tuple[int, int]]:
    ranges: list[tuple[int, int]] = []

    def noting(real):
        def read(self, start, stop):
            ranges.append((start, stop))
            return real(self, start, stop)

        return read

    for name in ("read", "read_codes"):
        monkeypatch.setattr(BedSource, name, noting(getattr(BedSource, name)))
    return ranges


def _keep_folder(monkeypatch) -> None:
    """Leave the work folder in place after the commit, to see what the run wrote."""
    monkeypatch.setattr(parts.PartStore, "discard", parts.PartStore.release)


def test_a_killed_command_line_resumes_to_the_same_bytes_redoing_only_missing_parts(
    data: Path, reference: dict[str, bytes], tmp_path: Path, monkeypatch
) -> None:
    """SIGKILL the CLI at a random part boundary, twice; --resume finishes the same table."""
    if not sys.platform.startswith("linux"):
        pytest.skip("kills a child process by its PID")
    driver = textwrap.dedent(
        """
        import sys, time
        import locusscan._parts as parts
        import locusscan._chunk as chunk
        from locusscan.cli import main
        parts._FLUSH_SECONDS = 0.0  # one part per chunk
        scan_chunk = chunk.scan_chunk
        def slow(*args, **kwargs):
            time.sleep(0.05)
            return scan_chunk(*args, **kwargs)
        import locusscan._sizing
        locusscan._sizing.scan_chunk = slow
        sys.exit(main(sys.argv[1:]))
        """
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    folder = _folder(tmp_path)
    rng = random.Random(23)
    seen = 0
    for _ in range(2):
        stop_at = seen + rng.randint(1, 5)  # parts listed when the kill comes
        resume = ["--resume"] if seen else []
        child = subprocess.Popen(
            [sys.executable, "-c", driver, *_args(data, tmp_path), *resume], env=env
        )
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and child.poll() is None:
                manifest = folder / "scan-0" / parts.MANIFEST
                if manifest.exists() and len(_manifest(folder)) >= stop_at:
                    break
                time.sleep(0.005)
            os.kill(child.pid, signal.SIGKILL)
        finally:
            child.wait(timeout=30)
        listed = _manifest(folder)
        assert len(listed) >= stop_at > seen
        seen = len(listed)
    assert not (tmp_path / "r.disease.logistic.tsv.gz").exists()
    kept = {(e["start"], e["stop"]) for e in _manifest(folder)}
    reads = _count_reads(monkeypatch)
    _keep_folder(monkeypatch)
    assert main([*_args(data, tmp_path), "--resume"]) == 0
    assert (tmp_path / "r.disease.logistic.tsv.gz").read_bytes() == reference["logistic"]
    # Only the chunks no kept part holds were read and scanned again.
    redone = {(start, stop) for start, stop in reads}
    assert not any(a < d and c < b for a, b in redone for c, d in kept)
    assert sum(b - a for a, b in redone) + sum(b - a for a, b in kept) == 300


@pytest.mark.parametrize("model", ["logistic", "linear"])
@pytest.mark.parametrize("workers", [1, 2])
def test_resume_after_ctrl_c_with_any_executor_gives_the_uninterrupted_table(
    data, reference, tmp_path, monkeypatch, every_chunk_a_part, model, workers
) -> None:
    _interrupt_after(monkeypatch, 6)
    assert main(_args(data, tmp_path, model=model)) == 130
    kept = _manifest(_folder(tmp_path, model))
    assert len(kept) == 5
    monkeypatch.undo()
    assert main([*_args(data, tmp_path, model=model), "--resume", "--workers", str(workers)]) == 0
    table = tmp_path / f"r.{_pheno(model)}.{model}.tsv.gz"
    assert table.read_bytes() == reference[model]
    # The work folder went with the commit.
    assert {p.name for p in tmp_path.iterdir()} == {table.name, f"r.{_pheno(model)}.{model}.json"}


def _change_covar_name(data: Path, tmp_path: Path) -> list[str]:
    return ["--covar-name", "age"]


def _touch_pheno(data: Path, tmp_path: Path) -> list[str]:
    copy = tmp_path / "pheno.tsv"
    copy.write_bytes((data / "phenotypes.tsv").read_bytes())
    return ["--pheno", str(copy)]


def _edit_pheno(data: Path, tmp_path: Path) -> list[str]:
    # Same path as the interrupted run, one value changed.
    path = tmp_path / "pheno.tsv"
    lines = path.read_text().splitlines()
    fields = lines[1].split("\t")
    fields[-1] = "1" if fields[-1] != "1" else "2"
    lines[1] = "\t".join(fields)
    path.write_text("\n".join(lines) + "\n")
    return ["--pheno", str(path)]


@pytest.mark.parametrize(
    ("change", "differs"),
    [
        (_change_covar_name, "--covar-name"),
        (_edit_pheno, "pheno_file"),
        (lambda data, tmp: ["--firth", "never"], "firth"),
        (lambda data, tmp: ["--chr", "1"], "--chr"),
    ],
)
def test_parts_of_another_plan_are_refused_in_one_line(
    data, tmp_path, monkeypatch, capsys, every_chunk_a_part, change, differs
) -> None:
    pheno = _touch_pheno(data, tmp_path)
    _interrupt_after(monkeypatch, 4)
    assert main([*_args(data, tmp_path), *pheno]) == 130
    monkeypatch.undo()
    before = sorted(p.name for p in _folder(tmp_path).rglob("*"))
    capsys.readouterr()
    assert main([*_args(data, tmp_path), *pheno, *change(data, tmp_path), "--resume"]) == 1
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 1
    assert "another plan" in err and differs in err and "never mixed in" in err
    assert sorted(p.name for p in _folder(tmp_path).rglob("*")) == before
    assert not list(tmp_path.glob("r.*"))


def test_a_damaged_or_missing_part_is_redone(
    data, reference, tmp_path, monkeypatch, every_chunk_a_part
) -> None:
    _interrupt_after(monkeypatch, 8)
    assert main(_args(data, tmp_path)) == 130
    monkeypatch.undo()
    folder = _folder(tmp_path)
    listed = _manifest(folder)
    scan = folder / "scan-0"
    truncated, removed = scan / listed[1]["file"], scan / listed[4]["file"]
    truncated.write_bytes(truncated.read_bytes()[:100])
    removed.unlink()
    with open(scan / parts.MANIFEST, "a") as manifest:  # a line cut short by a kill
        manifest.write('{"start": 280, "stop": 3')
    reads = _count_reads(monkeypatch)
    assert main([*_args(data, tmp_path), "--resume"]) == 0
    assert (tmp_path / "r.disease.logistic.tsv.gz").read_bytes() == reference["logistic"]
    redone = sorted(set(reads))
    assert (listed[1]["start"], listed[1]["stop"]) in redone
    assert (listed[4]["start"], listed[4]["stop"]) in redone
    assert (listed[0]["start"], listed[0]["stop"]) not in redone
    assert not folder.exists()


def test_without_resume_a_left_work_folder_stops_the_run_before_any_work(
    data, tmp_path, monkeypatch, capsys, every_chunk_a_part
) -> None:
    _interrupt_after(monkeypatch, 3)
    assert main(_args(data, tmp_path)) == 130
    monkeypatch.undo()
    listed = _manifest(_folder(tmp_path))
    capsys.readouterr()
    reads = _count_reads(monkeypatch)
    for extra in ([], ["--overwrite"]):
        assert main([*_args(data, tmp_path), *extra]) == 1
        err = capsys.readouterr().err
        assert "interrupted run of this scan; pass --resume to finish it" in err
    assert reads == []
    assert _manifest(_folder(tmp_path)) == listed
    # Another plan's folder is discarded with --overwrite (said in the report), not mixed in.
    assert main([*_args(data, tmp_path), "--firth", "never"]) == 1
    assert "--overwrite to discard it" in capsys.readouterr().err
    assert main([*_args(data, tmp_path), "--firth", "never", "--overwrite"]) == 0
    assert not _folder(tmp_path).exists()


def test_a_multi_phenotype_run_resumes_its_one_pass_and_rewrites_every_table(
    data, tmp_path, monkeypatch, every_chunk_a_part
) -> None:
    args = [a for a in _args(data, tmp_path, model="linear") if a not in ("--pheno-name", "quant")]
    reference = tmp_path / "ref"
    reference.mkdir()
    assert main([*args[:-3], "--out", str(reference / "r"), "--quiet"]) == 0
    names = sorted(p.name for p in reference.glob("r.*.tsv.gz"))
    assert len(names) >= 2
    n_chunks = 300 // CHUNK
    _interrupt_after(monkeypatch, 6)  # the phenotypes are scanned together: one read per chunk
    assert main(args) == 130
    monkeypatch.undo()
    assert not list(tmp_path.glob("r.*.tsv.gz"))
    kept = len(_manifest(_folder(tmp_path, "linear")))
    assert kept == 5
    reads = _count_reads(monkeypatch)
    assert main([*args, "--resume"]) == 0
    for name in names:
        assert (tmp_path / name).read_bytes() == (reference / name).read_bytes()
    assert len(reads) == n_chunks - kept
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


@pytest.mark.parametrize("listed", [0, 2])
def test_parts_written_but_never_listed_are_kept_unless_of_another_plan(
    data, reference, tmp_path, monkeypatch, every_chunk_a_part, listed
) -> None:
    """A Dask worker writes its part, the client lists it: a client killed in between."""
    _interrupt_after(monkeypatch, 8)
    assert main(_args(data, tmp_path)) == 130
    monkeypatch.undo()
    scan = _folder(tmp_path) / "scan-0"
    entries = _manifest(_folder(tmp_path))
    header = (scan / parts.MANIFEST).read_text().splitlines()[0]
    (scan / parts.MANIFEST).write_text("\n".join([header, *map(json.dumps, entries[:listed])]))
    # A stray part of another plan for a range not done, and a temporary file cut short.
    stray = parts.write_part_file(scan, 260, 280, [parts._load_table(scan / entries[0]["file"])])
    (scan / f"{stray['file']}.0123.tmp").write_bytes(b"PK")
    reads = _count_reads(monkeypatch)
    assert main([*_args(data, tmp_path), "--resume"]) == 0
    assert (tmp_path / "r.disease.logistic.tsv.gz").read_bytes() == reference["logistic"]
    redone = set(reads)
    assert not any(a < e["stop"] and e["start"] < b for a, b in redone for e in entries)
    assert (260, 280) in redone


def test_part_files_round_trip_text_and_missing_values(tmp_path: Path) -> None:
    import pandas as pd

    table = pd.DataFrame(
        {
            "variant_id": pd.Series(["rs1", None, "x,y"], dtype=object),
            "n": np.array([3, 0, 7], dtype=np.int64),
            "beta": [0.1, np.nan, -1e-300],
            "errcode": ["." for _ in range(3)],
        }
    )
    table.attrs = {"separation_warnings": 2, "read_notes": {"values_from_gt": 5}}
    store = parts.PartStore(tmp_path / ".t.parts", {"plan": 1})
    store.start(resume=False)
    store.add(0, 3, table)
    store.flush()
    store.release()
    again = parts.PartStore(tmp_path / ".t.parts", {"plan": 1})
    again.start(resume=True)
    assert again.done_ranges(3, 1) == [(0, 3)]
    back = again.load_done()[0]
    pd.testing.assert_frame_equal(back, table, check_exact=True)
    assert back.attrs == table.attrs
    again.release()


@pytest.mark.parametrize(
    ("spoil", "message"),
    [
        (lambda e, path: e.update(sha256="0" * 64), "does not match"),
        (lambda e, path: e.update(rows=e["rows"] + 1), "does not match"),
        (lambda e, path: e.update(stop=e["stop"] + 1), "not named for variants"),
        (lambda e, path: path.write_bytes(path.read_bytes()[:-7]), "does not match"),
        (lambda e, path: path.unlink(), "cannot be read"),
        (lambda e, path: e.pop("sha256"), "malformed"),
    ],
)
def test_a_part_a_worker_wrote_is_listed_only_as_reported(tmp_path: Path, spoil, message) -> None:
    import pandas as pd

    table = pd.DataFrame({"variant_id": ["a", "b"], "beta": [0.5, -1.0]})
    store = parts.PartStore(tmp_path / ".t.parts", {"plan": 1})
    store.start(resume=False)
    good = parts.write_part_file(store.folder, 0, 2, [table])
    back = store.record(dict(good))
    pd.testing.assert_frame_equal(back, table, check_exact=True)
    entry = parts.write_part_file(store.folder, 2, 4, [table])
    spoil(entry, store.folder / entry["file"])
    with pytest.raises(ValueError, match=message):
        store.record(entry)
    store.release()
    # Only the part whose file matched its report is listed (and kept by a resumed run).
    again = parts.PartStore(tmp_path / ".t.parts", {"plan": 1})
    again.start(resume=True)
    assert again.done_ranges(4, 1) == [(0, 2)]
    again.release()


@pytest.mark.parametrize(
    ("bounds", "done", "todo"),
    [
        ([(0, 10), (10, 20)], [], [(0, 10), (10, 20)]),
        ([(0, 10), (10, 20)], [(0, 20)], []),
        ([(0, 10), (10, 20)], [(4, 6), (10, 14)], [(0, 4), (6, 10), (14, 20)]),
        ([(0, 10), (10, 20)], [(5, 15)], [(0, 5), (15, 20)]),
    ],
)
def test_missing_ranges(bounds, done, todo) -> None:
    assert parts.missing_ranges(bounds, done) == todo


def test_run_files_names_resume_in_python_words(data, tmp_path, monkeypatch, every_chunk_a_part):
    _interrupt_after(monkeypatch, 3)
    kwargs = dict(
        pheno=data / "phenotypes.tsv",
        out=tmp_path / "r",
        covar=data / "covariates.tsv",
        pheno_names=["disease"],
        model="logistic",
        chunk_size=CHUNK,
    )
    with pytest.raises(KeyboardInterrupt):
        pipeline.run_files(data / "sim", **kwargs)
    monkeypatch.undo()
    with pytest.raises(ValueError, match="pass resume=True"):
        pipeline.run_files(data / "sim", **kwargs)
    (out,) = pipeline.run_files(data / "sim", resume=True, **kwargs)
    assert out.info["rows"] == 300


def test_a_work_folder_in_use_by_a_live_run_is_left_alone(
    data, tmp_path, monkeypatch, capsys, every_chunk_a_part
) -> None:
    fcntl = pytest.importorskip("fcntl")
    _interrupt_after(monkeypatch, 3)
    assert main(_args(data, tmp_path)) == 130
    monkeypatch.undo()
    listed = _manifest(_folder(tmp_path))
    capsys.readouterr()
    with open(_folder(tmp_path) / parts.WorkFolder.PLAN, "ab") as held:  # as a live run does
        fcntl.flock(held.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        assert main([*_args(data, tmp_path), "--resume"]) == 1
    assert "another run is writing" in capsys.readouterr().err
    assert _manifest(_folder(tmp_path)) == listed
