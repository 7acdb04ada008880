"""The file pipeline: PLINK files and phenotype tables in, result tables and plots out.

:func:`run_files` is the engine of ``locusscan run``: it reads the inputs (:mod:`locusscan.io`),
scans each phenotype (:func:`locusscan.scan`), writes its table and metadata
(:mod:`locusscan.output`) and, on request, its plots (:mod:`locusscan.plots`). Everything the
command line does can be done from here in the same words; errors name the Python arguments.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import glob
import json
import os
import re
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable

import numpy as np
import pandas as pd

from ._atomic import OutputSet, check_output_folder, record_commits, remove_stale_temporaries
from ._distributed import connect
from ._errors import ArgumentError, named
from ._options import RunOptions
from ._parts import WorkFolder, file_identity, file_sha256, fingerprint_digest
from ._runscans import conditioning_variants, scans_by_ploidy, set_up_x
from ._typing import PathLike
from ._version import __version__
from .genotypes import EFFECT_ALLELE_NOTES, GenotypeFiles, GenotypeFormat, open_genotypes
from .genotypes import FORMATS as GENOTYPE_FORMATS
from .io import PhenotypeData, align_phenotypes, select_variants
from .output import (
    annotate,
    metadata_path,
    summary_counts,
    top_hits,
    write_metadata,
    write_results,
)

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
            raise ArgumentError(
                "phenotypes {first!r} and {second!r} would both be written to "
                "{stem}.*; rename one of the columns or leave one out of {pheno_names}",
                first=taken[key],
                second=name,
                stem=os.path.basename(stem),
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
            raise ArgumentError(
                "{present} exists (an earlier run's output); pass {overwrite:True} to replace "
                "it, or choose another {out}",
                present=os.fspath(present[0]),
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


def _said_mismatch(work: WorkFolder) -> str:
    """Say how a work folder's plan differs, as an error template: run options as arguments."""
    text = work.describe_mismatch()
    prefix = "differs in: "
    if not text.startswith(prefix):
        return text.replace("{", "{{").replace("}", "}}")
    options = {f.name for f in dataclasses.fields(RunOptions)}
    keys = text[len(prefix) :].split(", ")
    return prefix + ", ".join(
        named(k) if k in options else k.replace("{", "{{").replace("}", "}}") for k in keys
    )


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
        raise ArgumentError(
            "cannot resume from {folder}: its parts come from another plan ("
            + _said_mismatch(work)
            + "); they are never mixed in. Rerun with the original inputs and options, or "
            "remove that folder",
            folder=os.fspath(work.folder),
        )
    if not o.resume and same:
        raise ArgumentError(
            "{folder} holds {n} finished part(s) of an interrupted run of this scan; "
            "pass {resume:True} to finish it, or remove that folder to start again",
            folder=os.fspath(work.folder),
            n=n_parts,
        )
    if not o.resume and not o.overwrite:
        raise ArgumentError(
            "{folder} holds the parts of an interrupted run with other inputs or options "
            "(" + _said_mismatch(work) + "); remove that folder, or pass {overwrite:True} to "
            "discard it",
            folder=os.fspath(work.folder),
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
    log: Callable[[str], None] | None = None,
    **options: Any,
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
    log
        Called with each line of the run's report (None: silent).
    **options
        The options of the run, by name: ``model`` (``"linear"``, the default, or
        ``"logistic"``), ``pheno_names``, ``covar``, ``covar_names``, ``chromosomes``,
        ``extract``, ``block_size``, ``chunk_size``, ``memory``, ``workers``, ``scheduler``,
        ``intercept``, ``drop_redundant_covariates``, ``firth``, ``test``, ``screen_p``,
        ``condition``, ``condition_list``,
        ``interaction``, ``robust``, ``sex_col``, ``build``, ``x_coding``, ``x_sex``, ``plot``,
        ``fmt``, ``overwrite``, ``resume``, ``progress``, ``command``; each is described, with
        its default, under :class:`RunOptions`.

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
    run = RunOptions.from_keywords(options, "run_files")
    run.check()

    inputs = {"bfile": bfile, "bgen": bgen, "pfile": pfile, "vcf": vcf}
    given: list[tuple[GenotypeFormat, PathLike]] = []
    for row in GENOTYPE_FORMATS.values():
        given_path = inputs[row.argument]
        if given_path is not None:
            given.append((row, given_path))
    if len(given) != 1:
        arguments = [named(row.argument) for row in GENOTYPE_FORMATS.values()]
        raise ArgumentError(
            f"give exactly one genotype input: {', '.join(arguments[:-1])} or {arguments[-1]}"
            + (f" (got {' and '.join(named(row.argument) for row, _ in given)})" if given else "")
        )
    genotypes = open_genotypes(given[0][0].name, given[0][1], sample=sample, vcf_field=vcf_field)
    # A folder that cannot take the results is found now, not after hours of scanning.
    check_output_folder(out)
    client = None
    if run.scheduler is not None:
        client = connect(run.scheduler)
        say(f"running on the Dask cluster at {run.scheduler}")
    try:
        with record_commits():  # an interrupt can then say which tables are complete
            return _run_phenotypes(genotypes, pheno, out, client, say, run)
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
    conditioning = conditioning_variants(genotypes, o.condition, o.condition_list)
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
    x_setup = set_up_x(genotypes, bim_used, phenotypes, pheno, o)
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
    # Samples whose genotypes are read: every phenotype's, in one pass.
    samples_read = (
        int(phenotypes[0].sample_index.size)  # increasing positions, each once
        if len(phenotypes) == 1
        else int(np.unique(np.concatenate([d.sample_index for d in phenotypes])).size)
    )
    for (data, raw, seconds), (stem, output_set) in zip(
        scans_by_ploidy(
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
                    # Per sample, DS when given, else the GT call: how many values were GT calls,
                    # counted over the samples read (one pass reads the union of the
                    # phenotypes' samples: the same count in each phenotype's metadata).
                    "values_from_gt": (
                        int(read_notes.get("values_from_gt", 0))
                        if "values_from_gt" in genotypes.read_notes
                        else None
                    ),
                    "values_from_gt_samples": (
                        samples_read if "values_from_gt" in genotypes.read_notes else None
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
