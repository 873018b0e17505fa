"""Shared fixtures: the package under test, fresh interpreters and the leak check."""
import contextlib
import gc
import os
import subprocess
import sys
import textwrap

import pytest

# The support modules' checks run under -O too, as the test modules' own do.
pytest.register_assert_rewrite("contractcore_support", "mlinexpr_support", "mquadexpr_support",
                               "nlexpr_support")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The sanitizer run points at its own package tree; otherwise the in-place build.
PKG_ROOT = os.environ.get("ZVK_PKG_ROOT", ROOT)
if PKG_ROOT not in sys.path:
    sys.path.insert(0, PKG_ROOT)


_library = None


def library():
    """The stand-in solver library, the copy the modules are linked to, through ctypes."""
    global _library
    if _library is None:
        import ctypes
        import zarvikpy
        _library = ctypes.CDLL(os.path.join(os.path.dirname(zarvikpy.__file__),
                                            "libzarvik120.so"))
        _library.ZVK_test_callcount.restype = ctypes.c_longlong
        _library.ZVK_test_callcount.argtypes = [ctypes.c_char_p]
    return _library


def callcount(name):
    """How often the named library function has run (since the last counter reset)."""
    return library().ZVK_test_callcount(name.encode())


def run_python(code, *args, check=True, cwd=None):
    """Runs `code` in a fresh interpreter that sees the package; returns the finished process.
    Its optimization level comes from `args` alone, not from the suite's PYTHONOPTIMIZE."""
    env = dict(os.environ)
    env.pop("PYTHONOPTIMIZE", None)
    env["PYTHONPATH"] = PKG_ROOT + os.pathsep + env.get("PYTHONPATH", "")
    # the working folder is not on the path: from the checkout its package folder would shadow
    # the sanitizer tree under test
    env["PYTHONSAFEPATH"] = "1"
    proc = subprocess.run([sys.executable, *args, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=env, timeout=120, cwd=cwd)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed:\n{proc.stdout}\n{proc.stderr}")
    return proc


def raises_assertion(otherwise=None):
    """What an internal assertion of the modules gives: AssertionError while assertions are on;
    under -O the exception `otherwise` that the unchecked call raises then, or none at all."""
    if __debug__:
        return pytest.raises(AssertionError)
    return pytest.raises(otherwise) if otherwise else contextlib.nullcontext()


@pytest.fixture
def fresh_python():
    return run_python


def assert_no_leak(fn, repeat=2000, warmup=200, slack=20, rounds=3):
    """Runs fn many times; fails when the count of allocated blocks grows in every round.

    Caches that fill once (interned names, dict resizes) grow in one round and stop; a leak
    grows in each of them. The interpreter's attribute cache is emptied at both ends of a round:
    each of its 4096 slots keeps the name string of the last lookup that landed there, picked
    by the string's address. A caller that builds a fresh name per lookup (numpy's cumsum asks
    for "accumulate" through a new string each call) lands on a new slot whenever the string
    lands at a new address, and pins that string there; the pinned strings pile up over a few
    thousand calls until the allocator's reused addresses cover every slot they can reach.
    """
    def settle():
        sys._clear_type_cache()
        gc.collect()

    for _ in range(warmup):
        fn()
    growth = []
    for _ in range(rounds):
        settle()
        before = sys.getallocatedblocks()
        for _ in range(repeat):
            fn()
        settle()
        growth.append(sys.getallocatedblocks() - before)
        if growth[-1] < slack:
            return
    raise AssertionError(f"allocated blocks grew by {growth} over {rounds} rounds of {repeat} runs")


@pytest.fixture
def no_leak():
    return assert_no_leak


@pytest.fixture
def model():
    """A fresh stand-in model, disposed after the test."""
    from zarvikpy._model import Model
    m = Model()
    yield m
    m.dispose()


@pytest.fixture
def short_of_memory():
    """short_of_memory(fn, start): runs fn with every allocation from the start-th on failing;
    True when it raised MemoryError, False when it got all it needed."""
    testcapi = pytest.importorskip("_testcapi")

    def run(fn, start):
        testcapi.set_nomemory(start, 0)
        try:
            fn()
        except MemoryError:
            return True
        finally:
            testcapi.remove_mem_hooks()
        return False
    return run
