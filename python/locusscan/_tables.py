"""Numeric tables read by the compiled reader: values as float64 arrays, IDs as one byte string.

The reader takes the plain form of a phenotype or covariate table (see :func:`read_numbers`) and
answers None for anything else, which the general pandas reader of :mod:`locusscan.io` then
reads, or refuses with its messages. Both give the same numbers: each decimal field's correctly
rounded double, NaN for the missing-value codes and for -9.
"""

from __future__ import annotations

import io
import shutil
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from . import _kernels

__all__ = ["NumericTable", "plain_fields", "read_numbers"]


#: Bytes of a table tokenized at a time: its text is never held whole.
BLOCK_BYTES = 4 << 20


@dataclass
class NumericTable:
    """The value columns and IDs of a table's data lines.

    Attributes
    ----------
    names
        Value column names, in the order of the values' columns.
    blocks
        The values, ``rows x len(names)`` float64 (NaN where missing), in blocks of rows.
    ids
        The IDs, one after another, as UTF-8 bytes.
    id_ends
        End of each row's ID in ``ids``.
    """

    names: list[str]
    blocks: list[np.ndarray]
    ids: bytes
    id_ends: np.ndarray

    @property
    def rows(self) -> int:
        return int(self.id_ends.size)

    def match(self, wanted: list[str]) -> tuple[np.ndarray, np.ndarray] | None:
        """Row of each wanted ID (-1 when absent) and the mask of rows some ID matched.

        None when the table holds an ID twice.
        """
        return _kernels.match_ids(self.ids, self.id_ends, self.rows, wanted)

    def aligned(self, row_of: np.ndarray) -> np.ndarray:
        """``len(row_of) x len(names)`` values of the given rows, NaN where ``row_of`` is -1."""
        out = np.full((row_of.size, len(self.names)), np.nan)
        first = 0
        for block in self.blocks:
            inside = (row_of >= first) & (row_of < first + block.shape[0])
            out[inside] = block[row_of[inside] - first]
            first += block.shape[0]
        return out


def read_numbers(
    text: Iterable[bytes],
    sep: str,
    names: list[str],
    id_field: int,
    value_fields: list[int],
    n_fields: int,
) -> NumericTable | None:
    r"""Read the data lines of a table (header taken off) into numbers.

    Parameters
    ----------
    text
        The data lines, in pieces of any length.
    sep
        ``"\t"``, ``","`` or ``""`` (runs of spaces and tabs).
    names
        Name of each value field.
    id_field, value_fields, n_fields
        Position of the ID field, of the value fields, and the field count of every line.

    Returns
    -------
    NumericTable or None
        None when the text is not of the plain form: the general reader must read it.
    """
    blocks: list[np.ndarray] = []
    ids: list[bytes] = []
    ends: list[np.ndarray] = []
    offset = 0
    tail = b""

    def tokenize(lines: bytes | memoryview) -> bool:
        nonlocal offset
        got = _kernels.read_numeric_table(lines, 0, sep, n_fields, id_field, value_fields)
        if isinstance(got, str):
            return False
        rows, values, block_ids, id_ends = got
        if rows:
            blocks.append(values[:rows])
            ids.append(block_ids)
            ends.append(id_ends[:rows] + offset)
            offset += len(block_ids)
        return True

    for piece in text:
        cut = piece.rfind(b"\n")
        if cut < 0:
            tail += piece
            continue
        # The line the last piece left unfinished is joined alone; the rest is read in place.
        first = piece.find(b"\n") + 1 if tail else 0
        if (tail and not tokenize(tail + piece[:first])) or (
            first <= cut and not tokenize(memoryview(piece)[first : cut + 1])
        ):
            return None
        tail = piece[cut + 1 :]
    if (tail and not tokenize(tail)) or not blocks:
        return None
    return NumericTable(list(names), blocks, b"".join(ids), np.concatenate(ends))


def plain_fields(handle: Any, names: Sequence[str]) -> pd.DataFrame | None:
    """Read a text of fields separated by runs of spaces and tabs (a ``.fam``, a ``.bim``).

    Parameters
    ----------
    handle
        The open binary stream of the text, read to its end.
    names
        The name of each field of a line.

    Returns
    -------
    pandas.DataFrame or None
        One text column per field, file order: a column equal to an earlier one on every line,
        or holding one value, shares that column's strings. None when a line is not of the
        plain form (see :func:`read_numbers`), or no line was read: the general reader decides.
    """
    body = io.BytesIO()
    shutil.copyfileobj(handle, body, 1 << 20)
    with body.getbuffer() as text:
        start = 3 if bytes(text[:3]) == b"\xef\xbb\xbf" else 0  # a byte-order mark
        got: Any = _kernels.split_plain_fields(text[start:], len(names))
    del body
    if isinstance(got, str) or got[0] == 0:
        return None
    rows, columns, same_as, constant = got
    values: list[list[str]] = []
    for c, blob in enumerate(columns):
        if same_as[c] != c:
            values.append(values[same_as[c]])
        elif constant[c]:
            values.append([blob[: blob.index(b"\n")].decode()] * rows)
        else:
            values.append(blob[:-1].decode().split("\n"))
        columns[c] = None  # each column's bytes go as soon as its strings are made
    return pd.DataFrame(dict(zip(names, values)), dtype=str)
