"""Worker processes that do not outlive the process that started them.

A worker of the scan's process pool has nothing to finish on its own: once its parent is gone
(killed with SIGKILL, crashed, or ended without shutting the pool), its chunks have no one to
return to, yet it would go on computing, holding memory and keeping the parent's standard output
and error open, so that a shell pipeline reading them never sees them close. :func:`bind_to_parent`,
called in each worker as it starts, ends the worker when its parent ends:

- on Linux the kernel sends the worker SIGKILL the instant its parent dies (``PR_SET_PDEATHSIG``);
- everywhere, a watchdog thread checks every half second that the parent is still there and ends
  the worker otherwise (the Linux signal makes it redundant there; elsewhere it is the mechanism,
  and it exits as soon as the worker's current call into compiled code returns).
"""

from __future__ import annotations

import ctypes
import multiprocessing
import os
import signal
import sys
import threading

__all__ = ["bind_to_parent", "parent_death_signal_supported"]

#: How often the watchdog looks for its parent, in seconds.
WATCH_INTERVAL = 0.5
_PR_SET_PDEATHSIG = 1


def parent_death_signal_supported() -> bool:
    """Whether this system can have the kernel signal a process when its parent dies (Linux)."""
    return sys.platform.startswith("linux")


def _set_parent_death_signal(signum: int) -> bool:
    """Ask the kernel to send ``signum`` to this process when its parent dies (Linux only).

    Returns whether the request was accepted.
    """
    if not parent_death_signal_supported():
        return False
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (OSError, AttributeError):
        return False
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    prctl.restype = ctypes.c_int
    return prctl(_PR_SET_PDEATHSIG, signum, 0, 0, 0) == 0


def _parent_gone(parent_pid: int) -> bool:
    if os.name == "posix":
        # An orphan is adopted by init or a subreaper: its parent id changes.
        return os.getppid() != parent_pid
    parent = multiprocessing.parent_process()
    return parent is not None and not parent.is_alive()


def _watch(parent_pid: int) -> None:
    stop = threading.Event()  # never set: a sleep that a signal cannot cut short with an error
    while not _parent_gone(parent_pid):
        stop.wait(WATCH_INTERVAL)
    os._exit(1)


def bind_to_parent(parent_pid: int) -> None:
    """End this (worker) process when the process ``parent_pid`` that started it ends.

    Call it first thing in a worker, e.g. from a process pool's initializer, with the parent's
    ``os.getpid()`` taken in the parent (the worker's own view of its parent may already be
    stale).

    Parameters
    ----------
    parent_pid : int
        Process id of the parent, as the parent saw it when it started the worker.

    Notes
    -----
    The kernel's parent-death signal is SIGKILL: the worker holds no state worth saving, and an
    uncatchable signal cannot be delayed by a busy or stuck worker. If the parent died before the
    request was registered, the worker ends at once.
    """
    if not isinstance(parent_pid, int) or isinstance(parent_pid, bool):
        raise TypeError(f"parent_pid must be an int process id, got {parent_pid!r}")
    _set_parent_death_signal(int(signal.SIGKILL) if hasattr(signal, "SIGKILL") else 9)
    if _parent_gone(parent_pid):
        os._exit(1)
    watchdog = threading.Thread(
        target=_watch, args=(parent_pid,), name="locusscan-parent-watch", daemon=True
    )
    watchdog.start()
