"""The file pipeline: PLINK files and phenotype tables in, result tables and plots out.

:func:`run_files` is the engine of ``locusscan run``: it reads the inputs (:mod:`locusscan.io`),
scans each phenotype (:func:`locusscan.scan`), writes its table and metadata
(:mod:`locusscan.output`) and, on request, its plots (:mod:`locusscan.plots`). Everything the
command line does can be done from here in the same words; errors name the Python arguments.
"""

from __future__ import annotations

import datetime as _dt
import glob
import json
import os
import re
import sys
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable

import numpy as np
import pandas as pd

from ._atomic import OutputSet, check_output_folder, record_commits, remove_stale_temporaries
from ._distributed import connect
from ._firth import FIRTH_MODES
from ._onepass import scan_in_one_pass
from ._parts import WorkFolder, file_identity, file_sha256, fingerprint_digest
from ._plan import DEFAULT_SCREEN_P, LOGISTIC_TESTS, ROBUST_MODES
from ._sizing import parse_memory
from ._typing import PathLike
from ._version import __version__
from ._xchrom import (
    X_CODINGS,
    XSource,
    check_build,
    file_sex,
    haploid_x,
    haplotype_frequencies,
    sex_codes,
    x_phenotypes,
)
from .genotypes import EFFECT_ALLELE_NOTES, GenotypeFiles, GenotypeFormat, open_genotypes
from .genotypes import FORMATS as GENOTYPE_FORMATS
from .io import InputError, PhenotypeData, align_phenotypes, read_table, select_variants
from .output import (
    FORMATS,
    annotate,
    metadata_path,
    summary_counts,
    top_hits,
    write_metadata,
    write_results,
)
from .scanning import CHUNK_MEMORY_BUDGET, scan

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["EFFECT_ALLELE_NOTE", "RunOptions", "RunOutput", "run_files"]

EFFECT_ALLELE_NOTE = EFFECT_ALLELE_NOTES["bed"]


@dataclass
class RunOutput:
    """What one phenotype's scan wrote.

    Attributes
    ----------
    phenotype
        Phenotype name.
    table
        Results table path.
    metadata
        Metadata sidecar path.
    plots
        Manhattan and QQ plot paths (empty without plots).
    results
        The results as written (column names of :data:`locusscan.output.COLUMNS`).
    info
        The metadata written.
    """

    phenotype: str
    table: Path
    metadata: Path
    plots: list[Path] = field(default_factory=list)
    results: pd.DataFrame = field(default_factory=pd.DataFrame)
    info: dict[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class RunOptions:
    """The options of :func:`run_files` (see there), checked and frozen for one run."""

    model: str = "linear"
    pheno_names: tuple[str, ...] | None = None
    covar: PathLike | None = None
    covar_names: tuple[str, ...] | None = None
    chromosomes: tuple[str, ...] | None = None
    extract: PathLike | None = None
    block_size: int = 1
    chunk_size: int | None = None
    memory: int | str | None = None
    workers: int = 1
    scheduler: str | None = None
    intercept: bool = True
    drop_redundant_covariates: bool = False
    plot: bool = False
    fmt: str = "gwas-ssf"
    progress: bool | None = None
    command: str | None = None
    firth: str = "fallback"
    overwrite: bool = False
    condition: tuple[str, ...] | None = None
    condition_list: PathLike | None = None
    interaction: str | None = None
    robust: str | None = None
    sex_col: str | None = None
    build: str | None = None
    x_coding: str = "0-2"
    x_sex: bool = True
    resume: bool = False
    test: str = "lrt"
    screen_p: float = DEFAULT_SCREEN_P

    def check(self) -> None:
        """Raise :class:`InputError` for an option that cannot be used as given."""
        if self.model not in ("linear", "logistic"):
            raise InputError(f"unknown model {self.model!r}; choose linear or logistic")
        if self.fmt not in FORMATS:
            raise InputError(f"unknown format {self.fmt!r}; choose one of {', '.join(FORMATS)}")
        if self.block_size < 1:
            raise InputError(f"block_size must be at least 1, got {self.block_size}")
        if self.workers < 1:
            raise InputError(f"workers must be at least 1, got {self.workers}")
        if self.chunk_size is not None and self.chunk_size < 1:
            raise InputError(f"chunk_size must be at least 1, got {self.chunk_size}")
        if self.memory is not None:
            try:
                parse_memory(self.memory)
            except (TypeError, ValueError) as err:
                raise InputError(str(err)) from None
        if self.firth not in FIRTH_MODES:
            raise InputError(
                f"unknown firth mode {self.firth!r}; choose one of {', '.join(FIRTH_MODES)}"
            )
        if self.test not in LOGISTIC_TESTS:
            raise InputError(f"unknown test {self.test!r}; choose {' or '.join(LOGISTIC_TESTS)}")
        if self.test == "score" and self.model != "logistic":
            raise InputError("test 'score' (the score screen) needs the logistic model")
        if not 0.0 < self.screen_p <= 1.0:
            raise InputError(f"screen_p must lie in (0, 1], got {self.screen_p}")
        if self.robust is not None and self.robust not in ROBUST_MODES:
            raise InputError(
                f"unknown robust mode {self.robust!r}; choose {', '.join(ROBUST_MODES)}"
            )
        check_build(self.build)
        if self.x_coding not in X_CODINGS:
            raise InputError(
                f"unknown x_coding {self.x_coding!r}; choose {' or '.join(X_CODINGS)} (how a "
                "male's chromosome X call is counted)"
            )
        if self.robust is not None and self.model != "linear":
            raise InputError(
                f"robust={self.robust!r} applies to the linear model; logistic rows are tested by "
                "the likelihood ratio"
            )


def _stem(out: str, phenotype: str, model: str) -> str:
    """Return ``OUT.<phenotype>.<model>``, or ``DIR/<phenotype>.<model>`` when ``out`` ends in /."""
    name = f"{_safe_name(phenotype)}.{model}"
    if out.endswith(("/", os.sep)):
        return os.path.join(out, name)
    return f"{out}.{name}"


def _output_sets(
    out: str,
    names: Sequence[str],
    model: str,
    *,
    overwrite: bool,
    replaceable: dict[str, str] | None = None,
) -> list[tuple[str, OutputSet]]:
    """Name each phenotype's output set, before any work.

    Refuses names that would collide and, without ``overwrite``, files that already exist. With
    ``replaceable`` (a resumed run: plan digests by phenotype), a table that an interrupted run
    of the same plan finished is not an error: it is written again, to the same bytes.
    """
    taken: dict[str, str] = {}
    sets = []
    for name in names:
        stem = _stem(out, name, model)
        # Compared without case: on a case-insensitive file system (macOS, Windows) "BMI" and
        # "bmi" are one file, and a results folder may be copied to one.
        key = os.path.normcase(stem).casefold()
        if key in taken:
            raise InputError(
                f"phenotypes {taken[key]!r} and {name!r} would both be written to "
                f"{os.path.basename(stem)}.*; rename one of the columns or leave one out of "
                "pheno_names"
            )
        taken[key] = name
        table = Path(stem + ".tsv.gz")
        companions = [metadata_path(table), Path(stem + ".manhattan.png"), Path(stem + ".qq.png")]
        outputs = OutputSet(table, overwrite=overwrite, companions=companions)
        present = outputs.existing()
        if present and replaceable is not None and _finished_with(table, replaceable[name]):
            outputs = OutputSet(table, overwrite=True, companions=companions)
            present = []
        if present and not overwrite:
            raise InputError(
                f"{present[0]} exists (an earlier run's output); pass overwrite=True to replace "
                "it, or choose another out"
            )
        sets.append((stem, outputs))
    return sets


def _finished_with(table: Path, digest: str) -> bool:
    """Whether ``table`` is in place, complete, from the plan ``digest``."""
    if not table.exists():
        return False
    try:
        info = json.loads(metadata_path(table).read_text())
    except (OSError, ValueError):
        return False
    return (
        isinstance(info, dict)
        and info.get("plan_fingerprint") == digest
        and info.get("table_sha256") == file_sha256(table)
    )


def _fingerprint(
    genotypes: GenotypeFiles,
    pheno: PathLike,
    o: RunOptions,
    phenotypes: Sequence[PhenotypeData],
    n_variants: int,
) -> dict[str, Any]:
    """Return what the run's rows depend on: the inputs' identity, options that change rows.

    Chunk size, workers and scheduler are left out (results do not depend on them), and so are
    the output format and plots (the parts hold rows before they are formatted).
    """
    files = [genotypes.path]
    if genotypes.kind == "bed":
        files = [genotypes.path + ext for ext in (".bed", ".bim", ".fam")]
    elif genotypes.kind == "pgen":
        files = [
            path
            for path in glob.glob(glob.escape(genotypes.path) + ".p*")
            if re.search(r"\.(pgen|pvar|psam)(\.zst)?$", path)
        ]
    return {
        "version": __version__,
        "genotypes": {
            "format": genotypes.kind,
            "files": [file_identity(path) for path in sorted(files)],
            "sample_file": file_identity(genotypes.sample_file),
            "vcf_field": genotypes.vcf_field,
        },
        "pheno_file": file_identity(pheno),
        "covar_file": file_identity(o.covar),
        "extract": file_identity(o.extract),
        "condition_list": file_identity(o.condition_list),
        "phenotypes": [d.name for d in phenotypes],
        "samples": [{k: int(v) for k, v in d.counts.items()} for d in phenotypes],
        "variants": n_variants,
        "model": o.model,
        "covar_names": o.covar_names,
        "chromosomes": o.chromosomes,
        "block_size": o.block_size,
        "intercept": o.intercept,
        "drop_redundant_covariates": o.drop_redundant_covariates,
        "firth": o.firth,
        "test": o.test,
        "screen_p": o.screen_p,
        "condition": o.condition,
        "interaction": o.interaction,
        "robust": o.robust,
        "sex_col": o.sex_col,
        "build": o.build,
        "x_coding": o.x_coding,
        "x_sex": o.x_sex,
    }


def _work_folder(
    out: str,
    plan: dict[str, Any],
    o: RunOptions,
    report: Callable[[str], None] | None = None,
) -> WorkFolder:
    """Return the run's work folder, checked before any work is done (see resume)."""
    work = WorkFolder(WorkFolder.folder_for(out, o.model), plan, resume=o.resume, report=report)
    found = work.existing()
    if found is None:
        return work
    same, n_parts = found
    if o.resume and not same:
        raise InputError(
            f"cannot resume from {work.folder}: its parts come from another plan "
            f"({work.describe_mismatch()}); they are never mixed in. Rerun with the original "
            "inputs and options, or remove that folder"
        )
    if not o.resume and same:
        raise InputError(
            f"{work.folder} holds {n_parts} finished part(s) of an interrupted run of this scan; "
            "pass resume=True to finish it, or remove that folder to start again"
        )
    if not o.resume and not o.overwrite:
        raise InputError(
            f"{work.folder} holds the parts of an interrupted run with other inputs or options "
            f"({work.describe_mismatch()}); remove that folder, or pass overwrite=True to "
            "discard it"
        )
    return work


def _now() -> str:
    return _dt.datetime.now().astimezone().isoformat(timespec="seconds")


def _safe_name(name: str) -> str:
    return re.sub(r"[^A-Za-z0-9._-]+", "_", name).strip("_") or "phenotype"


def run_files(
    bfile: PathLike | None,
    pheno: PathLike,
    out: PathLike,
    *,
    bgen: PathLike | None = None,
    sample: PathLike | None = None,
    pfile: PathLike | None = None,
    vcf: PathLike | None = None,
    vcf_field: str = "DS",
    model: str = "linear",
    pheno_names: Sequence[str] | None = None,
    covar: PathLike | None = None,
    covar_names: Sequence[str] | None = None,
    chromosomes: Sequence[str] | None = None,
    extract: PathLike | None = None,
    block_size: int = 1,
    chunk_size: int | None = None,
    memory: int | str | None = None,
    workers: int = 1,
    scheduler: str | None = None,
    intercept: bool = True,
    drop_redundant_covariates: bool = False,
    plot: bool = False,
    fmt: str = "gwas-ssf",
    progress: bool | None = None,
    command: str | None = None,
    overwrite: bool = False,
    log: Callable[[str], None] | None = None,
    firth: str = "fallback",
    condition: Sequence[str] | None = None,
    condition_list: PathLike | None = None,
    interaction: str | None = None,
    robust: str | None = None,
    sex_col: str | None = None,
    build: str | None = None,
    x_coding: str = "0-2",
    x_sex: bool = True,
    resume: bool = False,
    test: str = "lrt",
    screen_p: float = DEFAULT_SCREEN_P,
) -> list[RunOutput]:
    """Scan genotype files against one or more phenotypes and write the results.

    The genotypes come from exactly one of ``bfile`` (PLINK 1 hard calls), ``bgen``, ``pfile``
    or ``vcf`` (dosages or hard calls); dosage inputs add the imputation quality column ``info``.
    Samples are matched to the phenotype table by IID whatever the format.

    For each phenotype, writes ``OUT.<phenotype>.<model>.tsv.gz`` (atomically), a metadata
    sidecar ``OUT.<phenotype>.<model>.json`` and, with ``plot=True``, the PNGs
    ``OUT.<phenotype>.<model>.manhattan.png`` and ``.qq.png``. An ``out`` ending in ``/`` names a
    folder: the files are then ``OUT/<phenotype>.<model>.tsv.gz`` and so on.

    Parameters
    ----------
    bfile
        PLINK prefix of ``.bed``/``.bim``/``.fam``, or None for another genotype input.
    pheno
        Phenotype table with an ``IID`` column.
    out
        Output prefix (folders are created); ending in ``/``, a folder to write into.
    bgen
        A ``.bgen`` file (BGEN 1.2 or 1.3); the dosage counts each variant's first allele.
    sample
        The Oxford ``.sample`` file of ``bgen`` (default: the sample IDs stored in the ``.bgen``).
    pfile
        PLINK 2 prefix of ``.pgen``/``.pvar``/``.psam``; the dosage counts the ALT allele.
    vcf
        A ``.vcf``, ``.vcf.gz`` or ``.bcf`` file; the dosage counts the ALT allele.
    vcf_field
        ``"DS"`` (dosages; records without DS use GT) or ``"GT"`` (hard calls) for ``vcf``.
    model
        ``"linear"`` or ``"logistic"`` (binary phenotypes coded 1/2 or 0/1).
    pheno_names
        Phenotype columns to scan; all by default.
    covar
        Covariate table with an ``IID`` column, or None.
    covar_names
        Covariate columns to use; all by default.
    chromosomes
        Chromosomes to keep; all by default.
    extract
        File of variant ids to keep, one per line.
    block_size
        Variants tested jointly per test (1: one test per variant).
    chunk_size
        Variants read and fitted per call of the module (None: the scan's default).
    memory
        Memory each worker gives the chunk it scans (bytes or a size such as ``"256M"``; None:
        the scan's default, see :func:`locusscan.scan`).
    workers
        Worker processes (ignored with ``scheduler``).
    scheduler
        Address of a Dask scheduler (e.g. ``"tcp://host:8786"``) whose workers run the scan; they
        must see the genotype files under the same paths.
    intercept
        Add an intercept column to the covariates.
    drop_redundant_covariates
        Drop covariates that are constant, linearly dependent or nearly so over a phenotype's
        samples (reported in the log and the metadata) instead of refusing them.
    plot
        Also write Manhattan and QQ plots.
    fmt
        Column preset of the tables (``"gwas-ssf"`` or ``"plink2"``).
    progress
        Progress bar: True, False, or None for one on a terminal only.
    command
        Command line recorded in the metadata.
    overwrite
        Replace the files of an earlier run with the same names. Without it such files are an
        error, raised before any work is done.
    log
        Called with each line of the run's report (None: silent).
    firth
        Logistic model: ``"fallback"`` (default), ``"never"`` or ``"always"``; which rows are
        answered by Firth's penalized likelihood (see :func:`locusscan.scan`).
    condition
        Ids of conditioning variants (anywhere in the genotype input, also outside
        ``chromosomes``/``extract``): their dosages join the covariates of every test, samples
        with a missing call among them are dropped (counted), and their own rows get errcode
        ``CONDITIONED``.
    condition_list
        A file of further conditioning variant ids (whitespace-separated, e.g. one per line).
    interaction
        A covariate column whose product with each variant joins the design; the rows report
        the interaction term and the joint test of the variant and the product (see
        :func:`locusscan.scan`).
    robust
        ``"hc3"``: HC3 standard errors and Wald chi-square tests for the linear model.
    sex_col
        A column of the covariate or phenotype table holding each sample's sex (1/M male, 2/F
        female, 0/NA unknown), in place of the sex the genotype input's sample file gives
        (``.fam``, ``.psam``, ``.sample``). Needed for chromosome X outside the pseudo-autosomal
        regions, where males carry one copy.
    build
        Genome build placing the pseudo-autosomal regions of chromosome X (``"hg19"`` or
        ``"hg38"``; GRCh37/b37 and GRCh38/b38 also accepted). Their variants are tested as
        autosomal ones. Needed when an X variant lies where either build puts such a region.
    x_coding
        How a male's non-PAR chromosome X call is counted: ``"0-2"`` (default, PLINK 2's: a
        hemizygous carrier counts 2) or ``"0-1"``. There a male's heterozygous hard call and
        every call of a sample of unknown sex are missing, and the effect allele frequency counts
        haplotypes (a male once).
    x_sex
        Add sex as a covariate of the non-PAR chromosome X tests (default True, as PLINK 2 does),
        unless a covariate already holds it.
    resume
        Finish an interrupted run. While the run scans, its finished rows are kept in a hidden
        work folder beside its tables (``.NAME.<model>.parts`` for ``out`` = ``DIR/NAME``), with
        a manifest of the plan (the inputs' sizes, times and first bytes' hash, every option that
        changes a row) and a checksum per part; the folder is removed once every table is in
        place. With ``resume=True`` the parts still whole are kept and only the rest is scanned:
        the tables are those an uninterrupted run writes, byte for byte (tables the interrupted
        run already wrote with the same plan are written again). Parts of another plan are
        refused, never mixed in. Without ``resume``, a work folder of an interrupted run is an
        error raised before any work.
    test
        Logistic model: ``"lrt"`` (default) or ``"score"``, the score screen (see
        :func:`locusscan.scan`'s ``logistic_test``).
    screen_p
        The score screen's threshold (default 0.05).

    Returns
    -------
    list of RunOutput
        One per phenotype, in the order scanned.

    Raises
    ------
    InputError
        For files or options that cannot be used as given.
    """
    say = log or (lambda _line: None)
    options = RunOptions(
        model=model,
        pheno_names=None if pheno_names is None else tuple(pheno_names),
        covar=covar,
        covar_names=None if covar_names is None else tuple(covar_names),
        chromosomes=None if chromosomes is None else tuple(chromosomes),
        extract=extract,
        block_size=block_size,
        chunk_size=chunk_size,
        memory=memory,
        workers=workers,
        scheduler=scheduler,
        intercept=intercept,
        drop_redundant_covariates=drop_redundant_covariates,
        plot=plot,
        fmt=fmt,
        progress=progress,
        command=command,
        firth=firth,
        overwrite=overwrite,
        condition=None if condition is None else tuple(condition),
        condition_list=condition_list,
        interaction=interaction,
        robust=robust,
        sex_col=sex_col,
        build=build,
        x_coding=x_coding,
        x_sex=x_sex,
        resume=resume,
        test=test,
        screen_p=screen_p,
    )
    options.check()

    inputs = {"bfile": bfile, "bgen": bgen, "pfile": pfile, "vcf": vcf}
    given: list[tuple[GenotypeFormat, PathLike]] = []
    for row in GENOTYPE_FORMATS.values():
        given_path = inputs[row.argument]
        if given_path is not None:
            given.append((row, given_path))
    if len(given) != 1:
        arguments = [row.argument for row in GENOTYPE_FORMATS.values()]
        raise InputError(
            f"give exactly one genotype input: {', '.join(arguments[:-1])} or {arguments[-1]}"
            + (f" (got {' and '.join(row.argument for row, _ in given)})" if given else "")
        )
    genotypes = open_genotypes(given[0][0].name, given[0][1], sample=sample, vcf_field=vcf_field)
    # A folder that cannot take the results is found now, not after hours of scanning.
    check_output_folder(out)
    client = None
    if scheduler is not None:
        client = connect(scheduler)
        say(f"running on the Dask cluster at {scheduler}")
    try:
        with record_commits():  # an interrupt can then say which tables are complete
            return _run_phenotypes(genotypes, pheno, out, client, say, options)
    finally:
        if client is not None:
            client.close()


def _run_phenotypes(
    genotypes: GenotypeFiles,
    pheno: PathLike,
    out: PathLike,
    client: Client | None,
    say: Callable[[str], None],
    options: RunOptions,
) -> list[RunOutput]:
    """Scan and write each phenotype in turn (the body of :func:`run_files`)."""
    o = options
    model = o.model

    fam = genotypes.samples
    bim = genotypes.variants
    variant_index = select_variants(bim, chromosomes=o.chromosomes, extract=o.extract)
    bim_used = bim.iloc[variant_index].reset_index(drop=True)
    phenotypes = align_phenotypes(
        fam,
        pheno,
        pheno_names=o.pheno_names,
        covar_path=o.covar,
        covar_names=o.covar_names,
        binary=model == "logistic",
    )
    skipped = genotypes.skipped_multiallelic
    say(
        f"{genotypes.path}: {len(fam)} samples, {len(bim)} variants "
        + (f"({skipped} multi-allelic ones skipped) " if skipped else "")
        + f"({len(variant_index)} selected); model {model}"
    )
    conditioning = _conditioning_variants(genotypes, o.condition, o.condition_list)
    if conditioning.size:
        say(
            "conditioning on "
            + ", ".join(genotypes.variants["variant_id"].iloc[conditioning].astype(str))
        )
    out_text = os.fspath(out)
    plan = _fingerprint(genotypes, pheno, o, phenotypes, len(variant_index))
    digests = {d.name: fingerprint_digest({**plan, "table": d.name}) for d in phenotypes}
    sets = _output_sets(
        out_text,
        [d.name for d in phenotypes],
        model,
        overwrite=o.overwrite,
        replaceable=digests if o.resume else None,
    )
    # A cluster run without a progress bar (e.g. from a batch job) reports its progress in lines.
    bar_shown = o.progress or (
        o.progress is None and bool(getattr(sys.stderr, "isatty", lambda: False)())
    )
    report = say if client is not None and not bar_shown else None
    work = _work_folder(out_text, plan, o, report)
    stale = remove_stale_temporaries(out_text)
    if stale:
        say(f"removed {len(stale)} temporary file(s) left by an interrupted earlier run")
    found = work.existing()
    work.start()
    if found is not None and o.resume:
        say(f"resuming from {work.folder}: {found[1]} finished part(s) found")
    elif found is not None:
        say(f"removed {work.folder} (parts of another plan; overwrite=True)")
    try:
        outputs = _write_tables(
            genotypes, pheno, phenotypes, variant_index, bim_used, conditioning, sets, client,
            say, o, work, digests,
        )  # fmt: skip
    except BaseException:
        work.release()
        if work.written or work.kept:
            say(
                f"{work.written + work.kept} finished part(s) kept in {work.folder}; run again "
                "with --resume (resume=True) to finish the scan"
            )
        raise
    work.discard()  # every table is in place: the parts are no longer needed
    return outputs


def _write_tables(
    genotypes: GenotypeFiles,
    pheno: PathLike,
    phenotypes: Sequence[PhenotypeData],
    variant_index: np.ndarray,
    bim_used: pd.DataFrame,
    conditioning: np.ndarray,
    sets: list[tuple[str, OutputSet]],
    client: Client | None,
    say: Callable[[str], None],
    o: RunOptions,
    work: WorkFolder,
    digests: dict[str, str],
) -> list[RunOutput]:
    """Scan the phenotypes and write each one's output set (the rest of _run_phenotypes)."""
    from .plots import genomic_inflation, plot_results

    model = o.model
    skipped = genotypes.skipped_multiallelic
    for data in phenotypes:
        c = data.counts
        dropped = c["missing_phenotype"] + c["missing_covariate"]
        absent = c["absent_from_phenotype_table"] + c["absent_from_covariate_table"]
        say(
            f"phenotype {data.name}: {c['used']} samples used, {dropped} dropped for missing "
            f"values, {absent} absent from a table"
            + (f", {c['not_in_fam']} table rows without genotypes" if c["not_in_fam"] else "")
        )
        if model == "logistic":
            cases = int(data.values.sum())
            say(f"  {cases} cases, {len(data.values) - cases} controls")
    x_setup = _x_setup(genotypes, bim_used, phenotypes, pheno, o)
    if x_setup is not None:
        say(
            f"chromosome X: {int(x_setup.haploid.sum())} variant(s) outside the pseudo-autosomal "
            f"regions, males' calls counted {o.x_coding}; sex from {x_setup.origin}: "
            f"{x_setup.males} males, {x_setup.females} females, {x_setup.unknown} unknown"
            + (", sex a covariate" if o.x_sex else "")
        )
    if len(phenotypes) > 1:
        say(f"scanning {len(phenotypes)} phenotypes in one pass over the genotypes")
    outputs: list[RunOutput] = []
    started = _now()
    for (data, raw, seconds), (stem, output_set) in zip(
        _scans_by_ploidy(
            genotypes, phenotypes, variant_index, conditioning, client, o, x_setup, work
        ),
        sets,
    ):
        c = data.counts
        condition = raw.attrs.get("condition")
        dropped = raw.attrs.get("dropped_covariates", {}).get(data.name, {})
        for column, reason in dropped.items():
            say(f"  covariate {column} dropped: {reason}")
        counts = dict(c)
        if condition:
            counts["missing_condition"] = raw.attrs["samples"][data.name]["missing_condition"]
            counts["used"] = raw.attrs["samples"][data.name]["used"]
            say(
                f"  {counts['missing_condition']} sample(s) dropped for a missing conditioning "
                f"call; {counts['used']} used"
            )
        read_notes = raw.attrs.get("read_notes", {})
        for note, sentence in genotypes.read_notes.items():
            if int(read_notes.get(note, 0)):
                say("  " + sentence.format(int(read_notes[note])))
        results = annotate(raw, bim_used)
        # All or nothing: the files are moved into place together, the table last.
        with output_set:
            table_path = write_results(results, output_set.table, fmt=o.fmt)
            plots: list[Path] = []
            if o.plot:
                plots = list(plot_results(results, stem, title=f"{data.name} ({model})"))
            finished = _now()
            lam = genomic_inflation(results["neg_log_10_p_value"].to_numpy(dtype=np.float64))
            info: dict[str, Any] = {
                "tool": "locusscan",
                "version": __version__,
                "command": o.command,
                "started": started,
                "finished": finished,
                "seconds": round(seconds, 3),
                # Phenotypes scanned together in one pass over the genotypes (rows as alone).
                "phenotypes_in_pass": len(phenotypes),
                "model": model,
                "phenotype": data.name,
                "covariates": data.covariate_names,
                "dropped_covariates": dropped,
                "intercept": o.intercept,
                "block_size": o.block_size,
                "scheduler": o.scheduler,
                "bfile": genotypes.path if genotypes.format.legacy_bfile else None,
                "genotypes": {
                    "format": genotypes.kind,
                    "path": genotypes.path,
                    "sample_file": genotypes.sample_file,
                    "vcf_field": genotypes.vcf_field,
                    # Per sample, DS when given, else the GT call: how many values were GT calls.
                    "values_from_gt": (
                        int(read_notes.get("values_from_gt", 0))
                        if "values_from_gt" in genotypes.read_notes
                        else None
                    ),
                },
                "pheno_file": os.fspath(pheno),
                "covar_file": None if o.covar is None else os.fspath(o.covar),
                "chromosomes": list(o.chromosomes) if o.chromosomes else None,
                "extract": None if o.extract is None else os.fspath(o.extract),
                "samples": counts,
                "condition": list(condition) if condition else None,
                "interaction": o.interaction,
                "robust": o.robust,
                "x_chromosome": None if x_setup is None else x_setup.record(o),
                "variants": {
                    "in_bim" if genotypes.format.legacy_bfile else "in_file": (
                        genotypes.n_file_variants
                    ),
                    "multiallelic_skipped": skipped,
                    "tested": len(variant_index),
                },
                "rows": len(results),
                "lambda_gc": None if not np.isfinite(lam) else round(float(lam), 5),
                "errcodes": summary_counts(results),
                "effect_allele": genotypes.effect_allele,
                "format": o.fmt,
                "table": table_path.name,
                # Ties this metadata to its table: a reader can check they belong together.
                "table_sha256": output_set.sha256(table_path),
                "plots": [p.name for p in plots],
                # Identifies the inputs and options (see resume): a resumed run keeps this table.
                "plan_fingerprint": digests[data.name],
            }
            if model == "logistic":
                info["firth"] = {"mode": o.firth, "rows": int(raw.attrs["firth_rows"])}
                info["test"] = o.test
                if o.test == "score":
                    info["screen_p"] = o.screen_p
                    info["score_rows"] = int((results["method"] == "score").sum())
                info["samples"]["cases"] = int(data.values.sum())
                info["samples"]["controls"] = int(len(data.values) - data.values.sum())
            meta = write_metadata(metadata_path(table_path), info)
        outputs.append(
            RunOutput(
                phenotype=data.name,
                table=table_path,
                metadata=meta,
                plots=plots,
                results=results,
                info=info,
            )
        )
        for line in _summary_lines(results, info):
            say(line)
    return outputs


@dataclass(frozen=True)
class _XSetup:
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


def _x_setup(
    genotypes: GenotypeFiles,
    variants: pd.DataFrame,
    phenotypes: Sequence[PhenotypeData],
    pheno: PathLike,
    o: RunOptions,
) -> _XSetup | None:
    """Find the haploid X variants among those selected and read the samples' sex for them."""
    haploid = haploid_x(variants, o.build)
    if not haploid.any():
        return None
    if o.block_size != 1:
        raise InputError(
            "chromosome X variants outside the pseudo-autosomal regions are tested one at a "
            "time: set block_size=1 or leave them out (chromosomes, extract)"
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
            raise InputError(
                f"sex_col {o.sex_col!r} is in neither the covariate nor the phenotype table"
            )
    else:
        found, origin = file_sex(
            genotypes.kind, genotypes.path, genotypes.sample_file, genotypes.samples
        )
        sex = np.zeros(len(iids), dtype=np.int8) if found is None else found
        if not sex.any():
            raise InputError(
                f"chromosome X variants need each sample's sex, and {origin} gives none; give "
                "sex_col (a column of the phenotype or covariate table coded 1/2 or M/F)"
            )
    used = np.unique(np.concatenate([d.sample_index for d in phenotypes]))
    return _XSetup(
        haploid=haploid,
        sex=sex,
        origin=origin,
        males=int((sex[used] == 1).sum()),
        females=int((sex[used] == 2).sum()),
        unknown=int((sex[used] == 0).sum()),
    )


def _scans_by_ploidy(
    genotypes: GenotypeFiles,
    phenotypes: Sequence[PhenotypeData],
    variant_index: np.ndarray,
    conditioning: np.ndarray,
    client: Client | None,
    o: RunOptions,
    x: _XSetup | None,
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
    x: _XSetup,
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
    x: _XSetup | None = None,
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


def _conditioning_variants(
    genotypes: GenotypeFiles, names: Sequence[str] | None, path: PathLike | None
) -> np.ndarray:
    """Positions (in ``genotypes.variants``) of the conditioning variants, in the order given."""
    wanted = list(names or [])
    if path is not None:
        try:
            text = Path(path).read_text()
        except OSError as err:
            raise InputError(f"condition_list file {os.fspath(path)}: {err.strerror}") from None
        wanted += text.split()
        if not text.split():
            raise InputError(f"condition_list file {os.fspath(path)} names no variant")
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
            raise InputError(
                f"conditioning variant {name!r} is not in {genotypes.path} (no variant has that id)"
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
    x: tuple[_XSetup, RunOptions] | None = None,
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


def _format_p(value: float, score: float) -> str:
    if np.isfinite(value) and value > 0:
        return f"{value:.3g}"
    if np.isfinite(score):
        exponent = int(np.floor(score))
        mantissa = 10 ** (exponent - score)
        return f"{mantissa * 10:.3g}e-{exponent + 1}"
    return "NA"


def _summary_lines(results: pd.DataFrame, info: dict[str, Any], n_top: int = 5) -> list[str]:
    lines = [
        f"  {info['rows']} tests, lambda_GC {info['lambda_gc']}, "
        f"errcodes {', '.join(f'{k}: {v}' for k, v in info['errcodes'].items())}, "
        + (f"{info['firth']['rows']} by Firth, " if "firth" in info else "")
        + f"{info['seconds']:.1f} s",
        f"  table {info['table']}"
        + (f"; plots {', '.join(info['plots'])}" if info["plots"] else ""),
    ]
    hits = top_hits(results, n_top)
    beta = "beta" if "beta" in results.columns else "beta_0"
    se = "standard_error" if "standard_error" in results.columns else "standard_error_0"
    if len(hits):
        lines.append(f"  top hits (variant, chr:pos, effect allele, {beta}, {se}, p):")
        for _, row in hits.iterrows():
            lines.append(
                f"    {row['variant_id']:<14} "
                f"{str(row['chromosome']) + ':' + str(row['base_pair_location']):<14} "
                f"{row['effect_allele']:<3} {row[beta]:>9.4f} {row[se]:>8.4f} "
                f"{_format_p(row['p_value'], row['neg_log_10_p_value'])}"
            )
    return lines
