"""Result files as one set: moved into place together, the table last; temporaries never linger."""

from __future__ import annotations

import errno
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pandas as pd
import pytest
from locusscan import _atomic, columns, output
from locusscan.output import OutputSet, file_sha256, remove_stale_temporaries

TABLE = pd.DataFrame(
    {
        "chromosome": ["1", "2"],
        "base_pair_location": [10, 20],
        "variant_id": ["rs1", "rs2"],
        "p_value": [0.5, 1e-9],
        "neg_log_10_p_value": [0.30103, 9.0],
        "errcode": [".", "."],
    }
)


def _write_run(folder: Path, run: int, *, plots: bool = True, overwrite: bool = True) -> None:
    """One run's outputs of a phenotype, as the pipeline writes them."""
    table = folder / "out.trait.linear.tsv.gz"
    companions = [folder / "out.trait.linear.manhattan.png", folder / "out.trait.linear.qq.png"]
    with OutputSet(table, overwrite=overwrite, companions=companions) as outputs:
        output.write_results(TABLE.assign(base_pair_location=[10 + run, 20 + run]), table)
        written = []
        if plots:
            for path in companions:
                with output.atomic_path(path) as tmp:
                    tmp.write_bytes(f"plot of run {run}".encode())
                written.append(path.name)
        info = {"run": run, "plots": written, "table_sha256": file_sha256(outputs.temporary(table))}
        output.write_metadata(output.metadata_path(table), info)


def _check_consistent(folder: Path) -> int | None:
    """The run whose set is in place (None: no table), after checking the set is whole."""
    assert not [p.name for p in folder.iterdir() if p.name.endswith(".tmp")]
    table = folder / "out.trait.linear.tsv.gz"
    if not table.exists():
        return None
    info = json.loads((folder / "out.trait.linear.json").read_text())
    assert info["table_sha256"] == file_sha256(table), "a table beside another run's metadata"
    plots = sorted(p.name for p in folder.glob("*.png"))
    assert plots == sorted(info["plots"]), "plots of another run beside the table"
    for name in plots:
        assert (folder / name).read_bytes() == f"plot of run {info['run']}".encode()
    return info["run"]


def test_a_set_replaces_the_previous_one_whole(tmp_path: Path) -> None:
    _write_run(tmp_path, 1)
    assert _check_consistent(tmp_path) == 1
    _write_run(tmp_path, 2, plots=False)  # the old plots must not stay beside the new table
    assert _check_consistent(tmp_path) == 2
    assert not list(tmp_path.glob("*.png"))


@pytest.mark.parametrize("failing_call", range(1, 9))
def test_an_interrupt_anywhere_leaves_one_whole_set(tmp_path: Path, monkeypatch, failing_call):
    """Interrupt the n-th file operation of the second run's commit: the first run's set stays
    whole; never a table beside the wrong metadata, never a temporary."""
    _write_run(tmp_path, 1)
    calls = {"n": 0}
    real_replace, real_rename, real_unlink = os.replace, os.rename, Path.unlink

    def count() -> None:
        calls["n"] += 1
        if calls["n"] == failing_call:
            raise KeyboardInterrupt

    def replace(src, dst):
        if not str(src).endswith(".tmp"):  # only the renames into place count
            return real_replace(src, dst)
        count()
        return real_replace(src, dst)

    def rename(src, dst):  # setting a replaced file aside
        count()
        return real_rename(src, dst)

    def unlink(self, missing_ok=False):
        if not self.name.endswith(".tmp"):
            count()
        return real_unlink(self, missing_ok=missing_ok)

    monkeypatch.setattr(os, "replace", replace)
    monkeypatch.setattr(os, "rename", rename)
    monkeypatch.setattr(Path, "unlink", unlink)
    with pytest.raises(KeyboardInterrupt):
        _write_run(tmp_path, 2)
    monkeypatch.undo()
    assert _check_consistent(tmp_path) == 1
    _write_run(tmp_path, 3)
    assert _check_consistent(tmp_path) == 3


def test_an_error_while_writing_discards_the_set_and_names_the_final_file(tmp_path, monkeypatch):
    _write_run(tmp_path, 1)

    def disk_full(table, stream):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(output, "_write_tsv", disk_full)
    with pytest.raises(OSError, match="No space left") as caught:
        _write_run(tmp_path, 2)
    assert caught.value.filename == os.fspath(tmp_path / "out.trait.linear.tsv.gz")
    assert _check_consistent(tmp_path) == 1


def test_without_overwrite_an_existing_set_is_kept(tmp_path: Path) -> None:
    _write_run(tmp_path, 1)
    probe = OutputSet(tmp_path / "out.trait.linear.tsv.gz", overwrite=False)
    assert probe.existing() == [tmp_path / "out.trait.linear.tsv.gz"]
    with pytest.raises(FileExistsError, match="overwrite"):
        _write_run(tmp_path, 2, overwrite=False)
    assert _check_consistent(tmp_path) == 1


def _temporary_name(final: str, host: str, pid: int) -> str:
    return f".{final}.{host}.{pid}.abc123.tmp"


def test_stale_temporaries_of_dead_runs_are_removed(tmp_path: Path) -> None:
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], text=True,
                          capture_output=True, check=True)  # fmt: skip
    dead_pid = int(dead.stdout)
    host = _atomic.host_name()
    names = {
        "dead": _temporary_name("out.trait.linear.tsv.gz", host, dead_pid),
        "live": _temporary_name("out.trait.linear.json", host, os.getppid()),
        "mine": _temporary_name("out.trait.linear.qq.png", host, os.getpid()),
        "other host": _temporary_name("out.trait.linear.tsv.gz", "elsewhere", dead_pid),
        "other host, old": _temporary_name("out.other.json", "elsewhere", 1),
        "other prefix": _temporary_name("cohort.trait.linear.tsv.gz", host, dead_pid),
        "not ours": ".out.trait.linear.tsv.gz.tmp",
    }
    for name in names.values():
        (tmp_path / name).write_text("partial")
    old = time.time() - _atomic.STALE_AFTER_SECONDS - 60
    os.utime(tmp_path / names["other host, old"], (old, old))
    removed = remove_stale_temporaries(tmp_path / "out")
    assert sorted(p.name for p in removed) == sorted([names["dead"], names["other host, old"]])
    left = {p.name for p in tmp_path.iterdir()}
    assert left == set(names.values()) - {names["dead"], names["other host, old"]}
    # A trailing separator means the whole folder.
    assert [p.name for p in remove_stale_temporaries(f"{tmp_path}{os.sep}")] == [
        names["other prefix"]
    ]


# ---------------------------------------------------------------------------------------------
# Shared folders: temporaries written through their descriptor; concurrent and killed commits.


def _write_plot(path: Path) -> None:
    from locusscan.plots import manhattan_plot

    manhattan_plot(TABLE, path)


@pytest.mark.parametrize(
    "write",
    [
        lambda path: output.write_results(TABLE, path),
        lambda path: output.write_metadata(path, {"a": 1}),
        _write_plot,
    ],
    ids=["table", "metadata", "plot"],
)
def test_a_temporary_swapped_for_a_link_never_writes_through_it(tmp_path, monkeypatch, write):
    # Another user of a shared folder replaces each new temporary by a link to the victim's
    # own private file, right after it is created.
    victim = tmp_path / "private.txt"
    victim.write_bytes(b"mine")
    victim.chmod(0o600)
    real_mkstemp = _atomic.tempfile.mkstemp

    def mkstemp(*args, **kwargs):
        fd, name = real_mkstemp(*args, **kwargs)
        os.unlink(name)
        os.symlink(victim, name)
        return fd, name

    monkeypatch.setattr(_atomic.tempfile, "mkstemp", mkstemp)
    final = tmp_path / "result.out"
    with pytest.raises(OSError, match="replaced by another process") as caught:
        write(final)
    assert caught.value.filename == os.fspath(final)
    assert victim.read_bytes() == b"mine"
    assert victim.stat().st_mode & 0o777 == 0o600
    assert not final.exists()


def test_two_runs_committing_at_once_leave_one_whole_set(tmp_path, monkeypatch) -> None:
    # Slow renames, timed so that run 1's metadata lands after run 2's while run 2's table
    # lands after run 1's, if the commits interleave.
    import threading

    real_replace = os.replace

    def replace(src, dst):
        delay = {("run1", ".json"): 0.3, ("run2", ".gz"): 0.6}
        time.sleep(delay.get((threading.current_thread().name, Path(dst).suffix), 0.0))
        return real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    errors: list[BaseException] = []

    def run(number: int) -> None:
        try:
            _write_run(tmp_path, number)
        except BaseException as err:  # reported below
            errors.append(err)

    threads = [threading.Thread(target=run, args=(k,), name=f"run{k}") for k in (1, 2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert errors == []
    assert _check_consistent(tmp_path) in (1, 2)


_KILLED_COMMIT = """
import os, signal, sys
from pathlib import Path
sys.path.insert(0, sys.argv[3])
import test_output

calls = {"n": 0}
def deadly(real):
    def call(*args, **kwargs):
        calls["n"] += 1
        if calls["n"] == int(sys.argv[2]):
            os.kill(os.getpid(), signal.SIGKILL)
        return real(*args, **kwargs)
    return call

os.rename, os.replace, os.unlink = deadly(os.rename), deadly(os.replace), deadly(os.unlink)
test_output._write_run(Path(sys.argv[1]), 2)
"""


@pytest.mark.parametrize(
    ("fatal_call", "survivor"),
    [(2, 1), (6, 1), (8, 1), (10, 2)],
    ids=["setting aside", "moving in", "moving the table", "dropping the old files"],
)
def test_a_run_killed_while_committing_leaves_a_set_the_next_run_completes(
    tmp_path, fatal_call, survivor
):
    # The commit's file operations: 4 files set aside, 4 moved in (the table last), 4 removed.
    _write_run(tmp_path, 1)
    killed = subprocess.run(
        [sys.executable, "-c", _KILLED_COMMIT, str(tmp_path), str(fatal_call),
         str(Path(__file__).parent)],
        capture_output=True, text=True, timeout=60,
    )  # fmt: skip
    assert killed.returncode == -9, killed.stderr
    remove_stale_temporaries(tmp_path / "out")
    assert _check_consistent(tmp_path) == survivor


@pytest.mark.parametrize("in_a_set", [False, True])
def test_a_ctrl_c_as_a_temporary_is_created_leaves_no_temporary(tmp_path, monkeypatch, in_a_set):
    import signal

    real_mkstemp = _atomic.tempfile.mkstemp

    def mkstemp(*args, **kwargs):
        made = real_mkstemp(*args, **kwargs)
        signal.raise_signal(signal.SIGINT)  # the instant after the file exists
        return made

    monkeypatch.setattr(_atomic.tempfile, "mkstemp", mkstemp)
    with pytest.raises(KeyboardInterrupt):
        if in_a_set:
            with OutputSet(tmp_path / "t.tsv.gz"):
                output.write_metadata(tmp_path / "t.json", {"run": 1})
        else:
            output.write_metadata(tmp_path / "t.json", {"run": 1})
    assert list(tmp_path.iterdir()) == []


def test_the_readme_column_table_is_the_column_registry() -> None:
    """The README's table of result columns is rendered from the rows tables are written by."""
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    assert columns.markdown_table() in readme, (
        "README.md's column table differs from locusscan.columns: paste markdown_table() in"
    )
