"""The options of a file run, each declared once.

Every option of :func:`locusscan.pipeline.run_files` is one field of :class:`RunOptions`: its
name (the Python keyword), type, default and, in the field's metadata, what the command line
needs (help text, flag, metavar, choices). ``run_files`` takes the fields as keywords, the
``locusscan run`` parser is built from them, and :func:`flag_words` says an argument named by an
:class:`~locusscan._errors.ArgumentError` in the command line's words.

Adding an option: one field here, with its entry in the class docstring; the parser, the
keyword of ``run_files`` and the flag of its errors follow.
"""

from __future__ import annotations

import argparse
import dataclasses
from collections.abc import Iterator, Mapping
from typing import Any, Callable

from ._errors import ArgumentError, ArgumentTypeError, named
from ._firth import FIRTH_MODES
from ._plan import DEFAULT_SCREEN_P, LOGISTIC_TESTS, ROBUST_MODES, SCREEN_MIN_CARRIERS
from ._sizing import parse_memory
from ._typing import PathLike
from ._xchrom import X_CODINGS, check_build
from .columns import FORMATS

__all__ = ["RunOptions", "add_run_options", "flag_words", "positive", "run_options_of"]

MODELS = ("linear", "logistic")


def positive(text: str) -> int:
    """Parse a whole number of at least 1 from the command line."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be at least 1")
    return value


def _option(
    default: Any,
    help: str | None = None,
    *,
    flag: str | None = None,
    metavar: str | None = None,
    choices: tuple[str, ...] | None = None,
    parse: Callable[[str], Any] | None = None,
    many: bool = False,
    required: bool = False,
) -> Any:
    """Declare a field of :class:`RunOptions`; ``help=None`` keeps it off the command line.

    ``flag`` defaults to the name with dashes (``--no-`` and the name for a switch that is on
    by default); ``many`` takes one or more values (kept as a tuple).
    """
    metadata = {
        "help": help,
        "flag": flag,
        "metavar": metavar,
        "choices": choices,
        "parse": parse,
        "many": many,
        "required": required,
    }
    return dataclasses.field(default=default, metadata=metadata)


@dataclasses.dataclass(frozen=True)
class RunOptions:
    """The options of :func:`locusscan.pipeline.run_files`, checked and frozen for one run.

    Attributes
    ----------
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
    firth
        Logistic model: ``"fallback"`` (default), ``"never"`` or ``"always"``; which rows are
        answered by Firth's penalized likelihood (see :func:`locusscan.scan`).
    test
        Logistic model: ``"lrt"`` (default) or ``"score"``, the score screen (see
        :func:`locusscan.scan`'s ``logistic_test``).
    screen_p
        The score screen's threshold (default 0.05).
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
    plot
        Also write Manhattan and QQ plots.
    fmt
        Column preset of the tables (``"gwas-ssf"`` or ``"plink2"``).
    overwrite
        Replace the files of an earlier run with the same names. Without it such files are an
        error, raised before any work is done.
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
    progress
        Progress bar: True, False, or None for one on a terminal only.
    command
        Command line recorded in the metadata.
    """

    model: str = _option(
        "linear",
        "linear for quantitative traits; logistic for case/control traits coded "
        "1/2 (control/case) or 0/1",
        choices=MODELS,
        required=True,
    )
    pheno_names: tuple[str, ...] | None = _option(
        None,
        "phenotype column(s) to scan, one table each (default: all columns)",
        flag="--pheno-name",
        metavar="NAME",
        many=True,
    )
    covar: PathLike | None = _option(
        None, "covariate table (same format as --pheno)", metavar="FILE"
    )
    covar_names: tuple[str, ...] | None = _option(
        None, "covariate columns (default: all)", flag="--covar-name", metavar="NAME", many=True
    )
    chromosomes: tuple[str, ...] | None = _option(
        None,
        "only these chromosomes (e.g. 1 2 X or 1,2)",
        flag="--chr",
        metavar="CHR",
        many=True,
    )
    extract: PathLike | None = _option(
        None, "only the variant ids in FILE, one per line", metavar="FILE"
    )
    block_size: int = _option(
        1,
        "test K consecutive variants jointly (1: one test per variant)",
        metavar="K",
        parse=positive,
    )
    chunk_size: int | None = _option(
        None,
        "variants read and fitted at a time (default: as many as fit --memory)",
        metavar="N",
        parse=positive,
    )
    memory: int | str | None = _option(
        None,
        "memory each worker gives the chunk it scans, beyond the libraries, e.g. 256M or "
        "1G (default: 32M); a larger chunk is scanned in pieces",
        metavar="SIZE",
    )
    workers: int = _option(1, "worker processes", metavar="N", parse=positive)
    scheduler: str | None = _option(
        None,
        "run on a Dask cluster, e.g. tcp://host:8786 (needs dask[distributed]; the workers "
        "must see the PLINK files under the same paths)",
        metavar="ADDRESS",
    )
    intercept: bool = _option(True, "do not add an intercept to the covariates")
    drop_redundant_covariates: bool = _option(
        False,
        "drop covariates that are constant, linearly dependent, correlated beyond |r| = "
        "0.999 or with a variance inflation factor above 50 (reported) instead of stopping",
    )
    firth: str = _option(
        "fallback",
        "logistic: answer rows by Firth's penalized likelihood (Firth 1993; penalized "
        "likelihood-ratio test of Heinze & Schemper 2002): fallback = the rows the ordinary fit "
        "cannot answer (separation, a fit that runs away), always = every row, never = none; "
        "column method says which fit answered",
        choices=FIRTH_MODES,
    )
    test: str = _option(
        "lrt",
        "logistic: lrt = the likelihood-ratio test of every variant; score = a score test of "
        "every variant first, the likelihood-ratio test (or Firth) only for variants with a score "
        f"p below --screen-p or fewer than {SCREEN_MIN_CARRIERS} minor-allele carriers among the "
        "cases or the controls (other rows: method score, no beta)",
        choices=LOGISTIC_TESTS,
    )
    screen_p: float = _option(
        DEFAULT_SCREEN_P,
        "threshold of the score screen (default %(default)s)",
        metavar="P",
        parse=float,
    )
    condition: tuple[str, ...] | None = _option(
        None,
        "conditional analysis: these variants' dosages join the covariates of every test "
        "(samples with a missing call among them are dropped); their own rows get errcode "
        "CONDITIONED",
        metavar="VARIANT",
        many=True,
    )
    condition_list: PathLike | None = _option(
        None,
        "file of conditioning variant ids (whitespace-separated), as --condition",
        metavar="FILE",
    )
    interaction: str | None = _option(
        None,
        "add the product of each variant with covariate COVAR to its test: report "
        "beta_interaction and its own test, and as p_value the joint test of the variant and "
        "the product (2 df)",
        metavar="COVAR",
    )
    robust: str | None = _option(
        None,
        "linear: HC3 standard errors, Wald chi-square tests (default: ordinary errors, F)",
        choices=ROBUST_MODES,
    )
    sex_col: str | None = _option(
        None,
        "column of --covar or --pheno holding the sex (1/M male, 2/F female, 0/NA unknown) "
        "for chromosome X (default: the sex in the .fam, .psam or .sample file)",
        metavar="NAME",
    )
    build: str | None = _option(
        None,
        "genome build placing chromosome X's pseudo-autosomal regions, tested like "
        "autosomes: hg19 (GRCh37) or hg38 (GRCh38)",
        metavar="BUILD",
    )
    x_coding: str = _option(
        "0-2",
        "how a male's chromosome X call outside the pseudo-autosomal regions counts: 0-2 "
        "(a hemizygous carrier counts 2, as PLINK 2) or 0-1 (default: %(default)s)",
        choices=X_CODINGS,
    )
    x_sex: bool = _option(
        True, "leave sex out of the covariates of chromosome X tests (default: added there)"
    )
    plot: bool = _option(False, "also write Manhattan and QQ plots (PNG)")
    fmt: str = _option(
        "gwas-ssf",
        "column names: gwas-ssf (chromosome, base_pair_location, ...) or plink2 "
        "(#CHROM POS ID REF ALT A1 ... BETA SE STAT P ERRCODE)",
        flag="--format",
        choices=tuple(FORMATS),
    )
    overwrite: bool = _option(
        False,
        "replace the output files of an earlier run with the same names (without it, "
        "existing outputs stop the run before the scan starts)",
    )
    resume: bool = _option(
        False,
        "finish an interrupted run: keep the parts it finished (checked against their "
        "checksums and the inputs and options) and scan the rest; the tables are those of an "
        "uninterrupted run",
    )
    # Set by the command line itself (from --quiet and the arguments it was given).
    progress: bool | None = _option(None)
    command: str | None = _option(None)

    def __post_init__(self) -> None:
        # Lists become tuples (the options are frozen, hashed and recorded); a lone string is
        # one name, not a sequence of letters.
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if f.metadata["many"] and value is not None:
                items = (value,) if isinstance(value, str) else tuple(value)
                object.__setattr__(self, f.name, items)

    @classmethod
    def from_keywords(cls, keywords: Mapping[str, Any], caller: str) -> RunOptions:
        """Build the options from ``caller``'s keyword arguments; TypeError for unknown ones."""
        known = {f.name for f in dataclasses.fields(cls)}
        unknown = [name for name in keywords if name not in known]
        if unknown:
            raise TypeError(f"{caller}() got an unexpected keyword argument {unknown[0]!r}")
        return cls(**keywords)

    def check(self) -> None:
        """Raise :class:`~locusscan.io.InputError` for an option that cannot be used as given."""
        if self.model not in MODELS:
            raise ArgumentError(
                "unknown {model} {got!r}; choose linear or logistic", got=self.model
            )
        if self.fmt not in FORMATS:
            raise ArgumentError(
                "unknown {fmt} {got!r}; choose one of {known}",
                got=self.fmt,
                known=", ".join(FORMATS),
            )
        for name in ("block_size", "workers", "chunk_size"):
            value = getattr(self, name)
            if value is not None and value < 1:
                raise ArgumentError(named(name) + " must be at least 1, got {got}", got=value)
        if self.memory is not None:
            try:
                parse_memory(self.memory)
            except ArgumentTypeError as err:  # an option a run cannot use, whatever its type
                raise ArgumentError(err.template, **err.values) from None
        if self.firth not in FIRTH_MODES:
            raise ArgumentError(
                "unknown {firth} mode {got!r}; choose one of {known}",
                got=self.firth,
                known=", ".join(FIRTH_MODES),
            )
        if self.test not in LOGISTIC_TESTS:
            raise ArgumentError(
                "unknown {test} {got!r}; choose {known}",
                got=self.test,
                known=" or ".join(LOGISTIC_TESTS),
            )
        if self.test == "score" and self.model != "logistic":
            raise ArgumentError(
                named("test", "score") + " (the score screen) needs the logistic {model}"
            )
        if not 0.0 < self.screen_p <= 1.0:
            raise ArgumentError("{screen_p} must lie in (0, 1], got {got}", got=self.screen_p)
        if self.robust is not None and self.robust not in ROBUST_MODES:
            raise ArgumentError(
                "unknown {robust} mode {got!r}; choose {known}",
                got=self.robust,
                known=", ".join(ROBUST_MODES),
            )
        check_build(self.build)
        if self.x_coding not in X_CODINGS:
            raise ArgumentError(
                "unknown {x_coding} {got!r}; choose {known} (how a male's chromosome X call is "
                "counted)",
                got=self.x_coding,
                known=" or ".join(X_CODINGS),
            )
        if self.robust is not None and self.model != "linear":
            raise ArgumentError(
                named("robust", self.robust) + " applies to the linear model; logistic rows are "
                "tested by the likelihood ratio"
            )


def _on_command_line() -> Iterator[dataclasses.Field[Any]]:
    return (f for f in dataclasses.fields(RunOptions) if f.metadata["help"] is not None)


def _flag(f: dataclasses.Field[Any]) -> str:
    if f.metadata["flag"]:
        return str(f.metadata["flag"])
    stem = f.name.replace("_", "-")
    return f"--no-{stem}" if f.default is True else f"--{stem}"


def add_run_options(parser: Any, *, required: bool) -> None:
    """Add a flag per option of :class:`RunOptions` (``dest`` = the option's name) to ``parser``.

    Either the options the command line requires (``required=True``) or the others.
    """
    for f in _on_command_line():
        meta = f.metadata
        if meta["required"] != required:
            continue
        kwargs: dict[str, Any] = {"dest": f.name, "help": meta["help"]}
        if isinstance(f.default, bool):
            kwargs["action"] = "store_false" if f.default else "store_true"
        else:
            kwargs["default"] = f.default
            if meta["choices"] is not None:
                kwargs["choices"] = meta["choices"]
            if meta["metavar"] is not None:
                kwargs["metavar"] = meta["metavar"]
            if meta["parse"] is not None:
                kwargs["type"] = meta["parse"]
            if meta["many"]:
                kwargs["nargs"] = "+"
        if required:
            kwargs["required"] = True
            kwargs.pop("default")
        parser.add_argument(_flag(f), **kwargs)


def run_options_of(args: argparse.Namespace) -> dict[str, Any]:
    """Return the options the command line sets, by name, from parsed arguments."""
    return {f.name: getattr(args, f.name) for f in _on_command_line()}


_FIELDS = {f.name: f for f in dataclasses.fields(RunOptions)}


def flag_words(argument: str, setting: str | None) -> str:
    """Say an argument, or a setting of it (Python text), as the command line writes it.

    ``block_size`` is ``--block-size``, ``model='linear'`` is ``--model linear``,
    ``overwrite=True`` is ``--overwrite`` and ``x_sex=False`` is ``--no-x-sex``. Arguments
    that are not options (the input files) are their name with dashes: ``--bfile``,
    ``--vcf-field``.
    """
    f = _FIELDS.get(argument)
    flag = _flag(f) if f is not None else "--" + argument.replace("_", "-")
    if setting is None:
        return flag
    if f is not None and isinstance(f.default, bool):
        # A switch: its flag sets the value that is not the default.
        return flag if setting == repr(not f.default) else f"no {flag}"
    value = setting[1:-1] if setting[:1] in "'\"" and setting[-1:] == setting[:1] else setting
    return f"{flag} {value}"
