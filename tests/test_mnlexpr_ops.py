"""Nonlinear expression arrays: operator dispatch, arithmetic, powers, matrix products, sums."""
import numpy as np
import pytest
import scipy.sparse as sp

from nlexpr_support import consts, evaluate, model_vars, roots, value, values_of
from zarvikpy import nlcalc
from zarvikpy._core import LinExpr, NLExpr, _ExprTree
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MLinExpr, MNLExpr, MVar


def same_roots(n, before):
    return all(a is b for a, b in zip(roots(n).flat, before.flat))


@pytest.fixture
def spy(monkeypatch):
    """Records every call of the named builders (replaced on _ExprTree) and passes it on."""
    calls = []

    def install(*names):
        for name in names:
            real = getattr(_ExprTree, name)

            def wrapped(*args, _real=real, _name=name):
                calls.append((_name, args))
                return _real(*args)

            monkeypatch.setattr(_ExprTree, name, staticmethod(wrapped))
        return calls

    return install


# ---------------------------------------------------------------- operators

OPERATORS = [
    ("__add__", "plus", False), ("__radd__", "plus", True), ("__sub__", "minus", False),
    ("__rsub__", "minus", True), ("__mul__", "multiply", False), ("__rmul__", "multiply", True),
    ("__truediv__", "divide", False), ("__rtruediv__", "divide", True),
    ("__rpow__", "pow", True), ("__pow__", "pow", False)]


@pytest.mark.parametrize("method, opcode, reflected", OPERATORS)
def test_scalar_operand_is_one_tree_for_every_cell(method, opcode, reflected):
    n = consts((2, 3))
    r = getattr(n, method)(3.0)
    assert type(r) is MNLExpr and r.shape == (2, 3)
    others = set()
    for cell, old in zip(r._nlearr.flat, n._nlearr.flat):
        t = cell._root
        assert t._opcode == opcode
        mine, other = (t._children[1], t._children[0]) if reflected else t._children
        assert mine is old._root
        others.add(id(other))
    assert len(others) == 1


# an MNLExpr on the left is served by its own operator, never by the reflected one
@pytest.mark.parametrize("method, opcode, reflected, kind", [
    (*op, kind) for op in OPERATORS for kind in ["ndarray", "mvar", "mlinexpr", "mnlexpr"]
    if not (op[2] and kind == "mnlexpr")])
def test_array_operands_broadcast_cell_by_cell(method, opcode, reflected, kind):
    m, vals, (x,) = model_vars(3)
    n = consts((2, 1))
    other = {"ndarray": np.array([1.0, 2.0, 3.0]), "mvar": x,
             "mlinexpr": MLinExpr._from_mvar(x), "mnlexpr": MNLExpr._from_mvar(x)}[kind]
    r = getattr(n, method)(other)
    assert r.shape == (2, 3)
    a = np.array([[1.0], [2.0]])
    b = other if kind == "ndarray" else value(vals, x)
    left, right = (b, a) if reflected else (a, b)
    want = {"plus": left + right, "minus": left - right, "multiply": left * right,
            "divide": left / right, "pow": left ** right}[opcode]
    np.testing.assert_allclose(values_of(vals, r), want)
    if kind == "mnlexpr":
        t = r._nlearr[1, 2]._root
        assert t._children[1] is other._nlearr[2]._root


def test_numpy_defers_to_reflected_operators():
    n = consts((2,))
    r = np.array([1.0, 2.0]) - n
    assert type(r) is MNLExpr
    assert [c._root._children[0]._value for c in r._nlearr] == [1.0, 2.0]


def test_negation_and_sharing_of_subtrees():
    n = consts((2,))
    r = -n
    assert [c._root._opcode for c in r._nlearr] == ["uminus", "uminus"]
    assert r._nlearr[0]._root._children[0] is n._nlearr[0]._root
    s = n + n
    assert s._nlearr[0]._root._children == (n._nlearr[0]._root,) * 2


@pytest.mark.parametrize("operand", [[1.0], (1.0,), None, "s", sp.eye(2, format="csr")])
@pytest.mark.parametrize("op", [lambda n, o: n + o, lambda n, o: o - n, lambda n, o: n * o,
                                lambda n, o: n / o, lambda n, o: o ** n])
def test_refused_operands(op, operand):
    n = consts((2,))
    before = roots(n)
    # a sparse matrix then answers with its own refusal
    exc = (TypeError, ValueError) if sp.issparse(operand) else TypeError
    with pytest.raises(exc):
        op(n, operand)
    with pytest.raises(exc):
        n += operand
    assert same_roots(n, before)


def test_reflected_dispatch_does_not_take_mnlexpr():
    n = consts((2,))
    assert n.__radd__(consts((2,))) is NotImplemented
    assert n._rdispatch_binary_op(consts((2,)), _ExprTree._from_plus) is NotImplemented


def test_scalar_modeling_operands():
    m, vals, (x,) = model_vars(2)
    v = x._vararr[0]
    n = MNLExpr._from_mvar(x)
    for other, want in [(v, vals[id(v)]), (LinExpr(2.0, v), 2 * vals[id(v)]),
                        (NLExpr._from_var(v), vals[id(v)]), (np.float64(2.5), 2.5)]:
        np.testing.assert_allclose(values_of(vals, n * other), value(vals, x) * want)


# ---------------------------------------------------------------- operands lifted by other classes

def test_other_classes_lift_their_nonlinear_results():
    m, vals, (x, y) = model_vars(3, 3)
    xv, yv = value(vals, x), value(vals, y)
    for r, want in [(nlcalc.exp(x) + 2 * x, np.exp(xv) + 2 * xv), (1.0 / x, 1.0 / xv),
                    (x ** 3, xv ** 3), (2.0 ** x, 2.0 ** xv), (x / y, xv / yv),
                    ((2 * x + 1) / y, (2 * xv + 1) / yv), ((x * y + 3) * x, (xv * yv + 3) * xv),
                    (x * y * y, xv * yv * yv), (2 * x - nlcalc.sin(y), 2 * xv - np.sin(yv))]:
        assert type(r) is MNLExpr
        np.testing.assert_allclose(values_of(vals, r), want)


def test_one_element_exponents_holding_modeling_objects():
    m, vals, (x,) = model_vars(2)
    n = MNLExpr._from_mvar(x)
    v = x._vararr[0]
    # only a number is compared with 2: a Var's == would build a constraint
    with pytest.raises(TypeError):
        n ** np.array([v], dtype=object)
    with pytest.raises(TypeError):
        x ** np.array([v], dtype=object)
    assert {c._root._opcode for c in (n ** np.array([2.0], dtype=object))._nlearr} == {"square"}


# ---------------------------------------------------------------- in place

@pytest.mark.parametrize("method, opcode", [("__iadd__", "plus"), ("__isub__", "minus"),
                                            ("__imul__", "multiply"),
                                            ("__itruediv__", "divide"), ("__ipow__", "pow")])
def test_in_place_rebinds_roots_of_the_same_cells(method, opcode):
    n = consts((2, 2))
    cells = list(n._nlearr.flat)
    old = roots(n)
    earlier = n + 1.0
    kept = roots(earlier)
    assert getattr(n, method)(np.array([3.0, 4.0])) is n
    assert list(n._nlearr.flat) == cells
    assert all(c._root._opcode == opcode and c._root._children[0] is o
               for c, o in zip(cells, old.flat))
    assert same_roots(earlier, kept)


def test_in_place_operand_trees_are_taken_first():
    n = consts((3,))
    old = roots(n)
    n += n
    assert all(c._root._children == (o, o) for c, o in zip(n._nlearr, old))


def test_in_place_through_views_and_repeated_cells():
    n = consts((4,))
    v = n[0:2]
    v *= 2.0
    assert [c._root._opcode for c in n._nlearr] == ["multiply"] * 2 + ["const"] * 2
    cell = consts((1,))._nlearr[0]
    twice = MNLExpr(np.array([cell, cell], dtype=object))
    twice += 1.0
    assert cell._root._opcode == "plus" and cell._root._children[0]._opcode == "plus"


@pytest.mark.parametrize("shape, other", [((), np.ones(3)), ((3,), np.ones((2, 3))),
                                          ((), np.array([2.0]))])
def test_in_place_never_widens(shape, other):
    n = consts(shape)
    before = roots(n)
    assert (n - other).shape == np.broadcast_shapes(shape, other.shape)
    with pytest.raises(ValueError):
        n -= other
    with pytest.raises(ValueError):
        n **= other
    assert same_roots(n, before)


def test_in_place_is_all_or_nothing(monkeypatch):
    n = consts((4,))
    before = roots(n)
    seen = []

    def failing(a, b):
        seen.append(a)
        if len(seen) == 3:
            raise RuntimeError("builder failed")
        return _ExprTree("plus", None, (a, b))

    monkeypatch.setattr(_ExprTree, "_from_plus", staticmethod(failing))
    with pytest.raises(RuntimeError):
        n += 1.0
    with pytest.raises(RuntimeError):
        seen.clear()
        n[:] = n + 0.0
    assert same_roots(n, before)


def test_builders_are_looked_up_at_every_call(spy):
    n = consts((2,))
    calls = spy("_from_minus", "_from_square", "_from_uminus")
    n - 1.0
    n ** 2
    -n
    assert [c[0] for c in calls] == ["_from_minus"] * 2 + ["_from_square"] * 2 + [
        "_from_uminus"] * 2


# ---------------------------------------------------------------- powers

@pytest.mark.parametrize("exponent, opcode, shape", [
    (2, "square", (3,)), (2.0, "square", (3,)), (np.float32(2.0), "square", (3,)),
    (3, "pow", (3,)), (2.5, "pow", (3,)), (np.array(2.0), "square", (3,)),
    (np.array([[2.0]]), "square", (1, 3)), (np.array([2, 2]).reshape(1, 2, 1)[:, :1], "square",
                                             (1, 1, 3)),
    (np.array([2.0, 2.0, 2.0]), "pow", (3,))])
def test_powers(exponent, opcode, shape):
    n = consts((3,))
    r = n ** exponent
    assert r.shape == shape
    assert {c._root._opcode for c in r._nlearr.flat} == {opcode}
    assert r._nlearr.flat[0]._root._children[0] is n._nlearr[0]._root


def test_in_place_powers_and_reflected_power():
    n = consts((3,))
    cells = list(n._nlearr)
    n **= 2
    assert n._nlearr.tolist() == cells and cells[0]._root._opcode == "square"
    n **= np.array([2.0])
    assert cells[0]._root._opcode == "pow" and cells[0]._root._children[1]._value == 2.0
    r = 2.0 ** consts((2,))
    assert {c._root._opcode for c in r._nlearr} == {"pow"}
    assert r._nlearr[0]._root._children[0]._value == 2.0
    with pytest.raises(TypeError):
        pow(consts((2,)), 2.0, 5)


# ---------------------------------------------------------------- zero size and read-only

@pytest.mark.parametrize("op", [
    lambda n: -n, lambda n: n + 1.0, lambda n: 1.0 - n, lambda n: n * np.ones((0, 3)),
    lambda n: n ** 2, lambda n: n ** 3.0, lambda n: n.__iadd__(1.0), lambda n: n.__ipow__(2),
    lambda n: n.__imul__(np.ones(3)), lambda n: n @ np.ones((3, 2)), lambda n: n.sum(axis=1)])
def test_zero_size_operands_give_empty_results(op):
    n = consts((0, 3))
    r = op(n)
    assert isinstance(r, MNLExpr) and r.size == 0 and r._nlearr.dtype == object


def test_read_only_arrays_combine_and_sum():
    base = consts((3,))
    n = MNLExpr(np.broadcast_to(base._nlearr, (2, 3)))
    assert not n._nlearr.flags.writeable
    assert (n + np.broadcast_to(np.ones(3), (2, 3))).shape == (2, 3)
    assert (n * n).shape == (2, 3)
    s = n.sum(axis=0)
    assert [c._root._children for c in s._nlearr] == [(c._root,) * 2 for c in base._nlearr]
    assert n.sum().shape == ()


# ---------------------------------------------------------------- matrix products

def test_dense_products_put_the_left_factor_first():
    n = consts((2, 3))
    A = np.arange(12.0).reshape(3, 4)
    r = n @ A
    assert type(r) is MNLExpr and r.shape == (2, 4)
    np.testing.assert_allclose(values_of({}, r), np.arange(1.0, 7.0).reshape(2, 3) @ A)
    term = r._nlearr[0, 0]._root._children[0]
    assert term._opcode == "multiply" and term._children[0] is n._nlearr[0, 0]._root
    left = np.ones((4, 2)) @ n
    assert left.shape == (4, 3)
    term = left._nlearr[0, 0]._root._children[0]
    assert term._children[0]._opcode == "const" and term._children[1] is n._nlearr[0, 0]._root


@pytest.mark.parametrize("fmt", ["csr", "csc", "coo"])
def test_sparse_products(fmt):
    n = consts((2, 2))
    S = sp.random(2, 2, density=1.0, random_state=1, format=fmt) + 0.5 * sp.eye(2, format=fmt)
    D = S.toarray()
    base = np.array([[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_allclose(values_of({}, n @ S), base @ D)
    np.testing.assert_allclose(values_of({}, S @ n), D @ base)
    term = (n @ S)._nlearr[0, 0]._root._children[0]
    assert term._children[0]._opcode == "const"


def test_sparse_identity_shares_roots_and_empty_cells_hold_zero():
    n = consts((2,))
    for r in (n @ sp.eye(2, format="csr"), sp.eye(2, format="csr") @ n):
        assert all(c._root is o._root for c, o in zip(r._nlearr, n._nlearr))
    S = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, 0.0]]))
    r = n @ S
    assert values_of({}, r).tolist() == [1.0, 0.0]
    empty = consts((2, 0)) @ np.ones((0, 3))
    assert empty.shape == (2, 3) and values_of({}, empty).tolist() == [[0.0] * 3] * 2


def test_products_with_modeling_arrays():
    m, vals, (x, X) = model_vars(2, (2, 2))
    n = consts((2, 2))
    for left in (x, MLinExpr._from_mvar(x)):
        r = left @ n
        assert type(r) is MNLExpr
        np.testing.assert_allclose(values_of(vals, r), value(vals, x) @ [[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_allclose(values_of(vals, n @ X), [[1.0, 2.0], [3.0, 4.0]] @ value(vals, X))
    one = consts((2, 1)) @ consts((1, 2))
    assert one._nlearr[0, 0]._root._opcode == "multiply"
    assert n.__rmatmul__(consts((2, 2))) is NotImplemented


def test_product_results_and_refusals():
    class Sub(MNLExpr):
        pass

    s = Sub(consts((2, 2))._nlearr)
    assert type(s @ np.eye(2)) is MNLExpr
    for other in (2.0, [1.0, 2.0], NLExpr._from_constant(1.0)):
        assert s.__matmul__(other) is NotImplemented and s.__rmatmul__(other) is NotImplemented
    keep = s
    s @= np.eye(2)
    assert s is not keep and type(s) is MNLExpr
    with pytest.raises(ValueError):
        consts((2, 3)) @ np.ones((2, 2))


def test_sparse_integer_coefficients_pass_unconverted(spy):
    n = consts((1, 2))
    calls = spy("_from_constant")
    n @ sp.csr_matrix(np.array([[2], [3]]))
    assert [type(args[0]) for name, args in calls] == [int, int]


# ---------------------------------------------------------------- summation

@pytest.mark.parametrize("axis, shape, order", [
    (None, (), [[(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2)]]),
    (0, (3,), [[(0, j), (1, j)] for j in range(3)]),
    (1, (2,), [[(i, 0), (i, 1), (i, 2)] for i in range(2)])])
def test_sum_collects_summands_in_order(axis, shape, order):
    n = consts((2, 3))
    r = n.sum(axis) if axis is not None else n.sum()
    assert type(r) is MNLExpr and r.shape == shape
    for cell, idx in zip(r._nlearr.flat, order):
        assert cell._root._children == tuple(n._nlearr[i]._root for i in idx)


@pytest.mark.parametrize("shape, axis, result", [((1, 3), 0, (3,)), ((), None, ()),
                                                 ((0, 3), 0, (3,)), ((0, 3), 1, (0,)),
                                                 ((0, 3), None, ())])
def test_sum_edge_shapes(shape, axis, result):
    n = consts(shape)
    r = n.sum(axis=axis)
    assert r.shape == result
    assert {c._root._opcode for c in r._nlearr.flat} <= {"plus"}
    np.testing.assert_allclose(values_of({}, r), values_of({}, n).sum(axis=axis))


def test_sum_refuses_bad_axes_and_keeps_the_input():
    n = consts((2, 3))
    before = roots(n)
    with pytest.raises(ZarvikError) as info:
        n.sum(axis=2)
    assert info.value.args == (-1, "Invalid axis specifications: 2")
    assert isinstance(info.value.__context__, IndexError)
    with pytest.raises(TypeError):
        n.sum(1, 2)
    assert same_roots(n, before)


def test_sum_reads_an_axes_list_that_empties_itself(monkeypatch):
    import zarvikpy._gridexpr as ge

    class Emptying:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            axes.clear()
            return self.value

    axes = []
    monkeypatch.setattr(ge, "_axis_to_axeslist",
                        lambda axis, ndim: axes.extend([Emptying(-1), Emptying(0)]) or axes)
    n = consts((2, 3))
    r = n.sum(axis=0)
    assert r.shape == (3,)
    assert [c._root._children for c in r._nlearr.flat] == [
        (n._nlearr[0, j]._root, n._nlearr[1, j]._root) for j in range(3)]


def test_arithmetic_does_not_leak(no_leak):
    m, vals, (x,) = model_vars((2, 2))
    n = MNLExpr._from_mvar(x)
    S = sp.eye(2, format="csr")

    def run():
        r = n * 2.0 + x - np.ones(2)
        r **= 2
        r += r
        -r
        r ** 3
        r @ S
        S @ r
        r @ np.ones((2, 1))
        r.sum(axis=0)
        try:
            r + [1]
        except TypeError:
            pass
        try:
            r -= np.ones((3, 2, 2))
        except ValueError:
            pass

    no_leak(run, repeat=1000)
