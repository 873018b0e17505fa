"""hstack, vstack and concatenate of matrix objects: result classes, sharing and refusals."""
import numpy as np
import pytest

from nlexpr_support import consts, model_vars, value, values_of
from zarvikpy import nlcalc
from zarvikpy._core import Constr, GenConstr, LinExpr, NLExpr, QConstr
from zarvikpy._gridexpr import (MConstr, MGenConstr, MLinExpr, MNLExpr, MQConstr, MQuadExpr,
                                MVar, _apply_array_manipulation_routine, _copy_learr,
                                concatenate, hstack, vstack)


def handles(cls, elem, n=2):
    arr = np.empty(n, dtype=object)
    arr[:] = [elem(None, -1) for _ in range(n)]
    return cls(arr)


def affine(x, compact=True):
    e = MLinExpr._from_compact_affine_expr(A=2.0 * np.eye(x.size), x_right=x,
                                           b=np.ones(x.size))
    return e if compact else e._to_full()


def lin_values(vals, e):
    """Values of a full MLinExpr's cells."""
    def one(le):
        le._flatten()
        return le._constant + sum(c * vals[id(v)] for c, v in zip(le._coeffs, le._vars))
    return np.vectorize(one, otypes=[float])(e._learr)


@pytest.mark.parametrize("cls, elem, attr", [(MConstr, Constr, "_constrarr"),
                                             (MQConstr, QConstr, "_qconstrarr"),
                                             (MGenConstr, GenConstr, "_constrarr")])
def test_handles_join_their_own_elements(cls, elem, attr):
    a, b = handles(cls, elem), handles(cls, elem, 3)
    r = hstack([a, b])
    assert type(r) is cls and r.shape == (5,)
    assert getattr(r, attr).tolist() == getattr(a, attr).tolist() + getattr(b, attr).tolist()
    with pytest.raises(ValueError, match="^Invalid types for array manipulation routine$"):
        hstack([a, handles(MConstr if cls is not MConstr else MQConstr, Constr)])


def test_variables_join_as_variables():
    m, vals, (x, y) = model_vars((2, 3), (2, 1))
    for r, shape in [(hstack((x, y)), (2, 4)), (concatenate([x, y], axis=1), (2, 4)),
                     (vstack([x, x]), (4, 3)), (concatenate([x, x], axis=None), (12,))]:
        assert type(r) is MVar and r.shape == shape
    r = hstack((x, y))
    assert r._vararr[1, 3] is y._vararr[1, 0] and r._vararr[0, 0] is x._vararr[0, 0]


@pytest.mark.parametrize("compact", [True, False])
def test_linear_mixes_give_a_full_independent_mlinexpr(compact):
    m, vals, (x,) = model_vars(3)
    e = affine(x, compact)
    r = hstack([x, e, np.array([5, 6])])
    assert type(r) is MLinExpr and not r._is_compact and r.shape == (8,)
    xv = value(vals, x)
    np.testing.assert_allclose(lin_values(vals, r), np.concatenate([xv, 2 * xv + 1, [5, 6]]))
    assert e._is_compact == compact
    r[3] = 9.0
    np.testing.assert_allclose(lin_values(vals, e._to_full() if compact else e), 2 * xv + 1)
    if not compact:
        assert not set(map(id, r._learr)) & set(map(id, e._learr))
    consts_only = vstack([np.ones(2), np.zeros(2)])
    assert type(consts_only) is MLinExpr and lin_values(vals, consts_only).tolist() == [
        [1.0, 1.0], [0.0, 0.0]]


def test_quadratic_mixes_give_a_full_mquadexpr():
    m, vals, (x,) = model_vars(2)
    full = MQuadExpr._from_mvar_times_mvar(x, x)
    compact = MQuadExpr._from_mvar_times_mvar(x[0:1], x[1:2])
    r = hstack([x, full, compact, np.array([4.0])])
    assert type(r) is MQuadExpr and not r._is_compact and r.shape == (6,)
    assert [len(q._qcoeffs) for q in r._qearr] == [0, 0, 1, 1, 1, 0]
    assert r._ndle._learr[0]._vars == [x._vararr[0]] and r._ndle._learr[0]._coeffs == [1.0]
    assert r._ndle._learr[5]._constant == 4.0
    assert not set(map(id, r._qearr)) & set(map(id, full._qearr))
    assert compact._is_compact


def test_nonlinear_mixes_wrap_shared_trees():
    m, vals, (x,) = model_vars(2)
    n = nlcalc.exp(x)
    r = hstack([n, x, affine(x), np.array([7.0])])
    assert type(r) is MNLExpr and r.shape == (7,)
    assert r._nlearr[0] is not n._nlearr[0] and r._nlearr[0]._root is n._nlearr[0]._root
    xv = value(vals, x)
    np.testing.assert_allclose(values_of(vals, r), np.concatenate([np.exp(xv), xv, 2 * xv + 1,
                                                                   [7.0]]))
    empty = concatenate([consts((0, 2)), consts((0, 2))])
    assert type(empty) is MNLExpr and empty.shape == (0, 2)


@pytest.mark.parametrize("bad", [1.0, [1.0], np.float64(1.0), "s", None,
                                 lambda x: x._vararr[0], lambda x: LinExpr(),
                                 lambda x: NLExpr._from_constant(1.0)])
def test_anything_else_in_the_sequence_is_refused(bad):
    m, vals, (x,) = model_vars(2)
    member = bad(x) if callable(bad) else bad
    for tup in ([x, member], [member, consts((2,))], [np.ones(2), member]):
        with pytest.raises(ValueError, match="^Invalid types for array manipulation routine$"):
            hstack(tup)


def test_numpy_errors_and_sequences():
    m, vals, (x, y) = model_vars(2, (2, 2))
    with pytest.raises(ValueError):
        hstack([])  # numpy refuses to join nothing
    with pytest.raises(ValueError):
        hstack([x, y])  # numpy refuses mixed dimensions
    with pytest.raises(TypeError):
        hstack(5)
    r = hstack(v for v in (x, x))
    assert type(r) is MVar and r.shape == (4,)
    with pytest.raises(TypeError):
        hstack()
    with pytest.raises(TypeError):
        concatenate([x], 0, 1)


def test_routines_behave_as_python_functions():
    import copy
    import pickle

    m, vals, (x,) = model_vars((2, 3))
    assert concatenate.__defaults__ == (0,)
    assert hstack.__defaults__ is None and vstack.__defaults__ is None
    # the default shown is the one used
    assert concatenate([x, x]).shape == concatenate([x, x], *concatenate.__defaults__).shape
    with pytest.raises(AttributeError):
        concatenate.__defaults__ = (1,)
    for fn in (hstack, vstack, concatenate):
        assert fn.__module__ == "zarvikpy._gridexpr" and fn.__qualname__ == fn.__name__
        assert pickle.loads(pickle.dumps(fn)) is fn and copy.deepcopy(fn) is fn

    class Holder:
        join = hstack

    # bound like a Python function, whether the method is fetched first or called at once
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        Holder().join([x, x])
    assert type(Holder.join([x, x])) is MVar


def test_dispatcher_and_copy_helpers_take_any_routine():
    m, vals, (x,) = model_vars(2)
    seen = []

    def join(arrs):
        seen.append(len(arrs))
        return np.concatenate(arrs)

    r = _apply_array_manipulation_routine(numpyfunc=join, tup=(x, np.ones(2)))
    assert type(r) is MLinExpr and seen == [2]
    cells = _copy_learr(x)
    assert cells.shape == (2,) and all(isinstance(c, LinExpr) for c in cells)


def test_stacking_does_not_leak(no_leak):
    m, vals, (x,) = model_vars(3)
    e = affine(x)
    n = consts((3,))

    def run():
        hstack([x, x])
        vstack([x, e, np.ones(3)])
        concatenate([n, x], axis=0)
        try:
            hstack([x, 1.0])
        except ValueError:
            pass

    no_leak(run, repeat=1000)
