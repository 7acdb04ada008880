"""The ``locusscan`` command line: ``run``, ``plot``, ``simulate`` and ``demo``.

A thin shell: each command maps its flags to the arguments of a Python function
(:func:`locusscan.pipeline.run_files` for ``run``) and prints the result; errors are shown as one
line, with the Python argument names translated back into the flags.
"""

from __future__ import annotations

import argparse
import os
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

from . import _memory
from ._errors import ArgumentMixin
from ._options import add_run_options, flag_words, positive, run_options_of
from ._version import __version__
from .genotypes import FORMATS as GENOTYPE_FORMATS
from .io import InputError
from .output import read_results, strip_table_suffix
from .pipeline import RunOutput, run_files
from .scanning import ScanWarning

__all__ = ["build_parser", "main"]


# ----------------------------------------------------------------------------- command handlers


def _printer(stream: TextIO) -> Callable[[str], None]:
    def say(line: str) -> None:
        print(line, file=stream, flush=True)

    return say


def _cmd_run(args: argparse.Namespace) -> int:
    # Freed chunk-sized memory stays in this process (and its workers) for the next chunk, from
    # the first chunk on (the inputs' memory is given back before).
    _memory.requested = True
    _memory.give_back_freed_memory()
    inputs = {row.argument: getattr(args, row.argument) for row in GENOTYPE_FORMATS.values()}
    run_files(
        inputs.pop("bfile"),
        args.pheno,
        args.out,
        **inputs,
        sample=args.sample,
        vcf_field=args.vcf_field,
        log=None if args.quiet else _printer(sys.stdout),
        **run_options_of(args),
        progress=False if args.quiet else None,
        command=args.command_line,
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
    """Show a default where there is one to show: not on required options, switches or None."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        text = action.help or ""
        if (
            "default" in text
            or action.required
            or action.nargs == 0
            or action.default in (None, False, argparse.SUPPRESS)
        ):
            return text
        return f"{text} (default: %(default)s)".strip()


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> Any:  # one line, exit status 2
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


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
    add_run_options(req, required=True)
    req.add_argument(
        "--out",
        required=True,
        metavar="PREFIX",
        help="output path prefix; ending in /, a folder (files named <phenotype>.<model>...)",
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
    add_run_options(run, required=False)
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
    sim.add_argument("--samples", type=positive, default=1000, metavar="N", help="samples")
    sim.add_argument("--variants", type=positive, default=2000, metavar="M", help="variants")
    sim.add_argument(
        "--chromosomes", type=positive, default=22, metavar="C", help="chromosomes (1 to C)"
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
    demo.add_argument("--samples", type=positive, default=2500, metavar="N", help="samples")
    demo.add_argument("--variants", type=positive, default=20000, metavar="M", help="variants")
    demo.add_argument(
        "--workers",
        type=positive,
        default=min(2, os.cpu_count() or 1),
        metavar="N",
        help="worker processes",
    )
    demo.add_argument("--seed", type=int, default=1, help="random seed of the simulation")
    demo.set_defaults(func=_cmd_demo)
    return parser


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def _in_package(filename: str) -> bool:
    return os.path.dirname(os.path.abspath(filename)) == _PACKAGE_DIR


def _one_line(err: BaseException) -> str:
    # An error about arguments names them as flags; other messages are shown as they are.
    text = err.words(flag_words) if isinstance(err, ArgumentMixin) else str(err)
    text = text.strip()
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
