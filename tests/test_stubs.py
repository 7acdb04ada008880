"""The installed type stubs describe the compiled modules as they are."""

from __future__ import annotations

import ast
import importlib
import re
import sys
from pathlib import Path

import locusscan
import pytest


def _stub_of(module: str) -> Path:
    if module == "locusfit":
        for entry in map(Path, sys.path):
            candidate = entry / "locusfit-stubs" / "__init__.pyi"
            if candidate.is_file():
                return candidate
        pytest.fail("the locusfit-stubs package is not installed")
    return Path(locusscan.__file__).parent / (module.split(".")[-1] + ".pyi")


@pytest.mark.parametrize("module", ["locusfit", "locusscan._kernels"])
def test_stub_functions_and_arities_match_the_compiled_module(module: str) -> None:
    compiled = importlib.import_module(module)
    tree = ast.parse(_stub_of(module).read_text(encoding="utf-8"))
    stubbed = {
        node.name: len(node.args.posonlyargs) + len(node.args.args)
        for node in tree.body
        if isinstance(node, ast.FunctionDef)
    }
    exported = {name for name in dir(compiled) if not name.startswith("_")}
    assert set(stubbed) == exported
    for name, arity in stubbed.items():
        # pybind11 writes the signature as the docstring's first line: name(arg0: ..., ...) -> ...
        first_line = getattr(compiled, name).__doc__.splitlines()[0]
        params = re.match(rf"{name}\((.*)\) ->", first_line)
        assert params is not None, first_line
        depth, count = 0, 1 if params.group(1) else 0
        for char in params.group(1):
            depth += char in "[("
            depth -= char in "])"
            count += char == "," and depth == 0
        assert count == arity, f"{module}.{name}: stub has {arity} parameters, module {count}"


def test_locusscan_declares_its_inline_types() -> None:
    assert (Path(locusscan.__file__).parent / "py.typed").is_file()
