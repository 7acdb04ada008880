"""Long fuzz run of the three locusfit functions (the strategies and checks of tests/test_fuzz.py).

Generates examples without shrinking and keeps going after a failed check, so that one run gives
the figures of a long campaign: calls per function and outcome, and every failing example.

    python bench/fuzz_long.py --examples 35000 --out /tmp/fuzz-long.json

(3 functions x 35,000 examples = 105,000 calls; PYTHONPATH selects the locusfit build to test.)
"""

from __future__ import annotations

import argparse
import collections
import json
import sys
import time
import warnings
from pathlib import Path

from hypothesis import HealthCheck, Phase, given, settings

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import test_fuzz as fuzz


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", type=int, default=35000, help="examples per function")
    parser.add_argument("--out", default="fuzz-long.json", help="JSON file with the figures")
    args = parser.parse_args()
    warnings.simplefilter("ignore")

    worker = fuzz.Worker()
    failures: list[dict] = []
    failure_kinds: collections.Counter = collections.Counter()
    started = time.monotonic()
    strategies = {
        "logistic_reg": fuzz.logistic_reg_case(),
        "logistic_lrt": fuzz.block_case("logistic_lrt"),
        "linear_f_test": fuzz.block_case("linear_f_test"),
    }
    for name, strategy in strategies.items():

        @settings(
            max_examples=args.examples,
            deadline=None,
            phases=[Phase.generate],
            database=None,
            suppress_health_check=list(HealthCheck),
        )
        @given(strategy)
        def campaign(drawn):
            try:
                fuzz._run(worker, *drawn)
            except BaseException as exc:  # a failed check or a crash: record it, go on
                if isinstance(exc, KeyboardInterrupt):
                    raise
                message = str(exc).splitlines()[0][:300] if str(exc) else type(exc).__name__
                failure_kinds[(drawn[0]["fn"], message)] += 1
                if len(failures) < 50:
                    failures.append({"case": repr(drawn)[:4000], "error": str(exc)[:2000]})

        campaign()
        print(f"{name}: done, {worker.total} calls so far", flush=True)
    worker.close()
    stats = collections.defaultdict(dict)
    for (fn, what), count in sorted(worker.calls.items()):
        stats[fn][what] = count
    report = {
        "calls": worker.total,
        "seconds": round(time.monotonic() - started),
        "by_function": stats,
        "failures": [
            {"fn": fn, "error": msg, "count": c} for (fn, msg), c in failure_kinds.items()
        ],
        "failing_examples": failures,
    }
    Path(args.out).write_text(json.dumps(report, indent=1))
    print(json.dumps({k: report[k] for k in ("calls", "seconds", "by_function", "failures")}))
    return 1 if failure_kinds else 0


if __name__ == "__main__":
    sys.exit(main())
