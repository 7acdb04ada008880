"""A realistic example data set: PLINK files, phenotypes with planted causal variants, covariates.

Genotypes come from two haplotypes per sample, each a thresholded Gaussian process along the
chromosome, so neighbouring variants are in linkage disequilibrium and association peaks look like
towers rather than single points. Allele frequencies follow a U-shaped spectrum above 1%; about 1%
of calls are missing. The ``.bim`` allele 1 is the counted (effect) allele.

The genotypes can also be written as BGEN, PGEN or bgzipped VCF (the effect allele where each
format's reader counts it), and blurred into imputation-like dosages for those formats.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pandas as pd
from scipy import special

from ._typing import PathLike
from .genotypes import FORMATS

__all__ = ["GENOTYPE_FORMATS", "SimulatedData", "simulate_dataset"]

#: File formats :func:`simulate_dataset` writes genotypes in.
GENOTYPE_FORMATS = tuple(FORMATS)

# Rough relative lengths of the human autosomes 1..22 (Mb).
_CHROM_LENGTHS_MB = np.array(
    [249, 242, 198, 190, 182, 171, 159, 145, 138, 134, 135, 133, 114, 107, 102, 90, 83, 80, 59, 64,
     47, 51],
    dtype=np.float64,
)  # fmt: skip
_BASES = np.array(list("ACGT"))


@dataclass
class SimulatedData:
    """Paths and truth of a simulated data set.

    Attributes
    ----------
    bfile
        Prefix of the genotype files (a PLINK 1 prefix when ``format`` is ``"bed"``).
    pheno
        Phenotype table (``FID IID quant disease``; ``disease`` coded 1 = control, 2 = case).
    covar
        Covariate table (``FID IID age sex pc1 pc2``).
    causal
        Table of the planted variants (``causal.tsv``): id, chromosome, position, allele-1
        frequency, effect on ``quant`` and log odds ratio on ``disease``.
    n_samples, n_variants
        Size of the data set.
    format
        Genotype file format: ``"bed"``, ``"bgen"``, ``"pgen"`` or ``"vcf"``.
    genotypes
        What to give the reader of that format: the prefix for ``bed`` and ``pgen``, the
        ``.bgen`` or ``.vcf.gz`` file otherwise (a BGEN's ``.sample`` file is written beside it).
    dosages
        Whether the genotypes were written as imputation-like dosages.
    """

    bfile: Path
    pheno: Path
    covar: Path
    causal: Path
    n_samples: int
    n_variants: int
    format: str = "bed"
    genotypes: Path | None = None
    dosages: bool = False


def _chromosome_sizes(n_variants: int, n_chromosomes: int) -> np.ndarray:
    lengths = np.resize(_CHROM_LENGTHS_MB, n_chromosomes)
    share = lengths / lengths.sum() * n_variants
    sizes = np.floor(share).astype(np.int64)
    sizes = np.maximum(sizes, 1)
    order = np.argsort(share - np.floor(share))[::-1]
    i = 0
    while sizes.sum() < n_variants:
        sizes[order[i % n_chromosomes]] += 1
        i += 1
    while sizes.sum() > n_variants:
        j = int(np.argmax(sizes))
        sizes[j] -= 1
    return sizes


def _haplotypes(
    rng: np.random.Generator, n_samples: int, n_variants: int, rho: float
) -> np.ndarray:
    """Correlated standard normal haplotype latents: AR(1) along the variants."""
    z = rng.standard_normal((n_variants, n_samples), dtype=np.float32)
    scale = np.float32(np.sqrt(1.0 - rho * rho))
    rho32 = np.float32(rho)
    for j in range(1, n_variants):
        z[j] *= scale
        z[j] += rho32 * z[j - 1]
    return z.T


def simulate_dataset(
    out_dir: PathLike,
    *,
    n_samples: int = 1000,
    n_variants: int = 2000,
    n_chromosomes: int = 22,
    n_causal: int = 5,
    missing_rate: float = 0.01,
    linkage: float = 0.9,
    prevalence: float = 0.3,
    effect_scale: float = 1.0,
    seed: int = 1,
    prefix: str = "sim",
    fmt: str = "bed",
    dosages: bool = False,
) -> SimulatedData:
    """Write a simulated GWAS data set to ``out_dir``.

    Parameters
    ----------
    out_dir
        Folder to write into (created if needed).
    n_samples, n_variants
        Number of samples and of variants.
    n_chromosomes
        Number of autosomes the variants are spread over, in proportion to human chromosome sizes.
    n_causal
        Number of planted causal variants (shared by both phenotypes).
    missing_rate
        Fraction of genotype calls set missing.
    linkage
        Correlation of the haplotype latents of neighbouring variants (0: no LD).
    prevalence
        Approximate fraction of cases of the binary phenotype.
    effect_scale
        Multiplier of the causal effects: each causal variant explains about
        ``3% * effect_scale**2`` of the quantitative trait's variance and has a log odds ratio of
        about ``0.45 * effect_scale`` on the binary one.
    seed
        Random seed; the same arguments give the same files.
    prefix
        File name stem of the genotype files.
    fmt
        Genotype file format: ``"bed"`` (PLINK 1), ``"bgen"`` (BGEN 1.2, 8 bits, with a
        ``.sample`` file), ``"pgen"`` (PLINK 2) or ``"vcf"`` (bgzipped ``.vcf.gz``).
    dosages
        Blur the calls into imputation-like dosages (not for ``"bed"``): each variant gets an
        imputation quality r between 0.3 and 1 and each dosage is ``r * call + (1 - r) * 2f``
        (f the allele frequency), so the MACH R² of a variant is about r². The phenotypes follow
        the calls, as if the dosages were imputed from them.

    Returns
    -------
    SimulatedData
        Paths of what was written.
    """
    if fmt not in GENOTYPE_FORMATS:
        raise ValueError(f"fmt must be one of {', '.join(GENOTYPE_FORMATS)}, not {fmt!r}")
    if dosages and not FORMATS[fmt].dosages:
        takers = [name for name, row in FORMATS.items() if row.dosages]
        raise ValueError(
            f"a .{fmt} file holds hard calls only; write dosages as "
            f"{', '.join(takers[:-1])} or {takers[-1]}"
        )
    if n_samples < 10 or n_variants < 1:
        raise ValueError("simulate at least 10 samples and 1 variant")
    if not 1 <= n_chromosomes <= 22:
        raise ValueError("n_chromosomes must be between 1 and 22")
    if not 0 <= n_causal <= n_variants:
        raise ValueError("n_causal must be between 0 and the number of variants")
    if not 0.0 <= missing_rate < 0.5:
        raise ValueError("missing_rate must be in [0, 0.5)")
    rng = np.random.default_rng(seed)
    out = Path(os.fspath(out_dir))
    out.mkdir(parents=True, exist_ok=True)
    n_chromosomes = min(n_chromosomes, n_variants)

    sizes = _chromosome_sizes(n_variants, n_chromosomes)
    chromosome = np.repeat(np.arange(1, n_chromosomes + 1), sizes)
    position = np.empty(n_variants, dtype=np.int64)
    start = 0
    for c, size in enumerate(sizes):
        length = int(_CHROM_LENGTHS_MB[c % 22] * 1_000_000)
        position[start : start + size] = np.sort(
            10_000 + rng.choice(length - 10_000, size=size, replace=False)
        )
        start += size

    # U-shaped allele spectrum above 1%: frequency of allele 1 (the counted allele).
    freq = np.clip(rng.beta(0.6, 0.6, n_variants) * 0.5, 0.01, 0.5)
    freq = np.where(rng.random(n_variants) < 0.5, freq, 1.0 - freq)
    threshold = special.ndtri(freq).astype(np.float32)

    genotypes = np.empty((n_samples, n_variants), dtype=np.int8)
    start = 0
    for size in sizes:
        cols = slice(start, start + size)
        genotypes[:, cols] = 0
        for _ in range(2):
            genotypes[:, cols] += _haplotypes(rng, n_samples, int(size), linkage) < threshold[cols]
        start += size

    # Causal variants: common ones, apart from each other.
    common = np.flatnonzero((freq > 0.15) & (freq < 0.85))
    pool = common if len(common) >= n_causal else np.arange(n_variants)
    causal_idx = np.sort(rng.choice(pool, size=n_causal, replace=False))
    dosage = genotypes[:, causal_idx].astype(np.float64)
    g_std = (dosage - dosage.mean(axis=0)) / np.maximum(dosage.std(axis=0), 1e-12)
    sign = rng.choice([-1.0, 1.0], size=n_causal)
    # Each causal variant explains 2-4% of the quantitative trait's variance.
    share = rng.uniform(0.02, 0.04, n_causal) * effect_scale**2
    if share.sum() > 0.8:
        raise ValueError("effect_scale is too large: the causal variants would explain > 80%")
    quant_effect_std = sign * np.sqrt(share)
    log_or = sign * rng.uniform(0.35, 0.55, n_causal) * effect_scale

    age = np.round(rng.normal(55.0, 8.0, n_samples), 1)
    sex = rng.integers(0, 2, n_samples)
    pcs = rng.standard_normal((n_samples, 2))
    covar_effect = 0.02 * (age - 55.0) + 0.3 * sex + 0.2 * pcs[:, 0]
    noise_var = max(1.0 - share.sum() - np.var(covar_effect), 0.2)
    quant = (
        10.0
        + g_std @ quant_effect_std
        + covar_effect
        + rng.normal(0.0, np.sqrt(noise_var), n_samples)
    )
    centred = dosage - dosage.mean(axis=0)
    logit = special.logit(prevalence) + centred @ log_or + 0.03 * (age - 55.0) + 0.2 * sex
    disease = (rng.random(n_samples) < special.expit(logit)).astype(np.int64) + 1

    missing = rng.random((n_samples, n_variants)) < missing_rate
    genotypes[missing] = -127

    fid = np.array([f"F{i + 1:05d}" for i in range(n_samples)])
    iid = np.array([f"S{i + 1:05d}" for i in range(n_samples)])
    variant_id = np.array(
        [f"rs{1000 + 7 * i + int(rng.integers(0, 7))}" for i in range(n_variants)]
    )
    first = rng.integers(0, 4, n_variants)
    second = (first + rng.integers(1, 4, n_variants)) % 4
    pair = np.column_stack([_BASES[first], _BASES[second]])
    bfile = out / prefix
    quality = rng.uniform(0.3, 1.0, n_variants) if dosages else None
    target = _write_genotypes(
        fmt,
        bfile,
        genotypes,
        quality,
        freq,
        variants=pd.DataFrame(
            {
                "chromosome": chromosome.astype(str),
                "variant_id": variant_id,
                "base_pair_location": position,
                "allele_1": pair[:, 0],
                "allele_2": pair[:, 1],
            }
        ),
        fid=fid,
        iid=iid,
        sex=sex + 1,
    )

    quant_text = np.array([f"{v:.4f}" for v in quant], dtype=object)
    disease_text = disease.astype(str).astype(object)
    quant_text[rng.random(n_samples) < 0.01] = "NA"
    disease_text[rng.random(n_samples) < 0.01] = "-9"
    pheno_path = out / "phenotypes.tsv"
    pd.DataFrame({"FID": fid, "IID": iid, "quant": quant_text, "disease": disease_text}).to_csv(
        pheno_path, sep="\t", index=False
    )
    covar_path = out / "covariates.tsv"
    pd.DataFrame(
        {
            "FID": fid,
            "IID": iid,
            "age": age,
            "sex": sex,
            "pc1": np.round(pcs[:, 0], 5),
            "pc2": np.round(pcs[:, 1], 5),
        }
    ).to_csv(covar_path, sep="\t", index=False)
    causal_path = out / "causal.tsv"
    pd.DataFrame(
        {
            "variant_id": variant_id[causal_idx],
            "chromosome": chromosome[causal_idx],
            "base_pair_location": position[causal_idx],
            "effect_allele": pair[causal_idx, 0],
            "effect_allele_frequency": np.round(freq[causal_idx], 4),
            "quant_beta_per_sd": np.round(quant_effect_std, 4),
            "disease_log_odds_ratio": np.round(log_or, 4),
        }
    ).to_csv(causal_path, sep="\t", index=False)
    return SimulatedData(
        bfile=bfile,
        pheno=pheno_path,
        covar=covar_path,
        causal=causal_path,
        n_samples=n_samples,
        n_variants=n_variants,
        format=fmt,
        genotypes=target,
        dosages=dosages,
    )


def _write_genotypes(
    fmt: str,
    bfile: Path,
    genotypes: np.ndarray,
    quality: np.ndarray | None,
    freq: np.ndarray,
    *,
    variants: pd.DataFrame,
    fid: np.ndarray,
    iid: np.ndarray,
    sex: np.ndarray,
) -> Path:
    """Write the calls (int8, -127 missing) in ``fmt``; return the path its reader takes."""
    values = genotypes.astype(np.float32)
    values[genotypes < 0] = np.nan
    if quality is not None:
        r = quality.astype(np.float32)
        values *= r
        values += ((1.0 - r) * 2.0 * freq).astype(np.float32)
    return FORMATS[fmt].write(bfile, values, variants, iids=iid, fids=fid, sex=sex)
