"""Memory exhaustion: a call whose arrays cannot be allocated raises MemoryError and leaves the
interpreter usable.

Each case runs in a child interpreter under an address-space limit (RLIMIT_AS) set just above what
the child already uses plus the call's argument copies, so that the arguments convert but the
routine's working matrices (one or more n-row matrices or vectors) do not fit. A probe call with a
wrong output size, refused by the routine's own checks, shows that the conversions fit under the
same limit. The inputs are broadcast views: they cost nothing until the module copies them.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import locusfit
import pytest

MB = 2**20

CHILD = r"""
import json, resource, sys
import numpy as np
import locusfit

case, n, budget_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
SENTINEL = -3.25e303

def small_calls():
    # One ordinary call of each function: the module and NumPy work as before.
    x = np.column_stack([np.ones(8), np.arange(8.0)])
    y = np.array([0, 1, 0, 0, 1, 1, 0, 1.0])
    beta, se = np.zeros(2), np.zeros(2)
    loglik = locusfit.logistic_reg(x, y, beta, se, 25, 1e-10)
    res = np.zeros((1, 4))
    locusfit.linear_f_test(x[:, 1:], x[:, :1], y, 1, [0], res)
    locusfit.logistic_lrt(x[:, 1:], x[:, :1], y, 1, [0], res, 25, 1e-10)
    return bool(np.isfinite(loglik) and np.isfinite(res).all())

def vm_size():
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def attempt(call):
    try:
        call()
        return "returned"
    except Exception as exc:
        return type(exc).__name__

ones = np.broadcast_to(1.0, (n, 1))
if case == "logistic_reg":
    x = np.broadcast_to(np.array([1.0, 0.5]), (n, 2))
    y = np.broadcast_to(0.0, (n,))
    beta, se = np.zeros(2), np.zeros(2)
    call = lambda: locusfit.logistic_reg(x, y, beta, se, 25, 1e-8)
    probe = lambda: locusfit.logistic_reg(x, y, np.zeros(3), se, 25, 1e-8)
    outputs = [beta, se]
else:
    width = 16
    g = np.broadcast_to(0.5, (n, width))
    y = np.broadcast_to(1.0, (n,))
    res = np.full((1, 2 * width + 2), SENTINEL)
    bad = np.full((2, 2 * width + 2), SENTINEL)
    if case == "linear_f_test":
        call = lambda: locusfit.linear_f_test(g, ones, y, width, [0], res)
        probe = lambda: locusfit.linear_f_test(g, ones, y, width, [0], bad)
    else:
        call = lambda: locusfit.logistic_lrt(g, ones, y, width, [0], res, 25, 1e-8)
        probe = lambda: locusfit.logistic_lrt(g, ones, y, width, [0], bad, 25, 1e-8)
    outputs = [res]
before = [o.copy() for o in outputs]

small_calls()  # first calls done before the limit: NumPy's interface table is loaded
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + budget_mb * 2**20, hard))
report = {"probe": attempt(probe), "call": attempt(call), "again": attempt(call)}
report["outputs_untouched"] = all(
    np.array_equal(a, b, equal_nan=True) for a, b in zip(outputs, before)
)
report["usable_under_limit"] = small_calls() and len(list(range(10**5))) == 10**5
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
report["usable_after"] = small_calls() and float(np.ones((500, 500)).sum()) == 250000.0
print(json.dumps(report))
"""

# case, n rows, memory above the child's own use (MB), expected outcome of the probe call. The
# arguments' copies take (n x 2 + n) doubles for logistic_reg and (n x 16 + 2 n) for the block
# tests; the budget adds 16 MB to them, less than one working n x (2 or 17) matrix. The last case
# gives too little even for the copies: the conversion itself fails.
N_FIT = 2**22
N_BLOCK = 2**20
CASES = [
    ("logistic_reg", N_FIT, (3 * 8 * N_FIT) // MB + 16, "ValueError"),
    ("linear_f_test", N_BLOCK, (18 * 8 * N_BLOCK) // MB + 16, "ValueError"),
    ("logistic_lrt", N_BLOCK, (18 * 8 * N_BLOCK) // MB + 16, "ValueError"),
    ("logistic_reg", N_FIT, 16, "MemoryError"),
]


def _run_child(case: str, n: int, budget_mb: int) -> dict:
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    module_dir = os.path.dirname(locusfit.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, case, str(n), str(budget_mb)],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert proc.returncode == 0, f"child exited with {proc.returncode}:\n{proc.stderr[-3000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves more address space than any RLIMIT_AS leaves",
)
@pytest.mark.parametrize(("case", "n", "budget_mb", "probe"), CASES)
def test_exhausted_memory_raises_memory_error_and_interpreter_goes_on(case, n, budget_mb, probe):
    report = _run_child(case, n, budget_mb)
    assert report == {
        "probe": probe,
        "call": "MemoryError",
        "again": "MemoryError",
        "outputs_untouched": True,
        "usable_under_limit": True,
        "usable_after": True,
    }
