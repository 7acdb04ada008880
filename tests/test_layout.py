"""The package's modules import one another in one direction only (no import circle)."""

from __future__ import annotations

import ast
from pathlib import Path

import locusscan

PACKAGE = Path(locusscan.__file__).parent
MODULES = {path.stem: path for path in PACKAGE.glob("*.py")}
# The package's own compiled modules (e.g. _kernels): imported by Python modules, import nothing.
COMPILED = {p.name.split(".")[0] for p in PACKAGE.iterdir() if p.suffix in (".so", ".pyd")}


def _imports(name: str) -> set[str]:
    """Modules of the package that ``name`` imports anywhere (top level, functions, type checks)."""
    found: set[str] = set()
    for node in ast.walk(ast.parse(MODULES[name].read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom):
            if node.level == 1 or (node.module or "").split(".")[0] == "locusscan":
                parts = (node.module or "").split(".")
                target = parts[-1] if node.level == 1 else (parts[1] if len(parts) > 1 else "")
                if target:
                    found.add(target)
                else:  # from . import a, b: submodules, or names from the package itself
                    found.update(
                        a.name if a.name in MODULES or a.name in COMPILED else "__init__"
                        for a in node.names
                    )
        elif isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == "locusscan":
                    found.add(parts[1] if len(parts) > 1 else "__init__")
    found.discard(name)
    return found


def test_the_import_graph_has_no_cycle_and_nothing_imports_the_package_root() -> None:
    graph = {name: _imports(name) for name in MODULES}
    known = set(MODULES) | COMPILED
    assert set().union(*graph.values()) <= known, "import of a module that does not exist"
    importers_of_root = sorted(n for n, deps in graph.items() if "__init__" in deps)
    assert importers_of_root == [], f"{importers_of_root} import the package root"

    done: set[str] = set()

    def visit(name: str, path: list[str]) -> None:
        if name in path:
            cycle = " -> ".join([*path[path.index(name) :], name])
            raise AssertionError(f"import cycle: {cycle}")
        if name in done:
            return
        for dep in sorted(graph.get(name, set())):
            visit(dep, [*path, name])
        done.add(name)

    for name in sorted(graph):
        visit(name, [])


def test_the_plan_and_unit_of_work_sit_below_every_executor() -> None:
    assert _imports("_plan") <= {"stats", "_capture", "_firth", "_engine"} | COMPILED
    for kernel_side in ("_firth", "_engine"):
        assert _imports(kernel_side) <= COMPILED
    for executor in ("_pool", "_distributed"):
        assert "_plan" in _imports(executor)
        assert not _imports(executor) & {"scanning", "pipeline", "cli", "_pool", "_distributed"}
