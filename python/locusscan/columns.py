"""The columns of a results table: one row each, with its meaning and its PLINK 2 name and place.

A table is written in the order of :data:`RESULT_COLUMNS` (the GWAS summary-statistics core
first, then the scan's own columns), or with ``--format plink2`` under the ``plink2 --glm`` names
in their order. The README's column table is rendered from these rows (:func:`markdown_table`).
"""

from __future__ import annotations

from dataclasses import dataclass

__all__ = [
    "COLUMNS",
    "FORMATS",
    "PLINK2_ORDER",
    "RESULT_COLUMNS",
    "ResultColumn",
    "markdown_table",
]


@dataclass(frozen=True)
class ResultColumn:
    """One column of a results table.

    Attributes
    ----------
    name
        Its name in a table (GWAS-SSF naming).
    description
        What it holds (markdown).
    plink2
        Its name with ``--format plink2``.
    plink2_rank
        Its place with ``--format plink2`` (columns are sorted by it).
    plink2_only
        Whether only ``--format plink2`` has it (a copy of another column under a second name).
    """

    name: str
    description: str
    plink2: str
    plink2_rank: int
    plink2_only: bool = False


#: Every result column, in the order of a table (the GWAS-SSF core first).
RESULT_COLUMNS: tuple[ResultColumn, ...] = (
    ResultColumn("chromosome", "chromosome of the variant", "#CHROM", 0),
    ResultColumn("base_pair_location", "its position", "POS", 1),
    ResultColumn(
        "effect_allele",
        "the allele counted in the dosage: `.bim` allele 1 (column 5) for `--bfile`, the first "
        "allele for `--bgen`, ALT for `--pfile` and `--vcf`",
        "ALT",
        4,
    ),
    ResultColumn("other_allele", "the other allele", "REF", 3),
    ResultColumn(
        "beta",
        "effect per copy of the effect allele (log odds ratio for logistic)",
        "BETA",
        11,
    ),
    ResultColumn("standard_error", "standard error of `beta`", "SE", 12),
    ResultColumn(
        "effect_allele_frequency",
        "frequency of the effect allele over the samples used for the variant",
        "A1_FREQ",
        6,
    ),
    ResultColumn("p_value", "p-value of the test", "P", 15),
    ResultColumn("variant_id", "variant ID", "ID", 2),
    ResultColumn("n", "samples used: those without a missing call", "OBS_CT", 10),
    ResultColumn(
        "info",
        "dosage inputs: MACH R² of the variant's dosages over the samples used",
        "MACH_R2",
        7,
    ),
    ResultColumn(
        "statistic",
        "F for linear, likelihood-ratio chi-square for logistic",
        "STAT",
        13,
    ),
    ResultColumn("df", "degrees of freedom of the test", "DF", 14),
    ResultColumn(
        "neg_log_10_p_value",
        "-log10 of the p-value, exact even where `p_value` underflows to 0",
        "LOG10_P",
        16,
    ),
    ResultColumn(
        "beta_interaction",
        "with `--interaction`: effect of the genotype-by-covariate product",
        "BETA_INTERACTION",
        17,
    ),
    ResultColumn(
        "standard_error_interaction",
        "with `--interaction`: its standard error",
        "SE_INTERACTION",
        18,
    ),
    ResultColumn(
        "statistic_interaction",
        "with `--interaction`: its test statistic",
        "STAT_INTERACTION",
        19,
    ),
    ResultColumn("p_value_interaction", "with `--interaction`: its p-value", "P_INTERACTION", 20),
    ResultColumn(
        "neg_log_10_p_value_interaction",
        "with `--interaction`: -log10 of its p-value",
        "LOG10_P_INTERACTION",
        21,
    ),
    ResultColumn(
        "errcode",
        "`.` when the row is fine, else why it has no numbers (`locusscan.ERRCODES`)",
        "ERRCODE",
        22,
    ),
    ResultColumn("n_cases", "logistic: cases among the samples used", "CASE_CT", 8),
    ResultColumn("n_controls", "logistic: controls among the samples used", "CTRL_CT", 9),
    ResultColumn(
        "method",
        "logistic: `lrt`, `firth` where the Firth fallback answered the row, or `score` "
        "where the score screen did (no beta or standard error)",
        "METHOD",
        23,
    ),
    ResultColumn("a1", "the effect allele again, as `plink2 --glm` writes it", "A1", 5, True),
)

#: Column order of a results table: the GWAS-SSF core first, then the scan's own columns.
COLUMNS: tuple[str, ...] = tuple(c.name for c in RESULT_COLUMNS if not c.plink2_only)

#: Column order of a ``--format plink2`` table, by the names of :data:`COLUMNS` (and ``a1``).
PLINK2_ORDER: tuple[str, ...] = tuple(
    c.name for c in sorted(RESULT_COLUMNS, key=lambda c: c.plink2_rank)
)

#: Column presets: thin renames of :data:`COLUMNS` for other tools.
#: ``plink2`` follows ``plink2 --glm`` column names: REF = ``.bim`` allele 2, ALT = A1 = allele 1
#: (the counted, effect allele); the statistic column is the scan's statistic under the name
#: ``STAT`` (an F statistic for linear, a likelihood-ratio chi-square for logistic models).
FORMATS: dict[str, dict[str, str]] = {
    "gwas-ssf": {},
    "plink2": {c.name: c.plink2 for c in RESULT_COLUMNS},
}


def markdown_table() -> str:
    """Return the result columns as a markdown table (the README's), in table order.

    Returns
    -------
    str
        One line per column: its name, its ``--format plink2`` name and place, what it holds.
    """
    lines = ["| column | `--format plink2` (place) | holds |", "|---|---|---|"]
    for c in RESULT_COLUMNS:
        name = "—" if c.plink2_only else f"`{c.name}`"
        lines.append(f"| {name} | `{c.plink2}` ({c.plink2_rank + 1}) | {c.description} |")
    return "\n".join(lines) + "\n"
