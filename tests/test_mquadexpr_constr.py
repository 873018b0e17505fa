"""Quadratic matrix constraints: what reaches the library, and the MQConstr handles given back."""
import ctypes as C

import numpy as np
import pytest
import scipy.sparse as sp

import zarvikpy._model as model_module
from conftest import callcount, library
from mquadexpr_support import MQuadExpr, MVar, full_q, quadfun
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MLinExpr, MQConstr
from zarvikpy._pendcons import VavoVidozo


@pytest.fixture
def sent(model):
    """Reads back the model's quadratic constraints from the library after an update:
    [(linear {col: coeff}, quadratic {(col, col): coeff}, sense, rhs, name)] in index order."""
    lib = library()
    P, IP, DP = C.c_void_p, C.POINTER(C.c_int), C.POINTER(C.c_double)
    lib.ZVKgetqconstr.restype = C.c_int
    lib.ZVKgetqconstr.argtypes = [P, C.c_int, IP, IP, DP, IP, IP, IP, DP, C.c_int]

    def read():
        out = []
        for k, qc in enumerate(model.getQConstrs()):
            nl, nq = C.c_int(), C.c_int()
            lind, qrow, qcol = (C.c_int * 64)(), (C.c_int * 64)(), (C.c_int * 64)()
            lval, qval = (C.c_double * 64)(), (C.c_double * 64)()
            assert lib.ZVKgetqconstr(model._cmodel.address, k, C.byref(nl), lind, lval,
                                     C.byref(nq), qrow, qcol, qval, 64) == 0
            out.append(({lind[i]: lval[i] for i in range(nl.value)},
                        {(qrow[i], qcol[i]): qval[i] for i in range(nq.value)},
                        qc.QCSense.encode(), qc.QCRHS, qc.QCName.encode()))
        return out
    return read


@pytest.fixture
def xy(model):
    x, y = model.addMVar(3), model.addMVar(3)
    model.update()
    return x, y


Q = np.array([[1.0, 2.0, 0.0], [0.0, 0.0, 3.0], [4.0, 0.0, 0.0]])


def test_compact_expression_goes_in_as_one_constraint(model, xy, sent):
    x, y = xy
    q = quadfun(x, Q, const=0.5)
    q += y._vararr[1]
    before = callcount("ZVKaddqconstr")
    c = model.addConstr(VavoVidozo(q, "<", 2.0), "qc")
    assert isinstance(c, MQConstr) and c.shape == () and callcount("ZVKaddqconstr") == before
    model.update()
    assert sent() == [({4: 1.0}, {(0, 0): 1.0, (0, 1): 2.0, (1, 2): 3.0, (2, 0): 4.0}, b"<", 1.5,
                     b"qc")]
    assert c.QCRHS == 1.5 and c.QCSense == "<" and c.QCName == "qc"
    assert model.NumQConstrs == 1 and model.getQConstrs() == [c.item()]


def test_full_expression_gives_one_constraint_per_element(model, xy, sent):
    x, y = xy
    q = full_q(x, y)
    q._ndle += MLinExpr._from_mvar(x)
    q._qearr[1].getLinExpr().addConstant(1.0)
    c = model.addConstr(VavoVidozo(q, ">", np.array([1.0, 2.0, 3.0])), "r")
    assert c.shape == (3,) and c._typeenum == 4
    def bulk_calls():
        return callcount("ZVKaddqconstrs") + callcount("ZVKaddqconstrsmapped")

    one, bulk = callcount("ZVKaddqconstr"), bulk_calls()
    model.update()
    assert (callcount("ZVKaddqconstr"), bulk_calls()) == (one, bulk + 1)
    assert sent() == [({0: 1.0}, {(0, 3): 1.0}, b">", 1.0, b"r[0]"),
                    ({1: 1.0}, {(1, 4): 1.0}, b">", 1.0, b"r[1]"),
                    ({2: 1.0}, {(2, 5): 1.0}, b">", 3.0, b"r[2]")]
    np.testing.assert_allclose(c.QCRHS, [1.0, 1.0, 3.0])
    c.setAttr("QCRHS", np.array([7.0, 8.0, 9.0]))
    model.update()
    np.testing.assert_allclose(c.getAttr("QCRHS"), [7.0, 8.0, 9.0])
    assert c[1:].QCSense.tolist() == [">", ">"]


def test_duplicate_entries_and_removed_variables(model, xy, sent):
    x, y = xy
    Qd = sp.coo_matrix(([1.0, 2.0, 5.0], ([0, 0, 2], [1, 1, 2])), shape=(3, 3))
    q = MQuadExpr(quadparts=[(x, Qd, x)], ndle=MLinExpr.zeros(()))
    model.addConstr(VavoVidozo(q, "=", 0.0))
    model.remove(x._vararr[2])
    model.update()
    assert sent() == [({}, {(0, 1): 3.0}, b"=", 0.0, b"")]


def test_empty_and_right_hand_side_errors(model, xy, sent):
    x, y = xy
    c = model.addConstr(VavoVidozo(MQuadExpr.zeros((0,)), "<", 1.0))
    assert c.shape == (0,)
    q = full_q(x, y)
    nq = len(model._elems["qconstr"])
    for rhs, err in ((np.ones(2), ValueError), ("abc", TypeError), (np.nan, ZarvikError)):
        with pytest.raises(err):
            model.addConstr(_raw(q, rhs))
    assert len(model._elems["qconstr"]) == nq
    other = model_module.Model()
    try:
        z = other.addMVar(3)
        with pytest.raises(ZarvikError):
            model.addConstr(_raw(full_q(z, z), 1.0))
    finally:
        other.dispose()
    model.update()
    assert sent() == []


def _raw(lhs, rhs):
    """A temporary constraint with its right side as given, as the constructor never makes."""
    tc = VavoVidozo(lhs, "<", 0.0)
    tc._rhs = rhs
    return tc


def test_end_to_end_quadratic_matrix_constraints(model, xy, sent):
    x, y = xy
    c = np.array([1.0, 0.0, -1.0])
    qc = model.addConstr(x @ Q @ x + c @ x <= 4.0)
    prod = model.addConstr(x * y <= 1)
    sq = model.addConstr(x @ x <= 1)
    assert (qc.shape, prod.shape, sq.shape) == ((), (3,), ())
    model.update()
    rows = sent()
    lin, quad, sense, rhs, name = rows[0]
    assert (lin, sense, rhs, name) == ({0: 1.0, 2: -1.0}, b"<", 4.0, b"")
    # x'Qx as Q or as its transpose: the same function
    got = np.zeros((3, 3))
    for (i, j), v in quad.items():
        got[i, j] += v
    np.testing.assert_allclose(got + got.T, Q + Q.T)
    assert rows[1:4] == [({}, {(i, 3 + i): 1.0}, b"<", 1.0, b"") for i in range(3)]
    assert rows[4] == ({}, {(i, i): 1.0 for i in range(3)}, b"<", 1.0, b"")
    np.testing.assert_allclose(prod.QCRHS, [1.0, 1.0, 1.0])


def test_waiting_rows_keep_their_place_and_leave_when_removed(model, xy, sent):
    x, y = xy
    a = model.addConstr(x._vararr[0] * x._vararr[0] <= 1.0)
    rows = model.addConstr(x * y <= np.array([1.0, 2.0, 3.0]), "p")
    b = model.addConstr(y._vararr[0] * y._vararr[0] <= 4.0)
    gone = model.addConstr(x * x >= 0.0)
    model.remove([rows.tolist()[1], *gone.tolist(), y._vararr[2]])
    model.update()
    assert model.getQConstrs() == [a, rows.tolist()[0], rows.tolist()[2], b]
    assert [c._qconstrno for c in rows.tolist() + gone.tolist()] == [1, -2, 2, -2, -2, -2]
    # the removed variable's term vanishes; its row stays
    assert sent() == [({}, {(0, 0): 1.0}, b"<", 1.0, b""), ({}, {(0, 3): 1.0}, b"<", 1.0, b"p[0]"),
                      ({}, {}, b"<", 3.0, b"p[2]"), ({}, {(3, 3): 1.0}, b"<", 4.0, b"")]


def test_failing_element_adds_nothing(model, xy, sent):
    x, y = xy
    before = len(model._elems["qconstr"])
    q = x * y
    q._qearr[1]._qcoeffs.append(1.0)
    with pytest.raises(ValueError):
        model.addConstr(_raw(q, 0.0))
    # the first matrix constraint is taken back when the second fails
    with pytest.raises(ZarvikError):
        model.addConstrs(c for c in [x * y <= 1.0, _raw(x * y, np.nan)])
    assert len(model._elems["qconstr"]) == before and model._batches == []
    model.update()
    assert sent() == []


def test_quadratic_matrix_constraints_do_not_leak(model, xy, no_leak):
    x, y = xy
    full, compact = x * y + x, x @ x + y.sum()

    def build():
        c = model.addConstr(_raw(full, 1.0), "f")
        d = model.addConstr(_raw(compact, 2.0))
        model.remove([c.tolist()[0]])
        model.update()
        model.remove(c.tolist() + [d.item()])
        model.update()
    no_leak(build, repeat=200, warmup=50)
