"""The CI's steps as nox sessions, runnable by any developer without root.

    nox -s tests                      # the README's test command, under the interpreter running nox
    nox -s tests -P /path/to/python3.9  # ... under another interpreter
    nox -s lowest                     # the suite on the lowest versions pyproject.toml allows
    nox -s lint                       # ruff, ruff format, mypy, clang-format
    nox -s sanitize                   # the suite against a sanitizer build (about 20 minutes)

`lint` and `sanitize` build the package into their own environment; given `-- --venv PATH` they
use an environment that already holds it with its test extras (CI passes the one `tests` made),
which saves a build. Arguments after `--` for `tests` and `lowest` go to pytest.
"""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import tempfile

import nox

nox.options.sessions = ["tests", "lint"]
nox.options.default_venv_backend = "venv"

ROOT = pathlib.Path(__file__).resolve().parent
PYPROJECT = nox.project.load_toml(ROOT / "pyproject.toml")
# The README's install command: the package with its test extras and the test-only module.
TEST_INSTALL = (".[test,dask]", "--config-settings=cmake.define.LOCUSFIT_TESTING=ON")


def _dev_requirements(*names: str) -> list[str]:
    """Return the dev extra's entries for the named distributions (one place for their ranges)."""
    entries = PYPROJECT["project"]["optional-dependencies"]["dev"]
    chosen = [e for e in entries if re.split(r"[<>=!~;\[ ]", e, maxsplit=1)[0] in names]
    if len(chosen) != len(names):
        raise RuntimeError(f"the dev extra in pyproject.toml lacks one of {names}")
    return chosen


def _fresh_pip(session: nox.Session) -> None:
    session.run("python", "-m", "pip", "install", "-q", "--upgrade", "pip")


def _given_venv(session: nox.Session) -> pathlib.Path | None:
    """Return the environment named by `-- --venv PATH` (None without arguments)."""
    args = list(session.posargs)
    if not args:
        return None
    if len(args) != 2 or args[0] != "--venv":
        session.error("the only arguments this session takes are: -- --venv PATH")
    venv = pathlib.Path(args[1]).resolve()
    if not (venv / "bin" / "python").exists():
        session.error(f"{venv} is not a virtual environment (no bin/python)")
    return venv


@nox.session
def tests(session: nox.Session) -> None:
    """Install the package with its test extras and the test-only module, then run pytest."""
    _fresh_pip(session)
    session.install(*TEST_INSTALL)
    session.run("pytest", *session.posargs)


@nox.session
def lowest(session: nox.Session) -> None:
    """Run the suite with every direct dependency at the lowest version its range allows.

    uv resolves the package's dependencies and its test and dask extras with
    `--resolution lowest-direct`: each direct dependency at the lowest version that fits every
    range (a range elsewhere may lift it above its own lower bound: cbgen 1.0.6 needs NumPy 2),
    the dependencies of the dependencies at their newest. Run it under an interpreter that those
    versions have wheels for (3.9 ... 3.12).
    """
    _fresh_pip(session)
    session.install(*_dev_requirements("uv"))
    session.run(
        "uv",
        "pip",
        "install",
        "--python",
        os.path.join(session.virtualenv.location, "bin", "python"),
        "--resolution",
        "lowest-direct",
        "--config-setting",
        "cmake.define.LOCUSFIT_TESTING=ON",
        ".[test,dask]",
    )
    session.run("python", "-m", "pip", "list")
    session.run("pytest", *session.posargs)


@nox.session
def lint(session: nox.Session) -> None:
    """Run ruff (check and format), mypy against the installed package, clang-format on src/."""
    venv = _given_venv(session)
    _fresh_pip(session)
    session.install(*_dev_requirements("ruff", "mypy", "clang-format"))
    if venv is None:
        # mypy reads the dependencies' (and the compiled module's stub) type information from
        # an environment that holds the package.
        session.install(".[dask]")
        target = session.virtualenv.location
    else:
        target = str(venv)
    session.run("ruff", "check", "python", "tests", "bench", "examples")
    session.run("ruff", "format", "--check", "python", "tests", "bench", "examples")
    # Settings (files, strictness) in pyproject.toml.
    session.run("mypy", "--python-executable", os.path.join(target, "bin", "python"))
    sources = sorted(
        str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".hpp")
    )
    session.run("clang-format", "--dry-run", "--Werror", *sources)


@nox.session
def sanitize(session: nox.Session) -> None:
    """Run the whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer build."""
    venv = _given_venv(session)
    if venv is None:
        _fresh_pip(session)
        session.install(*TEST_INSTALL)
        venv = pathlib.Path(session.virtualenv.location)
    # .ci/sanitize works in a folder that holds the environment as venv-default.
    work = pathlib.Path(tempfile.mkdtemp(prefix="locusfit-sanitize-"))
    (work / "venv-default").symlink_to(venv, target_is_directory=True)
    try:
        session.run("bash", str(ROOT / ".ci" / "sanitize"), str(work), external=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
