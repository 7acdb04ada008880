"""Slices of an in-memory array handed to worker processes on this machine without a copy in flight.

A slice is written once into an anonymous memory file (``memfd_create``) that this process holds
open; a worker on the same machine maps it through ``/proc/<pid>/fd/<fd>``, so the genotypes do
not travel through sockets, a scheduler or pickles. The file has no name: it is freed when this
process closes it (or dies) and the workers' maps are gone, so nothing is ever left behind.

A file starts with a random token the worker checks, so a worker elsewhere (where that process
number and descriptor mean something else, or nothing) finds out that it cannot read the slice
instead of reading the wrong memory. Linux only; elsewhere :func:`available` is False and the
slices travel with their tasks.
"""

from __future__ import annotations

import mmap
import os
import secrets
import sys
from dataclasses import dataclass

import numpy as np

__all__ = ["SliceFiles", "SliceRef", "attach", "available"]

#: Bytes before the values: the token, padded so that the values start on a page.
_HEADER = mmap.PAGESIZE
_TOKEN_BYTES = 16


def available() -> bool:
    """Whether this machine can share slices through anonymous memory files."""
    return sys.platform.startswith("linux") and hasattr(os, "memfd_create")


@dataclass(frozen=True)
class SliceRef:
    """How a worker on this machine finds a slice: owner process, descriptor, token, layout."""

    pid: int
    fd: int
    token: bytes
    shape: tuple[int, int]
    fortran: bool


class SliceFiles:
    """The slices this process shares, one memory file each, open until :meth:`close`."""

    def __init__(self) -> None:
        self._open: dict[int, SliceRef] = {}

    def put(self, key: int, block: np.ndarray) -> SliceRef:
        """Write ``block`` (float64, samples x variants) into a new memory file under ``key``.

        An open file under ``key`` is reused. The values keep the block's own layout (columns
        together when they are in ``block``), so a worker scans the same bytes in the same
        order as this process would.
        """
        ref = self._open.get(key)
        if ref is not None:
            return ref
        fortran = block.ndim == 2 and block.strides[0] < block.strides[1]
        n_bytes = block.shape[0] * block.shape[1] * 8
        fd = os.memfd_create("locusscan-slice", os.MFD_CLOEXEC)
        try:
            os.ftruncate(fd, _HEADER + n_bytes)
            token = secrets.token_bytes(_TOKEN_BYTES)
            with mmap.mmap(fd, _HEADER + n_bytes) as view:
                view[:_TOKEN_BYTES] = token
                if n_bytes:
                    target = np.frombuffer(view, np.float64, offset=_HEADER).reshape(
                        block.shape, order="F" if fortran else "C"
                    )
                    np.copyto(target, block, casting="same_kind")
                    del target
        except BaseException:
            os.close(fd)
            raise
        ref = SliceRef(os.getpid(), fd, token, (int(block.shape[0]), int(block.shape[1])), fortran)
        self._open[key] = ref
        return ref

    def close(self, key: int) -> None:
        """Free the slice under ``key`` (its workers' maps keep their pages until unmapped)."""
        ref = self._open.pop(key, None)
        if ref is not None:
            os.close(ref.fd)

    def close_all(self) -> None:
        for key in list(self._open):
            self.close(key)


def attach(ref: SliceRef) -> np.ndarray | None:
    """Map the slice ``ref`` read from another process; None when it cannot be reached from here.

    The array is a private copy-on-write map: writing to it never changes the shared file.
    """
    try:
        with open(f"/proc/{ref.pid}/fd/{ref.fd}", "rb") as handle:
            size = os.fstat(handle.fileno()).st_size
            n_bytes = ref.shape[0] * ref.shape[1] * 8
            if size != _HEADER + n_bytes:
                return None
            view = mmap.mmap(handle.fileno(), size, access=mmap.ACCESS_COPY)
    except (OSError, ValueError):
        return None
    if view[:_TOKEN_BYTES] != ref.token:
        view.close()
        return None
    if n_bytes == 0:
        view.close()
        return np.empty(ref.shape)
    # The array keeps the map alive; it is unmapped when the array is freed.
    return np.frombuffer(view, np.float64, offset=_HEADER).reshape(
        ref.shape, order="F" if ref.fortran else "C"
    )
