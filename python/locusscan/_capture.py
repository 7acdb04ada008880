"""File-descriptor level capture of the lines the locusfit module prints on standard output.

The module writes its warnings with C++ ``std::cout``, straight to file descriptor 1, bypassing
Python's ``sys.stdout``; ``contextlib.redirect_stdout`` cannot see them. :func:`capture_fd1` points
descriptor 1 at an anonymous file for the duration of a block, then restores it and hands
back what was written. Lines that are not the module's warnings are written back to the real
standard output, so nothing a user expects to see is swallowed.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import sys
import tempfile
import threading
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

from ._signals import held_signals

__all__ = ["Captured", "capture_fd1"]

_MODULE_WARNING_PREFIX = "Warning: [locusfit."
_STDOUT_FD = 1
# Descriptor 1 is process-wide state: one capture at a time per process.
_lock = threading.Lock()
# The descriptors of the capture in progress (one per process at a time, under ``_lock``).
_state: dict[str, Any] = {}


def _new_lock_in_child() -> None:
    """Give a forked worker a fresh lock (not the one another thread of its parent may hold)."""
    global _lock
    _lock = threading.Lock()
    _state.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_new_lock_in_child)

_libc: ctypes.CDLL | None
try:
    _libc = ctypes.CDLL(None)
    _libc.fflush.argtypes = [ctypes.c_void_p]
except (OSError, AttributeError):  # pragma: no cover - platforms without a C library handle
    _libc = None


def _flush_all() -> None:
    """Flush Python's and C stdio's buffers so that earlier output lands before the switch."""
    for stream in (sys.stdout, sys.__stdout__):
        if stream is not None:
            with contextlib.suppress(Exception):
                stream.flush()
    if _libc is not None:
        _libc.fflush(None)


@dataclass
class Captured:
    """Lines written to descriptor 1 inside :func:`capture_fd1`, once the block has ended."""

    module_warnings: list[str] = field(default_factory=list)
    other: list[str] = field(default_factory=list)


@contextlib.contextmanager
def capture_fd1() -> Iterator[Captured]:
    """Capture everything written to file descriptor 1 inside the ``with`` block.

    Yields
    ------
    Captured
        Filled in when the block exits (also on an exception): the module's warning lines (those
        starting with ``"Warning: [locusfit."``) in ``module_warnings``; every other captured line
        in ``other``, which is also written back to the real standard output.

    Notes
    -----
    The previous descriptor 1 is restored on every exit path, whatever instant an interrupt
    lands at: in the main thread, signals arriving during the block are held and delivered (their
    handlers run, so Ctrl-C raises ``KeyboardInterrupt``) right after the descriptor is restored.
    The block is meant for a call into compiled code, which Python's signal handlers cannot
    interrupt anyway. Works the same in worker processes.
    """
    captured = Captured()
    with _lock, held_signals():
        try:
            _capture_into()
            yield captured
        finally:
            _restore(captured)  # before any held signal is delivered


def _new_sink() -> Any:
    """Open an anonymous file to catch descriptor 1.

    In memory where the system offers one (nothing touches the disk, so a full temporary folder
    cannot fail a scan), else a temporary file.
    """
    if hasattr(os, "memfd_create"):
        with contextlib.suppress(OSError):
            return open(os.memfd_create("locusscan-capture", os.MFD_CLOEXEC), "w+b")
    return tempfile.TemporaryFile(mode="w+b")


def _capture_into() -> None:
    _flush_all()
    sink = _new_sink()
    _state["sink"] = sink
    try:
        saved = os.dup(_STDOUT_FD)
    except OSError:  # no descriptor 1 (a detached process): nothing can be printed anyway
        return
    _state["saved"] = saved
    os.dup2(sink.fileno(), _STDOUT_FD)
    _state["switched"] = True


def _restore(captured: Captured) -> None:
    sink = _state.pop("sink", None)
    saved = _state.pop("saved", None)
    switched = _state.pop("switched", False)
    if switched:
        _flush_all()
        os.dup2(saved, _STDOUT_FD)
    if saved is not None:
        os.close(saved)
    if sink is None:
        return
    try:
        sink.seek(0)
        text = sink.read().decode("utf-8", errors="replace")
    finally:
        sink.close()
    for line in text.splitlines():
        if line.startswith(_MODULE_WARNING_PREFIX):
            captured.module_warnings.append(line)
        elif line:
            captured.other.append(line)
    if captured.other:
        # Not ours to swallow: give it back to whoever was listening on stdout.
        with contextlib.suppress(Exception):
            os.write(_STDOUT_FD, ("\n".join(captured.other) + "\n").encode())
