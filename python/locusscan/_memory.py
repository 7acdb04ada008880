"""Allocator settings for the command line's scans (glibc only)."""

from __future__ import annotations

import sys

# Whether keep_freed_memory() has tuned this process; the tasks it sends to a Dask cluster then
# tune their workers too.
tuned = False
# Set by the command line: a scan then tunes the process as its chunks start (scan_starts), after
# the reading of the inputs, whose freed memory goes back to the system first.
requested = False


def give_back_freed_memory() -> None:
    """Let glibc's allocator return freed arrays of 1 MiB and more to the system at once.

    For the reading of the inputs, before a scan: by default glibc raises its threshold for
    memory-mapped allocations to the largest array freed so far (up to 32 MiB), after which
    arrays of the inputs' size (a biobank's covariate matrix, tens of MB) stay in the process
    when freed. :func:`keep_freed_memory` later sets the scan's own thresholds.
    """
    if tuned or not sys.platform.startswith("linux"):
        return
    import ctypes

    m_mmap_threshold = -3
    try:
        ctypes.CDLL(None).mallopt(m_mmap_threshold, 2**20)
    except (OSError, AttributeError):  # not glibc: nothing to tune
        return


def scan_starts() -> None:
    """Tune the allocator as a scan's chunks start, when the command line asked for it."""
    if requested:
        keep_freed_memory()


def keep_freed_memory() -> None:
    """Let glibc's allocator keep the memory a scan frees, for the next chunk to reuse.

    A scan allocates and frees the same few chunk-sized arrays (the chunk read, the module's copy
    of it) once per chunk. With glibc's defaults, freeing both returns them to the system and the
    next chunk maps fresh pages, whose first touch costs about a third of a linear scan's CPU time
    (and a tenth of a logistic one's on a Dask worker, whose tasks run outside the main thread).
    Arrays below 32 MiB (the default chunks are half that) now come from the heap, which keeps up
    to 128 MiB of freed memory. Only the calling process changes; elsewhere, or if the call
    fails, nothing changes.
    """
    global tuned
    if tuned or not sys.platform.startswith("linux"):
        return
    import ctypes

    m_trim_threshold, m_mmap_threshold = -1, -3
    try:
        libc = ctypes.CDLL(None)
        # What the process freed so far (text of the inputs, copies made while planning) goes
        # back to the system: only the scan's own arrays are kept from here on.
        libc.malloc_trim(0)
        libc.mallopt(m_mmap_threshold, 32 * 2**20)
        libc.mallopt(m_trim_threshold, 128 * 2**20)
    except (OSError, AttributeError):  # not glibc: nothing to tune
        return
    tuned = True
