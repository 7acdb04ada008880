"""The Python surface of the locusfit extension module.

Module attributes and docstrings, the exact signature lines, the argument-mismatch message, the
argument forms each parameter kind accepts or refuses, exception translation, and importing the
module in an interpreter where NumPy cannot be imported.
"""

import subprocess
import sys
import textwrap

import locusfit
import numpy as np
import pytest

MODULE_DOC = "Toy C++ implementation with python wrapper for genome-wide association testing"

RO_MATRIX = "numpy.ndarray[numpy.float64[m, n]]"
RO_VECTOR = "numpy.ndarray[numpy.float64[m, 1]]"
RW_VECTOR = "numpy.ndarray[numpy.float64[m, 1], flags.writeable]"
RW_MATRIX = "numpy.ndarray[numpy.float64[m, n], flags.writeable, flags.c_contiguous]"

SIGNATURES = {
    "linear_f_test": (
        f"(arg0: {RO_MATRIX}, arg1: {RO_MATRIX}, arg2: {RO_VECTOR}, arg3: int, "
        f"arg4: List[int], arg5: {RW_MATRIX}) -> None"
    ),
    "logistic_reg": (
        f"(arg0: {RO_MATRIX}, arg1: {RO_VECTOR}, arg2: {RW_VECTOR}, arg3: {RW_VECTOR}, "
        "arg4: int, arg5: float) -> float"
    ),
    "logistic_lrt": (
        f"(arg0: {RO_MATRIX}, arg1: {RO_MATRIX}, arg2: {RO_VECTOR}, arg3: int, "
        f"arg4: List[int], arg5: {RW_MATRIX}, arg6: int, arg7: float) -> None"
    ),
}

STANDARD_MODULE_ATTRS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def mismatch_message(name, invoked_with):
    return (
        f"{name}(): incompatible function arguments. The following argument types are "
        f"supported:\n    1. {SIGNATURES[name]}\n\nInvoked with: {invoked_with}"
    )


# --------------------------------------------------------------------------- module attributes


def test_module_docstring():
    assert locusfit.__doc__ == MODULE_DOC


def test_module_attribute_set_and_registration_order():
    own = [k for k in vars(locusfit) if k not in STANDARD_MODULE_ATTRS]
    assert own == ["linear_f_test", "logistic_reg", "logistic_lrt"]


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_function_identity_and_docstring(name):
    fn = getattr(locusfit, name)
    assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__name__ == name
    assert fn.__module__ == "locusfit"
    assert fn.__doc__ == name + SIGNATURES[name] + "\n"


# --------------------------------------------------------------------------- call matching


def test_mismatch_message_without_arguments():
    with pytest.raises(TypeError) as info:
        locusfit.logistic_reg()
    assert str(info.value) == mismatch_message("logistic_reg", "")


def test_mismatch_message_lists_arguments_and_keywords():
    x = np.ones((3, 1))
    beta, se = np.zeros(1), np.zeros(1)
    with pytest.raises(TypeError) as info:
        locusfit.logistic_reg(x, [1.0, 0, 1], beta, se, 5, tol=1e-8)
    shown = ", ".join(repr(a) for a in (x, [1.0, 0, 1], beta, se, 5)) + "; kwargs: tol=1e-08"
    assert str(info.value) == mismatch_message("logistic_reg", shown)


def test_mismatch_message_for_a_refused_res():
    args = (np.ones((4, 1)), np.ones((4, 1)), np.ones(4), 1, [0], np.zeros((1, 4), np.float32))
    with pytest.raises(TypeError) as info:
        locusfit.linear_f_test(*args)
    shown = ", ".join(repr(a) for a in args)
    assert str(info.value) == mismatch_message("linear_f_test", shown)


@pytest.mark.parametrize(
    ("name", "n_args"), [("linear_f_test", 6), ("logistic_reg", 6), ("logistic_lrt", 8)]
)
@pytest.mark.parametrize("delta", [-1, 1])
def test_wrong_argument_count_is_type_error(name, n_args, delta):
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        getattr(locusfit, name)(*([0] * (n_args + delta)))


# --------------------------------------------------------------------------- argument forms

N = 8


def _lf_args():
    """A valid linear_f_test call: 8 observations, one block column, intercept covariate."""
    rng = np.random.default_rng(5)
    g = rng.normal(size=(N, 1))
    c = np.ones((N, 1))
    y = 1.0 + 0.5 * g[:, 0] + rng.normal(size=N)
    return [g, c, y, 1, [0], np.zeros((1, 4))]


def _lr_args():
    """A valid logistic_reg call: intercept and one predictor, zero start."""
    x = np.column_stack([np.ones(N), np.linspace(-1.0, 1.0, N)])
    y = np.array([0, 1, 0, 0, 1, 1, 0, 1], dtype=float)
    return [x, y, np.zeros(2), np.zeros(2), 25, 1e-10]


class WithIndex:
    def __index__(self):
        return 3


class WithInt:
    def __int__(self):
        return 3


def _strided(n):
    return np.zeros(2 * n)[::2]


def _readonly(a):
    a.flags.writeable = False
    return a


def _big_left_cols():
    return np.zeros((3, 6))[:, :4]


# (function, argument index, value factory, accepted?)
FORMS = [
    # read-only matrix
    ("lf", 0, lambda: _lf_args()[0].tolist(), True),
    ("lf", 0, lambda: tuple(map(tuple, _lf_args()[0])), True),
    ("lf", 0, lambda: np.arange(N).reshape(N, 1), True),
    ("lf", 0, lambda: np.arange(N, dtype=np.float32).reshape(N, 1), True),
    ("lf", 0, lambda: np.asfortranarray(_lf_args()[0]), True),
    ("lf", 0, lambda: np.arange(N, dtype=">f8").reshape(N, 1), True),
    ("lf", 0, lambda: _lf_args()[0][:, 0], True),  # 1-D: n x 1
    ("lf", 1, lambda: np.ones(N, dtype=bool), True),
    ("lf", 1, lambda: np.ones(N), True),
    ("lf", 0, lambda: np.zeros((N, 1, 1)), False),
    ("lf", 0, lambda: 5.0, False),
    ("lf", 0, lambda: None, False),
    ("lf", 0, lambda: np.array([[None]] * N, dtype=object), True),  # None becomes NaN
    ("lf", 0, lambda: np.array([["a"]] * N, dtype=object), False),
    ("lf", 0, lambda: [["x"]] * N, False),
    # read-only vector
    ("lf", 2, lambda: _lf_args()[2].reshape(N, 1), True),
    ("lf", 2, lambda: _lf_args()[2].tolist(), True),
    ("lf", 2, lambda: np.arange(N), True),
    ("lf", 2, lambda: _lf_args()[2].reshape(1, N), False),
    ("lf", 2, lambda: np.zeros((N, 2)), False),
    ("lf", 2, lambda: np.zeros((N, 1, 1)), False),
    ("lf", 2, lambda: 1.0, False),
    # integer
    ("lf", 3, lambda: True, True),
    ("lf", 3, lambda: np.int64(1), True),
    ("lf", 3, lambda: np.int32(1), True),
    ("lr", 4, lambda: WithIndex(), True),
    ("lr", 4, lambda: WithInt(), True),
    ("lr", 4, lambda: 2**31 - 1, True),
    ("lr", 4, lambda: -(2**31), True),
    ("lr", 4, lambda: 2**31, False),
    ("lr", 4, lambda: -(2**31) - 1, False),
    ("lr", 4, lambda: 3.0, False),
    ("lr", 4, lambda: np.float64(3.0), False),
    ("lr", 4, lambda: "3", False),
    ("lr", 4, lambda: None, False),
    # number
    ("lr", 5, lambda: 0, True),
    ("lr", 5, lambda: np.float32(1e-10), True),
    ("lr", 5, lambda: True, True),
    ("lr", 5, lambda: float("nan"), True),
    ("lr", 5, lambda: "1e-8", False),
    ("lr", 5, lambda: None, False),
    ("lr", 5, lambda: 10**400, False),
    # integer list
    ("lf", 4, lambda: (0,), True),
    ("lf", 4, lambda: [], True),
    ("lf", 4, lambda: range(1), True),
    ("lf", 4, lambda: np.array([0]), True),
    ("lf", 4, lambda: [True], True),
    ("lf", 4, lambda: "0", False),
    ("lf", 4, lambda: b"\x00", False),
    ("lf", 4, lambda: {0}, False),
    ("lf", 4, lambda: {0: 0}, False),
    ("lf", 4, lambda: iter([0]), False),
    ("lf", 4, lambda: [1.5], False),
    ("lf", 4, lambda: [2**31], False),
    ("lf", 4, lambda: 0, False),
    # writable vector view
    ("lr", 2, lambda: np.zeros((2, 1)), True),
    ("lr", 3, lambda: np.zeros((2, 1)), True),
    ("lr", 2, lambda: _strided(2), False),
    ("lr", 2, lambda: np.zeros(2, dtype=np.float32), False),
    ("lr", 2, lambda: np.zeros(2, dtype=np.int64), False),
    ("lr", 2, lambda: np.zeros(2, dtype=">f8"), False),
    ("lr", 3, lambda: _readonly(np.zeros(2)), False),
    ("lr", 3, lambda: np.zeros((1, 2)), False),
    ("lr", 3, lambda: [0.0, 0.0], False),
    # writable row-major matrix view
    ("lf", 5, lambda: np.zeros((1, 4), dtype=np.float32), False),
    ("lf", 5, lambda: _readonly(np.zeros((1, 4))), False),
    ("lf", 5, lambda: [[0.0] * 4], False),
    ("lf", 5, lambda: np.zeros((1, 4), dtype=np.int64), False),
]


def _call(kind, index, value):
    args = _lf_args() if kind == "lf" else _lr_args()
    args[index] = value
    fn = locusfit.linear_f_test if kind == "lf" else locusfit.logistic_reg
    return fn(*args)


@pytest.mark.parametrize(("kind", "index", "make", "accepted"), FORMS)
def test_argument_forms(kind, index, make, accepted):
    value = make()
    if accepted:
        _call(kind, index, value)
    else:
        with pytest.raises(TypeError, match=r"incompatible function arguments"):
            _call(kind, index, value)


@pytest.mark.parametrize(
    "res",
    [
        pytest.param(np.asfortranarray(np.zeros((2, 4))), id="fortran"),
        pytest.param(_big_left_cols()[:2], id="left-columns-of-larger"),
    ],
)
def test_res_views_that_are_not_c_contiguous_are_refused(res):
    g = np.arange(2 * N, dtype=float).reshape(N, 2)
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        locusfit.linear_f_test(g, np.ones((N, 1)), np.arange(N, dtype=float), 1, [0], res)


def test_converted_values_reach_the_routine():
    """True arrives as 1, a nested int list as doubles, a (n, 1) result vector is filled."""
    args = _lr_args()
    beta_ref, se_ref = np.zeros(2), np.zeros(2)
    ll_ref = locusfit.logistic_reg(args[0], args[1], beta_ref, se_ref, 1, 0.0)
    beta, se = np.zeros((2, 1)), np.zeros((2, 1))
    ll = locusfit.logistic_reg(args[0].tolist(), args[1].astype(int), beta, se, True, 0)
    assert ll == ll_ref
    np.testing.assert_array_equal(beta[:, 0], beta_ref)
    np.testing.assert_array_equal(se[:, 0], se_ref)


def test_res_is_filled_in_place_and_read_only_inputs_are_copies():
    """The same array passed as genotypes and as res: the blocks read are the values before the
    call, although earlier rows of res overwrite genotype entries of later blocks."""
    rng = np.random.default_rng(11)
    a = rng.normal(size=(4, 4))  # 4 tests of width 1, res is 4 x 4
    covariates = np.ones((4, 1))
    y = rng.normal(size=4) + 3.0 * a[:, 1]
    expected = np.zeros((4, 4))
    locusfit.linear_f_test(a.copy(), covariates, y, 1, [0], expected)
    locusfit.linear_f_test(a, covariates, y, 1, [0], a)
    np.testing.assert_array_equal(a, expected)


# --------------------------------------------------------------------------- exception translation


@pytest.mark.parametrize("fn", ["linear_f_test", "logistic_lrt"])
def test_invalid_argument_becomes_value_error_with_identical_message(fn):
    args = [np.ones((N, 2)), np.ones((N, 1)), np.ones(N), 1, [0], np.zeros((3, 4))]
    if fn == "logistic_lrt":
        args += [10, 1e-8]
    with pytest.raises(ValueError) as info:
        getattr(locusfit, fn)(*args)
    assert str(info.value) == (
        f"[locusfit.{fn}] res should be a matrix of size (n_test, test_size * 2 + 2)"
    )


class FailingSequence:
    """A sequence whose length or items raise: the error ends the call unchanged."""

    def __init__(self, fail_len):
        self.fail_len = fail_len

    def __len__(self):
        if self.fail_len:
            raise ZeroDivisionError("length")
        return 1

    def __getitem__(self, i):
        raise LookupError("item")


@pytest.mark.parametrize(("fail_len", "error"), [(True, ZeroDivisionError), (False, LookupError)])
def test_integer_list_errors_pass_through(fail_len, error):
    args = _lf_args()
    args[4] = FailingSequence(fail_len)
    with pytest.raises(error):
        locusfit.linear_f_test(*args)


def test_logistic_reg_returns_a_python_float():
    assert type(_call("lr", 4, 3)) is float


# --------------------------------------------------------------------------- NumPy at import


def test_import_without_numpy_and_first_call_imports_it():
    script = textwrap.dedent(
        """
        import sys
        sys.modules["numpy"] = None          # any import of numpy now fails
        import locusfit
        assert "numpy" in sys.modules and sys.modules["numpy"] is None
        try:
            locusfit.logistic_reg()
        except TypeError:
            pass                             # refused on the count: NumPy is not touched
        try:
            locusfit.logistic_reg([[1.0]], [1.0], [0.0], [0.0], 1, 1.0)
        except ImportError as e:
            print("first:", type(e).__name__)
        del sys.modules["numpy"]
        import numpy as np
        beta, se = np.zeros(1), np.zeros(1)
        ll = locusfit.logistic_reg([[1.0], [1.0]], [1.0, 0.0], beta, se, 3, 0.0)
        print("second:", type(ll).__name__)
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True
    ).stdout
    assert out == "first: ModuleNotFoundError\nsecond: float\n"
