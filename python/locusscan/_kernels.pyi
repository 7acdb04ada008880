"""Type information of locusscan's private compiled module (built from src/bindings)."""

import numpy as np
import numpy.typing as npt

def firth_lrt(
    genotypes: npt.ArrayLike,
    covariates: npt.ArrayLike,
    phenotype: npt.ArrayLike,
    test_size: int,
    tested_cols: list[int],
    blocks: list[int],
    res: npt.NDArray[np.float64],
    max_iter: int,
    tol: float,
) -> npt.NDArray[np.int8]: ...
def variant_sums(g: npt.ArrayLike, weights: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
def linear_hc3(
    genotypes: npt.ArrayLike,
    covariates: npt.ArrayLike,
    phenotype: npt.ArrayLike,
    test_size: int,
    tested_cols: list[int],
    res: npt.NDArray[np.float64],
) -> None: ...
def logistic_lrt_ends(
    genotypes: npt.ArrayLike,
    covariates: npt.ArrayLike,
    phenotype: npt.ArrayLike,
    test_size: int,
    tested_cols: list[int],
    res: npt.NDArray[np.float64],
    max_iter: int,
    tol: float,
) -> npt.NDArray[np.int8]: ...
def bgen_dosages(
    block: bytes | bytearray | memoryview,
    n_samples: int,
    sample_index: npt.NDArray[np.int64] | None,
    out: npt.NDArray[np.float64],
    row: int,
) -> None: ...
def vcf_sites(
    text: bytes | bytearray | memoryview, final: bool
) -> tuple[int, npt.NDArray[np.int64], list[tuple[str, int, str, str, str]], int, str]: ...
def vcf_dosages(
    text: bytes | bytearray | memoryview,
    final: bool,
    skip: npt.NDArray[np.int64],
    n_samples: int,
    subset: npt.NDArray[np.int64] | None,
    want_ds: bool,
    out: npt.NDArray[np.float64],
    cursor: tuple[int, int, int, int, int],
) -> tuple[tuple[int, int, int, int, int], str]: ...
def bcf_sites(
    data: bytes | bytearray | memoryview, final: bool
) -> tuple[int, npt.NDArray[np.int64], list[tuple[int, int, str, str, str]], int, str]: ...
def bcf_dosages(
    data: bytes | bytearray | memoryview,
    final: bool,
    skip: npt.NDArray[np.int64],
    n_samples: int,
    subset: npt.NDArray[np.int64] | None,
    want_ds: bool,
    gt_key: int,
    ds_key: int,
    out: npt.NDArray[np.float64],
    cursor: tuple[int, int, int, int, int],
) -> tuple[tuple[int, int, int, int, int], str]: ...
def linear_group(
    covariates: npt.ArrayLike, y: npt.ArrayLike
) -> tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
]: ...
def linear_scan(
    g: npt.ArrayLike,
    design: npt.NDArray[np.float64],
    ctc: npt.NDArray[np.float64],
    traits: npt.NDArray[np.float64],
    cty: npt.NDArray[np.float64],
    yty: npt.NDArray[np.float64],
    res: npt.NDArray[np.float64],
    answered: npt.NDArray[np.uint8],
) -> None: ...
def logistic_group(
    covariates: npt.ArrayLike, y: npt.ArrayLike, max_iter: int, tol: float
) -> tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    float,
    bool,
]: ...
def logistic_scan(
    g: npt.ArrayLike,
    design: npt.NDArray[np.float64],
    y: npt.NDArray[np.float64],
    beta: npt.NDArray[np.float64],
    fitted: npt.NDArray[np.float64],
    information: npt.NDArray[np.float64],
    ctc: npt.NDArray[np.float64],
    loglik: float,
    max_iter: int,
    tol: float,
    score: bool,
    res: npt.NDArray[np.float64],
    answered: npt.NDArray[np.uint8],
    group: int = ...,
) -> int: ...
def logistic_scan_bed(
    codes: npt.NDArray[np.uint8],
    sample_map: npt.NDArray[np.int64],
    dosages: npt.NDArray[np.float64],
    design: npt.NDArray[np.float64],
    y: npt.NDArray[np.float64],
    beta: npt.NDArray[np.float64],
    fitted: npt.NDArray[np.float64],
    information: npt.NDArray[np.float64],
    ctc: npt.NDArray[np.float64],
    loglik: float,
    max_iter: int,
    tol: float,
    score: bool,
    res: npt.NDArray[np.float64],
    answered: npt.NDArray[np.uint8],
    group: int = ...,
) -> int: ...
def linear_scan_bed(
    codes: npt.NDArray[np.uint8],
    sample_map: npt.NDArray[np.int64],
    dosages: npt.NDArray[np.float64],
    weights: npt.NDArray[np.float64],
    design: npt.NDArray[np.float64],
    ctc: npt.NDArray[np.float64],
    traits: npt.NDArray[np.float64],
    cty: npt.NDArray[np.float64],
    yty: npt.NDArray[np.float64],
    res: npt.NDArray[np.float64],
    answered: npt.NDArray[np.uint8],
) -> npt.NDArray[np.float64]: ...
def read_numeric_table(
    text: bytes | bytearray | memoryview,
    start: int,
    sep: str,
    n_fields: int,
    id_field: int,
    value_fields: list[int],
) -> tuple[int, npt.NDArray[np.float64], bytes, npt.NDArray[np.int64]] | str: ...
def match_ids(
    ids: bytes, id_ends: npt.NDArray[np.int64], rows: int, wanted: list[str]
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.bool_]] | None: ...
def split_plain_fields(
    text: bytes | bytearray | memoryview, n_fields: int
) -> tuple[int, list[bytes], list[int], list[bool]] | str: ...
def minor_carriers(
    g: npt.ArrayLike, y: npt.ArrayLike
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
def separated_blocks(
    g: npt.ArrayLike, y: npt.ArrayLike, block_size: int, has_constant: bool
) -> npt.NDArray[np.bool_]: ...
