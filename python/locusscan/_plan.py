"""The plan of a scan.

:func:`prepare_scan` checks the inputs of :func:`locusscan.scan` (through
:mod:`locusscan._inputs`) and turns them into a picklable :class:`ScanPlan`, grouping phenotypes
that share their samples; :func:`locusscan._chunk.scan_chunk` (the unit of work) scans one chunk
of variants for every phenotype of a plan. This module
imports only :mod:`locusscan.sources`, :mod:`locusscan._inputs`, :mod:`locusscan.stats`,
:mod:`locusscan._firth` (the Firth fallback of logistic rows), :mod:`locusscan._capture`, the
compiled kernels (the shared-design engine of linear traits, HC3 tests) and third-party libraries.
"""

from __future__ import annotations

import hashlib
import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from . import _engine, _firth
from ._capture import capture_fd1
from ._errors import ArgumentError, named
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
from .sources import ArraySource, GenotypeSource, is_source

__all__ = [
    "DEFAULT_MAX_ITER",
    "DEFAULT_TOL",
    "ROBUST_MODES",
    "PhenotypePlan",
    "ScanPlan",
    "prepare_scan",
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
    """Everything :func:`~locusscan._chunk.scan_chunk` needs besides the genotypes. Picklable."""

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


def _digest(values: np.ndarray) -> bytes:
    """SHA-256 of an array's bytes in C order: equal for equal arrays of one dtype."""
    flat = np.ascontiguousarray(values).reshape(-1).view(np.uint8)
    return hashlib.sha256(flat.data).digest()


def _trait_groups(plans: list[PhenotypePlan]) -> tuple[TraitGroup, ...]:
    """Group linear phenotypes by kept samples and design; residualise and pack each group."""
    keys: dict[tuple[bytes, bytes, tuple[int, ...]], list[int]] = {}
    for k, pheno in enumerate(plans):
        # Digests of the rows and the design, not copies of them (tens of MB at biobank scale).
        rows = b"" if pheno.rows is None else _digest(pheno.rows)
        key = (rows, _digest(pheno.covariates), pheno.covariates.shape)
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

    Used by :func:`scan` and by schedulers (process pools, Dask) that run
    :func:`~locusscan._chunk.scan_chunk` themselves. Parameters are those of :func:`scan`.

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
        raise ArgumentError(
            named("robust", robust) + " applies to the linear model; logistic rows are tested by "
            "the likelihood ratio"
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
                raise ArgumentError(
                    "conditioning variant {variant!r} is constant ({value:g}) over the "
                    "{n} samples used for phenotype {name!r}: it adds nothing to the "
                    "model; leave it out of {condition}",
                    variant=variant,
                    value=values[0],
                    n=values.size,
                    name=name,
                )
        e_kept = None
        if e_column is not None:
            e_kept = np.ascontiguousarray(cov_all[keep, e_column])
            if (e_kept == e_kept[0]).all():
                raise ArgumentError(
                    "{interaction} covariate {covariate!r} is constant over the "
                    "{n} samples used for phenotype {name!r}: its product with a "
                    "variant is the variant itself; choose a covariate that varies",
                    covariate=cov_names[e_column],
                    n=e_kept.size,
                    name=name,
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
            # The covariates as they are when every sample is kept (screening copies what it
            # changes): a biobank's covariate matrix is tens of MB.
            kept = np.ascontiguousarray(cov_all) if keep.all() else cov_all[keep]
            designs[key] = screen_covariates(
                np.column_stack([kept, cond_all[keep]]) if cond_names else kept,
                [*cov_names, *cond_names],
                intercept=intercept,
                drop=drop_redundant_covariates,
                phenotype=name,
            )
        cov, names, has_constant, dropped = designs[key]
        if dropped:
            dropped_covariates[name] = dict(dropped)
        if e_column is not None and cov_names[e_column] in dropped:
            raise ArgumentError(
                "phenotype {name!r}: the {interaction} covariate {covariate!r} would be "
                "dropped ({reason}); remove the covariate it duplicates",
                name=name,
                covariate=cov_names[e_column],
                reason=dropped[cov_names[e_column]],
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
