"""The ``locusscan`` command line: ``run``, ``plot``, ``simulate`` and ``demo``.

Everything here is a thin shell over the Python API: :func:`run_files` does what
``locusscan run`` does, in the same words.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import os
import re
import shlex
import sys
import time
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, TextIO, Union

import numpy as np
import pandas as pd

from . import __version__
from .io import (
    BedSource,
    InputError,
    align_phenotypes,
    bed_prefix,
    read_bim,
    read_fam,
    select_variants,
)
from .output import (
    FORMATS,
    annotate,
    metadata_path,
    read_results,
    strip_table_suffix,
    summary_counts,
    top_hits,
    write_metadata,
    write_results,
)

__all__ = ["RunOutput", "main", "run_files"]

PathLike = Union[str, "os.PathLike[str]"]

EFFECT_ALLELE_NOTE = (
    "effect_allele is the .bim allele 1 (column 5), the allele counted in the dosage; "
    "beta is the change per copy of it"
)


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


def _now() -> str:
    return _dt.datetime.now().astimezone().isoformat(timespec="seconds")


def _safe_name(name: str) -> str:
    return re.sub(r"[^A-Za-z0-9._-]+", "_", name).strip("_") or "phenotype"


def run_files(
    bfile: PathLike,
    pheno: PathLike,
    out: PathLike,
    *,
    model: str = "linear",
    pheno_names: Sequence[str] | None = None,
    covar: PathLike | None = None,
    covar_names: Sequence[str] | None = None,
    chromosomes: Sequence[str] | None = None,
    extract: PathLike | None = None,
    block_size: int = 1,
    chunk_size: int | None = None,
    workers: int = 1,
    scheduler: str | None = None,
    intercept: bool = True,
    plot: bool = False,
    fmt: str = "gwas-ssf",
    progress: bool | None = None,
    command: str | None = None,
    log: Callable[[str], None] | None = None,
) -> list[RunOutput]:
    """Scan PLINK genotypes against one or more phenotypes and write the results.

    For each phenotype, writes ``OUT.<phenotype>.<model>.tsv.gz`` (atomically), a metadata
    sidecar ``OUT.<phenotype>.<model>.json`` and, with ``plot=True``, the PNGs
    ``OUT.<phenotype>.<model>.manhattan.png`` and ``.qq.png``.

    Parameters
    ----------
    bfile
        PLINK prefix of ``.bed``/``.bim``/``.fam``.
    pheno
        Phenotype table with an ``IID`` column.
    out
        Output prefix (folders are created).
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
    workers
        Worker processes (ignored with ``scheduler``).
    scheduler
        Address of a Dask scheduler (e.g. ``"tcp://host:8786"``) whose workers run the scan; they
        must see the PLINK files under the same paths.
    intercept
        Add an intercept column to the covariates.
    plot
        Also write Manhattan and QQ plots.
    fmt
        Column preset of the tables (``"gwas-ssf"`` or ``"plink2"``).
    progress
        Progress bar: True, False, or None for one on a terminal only.
    command
        Command line recorded in the metadata.
    log
        Called with each line of the run's report (None: silent).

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
    if model not in ("linear", "logistic"):
        raise InputError(f"unknown model {model!r}; choose linear or logistic")
    if fmt not in FORMATS:
        raise InputError(f"unknown format {fmt!r}; choose one of {', '.join(FORMATS)}")
    if block_size < 1:
        raise InputError("--block-size must be at least 1")
    if workers < 1:
        raise InputError("--workers must be at least 1")
    if chunk_size is not None and chunk_size < 1:
        raise InputError("--chunk-size must be at least 1")

    prefix = bed_prefix(bfile)
    client = None
    if scheduler is not None:
        from ._distributed import connect

        client = connect(scheduler)
        say(f"running on the Dask cluster at {scheduler}")
    try:
        return _run_phenotypes(
            prefix,
            pheno,
            out,
            client,
            say,
            model=model,
            pheno_names=pheno_names,
            covar=covar,
            covar_names=covar_names,
            chromosomes=chromosomes,
            extract=extract,
            block_size=block_size,
            chunk_size=chunk_size,
            workers=workers,
            intercept=intercept,
            plot=plot,
            fmt=fmt,
            progress=progress,
            command=command,
            scheduler=scheduler,
        )
    finally:
        if client is not None:
            client.close()


def _run_phenotypes(
    prefix: str,
    pheno: PathLike,
    out: PathLike,
    client: Any,
    say: Callable[[str], None],
    *,
    model: str,
    pheno_names: Sequence[str] | None,
    covar: PathLike | None,
    covar_names: Sequence[str] | None,
    chromosomes: Sequence[str] | None,
    extract: PathLike | None,
    block_size: int,
    chunk_size: int | None,
    workers: int,
    intercept: bool,
    plot: bool,
    fmt: str,
    progress: bool | None,
    command: str | None,
    scheduler: str | None,
) -> list[RunOutput]:
    from .plots import genomic_inflation, plot_results
    from .scan import scan

    fam = read_fam(prefix)
    bim = read_bim(prefix)
    variant_index = select_variants(bim, chromosomes=chromosomes, extract=extract)
    bim_used = bim.iloc[variant_index].reset_index(drop=True)
    phenotypes = align_phenotypes(
        fam,
        pheno,
        pheno_names=pheno_names,
        covar_path=covar,
        covar_names=covar_names,
        binary=model == "logistic",
    )
    say(
        f"{prefix}: {len(fam)} samples, {len(bim)} variants "
        f"({len(variant_index)} selected); model {model}"
    )
    out_text = os.fspath(out)
    outputs: list[RunOutput] = []
    for data in phenotypes:
        started, t0 = _now(), time.monotonic()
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
        source = BedSource(
            prefix,
            sample_index=data.sample_index,
            variant_index=variant_index,
            variant_ids=bim["variant_id"].to_numpy(),
        )
        options: dict[str, Any] = {
            "model": model,
            "block_size": block_size,
            "intercept": intercept,
            "workers": workers,
            "progress": progress,
        }
        if chunk_size is not None:
            options["chunk_size"] = chunk_size
        if data.covariate_names:
            options["covariate_names"] = data.covariate_names
        if client is not None:
            options["client"] = client
        raw = scan(source, data.values, data.covariates, **options)
        results = annotate(raw, bim_used)
        stem = f"{out_text}.{_safe_name(data.name)}.{model}"
        table_path = write_results(results, stem + ".tsv.gz", fmt=fmt)
        plots: list[Path] = []
        if plot:
            plots = list(plot_results(results, stem, title=f"{data.name} ({model})"))
        finished = _now()
        lam = genomic_inflation(results["neg_log_10_p_value"].to_numpy(dtype=np.float64))
        info: dict[str, Any] = {
            "tool": "locusscan",
            "version": __version__,
            "command": command,
            "started": started,
            "finished": finished,
            "seconds": round(time.monotonic() - t0, 3),
            "model": model,
            "phenotype": data.name,
            "covariates": data.covariate_names,
            "intercept": intercept,
            "block_size": block_size,
            "scheduler": scheduler,
            "bfile": prefix,
            "pheno_file": os.fspath(pheno),
            "covar_file": None if covar is None else os.fspath(covar),
            "chromosomes": list(chromosomes) if chromosomes else None,
            "extract": None if extract is None else os.fspath(extract),
            "samples": dict(c),
            "variants": {"in_bim": len(bim), "tested": len(variant_index)},
            "rows": len(results),
            "lambda_gc": None if not np.isfinite(lam) else round(float(lam), 5),
            "errcodes": summary_counts(results),
            "effect_allele": EFFECT_ALLELE_NOTE,
            "format": fmt,
            "table": table_path.name,
            "plots": [p.name for p in plots],
        }
        if model == "logistic":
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
        f"{info['seconds']:.1f} s",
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


# ----------------------------------------------------------------------------- command handlers


def _printer(stream: TextIO) -> Callable[[str], None]:
    def say(line: str) -> None:
        print(line, file=stream, flush=True)

    return say


def _cmd_run(args: argparse.Namespace) -> int:
    run_files(
        args.bfile,
        args.pheno,
        args.out,
        model=args.model,
        pheno_names=args.pheno_name,
        covar=args.covar,
        covar_names=args.covar_name,
        chromosomes=args.chr,
        extract=args.extract,
        block_size=args.block_size,
        chunk_size=args.chunk_size,
        workers=args.workers,
        scheduler=args.scheduler,
        intercept=not args.no_intercept,
        plot=args.plot,
        fmt=args.format,
        progress=False if args.quiet else None,
        command=args.command_line,
        log=None if args.quiet else _printer(sys.stdout),
    )
    return 0


def _cmd_plot(args: argparse.Namespace) -> int:
    from .plots import plot_results

    results = read_results(args.results)
    prefix = args.out or strip_table_suffix(args.results)
    title = args.title if args.title is not None else Path(strip_table_suffix(args.results)).name
    paths = plot_results(results, prefix, title=title)
    for path in paths:
        print(path)
    return 0


def _cmd_simulate(args: argparse.Namespace) -> int:
    from .simulate import simulate_dataset

    data = simulate_dataset(
        args.out,
        n_samples=args.samples,
        n_variants=args.variants,
        n_chromosomes=args.chromosomes,
        n_causal=args.causal,
        missing_rate=args.missing_rate,
        effect_scale=args.effect_scale,
        seed=args.seed,
        prefix=args.prefix,
    )
    print(
        f"genotypes   {data.bfile}.bed/.bim/.fam "
        f"({data.n_samples} samples, {data.n_variants} variants)"
    )
    print(f"phenotypes  {data.pheno} (quant: quantitative; disease: 1 = control, 2 = case)")
    print(f"covariates  {data.covar} (age, sex, pc1, pc2)")
    print(f"truth       {data.causal} (planted causal variants)")
    return 0


def _cmd_demo(args: argparse.Namespace) -> int:
    from .simulate import simulate_dataset

    t0 = time.monotonic()
    out = Path(args.out)
    say = _printer(sys.stdout)
    say(f"simulating {args.samples} samples x {args.variants} variants into {out}/data ...")
    data = simulate_dataset(
        out / "data",
        n_samples=args.samples,
        n_variants=args.variants,
        effect_scale=1.15,
        seed=args.seed,
    )
    causal = pd.read_csv(data.causal, sep="\t", dtype={"variant_id": str, "chromosome": str})
    written: list[RunOutput] = []
    for pheno_name, model in (("quant", "linear"), ("disease", "logistic")):
        say("")
        say(
            f"$ locusscan run --bfile {data.bfile} --pheno {data.pheno} --pheno-name {pheno_name} "
            f"--covar {data.covar} --model {model} --out {out / 'results' / 'demo'} --plot"
        )
        written += run_files(
            data.bfile,
            data.pheno,
            out / "results" / "demo",
            model=model,
            pheno_names=[pheno_name],
            covar=data.covar,
            workers=args.workers,
            plot=True,
            command=args.command_line,
            log=say,
        )
    say("")
    say("planted causal variants (chr:pos) and how each scan ranks them:")
    for _, row in causal.iterrows():
        ranks = []
        for result in written:
            score = result.results["neg_log_10_p_value"].fillna(-1.0).to_numpy()
            hit = result.results["variant_id"].to_numpy() == row["variant_id"]
            rank = int((score > score[hit].max()).sum()) + 1 if hit.any() else None
            ranks.append(f"{result.phenotype} rank {rank}")
        where = f"{row['chromosome']}:{row['base_pair_location']}"
        say(f"  {row['variant_id']:<10} {where:<14} " + ", ".join(ranks))
    say("")
    say("written:")
    for result in written:
        say(f"  {result.table}")
        say(f"  {result.metadata}")
        for path in result.plots:
            say(f"  {path}")
    say(f"demo finished in {time.monotonic() - t0:.1f} s")
    return 0


# ----------------------------------------------------------------------------- parser


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> Any:  # one line, exit status 2
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be at least 1")
    return value


def build_parser() -> argparse.ArgumentParser:
    """Build the ``locusscan`` argument parser.

    Returns
    -------
    argparse.ArgumentParser
        The parser with its four sub-commands.
    """
    parser = _Parser(
        prog="locusscan",
        description=(
            "Genome-wide association scans of PLINK genotypes: one linear or logistic regression "
            "per variant (or block of variants), with covariates, exact p-values far into the "
            "tail, summary-statistics tables and Manhattan/QQ plots."
        ),
        epilog="Start with `locusscan demo`, then `locusscan run --help`.",
    )
    parser.add_argument("--version", action="version", version=f"locusscan {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    run = sub.add_parser(
        "run",
        help="association scan of PLINK files against phenotypes",
        description=(
            "Test every variant of a PLINK 1 binary file set for association with each selected "
            "phenotype, adjusting for covariates. Dosage is the count of the .bim allele 1 "
            "(column 5), which is the effect_allele of the output; beta is per copy of it. "
            "Samples are matched to the .fam by IID; those missing the phenotype or a covariate "
            "are dropped and counted. Missing genotype calls drop the sample from that variant's "
            "test only (see column n). Writes OUT.<phenotype>.<model>.tsv.gz and a .json "
            "metadata file beside it."
        ),
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    req = run.add_argument_group("required")
    req.add_argument("--bfile", required=True, metavar="PREFIX", help="PLINK .bed/.bim/.fam prefix")
    req.add_argument(
        "--pheno",
        required=True,
        metavar="FILE",
        help="phenotype table with a header and an IID column (FID optional); tab/space "
        "separated, or comma separated for .csv; -9, NA and empty are missing",
    )
    req.add_argument(
        "--model",
        required=True,
        choices=("linear", "logistic"),
        help="linear for quantitative traits; logistic for case/control traits coded "
        "1/2 (control/case) or 0/1",
    )
    req.add_argument("--out", required=True, metavar="PREFIX", help="output path prefix")
    run.add_argument(
        "--pheno-name",
        nargs="+",
        metavar="NAME",
        help="phenotype column(s) to scan, one table each (default: all columns)",
    )
    run.add_argument("--covar", metavar="FILE", help="covariate table (same format as --pheno)")
    run.add_argument(
        "--covar-name", nargs="+", metavar="NAME", help="covariate columns (default: all)"
    )
    run.add_argument(
        "--chr", nargs="+", metavar="CHR", help="only these chromosomes (e.g. 1 2 X or 1,2)"
    )
    run.add_argument("--extract", metavar="FILE", help="only the variant ids in FILE, one per line")
    run.add_argument(
        "--block-size",
        type=_positive,
        default=1,
        metavar="K",
        help="test K consecutive variants jointly (1: one test per variant)",
    )
    run.add_argument(
        "--chunk-size",
        type=_positive,
        metavar="N",
        help="variants read and fitted at a time; bounds memory (default: automatic)",
    )
    run.add_argument("--workers", type=_positive, default=1, metavar="N", help="worker processes")
    run.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on a Dask cluster, e.g. tcp://host:8786 (needs dask[distributed]; the workers "
        "must see the PLINK files under the same paths)",
    )
    run.add_argument(
        "--no-intercept", action="store_true", help="do not add an intercept to the covariates"
    )
    run.add_argument("--plot", action="store_true", help="also write Manhattan and QQ plots (PNG)")
    run.add_argument(
        "--format",
        choices=tuple(FORMATS),
        default="gwas-ssf",
        help="column names: gwas-ssf (chromosome, base_pair_location, ...) or plink2 "
        "(#CHROM POS ID REF ALT A1 ... BETA SE STAT P ERRCODE)",
    )
    run.add_argument("--quiet", action="store_true", help="no progress bar or report")
    run.set_defaults(func=_cmd_run)

    plot = sub.add_parser(
        "plot",
        help="Manhattan and QQ plots of a results table",
        description="Draw PREFIX.manhattan.png and PREFIX.qq.png from a locusscan results table "
        "(gwas-ssf or plink2 columns). The genome-wide line is at p = 5e-8; the QQ plot's title "
        "gives the genomic inflation factor lambda_GC.",
    )
    plot.add_argument("results", metavar="RESULTS", help="results table (.tsv or .tsv.gz)")
    plot.add_argument(
        "--out", metavar="PREFIX", help="output prefix (default: RESULTS without .tsv.gz)"
    )
    plot.add_argument("--title", help="plot title (default: the table's name)")
    plot.set_defaults(func=_cmd_plot)

    sim = sub.add_parser(
        "simulate",
        help="write a realistic example data set",
        description="Simulate PLINK files (several chromosomes, linkage disequilibrium, "
        "U-shaped allele frequencies, ~1%% missing calls), a quantitative phenotype 'quant' and a "
        "case/control phenotype 'disease' (1/2 coded) with a few planted causal variants, and "
        "covariates (age, sex, pc1, pc2). The truth goes to causal.tsv.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    sim.add_argument("--out", required=True, metavar="DIR", help="folder to write into")
    sim.add_argument("--samples", type=_positive, default=1000, metavar="N")
    sim.add_argument("--variants", type=_positive, default=2000, metavar="M")
    sim.add_argument("--chromosomes", type=_positive, default=22, metavar="C")
    sim.add_argument("--causal", type=int, default=5, metavar="K", help="planted causal variants")
    sim.add_argument("--missing-rate", type=float, default=0.01, metavar="R")
    sim.add_argument(
        "--effect-scale",
        type=float,
        default=1.0,
        metavar="S",
        help="multiplier of the planted effects (1: each explains ~3%% of the trait variance)",
    )
    sim.add_argument("--seed", type=int, default=1)
    sim.add_argument("--prefix", default="sim", help="file name of the PLINK files")
    sim.set_defaults(func=_cmd_simulate)

    demo = sub.add_parser(
        "demo",
        help="simulate a data set, scan it with both models and plot",
        description="Simulate 2,500 samples x 20,000 variants, run a linear scan of 'quant' and "
        "a logistic scan of 'disease' with covariates, write tables and plots, and show where "
        "the planted causal variants rank.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    demo.add_argument("--out", default="locusscan-demo", metavar="DIR", help="output folder")
    demo.add_argument("--samples", type=_positive, default=2500, metavar="N")
    demo.add_argument("--variants", type=_positive, default=20000, metavar="M")
    demo.add_argument("--workers", type=_positive, default=min(2, os.cpu_count() or 1), metavar="N")
    demo.add_argument("--seed", type=int, default=1)
    demo.set_defaults(func=_cmd_demo)
    return parser


def _one_line(err: BaseException) -> str:
    text = str(err).strip()
    if isinstance(err, OSError) and err.filename is not None and err.strerror:
        text = f"{err.filename}: {err.strerror}"
    if isinstance(err, KeyError):
        text = f"missing column {text}"
    return " ".join(text.split()) or type(err).__name__


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``locusscan`` command line.

    Parameters
    ----------
    argv
        Arguments after the program name (default: ``sys.argv[1:]``).

    Returns
    -------
    int
        Exit status: 0 on success, 1 for an input or run error, 2 for a usage error,
        130 when interrupted.
    """
    args_list = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    try:
        args = parser.parse_args(args_list)
    except SystemExit as stop:
        return int(stop.code or 0)
    args.command_line = shlex.join(["locusscan", *args_list])

    def show(message, category, filename, lineno, file=None, line=None) -> None:
        print(f"locusscan: warning: {' '.join(str(message).split())}", file=sys.stderr)

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("default")
            warnings.showwarning = show
            return int(args.func(args))
    except KeyboardInterrupt:
        print("locusscan: interrupted; unfinished tables were not written", file=sys.stderr)
        return 130
    except (InputError, ValueError, TypeError, KeyError, OSError, ImportError) as err:
        print(f"locusscan: error: {_one_line(err)}", file=sys.stderr)
        return 1
