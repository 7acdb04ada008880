"""The README's Python examples run as written, and give what the text around them says."""

import pathlib

import numpy as np
import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def python_blocks():
    """The ```python blocks of the README, keyed by the section heading above each."""
    blocks = {}
    heading = ""
    fence = None  # the language of the code block being read, if any
    lines = []
    for line in README.read_text(encoding="utf-8").splitlines():
        if fence is None and line.startswith("```"):
            fence, lines = line[3:].strip(), []
        elif fence is not None and line.startswith("```"):
            if fence == "python":
                blocks[heading] = "\n".join(lines) + "\n"
            fence = None
        elif fence is not None:
            lines.append(line)
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
    return blocks


BLOCKS = python_blocks()


@pytest.fixture(scope="module")
def examples():
    """Every ```python block of the README run once, as written: heading -> its namespace."""
    assert BLOCKS, "no ```python block found in README.md"
    namespaces = {}
    for heading, code in BLOCKS.items():
        namespace = {"__name__": "readme_example"}
        exec(compile(code, f"README.md ({heading})", "exec"), namespace)
        namespaces[heading] = namespace
    return namespaces


def test_scan_example_ranks_the_planted_variant_first(examples):
    ns = examples["Scan a genome from Python"]
    table = ns["table"]
    assert len(table) == ns["m"]
    assert (table["errcode"] == ".").all()
    # The phenotype is simulated with an effect of variant 7 only.
    top = table.nsmallest(1, "p_value").iloc[0]
    assert top["variant_id"] == table["variant_id"].iloc[7]


def test_kernels_example_matches_least_squares(examples):
    ns = examples["The kernels"]
    res, genotypes, covariates, phenotype = (
        ns["res"],
        ns["genotypes"],
        ns["covariates"],
        ns["phenotype"],
    )
    n = len(phenotype)
    assert res.shape == (ns["m"], 4)
    for j in (0, 1, ns["m"] - 1):
        # Ordinary least squares from the normal equations; with one tested column F = t^2.
        x = np.column_stack([genotypes[:, j], covariates])
        beta, *_ = np.linalg.lstsq(x, phenotype, rcond=None)
        sigma2 = np.sum((phenotype - x @ beta) ** 2) / (n - x.shape[1])
        variance = sigma2 * np.linalg.inv(x.T @ x)[0, 0]
        expected = [beta[0], np.sqrt(variance), n, beta[0] ** 2 / variance]
        np.testing.assert_allclose(res[j], expected, rtol=1e-9)
