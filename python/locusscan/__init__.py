"""Genome-wide association scans on top of the locusfit regression kernels."""

from importlib.metadata import PackageNotFoundError, version

from .scan import (
    ArraySource,
    DroppedSamplesWarning,
    GenotypeSource,
    ScanWarning,
    SeparationWarning,
    scan,
)
from .stats import ERRCODES

try:
    __version__ = version("locusfit")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

__all__ = [
    "ERRCODES",
    "ArraySource",
    "DroppedSamplesWarning",
    "GenotypeSource",
    "ScanWarning",
    "SeparationWarning",
    "__version__",
    "scan",
]
