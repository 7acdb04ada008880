"""What the genotype formats share: the dosage source base, the input description, the format row.

A format is one module of this package (its source class, its sample and variant tables and its
writer) and one :class:`GenotypeFormat` row in :mod:`locusscan.genotypes.registry`; nothing else
names a format. Every source hands out dosage slices the same way (``shape``, ``read(start,
stop)`` → float64 samples x variants, NaN for missing), checks its ranges in one place, and can be
pickled to a worker, where it opens its file again on first use.
"""

from __future__ import annotations

import importlib
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from ..io import InputError

__all__ = [
    "DosageSource",
    "GenotypeFiles",
    "GenotypeFormat",
    "RecordSource",
    "check_unique",
    "chunks",
    "drop_multiallelic",
    "error_text",
    "index_array",
    "is_hard_calls",
    "positions",
    "require",
    "variant_table",
]


def require(module: str, hint: str) -> Any:
    """Import an optional reader package, or raise an ImportError that says how to install it.

    Parameters
    ----------
    module
        The package to import.
    hint
        What the user should install, e.g. ``"PGEN input needs ...: pip install pgenlib"``.

    Returns
    -------
    module
        The imported package.
    """
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(hint) from None


def error_text(err: BaseException) -> str:
    """Return the message of a reader package's error on one line (bytes reprs unwrapped)."""
    text = str(err)
    if isinstance(err, RuntimeError) and text.startswith("b'"):
        text = text[2:].rstrip("'").replace("\\n", " ")
    text = " ".join(text.split())
    return text or type(err).__name__


def index_array(index: np.ndarray | Sequence[int] | None, size: int, what: str) -> np.ndarray:
    """Positions ``index`` into ``size`` items as intp (all when None); IndexError when outside."""
    if index is None:
        return np.arange(size, dtype=np.intp)
    out = np.asarray(index, dtype=np.intp)
    if out.ndim != 1 or (len(out) and (out.min() < 0 or out.max() >= size)):
        raise IndexError(f"{what} positions must lie in 0:{size}")
    return out


def check_unique(iids: pd.Series, path: str, kind: str) -> None:
    """Refuse a sample table that lists an ID twice (samples are matched by ID)."""
    duplicated = iids.duplicated()
    if duplicated.any():
        raise InputError(
            f"{kind} {path} lists sample {iids[duplicated].iloc[0]!r} more than once; samples "
            "are matched by IID, so IDs must be unique"
        )


def positions(text: pd.Series, path: str, kind: str, first_line: int = 1) -> np.ndarray:
    """Base-pair positions read from text: non-negative whole numbers within 64 bits.

    Parameters
    ----------
    text
        The position field of each variant line, as written.
    path, kind
        The file and its kind, for messages.
    first_line
        Line number of the first variant in the file.

    Returns
    -------
    numpy.ndarray
        int64 positions.

    Raises
    ------
    InputError
        Naming the line of the first position that is negative, fractional, not a number or
        beyond 64 bits.
    """
    text = text.astype(str)
    digits = np.array(text.str.fullmatch(r"\d{1,19}"), dtype=bool)
    if digits.all():
        # Up to 19 digits: within uint64, so the comparison with the int64 limit is exact.
        wide = text.astype(np.uint64)
        digits &= np.asarray(wide <= np.iinfo(np.int64).max)
    if not digits.all():
        row = int(np.flatnonzero(~digits)[0])
        raise InputError(
            f"{kind} file {path} line {row + first_line}: base-pair position "
            f"{text.iloc[row]!r} is not a non-negative whole number within 64 bits"
        )
    return text.astype(np.int64).to_numpy()


def variant_table(
    chromosome: Sequence[Any] | np.ndarray,
    variant_id: Sequence[Any] | np.ndarray,
    position: Sequence[Any] | np.ndarray,
    effect: Sequence[Any] | np.ndarray,
    other: Sequence[Any] | np.ndarray,
) -> pd.DataFrame:
    """Build a variant table with the columns of :func:`locusscan.genotypes.read_bim`."""
    n = len(variant_id)
    return pd.DataFrame(
        {
            "chromosome": np.asarray(chromosome, dtype=object),
            "variant_id": np.asarray(variant_id, dtype=object),
            "cm_position": np.full(n, "0", dtype=object),
            "base_pair_location": np.asarray(position, dtype=np.int64),
            "allele_1": np.asarray(effect, dtype=object),
            "allele_2": np.asarray(other, dtype=object),
        }
    )


def drop_multiallelic(n_alleles_over_two: np.ndarray) -> tuple[np.ndarray, int]:
    """Positions of the biallelic variants, and how many were left out."""
    keep = np.flatnonzero(~n_alleles_over_two)
    return keep.astype(np.int64), int(len(n_alleles_over_two) - len(keep))


def chunks(n: int, size: int) -> Iterator[slice]:
    """Slices of ``range(n)`` of at most ``size`` items (for writers)."""
    for start in range(0, n, size):
        yield slice(start, min(start + size, n))


def is_hard_calls(dosages: np.ndarray) -> bool:
    """Whether every dosage that is not missing is a whole number."""
    finite = dosages[np.isfinite(dosages)]
    return bool(np.all(finite == np.round(finite)))


class DosageSource:
    """The range check, pickling and reopening that every dosage source shares.

    A subclass gives :attr:`shape` and reads a non-empty, checked range in :meth:`_read_range`.
    An open file is held in ``_handle``: dropped when the source is pickled (a worker gets a
    copy) and opened again on the next read.
    """

    path: str
    _handle: Any = None

    @property
    def shape(self) -> tuple[int, int]:
        """``(n_samples, n_variants)`` after selection."""
        raise NotImplementedError

    def read(self, start: int, stop: int) -> np.ndarray:
        """Read the selected variants ``start:stop`` for the selected samples.

        Parameters
        ----------
        start, stop
            Variant range in the selection (``0 <= start <= stop <= shape[1]``).

        Returns
        -------
        numpy.ndarray
            float64, ``n_samples x (stop - start)``, counts of the effect allele (the variant
            table's ``allele_1``) from 0 to 2, NaN when missing.

        Raises
        ------
        IndexError
            When the range lies outside the selection.
        """
        n_samples, n_variants = self.shape
        if not 0 <= start <= stop <= n_variants:
            raise IndexError(f"variant range {start}:{stop} outside 0:{n_variants}")
        if start == stop:
            return np.empty((n_samples, 0), dtype=np.float64)
        return self._read_range(start, stop)

    def _read_range(self, start: int, stop: int) -> np.ndarray:
        raise NotImplementedError

    def close(self) -> None:
        """Close the file (it reopens on the next read)."""
        handle, self._handle = self._handle, None
        if handle is not None and hasattr(handle, "close"):
            handle.close()

    def take_read_notes(self) -> dict[str, int]:
        """Return and reset the counts kept while reading (e.g. ``values_from_gt``)."""
        notes = getattr(self, "_notes", None) or {}
        self._notes: dict[str, int] = {}
        return notes

    def _note(self, key: str, count: int) -> None:
        if count:
            notes = self.__dict__.setdefault("_notes", {})
            notes[key] = notes.get(key, 0) + int(count)

    def __getstate__(self) -> dict[str, Any]:
        """Drop the open file and the counts: a copy reopens the file and counts its own reads."""
        state = self.__dict__.copy()
        state["_handle"] = None
        state["_notes"] = {}  # a copy counts its own reads
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        """Restore the selection; the file opens on the first read."""
        self.__dict__.update(state)

    def __repr__(self) -> str:
        """Show the file and the selected shape."""
        n, m = self.shape
        return f"{type(self).__name__}({self.path!r}, samples={n}, variants={m})"


class RecordSource(DosageSource):
    """A dosage source over file records and samples chosen by their positions in the file."""

    records: np.ndarray  # file positions of the selected variants
    sample_index: np.ndarray  # file positions of the selected samples, in output order
    n_file_samples: int
    variant_ids: np.ndarray | None

    def _select(
        self,
        n_file_samples: int,
        records: np.ndarray,
        sample_index: np.ndarray | Sequence[int] | None,
        variant_ids: Sequence[str] | None,
    ) -> None:
        self.n_file_samples = int(n_file_samples)
        self.records = np.asarray(records, dtype=np.int64)
        self.sample_index = index_array(sample_index, self.n_file_samples, "sample")
        self._all_samples = len(self.sample_index) == self.n_file_samples and bool(
            np.array_equal(self.sample_index, np.arange(self.n_file_samples))
        )
        if variant_ids is not None and len(variant_ids) != len(self.records):
            raise ValueError(
                f"variant_ids has {len(variant_ids)} entries for {len(self.records)} variants"
            )
        self.variant_ids = None if variant_ids is None else np.asarray(variant_ids, dtype=object)

    @property
    def shape(self) -> tuple[int, int]:
        """``(n_samples, n_variants)`` after selection."""
        return (len(self.sample_index), len(self.records))


@dataclass(frozen=True)
class GenotypeFormat:
    """One genotype format: how it is named on the command line, opened, read and written.

    Attributes
    ----------
    name
        The format's name (``format`` of :func:`locusscan.genotypes.open_genotypes`,
        ``--format`` of ``locusscan simulate``).
    argument
        The keyword of :func:`locusscan.run_files` that takes an input of this format, and
        (with ``--``) the flag of ``locusscan run``.
    metavar, help
        The flag's placeholder and help text.
    open
        ``open(path, **options) -> GenotypeFiles``: reads the sample and variant tables.
    source
        ``source(files, sample_index, variant_index) -> GenotypeSource`` over the variants at
        ``variant_index`` (positions in ``files.variants``, checked).
    write
        ``write(prefix, dosages, variants, *, iids, fids, sex) -> Path``: writes dosages
        (samples x variants, NaN missing) beside ``prefix``; returns what :attr:`open` takes.
    describe
        ``describe(target, prefix, dosages) -> str``: the files :attr:`write` made and the
        flags that read them, for ``locusscan simulate`` and ``demo``.
    effect_allele
        Which allele the dosage counts, for a results sidecar.
    options
        Keywords of :attr:`open` beyond the path, each with the sentence that refuses it when
        given with another format (a template naming arguments, see ``ArgumentError``).
    dosages
        Whether the format can hold dosages (otherwise hard calls only).
    legacy_bfile
        Whether run metadata names the input under ``bfile`` and counts its variants as
        ``in_bim`` (the keys of PLINK 1 runs, kept for readers of older metadata).
    """

    name: str
    argument: str
    metavar: str
    help: str
    open: Callable[..., GenotypeFiles]
    source: Callable[[GenotypeFiles, Any, np.ndarray], Any]
    write: Callable[..., Path]
    describe: Callable[[Path, Path, bool], str]
    effect_allele: str
    options: Mapping[str, str] = field(default_factory=dict)
    dosages: bool = True
    legacy_bfile: bool = False


@dataclass
class GenotypeFiles:
    """A genotype input's samples and variants, and a factory of its dosage sources.

    Attributes
    ----------
    format
        The format's row of :data:`locusscan.genotypes.FORMATS`.
    path
        The prefix (``bed``, ``pgen``) or file (``bgen``, ``vcf``) read.
    samples
        Columns ``fid`` and ``iid`` (at least), one row per sample in file order; usable in place
        of a ``.fam`` table by :func:`locusscan.io.align_phenotypes`.
    variants
        Columns of :func:`locusscan.genotypes.read_bim`, one row per variant that can be
        scanned (in file order; multi-allelic ones left out); ``allele_1`` is the counted allele.
    dosage
        Whether the input carries dosages (so results get an ``info`` column).
    effect_allele
        Which allele of this format the dosage counts, for a results sidecar.
    skipped_multiallelic
        Multi-allelic variants left out of :attr:`variants`.
    n_file_variants
        Variants the file holds.
    sample_file
        The BGEN ``.sample`` file read, if any.
    vcf_field
        The VCF FORMAT field read (``"DS"`` or ``"GT"``), None for other formats.
    records
        Where each of :attr:`variants` is in the file (a row, record number or byte offset).
    record_offsets
        Where each of :attr:`records` starts in the file, for a reader that seeks to it (a VCF
        text's virtual offsets), or None.
    read_notes
        The counts its sources keep while reading (see ``take_read_notes``), each with the
        sentence that reports one (``{}`` for the count).
    """

    format: GenotypeFormat
    path: str
    samples: pd.DataFrame
    variants: pd.DataFrame
    dosage: bool
    effect_allele: str
    skipped_multiallelic: int = 0
    n_file_variants: int = 0
    sample_file: str | None = None
    vcf_field: str | None = None
    records: np.ndarray = field(default_factory=lambda: np.empty(0, dtype=np.int64), repr=False)
    read_notes: dict[str, str] = field(default_factory=dict, repr=False)
    record_offsets: np.ndarray | None = field(default=None, repr=False)

    @property
    def kind(self) -> str:
        """The format's name: ``"bed"``, ``"bgen"``, ``"pgen"`` or ``"vcf"``."""
        return self.format.name

    def source(
        self,
        *,
        sample_index: np.ndarray | Sequence[int] | None = None,
        variant_index: np.ndarray | Sequence[int] | None = None,
    ) -> Any:
        """Return a dosage source over some samples and variants.

        Parameters
        ----------
        sample_index
            Positions in :attr:`samples` to read, in output order; all by default.
        variant_index
            Increasing positions in :attr:`variants` to read; all by default.

        Returns
        -------
        GenotypeSource
            The format's source (e.g. :class:`~locusscan.genotypes.BedSource`); its
            ``variant_ids`` are those of the selected variants.
        """
        index = index_array(variant_index, len(self.variants), "variant")
        return self.format.source(self, sample_index, index)
