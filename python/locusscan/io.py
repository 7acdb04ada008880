"""Phenotype and covariate tables, variant selection, and the checked stream of every text input.

Phenotype and covariate tables are read with pandas and aligned to the genotype input's samples
by ``IID`` (:func:`align_phenotypes`); ``--chr`` and ``--extract`` choose variants
(:func:`select_variants`). Every text input, these tables and the formats' sample and variant
tables alike, is read through :func:`open_text`. The genotype formats live in
:mod:`locusscan.genotypes`.
"""

from __future__ import annotations

import codecs
import collections
import contextlib
import gzip
import io
import lzma
import os
import re
import warnings
import zlib
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np
import pandas as pd

from ._errors import ArgumentError, InputError
from ._inputs import binary_coding
from ._tables import BLOCK_BYTES, NumericTable, plain_fields, read_numbers
from ._typing import PathLike

__all__ = [
    "ArgumentError",
    "InputError",
    "PhenotypeData",
    "align_phenotypes",
    "open_text",
    "plain_fields",
    "read_table",
    "select_variants",
]

#: Text that PLINK and most tools write for a missing value.
MISSING_CODES = ("-9", "-9.0", "NA", "NaN", "nan", "na", "N/A", ".", "")


#: What a truncated or corrupt compressed file raises while it is read.
COMPRESSION_ERRORS = (EOFError, zlib.error, gzip.BadGzipFile, lzma.LZMAError)


def raise_if_truncated(err: BaseException, path: str, kind: str) -> None:
    """Raise one InputError for the errors of a truncated or corrupt compressed file."""
    compressed = path.lower().endswith((".gz", ".bz2", ".xz"))
    if isinstance(err, COMPRESSION_ERRORS) or (
        compressed and isinstance(err, OSError) and err.errno is None
    ):
        raise InputError(
            f"{kind} file {path} is truncated or corrupt (its compressed data end early or do "
            "not decompress); write or copy it again"
        ) from None


@contextlib.contextmanager
def _compressed_errors(path: str, kind: str) -> Iterator[None]:
    """Turn the errors of a truncated or corrupt compressed file into one InputError."""
    try:
        yield
    except (*COMPRESSION_ERRORS, OSError) as err:
        raise_if_truncated(err, path, kind)
        raise


# ----------------------------------------------------------------------------- text inputs
#
# Every text input (.bim, .fam, .pvar, .psam, .sample, phenotype and covariate tables, --extract
# lists) is read through :func:`open_text`: its first bytes must be text, and no line or field may
# grow beyond a bound, checked as the bytes are read. A binary file, a file of NUL bytes or a
# compressed file that expands to them is refused at its first block, a file without line breaks
# within a few MB, instead of being read until memory runs out.

#: Longest line of a text input, in bytes (a header of a million short column names fits).
MAX_LINE_BYTES = 16 << 20
#: Longest field of a text input (an ID, a value, an allele), in bytes.
MAX_FIELD_BYTES = 1 << 20
_SEPARATORS = np.zeros(256, dtype=bool)
_SEPARATORS[[ord(c) for c in " \t\r\n,"]] = True


class _CheckedBytes(io.RawIOBase):
    """The bytes of a text file, refused as they are read when they are not text of bounded lines.

    Raises :class:`InputError` (naming the file) at the first block that holds a NUL byte, when
    the first block is not UTF-8, or when a line or a field outgrows its bound.
    """

    def __init__(self, raw: Any, path: str, kind: str, underlying: Any = None) -> None:
        super().__init__()
        self._raw = raw
        self._underlying = underlying  # the file under a decompressor, closed with it
        self._path = path
        self._kind = kind
        self._offset = 0  # bytes read so far
        self._lines = 0  # line breaks read so far
        self._line = 0  # length of the line being read
        self._field = 0  # length of the field being read

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        n = self._raw.readinto(buffer)
        if n:
            self._check(np.frombuffer(memoryview(buffer)[:n], dtype=np.uint8))
            self._offset += n
        return n or 0

    def close(self) -> None:
        try:
            self._raw.close()
        finally:
            try:
                if self._underlying is not None:
                    self._underlying.close()
            finally:
                super().close()

    def _refuse(self, why: str) -> InputError:
        return InputError(f"{self._kind} file {self._path} {why}")

    def _check(self, block: np.ndarray) -> None:
        if not block.all():
            at = self._offset + int(np.argmin(block))
            raise self._refuse(
                f"is not a text file (byte {at} is a NUL byte); give the text table itself"
            )
        if self._offset == 0:
            try:
                codecs.getincrementaldecoder("utf-8")().decode(block.tobytes(), final=False)
            except UnicodeDecodeError as err:
                raise self._refuse(
                    f"is not a UTF-8 text file (byte {err.start} is not text); give the text "
                    "table itself, saved as UTF-8"
                ) from None
        breaks = np.flatnonzero(block == 10)
        line = self._line + (int(breaks[0]) if breaks.size else block.size)
        if breaks.size > 1:
            line = max(line, int(np.diff(breaks).max()) - 1)
        if line > MAX_LINE_BYTES:
            raise self._refuse(
                f"has a line longer than {MAX_LINE_BYTES >> 20} MiB (line "
                f"{self._lines + 1 + int(np.count_nonzero(breaks))} or near it): not a table of "
                "lines, or its line breaks are missing"
            )
        self._line = block.size - 1 - int(breaks[-1]) if breaks.size else line
        self._lines += int(breaks.size)
        if line <= MAX_FIELD_BYTES:
            # No line of the block is long enough to hold a field beyond the bound: only the
            # length of its last field, which the next block may continue, is needed.
            tail = block[int(breaks[-1]) + 1 :] if breaks.size else block
            stops = np.flatnonzero(_SEPARATORS[tail])
            if stops.size:
                self._field = tail.size - 1 - int(stops[-1])
            else:
                self._field = tail.size if breaks.size else self._field + tail.size
            return
        stops = np.flatnonzero(_SEPARATORS[block])
        field = self._field + (int(stops[0]) if stops.size else block.size)
        if stops.size > 1:
            field = max(field, int(np.diff(stops).max()) - 1)
        if field > MAX_FIELD_BYTES:
            raise self._refuse(
                f"has a field longer than {MAX_FIELD_BYTES >> 20} MiB near line "
                f"{self._lines + 1}: not a table of IDs and values"
            )
        self._field = block.size - 1 - int(stops[-1]) if stops.size else field


_MAGIC = {
    b"\x1f\x8b": "gzip",
    b"BZh": "bz2",
    b"\xfd7zXZ\x00": "xz",
    b"\x28\xb5\x2f\xfd": "zstd",
    b"PK\x03\x04": "zip",
}


def open_text(path: PathLike, kind: str) -> io.BufferedReader:
    """Open a text input for reading as checked bytes, decompressing gzip, bzip2, xz and zip.

    The compression is told from the file's first bytes. See :class:`_CheckedBytes` for the
    checks; errors name the file as ``"<kind> file <path>"``.

    Parameters
    ----------
    path
        The file.
    kind
        Its kind in messages (``".pvar"``, ``"phenotype"``, ...).

    Returns
    -------
    io.BufferedReader
        Binary; close it after use.
    """
    text_path = os.fspath(path)
    file = open(text_path, "rb")
    raw: Any = file
    try:
        head = file.peek(8)[:8]  # without consuming: a pipe cannot seek back
        codec = next((name for magic, name in _MAGIC.items() if head.startswith(magic)), None)
        if codec == "gzip":
            raw = gzip.GzipFile(fileobj=raw, mode="rb")
        elif codec == "bz2":
            import bz2

            raw = bz2.BZ2File(raw, mode="rb")
        elif codec == "xz":
            raw = lzma.LZMAFile(raw, mode="rb")
        elif codec == "zip":
            import zipfile

            archive = zipfile.ZipFile(raw)
            names = [n for n in archive.namelist() if not n.endswith("/")]
            if len(names) != 1:
                raise InputError(
                    f"{kind} file {text_path} is a zip archive of {len(names)} files; unzip it "
                    "and give the table itself"
                )
            raw = archive.open(names[0])
        elif codec == "zstd":
            raise InputError(
                f"{kind} file {text_path} is compressed with zstd; decompress it (zstd -d) so that "
                "it can be read"
            )
    except BaseException:
        file.close()
        raise
    underlying = None if raw is file else file
    return io.BufferedReader(_CheckedBytes(raw, text_path, kind, underlying), buffer_size=1 << 18)


def first_line(err: BaseException) -> str:
    """Return the first line of an error's message (its type when it has none)."""
    text = str(err).strip()
    return text.splitlines()[0] if text else type(err).__name__


class _WordWatch(io.RawIOBase):
    """Passes a binary stream through, noting whether it holds the words true or false (any case).

    The fast float parse of a table reads them as 1 and 0, where a phenotype or covariate holds
    only numbers and missing-value codes: a table with them is read as text instead.
    """

    _WORDS = (b"true", b"false")

    def __init__(self, raw: Any) -> None:
        super().__init__()
        self._raw = raw
        self._tail = b""
        self.saw_words = False

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        n = self._raw.readinto(buffer) or 0
        if n and not self.saw_words:
            # The last bytes of the block before: a word split between two reads is found too.
            text = self._tail + bytes(memoryview(buffer)[:n]).lower()
            self.saw_words = any(word in text for word in self._WORDS)
            self._tail = text[-4:]
        return n

    def close(self) -> None:
        try:
            self._raw.close()
        finally:
            super().close()


def read_table(
    path: PathLike, *, kind: str = "table", columns: Sequence[str] | None = None
) -> pd.DataFrame:
    """Read a phenotype or covariate table keyed by ``IID``.

    The table has a header line; columns are separated by tabs or spaces, or by commas when the
    file name ends in ``.csv`` (or ``.csv.gz``). An ``IID`` column (``#IID`` also accepted, any
    case) identifies the samples; an ``FID`` column is allowed and ignored. ``-9``, ``NA``, ``nan``
    and empty fields are missing.

    Parameters
    ----------
    path
        Table file; ``.gz`` files are decompressed.
    kind
        Word used in error messages (``"phenotype"``, ``"covariate"``).
    columns
        Value columns to read (the others are skipped, which keeps a table of many thousand
        columns quick to read); all by default.

    Returns
    -------
    pandas.DataFrame
        Indexed by IID (text), one text column per value column read, missing values as NaN.

    Raises
    ------
    InputError
        When the file is missing, empty (or only a header) or malformed, has no IID column, or
        repeats an IID.
    """
    return _read_table(path, kind, columns, numbers=False)


def _read_table(
    path: PathLike, kind: str, columns: Sequence[str] | None, *, numbers: bool
) -> pd.DataFrame:
    """:func:`read_table`; with ``numbers``, value columns are float64 where the table allows.

    Parsing every field as a number is many times faster than keeping it as text (seconds for
    1,000 columns x 10,000 samples, where text takes minutes with the conversion after). A table
    with a field that is not a number (or is the word true or false) is read as text, whose
    conversion (:func:`_numeric`) then names the field. Either way the numbers are the same: the
    parser rounds as :func:`pandas.to_numeric` does.
    """
    text_path = os.fspath(path)
    if not os.path.exists(text_path):
        raise InputError(f"{kind} file {text_path} does not exist")
    with _compressed_errors(text_path, kind):
        with open_text(text_path, kind) as handle:
            header = handle.readline().decode("utf-8-sig", errors="replace")
    sep, header_names = _header_fields(text_path, header)
    counts = collections.Counter(header_names)
    repeated = sorted(h for h, k in counts.items() if h and k > 1)
    if repeated:
        raise InputError(
            f"{kind} file {text_path} names column {repeated[0]!r} more than once; give each "
            "column its own name"
        )
    usecols = None
    bare = [h.lstrip("#").strip() for h in header_names]
    keys = [i for i, h in enumerate(bare) if h.upper() in ("IID", "FID")]
    if columns is not None:
        position = {h: i for i, h in enumerate(bare)}
        known = [h for i, h in enumerate(bare) if i not in keys]
        wanted = _pick(known, columns, text_path, kind)
        usecols = sorted({*keys, *(position[c] for c in wanted)})
        # Reading some columns, pandas would drop the fields of a line beyond the header's.
        _check_no_line_is_longer(text_path, kind, sep, len(header_names))
    table: pd.DataFrame | None = None
    if numbers:
        # Fields by position: the key columns as text, every other one a number.
        positions: dict[Any, Any] = {i: np.float64 for i in range(len(header_names))}
        positions.update({i: str for i in keys})
        table = _parse_table(text_path, kind, sep, usecols, positions)
    if table is None:
        table = _parse_table(text_path, kind, sep, usecols, str)
    if table is None:  # text is always parsed (or refused)
        raise AssertionError("the text read of a table gave nothing")
    columns = [str(c).lstrip("#").strip() for c in table.columns]
    table.columns = columns
    upper = [c.upper() for c in columns]
    if "IID" not in upper:
        raise InputError(
            f"{kind} file {text_path} has no IID column; its header must name the sample "
            f"column IID (found: {', '.join(columns[:6])})"
        )
    if table.empty:
        raise InputError(f"{kind} file {text_path} has a header but no sample rows")
    iid_col = columns[upper.index("IID")]
    drop = [iid_col] + [c for c, u in zip(columns, upper) if u == "FID"]
    iids = table[iid_col]
    if iids.isna().any():
        raise InputError(f"{kind} file {text_path} has a row without an IID")
    duplicated = iids.duplicated()
    if duplicated.any():
        raise InputError(
            f"{kind} file {text_path} lists IID {iids[duplicated].iloc[0]!r} more than once; "
            "keep one row per sample"
        )
    values = table.drop(columns=drop)
    if len(set(values.columns)) != len(values.columns):
        raise InputError(f"{kind} file {text_path} has two columns with the same name")
    values.index = pd.Index(iids.astype(str).to_numpy(dtype=object), name="IID")
    return values


def _header_fields(path: str, header: str) -> tuple[str, list[str]]:
    """Return the field separator of a table (from its name and header) and its column names."""
    name = path.lower()
    if any(name.endswith(".csv" + z) for z in ("", ".gz", ".bz2")):
        return ",", [h.strip().strip('"') for h in header.rstrip("\r\n").split(",")]
    sep = "\t" if "\t" in header else r"\s+"
    names = header.split("\t") if sep == "\t" else header.split()
    return sep, [h.strip().strip('"') for h in names]


#: pandas before 3 converts a decimal to the nearest double only about half the time (it is then
#: one unit in the last place off) unless asked for the round-trip converter; pandas 3 always
#: rounds correctly and deprecates the choice.
_EXACT_FLOATS: dict[str, Any] = (
    {"float_precision": "round_trip"} if int(pd.__version__.split(".")[0]) < 3 else {}
)


def _parse_table(
    path: str, kind: str, sep: str, usecols: list[int] | None, dtype: Any
) -> pd.DataFrame | None:
    """Parse a table with ``pandas.read_csv``; None when numbers were asked for and not found."""
    numbers = dtype is not str
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", pd.errors.ParserWarning)
            with open_text(path, kind) as handle:
                watch = _WordWatch(handle) if numbers else None
                table = pd.read_csv(
                    io.BufferedReader(watch) if watch is not None else handle,
                    sep=sep,
                    dtype=dtype,
                    keep_default_na=False,
                    na_values=list(MISSING_CODES),
                    index_col=False,
                    usecols=usecols,
                    encoding="utf-8-sig",
                    **_EXACT_FLOATS,
                )
                if watch is not None and watch.saw_words:
                    return None
    except pd.errors.EmptyDataError:
        raise InputError(f"{kind} file {path} is empty") from None
    except (*COMPRESSION_ERRORS, OSError) as err:
        raise_if_truncated(err, path, kind)
        raise
    except pd.errors.ParserWarning:
        raise InputError(
            f"{kind} file {path} is malformed: a line has more fields than the header"
        ) from None
    except (pd.errors.ParserError, UnicodeDecodeError) as err:
        raise InputError(f"{kind} file {path} is malformed: {first_line(err)}") from None
    except (ValueError, TypeError, OverflowError):
        if numbers:  # a field that is not a number: the text read names it
            return None
        raise
    return table


def _check_no_line_is_longer(path: str, kind: str, sep: str, n_fields: int) -> None:
    """Refuse a table with a line of more fields than its header has names."""
    with _compressed_errors(path, kind), open_text(path, kind) as handle:
        for number, line in enumerate(handle, start=1):
            if sep == "\t":
                fields = line.rstrip(b"\r\n").count(b"\t") + 1
            elif sep == ",":
                if b'"' in line:  # a quoted field may hold a comma; pandas reads those
                    continue
                fields = line.rstrip(b"\r\n").count(b",") + 1
            else:
                fields = len(line.split())
            if fields > n_fields and line.strip():
                raise InputError(
                    f"{kind} file {path} is malformed: line {number} has {fields} fields, "
                    f"more than the {n_fields} names of the header"
                )


#: A decimal number as a table may write it.
_DECIMAL = re.compile(r"\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*")


def _numeric(table: pd.DataFrame, column: str, path: str, kind: str) -> np.ndarray:
    raw = table[column]
    values = pd.to_numeric(raw, errors="coerce").astype(np.float64)
    # pandas 2 converts text to the nearest double only most of the time, and a number beyond the
    # float range (1e5000) to NaN, not infinity: Python's parse of each decimal number decides,
    # so every pandas version reads the same values.
    decimal = np.array([isinstance(v, str) and _DECIMAL.fullmatch(v) is not None for v in raw])
    if decimal.any():
        values[decimal] = [float(v) for v in raw[decimal]]
    bad = values.isna() & raw.notna()
    if bad.any():
        raise InputError(
            f"{kind} column {column!r} in {path} is not numeric (value {raw[bad].iloc[0]!r} for "
            f"IID {raw[bad].index[0]!r}); code categories as 0/1 columns and missing values as NA"
        )
    out = np.array(values.to_numpy(dtype=np.float64, na_value=np.nan))  # writable copy
    out[out == -9.0] = np.nan
    return out


def _pick(
    available: Sequence[str], wanted: Sequence[str] | None, path: str, kind: str
) -> list[str]:
    if not available:
        raise InputError(f"{kind} file {path} has no value columns besides FID/IID")
    if wanted is None:
        return list(available)
    names: list[str] = []
    for item in wanted:
        names.extend(part for part in str(item).split(",") if part)
    known = set(available)
    unknown = [n for n in names if n not in known]
    if unknown:
        shown = ", ".join(available[:40]) + (
            f" and {len(available) - 40} more" if len(available) > 40 else ""
        )
        raise InputError(f"{kind} column {unknown[0]!r} is not in {path}; available: {shown}")
    if len(set(names)) != len(names):
        raise InputError(f"{kind} column names are repeated in the selection: {', '.join(names)}")
    return names


@dataclass
class PhenotypeData:
    """One phenotype aligned to the ``.fam`` order, ready for a scan.

    Attributes
    ----------
    name
        Phenotype column name.
    values
        Phenotype of the samples used (0/1 for a logistic model).
    covariates
        Covariate matrix of the samples used (``n_used x n_covariates``), or None.
    covariate_names
        Names of the covariate columns.
    sample_index
        Positions in the ``.fam`` file of the samples used, increasing.
    counts
        Sample bookkeeping: ``in_fam``, ``used``, ``missing_phenotype``, ``missing_covariate``,
        ``absent_from_phenotype_table``, ``absent_from_covariate_table``,
        ``not_in_fam`` (table rows with no genotypes).
    """

    name: str
    values: np.ndarray
    covariates: np.ndarray | None
    covariate_names: list[str]
    sample_index: np.ndarray
    counts: dict[str, int] = field(default_factory=dict)


def align_phenotypes(
    fam: pd.DataFrame,
    pheno_path: PathLike,
    *,
    pheno_names: Sequence[str] | None = None,
    covar_path: PathLike | None = None,
    covar_names: Sequence[str] | None = None,
    binary: bool = False,
) -> list[PhenotypeData]:
    """Read phenotype and covariate tables and align them to the ``.fam`` samples by IID.

    Each phenotype keeps the samples that have genotypes, a phenotype value and every selected
    covariate; the others are counted, not silently lost.

    Parameters
    ----------
    fam
        The ``.fam`` table from :func:`read_fam`.
    pheno_path
        Phenotype table (see :func:`read_table`).
    pheno_names
        Phenotype columns to use (comma-separated items allowed); all by default.
    covar_path
        Covariate table, or None for no covariates.
    covar_names
        Covariate columns to use; all by default.
    binary
        Convert each phenotype from 1/2 or 0/1 coding to 0/1 (for a logistic model).

    Returns
    -------
    list of PhenotypeData
        One entry per phenotype, in the order selected.

    Raises
    ------
    InputError
        For unknown columns, non-numeric values, a non-binary phenotype with ``binary=True``,
        or when no sample is left.
    """
    pheno_file = os.fspath(pheno_path)
    covar_file = None if covar_path is None else os.fspath(covar_path)
    fam_iids = pd.Index(fam["iid"].astype(str).to_numpy(dtype=object))
    aligned = None
    if covar_file is not None or not covar_names:
        aligned = _align_numbers(fam_iids, pheno_file, pheno_names, covar_file, covar_names)
    if aligned is None:  # not the plain form of a table: the general reader reads or refuses it
        aligned = _align_text(fam, fam_iids, pheno_file, pheno_names, covar_file, covar_names)
    names, phenotype, cov_names, cov_matrix, in_pheno, in_covar, n_extra = aligned
    n_fam = len(fam_iids)
    cov_ok = np.isfinite(cov_matrix).all(axis=1)
    results: list[PhenotypeData] = []
    for name in names:
        y = phenotype(name)
        has_y = np.isfinite(y)
        keep = has_y & cov_ok & in_covar
        counts = {
            "in_fam": n_fam,
            "used": int(keep.sum()),
            "absent_from_phenotype_table": int((~in_pheno).sum()),
            "missing_phenotype": int((in_pheno & ~has_y).sum()),
            "absent_from_covariate_table": int((has_y & ~in_covar).sum()),
            "missing_covariate": int((has_y & in_covar & ~cov_ok).sum()),
            "not_in_fam": n_extra,
        }
        if counts["used"] == 0:
            raise InputError(
                f"phenotype {name!r}: no sample has genotypes, a phenotype value and all "
                "covariates; check the missing values in the tables"
            )
        index = np.flatnonzero(keep)
        values = y[index]
        if binary:
            try:
                values = binary_coding(values, name, missing="NA or -9")
            except InputError:
                raise  # already says what to change, and which argument
            except ValueError as err:
                raise InputError(str(err)) from None
        results.append(
            PhenotypeData(
                name=name,
                values=values,
                # Every sample kept: the matrix itself (nothing changes it), not a copy of it.
                covariates=(cov_matrix if index.size == n_fam else cov_matrix[index])
                if cov_names
                else None,
                covariate_names=list(cov_names),
                sample_index=index,
                counts=counts,
            )
        )
    return results


#: What the reading of the tables hands on: the phenotype names, each phenotype's values in
#: .fam order (by name), the covariate names and matrix (.fam order), which .fam samples the
#: phenotype and the covariate table hold, and how many table rows have no genotypes.
_Aligned = tuple[
    list[str], Callable[[str], np.ndarray], list[str], np.ndarray, np.ndarray, np.ndarray, int
]


def _align_text(
    fam: pd.DataFrame,
    fam_iids: pd.Index,
    pheno_file: str,
    pheno_names: Sequence[str] | None,
    covar_file: str | None,
    covar_names: Sequence[str] | None,
) -> _Aligned:
    """Read the tables with pandas and align them to ``fam_iids`` (any form of table)."""
    pheno = _read_table(pheno_file, "phenotype", pheno_names, numbers=True)
    names = _pick(list(pheno.columns), pheno_names, pheno_file, "phenotype")
    n_fam = len(fam_iids)
    # Where the sample IDs came from (a genotype input other than a .fam names its file).
    id_file = str(fam.attrs.get("id_source", "the .fam file"))

    in_pheno = fam_iids.isin(pheno.index)
    if not in_pheno.any():
        raise InputError(
            f"no IID in phenotype file {pheno_file} matches {id_file} "
            f"(e.g. {pheno.index[0]!r} vs {fam_iids[0]!r}); IIDs must be spelled the same"
        )
    pheno_aligned = pheno.reindex(fam_iids)

    cov_matrix = np.empty((n_fam, 0))
    cov_names: list[str] = []
    in_covar = np.ones(n_fam, dtype=bool)
    n_covar_extra = 0
    if covar_file is not None:
        covar = _read_table(covar_file, "covariate", covar_names, numbers=True)
        cov_names = _pick(list(covar.columns), covar_names, covar_file, "covariate")
        clash = sorted(set(cov_names) & set(names))
        if clash:
            raise ArgumentError(
                "{clash!r} is selected both as a phenotype and as a covariate; "
                "pick phenotypes with {pheno_names} and covariates with {covar_names}",
                clash=clash[0],
            )
        in_covar = fam_iids.isin(covar.index)
        if not in_covar.any():
            raise InputError(
                f"no IID in covariate file {covar_file} matches {id_file} "
                f"(e.g. {covar.index[0]!r} vs {fam_iids[0]!r}); IIDs must be spelled the same"
            )
        n_covar_extra = int((~covar.index.isin(fam_iids)).sum())
        covar_aligned = covar.reindex(fam_iids)
        cov_matrix = (
            np.column_stack(
                [_numeric(covar_aligned, c, covar_file, "covariate") for c in cov_names]
            )
            if cov_names
            else cov_matrix
        )
    elif covar_names:
        raise ArgumentError("{covar_names} needs a covariate file: add {covar:FILE}")

    n_pheno_extra = int((~pheno.index.isin(fam_iids)).sum())

    def phenotype(name: str) -> np.ndarray:
        return _numeric(pheno_aligned, name, pheno_file, "phenotype")

    return (
        names,
        phenotype,
        cov_names,
        cov_matrix,
        in_pheno,
        in_covar,
        n_pheno_extra + n_covar_extra,
    )


def _align_numbers(
    fam_iids: pd.Index,
    pheno_file: str,
    pheno_names: Sequence[str] | None,
    covar_file: str | None,
    covar_names: Sequence[str] | None,
) -> _Aligned | None:
    """Read the tables with the compiled reader and align them to ``fam_iids`` by arrays.

    None when a table is not of the plain form, or anything about them needs a message: the
    general reader then reads them again and says what to fix.
    """
    pheno = _read_numbers(pheno_file, "phenotype", pheno_names)
    if pheno is None:
        return None
    wanted = fam_iids.tolist()
    found = pheno.match(wanted)
    if found is None or not (found[0] >= 0).any():
        return None
    pheno_rows, pheno_matched = found
    n_extra = pheno.rows - int(np.count_nonzero(pheno_matched))
    n_fam = len(wanted)
    cov_matrix = np.empty((n_fam, 0))
    cov_names: list[str] = []
    in_covar = np.ones(n_fam, dtype=bool)
    if covar_file is not None:
        covar = _read_numbers(covar_file, "covariate", covar_names)
        if covar is None or set(covar.names) & set(pheno.names):
            return None
        found = covar.match(wanted)
        if found is None or not (found[0] >= 0).any():
            return None
        covar_rows, covar_matched = found
        n_extra += covar.rows - int(np.count_nonzero(covar_matched))
        cov_names = covar.names
        in_covar = covar_rows >= 0
        cov_matrix = covar.aligned(covar_rows)
        del covar
    values = pheno.aligned(pheno_rows)
    column = {name: k for k, name in enumerate(pheno.names)}

    def phenotype(name: str) -> np.ndarray:
        return values[:, column[name]].copy()

    return pheno.names, phenotype, cov_names, cov_matrix, pheno_rows >= 0, in_covar, n_extra


def _read_numbers(path: str, kind: str, columns: Sequence[str] | None) -> NumericTable | None:
    """Read a table's IDs and value columns with the compiled reader (None: the general one).

    Takes tables whose header names each column once, plainly (no quotes, no spaces around a
    name), with one IID column; see :func:`locusscan._tables.read_numbers` for the data lines.
    """
    if not os.path.exists(path):
        return None
    with _compressed_errors(path, kind), open_text(path, kind) as handle:
        line = handle.readline()
        if not line.endswith(b"\n"):
            return None
        header = line.decode("utf-8-sig", errors="replace")
        sep, header_names = _header_fields(path, header)
        if sep != r"\s+":
            pieces = header.rstrip("\r\n").split(sep)
            if any(piece != piece.strip() for piece in pieces):
                return None
        bare = [h.lstrip("#").strip() for h in header_names]
        if any('"' in h for h in header_names) or "" in bare or len(set(bare)) != len(bare):
            return None
        upper = [h.upper() for h in bare]
        if upper.count("IID") != 1:
            return None
        known = [h for h, u in zip(bare, upper) if u not in ("IID", "FID")]
        if not known:
            return None
        try:
            wanted = _pick(known, columns, path, kind)
        except InputError:
            return None
        position = {h: i for i, h in enumerate(bare)}
        return read_numbers(
            iter(lambda: handle.read(BLOCK_BYTES), b""),
            "" if sep == r"\s+" else sep,
            wanted,
            upper.index("IID"),
            [position[w] for w in wanted],
            len(header_names),
        )


def select_variants(
    bim: pd.DataFrame,
    *,
    chromosomes: Sequence[str] | None = None,
    extract: PathLike | None = None,
) -> np.ndarray:
    """Positions of the ``.bim`` variants kept by ``--chr`` and ``--extract``.

    Parameters
    ----------
    bim
        The ``.bim`` table from :func:`read_bim`.
    chromosomes
        Chromosome codes to keep (``"1"``, ``"chr1"`` and ``"X"`` style; comma-separated items
        allowed), or None for all.
    extract
        File of variant ids, one per line (first whitespace-separated field), or None.

    Returns
    -------
    numpy.ndarray
        Increasing int64 positions into ``bim``.

    Raises
    ------
    InputError
        When the file is missing or nothing is left.
    """
    keep = np.ones(len(bim), dtype=bool)
    if chromosomes:
        wanted = {
            chromosome_key(part) for item in chromosomes for part in str(item).split(",") if part
        }
        keys = bim["chromosome"].map(chromosome_key)
        keep &= keys.isin(wanted).to_numpy()
        if not keep.any():
            codes = list(pd.unique(bim["chromosome"]))
            present = ", ".join(codes[:40]) + (
                f" and {len(codes) - 40} more" if len(codes) > 40 else ""
            )
            raise ArgumentError(
                "no variant on chromosome {wanted} (kept by {chromosomes}); the .bim file has "
                "chromosomes {present}",
                wanted=", ".join(sorted(wanted)),
                present=present,
            )
    if extract is not None:
        path = os.fspath(extract)
        if not os.path.exists(path):
            raise ArgumentError("{extract} file {path} does not exist", path=path)
        # A byte-order mark is not an id.
        with io.TextIOWrapper(open_text(path, "extract"), encoding="utf-8-sig") as handle:
            ids = {line.split()[0] for line in handle if line.strip()}
        keep &= bim["variant_id"].isin(ids).to_numpy()
        if not keep.any():
            raise InputError(
                f"none of the {len(ids)} variant ids in {path} is among the selected .bim variants"
            )
    return np.flatnonzero(keep).astype(np.int64)


#: PLINK's numeric codes of the non-autosomes, and other spellings of them.
CHROMOSOME_ALIASES = {"23": "X", "24": "Y", "25": "XY", "26": "MT", "M": "MT"}


def chromosome_key(code: Any) -> str:
    """Return the canonical form of a chromosome code.

    ``chr1`` and ``1`` are the same chromosome, as are ``X``/``23``, ``Y``/``24``, ``XY``/``25``
    and ``MT``/``M``/``26`` (any case, with or without a ``chr`` prefix).

    Parameters
    ----------
    code
        A chromosome code as written in a file or option.

    Returns
    -------
    str
        The code without prefix, upper case, non-autosomes by name (``"X"``, ``"MT"``, ...).
    """
    text = str(code).strip()
    if text.lower().startswith("chr"):
        text = text[3:]
    text = text.upper()
    if text.isdigit():
        text = str(int(text))
    return CHROMOSOME_ALIASES.get(text, text)
