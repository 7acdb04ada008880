"""Type information of the locusfit extension module (its three routines, positional only)."""

import numpy as np
import numpy.typing as npt

def linear_f_test(
    genotypes: npt.ArrayLike,
    covariates: npt.ArrayLike,
    phenotype: npt.ArrayLike,
    test_size: int,
    tested_cols: list[int],
    res: npt.NDArray[np.float64],
    /,
) -> None: ...
def logistic_reg(
    X: npt.ArrayLike,
    y: npt.ArrayLike,
    beta: npt.NDArray[np.float64],
    se: npt.NDArray[np.float64],
    max_iter: int,
    tol: float,
    /,
) -> float: ...
def logistic_lrt(
    genotypes: npt.ArrayLike,
    covariates: npt.ArrayLike,
    phenotype: npt.ArrayLike,
    test_size: int,
    tested_cols: list[int],
    res: npt.NDArray[np.float64],
    max_iter: int,
    tol: float,
    /,
) -> None: ...
