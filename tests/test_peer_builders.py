"""The peer comparison's zarvikpy builders: a step counts as unsupported only when the package
lacks the operator or method it applies; every other exception is a fault and propagates."""
import importlib.util
import os
import sys
import types

import pytest

from conftest import ROOT
from zarvikpy._model import Model


@pytest.fixture(scope="module")
def bz():
    # the harness's model definitions are not needed by the step logic
    saved = sys.modules.get("models")
    sys.modules["models"] = types.ModuleType("models")
    try:
        path = os.path.join(ROOT, "benchmarks", "peers", "b_zarvik.py")
        spec = importlib.util.spec_from_file_location("b_zarvik", path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
    finally:
        if saved is None:
            del sys.modules["models"]
        else:
            sys.modules["models"] = saved
    return mod


@pytest.fixture
def x():
    m = Model()
    yield m.addMVar(3)
    m.dispose()


def failing(bz, src, **names):
    """A step written in the builders module itself, as its builds are."""
    return eval(compile(src, bz.__file__, "eval"), {"zx": bz.zx, **names})


@pytest.mark.parametrize("src", [
    "lambda: x % 2",                   # no operator for the pair
    "lambda: 'a' @ x",                 # nor from the right
    "lambda: x.no_such_method()",      # no method of the class
    "lambda: zx.no_such_function(x)",  # nothing of that name in the package
    "lambda: zx.MVar._from_nothing()",  # nor in its class
])
def test_a_missing_operator_is_unsupported(bz, x, src):
    steps = bz._Steps()
    assert steps("step", failing(bz, src, x=x)) is None
    assert len(steps.missing) == 1 and steps.missing[0].startswith("step: ")
    with pytest.raises(bz.Unsupported, match="step: "):
        steps.finish()


class Faulty:
    """An operand whose operator fails inside, as a fault in the package's own code would."""

    def __rmod__(self, other):
        raise TypeError(f"unsupported operand type(s) for %: '{type(other).__name__}' and 'int'")

    @property
    def shape(self):
        return self.no_such_method


@pytest.mark.parametrize("src, exc", [
    ("lambda: object() + 1", TypeError),          # no type of the package in it
    ("lambda: x % faulty", TypeError),            # raised deeper down, with the same words
    ("lambda: m.addConstr(5)", TypeError),        # the package refusing bad input
    ("lambda: faulty.shape", AttributeError),     # a property that fails inside
    ("lambda: x.reshape(7)", ValueError),
])
def test_any_other_exception_propagates(bz, x, src, exc):
    steps = bz._Steps()
    step = failing(bz, src, x=x, faulty=Faulty(), m=Model())
    with pytest.raises(exc):
        steps("step", step)
    assert steps.missing == []


def test_a_step_outside_the_builders_module_is_not_its_own_code(bz, x):
    steps = bz._Steps()
    with pytest.raises(TypeError):
        steps("step", lambda: x % 2)
