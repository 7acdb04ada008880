"""Files written whole or not at all: temporaries, sets of files committed together, folder locks.

Every file is written under a temporary name in the same folder (created and written through one
descriptor, never reopened by name) and renamed when complete, so an interrupted run never leaves
a file that looks finished; the files of one result (table, metadata, plots) are moved into place
together by an :class:`OutputSet`, the table last, under a lock on their folder.
"""

from __future__ import annotations

import contextlib
import contextvars
import errno
import os
import re
import tempfile
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

from ._signals import held_signals
from ._typing import PathLike

__all__ = [
    "LOCK_WAIT_SECONDS",
    "STALE_AFTER_SECONDS",
    "OutputSet",
    "atomic_file",
    "atomic_path",
    "check_output_folder",
    "file_sha256",
    "host_name",
    "record_commits",
    "remove_stale_temporaries",
]


def _new_file_mode() -> int:
    """Return the mode ``open()`` gives a new file under the current umask (0644 under 022)."""
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


# ----------------------------------------------------------------------------- temporary files
#
# Every file is first written under a hidden temporary name in its own folder:
# ``.<final name>.<host>.<pid>.<tag>.tmp``. The host and process id say whose it is, so that a
# later run can tell a temporary of a live run (left alone) from one a killed run left behind
# (removed by :func:`remove_stale_temporaries`).
#
# A temporary is created with O_EXCL and O_NOFOLLOW (mode 0600) and written, given its final
# mode and checksummed through the descriptor it was created with; it is never opened again by
# name. In a folder others may write to, its name could be swapped for a link to another file
# in the meantime: before and after its rename the name must still lead to the file this run
# created, otherwise the run fails rather than claim another's file as its result.
#
# While a set is moved into place, the files it replaces are kept aside under names tagged
# ``OLD``/``OLDT`` (the table), and ``NONE``/``NONET`` marks a name that had no file, all with one
# random token per commit. A run killed in that instant leaves them; the next run puts the
# earlier set back (its table was not replaced yet) or drops them (it was).

_TEMP_RE = re.compile(
    r"^\.(?P<final>.+)\.(?P<host>[A-Za-z0-9_-]+)\.(?P<pid>[0-9]+)\.(?P<tag>[A-Za-z0-9_]+)\.tmp$"
)
_ASIDE_RE = re.compile(r"^(?P<kind>OLDT|OLD|NONET|NONE)_(?P<token>[0-9a-f]+)$")
#: A temporary file untouched for this long is stale whoever made it: writing a file takes
#: minutes at most, and its owner may be on another machine sharing the folder.
STALE_AFTER_SECONDS = 24 * 3600
#: How long a commit waits for another run's commit into the same folder, in seconds.
LOCK_WAIT_SECONDS = 120.0


def host_name() -> str:
    """Return this machine's name as it appears in temporary file names."""
    import socket

    return re.sub(r"[^A-Za-z0-9_-]+", "_", socket.gethostname().split(".")[0]) or "host"


def _identity(st: os.stat_result) -> tuple[int, int]:
    return (st.st_dev, st.st_ino)


class _Temporary:
    """A new hidden file beside ``final``, open for writing until it is moved into place.

    Errors name ``final``, never the temporary name; a file where a folder is needed says so.
    """

    def __init__(self, final: Path) -> None:
        for folder in (final.parent, *final.parent.parents):
            if folder.exists():
                if not folder.is_dir():
                    raise NotADirectoryError(
                        errno.ENOTDIR, f"{folder} is a file, not a folder", os.fspath(final)
                    )
                break
        try:
            final.parent.mkdir(parents=True, exist_ok=True)
            # O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600
            fd, name = tempfile.mkstemp(
                prefix=f".{final.name}.{host_name()}.{os.getpid()}.",
                suffix=".tmp",
                dir=final.parent,
            )
        except OSError as err:
            raise type(err)(err.errno, err.strerror, os.fspath(final)) from None
        self.final = final
        self.path = Path(name)
        self.fd: int | None = fd
        self.identity = _identity(os.fstat(fd))

    def file(self) -> Any:
        """Return a binary file object writing through the temporary's descriptor (close it)."""
        assert self.fd is not None
        return os.fdopen(self.fd, "wb", closefd=False)

    def sha256(self) -> str:
        """SHA-256 of the bytes written, read through the descriptor."""
        import hashlib

        assert self.fd is not None
        digest = hashlib.sha256()
        with os.fdopen(os.dup(self.fd), "rb") as reader:  # shares the offset: written by now
            reader.seek(0)
            for block in iter(lambda: reader.read(1 << 20), b""):
                digest.update(block)
        return digest.hexdigest()

    def _is_at(self, path: Path) -> bool:
        try:
            return _identity(os.lstat(path)) == self.identity
        except OSError:
            return False

    def finish(self) -> None:
        """Give the file the mode a new file gets under the umask (through its descriptor)."""
        assert self.fd is not None
        try:
            if hasattr(os, "fchmod"):
                os.fchmod(self.fd, _new_file_mode())
            else:  # pragma: no cover - Windows, where modes are not POSIX permissions
                os.chmod(self.path, _new_file_mode())
        except OSError as err:
            raise type(err)(err.errno, err.strerror, os.fspath(self.final)) from None

    def move_into_place(self) -> None:
        """Rename the finished file to its final name, which must then lead to it."""
        try:
            if not self._is_at(self.path):
                raise OSError(
                    errno.EEXIST,
                    f"its temporary file {self.path.name} was replaced by another process "
                    "while it was written (another user writing in this folder?)",
                )
            if os.name == "nt":  # Windows renames no file that is open
                self.close()
            os.replace(self.path, self.final)
            if not self._is_at(self.final):
                raise OSError(
                    errno.EEXIST,
                    "was replaced by another process while it was moved into place (another "
                    "user writing in this folder?)",
                )
        except OSError as err:
            raise type(err)(err.errno, err.strerror, os.fspath(self.final)) from None
        self.close()

    def discard(self) -> None:
        """Remove the temporary (only if its name still leads to it) and close it."""
        with contextlib.suppress(OSError):
            if self._is_at(self.path):
                os.unlink(self.path)
        self.close()

    def close(self) -> None:
        if self.fd is not None:
            fd, self.fd = self.fd, None
            with contextlib.suppress(OSError):
                os.close(fd)


def _owner_gone(host: str, pid: int, path: Path) -> bool:
    import time

    try:
        age = time.time() - os.lstat(path).st_mtime
    except OSError:
        return False
    if age > STALE_AFTER_SECONDS:
        return True
    if host != host_name() or os.name != "posix":
        return False
    if pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)  # signal 0: only asks whether the process exists
    except ProcessLookupError:
        return True
    except OSError:  # exists, owned by someone else
        return False
    return False


def remove_stale_temporaries(prefix: PathLike) -> list[Path]:
    """Remove the temporary files that dead runs left for outputs named ``prefix*``.

    A temporary file is stale when the process that made it (on this machine) no longer runs,
    or when it has not been touched for :data:`STALE_AFTER_SECONDS`. Temporaries of live runs,
    including this one, are left alone. A run killed while it moved a set of files into place
    left the files it was replacing aside: when its table was not in place yet, the earlier set
    is put back; otherwise those files are removed.

    Parameters
    ----------
    prefix
        Output prefix: a folder and the start of the file names in it (``results/cohort``);
        with a trailing separator, every output in that folder.

    Returns
    -------
    list of pathlib.Path
        The temporary files removed or put back in place.
    """
    text = os.fspath(prefix)
    if text.endswith(("/", os.sep)):
        folder, base = Path(text), ""
    else:
        folder, base = Path(text).parent, Path(text).name
    removed: list[Path] = []
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return removed
    commits: dict[tuple[str, str, str], list[tuple[str, Path, Path]]] = {}
    for entry in entries:
        match = _TEMP_RE.match(entry.name)
        if match is None or not match["final"].startswith(base):
            continue
        path = Path(entry.path)
        if not entry.is_file(follow_symlinks=False):
            continue
        if not _owner_gone(match["host"], int(match["pid"]), path):
            continue
        aside = _ASIDE_RE.match(match["tag"])
        if aside is not None:
            key = (match["host"], match["pid"], aside["token"])
            commits.setdefault(key, []).append((aside["kind"], folder / match["final"], path))
            continue
        with contextlib.suppress(FileNotFoundError):
            path.unlink()
            removed.append(path)
    for saved in commits.values():
        with _folder_lock(folder, saved[0][1].name):
            removed += _settle_commit(saved)
    return removed


def _settle_commit(saved: list[tuple[str, Path, Path]]) -> list[Path]:
    """Finish the files a killed commit set aside: the earlier set back, or the asides gone."""
    tables = [final for kind, final, _ in saved if kind in ("OLDT", "NONET")]
    committed = not tables or os.path.lexists(tables[0])
    done: list[Path] = []
    # The table's entry last: while it exists, the commit can still be told apart.
    for kind, final, aside in sorted(saved, key=lambda item: item[0] in ("OLDT", "NONET")):
        with contextlib.suppress(OSError):
            if committed or kind.startswith("NONE"):
                if not committed:
                    with contextlib.suppress(FileNotFoundError):
                        final.unlink()  # a file the interrupted commit had moved in
                aside.unlink()
            else:
                os.replace(aside, final)
            done.append(aside)
    return done


@contextlib.contextmanager
def _folder_lock(folder: Path, name: str) -> Iterator[None]:
    """Hold an exclusive lock on ``folder`` (where the system has one) for commits into it.

    Two runs writing the same files then commit one after the other, never interleaved. On a
    file system that cannot lock a folder, a hidden lock file is used; where neither works
    (no ``fcntl``), nothing is locked.
    """
    try:
        import fcntl
    except ImportError:  # pragma: no cover - Windows
        yield
        return
    import time

    fd = None
    for target, flags in (
        (folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0)),
        (folder / f".{name}.lock", os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0)),
    ):
        try:
            fd = os.open(target, flags | getattr(os, "O_CLOEXEC", 0), 0o666)
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            break
        except OSError:
            if fd is not None:
                os.close(fd)
                fd = None
    if fd is None:
        yield
        return
    try:
        deadline = time.monotonic() + LOCK_WAIT_SECONDS
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise TimeoutError(
                        errno.ETIMEDOUT,
                        f"another process has been moving files into {folder} for "
                        f"{LOCK_WAIT_SECONDS:g} s (a run writing to the same out?); try again",
                        os.fspath(folder / name),
                    ) from None
                time.sleep(0.02)
        yield
    finally:
        os.close(fd)  # releases the lock


def check_output_folder(prefix: PathLike) -> Path:
    """Make sure result files can be written where ``prefix`` points, before the work starts.

    Creates the folder if needed, then writes and removes a small hidden file in it.

    Parameters
    ----------
    prefix
        Output prefix (``results/cohort``: the folder ``results``), or a folder when it ends in a
        path separator.

    Returns
    -------
    pathlib.Path
        The folder.

    Raises
    ------
    OSError
        Naming ``prefix``, when the folder cannot be created or written to (no permission, a
        file in the way, a read-only or full file system).
    """
    text = os.fspath(prefix)
    folder = Path(text) if text.endswith(("/", os.sep)) else Path(text).parent
    for parent in (folder, *folder.parents):
        if parent.exists():
            if not parent.is_dir():
                raise NotADirectoryError(errno.ENOTDIR, f"{parent} is a file, not a folder", text)
            break
    try:
        folder.mkdir(parents=True, exist_ok=True)
        # Named like the run's own temporaries, so that a later run removes a forgotten one.
        base = "" if folder == Path(text) else Path(text).name + "."
        fd, name = tempfile.mkstemp(
            prefix=f".{base}write-check.{host_name()}.{os.getpid()}.", suffix=".tmp", dir=folder
        )
        try:
            os.write(fd, b"locusscan\n")
            os.fsync(fd)
        finally:
            os.close(fd)
            os.unlink(name)
    except OSError as err:
        raise type(err)(
            err.errno, f"cannot write results in {folder} ({err.strerror or err})", text
        ) from None
    return folder


def _naming_final(err: OSError, temporary: Path, final: Path) -> OSError:
    """Return the same error, naming the file the user asked for rather than its temporary."""
    if err.filename in (None, os.fspath(temporary), temporary) and err.errno is not None:
        return type(err)(err.errno, err.strerror or str(err), os.fspath(final))
    return err


_active_set: contextvars.ContextVar[OutputSet | None] = contextvars.ContextVar(
    "locusscan_output_set", default=None
)
_commit_log: contextvars.ContextVar[list[Path] | None] = contextvars.ContextVar(
    "locusscan_commit_log", default=None
)


@contextlib.contextmanager
def record_commits() -> Iterator[list[Path]]:
    """Yield a list to which the table of each :class:`OutputSet` committed in the block is added.

    An exception leaving the block (say ``KeyboardInterrupt`` from a Ctrl-C held back during a
    commit, and delivered after it) gets the list as its ``tables_written`` attribute, so that
    whoever reports it can say which tables are complete.
    """
    log: list[Path] = []
    token = _commit_log.set(log)
    try:
        yield log
    except BaseException as err:
        with contextlib.suppress(AttributeError):
            err.tables_written = list(log)  # type: ignore[attr-defined]
        raise
    finally:
        _commit_log.reset(token)


@contextlib.contextmanager
def _temporary(path: PathLike) -> Iterator[_Temporary]:
    """Yield a temporary for ``path``; moved into place after the block, or joining a set."""
    final = Path(os.fspath(path))
    outputs = _active_set.get()
    if outputs is not None:
        with outputs.member(final) as member:
            yield member
        return
    tmp: _Temporary | None = None
    try:
        # A Ctrl-C while the file is created is delivered once it is known here, to be removed.
        with held_signals():
            tmp = _Temporary(final)
        try:
            yield tmp
        except OSError as err:
            raise _naming_final(err, tmp.path, final) from None
        tmp.finish()
        tmp.move_into_place()
    except BaseException:
        if tmp is not None:
            tmp.discard()
        raise


@contextlib.contextmanager
def atomic_file(path: PathLike) -> Iterator[Any]:
    """Yield a binary file to write ``path`` through; it takes that name when the block succeeds.

    The file is a new hidden temporary beside ``path`` (``.name.<host>.<pid>.XXXX.tmp``, created
    with ``O_EXCL``/``O_NOFOLLOW``, mode 0600), written through the descriptor it was created
    with and never opened again by name, so it is safe in a folder that others may write to. It
    is removed when the block raises, including on ``KeyboardInterrupt``. The finished file gets
    the mode the umask gives a new file (0644 under umask 022), and errors name ``path``, never
    the temporary name. Inside an :class:`OutputSet` the file joins the set instead and is moved
    into place with the rest of it.

    Parameters
    ----------
    path
        Final file name.

    Yields
    ------
    file object
        Binary, writable; closed when the block ends.
    """
    with _temporary(path) as tmp:
        handle = tmp.file()
        try:
            yield handle
            handle.flush()
        finally:
            handle.close()


@contextlib.contextmanager
def atomic_path(path: PathLike) -> Iterator[Path]:
    """Yield a temporary path beside ``path``; rename it to ``path`` when the block succeeds.

    For writers that can only be given a file name. The temporary is created as in
    :func:`atomic_file`, but the writer opens it again by name, which another user who can
    write to the folder could have replaced by a link in the meantime; prefer
    :func:`atomic_file` in a shared folder. (A replaced temporary is still never moved into
    place: the run fails instead.)

    Parameters
    ----------
    path
        Final file name.

    Yields
    ------
    pathlib.Path
        Where to write.
    """
    with _temporary(path) as tmp:
        yield tmp.path


class OutputSet:
    """The files of one result (table, metadata, plots), moved into place together.

    Inside ``with OutputSet(table_path):`` every file written through :func:`atomic_file` (so by
    :func:`write_results`, :func:`write_metadata` and the plot functions) goes to a temporary
    file. When the block ends normally the set is committed: under a lock on the folder (so that
    two runs writing the same files commit one after the other), the files it replaces are set
    aside, the new files are renamed into place, the table last, and the old files are removed.
    A reader who finds a table therefore finds the metadata and plots written with it, never
    those of another run. Should the commit fail, the earlier set is put back; should the
    process be killed in the middle of it, the next run puts it back (or, if the new table was
    already in place, removes the old files). When the block raises (including
    ``KeyboardInterrupt``, or ``SystemExit`` from a handled SIGTERM) every temporary is removed
    and nothing is replaced.

    Parameters
    ----------
    table : path-like
        The table of the set, moved last.
    overwrite : bool
        Whether files of an earlier run may be replaced. When False, committing a set that would
        replace an existing file raises ``FileExistsError`` (check up front with
        :meth:`existing`, before doing the work).
    companions : sequence of path-like
        Files that belong to the set when written (e.g. plots); an earlier run's copy is removed
        at commit when this run does not write one, so no stale companion stays beside the new
        table.
    """

    def __init__(
        self, table: PathLike, *, overwrite: bool = True, companions: Sequence[PathLike] = ()
    ) -> None:
        self.table = Path(os.fspath(table))
        self.overwrite = bool(overwrite)
        self.companions = [Path(os.fspath(p)) for p in companions]
        self._members: dict[Path, _Temporary] = {}
        self._token: contextvars.Token | None = None
        #: Whether the set has been moved into place (a signal held during the commit is
        #: delivered after it: the caller can tell that the files were written all the same).
        self.committed = False

    def existing(self) -> list[Path]:
        """Files of the set (table, companions and those written so far) that already exist."""
        names = [self.table, *self.companions, *self._members]
        return [p for p in dict.fromkeys(names) if os.path.lexists(p)]

    def temporary(self, final: PathLike) -> Path:
        """Where the set holds ``final`` until the commit."""
        return self._members[Path(os.fspath(final))].path

    def sha256(self, final: PathLike) -> str:
        """SHA-256 of the bytes written for ``final`` (e.g. to tie the metadata to the table)."""
        return self._members[Path(os.fspath(final))].sha256()

    @contextlib.contextmanager
    def member(self, final: PathLike) -> Iterator[_Temporary]:
        """Yield a temporary for ``final``; it joins the set when the block succeeds."""
        final = Path(os.fspath(final))
        tmp = None
        try:
            with held_signals():  # see _temporary
                tmp = _Temporary(final)
            try:
                yield tmp
            except OSError as err:
                raise _naming_final(err, tmp.path, final) from None
        except BaseException:
            if tmp is not None:
                tmp.discard()
            raise
        old = self._members.pop(final, None)
        self._members[final] = tmp
        if old is not None:
            old.discard()

    def __enter__(self) -> OutputSet:
        """Collect the files written in the block into this set."""
        self._token = _active_set.set(self)
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        """Commit the set when the block succeeded, discard it otherwise."""
        if self._token is not None:
            _active_set.reset(self._token)
            self._token = None
        if exc_type is None:
            self.commit()
        else:
            self.discard()

    def discard(self) -> None:
        """Remove every temporary of the set; nothing in place changes."""
        while self._members:
            _, tmp = self._members.popitem()
            tmp.discard()

    def commit(self) -> None:
        """Move the set into place, the table last (see the class notes). Signals wait for it."""
        try:
            if self.table not in self._members:
                raise RuntimeError(f"the output set of {self.table} has no table written")
            for tmp in self._members.values():
                tmp.finish()
            with _folder_lock(self.table.parent, self.table.name):
                if not self.overwrite:
                    present = self.existing()
                    if present:
                        raise FileExistsError(
                            errno.EEXIST,
                            "exists; pass overwrite=True (--overwrite) to replace it",
                            os.fspath(present[0]),
                        )
                with held_signals():
                    self._swap()
        except BaseException:
            self.discard()
            raise

    def _swap(self) -> None:
        import secrets

        token = secrets.token_hex(6)
        finals = list(dict.fromkeys([self.table, *self._members, *self.companions]))
        saved: list[tuple[Path, Path, bool]] = []  # final, its aside, whether a file was there
        try:
            for final in finals:
                existed = os.path.lexists(final)
                kind = ("OLD" if existed else "NONE") + ("T" if final == self.table else "")
                tag = f"{host_name()}.{os.getpid()}.{kind}_{token}"
                aside = final.parent / f".{final.name}.{tag}.tmp"
                if existed:
                    os.rename(final, aside)
                else:
                    os.close(
                        os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW, 0o600)
                    )
                saved.append((final, aside, existed))
            for final, tmp in self._members.items():
                if final != self.table:
                    tmp.move_into_place()
            self._members[self.table].move_into_place()
        except BaseException:
            for final, aside, existed in reversed(saved):
                with contextlib.suppress(OSError):
                    if existed:
                        os.replace(aside, final)
                    else:
                        with contextlib.suppress(FileNotFoundError):
                            os.unlink(final)
                        os.unlink(aside)
            raise
        self._members.clear()
        self.committed = True
        log = _commit_log.get()
        if log is not None:
            log.append(self.table)
        for _, aside, _ in reversed(saved):  # the table's last
            with contextlib.suppress(OSError):
                os.unlink(aside)


_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)


def file_sha256(path: PathLike) -> str:
    """Hexadecimal SHA-256 of a file's bytes (recorded in the metadata to tie it to its table).

    Parameters
    ----------
    path
        A file.

    Returns
    -------
    str
        64 hexadecimal digits.
    """
    import hashlib

    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()
