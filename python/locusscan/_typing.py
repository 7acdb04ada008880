"""Type names shared by the modules of locusscan."""

from __future__ import annotations

import os
from typing import Union

#: A file-system path as users pass it: a string or any ``os.PathLike`` (e.g. ``pathlib.Path``).
PathLike = Union[str, "os.PathLike[str]"]
