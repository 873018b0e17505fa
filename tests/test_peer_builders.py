"""The peer comparison's zarvikpy builders: a step counts as unsupported only when the package
lacks the operator or method it applies; every other exception is a fault and propagates."""
import importlib.util
import os
import sys
import types

import numpy as np
import pytest

from conftest import ROOT
from zarvikpy._model import Model


def load(name, *path):
    spec = importlib.util.spec_from_file_location(name, os.path.join(ROOT, "benchmarks", *path))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def builders(models):
    """The builders module, its `import models` given `models`."""
    saved = sys.modules.get("models")
    sys.modules["models"] = models
    try:
        return load("b_zarvik", "peers", "b_zarvik.py")
    finally:
        if saved is None:
            del sys.modules["models"]
        else:
            sys.modules["models"] = saved


@pytest.fixture(scope="module")
def bz():
    # the model definitions are not needed by the step logic
    return builders(types.ModuleType("models"))


@pytest.fixture(scope="module")
def own():
    """The builders over the benchmarks' own scipy-only models, as `make bench` runs them."""
    models = load("models", "models.py")
    return builders(models), models


@pytest.mark.parametrize("N", [3, 8])
def test_the_scipy_only_models_have_their_stated_sizes(own, N):
    _, models = own
    lqcp = models.build_lqcp_scipy(N)
    nnz = np.diff(lqcp["A"].indptr)
    blocks = [6] * (N * (N - 1)) + [1] * (N + 1) + [3] * N + [4] * N
    assert lqcp["A"].shape == (len(blocks), (N + 1) ** 2 + N) and nnz.tolist() == blocks
    assert lqcp["Q"].nnz == 2 * N + 1 and lqcp["lb"].size == lqcp["ub"].size == lqcp["c"].size
    F, P = N, (N + 1) ** 2
    fac = models.build_fac_scipy(N)
    assert fac["A"].shape == (P + 3 * F * P, 2 * F + 4 * F * P + 1) and fac["A"].nnz == 8 * F * P
    assert fac["K"].shape[0] == 3 * F * P and fac["integer"].sum() == F * P


def test_the_builders_make_the_rows_of_the_scipy_only_models(own):
    bz, models = own
    N = 8
    m, _ = bz.lqcp_slice(N, lambda _name: None)
    A, b = models.lqcp_matrix(N)
    worst = bz._rows_differ(bz._library(), m, A)
    assert not isinstance(worst, str) and worst < 1e-9, worst
    assert np.allclose([c.RHS for c in m.getConstrs()], b)
    bounds(m, models.build_lqcp_scipy(N))
    ok, text = bz._fac_match(3)
    assert ok and "cones equal" in text, text
    m, _ = bz.fac(3, lambda _name: None)
    fac = models.build_fac_scipy(3)
    bounds(m, fac)
    assert [v.VType == "B" for v in m.getVars()] == fac["integer"].tolist()


def bounds(m, scipy_model):
    for attr, key in (("LB", "lb"), ("UB", "ub")):
        got = np.array([getattr(v, attr) for v in m.getVars()])
        got[np.abs(got) >= 1e100] *= np.inf  # the package's infinity
        binary = np.array([v.VType == "B" for v in m.getVars()], dtype=bool)
        got[binary] = np.clip(got[binary], 0.0, 1.0)
        assert got.tolist() == scipy_model[key].tolist(), attr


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
