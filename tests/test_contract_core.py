"""The compiled modules against a core whose LinExpr and QuadExpr have the contract's fields and
nothing else (zarvikpy._contractcore, swapped in before the matrix module loads): every case
must give, field by field, what it gives with the stand-in core; and a cycle through a list of a
kernel-made cell must be collected. The child interpreters print one JSON line per case (see
contractcore_support); a child that dies takes only the case it was running with it."""
import json
import os
import subprocess

import pytest

import contractcore_support as support
from mlinexpr_support import first_difference
from conftest import run_python

TESTS = os.path.dirname(os.path.abspath(__file__))
SWAPPED = ("contract", "holder")

CHILD = """
import sys
sys.path.insert(0, {tests!r})
import contractcore_support
contractcore_support.main({mode!r}, {names!r})
"""


def _tail(text, lines=12):
    return "\n".join(text.strip().splitlines()[-lines:])


def run_cases(mode, names):
    """{case: {"result": ...} or {"error": ...} or {"failed": why}} of one mode. The cases run
    in one child; when it dies, the case it was running is charged and the rest run again."""
    results, todo = {}, list(names)
    while todo:
        try:
            proc = run_python(CHILD.format(tests=TESTS, mode=mode, names=todo), "-X",
                              "faulthandler", check=False)
            out, err, how = proc.stdout, proc.stderr, f"exit status {proc.returncode}"
        except subprocess.TimeoutExpired as exc:
            decode = (lambda b: b.decode(errors="replace") if isinstance(b, bytes) else b or "")
            out, err, how = decode(exc.stdout), decode(exc.stderr), "timed out"
        for line in out.splitlines():
            if line.startswith("CASE "):
                got = json.loads(line[5:])
                results[got.pop("case")] = got
        rest = [n for n in todo if n not in results]
        if not rest:
            break
        if "READY" not in out.splitlines():
            for n in rest:
                results[n] = {"failed": f"the package did not load ({how}):\n{_tail(err)}"}
            break
        results[rest[0]] = {"failed": f"the child died in this case ({how}):\n{_tail(err)}"}
        todo = rest[1:]
    return results


@pytest.fixture(scope="module")
def runs():
    cache = {}

    def get(mode):
        if mode not in cache:
            cache[mode] = run_cases(mode, support.CASES)
        return cache[mode]
    return get


@pytest.mark.parametrize("mode", SWAPPED)
def test_the_cells_are_the_test_cores(runs, mode):
    got = runs(mode)["types"]
    assert "result" in got, got
    info = got["result"]
    # module, basic size, and the package's public name is the type
    assert info["LinExpr"] == ["zarvikpy._contractcore", 48, True]
    assert info["QuadExpr"] == ["zarvikpy._contractcore", 56, True]
    assert info["holder"] == ("ModelHolder" if mode == "holder" else "CModel")


@pytest.mark.parametrize("case", support.COMPARED)
@pytest.mark.parametrize("mode", SWAPPED)
def test_kernels_give_what_they_give_with_the_standin(runs, mode, case):
    ref = runs("standin")[case]
    assert "result" in ref, f"the stand-in run itself: {ref}"
    got = runs(mode)[case]
    assert "result" in got, got.get("error") or got["failed"]
    where = first_difference(got["result"], ref["result"])
    assert where is None, f"{mode} against the stand-in, first difference at {where}"


@pytest.mark.parametrize("case", support.CYCLES)
@pytest.mark.parametrize("mode", ("standin",) + SWAPPED)
def test_a_cycle_through_a_cell_list_is_collected(runs, mode, case):
    got = runs(mode)[case]
    assert got == {"result": True}, got
