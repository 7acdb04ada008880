"""Finished work kept on disk while a file scan runs, so that an interrupted scan can resume.

A scan of files keeps each finished run of variants (a *part*: the result rows of consecutive
chunks) in a hidden work folder next to its table, ``.<table stem>.parts/``. The folder holds the
part files and a manifest, ``manifest.jsonl``: its first line is the plan's fingerprint (the
inputs' identity, every option that changes a row, the package version), each further line one
part (variant range, file, SHA-256, rows), appended once the part file is in place. A part file
is written under a temporary name, flushed to disk and renamed, so a part listed in the manifest
is whole unless something outside the scan damaged it; a line cut short by a kill is ignored.
Each part file also carries the digest of the scan's plan, so that a part whose writer was
stopped before its manifest line (a Dask worker's part, when the client died before listing it)
is still taken up on resume, and a stray part of another plan never is.

On resume the parts whose file still matches its checksum are taken as they are; damaged or
missing ones are done again. A folder whose fingerprint is not the current plan's is refused:
rows of two plans are never put in one table. The final table is assembled from all parts in
variant order and the folder is removed once the table is in place.

Part files are NumPy ``.npz`` archives read without pickle: one array per column plus the
column names, dtypes and the part's own counts as JSON.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import re
import shutil
import time
import uuid
import zipfile
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Callable, cast

import numpy as np
import pandas as pd

from ._typing import PathLike

__all__ = [
    "PartStore",
    "PlanMismatch",
    "WorkFolder",
    "file_identity",
    "file_sha256",
    "fingerprint_digest",
    "missing_ranges",
    "part_entry",
    "write_part_file",
]

MANIFEST = "manifest.jsonl"
_FORMAT = "locusscan parts 1"
# Results are buffered and written as one part at most this often (and at the end, or on an
# interrupt): a kill loses at most these seconds of work, and a long scan does not make a file
# per chunk.
_FLUSH_SECONDS = 2.0
# ... or once this many rows wait, whichever comes first.
_FLUSH_ROWS = 200_000
_HEAD_BYTES = 1 << 16
_PART_NAME = re.compile(r"part-(\d{12})-(\d{12})\.npz")
#: Seconds between two progress lines (see ``report``).
REPORT_SECONDS = 30.0


class PlanMismatch(ValueError):
    """A work folder holds parts of another plan (other inputs or options)."""


def file_identity(path: PathLike | None) -> dict[str, Any] | None:
    """Identify a file for a fingerprint: absolute path, size, modification time, head's hash.

    Returns None for ``path`` None; a missing file is identified by its path alone.
    """
    if path is None:
        return None
    text = os.path.abspath(os.fspath(path))
    try:
        info = os.stat(text)
    except OSError:
        return {"path": text, "missing": True}
    digest = hashlib.sha256()
    try:
        with open(text, "rb") as handle:
            digest.update(handle.read(_HEAD_BYTES))
    except OSError:
        pass
    return {
        "path": text,
        "size": int(info.st_size),
        "mtime_ns": int(info.st_mtime_ns),
        "head_sha256": digest.hexdigest(),
    }


def _canonical(value: Any) -> Any:
    """``value`` as it reads back from JSON (tuples become lists), for comparison."""
    return json.loads(json.dumps(value, sort_keys=True))


def fingerprint_digest(fingerprint: dict[str, Any]) -> str:
    """Return a short hash of a fingerprint (recorded in a table's metadata)."""
    text = json.dumps(_canonical(fingerprint), sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode()).hexdigest()


def _differences(old: Any, new: dict[str, Any]) -> list[str]:
    if not isinstance(old, dict):
        return ["the manifest"]
    keys = sorted(set(old) | set(new))
    return [key for key in keys if old.get(key) != new.get(key)]


def file_sha256(path: PathLike) -> str:
    """Return the SHA-256 of a file's bytes."""
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _fsync_folder(folder: Path) -> None:
    with contextlib.suppress(OSError):  # not every system can sync a folder
        fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def _write_atomically(path: Path, write: Callable[[Any], None]) -> None:
    """Write ``path`` through ``write(handle)`` under a temporary name, synced, then renamed."""
    # Unique per writer: Dask workers on several machines may write into one shared folder.
    temporary = path.with_name(f"{path.name}.{uuid.uuid4().hex}.tmp")
    try:
        with open(temporary, "xb") as handle:
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    _fsync_folder(path.parent)


def _save_table(handle: Any, table: pd.DataFrame, plan: str | None = None) -> None:
    columns = [str(c) for c in table.columns]
    if len(set(columns)) != len(columns):
        raise ValueError("a part's columns must have distinct names")
    arrays: dict[str, np.ndarray] = {}
    dtypes = []
    missing = []
    for i in range(len(columns)):
        series = table.iloc[:, i]
        dtype = series.dtype
        dtypes.append(str(dtype))
        if isinstance(dtype, np.dtype) and dtype.kind in "biuf":
            arrays[f"c{i}"] = series.to_numpy()
            missing.append(False)
        else:  # text (object or a pandas string dtype): fixed-width unicode, no pickle
            na = series.isna().to_numpy()
            values = series.to_numpy(dtype=object).copy()
            values[na] = ""
            arrays[f"c{i}"] = np.asarray([str(v) for v in values], dtype=str)
            arrays[f"m{i}"] = na
            missing.append(True)
    meta = {
        "columns": columns,
        "dtypes": dtypes,
        "attrs": {
            "separation_warnings": int(table.attrs.get("separation_warnings", 0)),
            "read_notes": {k: int(v) for k, v in (table.attrs.get("read_notes") or {}).items()},
        },
        "rows": len(table),
        "plan": plan,
    }
    arrays["meta"] = np.asarray(json.dumps(meta))
    np.savez(handle, **cast("dict[str, Any]", arrays))


def _load_table(path: Path) -> pd.DataFrame:
    with np.load(path, allow_pickle=False) as archive:
        meta = json.loads(str(archive["meta"]))
        data: dict[str, Any] = {}
        for i, (name, dtype) in enumerate(zip(meta["columns"], meta["dtypes"])):
            values = archive[f"c{i}"]
            if f"m{i}" in archive.files:
                objects = values.astype(object)
                objects[archive[f"m{i}"]] = None
                data[name] = pd.Series(objects, dtype=object).astype(dtype)
            else:
                data[name] = pd.Series(values, dtype=dtype)
    table = pd.DataFrame(data)
    if len(table) != meta["rows"]:
        raise ValueError("row count differs from the part's own")
    table.attrs = {"separation_warnings": meta["attrs"]["separation_warnings"]}
    if meta["attrs"]["read_notes"]:
        table.attrs["read_notes"] = meta["attrs"]["read_notes"]
    return table


def write_part_file(
    folder: PathLike,
    start: int,
    stop: int,
    tables: Sequence[pd.DataFrame],
    plan: str | None = None,
) -> dict[str, Any]:
    """Write the rows of variants ``start:stop`` as a part file in ``folder``; return its entry.

    The entry (range, file name, SHA-256, rows) is what the manifest lists once the scan's
    owner has checked it (:meth:`PartStore.record`). Dask workers call this next to the output,
    so that only the entry travels back. ``plan`` is the digest of the store's plan
    (:attr:`PartStore.digest`): a part that carries it is taken up on resume even when its
    manifest line was never written.
    """
    table = pd.concat(tables, ignore_index=True) if len(tables) > 1 else tables[0]
    table.attrs = {
        "separation_warnings": sum(t.attrs.get("separation_warnings", 0) for t in tables),
        "read_notes": _summed_notes(tables),
    }
    name = f"part-{start:012d}-{stop:012d}.npz"
    path = Path(folder) / name
    _write_atomically(path, lambda h: _save_table(h, table, plan))
    return {
        "start": int(start),
        "stop": int(stop),
        "file": name,
        "sha256": file_sha256(path),
        "rows": len(table),
    }


class PartStore:
    """The work folder of one table: its parts, its manifest, the plan's fingerprint.

    Parameters
    ----------
    folder
        The work folder (see :func:`PartStore.folder_for`).
    fingerprint
        What identifies the plan: inputs' identity and the options that change rows.
    report
        When given, called every :data:`REPORT_SECONDS` with a line of progress: variants done
        of all, rate, time left (for runs whose progress bar is not shown, e.g. on a cluster
        from a batch job).
    """

    def __init__(
        self,
        folder: PathLike,
        fingerprint: dict[str, Any],
        *,
        report: Callable[[str], None] | None = None,
    ) -> None:
        self.folder = Path(folder)
        self.fingerprint = _canonical(fingerprint)
        self.digest = fingerprint_digest(fingerprint)
        self._valid: list[dict[str, Any]] = []
        self.damaged = 0
        self.adopted = 0
        self._buffer: dict[int, tuple[int, pd.DataFrame]] = {}
        self._buffered_rows = 0
        self._last_flush = time.monotonic()
        self._lock: Any = None
        self.written = 0
        self._report = report
        self._total = 0
        self._done = 0
        self._started = time.monotonic()
        self._last_report = self._started
        self._kept_at_start = 0

    @property
    def kept(self) -> int:
        """Parts taken from an earlier run."""
        return len(self._valid)

    @staticmethod
    def folder_for(table: PathLike) -> Path:
        """Return the work folder of a table ``DIR/NAME.tsv.gz``: ``DIR/.NAME.parts``."""
        path = Path(table)
        name = path.name
        for suffix in (".gz", ".tsv"):
            if name.endswith(suffix):
                name = name[: -len(suffix)]
        return path.parent / f".{name}.parts"

    # -- before the scan -----------------------------------------------------------------------

    def existing(self) -> tuple[bool, int] | None:
        """Return None without work to keep; else (same plan?, parts listed).

        A folder whose manifest lists no part holds no work: it counts as none.
        """
        manifest = self.folder / MANIFEST
        if not self.folder.exists():
            return None
        header, entries = self._read_manifest(manifest)
        if header is None:
            return (False, 0)
        listed = _part_count(self.folder, entries)
        if not listed:
            return None
        return (header.get("fingerprint") == self.fingerprint, listed)

    def describe_mismatch(self) -> str:
        """Which fingerprint entries differ from the folder's (for an error message)."""
        header, _ = self._read_manifest(self.folder / MANIFEST)
        if header is None:
            return "its manifest is missing or unreadable"
        return "differs in: " + ", ".join(_differences(header.get("fingerprint"), self.fingerprint))

    def discard(self) -> None:
        """Remove the work folder and everything in it."""
        self.release()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, *, resume: bool) -> None:
        """Open the folder for this scan: take the valid parts (``resume``) or start afresh.

        Raises
        ------
        PlanMismatch
            When resuming from a folder of another plan.
        """
        self._check_not_in_use()
        found = self.existing()
        if found is not None and resume:
            same, _ = found
            if not same:
                raise PlanMismatch(
                    f"cannot resume from {self.folder}: its parts come from another plan "
                    f"({self.describe_mismatch()}); they are never mixed in. Rerun with the "
                    "original inputs and options, or remove that folder"
                )
            self._take_valid()
        else:
            if self.folder.exists():  # another plan's (discarded on request) or holding no part
                shutil.rmtree(self.folder)
            self.folder.mkdir(parents=True)
            header = {"format": _FORMAT, "fingerprint": self.fingerprint, "digest": self.digest}
            _write_atomically(
                self.folder / MANIFEST,
                lambda h: h.write((json.dumps(header, sort_keys=True) + "\n").encode()),
            )
        self._hold_lock()

    def _check_not_in_use(self) -> None:
        """Raise when a live run holds the folder's lock."""
        if (self.folder / MANIFEST).exists():
            self._hold_lock()
            self.release_lock()

    def release_lock(self) -> None:
        """Let go of the folder's lock (and nothing else)."""
        lock, self._lock = self._lock, None
        if lock is not None:
            lock.close()

    def _hold_lock(self) -> None:
        """Hold an advisory lock on the manifest while this scan writes parts."""
        try:
            import fcntl
        except ImportError:  # not on this system: one run per folder is then up to the user
            return
        handle = open(self.folder / MANIFEST, "ab")  # held for the scan
        try:
            fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            handle.close()
            raise ValueError(
                f"another run is writing {self.folder} now; wait for it to finish"
            ) from None
        self._lock = handle

    def release(self) -> None:
        """Let go of the folder's lock; remove the folder if it holds no part."""
        lock, self._lock = self._lock, None
        if lock is not None:
            lock.close()
            if not self.written and not self._valid:
                shutil.rmtree(self.folder, ignore_errors=True)

    @staticmethod
    def _read_manifest(manifest: Path) -> tuple[dict[str, Any] | None, list[dict[str, Any]]]:
        try:
            lines = manifest.read_bytes().split(b"\n")
        except OSError:
            return None, []
        try:
            header = json.loads(lines[0])
        except ValueError:
            return None, []
        if not isinstance(header, dict) or header.get("format") != _FORMAT:
            return None, []
        entries = []
        for line in lines[1:]:
            try:
                entry = json.loads(line)
            except ValueError:  # cut short by a kill, or empty
                continue
            if isinstance(entry, dict):
                entries.append(entry)
        return header, entries

    def _take_valid(self) -> None:
        _, entries = self._read_manifest(self.folder / MANIFEST)
        taken: list[dict[str, Any]] = []
        listed = set()
        for entry in entries:
            try:
                start, stop = int(entry["start"]), int(entry["stop"])
                name = str(entry["file"])
                checksum = str(entry["sha256"])
            except (KeyError, TypeError, ValueError):
                self.damaged += 1
                continue
            path = self.folder / name
            listed.add(name)
            if os.path.basename(name) != name or not 0 <= start < stop:
                self.damaged += 1
                continue
            try:
                whole = file_sha256(path) == checksum
            except OSError:
                whole = False
            if not whole:
                self.damaged += 1
                continue
            taken.append({"start": start, "stop": stop, "file": name})
        # Overlapping parts cannot both be right for one plan: keep the earlier written.
        self._valid = []
        for entry in taken:
            if all(
                entry["stop"] <= other["start"] or other["stop"] <= entry["start"]
                for other in self._valid
            ):
                self._valid.append(entry)
            else:
                self.damaged += 1
        # Files no manifest line vouches for: a part of this plan whose line was never written
        # (its writer, or the client listing a worker's parts, was stopped in between) is whole,
        # since it was renamed into place once synced; it is listed now and kept. Anything else
        # (temporary files, parts of another plan) is dropped.
        for path in sorted(self.folder.iterdir()):
            if path.name == MANIFEST or path.name in listed:
                continue
            found = self._unlisted_part(path)
            if found is not None and all(
                found["stop"] <= other["start"] or other["stop"] <= found["start"]
                for other in self._valid
            ):
                self._append_line(found)
                self._valid.append(found)
                self.adopted += 1
                continue
            with contextlib.suppress(OSError):
                path.unlink()
        self._valid.sort(key=lambda e: e["start"])

    def _unlisted_part(self, path: Path) -> dict[str, Any] | None:
        """Return the manifest entry of a whole part file of this plan, else None."""
        match = _PART_NAME.fullmatch(path.name)
        if match is None:
            return None
        return part_entry(path.parent, int(match.group(1)), int(match.group(2)), self.digest)

    def done_ranges(self, stop_all: int, block_size: int) -> list[tuple[int, int]]:
        """Return the variant ranges of the valid parts that fit this scan's blocks."""
        ranges = []
        kept = []
        for entry in self._valid:
            start, stop = entry["start"], entry["stop"]
            fits = stop <= stop_all and start % block_size == 0 and stop % block_size == 0
            if fits:
                ranges.append((start, stop))
                kept.append(entry)
            else:
                self.damaged += 1
        self._valid = kept
        self._total = stop_all
        self._done = self._kept_at_start = sum(stop - start for start, stop in ranges)
        self._started = self._last_report = time.monotonic()
        return ranges

    def load_done(self) -> dict[int, pd.DataFrame]:
        """Read the valid parts' tables, by first variant (an unreadable one is an error)."""
        tables = {}
        for entry in self._valid:
            try:
                tables[entry["start"]] = _load_table(self.folder / entry["file"])
            except (OSError, ValueError, KeyError) as err:
                raise ValueError(
                    f"part {self.folder / entry['file']} matches its checksum but cannot be read "
                    f"({err}); remove {self.folder} and run again"
                ) from None
        return tables

    # -- during the scan -----------------------------------------------------------------------

    def add(self, start: int, stop: int, table: pd.DataFrame) -> None:
        """Keep a finished range's rows; written with the next flush."""
        self._buffer[start] = (stop, table)
        self._buffered_rows += len(table)
        now = self._advance(stop - start)
        if now - self._last_flush >= _FLUSH_SECONDS or self._buffered_rows >= _FLUSH_ROWS:
            self.flush()

    def _advance(self, variants: int) -> float:
        """Count finished variants, say how far the scan is when it is time; return the time."""
        self._done += variants
        now = time.monotonic()
        if self._report is not None and now - self._last_report >= REPORT_SECONDS:
            self._last_report = now
            self._report(self.progress_line(now))
        return now

    def progress_line(self, now: float) -> str:
        """Say how far the scan is: variants done of all, rate, time left."""
        rate = (self._done - self._kept_at_start) / max(now - self._started, 1e-9)
        left = self._total - self._done
        eta = f"about {_duration(left / rate)} left" if rate > 0 else "time left unknown"
        return (
            f"  {self._done:,} of {self._total:,} variants done "
            f"({100 * self._done / max(self._total, 1):.0f}%), {rate:,.0f} variants/s, {eta}"
        )

    def flush(self) -> None:
        """Write the kept rows, one part per run of consecutive ranges."""
        self._last_flush = time.monotonic()
        if not self._buffer:
            return
        starts = sorted(self._buffer)
        runs: list[list[int]] = []
        for start in starts:
            if runs and self._buffer[runs[-1][-1]][0] == start:
                runs[-1].append(start)
            else:
                runs.append([start])
        for run in runs:
            tables = [self._buffer[s][1] for s in run]
            self._write_part(run[0], self._buffer[run[-1]][0], tables)
            for s in run:
                del self._buffer[s]
        self._buffered_rows = 0

    def _write_part(self, start: int, stop: int, tables: Sequence[pd.DataFrame]) -> None:
        self._append(write_part_file(self.folder, start, stop, tables, self.digest))

    def record(self, entry: dict[str, Any]) -> pd.DataFrame:
        """List a part another process wrote in the folder, once checked; return its rows.

        The file must be the one named for the entry's range, match the entry's checksum and
        hold its row count; anything else is refused (the range is then done again on resume).

        Raises
        ------
        ValueError
            When the part is not what its entry says.
        """
        try:
            start, stop = int(entry["start"]), int(entry["stop"])
            name, checksum, rows = str(entry["file"]), str(entry["sha256"]), int(entry["rows"])
        except (KeyError, TypeError, ValueError):
            raise ValueError(f"a worker returned a malformed part entry: {entry!r}") from None
        path = self.folder / name
        if name != f"part-{start:012d}-{stop:012d}.npz":
            raise ValueError(f"a worker's part {name!r} is not named for variants {start}:{stop}")
        try:
            whole = file_sha256(path) == checksum
            table = _load_table(path) if whole else None
        except (OSError, ValueError, KeyError) as err:
            raise ValueError(f"a worker's part {path} cannot be read ({err})") from None
        if table is None or len(table) != rows:
            raise ValueError(
                f"a worker's part {path} does not match what the worker reported (checksum or "
                "rows differ): another run may write into the same folder"
            )
        self._append({"start": start, "stop": stop, "file": name, "sha256": checksum, "rows": rows})
        self._advance(stop - start)
        return table

    def _append(self, entry: dict[str, Any]) -> None:
        self._append_line(entry)
        self.written += 1

    def _append_line(self, entry: dict[str, Any]) -> None:
        with open(self.folder / MANIFEST, "ab") as manifest:
            manifest.write((json.dumps(entry, sort_keys=True) + "\n").encode())
            manifest.flush()
            os.fsync(manifest.fileno())


def part_entry(folder: PathLike, start: int, stop: int, plan: str) -> dict[str, Any] | None:
    """Return the entry of the part of variants ``start:stop`` in ``folder``, if whole and ours.

    Ours: written for ``plan`` (see :func:`write_part_file`); else None is returned.

    A part is renamed into place once written and synced: one that is there and readable is the
    whole of what its writer made, even if nobody listed it (a worker's task whose result the
    client never received, when the scheduler or the client was lost in between).
    """
    path = Path(folder) / f"part-{start:012d}-{stop:012d}.npz"
    if not 0 <= start < stop:
        return None
    try:
        with open(path, "rb") as handle, np.load(handle, allow_pickle=False) as archive:
            if json.loads(str(archive["meta"])).get("plan") != plan:
                return None
        rows = len(_load_table(path))
        checksum = file_sha256(path)
    except (OSError, ValueError, KeyError, TypeError, AttributeError, zipfile.BadZipFile):
        return None
    return {"start": start, "stop": stop, "file": path.name, "sha256": checksum, "rows": rows}


def _part_count(folder: Path, entries: Sequence[dict[str, Any]]) -> int:
    """Parts a store's folder holds: those its manifest lists and part files it does not (yet)."""
    names = {str(entry.get("file")) for entry in entries}
    with contextlib.suppress(OSError):
        names |= {p.name for p in folder.iterdir() if _PART_NAME.fullmatch(p.name)}
    return len(names)


def _duration(seconds: float) -> str:
    whole = round(seconds)
    if whole < 120:
        return f"{whole} s"
    if whole < 7200:
        return f"{whole // 60} min"
    return f"{whole // 3600} h {whole % 3600 // 60:02d} min"


def _summed_notes(tables: Sequence[pd.DataFrame]) -> dict[str, int]:
    notes: dict[str, int] = {}
    for table in tables:
        for key, value in (table.attrs.get("read_notes") or {}).items():
            notes[key] = notes.get(key, 0) + int(value)
    return notes


def missing_ranges(
    bounds: Sequence[tuple[int, int]], done: Sequence[tuple[int, int]]
) -> list[tuple[int, int]]:
    """Return the pieces of the chunks ``bounds`` that no range of ``done`` covers, in order."""
    covered = sorted(done)
    todo = []
    for start, stop in bounds:
        position = start
        for first, last in covered:
            if last <= position or first >= stop:
                continue
            if first > position:
                todo.append((position, first))
            position = max(position, last)
            if position >= stop:
                break
        if position < stop:
            todo.append((position, stop))
    return todo


class WorkFolder:
    """The work folder of one file run: one :class:`PartStore` per scan the run makes.

    A run makes its scans in the same order each time it runs with the same plan (one scan, or
    one per group of variants, e.g. chromosome X apart); the ``k``-th scan keeps its parts in
    ``scan-<k>/``, whose manifest also records what the scan covers (samples, variants,
    phenotypes), so a scan never takes parts made for another. ``plan.json`` holds the run's
    fingerprint and, while the run lasts, its lock.

    Parameters
    ----------
    folder
        The work folder.
    fingerprint
        What identifies the run's plan.
    resume
        Keep the valid parts of an interrupted run (else start afresh).
    report
        Passed on to each scan's store (progress lines).
    """

    PLAN = "plan.json"

    def __init__(
        self,
        folder: PathLike,
        fingerprint: dict[str, Any],
        *,
        resume: bool,
        report: Callable[[str], None] | None = None,
    ) -> None:
        self.folder = Path(folder)
        self.fingerprint = _canonical(fingerprint)
        self.resume = resume
        self.report = report
        self.stores: list[PartStore] = []
        self._lock: Any = None

    def _listed_parts(self) -> int:
        count = 0
        for manifest in self.folder.glob(f"scan-*/{MANIFEST}"):
            count += _part_count(manifest.parent, PartStore._read_manifest(manifest)[1])
        return count

    def _recorded(self) -> Any:
        try:
            header = json.loads((self.folder / self.PLAN).read_text())
        except (OSError, ValueError):
            return None
        return header.get("fingerprint") if isinstance(header, dict) else None

    def existing(self) -> tuple[bool, int] | None:
        """Return None without work to keep; else (same plan?, parts listed)."""
        if not self.folder.exists():
            return None
        listed = self._listed_parts()
        if not listed:  # nothing to keep (e.g. a run stopped before its first part)
            return None
        return (self._recorded() == self.fingerprint, listed)

    def describe_mismatch(self) -> str:
        """Which fingerprint entries differ from the folder's (for an error message)."""
        recorded = self._recorded()
        if recorded is None:
            return "its plan.json is missing or unreadable"
        return "differs in: " + ", ".join(_differences(recorded, self.fingerprint))

    def start(self) -> None:
        """Take the folder for this run: kept as it is (resume, same plan), else started afresh."""
        plan = self.folder / self.PLAN
        if plan.exists():  # a live run holding it is left alone
            self._hold_lock()
            self._release_lock()
        found = self.existing()
        if not (self.resume and found is not None and found[0]):
            if self.folder.exists():
                shutil.rmtree(self.folder)
            self.folder.mkdir(parents=True)
            header = {"format": _FORMAT, "fingerprint": self.fingerprint}
            _write_atomically(
                plan, lambda h: h.write((json.dumps(header, sort_keys=True) + "\n").encode())
            )
        self._hold_lock()

    def _hold_lock(self) -> None:
        try:
            import fcntl
        except ImportError:  # not on this system: one run per folder is then up to the user
            return
        handle = open(self.folder / self.PLAN, "ab")  # held for the run
        try:
            fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            handle.close()
            raise ValueError(
                f"another run is writing {self.folder} now; wait for it to finish"
            ) from None
        self._lock = handle

    def _release_lock(self) -> None:
        lock, self._lock = self._lock, None
        if lock is not None:
            lock.close()

    def open_scan(self, scope: dict[str, Any]) -> PartStore:
        """Return the store of the run's next scan, which covers ``scope``.

        Raises
        ------
        PlanMismatch
            When resuming and the kept parts of this scan cover something else.
        """
        name = f"scan-{len(self.stores)}"
        # The run's plan is part of the scan's: a part file names the whole plan it belongs to.
        run = fingerprint_digest(self.fingerprint)
        store = PartStore(self.folder / name, {"scan": scope, "run": run}, report=self.report)
        store.start(resume=self.resume)
        self.stores.append(store)
        return store

    @property
    def written(self) -> int:
        """Parts this run wrote."""
        return sum(store.written for store in self.stores)

    @property
    def kept(self) -> int:
        """Parts taken from an interrupted run."""
        return sum(store.kept for store in self.stores)

    def release(self) -> None:
        """Let go of the locks; remove the folder if it holds no part."""
        for store in self.stores:
            store.release_lock()
        self._release_lock()
        if self.folder.exists() and not self._listed_parts():
            shutil.rmtree(self.folder, ignore_errors=True)

    def discard(self) -> None:
        """Remove the folder and everything in it (the run's tables are in place)."""
        for store in self.stores:
            store.release_lock()
        self._release_lock()
        shutil.rmtree(self.folder, ignore_errors=True)

    @staticmethod
    def folder_for(out: str, model: str) -> Path:
        """Return the work folder of a run writing to the prefix ``out``.

        ``DIR/.NAME.<model>.parts`` for ``DIR/NAME``; ``OUT/.<model>.parts`` for a folder ``OUT/``.
        """
        if out.endswith(("/", os.sep)):
            return Path(out) / f".{model}.parts"
        path = Path(out)
        return path.parent / f".{path.name}.{model}.parts"
