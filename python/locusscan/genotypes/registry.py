"""The genotype formats, one row each, and :func:`open_genotypes`, which reads any of them.

The pipeline, ``locusscan run`` (one flag per row) and ``locusscan simulate`` (``--format``) read
this table; a new format is a module beside ``bed.py`` and a row here.
"""

from __future__ import annotations

from typing import Any

from .._errors import ArgumentError
from .._typing import PathLike
from . import bed, bgen, pgen, vcf
from .base import GenotypeFiles, GenotypeFormat

__all__ = ["EFFECT_ALLELE_NOTES", "FORMATS", "FORMAT_NAMES", "open_genotypes"]

#: Every genotype format by name, in the order flags and messages list them.
FORMATS: dict[str, GenotypeFormat] = {
    row.name: row for row in (bed.FORMAT, bgen.FORMAT, pgen.FORMAT, vcf.FORMAT)
}

#: Genotype input kinds :func:`open_genotypes` accepts.
FORMAT_NAMES = tuple(FORMATS)

#: Sentence for a results sidecar: which allele a format's dosage counts.
EFFECT_ALLELE_NOTES = {name: row.effect_allele for name, row in FORMATS.items()}


def open_genotypes(
    kind: str,
    path: PathLike,
    *,
    sample: PathLike | None = None,
    vcf_field: str = "DS",
) -> GenotypeFiles:
    """Read the sample and variant tables of a genotype input and check them against the file.

    Parameters
    ----------
    kind
        ``"bed"`` (PLINK 1 prefix), ``"bgen"`` (``.bgen`` file), ``"pgen"`` (PLINK 2 prefix) or
        ``"vcf"`` (``.vcf``, ``.vcf.gz`` or ``.bcf`` file).
    path
        The prefix or file.
    sample
        For BGEN: an Oxford ``.sample`` file with the sample IDs (default: the IDs stored in
        the ``.bgen``).
    vcf_field
        For VCF/BCF: ``"DS"`` to read dosages (records without ``DS`` fall back to ``GT``) or
        ``"GT"`` to read hard calls.

    Returns
    -------
    GenotypeFiles
        The tables and a source factory.

    Raises
    ------
    InputError
        When a file is missing, damaged, or does not match its companions.
    ImportError
        When the reader package of the format is not installed.
    """
    row = FORMATS.get(kind)
    if row is None:
        raise ValueError(
            f"unknown genotype format {kind!r}; choose one of {', '.join(FORMAT_NAMES)}"
        )
    # Each option goes with the one format that takes it; the default means "not given".
    given: dict[str, Any] = {}
    for option, value, default in (("sample", sample, None), ("vcf_field", vcf_field, "DS")):
        if value == default:
            continue
        if option not in row.options:
            owner = next(r for r in FORMATS.values() if option in r.options)
            raise ArgumentError(owner.options[option])
        given[option] = value
    return row.open(path, **given)
