"""Genotype inputs: PLINK 1 ``.bed``, BGEN, PLINK 2 PGEN and VCF/BCF, one module each.

Each format has a source class that hands out dosage slices (``shape``, ``read(start, stop)`` →
float64 samples x variants with NaN for missing; files opened on first use and again after
unpickling), readers of its sample and variant tables and a writer. :func:`open_genotypes` reads
any format into one :class:`GenotypeFiles` description that the pipeline uses for every format
alike; :data:`FORMATS` lists them.

The dosage read is always the count of the allele given as ``allele_1`` in the variant table (the
effect allele of the results):

- ``.bed``: the ``.bim`` allele 1 (column 5);
- BGEN: the first allele of each variant (the last is taken as the reference, as PLINK 2 writes
  and reads BGEN by default);
- PGEN: the ``.pvar`` ALT allele;
- VCF/BCF: the ALT allele (``DS`` is its expected count; ``GT`` counts its copies).

Multi-allelic variants (more than one ALT, or more than two BGEN alleles) are skipped, and the
number skipped is reported in :attr:`GenotypeFiles.skipped_multiallelic`. Dosages are on one
scale in every format: copies of the counted allele from 0 to 2, a haploid call or probability
(chromosome X in males) doubled, as PLINK 2 reads them (a hemizygous carrier counts 2). A reader
package that is missing (``pgenlib``, ``cyvcf2``, ``zstandard``) gives an error that says what to
install.
"""

from __future__ import annotations

from .base import DosageSource, GenotypeFiles, GenotypeFormat
from .bed import BedSource, bed_prefix, read_bim, read_fam
from .bgen import BgenSource, read_bgen_samples, write_bgen
from .pgen import PgenSource, pfile_prefix, read_psam, read_pvar, write_pgen
from .registry import EFFECT_ALLELE_NOTES, FORMAT_NAMES, FORMATS, open_genotypes
from .vcf import VcfSource, write_vcf

__all__ = [
    "EFFECT_ALLELE_NOTES",
    "FORMATS",
    "FORMAT_NAMES",
    "BedSource",
    "BgenSource",
    "DosageSource",
    "GenotypeFiles",
    "GenotypeFormat",
    "PgenSource",
    "VcfSource",
    "bed_prefix",
    "open_genotypes",
    "pfile_prefix",
    "read_bgen_samples",
    "read_bim",
    "read_fam",
    "read_psam",
    "read_pvar",
    "write_bgen",
    "write_pgen",
    "write_vcf",
]
