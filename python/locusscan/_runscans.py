"""The scans of a file run: chromosome X set up, each ploidy scanned, conditioning variants.

:func:`locusscan.pipeline.run_files` reads the inputs and writes the tables; between the two,
:func:`scans_by_ploidy` yields each phenotype's rows, scanning the haploid (non-PAR X) variants
apart from the others when there are any, and :func:`conditioning_variants` finds the variants a
run conditions on.
"""

from __future__ import annotations

import os
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable

import numpy as np
import pandas as pd

from ._errors import ArgumentError, named
from ._onepass import scan_in_one_pass
from ._options import RunOptions
from ._parts import WorkFolder
from ._typing import PathLike
from ._xchrom import (
    XSource,
    check_build,
    file_sex,
    haploid_x,
    haplotype_frequencies,
    sex_codes,
    x_phenotypes,
)
from .genotypes import GenotypeFiles
from .io import InputError, PhenotypeData, read_table
from .scanning import CHUNK_MEMORY_BUDGET, scan

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["XSetup", "conditioning_variants", "scans_by_ploidy", "set_up_x"]


@dataclass(frozen=True)
class XSetup:
    """How the run treats chromosome X (present only when haploid X variants are scanned)."""

    #: Per selected variant, whether it is haploid in males (non-PAR X).
    haploid: np.ndarray
    #: Per sample of the genotype input: 1 male, 2 female, 0 unknown.
    sex: np.ndarray
    #: Where the sex came from (for the log and the metadata).
    origin: str
    males: int
    females: int
    unknown: int

    def record(self, o: RunOptions) -> dict[str, Any]:
        """Return the metadata entry of the run's chromosome X set-up."""
        return {
            "build": check_build(o.build),
            "x_coding": o.x_coding,
            "x_sex": o.x_sex,
            "sex_source": self.origin,
            "haploid_variants": int(self.haploid.sum()),
            "males": self.males,
            "females": self.females,
            "unknown_sex": self.unknown,
        }


def set_up_x(
    genotypes: GenotypeFiles,
    variants: pd.DataFrame,
    phenotypes: Sequence[PhenotypeData],
    pheno: PathLike,
    o: RunOptions,
) -> XSetup | None:
    """Find the haploid X variants among those selected and read the samples' sex for them."""
    haploid = haploid_x(variants, o.build)
    if not haploid.any():
        return None
    if o.block_size != 1:
        raise ArgumentError(
            "chromosome X variants outside the pseudo-autosomal regions are tested one at a "
            "time: set {block_size:1} or leave them out ({chromosomes}, {extract})"
        )
    iids = pd.Index(genotypes.samples["iid"].astype(str).to_numpy(dtype=object))
    if o.sex_col is not None:
        sex = None
        for path, kind in ((o.covar, "covariate"), (pheno, "phenotype")):
            if path is None:
                continue
            header = read_table(path, kind=kind, columns=None).columns
            if o.sex_col in header:
                table = read_table(path, kind=kind, columns=[o.sex_col])
                values = table[o.sex_col].reindex(iids).to_numpy(dtype=object)
                origin = f"column {o.sex_col} of {os.fspath(path)}"
                sex = sex_codes(values, origin)
                break
        if sex is None:
            raise ArgumentError(
                "{sex_col} {got!r} is in neither the covariate nor the phenotype table",
                got=o.sex_col,
            )
    else:
        found, origin = file_sex(
            genotypes.kind, genotypes.path, genotypes.sample_file, genotypes.samples
        )
        sex = np.zeros(len(iids), dtype=np.int8) if found is None else found
        if not sex.any():
            raise ArgumentError(
                "chromosome X variants need each sample's sex, and {origin} gives none; give "
                "{sex_col} (a column of the phenotype or covariate table coded 1/2 or M/F)",
                origin=origin,
            )
    used = np.unique(np.concatenate([d.sample_index for d in phenotypes]))
    return XSetup(
        haploid=haploid,
        sex=sex,
        origin=origin,
        males=int((sex[used] == 1).sum()),
        females=int((sex[used] == 2).sum()),
        unknown=int((sex[used] == 0).sum()),
    )


def scans_by_ploidy(
    genotypes: GenotypeFiles,
    phenotypes: Sequence[PhenotypeData],
    variant_index: np.ndarray,
    conditioning: np.ndarray,
    client: Client | None,
    o: RunOptions,
    x: XSetup | None,
    work: WorkFolder | None = None,
) -> Iterator[tuple[PhenotypeData, pd.DataFrame, float]]:
    """Each phenotype's scan, the haploid X variants scanned apart and the rows put in order.

    On chromosome X outside the pseudo-autosomal regions the tests use the samples of known
    sex, males' calls counted as haploid, and (by default) sex as a covariate; the effect allele
    frequency counts haplotypes.
    """
    if x is None:
        yield from _scans(genotypes, phenotypes, variant_index, conditioning, client, o, work=work)
        return
    diploid = np.flatnonzero(~x.haploid)
    haploid = np.flatnonzero(x.haploid)
    x_data = x_phenotypes(phenotypes, x.sex, sex_covariate=o.x_sex)

    def wrap(source: Any, sample_index: np.ndarray) -> Any:
        return XSource(source, x.sex[sample_index], coding=o.x_coding, unknown_missing=o.x_sex)

    x_scans = _scans(
        genotypes, x_data, variant_index[haploid], conditioning, client, o, wrap, work, x
    )
    frequencies = _x_frequencies(genotypes, x_data, variant_index[haploid], conditioning, x, o)
    if diploid.size:
        others: Iterator[Any] = _scans(
            genotypes, phenotypes, variant_index[diploid], conditioning, client, o, None, work, x
        )
    else:
        others = iter([(d, None, 0.0) for d in phenotypes])
    for (data, raw, seconds), (_, raw_x, seconds_x), eaf in zip(others, x_scans, frequencies):
        raw_x = raw_x.copy()
        raw_x["effect_allele_frequency"] = eaf
        raw_x["variant_index"] = haploid[raw_x["variant_index"].to_numpy()]
        parts = [raw_x]
        attrs = dict(raw_x.attrs)
        if raw is not None:
            raw = raw.copy()
            raw["variant_index"] = diploid[raw["variant_index"].to_numpy()]
            parts.insert(0, raw)
            attrs = dict(raw.attrs)
            if "firth_rows" in attrs:
                attrs["firth_rows"] += raw_x.attrs["firth_rows"]
            dropped = {**raw_x.attrs.get("dropped_covariates", {}).get(data.name, {})}
            dropped.update(attrs.get("dropped_covariates", {}).get(data.name, {}))
            if dropped:
                attrs["dropped_covariates"] = {data.name: dropped}
        both = pd.concat(parts, ignore_index=True)
        both = both.sort_values("variant_index", kind="stable", ignore_index=True)
        both.attrs = attrs
        yield data, both, seconds + seconds_x


def _x_frequencies(
    genotypes: GenotypeFiles,
    x_data: Sequence[PhenotypeData],
    variants: np.ndarray,
    conditioning: np.ndarray,
    x: XSetup,
    o: RunOptions,
) -> list[np.ndarray]:
    """Per phenotype, the haplotype allele frequency of each haploid X variant over its tests.

    A test's samples are the phenotype's samples of known sex with a call for the variant (and
    for every conditioning variant).
    """
    union = np.unique(np.concatenate([d.sample_index for d in x_data]))
    rows = []
    for data in x_data:
        keep = np.searchsorted(union, data.sample_index)
        if conditioning.size:
            cond = _conditioning_dosages(
                genotypes, data.sample_index, conditioning, (x, o)
            ).to_numpy()
            keep = keep[~np.isnan(cond).any(axis=1)]
        rows.append(keep)
    source = XSource(
        genotypes.source(sample_index=union, variant_index=variants),
        x.sex[union],
        coding=o.x_coding,
        unknown_missing=o.x_sex,
    )
    male = x.sex[union] == 1
    step = max(1, CHUNK_MEMORY_BUDGET // (8 * max(len(union), 1)))
    out = [np.empty(len(variants)) for _ in x_data]
    for start in range(0, len(variants), step):
        stop = min(start + step, len(variants))
        g = source.read(start, stop)
        for k, keep in enumerate(rows):
            out[k][start:stop] = haplotype_frequencies(g[keep], male[keep], o.x_coding)
    return out


def _scans(
    genotypes: GenotypeFiles,
    phenotypes: Sequence[PhenotypeData],
    variant_index: np.ndarray,
    conditioning: np.ndarray,
    client: Client | None,
    o: RunOptions,
    wrap: Callable[[Any, np.ndarray], Any] | None = None,
    work: WorkFolder | None = None,
    x: XSetup | None = None,
) -> Iterator[tuple[PhenotypeData, pd.DataFrame, float]]:
    """Each phenotype's scan: ``(data, table, seconds)``; several in one pass over the genotypes.

    ``wrap(source, sample_index)`` replaces the genotype source (chromosome X in males). Each
    scan keeps its finished parts in ``work`` (see resume).
    """
    options: dict[str, Any] = {
        "model": o.model,
        "intercept": o.intercept,
        "chunk_size": o.chunk_size,
        "memory": o.memory,
        "workers": o.workers,
        "progress": o.progress,
        "client": client,
        "drop_redundant_covariates": o.drop_redundant_covariates,
        "firth": o.firth,
        "logistic_test": o.test,
        "screen_p": o.screen_p,
        "info": genotypes.dosage,
        "interaction": o.interaction,
        "robust": o.robust,
        "_store": work,
    }
    names = phenotypes[0].covariate_names or None
    fam_iids = genotypes.samples["iid"].to_numpy()

    def read_condition(sample_index: np.ndarray) -> pd.DataFrame | None:
        if not conditioning.size:
            return None
        return _conditioning_dosages(
            genotypes, sample_index, conditioning, None if x is None else (x, o)
        )

    def read_source(sample_index: np.ndarray, variants: np.ndarray) -> Any:
        source = genotypes.source(sample_index=sample_index, variant_index=variants)
        return source if wrap is None else wrap(source, sample_index)

    if len(phenotypes) > 1:
        yield from scan_in_one_pass(
            read_source,
            read_condition,
            phenotypes,
            variant_index,
            fam_iids,
            block_size=o.block_size,
            covariate_names=names,
            **options,
        )
        return
    (data,) = phenotypes
    t0 = time.monotonic()
    # The IIDs label the phenotype so that a refused value is reported by sample; the rows are
    # already aligned, so they are still matched by position.
    iids = pd.Index(fam_iids[data.sample_index], name="IID")
    raw = scan(
        read_source(data.sample_index, variant_index),
        pd.Series(data.values, index=iids),
        data.covariates,
        block_size=o.block_size,
        phenotype_names=[data.name],
        covariate_names=names,
        condition=read_condition(data.sample_index),
        **options,
    )
    yield data, raw, time.monotonic() - t0


def conditioning_variants(
    genotypes: GenotypeFiles, names: Sequence[str] | None, path: PathLike | None
) -> np.ndarray:
    """Positions (in ``genotypes.variants``) of the conditioning variants, in the order given."""
    wanted = list(names or [])
    if path is not None:
        try:
            text = Path(path).read_text()
        except OSError as err:
            raise ArgumentError(
                "{condition_list} file {path}: {reason}", path=os.fspath(path), reason=err.strerror
            ) from None
        wanted += text.split()
        if not text.split():
            raise ArgumentError(
                "{condition_list} file {path} names no variant", path=os.fspath(path)
            )
    if not wanted:
        return np.empty(0, dtype=np.int64)
    seen: set[str] = set()
    for name in wanted:
        if name in seen:
            raise InputError(f"conditioning variant {name!r} is named more than once")
        seen.add(name)
    ids = genotypes.variants["variant_id"].astype(str)
    positions = pd.Series(np.arange(len(ids)), index=ids.to_numpy())
    out = []
    for name in wanted:
        if name not in positions.index:
            source = "condition" if name in (names or ()) else "condition_list"
            raise ArgumentError(
                "conditioning variant {name!r} is not in {path} (no variant has that id; check "
                + named(source)
                + ")",
                name=name,
                path=genotypes.path,
            )
        found = positions.loc[[name]].to_numpy()
        if len(found) > 1:
            raise InputError(
                f"conditioning variant {name!r} names {len(found)} variants of {genotypes.path}; "
                "variant ids must be unique to condition on one"
            )
        out.append(int(found[0]))
    return np.asarray(out, dtype=np.int64)


def _conditioning_dosages(
    genotypes: GenotypeFiles,
    sample_index: np.ndarray,
    positions: np.ndarray,
    x: tuple[XSetup, RunOptions] | None = None,
) -> pd.DataFrame:
    """Read the conditioning variants' dosages at a phenotype's samples, columns named by id.

    With the run's chromosome X set-up ``x``, a conditioning variant on non-PAR X counts males'
    calls as the tested X variants do (``x_coding``).
    """
    order = np.argsort(positions, kind="stable")
    source = genotypes.source(sample_index=sample_index, variant_index=positions[order])
    read = np.asarray(source.read(0, len(positions)), dtype=np.float64)
    dosages = np.empty_like(read)
    dosages[:, order] = read
    if x is not None and x[1].x_coding == "0-1":
        setup, o = x
        haploid = haploid_x(genotypes.variants.iloc[positions], o.build)
        male = setup.sex[sample_index] == 1
        if haploid.any() and male.any():
            dosages[np.ix_(male, haploid)] /= 2.0
    names = genotypes.variants["variant_id"].astype(str).to_numpy()[positions]
    # Rows are the phenotype's samples already: matched by position (IIDs need not be unique).
    return pd.DataFrame(dosages, columns=list(names))
