"""Numeric tables read by the compiled reader: values as float64 arrays, IDs as one byte string.

The reader takes the plain form of a phenotype or covariate table (see :func:`read_numbers`) and
answers None for anything else, which the general pandas reader of :mod:`locusscan.io` then
reads, or refuses with its messages. Both give the same numbers: each decimal field's correctly
rounded double, NaN for the missing-value codes and for -9.
"""

from __future__ import annotations

import io
import shutil
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from . import _kernels

__all__ = ["NumericTable", "plain_fields", "read_numbers"]


@dataclass
class NumericTable:
    """The value columns and IDs of a table's data lines.

    Attributes
    ----------
    names
        Value column names, in the order of ``values``' columns.
    values
        ``rows x len(names)`` float64, NaN where missing.
    ids
        The IDs, one after another, as UTF-8 bytes.
    id_ends
        End of each row's ID in ``ids``.
    """

    names: list[str]
    values: np.ndarray
    ids: bytes
    id_ends: np.ndarray

    @property
    def rows(self) -> int:
        return int(self.values.shape[0])

    def first_id(self) -> str:
        return self.ids[: int(self.id_ends[0])].decode()

    def match(self, wanted: list[str]) -> tuple[np.ndarray, np.ndarray] | None:
        """Row of each wanted ID (-1 when absent) and the mask of rows some ID matched.

        None when the table holds an ID twice.
        """
        found: Any = _kernels.match_ids(self.ids, self.id_ends, self.rows, wanted)
        if found is None:
            return None
        return found[0], found[1]

    def aligned(self, row_of: np.ndarray) -> np.ndarray:
        """``len(row_of) x len(names)`` values of the given rows, NaN where ``row_of`` is -1."""
        out = np.full((row_of.size, len(self.names)), np.nan)
        present = row_of >= 0
        out[present] = self.values[row_of[present]]
        return out


def read_numbers(
    text: Any, sep: str, names: list[str], id_field: int, value_fields: list[int], n_fields: int
) -> NumericTable | None:
    r"""Read the data lines ``text`` (bytes, header taken off) of a table into numbers.

    Parameters
    ----------
    text
        The data lines as a bytes-like object.
    sep
        ``"\\t"``, ``","`` or ``""`` (runs of spaces and tabs).
    names
        Name of each value field.
    id_field, value_fields, n_fields
        Position of the ID field, of the value fields, and the field count of every line.

    Returns
    -------
    NumericTable or None
        None when the text is not of the plain form: the general reader must read it.
    """
    got: Any = _kernels.read_numeric_table(text, 0, sep, n_fields, id_field, value_fields)
    if isinstance(got, str) or got[0] == 0:
        return None
    rows, values, ids, id_ends = got
    return NumericTable(list(names), values[:rows], ids, id_ends[:rows])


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
