"""The ``locusscan`` command line: ``run``, ``plot``, ``simulate`` and ``demo``.

A thin shell: each command maps its flags to the arguments of a Python function
(:func:`locusscan.pipeline.run_files` for ``run``) and prints the result; errors are shown as one
line, with the Python argument names translated back into the flags.
"""

from __future__ import annotations

import argparse
import os
import re
import shlex
import signal
import sys
import threading
import time
import traceback
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any, Callable, TextIO

import pandas as pd

from ._firth import FIRTH_MODES
from ._memory import keep_freed_memory
from ._plan import DEFAULT_SCREEN_P, LOGISTIC_TESTS, ROBUST_MODES, SCREEN_MIN_CARRIERS
from ._version import __version__
from ._xchrom import X_CODINGS
from .genotypes import FORMATS as GENOTYPE_FORMATS
from .io import InputError
from .output import FORMATS, read_results, strip_table_suffix
from .pipeline import RunOutput, run_files
from .scanning import ScanWarning

__all__ = ["build_parser", "main"]


# ----------------------------------------------------------------------------- command handlers


def _printer(stream: TextIO) -> Callable[[str], None]:
    def say(line: str) -> None:
        print(line, file=stream, flush=True)

    return say


def _cmd_run(args: argparse.Namespace) -> int:
    # Freed chunk-sized memory stays in this process (and its workers) for the next chunk.
    keep_freed_memory()
    run_files(
        args.bfile,
        args.pheno,
        args.out,
        bgen=args.bgen,
        sample=args.sample,
        pfile=args.pfile,
        vcf=args.vcf,
        vcf_field=args.vcf_field,
        model=args.model,
        pheno_names=args.pheno_name,
        covar=args.covar,
        covar_names=args.covar_name,
        chromosomes=args.chr,
        extract=args.extract,
        block_size=args.block_size,
        chunk_size=args.chunk_size,
        memory=args.memory,
        workers=args.workers,
        scheduler=args.scheduler,
        intercept=not args.no_intercept,
        drop_redundant_covariates=args.drop_redundant_covariates,
        plot=args.plot,
        fmt=args.format,
        progress=False if args.quiet else None,
        command=args.command_line,
        overwrite=args.overwrite,
        log=None if args.quiet else _printer(sys.stdout),
        firth=args.firth,
        test=args.test,
        screen_p=args.screen_p,
        condition=args.condition,
        condition_list=args.condition_list,
        interaction=args.interaction,
        robust=args.robust,
        sex_col=args.sex_col,
        build=args.build,
        x_coding=args.x_coding,
        x_sex=not args.no_x_sex,
        resume=args.resume,
    )
    return 0


def _cmd_plot(args: argparse.Namespace) -> int:
    from .plots import plot_results

    prefix = args.out or strip_table_suffix(args.results)
    if not args.overwrite:
        for suffix in (".manhattan.png", ".qq.png"):
            if os.path.lexists(prefix + suffix):
                raise InputError(
                    f"{prefix + suffix} exists; pass --overwrite to replace it, or choose "
                    "another --out"
                )
    results = read_results(args.results)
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
        fmt=args.format,
        dosages=args.dosages,
    )
    target = data.bfile if data.genotypes is None else data.genotypes
    files = GENOTYPE_FORMATS[data.format].describe(target, data.bfile, data.dosages)
    kind = "dosages" if data.dosages else "calls"
    print(f"genotypes   {files}")
    print(f"            {data.n_samples} samples, {data.n_variants} variants, {kind}")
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
            overwrite=True,  # the demo's folder is its own: a second demo replaces the first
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


class _Formatter(argparse.HelpFormatter):
    """Show a default where there is one to show: not on required options, flags or None."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        text = action.help or ""
        if (
            "default" in text
            or action.required
            or action.default in (None, False, argparse.SUPPRESS)
        ):
            return text
        return f"{text} (default: %(default)s)".strip()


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
        help="association scan of genotype files (.bed, BGEN, PGEN, VCF/BCF) against phenotypes",
        description=(
            "Test every variant of one genotype input (--bfile, --bgen, --pfile or --vcf) for "
            "association with each selected phenotype, adjusting for covariates. The dosage "
            "counts the effect_allele of the output (.bim allele 1, the first BGEN allele, the "
            "PGEN or VCF ALT; the .json metadata says which); beta is per copy of it. Dosage "
            "inputs add the imputation quality info (MACH R2); multi-allelic variants are "
            "skipped and counted. Samples are matched to the genotype file by IID; those missing "
            "the phenotype or a covariate are dropped and counted. Missing genotypes drop the "
            "sample from that variant's test only (see column n). Writes "
            "OUT.<phenotype>.<model>.tsv.gz and a .json metadata file beside it (and, with "
            "--plot, the plots), all moved into place together "
            "when the phenotype is done. Files of an earlier run with the same names are never "
            "replaced unless --overwrite is given: the run stops before scanning."
        ),
        formatter_class=_Formatter,
    )
    req = run.add_argument_group("required")
    source = req.add_mutually_exclusive_group(required=True)
    for genotype_format in GENOTYPE_FORMATS.values():
        source.add_argument(
            "--" + genotype_format.argument,
            metavar=genotype_format.metavar,
            help=genotype_format.help,
        )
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
    req.add_argument(
        "--out",
        required=True,
        metavar="PREFIX",
        help="output path prefix; ending in /, a folder (files named <phenotype>.<model>...)",
    )
    run.add_argument(
        "--pheno-name",
        nargs="+",
        metavar="NAME",
        help="phenotype column(s) to scan, one table each (default: all columns)",
    )
    run.add_argument(
        "--sample",
        metavar="FILE",
        help="the .sample file of --bgen (default: the sample IDs stored in the BGEN)",
    )
    run.add_argument(
        "--vcf-field",
        choices=("DS", "GT"),
        default="DS",
        help="what --vcf reads: DS dosages (records without DS use GT) or GT hard calls",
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
        help="variants read and fitted at a time (default: as many as fit --memory)",
    )
    run.add_argument(
        "--memory",
        metavar="SIZE",
        help="memory each worker gives the chunk it scans, beyond the libraries, e.g. 256M or "
        "1G (default: 32M); a larger chunk is scanned in pieces",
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
    run.add_argument(
        "--drop-redundant-covariates",
        action="store_true",
        help="drop covariates that are constant, linearly dependent, correlated beyond |r| = "
        "0.999 or with a variance inflation factor above 50 (reported) instead of stopping",
    )
    run.add_argument(
        "--firth",
        choices=FIRTH_MODES,
        default="fallback",
        help="logistic: answer rows by Firth's penalized likelihood (Firth 1993; penalized "
        "likelihood-ratio test of Heinze & Schemper 2002): fallback = the rows the ordinary fit "
        "cannot answer (separation, a fit that runs away), always = every row, never = none; "
        "column method says which fit answered",
    )
    run.add_argument(
        "--test",
        choices=LOGISTIC_TESTS,
        default="lrt",
        help="logistic: lrt = the likelihood-ratio test of every variant; score = a score test of "
        "every variant first, the likelihood-ratio test (or Firth) only for variants with a score "
        f"p below --screen-p or fewer than {SCREEN_MIN_CARRIERS} minor-allele carriers among the "
        "cases or the controls (other rows: method score, no beta)",
    )
    run.add_argument(
        "--screen-p",
        type=float,
        default=DEFAULT_SCREEN_P,
        metavar="P",
        help="threshold of the score screen (default %(default)s)",
    )
    run.add_argument(
        "--condition",
        nargs="+",
        metavar="VARIANT",
        help="conditional analysis: these variants' dosages join the covariates of every test "
        "(samples with a missing call among them are dropped); their own rows get errcode "
        "CONDITIONED",
    )
    run.add_argument(
        "--condition-list",
        metavar="FILE",
        help="file of conditioning variant ids (whitespace-separated), as --condition",
    )
    run.add_argument(
        "--interaction",
        metavar="COVAR",
        help="add the product of each variant with covariate COVAR to its test: report "
        "beta_interaction and its own test, and as p_value the joint test of the variant and "
        "the product (2 df)",
    )
    run.add_argument(
        "--robust",
        choices=ROBUST_MODES,
        help="linear: HC3 standard errors, Wald chi-square tests (default: ordinary errors, F)",
    )
    run.add_argument(
        "--sex-col",
        metavar="NAME",
        help="column of --covar or --pheno holding the sex (1/M male, 2/F female, 0/NA unknown) "
        "for chromosome X (default: the sex in the .fam, .psam or .sample file)",
    )
    run.add_argument(
        "--build",
        metavar="BUILD",
        help="genome build placing chromosome X's pseudo-autosomal regions, tested like "
        "autosomes: hg19 (GRCh37) or hg38 (GRCh38)",
    )
    run.add_argument(
        "--x-coding",
        choices=X_CODINGS,
        default="0-2",
        help="how a male's chromosome X call outside the pseudo-autosomal regions counts: 0-2 "
        "(a hemizygous carrier counts 2, as PLINK 2) or 0-1 (default: %(default)s)",
    )
    run.add_argument(
        "--no-x-sex",
        action="store_true",
        help="leave sex out of the covariates of chromosome X tests (default: added there)",
    )
    run.add_argument("--plot", action="store_true", help="also write Manhattan and QQ plots (PNG)")
    run.add_argument(
        "--format",
        choices=tuple(FORMATS),
        default="gwas-ssf",
        help="column names: gwas-ssf (chromosome, base_pair_location, ...) or plink2 "
        "(#CHROM POS ID REF ALT A1 ... BETA SE STAT P ERRCODE)",
    )
    run.add_argument(
        "--overwrite",
        action="store_true",
        help="replace the output files of an earlier run with the same names (without it, "
        "existing outputs stop the run before the scan starts)",
    )
    run.add_argument(
        "--resume",
        action="store_true",
        help="finish an interrupted run: keep the parts it finished (checked against their "
        "checksums and the inputs and options) and scan the rest; the tables are those of an "
        "uninterrupted run",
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
    plot.add_argument("--overwrite", action="store_true", help="replace plots that already exist")
    plot.set_defaults(func=_cmd_plot)

    sim = sub.add_parser(
        "simulate",
        help="write a realistic example data set",
        description="Simulate PLINK files (several chromosomes, linkage disequilibrium, "
        "U-shaped allele frequencies, ~1% missing calls), a quantitative phenotype 'quant' and a "
        "case/control phenotype 'disease' (1/2 coded) with a few planted causal variants, and "
        "covariates (age, sex, pc1, pc2). The truth goes to causal.tsv.",
        formatter_class=_Formatter,
    )
    sim.add_argument("--out", required=True, metavar="DIR", help="folder to write into")
    sim.add_argument("--samples", type=_positive, default=1000, metavar="N", help="samples")
    sim.add_argument("--variants", type=_positive, default=2000, metavar="M", help="variants")
    sim.add_argument(
        "--chromosomes", type=_positive, default=22, metavar="C", help="chromosomes (1 to C)"
    )
    sim.add_argument("--causal", type=int, default=5, metavar="K", help="planted causal variants")
    sim.add_argument(
        "--missing-rate", type=float, default=0.01, metavar="R", help="share of missing calls"
    )
    sim.add_argument(
        "--effect-scale",
        type=float,
        default=1.0,
        metavar="S",
        help="multiplier of the planted effects (1: each explains ~3%% of the trait variance)",
    )
    sim.add_argument("--seed", type=int, default=1, help="random seed (same seed, same files)")
    sim.add_argument("--prefix", default="sim", help="file name stem of the genotype files")
    sim.add_argument(
        "--format",
        choices=tuple(GENOTYPE_FORMATS),
        default="bed",
        help="genotype file format: PLINK 1 .bed, BGEN 1.2 (with a .sample file), PLINK 2 "
        ".pgen or bgzipped .vcf.gz",
    )
    sim.add_argument(
        "--dosages",
        action="store_true",
        help="write imputation-like dosages instead of hard calls (bgen, pgen, vcf)",
    )
    sim.set_defaults(func=_cmd_simulate)

    demo = sub.add_parser(
        "demo",
        help="simulate a data set, scan it with both models and plot",
        description="Simulate 2,500 samples x 20,000 variants, run a linear scan of 'quant' and "
        "a logistic scan of 'disease' with covariates, write tables and plots, and show where "
        "the planted causal variants rank. A second demo into the same folder replaces the "
        "first one's files.",
        formatter_class=_Formatter,
    )
    demo.add_argument("--out", default="locusscan-demo", metavar="DIR", help="output folder")
    demo.add_argument("--samples", type=_positive, default=2500, metavar="N", help="samples")
    demo.add_argument("--variants", type=_positive, default=20000, metavar="M", help="variants")
    demo.add_argument(
        "--workers",
        type=_positive,
        default=min(2, os.cpu_count() or 1),
        metavar="N",
        help="worker processes",
    )
    demo.add_argument("--seed", type=int, default=1, help="random seed of the simulation")
    demo.set_defaults(func=_cmd_demo)
    return parser


# Python argument names in error messages, and the flags they come from.
_FLAG_OF = {
    "block_size": "--block-size",
    "chunk_size": "--chunk-size",
    "workers": "--workers",
    "pheno_names": "--pheno-name",
    "covar_names": "--covar-name",
    "the PLINK prefix": "the --bfile prefix",
    "the PLINK 2 prefix": "the --pfile prefix",
    "sample=FILE": "--sample FILE",
    "vcf_field='GT'": "--vcf-field GT",
    "vcf_field='DS'": "--vcf-field DS",
    "vcf_field": "--vcf-field",
    "bfile, bgen, pfile or vcf": "--bfile, --bgen, --pfile or --vcf",
    "model='linear'": "--model linear",
    "covar=FILE": "--covar FILE",
    "drop_redundant_covariates=True": "--drop-redundant-covariates",
    "extract file": "--extract file",
    "overwrite=True": "--overwrite",
    "resume=True": "--resume",
    "condition_list file": "--condition-list file",
    "leave it out of condition": "leave it out of --condition",
    "interaction covariate": "--interaction covariate",
    "robust='hc3'": "--robust hc3",
    "another out": "another --out",
    "sex_col": "--sex-col",
    "x_sex=False": "--no-x-sex",
    "x_coding": "--x-coding",
    "build='hg19' or 'hg38'": "--build hg19 or hg38",
    "unknown build": "unknown --build",
}
_FLAG_PATTERN = re.compile(
    r"(?<![\w-])("
    + "|".join(map(re.escape, sorted(_FLAG_OF, key=len, reverse=True)))
    + r")(?![\w-])"
)


def _as_flags(text: str) -> str:
    """Say a Python API error in the command line's words (argument names become flags)."""
    return _FLAG_PATTERN.sub(lambda m: _FLAG_OF[m.group(1)], text)


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def _in_package(filename: str) -> bool:
    return os.path.dirname(os.path.abspath(filename)) == _PACKAGE_DIR


def _one_line(err: BaseException) -> str:
    text = _as_flags(str(err).strip())
    if isinstance(err, OSError) and err.filename is not None and err.strerror:
        text = f"{err.filename}: {err.strerror}"
    if isinstance(err, KeyError):
        text = f"missing column {text}"
    if isinstance(err, MemoryError) and not text:
        text = "out of memory; use a smaller --chunk-size or fewer --workers"
    return " ".join(text.split()) or type(err).__name__


class _Stopped(BaseException):
    """SIGTERM or SIGHUP arrived: unwind like an interrupt, so that temporaries are cleaned."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _stop(signum: int, frame: Any) -> None:
    # Once only: a second signal ends the process at once (a later run removes its temporaries).
    signal.signal(signum, signal.SIG_DFL)
    raise _Stopped(signum)


def _interrupt(signum: int, frame: Any) -> None:
    # The first Ctrl-C unwinds the run (workers ended, temporaries removed); should that take
    # too long for the user, a second one ends the process at once.
    signal.signal(signum, signal.SIG_DFL)
    raise KeyboardInterrupt


def _catch_stop_signals() -> dict[int, Any]:
    """Turn SIGINT, SIGTERM and SIGHUP into unwinding exceptions; return the handlers replaced.

    Each does so once: the second of a kind has the system's default action and ends the
    process at once.
    """
    replaced: dict[int, Any] = {}
    if threading.current_thread() is not threading.main_thread():
        return replaced
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        replaced[signal.SIGINT] = signal.signal(signal.SIGINT, _interrupt)
    for name in ("SIGTERM", "SIGHUP"):
        signum = getattr(signal, name, None)
        if signum is not None and signal.getsignal(signum) == signal.SIG_DFL:
            replaced[signum] = signal.signal(signum, _stop)
    return replaced


def _what_was_written(err: BaseException) -> str:
    """Say which tables a stopped run had completed (a signal can arrive just after one)."""
    written = [os.fspath(p) for p in getattr(err, "tables_written", ())]
    if not written:
        return "unfinished tables were not written"
    return (
        f"the table(s) {', '.join(written)} were written before it, complete with their "
        "metadata; unfinished tables were not written"
    )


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
        130 when interrupted, 128 + the signal's number when stopped by SIGTERM or SIGHUP. A
        stopped run ends with that status even when the signal came after its last table was
        written (a script that is being stopped should stop); its message names the tables
        that were written, which are complete.
    """
    args_list = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    try:
        args = parser.parse_args(args_list)
    except SystemExit as stop:
        return int(stop.code or 0)
    args.command_line = shlex.join(["locusscan", *args_list])

    others = warnings.showwarning

    def show(
        message: Warning | str,
        category: type[Warning],
        filename: str,
        lineno: int,
        file: TextIO | None = None,
        line: str | None = None,
    ) -> None:
        # Our own warnings as one labelled line; everyone else's as Python shows them.
        if issubclass(category, ScanWarning) or _in_package(filename):
            print(f"locusscan: warning: {' '.join(str(message).split())}", file=sys.stderr)
        else:
            others(message, category, filename, lineno, file, line)

    replaced = _catch_stop_signals()
    try:
        with warnings.catch_warnings():
            # The interpreter's filters stay (third-party deprecations hidden); ours all show.
            warnings.filterwarnings("default", module=r"locusscan(\.|$)")
            warnings.showwarning = show
            return int(args.func(args))
    except KeyboardInterrupt as err:
        print(f"locusscan: interrupted; {_what_was_written(err)}", file=sys.stderr)
        return 130
    except _Stopped as stop:
        name = signal.Signals(stop.signum).name
        print(f"locusscan: stopped by {name}; {_what_was_written(stop)}", file=sys.stderr)
        return 128 + stop.signum
    except (InputError, ValueError, TypeError, KeyError, OSError, ImportError) as err:
        print(f"locusscan: error: {_one_line(err)}", file=sys.stderr)
        return 1
    except (MemoryError, RuntimeError) as err:
        print(f"locusscan: error: {_one_line(err)}", file=sys.stderr)
        return 1
    except Exception as err:  # a fault of ours: still one line, the traceback on request
        if os.environ.get("LOCUSSCAN_TRACEBACK"):
            traceback.print_exc()
        print(
            f"locusscan: error: {type(err).__name__}: {_one_line(err)} (an unexpected failure; "
            "set LOCUSSCAN_TRACEBACK=1 to see where, and please report it)",
            file=sys.stderr,
        )
        return 1
    finally:
        for signum, handler in replaced.items():
            signal.signal(signum, handler)
