"""Chromosome X: which variants are haploid in males, and how males' calls are counted.

Outside the pseudo-autosomal regions (PAR1 and PAR2, whose bounds depend on the genome build),
a male carries one copy of chromosome X. Every genotype format gives dosages on one scale, a
hemizygous carrier counting 2 (as PLINK 2 does by default); ``x_coding="0-1"`` counts him 1
instead. A male's heterozygous call there (a genotyping error, or a file that stores males as
diploid) keeps its value, half of a carrier's, as in ``plink2 --glm``. Calls of samples of unknown
sex are missing there when sex is a covariate (as in ``plink2 --glm``); without the sex
covariate they count as given, like females'. Variants in the
pseudo-autosomal regions (and those coded ``XY``/25) are diploid in both sexes, like autosomes.

Allele frequencies on non-PAR X count haplotypes: a male adds one allele count (0 or 1) and one
haplotype, a female two.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from ._errors import ArgumentError
from .io import InputError, PhenotypeData, chromosome_key, open_text

__all__ = [
    "BUILDS",
    "X_CODINGS",
    "XSource",
    "check_build",
    "haploid_x",
    "haplotype_frequencies",
    "sex_codes",
    "x_phenotypes",
]

#: Last base of PAR1 and first base of PAR2 on chromosome X (1-based), per build; the bounds are
#: those of PLINK 2's ``--split-par b37`` / ``b38``.
BUILDS = {
    "hg19": (2_699_520, 154_931_044),
    "hg38": (2_781_479, 155_701_383),
}
_BUILD_ALIASES = {"hg19": "hg19", "grch37": "hg19", "b37": "hg19", "hg38": "hg38", "grch38": "hg38"}
_BUILD_ALIASES["b38"] = "hg38"

#: How a male's non-PAR X call is counted: "0-2" (a hemizygous carrier counts 2) or "0-1".
X_CODINGS = ("0-2", "0-1")

#: Sex codes: 1 male, 2 female, 0 unknown (PLINK's .fam/.psam, Oxford .sample files).
_SEX_WORDS = {"1": 1, "2": 2, "m": 1, "male": 1, "f": 2, "female": 2}


def check_build(build: str | None) -> str | None:
    """Return the canonical name of a genome build (``"hg19"`` or ``"hg38"``), or None."""
    if build is None:
        return None
    found = _BUILD_ALIASES.get(str(build).strip().lower())
    if found is None:
        raise ArgumentError(
            "unknown {build} {got!r}; choose hg19 (GRCh37) or hg38 (GRCh38) for the "
            "pseudo-autosomal bounds of chromosome X",
            got=build,
        )
    return found


def haploid_x(variants: pd.DataFrame, build: str | None) -> np.ndarray:
    """Flag the variants haploid in males: chromosome X outside the pseudo-autosomal regions.

    Parameters
    ----------
    variants
        Columns ``chromosome`` and ``base_pair_location``.
    build
        ``"hg19"`` or ``"hg38"`` (aliases GRCh37/b37, GRCh38/b38), or None. Without a build, no
        X variant may lie where either build puts a pseudo-autosomal region.

    Returns
    -------
    numpy.ndarray of bool
        One flag per variant.
    """
    chrom = np.array([chromosome_key(c) for c in variants["chromosome"]], dtype=object)
    on_x = chrom == "X"
    if not on_x.any():
        return on_x
    pos = variants["base_pair_location"].to_numpy(dtype=np.int64)
    canonical = check_build(build)
    if canonical is None:
        first_end = max(b[0] for b in BUILDS.values())
        second_start = min(b[1] for b in BUILDS.values())
        doubtful = on_x & ((pos <= first_end) | (pos >= second_start))
        if doubtful.any():
            k = int(np.flatnonzero(doubtful)[0])
            raise ArgumentError(
                "{count} chromosome X variant(s) (e.g. {variant} at {position}) may lie in a "
                "pseudo-autosomal region; give the genome build ({build:'hg19'} or "
                "{build:'hg38'}) to place them",
                count=int(doubtful.sum()),
                variant=variants["variant_id"].iloc[k],
                position=pos[k],
            )
        return on_x
    par1_end, par2_start = BUILDS[canonical]
    return on_x & (pos > par1_end) & (pos < par2_start)


def sex_codes(values: Sequence[Any] | np.ndarray, where: str) -> np.ndarray:
    """Read sex codes: 1/M/male, 2/F/female; 0, -9, NA and empty are unknown (returned as 0).

    Raises :class:`InputError` for any other value, naming ``where`` it came from.
    """
    out = np.zeros(len(values), dtype=np.int8)
    for k, value in enumerate(values):
        if value is None or (isinstance(value, float) and np.isnan(value)):
            continue
        text = str(value).strip().lower()
        if text.endswith(".0"):
            text = text[:-2]
        if text in ("0", "-9", "na", "nan", ""):
            continue
        code = _SEX_WORDS.get(text)
        if code is None:
            raise InputError(
                f"sex {value!r} in {where} is not a sex code; use 1 or M (male), 2 or F "
                "(female), 0 or NA (unknown)"
            )
        out[k] = code
    return out


def file_sex(
    kind: str, path: str, sample_file: str | None, samples: pd.DataFrame
) -> tuple[np.ndarray | None, str]:
    """Read the samples' sex from the genotype input's sample file, in its sample order.

    ``.fam`` (column 5), ``.psam`` (the ``SEX`` column; column 5 of a headerless one) and Oxford
    ``.sample`` files (a column named ``sex``) hold it; a VCF or a BGEN without a ``.sample``
    file does not (None).

    Returns
    -------
    codes, origin
        Per sample 1 male, 2 female, 0 unknown (None when the file holds no sex), and the file.
    """
    if kind == "bed":
        origin = f"{path}.fam"
        return sex_codes(samples["sex"].to_numpy(dtype=object), origin), origin
    if kind == "pgen":
        origin = f"{path}.psam"
        with open_text(origin, ".psam") as handle:
            first = handle.readline().decode("utf-8", "replace")
            rest = pd.read_csv(handle, sep=r"\s+", header=None, dtype=str, keep_default_na=False)
        if first.startswith("#"):
            names = [n.upper() for n in first[1:].split()]
            if "SEX" not in names:
                return None, origin
            column = rest.iloc[:, names.index("SEX")]
        else:
            if len(first.split()) < 5:
                return None, origin
            column = pd.concat([pd.Series([first.split()[4]]), rest.iloc[:, 4]])
    elif kind == "bgen" and sample_file is not None:
        origin = sample_file
        with open_text(sample_file, ".sample") as handle:
            table = pd.read_csv(handle, sep=r"\s+", dtype=str, keep_default_na=False)
        names = [n.lower() for n in table.columns]
        if "sex" not in names:
            return None, origin
        column = table.iloc[1:, names.index("sex")]  # the first row holds the column types
    else:
        return None, path
    if len(column) != len(samples):
        raise InputError(f"{origin} lists {len(column)} sexes for {len(samples)} samples")
    return sex_codes(column.to_numpy(dtype=object), origin), origin


class XSource:
    """A genotype source whose variants are all haploid in males (non-PAR chromosome X).

    Reads the wrapped source and, with ``coding="0-1"``, halves the males' dosages; samples of
    unknown sex read as missing (with ``unknown_missing``) or as given, like females. Picklable
    whenever the wrapped source is.
    """

    def __init__(
        self, source: Any, sex: np.ndarray, *, coding: str, unknown_missing: bool = True
    ) -> None:
        self._source = source
        self._male = np.asarray(sex) == 1
        self._unknown = (np.asarray(sex) == 0) & unknown_missing
        self._coding = coding
        for name in ("variant_ids", "sample_ids"):
            if hasattr(source, name):
                setattr(self, name, getattr(source, name))

    @property
    def shape(self) -> tuple[int, int]:
        """``(n_samples, n_variants)`` of the wrapped source."""
        return tuple(int(x) for x in self._source.shape)  # type: ignore[return-value]

    def read(self, start: int, stop: int) -> np.ndarray:
        """Read variants ``start:stop`` with males' calls counted as haploid."""
        g = np.array(self._source.read(start, stop), dtype=np.float64)
        if self._coding == "0-1":
            g[self._male] *= 0.5
        g[self._unknown] = np.nan
        return g

    def take_read_notes(self) -> dict[str, int]:
        """Pass on the counts the wrapped source kept while reading."""
        take = getattr(self._source, "take_read_notes", None)
        return dict(take()) if callable(take) else {}


def haplotype_frequencies(g: np.ndarray, male: np.ndarray, coding: str) -> np.ndarray:
    """Effect allele frequency per variant over haplotypes (non-missing calls only).

    Parameters
    ----------
    g
        Samples x variants dosages as :class:`XSource` reads them (NaN: missing).
    male
        Per sample, whether it is male (the others count two haplotypes).
    coding
        How males' dosages are counted (:data:`X_CODINGS`).
    """
    seen = ~np.isnan(g)
    alleles = np.where(seen, g, 0.0)
    if coding == "0-2":
        alleles[male] *= 0.5
    haplotypes = np.where(male, 1.0, 2.0)[:, None] * seen
    with np.errstate(invalid="ignore", divide="ignore"):
        return alleles.sum(axis=0) / haplotypes.sum(axis=0)


def x_phenotypes(
    phenotypes: Sequence[PhenotypeData], sex: np.ndarray, *, sex_covariate: bool
) -> list[PhenotypeData]:
    """Each phenotype as chromosome X tests see it: samples of known sex, and sex a covariate.

    The sex covariate (1 male, 2 female) is left out where a covariate already holds it (the
    same split of the samples) and refused where a phenotype's samples are all of one sex.
    Without it, samples of unknown sex are kept (their calls counted like females').
    """
    out = []
    for data in phenotypes:
        known = sex[data.sample_index] != 0
        if not sex_covariate:
            known[:] = True
        if not known.any():
            raise ArgumentError(
                "phenotype {name!r}: no sample has a known sex, which chromosome X tests "
                "need; give {sex_col} (a column coded 1/2 or M/F)",
                name=data.name,
            )
        index = data.sample_index[known]
        covariates = None if data.covariates is None else data.covariates[known]
        names = list(data.covariate_names)
        codes = sex[index].astype(np.float64)
        if sex_covariate and not _holds(covariates, codes):
            if (codes == codes[0]).all():
                raise ArgumentError(
                    "phenotype {name!r}: every sample with a known sex is {sex}, so sex cannot "
                    "be a covariate of the chromosome X tests; set {x_sex:False}",
                    name=data.name,
                    sex="male" if codes[0] == 1 else "female",
                )
            column = codes[:, None]
            covariates = column if covariates is None else np.column_stack([covariates, column])
            names.append(_free_name("sex", names))
        counts = dict(data.counts)
        counts["unknown_sex"] = int((~known).sum())
        counts["used"] = int(known.sum())
        out.append(
            PhenotypeData(
                name=data.name,
                values=data.values[known],
                covariates=covariates,
                covariate_names=names,
                sample_index=index,
                counts=counts,
            )
        )
    return out


def _holds(covariates: np.ndarray | None, codes: np.ndarray) -> bool:
    """Whether a covariate column splits the samples as ``codes`` does (sex given already)."""
    if covariates is None:
        return False
    for column in covariates.T:
        if all(np.unique(column[codes == c]).size == 1 for c in (1.0, 2.0)):
            if np.unique(column).size == np.unique(codes).size:
                return True
    return False


def _free_name(base: str, taken: Sequence[str]) -> str:
    name, k = base, 1
    while name in taken:
        k += 1
        name = f"{base}{k}"
    return name
