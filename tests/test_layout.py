"""The package's modules import one another in one direction only (no import circle)."""

from __future__ import annotations

import ast
from pathlib import Path

import locusscan

PACKAGE = Path(locusscan.__file__).parent
# Modules by dotted name below the package ("io", "genotypes" for its __init__, "genotypes.bed").
MODULES = {
    ".".join(path.relative_to(PACKAGE).with_suffix("").parts).removesuffix(".__init__"): path
    for path in PACKAGE.rglob("*.py")
    if path.relative_to(PACKAGE).parts != ("__init__.py",) and "__pycache__" not in path.parts
}
MODULES["__init__"] = PACKAGE / "__init__.py"
# The package's own compiled modules (e.g. _kernels): imported by Python modules, import nothing.
COMPILED = {p.name.split(".")[0] for p in PACKAGE.iterdir() if p.suffix in (".so", ".pyd")}
FORMATS = ("bed", "bgen", "pgen", "vcf")


def _package_or_module(parts: list[str]) -> str:
    """What ``from PARTS[:-1] import PARTS[-1]`` imports: a module, else a name of the package."""
    name = ".".join(parts)
    if name in MODULES or name in COMPILED:
        return name
    return ".".join(parts[:-1]) or "__init__"


def _imports(name: str) -> set[str]:
    """Modules of the package that ``name`` imports anywhere (top level, functions, type checks)."""
    path = MODULES[name]
    package = list(path.relative_to(PACKAGE).parts[:-1])  # where relative imports start
    found: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom):
            module = (node.module or "").split(".") if node.module else []
            if node.level:
                base = package[: len(package) - (node.level - 1)]
            elif module[0] == "locusscan":
                base, module = [], module[1:]
            else:
                continue
            if module:
                found.add(".".join(base + module))
            else:  # from . import a, b: submodules, or names from the package itself
                found.update(_package_or_module([*base, alias.name]) for alias in node.names)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == "locusscan":
                    found.add(".".join(parts[1:]) or "__init__")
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
    assert (
        _imports("_plan")
        <= {"stats", "_capture", "_errors", "_firth", "_engine", "_inputs", "sources"} | COMPILED
    )
    # The unit of work stands on the plan, never the other way round.
    assert (
        _imports("_chunk")
        <= {"_plan", "stats", "_capture", "_errors", "_firth", "_engine", "_inputs", "sources"}
        | COMPILED
    )
    assert "_chunk" not in _imports("_plan")
    assert _imports("_inputs") <= {"_errors", "sources"}
    assert _imports("sources") == set()
    assert _imports("_firth") <= COMPILED
    assert _imports("_engine") <= {"sources"} | COMPILED
    for executor in ("_pool", "_distributed"):
        assert "_plan" in _imports(executor)
        assert not _imports(executor) & {"scanning", "pipeline", "cli", "_pool", "_distributed"}


def test_each_genotype_format_stands_on_the_shared_base_alone() -> None:
    """A format module needs the base and the text inputs, never another format or the scan."""
    allowed = {"genotypes.base", "io", "_errors", "_typing"} | COMPILED
    for fmt in FORMATS:
        own = {"genotypes.vcftext"} if fmt == "vcf" else set()
        assert _imports(f"genotypes.{fmt}") <= allowed | own, fmt
    # The VCF text parser is the VCF format's own helper, on the same footing.
    assert _imports("genotypes.vcftext") <= allowed
    assert _imports("genotypes.base") <= {"io", "_typing"}
    # Outside the package, modules reach the formats through its registry, not one by one.
    outside = {
        name: deps & {f"genotypes.{fmt}" for fmt in FORMATS}
        for name, deps in ((n, _imports(n)) for n in MODULES if not n.startswith("genotypes"))
    }
    assert {name: deps for name, deps in outside.items() if deps} == {}


def test_errors_sit_at_the_bottom_and_the_run_options_below_the_pipeline() -> None:
    # Any module may raise an error naming its arguments; the errors import nothing.
    assert _imports("_errors") == set()
    # The options are declared once, below both the pipeline and the command line that read them.
    assert {"_options"} <= _imports("pipeline") & _imports("cli")
    assert not _imports("_options") & {"pipeline", "cli", "scanning", "_runscans"}
    # The scans of a file run sit between the pipeline and the coordinator.
    assert {"_options", "scanning"} <= _imports("_runscans")
    assert "_runscans" in _imports("pipeline") and not _imports("_runscans") & {"pipeline", "cli"}


def test_result_columns_and_file_commits_sit_below_the_tables() -> None:
    assert _imports("columns") == set()
    assert _imports("_atomic") <= {"_signals", "_typing"}
    assert {"columns", "_atomic"} <= _imports("output")


def test_no_module_imports_another_modules_private_names() -> None:
    """Names shared between modules are public (no underscore); private ones stay at home."""
    borrowed = []
    for name, path in MODULES.items():
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if (
                isinstance(node, ast.ImportFrom)
                and node.module
                and (node.level or node.module.split(".")[0] == "locusscan")
            ):
                borrowed += [
                    f"{name}: {node.module}.{a.name}"
                    for a in node.names
                    if a.name.startswith("_") and not a.name.endswith("__")
                ]
    assert borrowed == []
