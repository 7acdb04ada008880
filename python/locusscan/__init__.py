"""Genome-wide association scans on top of the locusfit regression kernels.

The public API: :func:`scan` (arrays or genotype sources in, a results table out),
:func:`run_files` (PLINK files in, tables and plots out; the engine of ``locusscan run``), the
readers, writers and plots they use. Plot functions import matplotlib when first used.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from ._plan import DEFAULT_MAX_ITER, DEFAULT_TOL
from ._version import __version__
from .genotypes import BedSource, read_bim, read_fam
from .io import ArgumentError, InputError, align_phenotypes, read_table
from .output import annotate, read_results, write_metadata, write_results
from .pipeline import RunOptions, RunOutput, run_files
from .scanning import DroppedSamplesWarning, ScanWarning, SeparationWarning, scan
from .sources import ArraySource, GenotypeSource
from .stats import ERRCODES

if TYPE_CHECKING:
    from .plots import genomic_inflation, manhattan_plot, plot_results, qq_plot

__all__ = [
    "DEFAULT_MAX_ITER",
    "DEFAULT_TOL",
    "ERRCODES",
    "ArgumentError",
    "ArraySource",
    "BedSource",
    "DroppedSamplesWarning",
    "GenotypeSource",
    "InputError",
    "RunOptions",
    "RunOutput",
    "ScanWarning",
    "SeparationWarning",
    "__version__",
    "align_phenotypes",
    "annotate",
    "genomic_inflation",
    "manhattan_plot",
    "plot_results",
    "qq_plot",
    "read_bim",
    "read_fam",
    "read_results",
    "read_table",
    "run_files",
    "scan",
    "write_metadata",
    "write_results",
]

_PLOTS = ("genomic_inflation", "manhattan_plot", "plot_results", "qq_plot")


def __getattr__(name: str) -> Any:
    # The plot functions load matplotlib and scipy.stats; import them only when asked for.
    if name in _PLOTS:
        from . import plots

        return getattr(plots, name)
    raise AttributeError(f"module 'locusscan' has no attribute {name!r}")
