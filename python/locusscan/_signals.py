"""Short stretches of code that a signal handler must not cut in two.

Python runs a signal's handler between two bytecodes of the main thread, and a handler that
raises (``KeyboardInterrupt`` from SIGINT, or a handler someone installed for SIGTERM) can land
anywhere: between switching a file descriptor and switching it back, between two renames that
must happen together. :class:`held_signals` holds every Python-level signal handler back for the
length of a ``with`` block and delivers the signals that arrived as the block ends, so such a
stretch either runs whole or not at all.
"""

from __future__ import annotations

import contextlib
import importlib
import signal
import sys
import threading
from collections.abc import Callable
from typing import Any

# The C functions: ``signal``'s wrappers convert every number to an enum, ten times slower.
_raw: Any = signal
with contextlib.suppress(ImportError):
    _raw = importlib.import_module("_signal")

__all__ = ["held_signals"]


class _Held:
    """Installed in place of a signal's Python handler while a block is held.

    While its block is active it only records the signal; afterwards it calls the real handler
    at once, so a wrapper left in place by an interrupt during the handlers' restoration behaves
    exactly like the handler it wraps.
    """

    def __init__(self, target: Callable[[int, Any], Any], owner: held_signals) -> None:
        self.target = target
        self.owner = owner

    def __call__(self, signum: int, frame: Any) -> Any:
        if self.owner.active:
            self.owner.arrived.append(signum)
            return None
        return self.target(signum, frame)


class held_signals:
    """Hold back the Python-level handlers of every signal for the length of a ``with`` block.

    While the block runs, each signal that has a Python handler is only recorded. On exit the
    handlers are put back and then run, once each, for the signals that arrived, so a Ctrl-C
    during the block raises ``KeyboardInterrupt`` right after it. Signals without a Python handler
    (default action, ignored, SIGKILL) are not affected. Python runs handlers in the main thread
    only, so in any other thread this does nothing (nothing there can be interrupted by one).

    Keep the block short and free of waits: a Ctrl-C is not seen until it ends.
    """

    def __init__(self) -> None:
        self.active = True
        self.saved: dict[int, Callable[[int, Any], Any]] = {}
        self.arrived: list[int] = []

    def __enter__(self) -> held_signals:
        try:
            self._hold()
        except BaseException:
            self._release()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self._release()

    def _hold(self) -> None:
        if threading.current_thread() is not threading.main_thread():
            return
        for signum in _handled_signals():
            handler = _raw.getsignal(signum)
            if isinstance(handler, _Held):  # left by an interrupted restoration
                handler = handler.target
            if callable(handler):
                # Remember first, then swap: an interrupt between the two leaves nothing that
                # _release would not undo. signal.signal runs any pending handler before it
                # swaps, so a raise there happens before this signal is held.
                self.saved[signum] = handler
                _raw.signal(signum, _Held(handler, self))

    def _release(self) -> None:
        self.active = False  # from here on the wrappers forward at once
        try:
            for signum, handler in self.saved.items():
                _raw.signal(signum, handler)
        finally:
            arrived, self.arrived = self.arrived, []
            for signum in dict.fromkeys(arrived):  # each signal once, in order of arrival
                self.saved[signum](signum, sys._getframe())


_SIGNALS: tuple[int, ...] | None = None


def _handled_signals() -> tuple[int, ...]:
    """Signals that can carry a Python handler (all but SIGKILL and SIGSTOP)."""
    global _SIGNALS
    if _SIGNALS is None:
        out = []
        for signum in signal.valid_signals():
            try:
                _raw.getsignal(signum)
            except (OSError, ValueError):
                continue
            if signum in (getattr(signal, "SIGKILL", -1), getattr(signal, "SIGSTOP", -1)):
                continue
            out.append(int(signum))
        _SIGNALS = tuple(out)
    return _SIGNALS
