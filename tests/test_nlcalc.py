"""The nonlinear functions of nlcalc on numbers, scalar modeling objects and matrix objects."""
import math

import numpy as np
import pytest

from nlexpr_support import consts, evaluate, model_vars, roots, value, values_of
import zarvikpy
from zarvikpy import nlcalc
from zarvikpy._core import LinExpr, NLExpr, QuadExpr, _ExprTree
from zarvikpy._gridexpr import MLinExpr, MNLExpr, MVar

FUNCTIONS = ["sqrt", "sin", "cos", "tan", "exp", "log", "log2", "log10", "logistic", "square"]


def test_namespace_and_help_texts():
    names = [k for k in vars(nlcalc) if not k.startswith("__")]
    assert names == ["math", "Var", "LinExpr", "QuadExpr", "NLExpr", "_ExprTree", "MVar",
                     "MLinExpr", "MQuadExpr", "MNLExpr", "_apply_nlcalc", *FUNCTIONS]
    assert nlcalc.math is math and nlcalc.MNLExpr is MNLExpr and zarvikpy.nlcalc is nlcalc
    assert not hasattr(nlcalc, "__all__") and nlcalc._apply_nlcalc.__doc__ is None
    title, blank, *rest = nlcalc.__doc__.split("\n")
    assert title and not blank and "::\n\n   import zarvikpy as zx" in nlcalc.__doc__
    for name in FUNCTIONS:
        doc = getattr(nlcalc, name).__doc__
        assert doc.startswith("\n    ROUTINE:\n      " + name + "(expr)\n\n") and doc.endswith(
            "\n    ")
        assert [h for h in ("ROUTINE:", "PURPOSE:", "ARGUMENTS:", "RETURN VALUE:", "EXAMPLE:")
                if "\n    " + h + "\n" in doc] == ["ROUTINE:", "PURPOSE:", "ARGUMENTS:",
                                                    "RETURN VALUE:", "EXAMPLE:"]
        purpose = doc.split("PURPOSE:\n")[1].split("\n\n")[0].split("\n")
        assert len(purpose) == (2 if name in ("exp", "log", "log2", "log10", "logistic", "tan")
                                else 1)
        assert f"nlexpr = nlcalc.{name}(x)" in doc


@pytest.mark.parametrize("name", FUNCTIONS)
def test_scalar_route_builds_the_function_node(name):
    m, vals, (x,) = model_vars(1)
    v = x._vararr[0]
    for arg, inner in [(0.5, 0.5), (v, vals[id(v)]), (LinExpr(0.5, v), 0.5 * vals[id(v)]),
                       (NLExpr._from_var(v), vals[id(v)])]:
        r = getattr(nlcalc, name)(arg)
        assert type(r) is NLExpr and r._root._opcode == name
        assert getattr(nlcalc, name)(expr=arg)._root._opcode == name
        want = evaluate(NLExpr(getattr(_ExprTree, "_from_" + name)(
            _ExprTree._from_constant(inner))), {})
        assert evaluate(r, vals) == pytest.approx(want)


def test_quadratic_scalar_operand():
    m, vals, (x,) = model_vars(1)
    v = x._vararr[0]
    q = QuadExpr(LinExpr(1.0, v))
    q._qcoeffs.append(1.0)
    q._qvars1.append(v)
    q._qvars2.append(v)
    assert evaluate(nlcalc.exp(q), vals) == pytest.approx(math.exp(vals[id(v)] ** 2 + vals[id(v)]))


@pytest.mark.parametrize("make", [
    lambda x: x, lambda x: MLinExpr._from_mvar(x), lambda x: MNLExpr._from_mvar(x)])
def test_array_route_applies_the_function_per_cell(make):
    m, vals, (x,) = model_vars((2, 3))
    r = nlcalc.log(make(x))
    assert type(r) is MNLExpr and r.shape == (2, 3)
    np.testing.assert_allclose(values_of(vals, r), np.log(value(vals, x)))
    assert all(c._root._opcode == "log" for c in r._nlearr.flat)


@pytest.mark.parametrize("shape", [(), (0,), (3, 0)])
def test_array_route_shapes(shape):
    m, vals, (x,) = model_vars(shape)
    r = nlcalc.sqrt(x)
    assert type(r) is MNLExpr and r.shape == shape


def test_mnlexpr_argument_is_left_alone():
    a = consts((2,))
    before = roots(a)
    r = nlcalc.sin(a)
    assert all(c._root._children[0] is t for c, t in zip(r._nlearr, before))
    a += 1.0
    assert all(c._root._children[0] is t for c, t in zip(r._nlearr, before))
    assert not set(map(id, r._nlearr)) & set(map(id, a._nlearr))


def test_subclasses_take_the_array_route():
    class Sub(MLinExpr):
        pass

    m, vals, (x,) = model_vars(2)
    e = MLinExpr._from_mvar(x, force_full=True)
    assert type(nlcalc.exp(Sub(e._learr))) is MNLExpr


@pytest.mark.parametrize("arg", [np.ones(3), np.array(2.0), np.array([1, 2], dtype=object)])
def test_numpy_arrays_are_refused_clearly(arg):
    with pytest.raises(TypeError, match="numpy ndarray"):
        nlcalc.exp(arg)


@pytest.mark.parametrize("arg", [None, "text", [1.0]])
def test_other_operands_raise_what_the_core_raises(arg):
    with pytest.raises(TypeError):
        nlcalc.exp(arg)


def test_square_and_replaced_builders(monkeypatch):
    m, vals, (x,) = model_vars(2)
    v = x._vararr[0]
    assert nlcalc.square(v)._root._opcode == "square"
    monkeypatch.setattr(_ExprTree, "_from_sin", staticmethod(_ExprTree._from_cos))
    assert nlcalc.sin(v)._root._opcode == "cos"
    assert {c._root._opcode for c in nlcalc.sin(x)._nlearr} == {"cos"}
    monkeypatch.setattr(nlcalc, "_apply_nlcalc", lambda arg, f: ("replaced", arg))
    assert nlcalc.tan(v) == ("replaced", v)


@pytest.mark.parametrize("call", [lambda: nlcalc.exp(), lambda: nlcalc.exp(1, 2),
                                  lambda: nlcalc.exp(x=1), lambda: nlcalc.exp(1, expr=1),
                                  lambda: nlcalc._apply_nlcalc(1),
                                  lambda: nlcalc._apply_nlcalc(1, _ExprTree._from_exp, 3)])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_functions_do_not_leak(no_leak):
    m, vals, (x,) = model_vars(3)
    v = x._vararr[0]

    def run():
        nlcalc.exp(x)
        nlcalc.log(2.0)
        nlcalc.sqrt(v)
        nlcalc.square(nlcalc.sin(x))
        try:
            nlcalc.exp(np.ones(2))
        except TypeError:
            pass

    no_leak(run, repeat=1000)
