"""Property-based fuzzing of the three locusfit functions over their whole argument space.

Every call runs in a child interpreter (one long-lived worker, restarted after a crash), so a
crash fails one example instead of the run. For each call the worker reports the outcome, whether
every input and every guard region around the output views is byte-for-byte unchanged, what the
outputs hold afterwards and what the module printed on fd 1. The parent then checks:

* the call returned, or raised TypeError / ValueError / MemoryError (ValueError tagged with the
  function's name), and which of these it should have been for the forms and shapes generated;
* inputs and guard regions are unchanged; a refused call wrote nothing; fd 1 carries nothing but
  the separation warning line of the logistic fit;
* a completed block test wrote every row, with the right observation count, and NaN rows where a
  block keeps too few observations; a completed logistic fit wrote every standard error, or nothing
  when it stopped at the separation check or on a non-finite design.

Sizes: LOCUSFIT_FUZZ_EXAMPLES sets the examples per function (default 1000, CI-sized). For the long
run (3 x 35,000 calls), with figures written as JSON:

    LOCUSFIT_FUZZ_EXAMPLES=35000 LOCUSFIT_FUZZ_STATS=/tmp/fuzz-stats.json \\
        python -m pytest tests/test_fuzz.py -p no:cacheprovider -q
"""

from __future__ import annotations

import collections
import contextlib
import json
import math
import os
import pickle
import struct
import subprocess
import sys
import tempfile
import traceback
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

EXAMPLES = int(os.environ.get("LOCUSFIT_FUZZ_EXAMPLES", "1000"))
STATS_PATH = os.environ.get("LOCUSFIT_FUZZ_STATS")
CALL_TIMEOUT = 120.0  # seconds for one call in the worker before it counts as hung
INT_MAX = 2**31 - 1
SENTINEL = -3.25e303  # what an output holds before the call; no computation yields it
GUARD_WORD = 0x7FF8_0BAD_F00D_CAFE  # a NaN with a payload, written around every output view
GUARD = 3  # guard elements on each side of an output view
WARNING_PREFIX = (
    "Warning: [locusfit.logistic_reg] A fraction of ",
    "% of the observations can be perfectly predicted (abs(y - g) < 1e-4). This might indicate "
    "complete quasi-separation. Exiting iterations early and the corresponding loglik is set to "
    "NaN",
)

# ---------------------------------------------------------------------------------------------
# Worker side: builds the arguments from a plain description, runs one call, reports.


def _view_of(base: np.ndarray, layout: str, shape: tuple[int, ...]) -> np.ndarray:
    """The output view of the given layout inside its guarded buffer (or index array)."""
    size = math.prod(shape)
    if layout in ("guarded", "readonly", "float32"):
        return base[GUARD : GUARD + size].reshape(shape)
    if layout == "fortran":
        return base[GUARD : GUARD + size].reshape(shape, order="F")
    if layout == "step2":
        return base[GUARD : GUARD + 2 * size : 2].reshape(shape)
    if layout == "rows":  # whole rows of a larger C-ordered matrix
        return base[1 : 1 + shape[0]]
    if layout == "cols":  # some columns of a larger C-ordered matrix
        return base[:, 1 : 1 + shape[1]]
    raise AssertionError(layout)


def _out_buffer(layout: str, shape: tuple[int, ...]) -> np.ndarray:
    size = math.prod(shape)
    if layout == "rows":
        return np.empty((shape[0] + 2, shape[1]))
    if layout == "cols":
        return np.empty((shape[0], shape[1] + 2))
    if layout == "step2":
        return np.empty(2 * size + 2 * GUARD)
    return np.empty(size + 2 * GUARD, dtype=np.float32 if layout == "float32" else np.float64)


def _make_output(spec):
    """(view, buffer, mask of the view's elements in the buffer) for an output description."""
    _, shape, layout, init = spec
    buf = _out_buffer(layout, shape)
    index = _view_of(np.arange(buf.size).reshape(buf.shape), layout, shape)
    mask = np.zeros(buf.size, dtype=bool)
    mask[index.ravel()] = True
    raw = buf.reshape(-1).view(np.uint32 if buf.dtype == np.float32 else np.uint64)
    raw[~mask] = GUARD_WORD & (0xFFFF_FFFF if buf.dtype == np.float32 else ~0)
    view = _view_of(buf, layout, shape)
    view[...] = SENTINEL if init is None else np.asarray(init).reshape(shape)
    if layout == "readonly":
        view.flags.writeable = False
    return view, buf, mask


def _make_input(spec):
    """(argument, snapshot function) for an input description."""
    kind = spec[0]
    if kind == "py":
        value = spec[1]
        frozen = pickle.dumps(value)
        return value, lambda: pickle.dumps(value) == frozen
    _, data, layout = spec
    if layout == "list":
        value = data.tolist()
        frozen = pickle.dumps(value)
        return value, lambda: pickle.dumps(value) == frozen
    if layout == "fortran":
        base = np.asfortranarray(data)
        value = base
    elif layout == "strided":  # every other element of a larger array, along the last axis
        base = np.zeros((*data.shape[:-1], 2 * data.shape[-1] + 1), dtype=data.dtype)
        value = base[..., 1::2]
        value[...] = data
    elif layout == "reversed":  # negative strides
        base = np.ascontiguousarray(data[::-1, ::-1] if data.ndim == 2 else data[::-1])
        value = base[::-1, ::-1] if data.ndim == 2 else base[::-1]
    else:
        base = np.ascontiguousarray(data)
        value = base
    if layout == "readonly":
        value.flags.writeable = False
    frozen = base.tobytes() if base.dtype != object else pickle.dumps(base)
    return value, lambda: (base.tobytes() if base.dtype != object else pickle.dumps(base)) == frozen


def _run_case(module, case, out_file):
    args, checks, outputs, initial = [], [], [], []
    for spec in case["args"]:
        if spec[0] == "out":
            view, buf, mask = _make_output(spec)
            args.append(view)
            outputs.append((view, buf, mask, buf.copy()))
            initial.append(np.array(view, dtype=np.float64))
        else:
            value, check = _make_input(spec)
            args.append(value)
            checks.append(check)
    start = out_file.seek(0, os.SEEK_END)
    try:
        result = getattr(module, case["fn"])(*args)
        outcome = ("ok", result)
    except Exception as exc:
        outcome = (type(exc).__name__, str(exc))
    out_file.seek(start)
    printed = out_file.read().decode(errors="replace")
    guards_intact = all(
        np.array_equal(
            buf.reshape(-1).view(f"u{buf.itemsize}")[~mask],
            before.reshape(-1).view(f"u{buf.itemsize}")[~mask],
        )
        for _, buf, mask, before in outputs
    )
    return {
        "outcome": outcome,
        "printed": printed,
        "inputs_intact": [check() for check in checks],
        "guards_intact": guards_intact,
        "outputs": [np.array(view, dtype=np.float64) for view, *_ in outputs],
        "initial": initial,
    }


def _worker_main(reply_fd: int) -> None:
    """Serve calls read from stdin until EOF; the module's fd 1 goes to a scratch file."""
    warnings.simplefilter("ignore")
    out_file = tempfile.TemporaryFile()
    os.dup2(out_file.fileno(), 1)
    import locusfit

    requests = sys.stdin.buffer
    with os.fdopen(reply_fd, "wb") as replies:
        while header := requests.read(8):
            (length,) = struct.unpack("<Q", header)
            case = pickle.loads(requests.read(length))
            try:
                reply = pickle.dumps(_run_case(locusfit, case, out_file))
            except Exception:
                reply = pickle.dumps({"harness_error": traceback.format_exc()})
            replies.write(struct.pack("<Q", len(reply)) + reply)
            replies.flush()
    _lsan_check()


def _lsan_check() -> None:
    """Under a sanitizer build, report leaks now (the leak check at exit is off there)."""
    import ctypes

    with contextlib.suppress(AttributeError, OSError):
        ctypes.CDLL(None).__lsan_do_recoverable_leak_check()


# ---------------------------------------------------------------------------------------------
# Parent side: the worker process.


class WorkerCrashed(Exception):
    pass


class Worker:
    def __init__(self) -> None:
        self.proc = None
        self.calls = collections.Counter()
        self.total = 0

    def _start(self) -> None:
        import locusfit

        read_fd, write_fd = os.pipe()
        env = dict(os.environ)
        module_dir = os.path.dirname(locusfit.__file__)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
        env["OPENBLAS_NUM_THREADS"] = "1"
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--worker", str(write_fd)],
            stdin=subprocess.PIPE,
            pass_fds=(write_fd,),
            env=env,
        )
        os.close(write_fd)
        self.replies = os.fdopen(read_fd, "rb")

    def _read(self, size: int) -> bytes:
        data = self.replies.read(size)
        if len(data) != size:
            raise EOFError
        return data

    def call(self, case: dict) -> dict:
        if self.proc is not None and self.proc.poll() is not None:
            self._discard()
        if self.proc is None:
            self._start()
        payload = pickle.dumps(case)
        try:
            self.proc.stdin.write(struct.pack("<Q", len(payload)) + payload)
            self.proc.stdin.flush()
            import select

            ready, _, _ = select.select([self.replies], [], [], CALL_TIMEOUT)
            if not ready:
                self.proc.kill()
                raise TimeoutError
            (length,) = struct.unpack("<Q", self._read(8))
            reply = pickle.loads(self._read(length))
        except (BrokenPipeError, EOFError, TimeoutError) as exc:
            self.proc.kill()
            code = self.proc.wait()
            self._discard()
            raise WorkerCrashed(f"{type(exc).__name__}, worker exit code {code}") from None
        self.total += 1
        self.calls[(case["fn"], reply.get("outcome", ["harness error"])[0])] += 1
        if reply.get("printed"):
            self.calls[(case["fn"], "printed warning")] += 1
        return reply

    def _discard(self) -> None:
        self.proc.stdin.close()
        self.replies.close()
        self.proc = None

    def close(self) -> None:
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
            self.replies.close()


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w.close()
    if STATS_PATH:
        stats = collections.defaultdict(dict)
        for (fn, what), count in sorted(w.calls.items()):
            stats[fn][what] = count
        with open(STATS_PATH, "w") as fh:
            json.dump(
                {"calls": w.total, "by_function": stats},
                fh,
                indent=1,
            )


# ---------------------------------------------------------------------------------------------
# Strategies. Each argument strategy yields (description, kind): kind "ok" when the argument
# converts, "type" when it cannot (TypeError), "unsure" when it depends on details left alone.

SPECIAL = [np.nan, np.inf, -np.inf, 0.0, 1.0, -1.0, 1e308, -1e308, 5e-324, 0.5, 3.0]


@st.composite
def values(draw, shape, binary=False):
    """A float64 array of the shape: mostly ordinary values, sometimes specials in places."""
    size = math.prod(shape)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    data = (rng.random(size) < 0.5).astype(float) if binary else rng.normal(size=size)
    if size and draw(st.integers(0, 3)) == 0:
        for _ in range(draw(st.integers(1, 3))):
            data[draw(st.integers(0, size - 1))] = draw(st.sampled_from(SPECIAL))
    return data.reshape(shape)


def _cast(data, dtype):
    """data in another dtype, with the values that dtype cannot hold replaced first."""
    return np.clip(np.nan_to_num(data), -1e6, 1e6).astype(dtype)


@st.composite
def matrix_arg(draw, rows, cols, wild, binary=False):
    """A read-only matrix argument: its description, kind and effective shape."""
    data = draw(values((rows, cols), binary))
    forms = ["C"] * 4 + ["fortran", "strided", "reversed", "readonly", "list", "int64", "float32"]
    if wild:
        forms += ["bool", "1d", "3d", "text", "object", "none", "complex"]
    form = draw(st.sampled_from(forms))
    if form in ("C", "fortran", "strided", "reversed", "readonly"):
        return ("arr", data, form), "ok", (rows, cols)
    if form == "list":
        return ("arr", data, "list"), ("ok" if rows and cols else "unsure"), (rows, cols)
    if form in ("int64", "float32", "bool"):
        return ("arr", _cast(data, form), "C"), "ok", (rows, cols)
    if form == "1d" and not cols:
        form = "C"
    if form == "1d":
        return ("arr", data[:, 0], "C"), "ok", (rows, 1)  # only the first column, as n x 1
    if form == "3d":
        return ("arr", data[..., None], "C"), "type", None
    if form == "text":
        return ("arr", np.full((rows, cols), "x"), "C"), ("type" if rows * cols else "unsure"), None
    if form == "object":
        obj = data.astype(object)
        if obj.size:
            obj.flat[0] = None
        return ("arr", obj, "C"), "ok", (rows, cols)
    if form == "complex":
        return ("arr", data.astype(complex), "C"), "unsure", (rows, cols)
    return ("py", None), "type", None


@st.composite
def vector_arg(draw, length, wild, binary=False):
    data = draw(values((length,), binary))
    forms = ["C"] * 4 + ["strided", "reversed", "list", "int64", "col"]
    form = draw(st.sampled_from([*forms, "row", "3d"] if wild else forms))
    if form in ("C", "strided", "reversed"):
        return ("arr", data, form), "ok", length
    if form == "list":
        return ("arr", data, "list"), ("ok" if length else "unsure"), length
    if form == "int64":
        return ("arr", _cast(data, np.int64), "C"), "ok", length
    if form == "col":
        return ("arr", data[:, None], "C"), "ok", length
    if form == "row":
        return ("arr", data[None, :], "C"), ("ok" if length == 1 else "unsure"), length
    return ("arr", data[:, None, None], "C"), "type", None


@st.composite
def out_arg(draw, shape, wild, init=None):
    """A writable output: a guarded view into a larger buffer, in an accepted or refused form."""
    is_matrix = len(shape) == 2
    layouts = ["guarded"] * 3 + (["rows"] if is_matrix else ["as_column"])
    if wild:
        layouts += ["readonly", "float32", "fortran"]
        layouts += ["cols"] if is_matrix else ["step2", "as_row"]
    if is_matrix and shape[1] > 1000:  # (0, 2 * test_size + 2) for a huge test_size
        layouts.remove("rows")
    layout = draw(st.sampled_from(layouts))
    if layout == "as_column":
        layout, shape = "guarded", (shape[0], 1)
    elif layout == "as_row":
        layout, shape = "guarded", (1, shape[0])
    if init is not None:
        init = np.asarray(init).reshape(shape)
    contiguous_c = not is_matrix or shape[0] <= 1 or math.prod(shape) == 0
    if layout in ("guarded", "rows"):
        # A vector view passed as a 1 x k matrix (k > 1) is refused.
        kind = "type" if not is_matrix and len(shape) == 2 and shape[0] == 1 != shape[1] else "ok"
    elif layout in ("readonly", "float32"):
        kind = "type"
    elif layout == "fortran":
        kind = "unsure" if (is_matrix and min(shape) <= 1) or not is_matrix else "type"
    elif layout == "cols":
        kind = "unsure" if contiguous_c else "type"
    else:  # step2
        kind = "unsure" if math.prod(shape) <= 1 else "type"
    return ("out", shape, layout, init), kind


def int_arg(values_ok, wild):
    ok = st.sampled_from(values_ok).map(lambda v: (("py", v), "ok", v))
    if not wild:
        return ok
    return st.one_of(
        ok,
        st.sampled_from([2**31, -(2**31) - 1, 2**64, 3.0, "1", None]).map(
            lambda v: (("py", v), "type", None)
        ),
        st.just((("py", True), "ok", 1)),
    )


def tol_arg(wild):
    ok = st.sampled_from([1e-8, 1e-6, 1.0, 0.0, -1.0, 1e-300, math.inf, -math.inf, math.nan, 5])
    ok = ok.map(lambda v: (("py", v), "ok", v))
    if not wild:
        return ok
    return st.one_of(ok, st.sampled_from(["1e-8", None]).map(lambda v: (("py", v), "type", None)))


@st.composite
def cols_list_arg(draw, limit, wild, sound):
    """tested_cols: in range, out of range, repeated, empty, or not a list of ints at all."""
    if sound:
        entries = draw(st.lists(st.integers(0, limit - 1), max_size=3)) if limit > 0 else []
    else:
        near = st.integers(-2, max(limit, 0) + 2)
        far = st.sampled_from([-(2**31), INT_MAX, 2**31, -(2**31) - 1])
        entries = draw(st.lists(st.one_of(near, near, far), max_size=4))
    forms = ["list"] * 3 + ["tuple", "ndarray"]
    form = draw(st.sampled_from([*forms, "str", "set", "float"] if wild else forms))
    if form == "str":
        return ("py", "01"), "type", None
    if form == "float":
        return ("py", [*entries, 1.5]), "type", None
    fits = all(-(2**31) <= e <= INT_MAX for e in entries)
    if form == "set":
        return ("py", set(entries)), "type", None
    if form == "ndarray":
        array = np.array(entries, dtype=np.int64)
        return ("arr", array, "C"), ("unsure" if not fits else "ok"), entries
    value = tuple(entries) if form == "tuple" else entries
    return ("py", value), ("ok" if fits else "type"), entries


TEST_SIZES = [-2, -1, 0, 1, 1, 2, 2, 3, 5, 2**30, INT_MAX - 1, INT_MAX]
MAX_ITERS = [-(2**31), -1, 0, 1, 2, 5, 25, 25, 100, INT_MAX]


def _iteration_args(draw, outcome, wild):
    """max_iter and tol. An enormous max_iter runs that many updates (by design) whenever the fit
    cannot settle: with a tolerance that never stops it, or with an outcome outside [0, 1] such as
    1e308 or an infinity (the rotated coefficients then swing without turning NaN, and 2**31
    updates take minutes). Such a max_iter therefore comes with a positive tolerance and an
    outcome in [0, 1]."""
    max_iter = draw(int_arg(MAX_ITERS, wild))
    tol = draw(tol_arg(wild))
    if isinstance(max_iter[2], int) and max_iter[2] > 1000:
        if not (isinstance(tol[2], (int, float)) and tol[2] >= 1e-12):
            tol = (("py", 1e-8), "ok", 1e-8)
        data = outcome[0][1] if outcome[0][0] == "arr" else None
        if data is not None and data.dtype == np.float64:
            np.clip(np.nan_to_num(data, copy=False, posinf=1.0, neginf=0.0), 0, 1, out=data)
        elif data is not None and data.dtype.kind in "iu":  # an integer outcome such as [3]
            np.clip(data, 0, 1, out=data)
    return max_iter, tol


def _mode(draw):
    """(wild, sound): wild also draws argument forms that cannot convert; sound draws only sizes
    that fit together. Half of the examples are sound and not wild."""
    mode = draw(st.sampled_from(["sound", "sound", "bent", "wild"]))
    return mode == "wild", mode == "sound"


def _size(draw, sound, right, wrong):
    return right if sound else draw(st.sampled_from([right] * 3 + wrong))


@st.composite
def logistic_reg_case(draw):
    wild, sound = _mode(draw)
    n = draw(st.integers(0, 12))
    p = draw(st.integers(0, 4))
    x = draw(matrix_arg(n, p, wild))
    shape = x[2] or (n, p)
    y_len = _size(draw, sound, shape[0], [0, shape[0] + 1, max(shape[0] - 1, 0)])
    y = draw(vector_arg(y_len, wild, binary=True))
    b_len = _size(draw, sound, shape[1], [0, shape[1] + 1, max(shape[1] - 1, 0)])
    beta = draw(out_arg((b_len,), wild, init=draw(values((b_len,))) * 0.1))
    se = draw(out_arg((_size(draw, sound, shape[1], [shape[1] + 1]),), wild))
    max_iter, tol = _iteration_args(draw, y, wild)
    parts = [x, y, beta, se, max_iter, tol]
    expect = _expect_types(parts)
    if expect == "ok":
        (n_x, p_x), n_y = x[2], y[2]
        n_b, n_s = math.prod(beta[0][1]), math.prod(se[0][1])
        bad = n_x == 0 or p_x == 0 or n_y != n_x or n_b != p_x or n_s != p_x or n_x < p_x
        expect = "ValueError" if bad else "ok"
    return {"fn": "logistic_reg", "args": [a[0] for a in parts]}, expect


@st.composite
def block_case(draw, fn):
    wild, sound = _mode(draw)
    n = draw(st.integers(0, 10))
    m = draw(st.integers(0, 7))
    p = draw(st.integers(0, 3))
    logistic = fn == "logistic_lrt"
    genotypes = draw(matrix_arg(n, m, wild))
    g_shape = genotypes[2] or (n, m)
    cov_rows = _size(draw, sound, g_shape[0], [g_shape[0] + 1, max(g_shape[0] - 1, 0)])
    covariates = draw(matrix_arg(cov_rows, p, wild))
    c_shape = covariates[2] or (cov_rows, p)
    if covariates[0][0] == "arr" and draw(st.booleans()):  # an intercept helps the fits along
        data = covariates[0][1]
        if data.dtype.kind in "fiu" and data.ndim == 2 and data.shape[1]:
            data[:, 0] = 1
    ph_len = _size(draw, sound, g_shape[0], [0, g_shape[0] + 1, max(g_shape[0] - 1, 0)])
    phenotype = draw(vector_arg(ph_len, wild, binary=logistic))
    sizes = [*TEST_SIZES, g_shape[1], g_shape[1] + 1]
    test_size = draw(int_arg([t for t in sizes if t >= 1] if sound else sizes, wild))
    ts = test_size[2]
    q_limit = ts if logistic else (ts or 0) + c_shape[1]
    tested = draw(cols_list_arg(q_limit if isinstance(ts, int) and ts < 100 else 4, wild, sound))
    # res: the right shape most of the time, when that shape is small enough to make.
    if isinstance(ts, int) and ts >= 1:
        right = (g_shape[1] // ts, 2 * ts + 2)
    else:
        right = None
    shapes = [(1, 4), (0, 4), (2, 6)]
    if right:
        shapes += [right] * 6 + [(right[0] + 1, right[1]), (right[0], right[1] - 1)]
    shapes = [s for s in shapes if s[0] * s[1] <= 400]
    res_shape = right if sound and right in shapes else draw(st.sampled_from(shapes))
    res = draw(out_arg(res_shape, wild))
    parts = [genotypes, covariates, phenotype, test_size, tested, res]
    if logistic:
        parts += list(_iteration_args(draw, phenotype, wild))
    expect = _expect_types(parts)
    if expect == "ok":
        n_g = g_shape[0]
        rows_c, p_c = c_shape
        bad = ts < 1 or res_shape != right or rows_c != n_g
        if logistic:
            bad = bad or phenotype[2] != n_g or p_c == 0 or n_g < p_c
            bad = bad or any(not 0 <= e < ts for e in tested[2])
        else:
            bad = bad or phenotype[2] < n_g
            bad = bad or any(not 0 <= e < ts + p_c for e in tested[2])
        expect = "ValueError" if bad else "ok"
    case = {"fn": fn, "args": [a[0] for a in parts], "shapes": (g_shape, c_shape)}
    return case, expect


def _expect_types(parts):
    kinds = {part[1] for part in parts}
    if "type" in kinds:
        return "TypeError"
    return "unsure" if "unsure" in kinds else "ok"


# ---------------------------------------------------------------------------------------------
# Checks on a reply.


def _as_float(spec):
    if spec[0] == "py":
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.asarray(spec[1], dtype=np.float64)


def _check_common(case, expect, reply):
    kind, value = reply["outcome"]
    fn = case["fn"]
    assert kind in ("ok", "TypeError", "ValueError", "MemoryError"), reply["outcome"]
    if kind == "ValueError":
        assert value.startswith(f"[locusfit.{fn}] "), value
    if expect != "unsure" and kind != "MemoryError":
        assert kind == expect, f"expected {expect}, got {reply['outcome']}"
    assert all(reply["inputs_intact"]), f"an input changed: {reply['inputs_intact']}"
    assert reply["guards_intact"], "a write outside an output view"
    for line in reply["printed"].splitlines():
        assert fn != "linear_f_test" and kind == "ok", f"unexpected output {line!r}"
        head, tail = WARNING_PREFIX
        assert line.startswith(head) and line.endswith(tail), line
        assert line[len(head) : -len(tail)].isdigit(), line
    if kind != "ok":
        for before, after in zip(reply["initial"], reply["outputs"]):
            assert np.array_equal(before, after, equal_nan=True), "a refused call wrote"
    return kind


def _check_logistic_reg(case, reply):
    x = _as_float(case["args"][0])
    beta_before, se_before = reply["initial"]
    beta, se = reply["outputs"]
    result = reply["outcome"][1]
    stopped = bool(reply["printed"]) or not np.isfinite(x).all()
    if stopped:
        assert math.isnan(result)
        assert np.array_equal(beta, beta_before, equal_nan=True), "beta written after a stop"
        assert np.array_equal(se, se_before, equal_nan=True), "se written after a stop"
    else:
        assert not (se == SENTINEL).any(), "se not written"


def _check_block_test(case, reply):
    fn = case["fn"]
    genotypes = _as_float(case["args"][0])
    covariates = _as_float(case["args"][1])
    genotypes = genotypes.reshape(case["shapes"][0])
    covariates = covariates.reshape(case["shapes"][1])
    ts = int(case["args"][3][1])
    (res,) = reply["outputs"]
    assert not (res == SENTINEL).any(), "a row of res was not written"
    q = ts + covariates.shape[1]
    for i, row in enumerate(res):
        kept = ~np.isnan(genotypes[:, i * ts : (i + 1) * ts]).any(axis=1)
        assert row[2 * ts] == kept.sum(), f"row {i}: count {row[2 * ts]}, kept {kept.sum()}"
        others = np.delete(row, 2 * ts)
        if fn == "logistic_lrt" and kept.sum() < q:
            assert np.isnan(others).all(), f"row {i}: too few observations but values {row}"
        if fn == "linear_f_test":
            design = np.hstack([genotypes[:, i * ts : (i + 1) * ts], covariates])[kept]
            if kept.sum() == 0 or not np.isfinite(design).all():
                assert np.isnan(others).all(), f"row {i}: no defined fit but values {row}"


def _run(worker, case, expect):
    try:
        reply = worker.call(case)
    except WorkerCrashed as exc:
        pytest.fail(f"the interpreter crashed or hung on {case['fn']}: {exc}")
    assert "harness_error" not in reply, reply.get("harness_error")
    kind = _check_common(case, expect, reply)
    if kind == "ok" and case["fn"] == "logistic_reg":
        _check_logistic_reg(case, reply)
    elif kind == "ok":
        _check_block_test(case, reply)


FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


@FUZZ
@given(logistic_reg_case())
def test_logistic_reg_survives_any_arguments(worker, drawn):
    _run(worker, *drawn)


@FUZZ
@given(block_case("logistic_lrt"))
def test_logistic_lrt_survives_any_arguments(worker, drawn):
    _run(worker, *drawn)


@FUZZ
@given(block_case("linear_f_test"))
def test_linear_f_test_survives_any_arguments(worker, drawn):
    _run(worker, *drawn)


if __name__ == "__main__" and sys.argv[1:2] == ["--worker"]:
    _worker_main(int(sys.argv[2]))
