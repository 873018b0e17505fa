"""Nonlinear expression arrays: representation, coercion, constructors, indexing, assignment,
text form and the hand-over to the model."""
import numpy as np
import pytest
import scipy.sparse as sp

from nlexpr_support import consts, evaluate, model_vars, roots, value, values_of
from zarvikpy import nlcalc
from zarvikpy._core import LinExpr, NLExpr, QuadExpr, _ExprTree
from zarvikpy._gridexpr import MGenConstr, MLinExpr, MNLExpr, MQuadExpr, MVar


def affine(x, scale=2.0, shift=1.0, compact=True):
    """scale * x + shift over a one-dimensional MVar."""
    e = MLinExpr._from_compact_affine_expr(A=scale * np.eye(x.size), x_right=x,
                                           b=np.full(x.size, shift))
    return e if compact else e._to_full()


def quad(x, y):
    """The element-wise product x * y of two MVar objects as an MQuadExpr."""
    return MQuadExpr._from_mvar_times_mvar(x, y)


# ---------------------------------------------------------------- representation

def test_constructor_adopts_and_properties_read_the_array():
    arr = consts((2, 3))._nlearr
    n = MNLExpr(arr)
    assert n._nlearr is arr and vars(n) == {"_nlearr": arr}
    assert (n.shape, n.size, n.ndim) == ((2, 3), 6, 2)
    assert isinstance(n, NLExpr.__mro__[1]) and MNLExpr.__array_priority__ == 100


def test_item_copies_the_one_cell():
    m, vals, (x,) = model_vars(())
    n = MNLExpr._from_mvar(x)
    assert (n.shape, n.size, n.ndim) == ((), 1, 0)
    one = n.item()
    assert isinstance(one, NLExpr) and one is not n._nlearr[()]
    assert one._root is n._nlearr[()]._root
    assert consts((1, 1)).item()._root._value == 1.0
    with pytest.raises(ValueError):
        consts((2,)).item()


def test_from_mvar_shares_variables_and_handles_empty():
    m, vals, (x, e) = model_vars((2, 3), (0, 3))
    n = MNLExpr._from_mvar(x)
    r = roots(n)
    assert all(t._opcode == "var" and t._value is v for t, v in zip(r.flat, x._vararr.flat))
    assert len({id(c) for c in n._nlearr.flat}) == 6
    empty = MNLExpr._from_mvar(e)
    assert empty.shape == (0, 3) and empty._nlearr.dtype == object


def test_class_methods_construct_the_calling_class():
    class Sub(MNLExpr):
        pass

    m, vals, (x,) = model_vars(2)
    assert type(Sub._from_mvar(x)) is Sub and type(Sub._from_mlinexpr(affine(x))) is Sub
    assert type(Sub._from_ndarray(np.ones(2))) is Sub


# ---------------------------------------------------------------- coercion

def test_coercion_of_mnlexpr_shares_root_objects():
    n = consts((2, 2))
    trees = MNLExpr._coerce_to_exprtree_array(n)
    assert trees.shape == (2, 2) and trees.dtype == object and trees is not n._nlearr
    assert all(t is c._root for t, c in zip(trees.flat, n._nlearr.flat))


@pytest.mark.parametrize("compact", [True, False])
def test_coercion_of_mlinexpr_keeps_its_form_and_value(compact):
    m, vals, (x,) = model_vars(3)
    e = affine(x, compact=compact)
    trees = MNLExpr._coerce_to_exprtree_array(e)
    assert e._is_compact == compact
    np.testing.assert_allclose([evaluate(t, vals) for t in trees], 2 * value(vals, x) + 1)
    if not compact:
        # full cells are read in place, not copied into new expressions first
        assert all(isinstance(c, LinExpr) for c in e._learr)


def test_coercion_of_numeric_arrays_reads_floats():
    trees = MNLExpr._coerce_to_exprtree_array(np.array([1, 2]))
    assert [(t._opcode, t._value, type(t._value)) for t in trees] == [
        ("const", 1.0, float), ("const", 2.0, float)]
    assert MNLExpr._coerce_to_exprtree_array(np.array(["2.5"]))[0]._value == 2.5
    cells = MNLExpr._from_ndarray(np.array([1, 2]))._nlearr
    assert [c._root._value for c in cells] == [1.0, 2.0]


@pytest.mark.parametrize("operand, text", [
    ([1, 2], "[1, 2]"), (3, "3"), (2.5, "2.5"), ("s", "s"), (None, "None"),
    (sp.eye(2, format="csr"), None)])
def test_coercion_refuses_other_operands(operand, text):
    with pytest.raises(TypeError, match="^Unsupported operand '") as info:
        MNLExpr._coerce_to_exprtree_array(operand)
    if text is not None:
        assert str(info.value) == f"Unsupported operand '{text}'"
    with pytest.raises(TypeError):
        MNLExpr._from_mlinexpr(operand)


@pytest.mark.parametrize("make", [
    lambda x, e: MNLExpr._from_mvar(e), lambda x, e: e, lambda x, e: MLinExpr._from_mvar(e),
    lambda x, e: np.zeros((0, 3)), lambda x, e: quad(e, e)])
def test_coercion_of_zero_size_operands_is_empty(make):
    m, vals, (x, e) = model_vars(3, (0, 3))
    trees = MNLExpr._coerce_to_exprtree_array(make(x, e))
    assert trees.shape == (0, 3) and trees.dtype == object


@pytest.mark.parametrize("compact", [True, False])
def test_coercion_of_quadratic_cells_keeps_the_constant(compact):
    m, vals, (x, y) = model_vars(2, 2)
    q = (quad(x[0], y[0]) if compact else quad(x, y)) + 3.0
    assert q._is_compact == compact
    want = (value(vals, x) * value(vals, y) + 3)[:q.size].reshape(q.shape)
    trees = MNLExpr._coerce_to_exprtree_array(q)
    assert trees.shape == q.shape and q._is_compact == compact
    np.testing.assert_allclose(np.vectorize(lambda t: evaluate(t, vals))(trees), want)
    np.testing.assert_allclose(values_of(vals, MNLExpr._from_mquadexpr(q)), want)


def test_coercion_of_quadratic_cells_lists_linear_terms_first():
    m, vals, (x, y, z) = model_vars(1, 1, 1)
    lin = MLinExpr._from_compact_affine_expr(A=np.array([[3.0]]), x_right=z, b=np.ones(1))
    q = quad(x, y) + lin
    (tree,) = MNLExpr._coerce_to_exprtree_array(q)
    assert tree._opcode == "plus" and len(tree._children) == 3
    assert [t._opcode for t in tree._children] == ["multiply", "const", "multiply"]
    # x * y comes last
    assert [t._opcode for t in tree._children[2]._children] == ["var", "var"]
    va, vb, vc = (vals[id(v._vararr[0])] for v in (x, y, z))
    assert evaluate(tree, vals) == pytest.approx(va * vb + 3 * vc + 1)
    (one,) = MNLExpr._coerce_to_exprtree_array(quad(x, y))
    assert one._opcode == "multiply"  # the one term itself, no sum of one


# ---------------------------------------------------------------- indexing

def test_single_cell_and_views_share_cells():
    n = consts((4,))
    one = n[1]
    assert one.shape == () and one._nlearr[()] is n._nlearr[1]
    one[()] = 9.0
    assert n._nlearr[1]._root._value == 9.0
    view = n[1:3]
    assert view._nlearr.base is not None and view._nlearr[0] is n._nlearr[1]
    view += 1.0
    assert n._nlearr[2]._root._opcode == "plus"


@pytest.mark.parametrize("index", [[0, 1], np.array([True, True, False, False]),
                                   (slice(None), [0])])
def test_advanced_indexes_hold_copies(index):
    n = consts((4,)) if not isinstance(index, tuple) else consts((2, 2))
    before = roots(n)
    r = n[index]
    assert not set(map(id, r._nlearr.flat)) & set(map(id, n._nlearr.flat))
    r += 1.0
    r[...] = 5.0
    assert all(a is b for a, b in zip(roots(n).flat, before.flat))


def test_index_errors_come_from_numpy():
    n = consts((2,))
    with pytest.raises(IndexError):
        n[5]
    with pytest.raises(IndexError):
        n[5] = [1.0]  # the index fails before the value is looked at


# ---------------------------------------------------------------- assignment

def test_scalar_assignment_gives_every_cell_one_tree():
    m, vals, (x,) = model_vars(3)
    n = consts((3,))
    cells = list(n._nlearr)
    v = x._vararr[0]
    n[:] = v
    assert list(n._nlearr) == cells
    assert len({id(c._root) for c in cells}) == 1 and cells[0]._root._value is v


def test_assigned_trees_are_shared_not_copied():
    n, src = consts((2,)), consts((2,), start=10.0)
    n[:] = src
    assert all(a._root is b._root for a, b in zip(n._nlearr, src._nlearr))
    src += 1.0
    assert [c._root._value for c in n._nlearr] == [10.0, 11.0]


def test_overlapping_assignment_reads_every_value_first():
    n = consts((4,))
    n[1:] = n[:-1]
    assert [c._root._value for c in n._nlearr] == [1.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize("index", [[0, 2], np.array([True, False, True])])
def test_advanced_index_assignment_changes_the_stored_cells(index):
    n = consts((3,))
    n[index] = 7.0
    assert [c._root._value for c in n._nlearr] == [7.0, 2.0, 7.0]


def test_assignment_broadcasts_into_the_selection():
    m, vals, (x,) = model_vars(2)
    n = consts((3, 2))
    n[:] = x
    np.testing.assert_allclose(values_of(vals, n), np.broadcast_to(value(vals, x), (3, 2)))


@pytest.mark.parametrize("index, value, exc", [
    (0, [1.0, 2.0], ValueError), (0, (1.0,), ValueError), (0, "s", ValueError),
    (0, sp.eye(2, format="csr"), ValueError), (0, np.ones(3), ValueError),
    (slice(None), np.ones((2, 3)), ValueError), (0, np.array(["x"]), ValueError)])
def test_bad_assignments_change_nothing(index, value, exc):
    n = consts((3, 2))
    before = roots(n)
    with pytest.raises(exc):
        n[index] = value
    assert all(a is b for a, b in zip(roots(n).flat, before.flat))


def test_refused_value_message():
    with pytest.raises(ValueError, match=r"^Cannot assign <class 'list'> to MNLExpr$"):
        consts((2,))[0] = [1.0, 2.0]
    one = consts((1,))
    with pytest.raises(ValueError):
        one[0] = np.array([5.0])  # one cell cannot take shape (1,)


@pytest.mark.parametrize("make", [lambda: consts((3,)), lambda: consts((0, 2))])
def test_assignment_into_an_empty_selection_does_nothing(make):
    n = make()
    before = roots(n)
    n[0:0] = 1.0
    n[0:0] = np.ones(n._nlearr[0:0].shape)
    assert all(a is b for a, b in zip(roots(n).flat, before.flat))


# ---------------------------------------------------------------- text form and the model

def test_text_form():
    n = consts((2,))
    assert repr(n) == "<MNLExpr (2,)>\narray([ <zarvikpy.NLExpr: 1.0>,  <zarvikpy.NLExpr: 2.0>])"
    assert repr(consts(())) == "<MNLExpr ()>\narray( <zarvikpy.NLExpr: 1.0>)"
    assert repr(consts((0, 3))) == "<MNLExpr (0, 3)>\narray([], shape=(0, 3))"
    with np.printoptions(threshold=5):
        assert "..." in repr(consts((100,)))
    assert np.get_printoptions()["formatter"] is None


def test_add_as_constr_hands_over_to_the_model():
    calls = []

    class Recorder:
        def addGenConstrNL(self, *args):
            calls.append(args)
            return "made"

    n = consts((2,))
    assert n._addAsConstr(Recorder(), "z", "c") == "made"
    assert calls == [("z", n, "c")]


def test_model_adds_one_general_constraint_per_element(model):
    x = model.addMVar((2, 2))
    z = model.addMVar((2, 2))
    expr = nlcalc.sqrt(x) + 2 * x
    gc = expr._addAsConstr(model, z, "c")
    assert isinstance(gc, MGenConstr) and gc.shape == (2, 2)
    gc2 = model.addGenConstrNL(z, expr)
    model.update()
    assert gc._idxarr().tolist() == [[0, 1], [2, 3]] and gc2._idxarr().ravel().tolist() == [
        4, 5, 6, 7]
    # the model keeps the expression of the moment
    kept = model._nlexprs[id(gc._constrarr[0, 0])]
    expr += 1.0
    assert kept[0] is z._vararr[0, 0] and kept[1]._root._opcode == "plus"
    assert kept[1]._root is not expr._nlearr[0, 0]._root


@pytest.mark.parametrize("resvar, expr, exc", [
    (lambda z, n: z, lambda z, n: n[:1], ValueError),
    (lambda z, n: z, lambda z, n: np.ones(2), TypeError),
    (lambda z, n: z._vararr[0], lambda z, n: n, TypeError),
    (lambda z, n: z, lambda z, n: MNLExpr(np.array([1, 2], dtype=object)), TypeError)])
def test_model_refuses_mismatched_matrix_general_constraints(model, resvar, expr, exc):
    z = model.addMVar(2)
    n = nlcalc.exp(z)
    with pytest.raises(exc):
        model.addGenConstrNL(resvar(z, n), expr(z, n))
    assert model._elems["genconstr"] == []


# ---------------------------------------------------------------- junk and leaks

JUNK_USES = [
    lambda n: n + 1.0, lambda n: n.__iadd__(1.0), lambda n: -n, lambda n: n.sum(),
    lambda n: n[0], lambda n: n.__setitem__(0, 1.0), lambda n: n @ np.ones((2, 2)),
    lambda n: repr(n), lambda n: nlcalc.exp(n), lambda n: n ** 2, lambda n: n.__ipow__(3.0),
    lambda n: MNLExpr._coerce_to_exprtree_array(n)]


@pytest.mark.parametrize("junk", [None, "text", [1, 2], np.zeros(3), 3.0])
@pytest.mark.parametrize("use", JUNK_USES)
def test_junk_arrays_end_in_python_exceptions(junk, use):
    with pytest.raises((TypeError, AttributeError, ValueError, IndexError)):
        use(MNLExpr(junk))


@pytest.mark.parametrize("use", [lambda n: n.__iadd__(1.0), lambda n: n.__ipow__(2),
                                 lambda n: n.__setitem__(slice(None), 1.0),
                                 lambda n: n.__itruediv__(n)])
def test_foreign_cells_are_refused_before_any_cell_changes(use):
    good = consts((1,))._nlearr[0]
    before = good._root
    n = MNLExpr(np.array([good, 7], dtype=object))
    with pytest.raises((TypeError, AttributeError)):
        use(n)
    assert good._root is before and n._nlearr[1] == 7


def test_representation_and_indexing_do_not_leak(no_leak):
    m, vals, (x,) = model_vars((3, 2))
    # full: the compact form's own conversion is measured with its class
    e = affine(MVar(x._vararr.reshape(-1)), compact=False)
    n = MNLExpr._from_mvar(x)

    def run():
        MNLExpr._from_mlinexpr(e)
        MNLExpr._from_ndarray(np.ones((2, 2)))
        r = n[:, [0, 1]]
        r[0] = x._vararr[0, 0]
        n[1] = r[0]
        n[0:0] = 1.0
        n[0, 0].item()
        try:
            n[0] = [1.0]
        except ValueError:
            pass

    no_leak(run, repeat=1000)
