"""Genome-wide association scans on top of the locusfit regression kernels."""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("locusfit")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

__all__ = ["__version__"]
