"""Allocator settings for the command line's scans (glibc only)."""

from __future__ import annotations

import sys

# Whether keep_freed_memory() has tuned this process; the tasks it sends to a Dask cluster then
# tune their workers too.
tuned = False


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
        libc.mallopt(m_mmap_threshold, 32 * 2**20)
        libc.mallopt(m_trim_threshold, 128 * 2**20)
    except (OSError, AttributeError):  # not glibc: nothing to tune
        return
    tuned = True
