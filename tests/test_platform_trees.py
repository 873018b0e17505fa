"""The stand-in core's native expression trees: nodes, builders, NLExpr and their lifetime."""
import gc

import pytest

from zarvikpy._core import GenExpr, LinExpr, NLExpr, QuadExpr, Var, _ExprTree
from zarvikpy._model import Model


@pytest.fixture
def v():
    m = Model()
    yield m.addVar()
    m.dispose()


def test_nodes_and_constructor():
    t = _ExprTree("sin", children=[_ExprTree._from_constant(1)])
    assert (t._opcode, t._value, type(t._children)) == ("sin", None, tuple)
    assert _ExprTree("const", 2.0)._children == ()
    assert str(t) == "sin(1.0)" and repr(t) == "<zarvikpy._ExprTree: sin(1.0)>"
    with pytest.raises(TypeError):
        _ExprTree()
    with pytest.raises(TypeError):
        _ExprTree("plus", None, 5)


@pytest.mark.parametrize("name, args, opcode", [
    ("_from_minus", 2, "minus"), ("_from_multiply", 2, "multiply"), ("_from_divide", 2, "divide"),
    ("_from_pow", 2, "pow"), ("_from_uminus", 1, "uminus"), ("_from_square", 1, "square"),
    ("_from_sqrt", 1, "sqrt"), ("_from_exp", 1, "exp"), ("_from_log", 1, "log"),
    ("_from_log2", 1, "log2"), ("_from_log10", 1, "log10"), ("_from_logistic", 1, "logistic"),
    ("_from_sin", 1, "sin"), ("_from_cos", 1, "cos"), ("_from_tan", 1, "tan")])
def test_operation_builders(name, args, opcode):
    kids = [_ExprTree._from_constant(i) for i in range(args)]
    t = getattr(_ExprTree, name)(*kids)
    assert t._opcode == opcode and t._children == tuple(kids) and t._value is None
    with pytest.raises(TypeError):
        getattr(_ExprTree, name)(*kids, kids[0])


def test_leaf_and_expression_builders(v):
    assert _ExprTree._from_var(v)._value is v
    with pytest.raises(TypeError, match="expected a Var"):
        _ExprTree._from_var(1.0)
    assert _ExprTree._from_constant(3)._value == 3.0
    with pytest.raises(TypeError):
        _ExprTree._from_constant(None)
    assert _ExprTree._from_plus()._children == ()
    le = LinExpr([2.0, 1.0], [v, v])
    le += 4.0
    terms = _ExprTree._linexpr_terms(le)
    assert [t._opcode for t in terms] == ["multiply", "var", "const"]
    assert _ExprTree._from_linexpr(LinExpr(1.0, v))._opcode == "var"
    assert _ExprTree._from_linexpr(LinExpr())._value == 0.0
    q = QuadExpr(le)
    q._qcoeffs.append(3.0)
    q._qvars1.append(v)
    q._qvars2.append(v)
    assert [t._opcode for t in _ExprTree._quadexpr_terms(q)] == ["multiply"]
    whole = _ExprTree._from_quadexpr(q)
    assert whole._opcode == "plus" and len(whole._children) == 4
    for bad in (_ExprTree._linexpr_terms, _ExprTree._quadexpr_terms, _ExprTree._from_quadexpr):
        with pytest.raises(TypeError):
            bad(1.0)


def test_builders_use_replaced_builders(monkeypatch, v):
    monkeypatch.setattr(_ExprTree, "_from_multiply", staticmethod(
        lambda a, b: _ExprTree("times", None, (a, b))))
    monkeypatch.setattr(_ExprTree, "_from_var", staticmethod(lambda var: _ExprTree("X", var)))
    t = _ExprTree._from_linexpr(LinExpr(2.0, v))
    assert t._opcode == "times" and t._children[1]._opcode == "X"


def test_nlexpr(v):
    t = _ExprTree._from_var(v)
    e = NLExpr(t)
    assert isinstance(e, GenExpr) and e._root is t and NLExpr(tree=t)._root is t
    c = e.copy()
    assert type(c) is NLExpr and c is not e and c._root is t
    assert NLExpr._from_var(v)._root._value is v and NLExpr._from_constant(2)._root._value == 2.0
    s = NLExpr._from_plus(e, 1.0, v)
    assert [k._opcode for k in s._root._children] == ["var", "const", "var"]
    with pytest.raises(TypeError):
        NLExpr()
    with pytest.raises(TypeError):
        NLExpr._from_plus(e, x=1)

    class Sub(NLExpr):
        def __init__(self, tree):
            super().__init__(tree)
            self.seen = True

    assert Sub._from_var(v).seen and type(Sub._from_plus()) is Sub
    with pytest.raises(TypeError):
        hash(e)


def test_deep_trees_and_cycles_are_freed():
    t = _ExprTree._from_constant(0.0)
    for _ in range(200000):
        t = _ExprTree._from_plus(t)
    del t
    node = _ExprTree("x")
    node._children = (node,)
    e = NLExpr(node)
    del node, e
    assert gc.collect() >= 2


def test_trees_do_not_leak(no_leak, v):
    le = LinExpr([2.0], [v])

    def run():
        NLExpr._from_plus(NLExpr._from_var(v), 2.0).copy()
        _ExprTree._from_linexpr(le)
        try:
            _ExprTree._from_var(1)
        except TypeError:
            pass

    no_leak(run)
