"""The unit of work of a scan: one chunk of variants, every phenotype of a plan.

:func:`scan_chunk` takes a :class:`~locusscan._plan.ScanPlan` and the genotypes of a chunk and
returns the chunk's result rows, built here (blocks, interaction terms, the logistic engine's
rows and the Firth fallback). Serial runs, the process pool (:mod:`locusscan._pool`) and Dask
tasks (:mod:`locusscan._distributed`) all run it, so the numbers do not depend on how the work is
cut or scheduled.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from . import _engine, _firth, stats
from ._capture import capture_fd1
from ._plan import SCREEN_MIN_CARRIERS, PhenotypePlan, ScanPlan, TraitGroup
from .sources import CodeChunk

__all__ = ["INTERACTION_COLUMNS", "scan_chunk"]


def _call_module(
    plan: ScanPlan,
    pheno: PhenotypePlan,
    g: np.ndarray,
    res: np.ndarray,
    block_size: int,
    tested: tuple[int, ...],
) -> tuple[int, np.ndarray | None]:
    """Run the module on one chunk for one phenotype.

    Returns the number of separation warnings and, for the logistic model, per block whether a
    fit ran out of ``max_iter`` updates (see :func:`locusscan._firth.logistic_lrt`). Linear scans
    with robust standard errors run locusscan's HC3 kernel instead.
    """
    import locusfit

    if plan.robust == "hc3":
        from . import _kernels

        _kernels.linear_hc3(
            np.require(g, np.float64, "A"),
            np.require(pheno.covariates, np.float64, "A"),
            np.require(pheno.y, np.float64, "A"),
            block_size,
            list(tested),
            res,
        )
        return 0, None
    unfinished = None
    with capture_fd1() as captured:
        if plan.model == "linear":
            locusfit.linear_f_test(g, pheno.covariates, pheno.y, block_size, list(tested), res)
        else:
            unfinished = _firth.logistic_lrt(
                g,
                pheno.covariates,
                pheno.y,
                block_size,
                list(tested),
                res,
                plan.max_iter,
                plan.tol,
            )
    return len(captured.module_warnings), unfinished


def _logistic_engine_rows(
    plan: ScanPlan,
    pheno: PhenotypePlan,
    state: _engine.LogisticState,
    g: np.ndarray,
    res: np.ndarray,
) -> tuple[int, np.ndarray, np.ndarray | None]:
    """Fill ``res`` for single variants from the engine; the module answers what it declines.

    With the score screen, the variants the screen answers get ``method = "score"`` in
    ``method`` (None: every row is a likelihood-ratio row). Returns what :func:`_call_module`
    returns for the whole chunk, and ``method``.
    """
    m = g.shape[1]
    method = None
    tested = np.ones(m, dtype=bool)
    if plan.logistic_test == "score":
        scores, scored = _engine.logistic_results(state, g, score=True)
        with np.errstate(invalid="ignore"):
            screened = scored & (
                stats.chi2_log_sf(scores[:, 3], np.asarray(1)) >= np.log(plan.screen_p)
            )
        screened &= ~_few_carriers(g, pheno.y)
        # The statistic column holds half the chi-square (the log-likelihood ratio's scale).
        res[screened] = scores[screened] * np.array([1.0, 1.0, 1.0, 0.5])
        tested = ~screened
        method = np.where(screened, "score", "lrt").astype(object)
    unfinished = np.zeros(m, dtype=bool)
    lines = 0
    if not tested.any():
        return lines, unfinished, method
    columns = np.flatnonzero(tested)
    g_tested = g if tested.all() else np.ascontiguousarray(g[:, columns])
    rows, answered = _engine.logistic_results(state, g_tested)
    res[columns[answered]] = rows[answered]
    declined = columns[~answered]
    if declined.size:
        module_rows = np.empty((declined.size, 4), dtype=np.float64)
        lines, ends = _call_module(
            plan, pheno, np.ascontiguousarray(g[:, declined]), module_rows, 1, plan.tested
        )
        res[declined] = module_rows
        assert ends is not None
        unfinished[declined] = ends
    return lines, unfinished, method


def _few_carriers(g: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Flag the variants with few minor-allele carriers among the cases or the controls.

    Fewer than :data:`SCREEN_MIN_CARRIERS` in either group, over the kept calls; a carrier's
    dosage lies at least 0.5 from the major homozygote's (0 when the mean dosage is at most 1).
    """
    from . import _kernels

    in_cases, in_controls = _kernels.minor_carriers(g, y)
    return np.asarray(np.minimum(in_cases, in_controls) < SCREEN_MIN_CARRIERS)


def _conditioned_blocks(plan: ScanPlan, start: int, n_blocks: int) -> np.ndarray | None:
    """Flag the blocks of a chunk that hold a conditioning variant (None when none can)."""
    if not plan.conditioned:
        return None
    bs = plan.block_size
    positions = np.asarray(plan.conditioned, dtype=np.int64) - start
    positions = positions[(positions >= 0) & (positions < n_blocks * bs)]
    flags = np.zeros(n_blocks, dtype=bool)
    flags[positions // bs] = True
    return flags


def _block_rows(
    plan: ScanPlan,
    pheno: PhenotypePlan,
    g: np.ndarray,
    variant_ids: Sequence[str],
    conditioned: np.ndarray | None,
    state: _engine.LogisticState | None = None,
) -> tuple[dict[str, Any], int]:
    """Return the result columns of one chunk and phenotype without an interaction term."""
    bs = plan.block_size
    res = np.empty((g.shape[1] // bs, 2 * bs + 2), dtype=np.float64)
    unfinished: np.ndarray | None
    method = None
    if state is not None:
        lines, unfinished, method = _logistic_engine_rows(plan, pheno, state, g, res)
    else:
        lines, unfinished = _call_module(plan, pheno, g, res, bs, plan.tested)
    row_options: dict[str, Any] = {
        "block_size": bs,
        "n_tested": len(plan.tested),
        "n_covariates": pheno.covariates.shape[1],
        "has_constant": pheno.has_constant,
        "separation_lines": lines,
        "info": plan.info,
        "conditioned": conditioned,
        "chi_square": plan.robust is not None,
    }
    if plan.model == "logistic":
        row_options["no_estimate"] = _no_estimate(pheno, g, bs, unfinished)
    if method is not None:
        row_options["method"] = method
    rows = _result_columns(plan, res, g, pheno.y, variant_ids, row_options)
    if plan.model == "logistic" and plan.firth != "never":
        blocks = _firth.candidate_blocks(plan.firth, rows["errcode"])
        if blocks.size:
            res, refit_method, failed = _firth.refit(
                g,
                pheno.covariates,
                pheno.y,
                res,
                blocks,
                block_size=bs,
                tested=plan.tested,
                max_iter=plan.max_iter,
                tol=plan.tol,
            )
            if method is not None:  # the screen's rows keep their label unless Firth answers
                refit_method = np.where(refit_method == "firth", "firth", method).astype(object)
            rows = _result_columns(
                plan,
                res,
                g,
                pheno.y,
                variant_ids,
                {**row_options, "method": refit_method, "firth_failed": failed},
            )
    return rows, lines


def _no_estimate(
    pheno: PhenotypePlan, g: np.ndarray, block_size: int, unfinished: np.ndarray | None
) -> np.ndarray:
    """Flag the logistic rows without a maximum-likelihood estimate.

    A column of the block whose carriers are all cases or all controls, or a fit that ran away
    (separation in a combination of the block's columns): such rows get ``SEPARATION``, which the
    Firth fallback answers.
    """
    assert unfinished is not None
    return unfinished | _firth.separated_blocks(
        g, pheno.y, block_size, has_constant=pheno.has_constant
    )


def _result_columns(
    plan: ScanPlan,
    res: np.ndarray,
    g: np.ndarray,
    y: np.ndarray,
    variant_ids: Sequence[str],
    options: dict[str, Any],
) -> dict[str, Any]:
    try:
        return stats.result_columns(plan.model, res, g, y, **options)
    except stats.DosageRangeError as err:
        raise _dosage_range_error(variant_ids[err.column], err.value) from None


def _dosage_range_error(variant_id: str, value: float) -> ValueError:
    return ValueError(
        f"genotype dosages must lie in [0, 2] (NaN for missing); variant {variant_id!r} holds "
        f"{value:g}. A missing-value code such as -9 or 255 must be turned into NaN first"
    )


#: Result columns of the interaction term, placed after ``standard_error`` and after
#: ``neg_log_10_p_value``.
INTERACTION_COLUMNS = (
    "beta_interaction",
    "standard_error_interaction",
    "statistic_interaction",
    "p_value_interaction",
    "neg_log_10_p_value_interaction",
)


def _interaction_rows(
    plan: ScanPlan,
    pheno: PhenotypePlan,
    g: np.ndarray,
    variant_ids: Sequence[str],
    conditioned: np.ndarray | None,
) -> tuple[dict[str, Any], int]:
    """Return the result columns of one chunk and phenotype with a variant x covariate term.

    Each variant is a block of two columns for the module, the dosage and its product with the
    covariate; the row's test (``statistic``, ``p_value``) is the joint test of both, and the
    ``*_interaction`` columns hold the product's coefficient and its own test. The row's
    summaries (allele frequency, checks of the dosages) are those of the dosage column.
    """
    assert pheno.interaction is not None
    n_rows, m = g.shape
    pair = np.empty((n_rows, 2 * m), dtype=np.float64, order="F")
    pair[:, 0::2] = g
    np.multiply(g, pheno.interaction[:, None], out=pair[:, 1::2])
    linear = plan.model == "linear"
    # Linear: one fit gives both tests (the interaction's own statistic is its squared t, or
    # squared z with robust errors). Logistic: a second null fit gives the interaction's
    # likelihood ratio.
    passes = [(0, 1)] if linear else [(0, 1), (1,)]
    degenerate = _inseparable_terms(g, pheno.interaction)
    results = []
    lines = 0
    no_estimate: list[dict[str, Any]] = []
    for tested in passes:
        res = np.empty((m, 6), dtype=np.float64)
        n_lines, unfinished = _call_module(plan, pheno, pair, res, 2, tested)
        lines += n_lines
        # The two terms cannot be told apart: no test exists, whatever numbers the fit gave.
        res[degenerate, 5] = np.nan
        results.append(res)
        no_estimate.append(
            {} if linear else {"no_estimate": _no_estimate(pheno, pair, 2, unfinished)}
        )
    method = failed_joint = failed_own = None
    if not linear and plan.firth != "never":
        # Both tests of a row come from the same kind of fit: a row either pass sends to Firth
        # is refitted by Firth in both.
        chosen = np.zeros(m, dtype=bool)
        for res, tested, flags in zip(results, passes, no_estimate):
            rows = _interaction_summary(
                plan, pheno, g, res, tested, variant_ids, conditioned, flags
            )
            chosen[_firth.candidate_blocks(plan.firth, rows["errcode"])] = True
        blocks = np.flatnonzero(chosen & ~degenerate).astype(np.int64)
        if blocks.size:
            refits = [
                _firth.refit(
                    pair,
                    pheno.covariates,
                    pheno.y,
                    res,
                    blocks,
                    block_size=2,
                    tested=tested,
                    max_iter=plan.max_iter,
                    tol=plan.tol,
                )
                for res, tested in zip(results, passes)
            ]
            results = [refit[0] for refit in refits]
            method = refits[0][1]
            failed_joint, failed_own = refits[0][2], refits[1][2]
    joint = results[0]
    extra = {
        "method": method,
        "firth_failed": failed_joint,
        "separation_lines": lines,
        **no_estimate[0],
    }
    rows = _interaction_summary(plan, pheno, g, joint, (0, 1), variant_ids, conditioned, extra)
    if linear:
        own = joint.copy()
        with np.errstate(all="ignore"):
            own[:, 5] = (joint[:, 2] / joint[:, 3]) ** 2
    else:
        own = results[1]
    extra = {
        "method": method,
        "firth_failed": failed_own,
        "separation_lines": lines,
        **no_estimate[-1],
    }
    own_rows = _interaction_summary(plan, pheno, g, own, (1,), variant_ids, conditioned, extra)
    # A row whose own test failed where the joint one did not says so.
    errcode = np.where(rows["errcode"] == ".", own_rows["errcode"], rows["errcode"])
    bad = errcode != "."
    out: dict[str, Any] = {}
    for name, values in rows.items():
        if name in ("p_value", "neg_log_10_p_value"):
            values = np.where(bad, np.nan, values)
        out[name] = values
        if name == "standard_error":
            # A row with an errcode has no estimate: none of the fit's numbers is written.
            out["beta_interaction"] = np.where(bad, np.nan, joint[:, 2])
            out["standard_error_interaction"] = np.where(bad, np.nan, joint[:, 3])
        elif name == "neg_log_10_p_value":
            out["statistic_interaction"] = np.where(bad, np.nan, own_rows["statistic"])
            out["p_value_interaction"] = np.where(bad, np.nan, own_rows["p_value"])
            out["neg_log_10_p_value_interaction"] = np.where(
                bad, np.nan, own_rows["neg_log_10_p_value"]
            )
    out["errcode"] = errcode.astype(object)
    return out, lines


def _inseparable_terms(g: np.ndarray, e: np.ndarray) -> np.ndarray:
    """Flag the variants whose product with ``e`` is collinear with the dosage or with ``e``.

    Over a variant's kept rows, the product is a multiple of the dosage when every carrier
    (non-zero dosage) has the same covariate value (every singleton, or carriers all in one group
    of a binary covariate), and a multiple of the covariate when the dosage is the same wherever
    the covariate is not 0. The design then does not have full rank.
    """
    missing = np.isnan(g)
    carrier = ~missing & (g != 0.0)
    e_col = e[:, None]
    same_e = np.where(carrier, e_col, np.inf).min(axis=0) == np.where(carrier, e_col, -np.inf).max(
        axis=0
    )
    exposed = ~missing & (e_col != 0.0)
    same_g = np.where(exposed, g, np.inf).min(axis=0) == np.where(exposed, g, -np.inf).max(axis=0)
    return np.asarray(same_e | same_g)


def _interaction_summary(
    plan: ScanPlan,
    pheno: PhenotypePlan,
    g: np.ndarray,
    res: np.ndarray,
    tested: tuple[int, ...],
    variant_ids: Sequence[str],
    conditioned: np.ndarray | None,
    extra: dict[str, Any] | None = None,
) -> dict[str, Any]:
    """Return the result columns of an interaction pass, summarised on the dosage column.

    The module's row (dosage, product, count, statistic) is read as a one-variant row whose
    design has one more covariate column (the product), so that the counts, the F test's
    denominator degrees of freedom and the checks of the dosages are those of the real design.
    A non-finite coefficient or standard error of the product makes the statistic NaN (and the
    row ``NONFINITE_RESULT``).
    """
    single = res[:, [0, 1, 4, 5]].copy()
    finite = np.isfinite(res[:, 2]) & np.isfinite(res[:, 3])
    single[~finite, 3] = np.nan
    options: dict[str, Any] = {
        "block_size": 1,
        "n_tested": len(tested),
        "n_covariates": pheno.covariates.shape[1] + 1,
        "has_constant": pheno.has_constant,
        "separation_lines": 0,
        "info": plan.info,
        "conditioned": conditioned,
        "chi_square": plan.robust is not None,
    }
    if extra:
        options.update({k: v for k, v in extra.items() if v is not None})
    return _result_columns(plan, single, g, pheno.y, variant_ids, options)


def scan_chunk(
    plan: ScanPlan,
    chunk: np.ndarray | CodeChunk,
    start: int,
    variant_ids: Sequence[str] | None = None,
) -> pd.DataFrame:
    """Scan one chunk of variants for every phenotype of ``plan``.

    This is the unit of work shared by serial runs, process pools and Dask tasks.

    Parameters
    ----------
    plan : ScanPlan
        From :func:`prepare_scan`.
    chunk : numpy.ndarray or locusscan.sources.CodeChunk
        float64, all samples of the source x a run of variants whose count is a multiple of
        ``plan.block_size``; or the same in a ``.bed``'s 2-bit codes (from
        ``read_chunk(..., stored=plan.reads_stored)``).
    start : int
        Position of the chunk's first variant in the source.
    variant_ids : sequence of str, optional
        The chunk's variant identifiers; default their positions in the source.

    Returns
    -------
    pandas.DataFrame
        The result rows of the chunk (phenotype by phenotype, blocks in order). ``attrs`` holds
        ``"separation_warnings"``: the number of separation lines the module printed.
    """
    if isinstance(chunk, CodeChunk) and not plan.trait_groups:
        chunk = chunk.dosages()
    bs = plan.block_size
    n_var = chunk.shape[1]
    if n_var % bs:
        raise ValueError(f"a chunk must hold whole blocks of {bs} variants, got {n_var}")
    n_blocks = n_var // bs
    if variant_ids is None:
        variant_ids = [str(i) for i in range(start, start + n_var)]
    if bs == 1:
        block_ids = list(variant_ids)
    else:
        block_ids = [",".join(variant_ids[k * bs : (k + 1) * bs]) for k in range(n_blocks)]
    variant_index = np.arange(start, start + n_var, bs, dtype=np.int64)
    conditioned = _conditioned_blocks(plan, start, n_blocks)

    tables = []
    separation_lines = 0
    if plan.trait_groups:
        tables = [
            _trait_group_table(
                plan, group, chunk, variant_ids, block_ids, variant_index, conditioned
            )
            for group in plan.trait_groups
        ]
    for k, pheno in enumerate(() if plan.trait_groups else plan.phenotypes):
        assert isinstance(chunk, np.ndarray)  # decoded above
        g = chunk if pheno.rows is None else chunk[pheno.rows]
        g = np.asarray(g, dtype=np.float64)
        if pheno.interaction is not None:
            rows, lines = _interaction_rows(plan, pheno, g, variant_ids, conditioned)
        else:
            state = plan.logistic_states[k] if plan.logistic_states else None
            rows, lines = _block_rows(plan, pheno, g, variant_ids, conditioned, state)
        separation_lines += lines
        if conditioned is not None and conditioned.any():
            # No test exists for a conditioning variant: its numbers would be those of a
            # collinear design.
            for name, values in rows.items():
                if name.startswith(("beta", "standard_error", "statistic")):
                    rows[name] = np.where(conditioned, np.nan, values)
        columns: dict[str, Any] = {}
        if plan.multi:
            columns["phenotype"] = [pheno.name] * n_blocks
        columns["variant_id"] = block_ids
        columns["variant_index"] = variant_index
        columns.update(rows)
        tables.append(pd.DataFrame(columns))

    table = pd.concat(tables, ignore_index=True) if len(tables) > 1 else tables[0]
    table.attrs["separation_warnings"] = separation_lines
    return table


def _trait_group_table(
    plan: ScanPlan,
    group: TraitGroup,
    chunk: np.ndarray | CodeChunk,
    variant_ids: Sequence[str],
    block_ids: list[str],
    variant_index: np.ndarray,
    conditioned: np.ndarray | None,
) -> pd.DataFrame:
    """Scan one chunk for the phenotypes of one group, phenotype by phenotype.

    The compiled kernel answers the (variant, phenotype) pairs its sums answer accurately; the
    module's test answers the others, one phenotype at a time, as it does in a scan of that
    phenotype alone.
    """
    first = plan.phenotypes[group.members[0]]
    n_traits, m = len(group.members), chunk.shape[1]
    g: np.ndarray | None = None
    if isinstance(chunk, CodeChunk):
        # Stored 2-bit codes: decoded inside the kernel; float64 columns only where needed.
        codes = chunk

        def dosages_of(positions: np.ndarray) -> np.ndarray:
            return codes.dosages(first.rows, positions)

        weights = stats.outcome_weights(first.y)
        res, answered, sums = _engine.linear_results_codes(group.state, codes, first.rows, weights)
        summary = stats.summaries_from_sums(
            sums, first.y, weights, first.has_constant, lambda j: dosages_of(np.array([j]))[:, 0]
        )
    else:
        g = chunk if first.rows is None else chunk[first.rows]
        g = np.asarray(g, dtype=np.float64)
        dense = g

        def dosages_of(positions: np.ndarray) -> np.ndarray:
            return dense[:, positions]

        res, answered = _engine.linear_results(group.state, g)
        summary = stats.genotype_summaries(
            g, first.y, block_size=1, has_constant=first.has_constant
        )
    declined = ~answered.reshape(n_traits, m)
    for t in np.flatnonzero(declined.any(axis=1)):
        exact = np.flatnonzero(declined[t])
        rows = np.empty((exact.size, 4), dtype=np.float64)
        pheno = plan.phenotypes[group.members[t]]
        _call_module(plan, pheno, np.ascontiguousarray(dosages_of(exact)), rows, 1, plan.tested)
        res[t * m + exact] = rows

    bad = np.flatnonzero(summary["out_of_range"])
    if bad.size:
        column = dosages_of(bad[:1])[:, 0]
        with np.errstate(invalid="ignore"):
            value = column[(column < 0.0) | (column > 2.0)][0]
        raise _dosage_range_error(variant_ids[bad[0]], float(value))
    # The phenotype can be constant over a variant's kept samples only when the variant drops
    # every sample off the phenotype's most common value; those pairs are checked one by one.
    n_samples = first.y.shape[0]
    dropped = n_samples - summary["n_kept"]
    const_phenotype = np.zeros((n_traits, m), dtype=bool)
    for t, j in zip(*np.nonzero(group.off_mode[:, None] <= dropped[None, :])):
        values = plan.phenotypes[group.members[t]].y[~np.isnan(dosages_of(np.array([j]))[:, 0])]
        const_phenotype[t, j] = values.size > 0 and values.max() == values.min()
    if g is None:
        # Only the imputation quality reads every dosage (a .bed has none to report).
        g = dosages_of(np.arange(m)) if plan.info else np.empty((0, m))
    tiled: dict[str, np.ndarray] = {
        name: np.tile(values, (n_traits,) + (1,) * (values.ndim - 1))
        for name, values in summary.items()
    }
    tiled["const_phenotype"] = const_phenotype.ravel()
    if plan.info:
        tiled["info"] = np.tile(
            stats.imputation_info(g, summary["eaf"], block_size=1), (n_traits, 1)
        )
    rows_out = stats.result_columns(
        plan.model,
        res,
        g,
        first.y,
        block_size=1,
        n_tested=len(plan.tested),
        n_covariates=first.covariates.shape[1],
        has_constant=first.has_constant,
        separation_lines=0,
        info=plan.info,
        conditioned=None if conditioned is None else np.tile(conditioned, n_traits),
        summary=tiled,
    )
    if conditioned is not None and conditioned.any():
        flagged = np.tile(conditioned, n_traits)
        for name, values in rows_out.items():
            if name.startswith(("beta", "standard_error", "statistic")):
                rows_out[name] = np.where(flagged, np.nan, values)
    columns: dict[str, Any] = {}
    if plan.multi:
        names = [plan.phenotypes[k].name for k in group.members]
        columns["phenotype"] = np.repeat(np.asarray(names, dtype=object), m)
    columns["variant_id"] = np.tile(np.asarray(block_ids, dtype=object), n_traits)
    columns["variant_index"] = np.tile(variant_index, n_traits)
    columns.update(rows_out)
    return pd.DataFrame(columns)
