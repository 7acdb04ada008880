"""Phenotype and covariate tables read by the compiled reader: Python's numbers, pandas' tables."""

from __future__ import annotations

import decimal
import gzip
import math
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from locusscan import _kernels
from locusscan import io as lsio
from locusscan._tables import read_numbers
from locusscan.io import align_phenotypes

#: Decimals whose nearest double takes care: 17 digits, the ends of the double range, subnormals,
#: forms without a leading or trailing digit, signs, zeros, and the missing codes.
HARD = [
    "0.1",
    "0.30000000000000004",
    "2.2250738585072011e-308",
    "2.2250738585072014E-308",
    "4.9406564584124654e-324",
    "1e-320",
    "1.7976931348623157e308",
    "9007199254740993",
    "123456789.123456789012",
    "-0.0",
    "-0",
    "+0",
    ".5",
    "5.",
    "+3",
    "-.25e+2",
    "1E22",
    "7e-10",
    "00012.5000",
    "-9",
    "-9.0",
    "-9.00",
    "-9e0",
    "NA",
    "NaN",
    "nan",
    "na",
    "N/A",
    ".",
]


def hard_decimals(rng: np.random.Generator, count: int) -> list[str]:
    """17-digit values, long digit strings and exact midpoints between neighbouring doubles."""
    x = rng.standard_normal(count) * 10.0 ** rng.integers(-300, 300, count)
    fields = [f"{v:.17g}" for v in x]
    fields += [f"{rng.integers(1, 10)}.{''.join(map(str, rng.integers(0, 10, 30)))}e{e}"
               for e in rng.integers(-320, 308, count)]  # fmt: skip
    for v in x[: count // 2]:
        up = np.nextafter(v, np.inf)
        mid = (decimal.Decimal(float(v)) + decimal.Decimal(float(up))) / 2
        text = format(mid, "f") if abs(v) > 1e-5 and abs(v) < 1e15 else format(mid, "e")
        fields += [text, text + "1" if "e" not in text else text.replace("e", "1e")]
    return fields


def python_value(field: str) -> float:
    value = float(field) if field not in ("NA", "na", "N/A", ".", "") else math.nan
    return math.nan if value == -9.0 else value


@pytest.mark.parametrize("sep", ["\t", ",", ""])
def test_each_number_is_pythons_correctly_rounded_double(sep: str) -> None:
    # decimal.Decimal's exact midpoints make the float parse choose by round-half-even.
    with decimal.localcontext() as context:
        context.prec = 800
        fields = HARD + hard_decimals(np.random.default_rng(11), 400)
    joiner = sep or "  "
    text = "".join(f"f{i}{joiner}s{i}{joiner}{v}{joiner}1\n" for i, v in enumerate(fields))
    data = text.encode()
    # In pieces that cut lines and numbers anywhere.
    table = read_numbers(
        [data[k : k + 997] for k in range(0, len(data), 997)], sep, ["y"], 1, [2], 4
    )
    assert table is not None
    expected = np.array([python_value(v) for v in fields])
    got = table.aligned(np.arange(len(fields)))[:, 0]
    np.testing.assert_array_equal(got, expected)
    assert (np.signbit(got) == np.signbit(expected)).all()
    assert table.ids.decode() == "".join(f"s{i}" for i in range(len(fields)))


@pytest.mark.parametrize(
    "line",
    [
        "s0\tinf",  # words and spellings the general parser decides on
        "s0\t-Infinity",
        "s0\tTrue",
        "s0\t1e5000",  # beyond the double range
        "s0\t0x1p3",
        "s0\t1.5.2",
        "s0\t1e",
        'S0\t"1.5"',
        "s0\t 1.5",  # a space inside a tab-separated field
        "s0\t1.5\t2",  # more fields than the header
        "s0",  # fewer
        "NA\t1.5",  # a missing ID
        "\t1.5",
        "s\u00e9\t1.5",  # a non-ASCII byte
        "s0\t1.5\rs1\t2",
    ],
)
def test_the_compiled_reader_hands_other_forms_to_the_general_parser(line: str) -> None:
    assert read_numbers([f"s9\t1\n{line}\n".encode()], "\t", ["y"], 0, [1], 2) is None


# Tables the two readers must read alike: (file name, phenotype text, covariate text or None).
IDS = [f"id{i}" for i in range(8)]
PLAIN = [
    ("p.tsv", "FID\tIID\ty\tz\nf\tid3\t1.5\t-9\nf\tid1\tNA\t2\nf\tid0\t0.1\t3\nf\tx9\t4\t4\n"),
    ("p.txt", "#FID IID y z\nf  id3 1.5 -9 \nf id1\tnan 2\n\nf id0 0.1 3\n"),
    ("p.csv", "IID,y,z\nid3,1.5,\nid1,,2\r\nid0,0.1,3\nid5,-9.00,7\n"),
    ("p.tsv.gz", "IID\ty\tz\nid7\t2.5e-3\t1\nid2\t-0.0\t.5\n"),
]
FALLBACK = [
    ("q.tsv", "IID\ty\tz\nid3\tinf\t1\nid1\t2\t2\nid0\t3\t3\n"),
    ("q.csv", 'IID,y,z\n"id3",1.5,1\nid1,2,2\nid0,3,3\n'),
    ("q.tsv", "IID\ty\tz\nid3\t1.5\nid1\t2\t2\nid0\t3\t3\n"),
    ("q.txt", "IID y z\n  id3 1.5 1\nid1 2 2\nid0 3 3\n"),
    ("q.tsv", "IID\t y\tz\nid3\t1.5\t1\nid1\t2\t2\nid0\t3\t3\n"),
]


def _aligned(path: Path, covar: Path | None, **options: object) -> list:
    fam = pd.DataFrame({"fid": IDS, "iid": IDS})
    return align_phenotypes(fam, path, covar_path=covar, **options)  # type: ignore[arg-type]


@pytest.mark.parametrize("covariates", [False, True], ids=["alone", "with-covariates"])
@pytest.mark.parametrize(("name", "text"), PLAIN + FALLBACK)
def test_both_readers_align_the_same_samples_and_numbers(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str, text: str, covariates: bool
) -> None:
    path = tmp_path / name
    path.write_bytes(gzip.compress(text.encode()) if name.endswith(".gz") else text.encode())
    options: dict = {"pheno_names": ["y"], "covar_names": ["z"]} if covariates else {}
    covar = path if covariates else None
    fast = lsio._read_numbers(str(path), "phenotype", None)
    assert (fast is not None) == ((name, text) in PLAIN)
    got = _aligned(path, covar, **options)
    monkeypatch.setattr(lsio, "_align_numbers", lambda *args: None)
    want = _aligned(path, covar, **options)
    assert [d.name for d in got] == [d.name for d in want]
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a.values, b.values)
        assert (np.signbit(a.values) == np.signbit(b.values)).all()
        np.testing.assert_array_equal(a.sample_index, b.sample_index)
        if b.covariates is None:
            assert a.covariates is None
        else:
            np.testing.assert_array_equal(a.covariates, b.covariates)
        assert a.covariate_names == b.covariate_names
        assert a.counts == b.counts


@pytest.mark.parametrize(
    "text",
    [
        "s1 s1 0 0 1 -9\ns2 s2 0 0 2 -9\ns3 s3 0 0 0 -9\n",  # FID = IID, constant columns
        "f1\ts1\tp\tm\t1\t1.5\r\nf1  s2 p m   2 2.5  \n\nf2 s3\tp m 1 NA",  # mixed separators
        "\ufefff1 s1 0 0 1 -9\nf2 s2 0 0 1 -9\n",  # a byte-order mark
        "f1 s1 0 0 1 -9\nf2 s2 0 0 1\n",  # a short line: the general reader's message
        'f1 "s 1" 0 0 1 -9\nf2 s2 0 0 1 -9\n',  # quotes: the general reader
    ],
)
def test_fam_files_read_alike_by_both_readers(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, text: str
) -> None:
    from locusscan.genotypes import bed, read_fam

    path = tmp_path / "g.fam"
    path.write_text(text, encoding="utf-8")

    def read() -> object:
        try:
            return read_fam(tmp_path / "g")
        except lsio.InputError as err:
            return str(err)

    got = read()
    monkeypatch.setattr(bed, "plain_fields", lambda *args: None)
    want = read()
    if isinstance(want, str):
        assert got == want
    else:
        assert isinstance(got, pd.DataFrame)
        pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize("seed", range(4))
def test_id_matching_agrees_with_a_dictionary(seed: int) -> None:
    rng = np.random.default_rng(seed)
    pool = [f"s{i}" for i in range(300)] + ["", "é", "s1 ", "S1", "s10"]
    table = [str(t) for t in rng.permutation(pool)[: rng.integers(1, len(pool))]]
    if seed % 2:
        table.append(table[int(rng.integers(len(table)))])  # an ID twice: no match at all
    wanted = [str(w) for w in rng.choice(pool, size=200)]
    blob = "".join(table).encode()
    ends = np.cumsum([len(t.encode()) for t in table]).astype(np.int64)
    found = _kernels.match_ids(blob, ends, len(table), wanted)
    if len(set(table)) < len(table):
        assert found is None
        return
    row = {t: r for r, t in enumerate(table)}
    assert found is not None
    np.testing.assert_array_equal(found[0], [row.get(w, -1) for w in wanted])
    np.testing.assert_array_equal(found[1], [t in set(wanted) for t in table])
