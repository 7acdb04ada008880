"""The plan of a scan and its unit of work.

:func:`prepare_scan` checks the inputs of :func:`locusscan.scan` (through
:mod:`locusscan._inputs`) and turns them into a picklable :class:`ScanPlan`; :func:`scan_chunk`
scans one chunk of variants for every phenotype of a plan. Serial runs, the process pool
(:mod:`locusscan._pool`) and Dask tasks (:mod:`locusscan._distributed`) all run
:func:`scan_chunk`, so the numbers do not depend on how the work is cut or scheduled. This module
imports only :mod:`locusscan.sources`, :mod:`locusscan._inputs`, :mod:`locusscan.stats`,
:mod:`locusscan._firth` (the Firth fallback of logistic rows), :mod:`locusscan._capture`, the
compiled kernels (the shared-design engine of linear traits, HC3 tests) and third-party libraries.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from . import _engine, _firth, stats
from ._capture import capture_fd1
from ._inputs import (
    binary_coding,
    check_conditioning_dosages,
    check_int,
    check_phenotype_values,
    column_names,
    conditioning_variants,
    interaction_column,
    match_labels,
    screen_covariates,
    tested_positions,
    to_float_matrix,
)
from .sources import ArraySource, CodeChunk, GenotypeSource, is_source

__all__ = [
    "DEFAULT_MAX_ITER",
    "DEFAULT_TOL",
    "ROBUST_MODES",
    "PhenotypePlan",
    "ScanPlan",
    "prepare_scan",
    "scan_chunk",
]


#: Largest number of IRLS updates per logistic fit. IRLS converges quadratically: from the
#: covariates-only warm start a GWAS fit typically meets the tolerance in 4 to 7 updates; 25 (the
#: limit R's ``glm`` uses) leaves room for rare variants and large effects without letting a
#: diverging fit run long. Fits that approach separation are stopped earlier by the module's
#: separation check.
DEFAULT_MAX_ITER = 25
#: Convergence tolerance of the logistic fits. The module compares it with the squared change of
#: the rotated coefficients, which (the rotation being orthonormal) is the squared Euclidean change
#: of the linear predictor summed over all observations. Below 1e-10 the last update moved the
#: linear predictor by less than 1e-5 in total, so, by quadratic convergence, the estimates are
#: accurate to about 1e-10, well beyond what downstream statistics need, at the cost of at most one
#: more update than a loose tolerance.
DEFAULT_TOL = 1e-10
_MODELS = ("linear", "logistic")
#: The tests of a logistic scan: the likelihood-ratio test of every variant, or a score screen.
LOGISTIC_TESTS = ("lrt", "score")
#: Default p-value threshold of the score screen: variants with a smaller score p get the LRT.
DEFAULT_SCREEN_P = 0.05
#: The score screen's carrier rule: a variant with fewer minor-allele carriers than this among
#: the cases or among the controls always gets the likelihood-ratio test. The score test's
#: chi-square approximation rests on the carriers' residuals averaging out; with a handful of
#: carriers in one group it can miss a strong effect (its information is evaluated at the null,
#: where a rare variant's contribution is small), so such variants are never answered by it.
SCREEN_MIN_CARRIERS = 10
#: The values of the ``robust`` option of :func:`locusscan.scan` besides None.
ROBUST_MODES = ("hc3",)


# --------------------------------------------------------------------------------------------
# The prepared, picklable description of a scan.


@dataclass(frozen=True)
class PhenotypePlan:
    """One phenotype, ready for the module: its kept samples, outcome and covariate design."""

    name: str
    #: Indices of the kept samples among the source's rows, or None when all are kept.
    rows: np.ndarray | None
    #: Outcome at the kept samples (float64; 0/1 for a logistic model).
    y: np.ndarray
    #: Kept samples x p covariate design passed to the module (intercept included if added).
    covariates: np.ndarray
    #: Whether the design holds a constant column (so a constant genotype is collinear with it).
    has_constant: bool
    #: The interaction covariate at the kept samples, on the scale given (None without one).
    interaction: np.ndarray | None = None


@dataclass(frozen=True)
class TraitGroup:
    """Linear phenotypes scanned on the same samples with the same design, tested together.

    The genotype work of a variant (its kept rows, Gram matrix and factor) is shared by the
    group; each trait's own numbers come out as they would alone (see ``locusscan._kernels``).
    """

    #: Positions of the group's phenotypes in ``ScanPlan.phenotypes``.
    members: tuple[int, ...]
    #: The engine's state of the group, prepared once (see :mod:`locusscan._engine`).
    state: _engine.LinearState
    #: Per member, the samples whose phenotype differs from its most common value: a variant
    #: dropping fewer samples cannot leave the phenotype constant.
    off_mode: np.ndarray


@dataclass(frozen=True)
class ScanPlan:
    """Everything :func:`scan_chunk` needs besides the genotypes. Picklable."""

    model: str
    block_size: int
    tested: tuple[int, ...]
    max_iter: int
    tol: float
    phenotypes: tuple[PhenotypePlan, ...]
    #: Whether the output carries a ``phenotype`` column (several phenotypes scanned).
    multi: bool
    #: Which logistic rows are refitted by Firth's penalized likelihood (see locusscan._firth).
    firth: str = "fallback"
    #: Whether the output carries the imputation quality ``info`` of the dosages.
    info: bool = False
    #: Name of the covariate whose product with each variant joins the design (None: no term).
    interaction: str | None = None
    #: Robust standard errors of the linear model ("hc3"), or None for the ordinary ones.
    robust: str | None = None
    #: Positions (in the source) of the conditioning variants: their rows say CONDITIONED.
    conditioned: tuple[int, ...] = ()
    #: Linear phenotypes tested together, grouped by samples and design (empty: one by one).
    trait_groups: tuple[TraitGroup, ...] = ()
    #: Per phenotype, the engine's covariates-only fit of a logistic scan of single variants
    #: (None where the engine cannot serve the phenotype; empty: every row to the module).
    logistic_states: tuple[_engine.LogisticState | None, ...] = ()
    #: "lrt", or "score": a score test first, the likelihood-ratio test only for variants with a
    #: score p below ``screen_p`` or few minor-allele carriers (see :data:`SCREEN_MIN_CARRIERS`).
    logistic_test: str = "lrt"
    screen_p: float = DEFAULT_SCREEN_P

    @property
    def reads_stored(self) -> bool:
        """Whether chunks may arrive in a source's stored form (``.bed`` 2-bit codes).

        Only the scan engine's linear groups read them; every other test gets float64 dosages.
        """
        return bool(self.trait_groups)


def _trait_groups(plans: list[PhenotypePlan]) -> tuple[TraitGroup, ...]:
    """Group linear phenotypes by kept samples and design; residualise and pack each group."""
    keys: dict[tuple[bytes, bytes, tuple[int, ...]], list[int]] = {}
    for k, pheno in enumerate(plans):
        rows = b"" if pheno.rows is None else pheno.rows.tobytes()
        key = (rows, pheno.covariates.tobytes(), pheno.covariates.shape)
        keys.setdefault(key, []).append(k)
    groups = []
    for members in keys.values():
        design = plans[members[0]].covariates
        n = design.shape[0]
        state = _engine.linear_state(design, np.column_stack([plans[k].y for k in members]))
        off_mode = np.empty(len(members), dtype=np.int64)
        for t, k in enumerate(members):
            _, counts = np.unique(plans[k].y, return_counts=True)
            off_mode[t] = n - counts.max()
        groups.append(TraitGroup(tuple(members), state, off_mode))
    return tuple(groups)


def _check_screen(
    model: str, block_size: int, interaction: Any, logistic_test: str, screen_p: float
) -> None:
    """Refuse a score screen the scan cannot run, with what to change."""
    if logistic_test not in LOGISTIC_TESTS:
        raise ValueError(f"logistic_test must be one of {LOGISTIC_TESTS}, got {logistic_test!r}")
    if logistic_test == "lrt":
        return
    if model != "logistic":
        raise ValueError("logistic_test='score' applies to model='logistic' only")
    if block_size != 1 or interaction is not None:
        raise ValueError(
            "logistic_test='score' tests single variants: use block_size=1 and no interaction"
        )
    if isinstance(screen_p, bool) or not isinstance(screen_p, (int, float)):
        raise TypeError(f"screen_p must be a number, got {type(screen_p).__name__}")
    if not 0.0 < screen_p <= 1.0:
        raise ValueError(f"screen_p must lie in (0, 1], got {screen_p!r}")


def _logistic_states(
    plans: list[PhenotypePlan], max_iter: int, tol: float
) -> tuple[_engine.LogisticState | None, ...]:
    """Make each binary phenotype's covariates-only fit once, for every chunk to reuse."""
    states = []
    with capture_fd1():  # the module prints any separation line itself, call by call
        for pheno in plans:
            states.append(_engine.logistic_state(pheno.covariates, pheno.y, max_iter, tol))
    return tuple(states)


def prepare_scan(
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
    phenotype_names: Sequence[Any] | None = None,
    covariate_names: Sequence[Any] | None = None,
    drop_redundant_covariates: bool = False,
    firth: str = "fallback",
    info: bool = False,
    condition: Any = None,
    interaction: str | int | None = None,
    robust: str | None = None,
    logistic_test: str = "lrt",
    screen_p: float = DEFAULT_SCREEN_P,
) -> tuple[ScanPlan, GenotypeSource, list[str] | None, dict[str, Any]]:
    """Validate the inputs of :func:`scan` and build its picklable plan.

    Used by :func:`scan` and by schedulers (process pools, Dask) that run :func:`scan_chunk`
    themselves. Parameters are those of :func:`scan`.

    Returns
    -------
    plan : ScanPlan
        The prepared job description.
    source : GenotypeSource
        The genotypes (an :class:`ArraySource` when an array was given).
    variant_ids : list of str or None
        One identifier per variant, or None for the positions ("0", "1", ...).
    attrs : dict
        Metadata for the result table's ``attrs`` (sample counts per phenotype, model, options).
    """
    if model not in _MODELS:
        raise ValueError(f"model must be one of {_MODELS}, got {model!r}")
    _check_screen(model, block_size, interaction, logistic_test, screen_p)
    if firth not in _firth.FIRTH_MODES:
        raise ValueError(f"firth must be one of {_firth.FIRTH_MODES}, got {firth!r}")
    if robust is not None and robust not in ROBUST_MODES:
        raise ValueError(f"robust must be None or one of {ROBUST_MODES}, got {robust!r}")
    if robust is not None and model != "linear":
        raise ValueError(
            f"robust={robust!r} applies to the linear model; logistic rows are tested by the "
            "likelihood ratio"
        )
    block_size = check_int(block_size, "block_size", 1)
    if interaction is not None and (block_size != 1 or test is not None):
        raise ValueError(
            "interaction tests one variant at a time (the joint test of the variant and its "
            "interaction, and the interaction's own test): leave block_size at 1 and test unset"
        )
    tested = tested_positions(test, block_size)
    max_iter = check_int(max_iter, "max_iter", 1)
    if isinstance(tol, bool) or not isinstance(tol, (int, float, np.floating, np.integer)):
        raise TypeError(f"tol must be a number, got {tol!r}")
    tol = float(tol)
    if not (math.isfinite(tol) and tol >= 0):
        raise ValueError(f"tol must be a finite number >= 0, got {tol}")

    source: GenotypeSource = genotypes if is_source(genotypes) else ArraySource(genotypes)
    shape = tuple(int(x) for x in source.shape)
    if len(shape) != 2:
        raise ValueError(f"a genotype source's shape must be (n_samples, n_variants), got {shape}")
    n_samples, n_variants = shape

    if variant_ids is not None:
        ids: list[str] | None = [str(v) for v in variant_ids]
    else:
        found = getattr(source, "variant_ids", None)
        ids = None if found is None else [str(v) for v in found]
    if ids is not None and len(ids) != n_variants:
        raise ValueError(f"variant_ids has {len(ids)} entries but there are {n_variants} variants")

    genotype_labels = getattr(source, "sample_ids", None)
    if genotype_labels is not None:
        genotype_labels = pd.Index(genotype_labels)
        if len(genotype_labels) != n_samples:
            raise ValueError(
                f"the genotype source has {len(genotype_labels)} sample_ids for {n_samples} samples"
            )
    cond_names: list[str] = []
    conditioned: tuple[int, ...] = ()
    matching = {"phenotype": phenotype, "covariates": covariates}
    if condition is not None:
        matching["condition"], cond_names, conditioned = conditioning_variants(
            condition, source, ids
        )
    labels, matched, absent = match_labels(n_samples, genotype_labels, matching)
    phenotype, covariates = matched["phenotype"], matched["covariates"]
    no_rows = np.zeros(n_samples, dtype=bool)
    absent_y, absent_c = absent.get("phenotype", no_rows), absent.get("covariates", no_rows)

    y_all, y_found = to_float_matrix(phenotype, "phenotype")
    if y_all.shape[0] != n_samples:
        raise ValueError(
            f"phenotype has {y_all.shape[0]} samples but genotypes has {n_samples} (rows are "
            "samples, in the same order; pandas inputs with sample labels on two or more inputs "
            "are matched by label)"
        )
    if y_all.shape[1] == 0:
        raise ValueError("phenotype has no columns")
    pheno_names = column_names(phenotype_names, y_found, y_all.shape[1], "pheno", "phenotype_names")

    if covariates is None:
        cov_all, cov_found = np.empty((n_samples, 0)), None
    else:
        cov_all, cov_found = to_float_matrix(covariates, "covariates")
        if cov_all.shape[0] != n_samples:
            raise ValueError(
                f"covariates has {cov_all.shape[0]} samples but genotypes has {n_samples} (rows "
                "are samples, in the same order)"
            )
    cov_names = column_names(
        covariate_names, cov_found, cov_all.shape[1], "covar", "covariate_names"
    )
    cov_ok = np.isfinite(cov_all).all(axis=1)
    e_column = None if interaction is None else interaction_column(interaction, cov_names)
    cond_all = np.empty((n_samples, 0))
    if condition is not None:
        cond_all, _ = to_float_matrix(matched["condition"], "condition")
        if cond_all.shape[0] != n_samples:
            raise ValueError(
                f"condition has {cond_all.shape[0]} samples but genotypes has {n_samples} (rows "
                "are samples, in the same order)"
            )
        check_conditioning_dosages(cond_all, cond_names)
        clash = sorted(set(cond_names) & set(cov_names))
        if clash:
            raise ValueError(
                f"conditioning variant {clash[0]!r} has the name of a covariate; rename the "
                "covariate"
            )
    cond_ok = ~np.isnan(cond_all).any(axis=1)

    plans = []
    samples: dict[str, dict[str, int]] = {}
    design_columns: dict[str, list[str]] = {}
    dropped_covariates: dict[str, dict[str, str]] = {}
    designs: dict[bytes, tuple[np.ndarray, list[str], bool, dict[str, str]]] = {}
    for j, name in enumerate(pheno_names):
        y = y_all[:, j]
        check_phenotype_values(y, name, labels)
        if model == "logistic":
            y = binary_coding(y, name)
        has_y = ~np.isnan(y)
        keep = has_y & cov_ok & cond_ok
        samples[name] = {
            "used": int(keep.sum()),
            "missing_phenotype": int((~has_y & ~absent_y).sum()),
            "missing_covariate": int((has_y & ~cov_ok & ~absent_c).sum()),
        }
        if condition is not None:
            samples[name]["missing_condition"] = int((has_y & cov_ok & ~cond_ok).sum())
        if absent:
            samples[name]["absent_from_phenotype_table"] = int(absent_y.sum())
            samples[name]["absent_from_covariate_table"] = int((has_y & absent_c).sum())
        if not keep.any():
            raise ValueError(
                f"phenotype {name!r} has no sample with both a phenotype and complete covariates"
                + (" and conditioning variants" if condition is not None else "")
            )
        for k, variant in enumerate(cond_names):
            values = cond_all[keep, k]
            if (values == values[0]).all():
                raise ValueError(
                    f"conditioning variant {variant!r} is constant ({values[0]:g}) over the "
                    f"{values.size} samples used for phenotype {name!r}: it adds nothing to the "
                    "model; leave it out of condition"
                )
        e_kept = None
        if e_column is not None:
            e_kept = np.ascontiguousarray(cov_all[keep, e_column])
            if (e_kept == e_kept[0]).all():
                raise ValueError(
                    f"interaction covariate {cov_names[e_column]!r} is constant over the "
                    f"{e_kept.size} samples used for phenotype {name!r}: its product with a "
                    "variant is the variant itself; choose a covariate that varies"
                )
        y_kept = y[keep]
        if model == "logistic":
            values = np.unique(y_kept)
            if values.size < 2:
                raise ValueError(
                    f"logistic phenotype {name!r} has only "
                    f"{'cases' if values[0] == 1 else 'controls'} among its usable samples"
                )
        # Phenotypes missing on the same samples share their design (and its checks).
        key = keep.tobytes()
        if key not in designs:
            designs[key] = screen_covariates(
                np.column_stack([cov_all[keep], cond_all[keep]]),
                [*cov_names, *cond_names],
                intercept=intercept,
                drop=drop_redundant_covariates,
                phenotype=name,
            )
        cov, names, has_constant, dropped = designs[key]
        if dropped:
            dropped_covariates[name] = dict(dropped)
        if e_column is not None and cov_names[e_column] in dropped:
            raise ValueError(
                f"phenotype {name!r}: the interaction covariate {cov_names[e_column]!r} would be "
                f"dropped ({dropped[cov_names[e_column]]}); remove the covariate it duplicates"
            )
        if model == "logistic" and cov.shape[1] == 0:
            raise ValueError(
                "the logistic model needs at least one covariate column: set intercept=True or "
                "pass covariates"
            )
        plans.append(
            PhenotypePlan(
                name=name,
                rows=None if keep.all() else np.flatnonzero(keep),
                y=np.ascontiguousarray(y_kept),
                covariates=cov,
                has_constant=has_constant,
                interaction=e_kept,
            )
        )
        design_columns[name] = list(names)

    groups: tuple[TraitGroup, ...] = ()
    if model == "linear" and block_size == 1 and robust is None and e_column is None:
        groups = _trait_groups(plans)
    logistic_states: tuple[_engine.LogisticState | None, ...] = ()
    if model == "logistic" and block_size == 1 and e_column is None:
        logistic_states = _logistic_states(plans, max_iter, tol)
    plan = ScanPlan(
        model=model,
        block_size=block_size,
        tested=tested,
        max_iter=max_iter,
        tol=tol,
        phenotypes=tuple(plans),
        multi=len(plans) > 1,
        firth=firth,
        info=bool(info),
        interaction=None if e_column is None else cov_names[e_column],
        robust=robust,
        conditioned=conditioned,
        trait_groups=groups,
        logistic_states=logistic_states,
        logistic_test=logistic_test,
        screen_p=float(screen_p),
    )
    attrs: dict[str, Any] = {
        "model": model,
        "block_size": block_size,
        "test": list(tested),
        "max_iter": max_iter,
        "tol": tol,
        "samples": samples,
        "covariate_columns": design_columns,
    }
    if condition is not None:
        attrs["condition"] = cond_names
    if e_column is not None:
        attrs["interaction"] = cov_names[e_column]
    if robust is not None:
        attrs["robust"] = robust
    if drop_redundant_covariates:
        attrs["dropped_covariates"] = dropped_covariates
    if model == "logistic":
        attrs["firth"] = firth
        attrs["logistic_test"] = logistic_test
        if logistic_test == "score":
            attrs["screen_p"] = float(screen_p)
    return plan, source, ids, attrs


# --------------------------------------------------------------------------------------------
# One chunk.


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
    dosage lies at least 0.5 from the major homozygote's.
    """
    kept = ~np.isnan(g)
    total = np.where(kept, g, 0.0).sum(axis=0)
    major = np.where(total <= np.count_nonzero(kept, axis=0), 0.0, 2.0)  # mean dosage <= 1
    with np.errstate(invalid="ignore"):
        carrier = kept & (np.abs(g - major) >= 0.5)
    case = (y == 1)[:, None]
    in_cases = np.count_nonzero(carrier & case, axis=0)
    in_controls = np.count_nonzero(carrier & ~case, axis=0)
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
