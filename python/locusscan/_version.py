"""The installed version of the package."""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("locusfit")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"
