"""A whole genome scan in one call: :func:`scan`, the coordinator.

The scan reads the genotypes chunk by chunk (a chunk is a run of consecutive variants), hands each
chunk to the locusfit module once per phenotype, and turns the module's raw result rows into a tidy
table with p-values and error codes. :func:`scan` checks the inputs and builds the plan
(:mod:`locusscan._plan`), cuts the variants into chunks and hands them to one executor: this
process, the process pool (:mod:`locusscan._pool`) or a Dask cluster
(:mod:`locusscan._distributed`). All three run the same unit of work, so the numbers do not depend
on how the work is cut or scheduled.

The module is ``locusscan.scanning``; ``locusscan.scan`` is the function.
"""

from __future__ import annotations

import os
import sys
import warnings
from collections.abc import Sequence
from typing import Any

import pandas as pd

from . import _memory as memory_settings
from ._distributed import run_on_cluster
from ._errors import ArgumentError, ArgumentMemoryError
from ._inputs import check_int
from ._parts import missing_ranges
from ._plan import DEFAULT_MAX_ITER, DEFAULT_SCREEN_P, DEFAULT_TOL, prepare_scan
from ._pool import run_pool
from ._sizing import (
    DEFAULT_MEMORY,
    chunk_variants,
    parse_memory,
    reads_stored,
    scan_source_range,
)
from .sources import DaskArraySource, add_notes, take_read_notes

__all__ = [
    "CHUNK_MEMORY_BUDGET",
    "DroppedSamplesWarning",
    "ScanWarning",
    "SeparationWarning",
    "scan",
]


class ScanWarning(UserWarning):
    """Base class of the warnings :func:`scan` emits."""


class DroppedSamplesWarning(ScanWarning):
    """Samples were left out of a phenotype's scan for a missing phenotype or covariate."""


class SeparationWarning(ScanWarning):
    """Logistic rows left without a statistic (``SEPARATION`` or ``FIRTH_FAILED``).

    ``SEPARATION``: a fit stopped at the module's separation check (``firth="never"``);
    ``FIRTH_FAILED``: the Firth fallback did not converge either.
    """


#: Side reads that need float64 dosages outside the scan (e.g. allele frequencies counted per
#: haplotype on chromosome X) read at most this many bytes of them at a time.
CHUNK_MEMORY_BUDGET = 12 * 2**20
# With several workers, each gets at least this many chunks so that no process idles at the end.
_CHUNKS_PER_WORKER = 4
# On a cluster the chunks are finer: its tasks group them by measured cost (a few seconds of work
# each, a fraction of a second for the last), so a chunk is the step of that sizing.
_CLUSTER_CHUNKS_PER_WORKER = 16


class _NoBar:
    """Stands in for a progress bar when none is shown."""

    def update(self, n: int) -> None:
        """Ignore progress."""

    def close(self) -> None:
        """Nothing to close."""


def _default_chunk_size(
    n_blocks: int, block_size: int, workers: int, most: int, per_worker: int = _CHUNKS_PER_WORKER
) -> int:
    """Variants per chunk: at most ``most`` (what fits a worker's memory), whole blocks.

    With several workers, a multiple of the workers of near-equal chunks: every worker gets the
    same share, and ``per_worker`` chunks each at least.
    """
    most_blocks = max(1, most // block_size)
    n_chunks = -(-n_blocks // most_blocks)
    if workers > 1 or per_worker != _CHUNKS_PER_WORKER:
        n_chunks = max(n_chunks, per_worker * workers)
        n_chunks = -(-n_chunks // workers) * workers
    return max(1, -(-n_blocks // n_chunks)) * block_size


def _cluster_workers(client: Any) -> int:
    try:
        return max(1, len(client.scheduler_info().get("workers", {})))
    except Exception:  # the scheduler did not answer: the run itself will say so
        return 1


def _span(bounds: Sequence[tuple[int, int]]) -> int:
    return sum(stop - start for start, stop in bounds)


def _out_of_memory(
    n_samples: int, chunk_size: int, block_size: int, workers: int
) -> ArgumentMemoryError:
    """Say that a scan ran out of memory, and which chunk size would fit what is free now."""
    chunk_mib = 8 * n_samples * chunk_size / 2**20
    try:  # memory free now (Linux and most Unix systems)
        free = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        free = 0
    # A chunk's genotypes are held about four times over (the read, a phenotype's rows, the
    # module's working copy, the result rows); leave half of what is free to everything else.
    per_variant = 4 * 8 * max(n_samples, 1) * max(workers, 1)
    fits = free // 2 // per_variant if free else chunk_size // 4
    fits = max(block_size, min(chunk_size // 2, fits) // block_size * block_size)
    where = f" in each of {workers} workers" if workers > 1 else ""
    return ArgumentMemoryError(
        "out of memory scanning chunks of {chunk} variants x {n} samples "
        "({mib:.0f} MiB of genotypes each{where}); use {chunk_size}={fits}"
        + (" or fewer {workers}" if workers > 1 else ""),
        chunk=chunk_size,
        n=n_samples,
        mib=chunk_mib,
        where=where,
        fits=fits,
    )


def scan(
    genotypes: Any,
    phenotype: Any,
    covariates: Any = None,
    *,
    model: str = "linear",
    block_size: int = 1,
    test: int | Sequence[int] | None = None,
    intercept: bool = True,
    variant_ids: Sequence[Any] | None = None,
    max_iter: int = DEFAULT_MAX_ITER,
    tol: float = DEFAULT_TOL,
    chunk_size: int | None = None,
    memory: int | str | None = None,
    workers: int | None = 1,
    progress: bool | None = None,
    phenotype_names: Sequence[Any] | None = None,
    covariate_names: Sequence[Any] | None = None,
    client: Any = None,
    drop_redundant_covariates: bool = False,
    firth: str = "fallback",
    info: bool = False,
    condition: Any = None,
    interaction: str | int | None = None,
    robust: str | None = None,
    logistic_test: str = "lrt",
    screen_p: float = DEFAULT_SCREEN_P,
    _store: Any = None,
) -> pd.DataFrame:
    """Test every variant (or block of variants) for association with one or more phenotypes.

    Parameters
    ----------
    genotypes : array_like, pandas.DataFrame, dask.array.Array or GenotypeSource
        Samples x variants, float dosages in [0, 2], NaN for missing (other values, such as the
        missing-value codes -9 or 255, are refused); or a :class:`GenotypeSource` (or a dask
        array), read chunk by chunk (the whole matrix is never loaded).
    phenotype : array_like, pandas.Series or pandas.DataFrame
        One value per sample, or samples x k for k phenotypes, each scanned on its own samples.
        NaN marks a missing value; infinite values and values beyond
        :data:`locusscan._inputs.MAX_ABS_PHENOTYPE` are refused. A logistic phenotype is coded 0/1
        (0 = control, 1 = case; booleans accepted) or 1/2 (1 = control, 2 = case, as in PLINK
        files).
    covariates : array_like or pandas.DataFrame, optional
        Samples x p covariates. Samples with a missing or non-finite covariate are dropped. Over
        each phenotype's samples, a covariate that is all zero or constant besides another
        constant column, a set that is linearly dependent, a pair correlated beyond
        |r| = 0.999, or a column with a variance inflation factor above 50 is refused (see
        ``drop_redundant_covariates``). Covariates on extreme scales are standardised before
        the fits (their coefficients are not reported; the genotype results do not change).
    model : {"linear", "logistic"}
        Linear: least-squares F test. Logistic: likelihood-ratio test.
    block_size : int
        Consecutive variants tested jointly per result row (default 1). Trailing variants that do
        not fill a block are not tested.
    test : int or sequence of int, optional
        Positions within a block whose coefficients are tested jointly; default all.
    intercept : bool
        Add a constant covariate unless the covariates already hold one (default True).
    variant_ids : sequence, optional
        One identifier per variant; default the source's ``variant_ids`` (a DataFrame's column
        labels) or the positions "0", "1", ...
    max_iter, tol : int, float
        Iteration limit and convergence tolerance of the logistic fits; see
        :data:`DEFAULT_MAX_ITER` and :data:`DEFAULT_TOL` for why the defaults hold.
    chunk_size : int, optional
        Variants per call of the module, a multiple of ``block_size``. Default: as many as fit
        ``memory`` (see :func:`locusscan._sizing.chunk_bytes`: a ``.bed``'s 2-bit codes cost a
        32nd of float64 dosages), at most 4096, and with several workers small enough that every
        worker gets several chunks. Results do not depend on it.
    memory : int or str, optional
        Memory each worker (or this process) may give the chunk it scans: its genotypes, their
        working copies and its result rows, beyond the libraries and the prepared phenotypes.
        Bytes, or a size such as ``"256M"`` or ``"1G"``; default 32 MiB
        (:data:`locusscan._sizing.DEFAULT_MEMORY`). A chunk that would not fit (a large
        ``chunk_size``, or a Dask worker whose memory limit is lower) is scanned in smaller
        pieces. Results do not depend on it.
    workers : int or None
        Worker processes (default 1, in-process; None: one per CPU). Results do not depend on it.
    progress : bool, optional
        Show a tqdm progress bar over variants; default on when stderr is a terminal.
    phenotype_names, covariate_names : sequence of str, optional
        Names overriding the DataFrame/Series labels (default "pheno0", ..., "covar0", ...).
    client : distributed.Client, optional
        Run the chunks as tasks on this Dask cluster instead of local processes (``workers`` is
        then ignored). Results do not depend on it.
    drop_redundant_covariates : bool
        Instead of refusing redundant covariates (see ``covariates``), drop them one at a time
        (the later of a correlated pair, the column with the largest variance inflation factor)
        and report them in ``attrs["dropped_covariates"]`` and a :class:`ScanWarning`.
    firth : {"fallback", "never", "always"}
        Logistic model: which rows are answered by Firth's penalized likelihood (Firth 1993) with
        the penalized likelihood-ratio test of Heinze & Schemper (2002) instead of the ordinary
        likelihood-ratio test. ``"fallback"`` (default): the rows the ordinary fit cannot answer
        (those ending in ``SEPARATION`` or ``NONFINITE_RESULT``, and blocks with a column whose
        carriers, beyond its smallest or largest value, are all cases or all controls: there the
        ordinary estimate does not exist and the fit runs away). ``"always"``: every row the
        data allow. ``"never"``: none. See Notes.
    info : bool
        Add the column ``info``: the MACH R² imputation quality of each variant's dosages over
        the observations used, ``var(dosage) / (2 p (1 - p))`` with ``p`` the effect allele
        frequency (NaN for constant dosages). For dosage inputs; about 1 for hard calls.
    condition : sequence of str or int, or pandas.DataFrame, optional
        Conditional analysis: variants whose dosages join the covariates, the same for every
        variant tested. Variant ids (among ``variant_ids``) or positions in the genotypes; or a
        samples x k DataFrame of dosages (columns named by variant id, rows matched like the
        covariates) for variants read elsewhere. Samples with a missing conditioning dosage are
        dropped and counted (``missing_condition``). The rows of the conditioning variants
        themselves (blocks holding one) get errcode ``CONDITIONED``. A variant named twice,
        absent, or constant over a phenotype's samples is refused.
    interaction : str or int, optional
        A covariate (name or position among the covariates) whose product with each variant joins
        the design: per variant the model holds the dosage, the covariate (as a covariate) and
        their product. ``beta``/``standard_error`` are then the dosage's coefficient (its effect
        where the covariate is 0), ``beta_interaction``/``standard_error_interaction`` the
        product's; ``statistic``, ``df`` (2) and ``p_value`` the joint test of both, and
        ``statistic_interaction``, ``p_value_interaction`` and
        ``neg_log_10_p_value_interaction`` the product's own test (linear: F with 1 numerator
        df, the squared t; logistic: likelihood ratio). Needs ``block_size=1``.
    robust : {None, "hc3"}
        Linear model: standard errors robust to unequal residual variances (HC3, MacKinnon &
        White 1985). ``standard_error`` columns then hold HC3 errors and ``statistic`` the Wald
        chi-square of the tested coefficients under the HC3 covariance (df = tested positions),
        with chi-square p-values (as ``statsmodels``' ``fit(cov_type="HC3")`` reports).
    logistic_test : {"lrt", "score"}
        Logistic model, single variants: ``"lrt"`` (default) tests every variant by the
        likelihood-ratio test. ``"score"`` screens first: a score test of every variant from the
        phenotype's covariates-only fit on the variant's own samples (its missing calls taken
        out), then the likelihood-ratio test (or Firth, where it applies) for every variant with
        a score p-value below ``screen_p`` or fewer than 10 minor-allele carriers among the cases
        or among the controls. The other rows say ``method = "score"`` and carry the score
        chi-square and its p-value, without beta or standard error. Every p-value below
        ``screen_p`` is then a likelihood-ratio (or Firth) p-value.
    screen_p : float
        The score screen's threshold (default 0.05), in (0, 1].

    Sample labels: when two or more inputs carry sample labels (a pandas index other than the
    default 0, 1, ..., or a genotype source's ``sample_ids``), rows are matched by label in the
    order of the first labelled input (genotypes, phenotype, covariates); samples absent from an
    input are dropped and counted (``absent_from_phenotype_table``,
    ``absent_from_covariate_table``). No common label, or a repeated label, is an error. NumPy
    arrays, and a single labelled input, are matched by position.

    Returns
    -------
    pandas.DataFrame
        One row per block and phenotype, in variant order (phenotype by phenotype), with columns
        ``phenotype`` (several phenotypes only), ``variant_id`` (a block's ids joined with ","),
        ``variant_index`` (position of the block's first variant in the source), ``beta`` and
        ``standard_error`` (``beta_0``, ``standard_error_0``, ... when ``block_size`` > 1), ``n``
        (observations used: no missing genotype in the block), ``n_cases`` and ``n_controls``
        (logistic), ``effect_allele_frequency`` (mean dosage / 2 over those observations; suffixed
        per position when ``block_size`` > 1), ``info`` (with ``info=True``), ``statistic``
        (linear: F; logistic: likelihood-ratio chi-square), ``df`` (number of tested positions;
        the linear F has n - q denominator degrees of freedom, q = block_size + covariate
        columns), ``p_value`` (never 0: clipped at the smallest normal double),
        ``neg_log_10_p_value`` (exact) and ``errcode`` ("." or one of
        :data:`locusscan.stats.ERRCODES`; rows with an error code have NaN p-values) and, for
        logistic models, ``method`` (``"lrt"`` or ``"firth"``: the fit whose numbers the row
        holds).

        ``attrs`` holds ``samples`` (per phenotype: ``used``, ``missing_phenotype``,
        ``missing_covariate``, the names :func:`locusscan.io.align_phenotypes` uses),
        ``covariate_columns`` (per phenotype, the design columns including an added
        "intercept"), ``separation_warnings`` (separation lines the module printed), for logistic
        models ``firth`` (the mode) and ``firth_rows`` (rows answered by Firth), and the options.

    Raises
    ------
    ValueError
        Mismatched sample counts, wrong dimensions, nothing to scan, a non-binary logistic
        phenotype, invalid options.
    TypeError
        Non-numeric inputs or options of the wrong type.

    Notes
    -----
    Error codes (PLINK 2 style): :data:`locusscan.stats.ERRCODES` lists them with their meaning,
    in the order they are checked; the first that applies is written. ``SEPARATION`` rows come from
    logistic fits stopped at the module's separation check: its warning lines are captured,
    counted in ``attrs["separation_warnings"]`` and summarised in one :class:`SeparationWarning`
    (nothing is printed). A row with an error code has no estimate: its ``beta``,
    ``standard_error``, ``statistic``, ``p_value`` and ``neg_log_10_p_value`` are NaN.

    Firth rows (``method`` "firth") hold the penalized fit's coefficients and standard errors (from
    the inverse Fisher information at the penalized estimate) and, as ``statistic``, twice the
    difference between the penalized log-likelihood maximised freely and with the tested
    coefficients fixed at 0 (the penalty, 1/2 log det of the full design's information, is in
    both); ``df`` and the chi-square p-value as for the ordinary test. The fits use the same kept
    samples, ``max_iter`` but at least 250 steps (their steps converge linearly) and ``tol`` but
    at least 1e-14 (a Firth estimate is defined only at convergence); a Firth fit that does not
    converge gives ``FIRTH_FAILED``.
    A block whose design is rank-deficient (a genotype column collinear with the covariates) has
    no penalized fit and keeps its ordinary row.

    References: D. Firth (1993), Bias reduction of maximum likelihood estimates, Biometrika 80,
    27-38. G. Heinze and M. Schemper (2002), A solution to the problem of separation in logistic
    regression, Statistics in Medicine 21, 2409-2419.

    Warns
    -----
    DroppedSamplesWarning
        When samples are left out for a missing phenotype or covariate.
    SeparationWarning
        Once, when logistic rows end without a statistic (``SEPARATION`` or ``FIRTH_FAILED``),
        with their counts.
    """
    if type(genotypes).__module__.startswith("dask.array"):
        genotypes = DaskArraySource(genotypes)
    plan, source, ids, attrs = prepare_scan(
        genotypes,
        phenotype,
        covariates,
        model=model,
        block_size=block_size,
        test=test,
        intercept=intercept,
        variant_ids=variant_ids,
        max_iter=max_iter,
        tol=tol,
        phenotype_names=phenotype_names,
        covariate_names=covariate_names,
        drop_redundant_covariates=drop_redundant_covariates,
        firth=firth,
        info=info,
        condition=condition,
        interaction=interaction,
        robust=robust,
        logistic_test=logistic_test,
        screen_p=screen_p,
    )
    memory_settings.scan_starts()
    n_samples, n_variants = (int(x) for x in source.shape)
    bs = plan.block_size
    n_blocks = n_variants // bs
    if n_blocks == 0:
        raise ValueError(
            f"nothing to scan: {n_variants} variant(s) do not fill one block of {bs}"
            if n_variants
            else "nothing to scan: genotypes has no variants"
        )
    if workers is None:
        workers = os.cpu_count() or 1
    workers = check_int(workers, "workers", 1)
    budget = DEFAULT_MEMORY if memory is None else parse_memory(memory)
    if chunk_size is None:
        # On a cluster, chunks small enough to give each of its workers several tasks.
        spread = workers if client is None else _cluster_workers(client)
        most = chunk_variants(plan, n_samples, reads_stored(plan, source), budget)
        per_worker = _CHUNKS_PER_WORKER if client is None else _CLUSTER_CHUNKS_PER_WORKER
        chunk_size = _default_chunk_size(n_blocks, bs, spread, most, per_worker)
    else:
        chunk_size = check_int(chunk_size, "chunk_size", 1)
        if chunk_size % bs:
            raise ArgumentError(
                "{chunk_size} must be a multiple of {block_size}={bs} (blocks are never split), "
                "got {got}",
                bs=bs,
                got=chunk_size,
            )
    if progress is None:
        progress = bool(getattr(sys.stderr, "isatty", lambda: False)())

    for name, counts in attrs["samples"].items():
        dropped_y, dropped_c = (
            counts["missing_phenotype"],
            counts["missing_covariate"],
        )
        absent = counts.get("absent_from_phenotype_table", 0) + counts.get(
            "absent_from_covariate_table", 0
        )
        dropped_g = counts.get("missing_condition", 0)
        if dropped_y or dropped_c or absent or dropped_g:
            warnings.warn(
                f"phenotype {name!r}: {dropped_y} sample(s) dropped for a missing phenotype and "
                f"{dropped_c} for a missing or non-finite covariate"
                + (f", {dropped_g} for a missing conditioning dosage" if dropped_g else "")
                + (f", {absent} absent from the phenotype or covariates" if absent else "")
                + f"; {counts['used']} used",
                DroppedSamplesWarning,
                stacklevel=2,
            )
    for name, dropped in attrs.get("dropped_covariates", {}).items():
        warnings.warn(
            f"phenotype {name!r}: covariate(s) {', '.join(map(repr, dropped))} dropped: "
            + "; ".join(dropped.values()),
            ScanWarning,
            stacklevel=2,
        )
    if n_variants % bs:
        warnings.warn(
            f"the last {n_variants % bs} variant(s) do not fill a block of {bs} and are not tested",
            ScanWarning,
            stacklevel=2,
        )

    stop_all = n_blocks * bs
    bounds = [(s, min(s + chunk_size, stop_all)) for s in range(0, stop_all, chunk_size)]
    # A file scan that keeps its finished parts on disk (see locusscan._parts) runs only the
    # ranges no valid part holds, and hands every new result to the store as it comes in.
    kept: dict[int, pd.DataFrame] = {}
    collected: dict[int, pd.DataFrame] = {}
    on_result = None
    store: Any = None
    if _store is not None:
        # The run's work folder gives this scan its own store, tied to what the scan covers.
        store = _store.open_scan(
            {
                "samples": n_samples,
                "variants": n_variants,
                "block_size": bs,
                "phenotypes": [str(p.name) for p in plan.phenotypes],
                "first_id": None if ids is None else str(ids[0]),
                "last_id": None if ids is None else str(ids[-1]),
            }
        )
        done = store.done_ranges(stop_all, bs)
        kept = store.load_done()
        bounds = missing_ranges(bounds, done)

        def on_result(start: int, stop: int, part: Any) -> None:
            if isinstance(part, dict):  # a part a Dask worker wrote: checked, then listed
                collected[start] = store.record(part)
            else:
                collected[start] = part
                store.add(start, stop, part)

    bar: Any = _NoBar()
    if progress:  # tqdm (and the asyncio it loads) only when a bar is shown
        from tqdm.auto import tqdm

        bar = tqdm(total=stop_all, unit="variant", desc="scan")
        if store is not None:
            bar.update(stop_all - _span(bounds))  # the variants of the parts kept
    try:
        if not bounds:
            parts = []
        elif client is not None:
            # A scan that keeps its parts has the workers write them next to the output.
            parts = run_on_cluster(
                client,
                plan,
                source,
                ids,
                bounds,
                bar,
                on_result=on_result,
                budget=budget,
                part_folder=None if store is None else str(store.folder.resolve()),
                part_plan=None if store is None else store.digest,
            )
        elif workers == 1 or len(bounds) == 1:
            parts = []
            for start, stop in bounds:
                chunk_ids = None if ids is None else ids[start:stop]
                # A chunk larger than the budget is scanned in pieces that fit it.
                part = scan_source_range(plan, source, start, stop, chunk_ids, budget)
                parts.append(part)
                if on_result is not None:
                    on_result(start, stop, part)
                bar.update(stop - start)
        else:
            parts = run_pool(
                plan, source, ids, bounds, workers, bar, on_result=on_result, memory=budget
            )
    except MemoryError:
        raise _out_of_memory(n_samples, chunk_size, bs, workers) from None
    finally:
        bar.close()
        if store is not None:
            store.flush()  # what finished is kept, also when the scan stops here
    if store is not None:
        merged = {**kept, **collected}
        parts = [merged[start] for start in sorted(merged)]

    separation_lines = sum(part.attrs.get("separation_warnings", 0) for part in parts)
    table = pd.concat(parts, ignore_index=True) if len(parts) > 1 else parts[0]
    if plan.multi:
        order = {p.name: i for i, p in enumerate(plan.phenotypes)}
        table = table.sort_values(
            "phenotype", key=lambda s: s.map(order), kind="stable", ignore_index=True
        )
    # Counts the source kept while reading: those of chunks read in this process (a serial scan,
    # or the chunks a pool ships to its workers) here, the others with the parts.
    read_notes = take_read_notes(source)
    for part in parts:
        add_notes(read_notes, part.attrs.get("read_notes"))
    table.attrs = {**attrs, "separation_warnings": separation_lines}
    if read_notes:
        table.attrs["read_notes"] = read_notes
    if plan.model == "logistic":
        table.attrs["firth_rows"] = int((table["method"] == "firth").sum())
        n_separation = int((table["errcode"] == "SEPARATION").sum())
        n_failed = int((table["errcode"] == "FIRTH_FAILED").sum())
        if n_separation or n_failed:
            parts_text = []
            if n_separation:
                parts_text.append(
                    f"{n_separation} row(s) have errcode SEPARATION (no maximum-likelihood "
                    "estimate: the carriers of a variant are all cases or all controls, or the "
                    "fit ran away or stopped at the separation check)"
                )
            if n_failed:
                parts_text.append(
                    f"{n_failed} row(s) have errcode FIRTH_FAILED (the Firth fallback did not "
                    "converge either)"
                )
            warnings.warn(
                f"logistic scan: {'; '.join(parts_text)}; their statistic is NaN",
                SeparationWarning,
                stacklevel=2,
            )
    return table
