"""The Model class of _model: building through the library, indices on update and removal."""
import ctypes as C
import functools
import gc
import math
import os
import sys
import weakref

import numpy as np
import pytest
import scipy.sparse

import zarvikpy
from zarvikpy._exception import ZarvikError
from zarvikpy._zvk import ZVK

LIB_PATH = os.path.join(os.path.dirname(zarvikpy.__file__), "libzarvik120.so")
P, I, D, S = C.c_void_p, C.c_int, C.c_double, C.c_char_p
IP, DP = C.POINTER(C.c_int), C.POINTER(C.c_double)


@pytest.fixture(scope="module")
def lib():
    dll = C.CDLL(LIB_PATH)
    for name, res, args in [
        ("ZVKaddvars", I, [P, I, DP, DP, DP, S, C.POINTER(S)]),
        ("ZVKaddconstrs", I, [P, I, IP, IP, DP, S, DP, C.POINTER(S)]),
        ("ZVKaddconstrsmapped", I, [P, I, C.POINTER(C.c_longlong), IP, DP, I, IP, S, DP,
                                    C.POINTER(S)]),
        ("ZVKaddqconstrs", I, [P, I, IP, IP, DP, IP, IP, IP, DP, S, DP, C.POINTER(S)]),
        ("ZVKaddqconstrsmapped", I, [P, I, C.POINTER(C.c_longlong), IP, DP, I, IP,
                                     C.POINTER(C.c_longlong), IP, IP, DP, I, IP, S, DP,
                                     C.POINTER(S)]),
        ("ZVKgetqconstr", I, [P, I, IP, IP, DP, IP, IP, IP, DP, I]),
        ("ZVKdelvars", I, [P, I, IP]),
        ("ZVKdelqconstrs", I, [P, I, IP]),
        ("ZVKupdatemodel", I, [P]),
        ("ZVKgetintattr", I, [P, S, IP]),
        ("ZVKgetdblattr", I, [P, S, DP]),
        ("ZVKgetattrinfo", I, [P, S, IP, IP, IP]),
        ("ZVKgetconstrrow", I, [P, I, IP, IP, DP, I]),
        ("ZVKgetdblattrelement", I, [P, S, I, DP]),
        ("ZVKgetcharattrelement", I, [P, S, I, C.POINTER(C.c_char)]),
        ("ZVKgetstrattrelement", I, [P, S, I, C.POINTER(S)]),
        ("ZVK_test_callcount", C.c_longlong, [S]),
    ]:
        fn = getattr(dll, name)
        fn.restype, fn.argtypes = res, args
    return dll


def count(lib, model, what):
    out = C.c_int()
    assert lib.ZVKgetintattr(model._cmodel.address, what.encode(), C.byref(out)) == 0
    return out.value


def element(lib, model, attr, index, kind="dbl"):
    out = {"dbl": C.c_double, "char": C.c_char, "str": S}[kind]()
    fn = getattr(lib, f"ZVKget{kind}attrelement")
    assert fn(model._cmodel.address, attr.encode(), index, C.byref(out)) == 0
    return out.value


def row(lib, model, index):
    """A linear constraint's nonzeros as {column: coefficient}, with RHS and sense."""
    n, ind, val = C.c_int(), (C.c_int * 64)(), (C.c_double * 64)()
    assert lib.ZVKgetconstrrow(model._cmodel.address, index, C.byref(n), ind, val, 64) == 0
    terms = {ind[k]: val[k] for k in range(n.value) if val[k] != 0.0}
    return terms, element(lib, model, "RHS", index), element(lib, model, "Sense", index, "char")


class TC:
    """A temporary constraint as the comparison operators leave it."""

    def __init__(self, lhs, sense, rhs):
        self._lhs, self._sense, self._rhs = lhs, sense, rhs


# ---- the bulk library call (no core module needed) ----

def test_library_bulk_variable_addition(lib):
    from zarvikpy._util import CModel

    m = CModel()
    ptr = m.address
    lb, ub = (C.c_double * 3)(-1.0, 0.0, math.inf), (C.c_double * 3)(1.0, 2.0, math.inf)
    names = (S * 3)(b"a", None, b"c")
    before = lib.ZVK_test_callcount(b"ZVKaddvar")
    assert lib.ZVKaddvars(ptr, 3, lb, ub, None, b"CIB", names) == 0
    assert lib.ZVK_test_callcount(b"ZVKaddvar") == before
    assert lib.ZVKupdatemodel(ptr) == 0
    out = C.c_int()
    assert lib.ZVKgetintattr(ptr, b"NumVars", C.byref(out)) == 0 and out.value == 3
    d, s, ch = C.c_double(), S(), C.c_char()
    got = []
    for i in range(3):
        lib.ZVKgetdblattrelement(ptr, b"LB", i, C.byref(d)); lo = d.value
        lib.ZVKgetdblattrelement(ptr, b"UB", i, C.byref(d)); hi = d.value
        lib.ZVKgetdblattrelement(ptr, b"Obj", i, C.byref(d)); ob = d.value
        lib.ZVKgetcharattrelement(ptr, b"VType", i, C.byref(ch))
        lib.ZVKgetstrattrelement(ptr, b"VarName", i, C.byref(s))
        got.append((lo, hi, ob, ch.value, s.value))
    assert got == [(-1.0, 1.0, 0.0, b"C", b"a"), (0.0, 2.0, 0.0, b"I", b""),
                   (1e100, 1e100, 0.0, b"B", b"c")]
    # all or nothing: one bad entry adds no variable
    assert lib.ZVKaddvars(ptr, 2, None, None, None, b"CX", None) == ZVK.Error.INVALID_ARGUMENT
    nan = (C.c_double * 2)(0.0, math.nan)
    assert lib.ZVKaddvars(ptr, 2, nan, None, None, None, None) == ZVK.Error.INVALID_ARGUMENT
    assert lib.ZVKaddvars(ptr, -1, None, None, None, None, None) == ZVK.Error.INVALID_ARGUMENT
    assert lib.ZVKaddvars(None, 1, None, None, None, None, None) == ZVK.Error.NULL_ARGUMENT
    assert lib.ZVKaddvars(ptr, 2, None, None, None, None, None) == 0  # defaults
    assert lib.ZVKupdatemodel(ptr) == 0
    assert lib.ZVKgetintattr(ptr, b"NumVars", C.byref(out)) == 0 and out.value == 5
    lib.ZVKgetdblattrelement(ptr, b"UB", 4, C.byref(d))
    assert d.value == 1e100


def ints(values):
    return None if values is None else (C.c_int * len(values))(*values)


def doubles(values):
    return None if values is None else (C.c_double * len(values))(*values)


def test_library_bulk_constraint_addition(lib):
    from zarvikpy._util import CModel

    m = CModel()
    ptr = m.address
    assert lib.ZVKaddvars(ptr, 3, None, None, None, None, None) == 0
    assert lib.ZVKupdatemodel(ptr) == 0
    one, bulk = lib.ZVK_test_callcount(b"ZVKaddconstr"), lib.ZVK_test_callcount(b"ZVKaddconstrs")
    names = (S * 3)(b"r0", None, b"r2")
    # the middle row has no nonzeros
    assert lib.ZVKaddconstrs(ptr, 3, ints([0, 2, 2, 3]), ints([0, 2, 1]), doubles([1.0, -2.0, 4.0]),
                             b"<=>", doubles([1.0, 2.0, math.inf]), names) == 0
    assert lib.ZVK_test_callcount(b"ZVKaddconstr") == one
    assert lib.ZVK_test_callcount(b"ZVKaddconstrs") == bulk + 1
    assert lib.ZVKaddconstrs(ptr, 0, None, None, None, None, None, None) == 0
    assert lib.ZVKupdatemodel(ptr) == 0
    out = C.c_int()
    assert lib.ZVKgetintattr(ptr, b"NumConstrs", C.byref(out)) == 0 and out.value == 3
    n, ind, val = C.c_int(), (C.c_int * 4)(), (C.c_double * 4)()
    got = []
    d, ch, s = C.c_double(), C.c_char(), S()
    for r in range(3):
        assert lib.ZVKgetconstrrow(ptr, r, C.byref(n), ind, val, 4) == 0
        lib.ZVKgetdblattrelement(ptr, b"RHS", r, C.byref(d))
        lib.ZVKgetcharattrelement(ptr, b"Sense", r, C.byref(ch))
        lib.ZVKgetstrattrelement(ptr, b"ConstrName", r, C.byref(s))
        got.append(([(ind[k], val[k]) for k in range(n.value)], d.value, ch.value, s.value))
    assert got == [([(0, 1.0), (2, -2.0)], 1.0, b"<", b"r0"), ([], 2.0, b"=", b""),
                   ([(1, 4.0)], 1e100, b">", b"r2")]


@pytest.mark.parametrize("numrows, beg, ind, val, senses, rhs, errno", [
    (-1, [0], [], [], b"", [], ZVK.Error.INVALID_ARGUMENT),
    (1, [1, 2], [0, 1], [1.0, 1.0], b"<", [0.0], ZVK.Error.INVALID_ARGUMENT),  # not from 0
    (2, [0, 2, 1], [0, 1], [1.0, 1.0], b"<<", [0.0, 0.0], ZVK.Error.INVALID_ARGUMENT),
    (2, [0, 1, 2], [0, 1], [1.0, 1.0], b"<!", [0.0, 0.0], ZVK.Error.INVALID_ARGUMENT),
    (2, [0, 1, 2], [0, 1], [1.0, 1.0], b"<<", [0.0, math.nan], ZVK.Error.INVALID_ARGUMENT),
    (2, [0, 1, 2], [0, 3], [1.0, 1.0], b"<<", [0.0, 0.0], ZVK.Error.INDEX_OUT_OF_RANGE),
    (2, [0, 1, 2], [-1, 0], [1.0, 1.0], b"<<", [0.0, 0.0], ZVK.Error.INDEX_OUT_OF_RANGE),
    (1, None, [0], [1.0], b"<", [0.0], ZVK.Error.NULL_ARGUMENT),
    (1, [0, 1], [0], [1.0], None, [0.0], ZVK.Error.NULL_ARGUMENT),
    (1, [0, 1], [0], [1.0], b"<", None, ZVK.Error.NULL_ARGUMENT),
    (1, [0, 1], None, [1.0], b"<", [0.0], ZVK.Error.NULL_ARGUMENT),
    (1, [0, 1], [0], None, b"<", [0.0], ZVK.Error.NULL_ARGUMENT),
])
def test_library_bulk_constraint_refusals_add_nothing(lib, numrows, beg, ind, val, senses, rhs,
                                                      errno):
    from zarvikpy._util import CModel

    m = CModel()
    ptr = m.address
    assert lib.ZVKaddvars(ptr, 3, None, None, None, None, None) == 0
    assert lib.ZVKupdatemodel(ptr) == 0
    assert lib.ZVKaddconstrs(ptr, numrows, ints(beg), ints(ind), doubles(val), senses,
                             doubles(rhs), None) == errno
    assert lib.ZVKaddconstrs(None, 0, None, None, None, None, None, None) == ZVK.Error.NULL_ARGUMENT
    assert lib.ZVKupdatemodel(ptr) == 0
    out = C.c_int()
    assert lib.ZVKgetintattr(ptr, b"NumConstrs", C.byref(out)) == 0 and out.value == 0


@pytest.mark.parametrize("beg, ind, colmap, errno", [
    ([0, 2, 3], [0, 1, 0], [2, 0], 0),
    ([0, 2, 3], [0, 2, 0], [2, 0], ZVK.Error.INDEX_OUT_OF_RANGE),  # past the map
    ([0, 2, 3], [0, -1, 0], [2, 0], ZVK.Error.INDEX_OUT_OF_RANGE),
    ([0, 2, 3], [0, 1, 0], [3, 0], ZVK.Error.INDEX_OUT_OF_RANGE),  # the map past the variables
    ([0, 2, 3], [0, 1, 0], [-1, 0], ZVK.Error.INDEX_OUT_OF_RANGE),
    ([0, 2, 1], [0, 1, 0], [2, 0], ZVK.Error.INVALID_ARGUMENT),
    ([0, 2, 2**31 + 3], [0, 1, 0], [2, 0], ZVK.Error.INVALID_ARGUMENT),
])
def test_library_rows_through_a_column_map(lib, beg, ind, colmap, errno):
    from zarvikpy._util import CModel

    m = CModel()
    ptr = m.address
    assert lib.ZVKaddvars(ptr, 3, None, None, None, None, None) == 0
    assert lib.ZVKupdatemodel(ptr) == 0
    begs = (C.c_longlong * len(beg))(*beg)
    assert lib.ZVKaddconstrsmapped(ptr, 2, begs, ints(ind), doubles([1.0, 2.0, 3.0]), len(colmap),
                                   ints(colmap), b"<>", doubles([1.0, 2.0]), None) == errno
    assert lib.ZVKupdatemodel(ptr) == 0
    out = C.c_int()
    assert lib.ZVKgetintattr(ptr, b"NumConstrs", C.byref(out)) == 0
    assert out.value == (0 if errno else 2)
    if not errno:
        n, got, val = C.c_int(), (C.c_int * 4)(), (C.c_double * 4)()
        assert lib.ZVKgetconstrrow(ptr, 0, C.byref(n), got, val, 4) == 0
        assert [(got[k], val[k]) for k in range(n.value)] == [(2, 1.0), (0, 2.0)]
        assert lib.ZVKgetconstrrow(ptr, 1, C.byref(n), got, val, 4) == 0
        assert [(got[k], val[k]) for k in range(n.value)] == [(2, 3.0)]


QMAPPED_OK = dict(numrows=2, lbeg=[0, 1, 1], lind=[1], lmap=[2, 0], qbeg=[0, 1, 2],
                  qrow=[0, 1], qcol=[1, 1], qmap=[1, 2], rhs=[1.0, 2.0])


@pytest.mark.parametrize("change, errno", [
    ({}, 0),
    ({"lind": [2]}, ZVK.Error.INDEX_OUT_OF_RANGE),  # past the linear map
    ({"qrow": [0, 2]}, ZVK.Error.INDEX_OUT_OF_RANGE),  # past the quadratic map
    ({"qcol": [-1, 1]}, ZVK.Error.INDEX_OUT_OF_RANGE),
    ({"lmap": [3, 0]}, ZVK.Error.INDEX_OUT_OF_RANGE),  # a map past the variables
    ({"qmap": [1, -1]}, ZVK.Error.INDEX_OUT_OF_RANGE),
    ({"rhs": [1.0, math.nan]}, ZVK.Error.INVALID_ARGUMENT),
    ({"qbeg": [0, 2, 1]}, ZVK.Error.INVALID_ARGUMENT),
    ({"lbeg": [1, 1, 1]}, ZVK.Error.INVALID_ARGUMENT),
    ({"qbeg": [0, 1, 2**31 + 1]}, ZVK.Error.INVALID_ARGUMENT),
    ({"numrows": -1}, ZVK.Error.INVALID_ARGUMENT),
])
def test_library_quadratic_rows_through_column_maps(lib, change, errno):
    from zarvikpy._util import CModel

    m = CModel()
    ptr = m.address
    assert lib.ZVKaddvars(ptr, 3, None, None, None, None, None) == 0
    assert lib.ZVKupdatemodel(ptr) == 0
    a = {**QMAPPED_OK, **change}
    longs = lambda v: (C.c_longlong * len(v))(*v)  # noqa: E731
    assert lib.ZVKaddqconstrsmapped(
        ptr, a["numrows"], longs(a["lbeg"]), ints(a["lind"]), doubles([5.0]), len(a["lmap"]),
        ints(a["lmap"]), longs(a["qbeg"]), ints(a["qrow"]), ints(a["qcol"]), doubles([1.0, 2.0]),
        len(a["qmap"]), ints(a["qmap"]), b"<>", doubles(a["rhs"]), None) == errno
    assert lib.ZVKupdatemodel(ptr) == 0
    out = C.c_int()
    assert lib.ZVKgetintattr(ptr, b"NumQConstrs", C.byref(out)) == 0
    assert out.value == (0 if errno else 2)
    if not errno:  # every index read through its map
        assert [qconstr(lib, ptr, k) for k in range(2)] == [([(0, 5.0)], [(1, 2, 1.0)]),
                                                            ([], [(2, 2, 2.0)])]


def qconstr(lib, ptr, index):
    """A quadratic constraint as the library keeps it: ([(col, coeff)], [(row, col, coeff)])."""
    nl, nq = C.c_int(), C.c_int()
    lind, qrow, qcol = (C.c_int * 8)(), (C.c_int * 8)(), (C.c_int * 8)()
    lval, qval = (C.c_double * 8)(), (C.c_double * 8)()
    assert lib.ZVKgetqconstr(ptr, index, C.byref(nl), lind, lval, C.byref(nq), qrow, qcol, qval,
                             8) == 0
    return ([(lind[k], lval[k]) for k in range(nl.value)],
            [(qrow[k], qcol[k], qval[k]) for k in range(nq.value)])


def test_library_bulk_quadratic_constraint_addition(lib):
    from zarvikpy._util import CModel

    m = CModel()
    ptr = m.address
    assert lib.ZVKaddvars(ptr, 3, None, None, None, None, None) == 0
    assert lib.ZVKupdatemodel(ptr) == 0
    one, bulk = lib.ZVK_test_callcount(b"ZVKaddqconstr"), lib.ZVK_test_callcount(b"ZVKaddqconstrs")
    # row 0 linear and quadratic, row 1 empty, row 2 quadratic only
    assert lib.ZVKaddqconstrs(ptr, 3, ints([0, 1, 1, 1]), ints([2]), doubles([5.0]),
                              ints([0, 2, 2, 3]), ints([0, 1, 2]), ints([1, 2, 2]),
                              doubles([1.0, 2.0, 3.0]), b"<=>", doubles([1.0, 2.0, math.inf]),
                              (S * 3)(b"q0", None, b"q2")) == 0
    assert (lib.ZVK_test_callcount(b"ZVKaddqconstr"),
            lib.ZVK_test_callcount(b"ZVKaddqconstrs")) == (one, bulk + 1)
    assert lib.ZVKaddqconstrs(ptr, 0, *[None] * 10) == 0
    assert lib.ZVKupdatemodel(ptr) == 0
    assert [qconstr(lib, ptr, k) for k in range(3)] == [
        ([(2, 5.0)], [(0, 1, 1.0), (1, 2, 2.0)]), ([], []), ([], [(2, 2, 3.0)])]
    d, s = C.c_double(), S()
    assert lib.ZVKgetdblattrelement(ptr, b"QCRHS", 2, C.byref(d)) == 0 and d.value == 1e100
    assert lib.ZVKgetstrattrelement(ptr, b"QCName", 0, C.byref(s)) == 0 and s.value == b"q0"
    # rows sharing their terms: removals remap and free them one by one
    assert lib.ZVKdelvars(ptr, 1, ints([1])) == 0
    assert lib.ZVKdelqconstrs(ptr, 1, ints([1])) == 0
    assert lib.ZVKupdatemodel(ptr) == 0
    assert [qconstr(lib, ptr, k) for k in range(2)] == [([(1, 5.0)], []), ([], [(1, 1, 3.0)])]
    nl, nq = C.c_int(), C.c_int()
    assert lib.ZVKgetqconstr(ptr, 2, C.byref(nl), None, None, C.byref(nq), None, None, None,
                             0) == ZVK.Error.INDEX_OUT_OF_RANGE
    assert lib.ZVKgetqconstr(ptr, 1, C.byref(nl), None, None, C.byref(nq), None, None, None,
                             0) == ZVK.Error.INVALID_ARGUMENT
    assert (nl.value, nq.value) == (0, 1)


@pytest.mark.parametrize("numrows, lbeg, qbeg, qrow, senses, rhs, errno", [
    (-1, [0], [0], [], b"", [], ZVK.Error.INVALID_ARGUMENT),
    (1, [0, 0], [1, 1], [0], b"<", [0.0], ZVK.Error.INVALID_ARGUMENT),  # not from 0
    (2, [0, 0, 0], [0, 1, 0], [0], b"<<", [0.0, 0.0], ZVK.Error.INVALID_ARGUMENT),
    (1, [0, 0], [0, 1], [0], b"!", [0.0], ZVK.Error.INVALID_ARGUMENT),
    (1, [0, 0], [0, 1], [0], b"<", [math.nan], ZVK.Error.INVALID_ARGUMENT),
    (1, [0, 0], [0, 1], [3], b"<", [0.0], ZVK.Error.INDEX_OUT_OF_RANGE),
    (1, [0, 1], [0, 1], [0], b"<", [0.0], ZVK.Error.NULL_ARGUMENT),  # linear arrays missing
    (1, None, [0, 1], [0], b"<", [0.0], ZVK.Error.NULL_ARGUMENT),
    (1, [0, 0], [0, 1], [0], None, [0.0], ZVK.Error.NULL_ARGUMENT),
])
def test_library_bulk_quadratic_refusals_add_nothing(lib, numrows, lbeg, qbeg, qrow, senses, rhs,
                                                     errno):
    from zarvikpy._util import CModel

    m = CModel()
    ptr = m.address
    assert lib.ZVKaddvars(ptr, 3, None, None, None, None, None) == 0
    assert lib.ZVKupdatemodel(ptr) == 0
    assert lib.ZVKaddqconstrs(ptr, numrows, ints(lbeg), None, None, ints(qbeg), ints(qrow),
                              ints([0] * len(qrow)), doubles([1.0] * len(qrow)), senses,
                              doubles(rhs), None) == errno
    assert lib.ZVKaddqconstrs(None, 0, *[None] * 10) == ZVK.Error.NULL_ARGUMENT
    assert lib.ZVKupdatemodel(ptr) == 0
    out = C.c_int()
    assert lib.ZVKgetintattr(ptr, b"NumQConstrs", C.byref(out)) == 0 and out.value == 0


# ---- Model ----

@pytest.fixture
def core():
    return pytest.importorskip("zarvikpy._core")


@pytest.fixture
def Model(core):
    from zarvikpy._model import Model

    return Model


def test_variables_wait_for_update(lib, Model, core):
    m = Model("vars")
    x = m.addVar(lb=-2, ub=math.inf, obj=1.5, vtype=ZVK.INTEGER, name="x")
    y = m.addVar()
    assert isinstance(x, core.Var) and x._cmodel is m._cmodel
    assert (x._colno, y._colno) == (-1, -1)
    assert count(lib, m, "NumVars") == 0 and m.getVars() == []
    m.update()
    assert (x._colno, y._colno) == (0, 1) and x.__cindex__() == 0
    assert m.getVars() == [x, y]
    assert count(lib, m, "NumVars") == 2
    assert element(lib, m, "LB", 0) == -2.0 and element(lib, m, "UB", 0) == 1e100
    assert element(lib, m, "Obj", 0) == 1.5 and element(lib, m, "VType", 0, "char") == b"I"
    assert element(lib, m, "VarName", 0, "str") == b"x" and element(lib, m, "VarName", 1, "str") == b""


@pytest.mark.parametrize("kwargs, exc", [
    ({"lb": "1"}, TypeError),
    ({"ub": None}, TypeError),
    ({"vtype": "X"}, ZarvikError),
    ({"vtype": "CB"}, TypeError),
    ({"vtype": 1}, TypeError),
    ({"lb": math.nan}, ZarvikError),
    ({"name": "a\0b"}, ValueError),
    ({"name": 3}, TypeError),
])
def test_bad_variables_leave_the_model_unchanged(lib, Model, kwargs, exc):
    m = Model()
    with pytest.raises(exc) as info:
        m.addVar(**kwargs)
    if exc is ZarvikError:
        assert info.value.errno == ZVK.Error.INVALID_ARGUMENT
    m.update()
    assert count(lib, m, "NumVars") == 0 and m.getVars() == []


def test_linear_constraints_are_stored_as_rows(lib, Model, core):
    m = Model()
    x, y, z = m.addVar(), m.addVar(), m.addVar()
    c0 = m.addConstr(TC(x + 2 * y, ZVK.LESS_EQUAL, 4), "c0")
    c1 = m.addConstr(TC(x + 3, ZVK.GREATER_EQUAL, y))  # constants move to the right side
    c2 = m.addConstr(TC(x + x + z, ZVK.EQUAL, z - 1.5))  # terms of one column merge
    c3 = m.addConstr(TC(5, ZVK.LESS_EQUAL, y))
    assert all(isinstance(c, core.Constr) and c._rowno == -1 for c in (c0, c1, c2, c3))
    m.update()
    assert [c._rowno for c in (c0, c1, c2, c3)] == [0, 1, 2, 3]
    assert m.getConstrs() == [c0, c1, c2, c3]
    assert count(lib, m, "NumConstrs") == 4
    assert row(lib, m, 0) == ({0: 1.0, 1: 2.0}, 4.0, b"<")
    assert row(lib, m, 1) == ({0: 1.0, 1: -1.0}, -3.0, b">")
    assert row(lib, m, 2) == ({0: 2.0}, -1.5, b"=")
    assert row(lib, m, 3) == ({1: -1.0}, -5.0, b"<")
    assert element(lib, m, "ConstrName", 0, "str") == b"c0"


def test_quadratic_and_general_constraints(lib, Model, core):
    m = Model()
    x, y = m.addVar(), m.addVar()
    q = m.addConstr(TC(x * y + x, ZVK.LESS_EQUAL, 2.0), "q")
    tree = core._ExprTree._from_constant(1.0)
    nl = core.NLExpr(tree)
    g = m.addConstr(TC(y, ZVK.EQUAL, nl), "g")  # a variable equal to a nonlinear expression
    h = m.addGenConstrNL(x, nl, "h")
    assert isinstance(q, core.QConstr) and isinstance(g, core.GenConstr)
    assert (q._qconstrno, g._genconstrno, h._genconstrno) == (-1, -1, -1)
    m.update()
    assert (q._qconstrno, g._genconstrno, h._genconstrno) == (0, 0, 1)
    assert (count(lib, m, "NumQConstrs"), count(lib, m, "NumGenConstrs")) == (1, 2)
    assert m.getQConstrs() == [q] and m.getGenConstrs() == [g, h]
    assert element(lib, m, "QCRHS", 0) == 2.0 and element(lib, m, "QCName", 0, "str") == b"q"


class Expr:
    """A stand-in expression whose lifetime the model decides."""


def test_general_constraint_keeps_its_expression(Model):
    m = Model()
    x = m.addVar()
    expr = Expr()
    ref = weakref.ref(expr)
    g = m.addGenConstrNL(x, expr)
    del expr
    gc.collect()
    assert ref() is not None
    m.update()
    assert ref() is not None
    m.remove(g)
    m.update()
    gc.collect()
    assert ref() is None and g._genconstrno == -2


def test_constraint_errors_leave_the_model_unchanged(lib, Model, core):
    m, other = Model(), Model()
    x, y = m.addVar(), m.addVar()
    foreign = other.addVar()
    gone = m.addVar()
    m.update()
    m.remove(gone)
    m.update()
    cases = [
        (TC(x + foreign, ZVK.LESS_EQUAL, 1), ZarvikError),
        (TC(x, ZVK.LESS_EQUAL, gone), ZarvikError),
        (TC(x, "!", 1), ValueError),
        (TC(x, None, 1), ValueError),
        (TC(x, "I", 1), TypeError),
        (TC(x, ZVK.LESS_EQUAL, "1"), ZarvikError),  # a side that is no expression
        (TC(x, ZVK.LESS_EQUAL, math.nan), ZarvikError),
        ("x <= 1", TypeError),
        (True, TypeError),
    ]
    for tc, exc in cases:
        with pytest.raises(exc) as info:
            m.addConstr(tc)
        if exc is ZarvikError and tc._rhs == "1":
            assert (info.value.errno, str(info.value)) == (
                -1, "Unable to convert argument to an expression")
        elif exc is ZarvikError and tc._rhs is not math.nan:
            assert info.value.errno == ZVK.Error.NOT_IN_MODEL
            assert str(info.value) == "Variable not in model"
    for args in [(foreign, 1.0), (gone, 1.0), (1.0, 2.0)]:
        with pytest.raises((ZarvikError, TypeError)):
            m.addGenConstrNL(*args)
    with pytest.raises(ValueError):
        m.addConstr(TC(x, ZVK.LESS_EQUAL, 1), "a\0b")
    m.update()
    assert [count(lib, m, k) for k in ("NumConstrs", "NumQConstrs", "NumGenConstrs")] == [0, 0, 0]
    assert m.getConstrs() == []


def test_removal_renumbers_on_update(lib, Model):
    m = Model()
    v = [m.addVar(name=f"v{i}") for i in range(4)]
    m.update()
    c0 = m.addConstr(TC(v[0] + v[1] + 2 * v[2], ZVK.LESS_EQUAL, 1))
    c1 = m.addConstr(TC(v[3], ZVK.GREATER_EQUAL, 0))
    m.update()
    m.remove([v[1], c0])
    # removal takes effect only at the update
    assert (v[1]._colno, c0._rowno) == (1, 0) and len(m.getVars()) == 4
    m.update()
    assert [x._colno for x in v] == [0, -2, 1, 2]
    assert (c0._rowno, c1._rowno) == (-2, 0)
    assert m.getVars() == [v[0], v[2], v[3]] and m.getConstrs() == [c1]
    assert count(lib, m, "NumVars") == 3
    assert element(lib, m, "VarName", 2, "str") == b"v3"
    assert row(lib, m, 0) == ({2: 1.0}, 0.0, b">")
    m.remove(v[1])  # already removed: nothing to do
    m.remove((v[1], c0))
    m.update()
    assert m.getVars() == [v[0], v[2], v[3]]


def test_elements_added_after_removal_start_from_their_defaults(lib, Model, grid):
    # removal moves the later elements down: the slots they leave must not pass their
    # names or rows on to the elements added next
    m = Model()
    x = m.addMVar(3, name="x")
    m.update()
    c = m.addConstr(TC(product(grid, x), "<", 1.0), "c")
    extra = m.addConstr(TC(x[1:], "=", 2.0), "d")
    m.update()
    for k in extra.tolist():
        k.CTag, k.Lazy = "t", 1
    m.remove(c.tolist() + [x.tolist()[0]])
    m.update()
    y = m.addMVar(2)
    e = m.addConstr(TC(y, ">", 3.0))
    m.update()
    assert [k._rowno for k in extra.tolist() + e.tolist()] == [0, 1, 2, 3]
    assert [(k.CTag, k.Lazy) for k in extra.tolist() + e.tolist()] == [("t", 1)] * 2 + [("", 0)] * 2
    assert [element(lib, m, "ConstrName", i, "str") for i in range(4)] == [b"d[0]", b"d[1]", b"", b""]
    assert [element(lib, m, "VarName", i, "str") for i in range(4)] == [b"x[1]", b"x[2]", b"", b""]
    assert [row(lib, m, i) for i in range(4)] == [
        ({0: 1.0}, 2.0, b"="), ({1: 1.0}, 2.0, b"="), ({2: 1.0}, 3.0, b">"), ({3: 1.0}, 3.0, b">")]
    assert [element(lib, m, "UB", i) for i in range(4)] == [1e100] * 4


def test_large_model_in_a_reference_cycle_is_collected(Model):
    # the collector leaves the long lists of elements alone, never the model itself
    m = Model()
    x = m.addMVar(70000)
    c = m.addConstr(TC(x, "<", 1.0))
    m.update()
    m._itself, ref = m, weakref.ref(m)
    del m, x, c
    gc.collect()
    assert ref() is None


def test_removing_elements_that_wait_for_update(lib, Model):
    m = Model()
    x = m.addVar()
    m.update()
    y = m.addVar()
    c = m.addConstr(TC(x + 3 * y, ZVK.LESS_EQUAL, 1))
    d = m.addConstr(TC(x, ZVK.LESS_EQUAL, 2))
    z = m.addVar()
    m.remove([y, d])
    assert (y._colno, d._rowno) == (-1, -1)
    m.update()
    assert (x._colno, y._colno, z._colno) == (0, -2, 1)
    assert (c._rowno, d._rowno) == (0, -2)
    assert count(lib, m, "NumVars") == 2 and count(lib, m, "NumConstrs") == 1
    assert row(lib, m, 0) == ({0: 1.0}, 1.0, b"<")  # the removed variable's term is gone


def test_remove_refuses_foreign_and_junk_all_or_nothing(lib, Model):
    m, other = Model(), Model()
    x, y = m.addVar(), m.addVar()
    foreign = other.addVar()
    m.update()
    with pytest.raises(ZarvikError) as info:
        m.remove([x, foreign])
    assert info.value.errno == ZVK.Error.NOT_IN_MODEL
    with pytest.raises(TypeError):
        m.remove([y, 3])
    with pytest.raises(TypeError):
        m.remove("x")
    m.update()
    assert (x._colno, y._colno) == (0, 1) and count(lib, m, "NumVars") == 2


def test_owns(Model):
    m, other = Model(), Model()
    x = m.addVar()
    c = m.addConstr(TC(x, ZVK.LESS_EQUAL, 1))
    y = other.addVar()
    assert m._owns(x) and m._owns(c) and not m._owns(y) and other._owns(y)
    m.update()
    m.remove(x)
    m.update()
    assert m._owns(x)  # a removed element still names its model
    assert not m._owns(3) and not m._owns(None) and not m._owns(m)


def test_solution_and_optimizing_hooks(lib, Model):
    m = Model()
    x, y = m.addVar(), m.addVar()
    m.update()
    m._load_solution([1.5, -2.0], objval=7.0)
    assert element(lib, m, "X", 0) == 1.5 and element(lib, m, "X", 1) == -2.0
    out = C.c_double()
    assert lib.ZVKgetdblattr(m._cmodel.address, b"ObjVal", C.byref(out)) == 0 and out.value == 7.0
    with pytest.raises(ZarvikError) as info:
        m._load_solution([1.0])
    assert info.value.errno == ZVK.Error.INVALID_ARGUMENT
    assert "1 values but the model has 2 variables" in str(info.value)
    with pytest.raises(TypeError):
        m._load_solution(["1", "2"])
    m._set_optimizing(True)
    t = C.c_int()
    assert lib.ZVKgetattrinfo(m._cmodel.address, b"X", C.byref(t), None, None) == \
        ZVK.Error.OPTIMIZATION_IN_PROGRESS
    m._set_optimizing(False)
    assert lib.ZVKgetattrinfo(m._cmodel.address, b"X", C.byref(t), None, None) == 0


def test_dispose(Model):
    m = Model()
    x = m.addVar()
    m.dispose()
    for call in (m.update, m.addVar, lambda: m._load_solution([]), lambda: m.remove(x)):
        with pytest.raises(ValueError, match="^Model has been disposed$"):
            call()


def test_model_attributes_through_the_bridge(Model):
    pytest.importorskip("zarvikpy._attrbridge")
    m = Model("first")
    m.addVar()
    m.update()
    assert m.NumVars == 1 and m.getAttr("NumVars") == 1
    m.ModelName = "second"
    assert m.ModelName == "second"
    m.setAttr("ObjCon", 2.5)
    assert m.getAttr("ObjCon") == 2.5
    with pytest.raises(AttributeError):
        m.NoSuchAttribute
    with pytest.raises(AttributeError):
        m._private


def test_add_mvar_in_one_library_call(lib, Model, core):
    gridexpr = pytest.importorskip("zarvikpy._gridexpr")
    m = Model()
    before = lib.ZVK_test_callcount(b"ZVKaddvar")
    x = m.addMVar((2, 3), lb=[-1.0, 0.0, 1.0], ub=5, vtype="I", name="x")
    assert lib.ZVK_test_callcount(b"ZVKaddvar") == before
    assert isinstance(x, gridexpr.MVar) and x.shape == (2, 3)
    cells = x._vararr.ravel().tolist()
    assert all(isinstance(v, core.Var) and v._colno == -1 for v in cells)
    m.update()
    assert [v._colno for v in cells] == list(range(6))
    assert element(lib, m, "VarName", 4, "str") == b"x[1,1]"
    assert [element(lib, m, "LB", i) for i in range(3)] == [-1.0, 0.0, 1.0]
    assert element(lib, m, "UB", 5) == 5.0 and element(lib, m, "VType", 5, "char") == b"I"
    assert m.addMVar(0).shape == (0,)
    scalar = m.addMVar(())
    m.update()
    assert scalar.shape == () and count(lib, m, "NumVars") == 7
    with pytest.raises(TypeError):
        m.addMVar(2, lb=["a", "b"])
    with pytest.raises(ZarvikError):
        m.addMVar(2, vtype="X")
    m.update()
    assert count(lib, m, "NumVars") == 7


def test_model_building_does_not_leak(Model, no_leak):
    def build():
        m = Model()
        x, y = m.addVar(), m.addVar()
        m.addConstr(TC(x + y, ZVK.LESS_EQUAL, 1))
        m.addMVar((2, 2), name="é")
        m.addVars(2, name=["a", "ü"])
        try:  # refused after its names were read
            m.addVars(2, name=["a", "\0"])
        except ValueError:
            pass
        m.update()
        m.remove(x)
        m.update()
        m.dispose()
    no_leak(build, repeat=300)


# ---- matrix constraints ----

A = np.array([[1.0, -2.0, 0.0], [0.0, 0.0, 3.0]])
AX_ROWS = [{0: 1.0, 1: -2.0}, {2: 3.0}]


def csr(a):
    return scipy.sparse.csr_matrix(a)


@pytest.fixture
def grid(core):
    return pytest.importorskip("zarvikpy._gridexpr")


def product(g, x):
    return g.MLinExpr._from_matmul_right(csr(A), x)


def affine(g, x):
    return g.MLinExpr._from_compact_affine_expr(None, csr(A), x, np.array([1.0, -1.0]))


def plus(e, part):
    e += part
    return e


# x: three updated variables (columns 0-2); y: two pending ones (columns 3-4)
MATRIX_CASES = {
    "right product": (lambda g, x, y: product(g, x), "<", lambda g, x, y: 4.0,
                      AX_ROWS, [4.0, 4.0]),
    "left product": (lambda g, x, y: g.MLinExpr._from_matmul_left(x, csr(A.T)), ">",
                     lambda g, x, y: np.array([1.0, 2.0]), AX_ROWS, [1.0, 2.0]),
    "constant": (lambda g, x, y: affine(g, x), "=", lambda g, x, y: np.array([5, 6]), AX_ROWS, [4.0, 7.0]),
    "parts merge": (lambda g, x, y: plus(product(g, x), g.MLinExpr._from_matmul_right(
                        csr(np.ones((2, 3))), x)), "<", lambda g, x, y: np.float32(0),
                    [{0: 2.0, 1: -1.0, 2: 1.0}, {0: 1.0, 1: 1.0, 2: 4.0}], [0.0, 0.0]),
    "two vectors": (lambda g, x, y: plus(affine(g, x), g.MLinExpr._from_matmul_right(
                        csr(np.eye(2)), y)), "<", lambda g, x, y: np.array(3.0),
                    [{0: 1.0, 1: -2.0, 3: 1.0}, {2: 3.0, 4: 1.0}], [2.0, 4.0]),
    "column shape": (lambda g, x, y: g.MLinExpr._from_matmul_right(csr(A), x.reshape(3, 1)),
                     "<", lambda g, x, y: np.array([[1.0], [2.0]]), AX_ROWS, [1.0, 2.0]),
    "full": (lambda g, x, y: affine(g, x)._to_full(), "<", lambda g, x, y: 5,
             AX_ROWS, [4.0, 6.0]),
    "mvar": (lambda g, x, y: x, "=", lambda g, x, y: np.array([1, 2, 3]),
             [{0: 1.0}, {1: 1.0}, {2: 1.0}], [1.0, 2.0, 3.0]),
    "mvar right side": (lambda g, x, y: product(g, x), "<", lambda g, x, y: y,
                        [{0: 1.0, 1: -2.0, 3: -1.0}, {2: 3.0, 4: -1.0}], [0.0, 0.0]),
    "expression right side": (lambda g, x, y: y, ">", lambda g, x, y: affine(g, x),
                              [{3: 1.0, 0: -1.0, 1: 2.0}, {4: 1.0, 2: -3.0}], [1.0, -1.0]),
    # rows as the matrix stores them: unsorted, repeated columns, variables out of order or twice
    "unsorted columns": (lambda g, x, y: g.MLinExpr._from_matmul_right(scipy.sparse.csr_matrix(
                             ([3.0, 1.0, -2.0], [2, 0, 1], [0, 1, 3]), shape=(2, 3)), x),
                         "<", lambda g, x, y: 0, [{2: 3.0}, {0: 1.0, 1: -2.0}], [0.0, 0.0]),
    "repeated column": (lambda g, x, y: g.MLinExpr._from_matmul_right(scipy.sparse.csr_matrix(
                            ([2.0, 1.0, 3.0], [1, 0, 1], [0, 3, 3]), shape=(2, 3)), x),
                        "<", lambda g, x, y: 0, [{1: 5.0, 0: 1.0}, {}], [0.0, 0.0]),
    # more descents than rows: within a row for sure, so its columns are checked for repeats
    "descending row": (lambda g, x, y: g.MLinExpr._from_matmul_right(scipy.sparse.csr_matrix(
                           ([1.0, 2.0, 3.0], [2, 1, 0], [0, 3, 3]), shape=(2, 3)), x),
                       "<", lambda g, x, y: 0, [{2: 1.0, 1: 2.0, 0: 3.0}, {}], [0.0, 0.0]),
    "descending row, repeated": (lambda g, x, y: g.MLinExpr._from_matmul_right(
                                     scipy.sparse.csr_matrix(([1.0, 2.0, 3.0, 4.0], [2, 1, 0, 2],
                                                              [0, 4, 4]), shape=(2, 3)), x),
                                 "<", lambda g, x, y: 0, [{2: 5.0, 1: 2.0, 0: 3.0}, {}],
                                 [0.0, 0.0]),
    "permuted variables": (lambda g, x, y: product(g, x[np.array([2, 0, 1])]), "<",
                           lambda g, x, y: 0, [{2: 1.0, 0: -2.0}, {1: 3.0}], [0.0, 0.0]),
    "repeated variable": (lambda g, x, y: product(g, x[np.array([0, 0, 1])]), "<",
                          lambda g, x, y: 0, [{0: -1.0}, {1: 3.0}], [0.0, 0.0]),
}


@pytest.mark.parametrize("case", MATRIX_CASES.values(), ids=MATRIX_CASES.keys())
def test_matrix_constraints_are_stored_row_by_row(lib, Model, core, grid, case):
    make_lhs, sense, make_rhs, rows, rhs = case
    m = Model()
    x = m.addMVar(3)
    m.update()
    y = m.addMVar(2)
    lhs = make_lhs(grid, x, y)
    c = m.addConstr(TC(lhs, sense, make_rhs(grid, x, y)))
    assert isinstance(c, grid.MConstr) and c.shape == lhs.shape
    cells = c._constrarr.ravel().tolist()
    assert all(isinstance(k, core.Constr) and k._rowno == -1 for k in cells)
    assert count(lib, m, "NumConstrs") == 0
    m.update()
    assert [k._rowno for k in cells] == list(range(len(rows)))
    assert m.getConstrs() == cells
    assert [row(lib, m, i) for i in range(len(rows))] == [
        (r, h, sense.encode()) for r, h in zip(rows, rhs)]
    assert c.RHS.tolist() == np.reshape(rhs, c.shape).tolist()
    assert element(lib, m, "ConstrName", 0, "str") == b""


# rows that descend at once, short and long, with and without a repeat in the last term
@pytest.mark.parametrize("cols", [
    [7, 6, 5, 4, 3, 2, 1, 0], [7, 6, 5, 4, 3, 2, 1, 7],
    [8, 7, 6, 5, 4, 3, 2, 1, 0], [8, 7, 6, 5, 4, 3, 2, 1, 8],
])
def test_descending_rows_merge_their_repeats(lib, Model, grid, cols):
    m = Model()
    x = m.addMVar(9)
    vals = np.arange(1.0, len(cols) + 2)
    lhs = grid.MLinExpr._from_matmul_right(scipy.sparse.csr_matrix(
        (vals, cols + [3], [0, len(cols), len(cols) + 1]), shape=(2, 9)), x)
    m.addConstr(TC(lhs, "<", 0))
    m.update()
    want = {}
    for c, v in zip(cols, vals):
        want[c] = want.get(c, 0.0) + v
    assert [row(lib, m, i)[0] for i in (0, 1)] == [want, {3: vals[-1]}]


def test_full_expression_of_any_dimension_and_names(lib, Model, grid):
    m = Model()
    y = m.addMVar((2, 2, 2))
    e = grid.MLinExpr._from_mvar(y)
    assert not e._is_compact
    e._learr[1, 0, 1] = e._learr[1, 0, 1] * 2 + 2.5
    c = m.addConstr(TC(e, ">", 1.0), "c")
    s = m.addMVar(())
    named = m.addConstr(TC(s, "<", 2), "s")
    empty = m.addConstr(TC(m.addMVar((2, 0)), "<", 1.0), "e")
    m.update()
    assert c.shape == (2, 2, 2) and named.shape == () and empty.shape == (2, 0)
    assert count(lib, m, "NumConstrs") == 9
    assert row(lib, m, 4) == ({4: 1.0}, 1.0, b">")
    assert row(lib, m, 5) == ({5: 2.0}, -1.5, b">")  # row-major: (1, 0, 1) is the sixth
    assert [element(lib, m, "ConstrName", i, "str") for i in (0, 5, 7, 8)] == [
        b"c[0,0,0]", b"c[1,0,1]", b"c[1,1,1]", b"s"]
    assert row(lib, m, 8) == ({8: 1.0}, 2.0, b"<")


def test_matrix_rows_keep_their_place_among_scalar_constraints(lib, Model, grid):
    from zarvikpy._pendcons import VavoVidozo

    m = Model()
    x = m.addMVar(3)
    v = m.addVar()
    normalised = VavoVidozo.__new__(VavoVidozo)
    normalised._lhs, normalised._sense, normalised._rhs = x, ZVK.GREATER_EQUAL, 0.0
    def bulk_calls():
        return sum(lib.ZVK_test_callcount(f) for f in (b"ZVKaddconstrs", b"ZVKaddconstrsmapped"))

    one, bulk = lib.ZVK_test_callcount(b"ZVKaddconstr"), bulk_calls()
    a = m.addConstr(TC(v, "<", 1))
    b = m.addConstr(TC(product(grid, x), "<", 2))
    c = m.addConstr(normalised)
    d = m.addConstr(TC(v, ">", -1))
    m.update()
    # one library call per matrix constraint, however many rows, and per run of scalar ones
    assert lib.ZVK_test_callcount(b"ZVKaddconstr") == one
    assert bulk_calls() == bulk + 4
    assert m.getConstrs() == [a, *b.tolist(), *c.tolist(), d]
    assert [k._rowno for k in m.getConstrs()] == list(range(7))
    assert row(lib, m, 1) == ({0: 1.0, 1: -2.0}, 2.0, b"<")
    assert row(lib, m, 5) == ({2: 1.0}, 0.0, b">")


def test_removal_before_update_of_rows_and_their_variables(lib, Model, grid):
    m = Model()
    x = m.addMVar(3)
    m.update()
    y = m.addMVar(2)
    e = plus(product(grid, x), grid.MLinExpr._from_matmul_right(csr(np.eye(2)), y))
    c = m.addConstr(TC(e, "<", np.array([1.0, 2.0])), "c")
    first, second = c.tolist()
    m.remove([second, x._vararr[1], y._vararr[0]])
    m.update()
    assert (first._rowno, second._rowno) == (0, -2)
    assert count(lib, m, "NumConstrs") == 1 and count(lib, m, "NumVars") == 3
    assert row(lib, m, 0) == ({0: 1.0}, 1.0, b"<")  # the removed variables' terms are gone
    assert element(lib, m, "ConstrName", 0, "str") == b"c[0]"
    m.remove(first)
    m.update()
    assert first._rowno == -2 and m.getConstrs() == []


def test_a_matrix_constraint_removed_whole_leaves_the_others_in_place(lib, Model, grid):
    m = Model()
    x = m.addMVar(3)
    v = m.addVar()
    a = m.addConstr(TC(v, "<", 1))
    gone = m.addConstr(TC(x, "<", 2))
    c = m.addConstr(TC(product(grid, x), ">", 3))
    d = m.addConstr(TC(x[1:], "=", 4), "d")
    m.remove(gone.tolist() + [d.tolist()[0]])
    m.update()
    assert m.getConstrs() == [a, *c.tolist(), d.tolist()[1]]
    assert [k._rowno for k in gone.tolist()] == [-2, -2, -2]
    assert row(lib, m, 1) == ({0: 1.0, 1: -2.0}, 3.0, b">")
    assert row(lib, m, 3) == ({2: 1.0}, 4.0, b"=")
    assert element(lib, m, "ConstrName", 3, "str") == b"d[1]"


def test_rows_are_taken_as_they_are_when_added(lib, Model, grid):
    m = Model()
    x = m.addMVar(3)
    e = product(grid, x)
    full = affine(grid, x)._to_full()
    c = m.addConstr(TC(e, "<", 1.0))
    f = m.addConstr(TC(full, "<", 1.0))
    # later changes of the expressions, their matrices and variable arrays stay out
    e *= 100.0
    e._matmulparts[0][1]._vararr[0] = x._vararr[2]
    full._learr[0].addTerms([5.0], [x._vararr[2]])
    m.update()
    assert [row(lib, m, i) for i in range(2)] == [(r, 1.0, b"<") for r in AX_ROWS]
    assert [row(lib, m, i) for i in range(2, 4)] == [(AX_ROWS[0], 0.0, b"<"),
                                                    (AX_ROWS[1], 2.0, b"<")]
    assert c.shape == f.shape == (2,)


def test_matrix_building_does_not_leak(Model, grid, no_leak):
    m = Model()
    x = m.addMVar(3)
    m.update()
    # the expressions are made once: only the model's own work repeats
    compact = plus(product(grid, x), grid.MLinExpr._from_matmul_right(csr(np.eye(2)),
                                                                       x[:2]))
    full = affine(grid, x)._to_full()

    def build():
        y = m.addMVar(2)
        c = m.addConstr(TC(compact, "<", np.array([1.0, 2.0])), "c")
        d = m.addConstr(TC(full, ">", y))
        m.remove([c.tolist()[0], y._vararr[0]])
        m.update()
        m.getConstrs()
        m.remove(c.tolist() + d.tolist() + y.tolist())
        m.update()
    no_leak(build, repeat=200, warmup=50)


def test_compact_input_never_becomes_linexprs(lib, Model, core, grid, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("a compact expression was expanded")

    for name in ("_to_full", "_convert_to_full", "__getitem__", "item"):
        monkeypatch.setattr(grid.MLinExpr, name, refuse)
    rng = np.random.default_rng(5)
    dense = np.where(rng.random((30, 40)) < 0.3, rng.integers(1, 9, (30, 40)), 0).astype(float)
    b = np.arange(30.0)
    m = Model()
    x, y = m.addMVar(40), m.addMVar(30)
    e = grid.MLinExpr._from_compact_affine_expr(None, csr(dense), x, b)
    e += grid.MLinExpr._from_matmul_right(csr(np.eye(30)), y)

    def live():
        return sum(type(o) is core.LinExpr for o in gc.get_objects())

    before = live()
    c = m.addConstr(TC(e, "<", 100.0))
    m.update()
    assert live() == before and e._is_compact and e._learr is None
    for i in (0, 13, 29):
        terms = {j: dense[i, j] for j in range(40) if dense[i, j]}
        terms[40 + i] = 1.0
        assert row(lib, m, i) == (terms, 100.0 - i, b"<")
    assert c.shape == (30,)


class Setup:
    """A model with updated variables x, removed ones, a scalar one and those of another model."""

    def __init__(self, Model, grid):
        self.g = grid
        self.m, other = Model(), Model()
        self.x, self.gone, self.v = self.m.addMVar(3), self.m.addMVar(2), self.m.addVar()
        self.foreign = other.addMVar(3)
        self.m.update()
        self.m.remove(self.gone._vararr.tolist())
        self.m.update()

    def corrupt(self):
        e = product(self.g, self.x)
        e._matmulparts[0][0].indices[0] = 3  # a column past the part's three variables
        return e

    def malformed(self):
        e = product(self.g, self.x)
        e._matmulparts.append((csr(np.ones((3, 3))), self.x))
        return e


NOT_IN_MODEL, INVALID = ZVK.Error.NOT_IN_MODEL, ZVK.Error.INVALID_ARGUMENT
REFUSALS = {
    "foreign product": (lambda s: product(s.g, s.foreign), "<", lambda s: 1.0, "",
                        ZarvikError, NOT_IN_MODEL),
    "foreign full": (lambda s: product(s.g, s.foreign)._to_full(), "<", lambda s: 1.0, "",
                     ZarvikError, NOT_IN_MODEL),
    "removed mvar": (lambda s: s.gone, "<", lambda s: 1.0, "", ZarvikError, NOT_IN_MODEL),
    "removed right side": (lambda s: product(s.g, s.x), "<",
                           lambda s: s.g.MLinExpr._from_matmul_right(csr(A[:, :2]), s.gone),
                           "", ZarvikError, NOT_IN_MODEL),
    "bad sense": (lambda s: s.x, "!", lambda s: 1.0, "", ValueError, None),
    "indicator": (lambda s: s.x, "I", lambda s: 1.0, "", TypeError, None),
    "rhs shape": (lambda s: product(s.g, s.x), "<", lambda s: np.ones(3), "", ValueError, None),
    "rhs mvar shape": (lambda s: product(s.g, s.x), "<", lambda s: s.x, "", TypeError, None),
    "rhs text": (lambda s: s.x, "<", lambda s: "1", "", TypeError, None),
    "rhs text array": (lambda s: s.x, "<", lambda s: np.array(["1", "2", "3"]), "",
                       TypeError, None),
    "rhs list": (lambda s: s.x, "<", lambda s: [1.0, 2.0, 3.0], "", TypeError, None),
    "rhs scalar var": (lambda s: s.x, "<", lambda s: s.v, "", TypeError, None),
    "rhs NaN": (lambda s: s.x, "<", lambda s: np.array([0.0, math.nan, 0.0]), "",
                ZarvikError, INVALID),
    "matrix right only": (lambda s: 1.0, "<", lambda s: s.x, "", TypeError, None),
    "not linear": (lambda s: s.g.MConstr(np.empty(0, dtype=object)), "<", lambda s: 0.0, "",
                   TypeError, None),
    "malformed": (Setup.malformed, "<", lambda s: 0.0, "", ValueError, None),
    "part outside its variables": (Setup.corrupt, "<", lambda s: 0.0, "", ValueError, None),
    "bad name": (lambda s: s.x, "<", lambda s: 0.0, "a\0b", ValueError, None),
}


@pytest.mark.parametrize("case", REFUSALS.values(), ids=REFUSALS.keys())
def test_matrix_refusals_leave_the_model_unchanged(lib, Model, grid, case):
    make_lhs, sense, make_rhs, name, exc, errno = case
    s = Setup(Model, grid)
    with pytest.raises(exc) as info:
        s.m.addConstr(TC(make_lhs(s), sense, make_rhs(s)), name)
    if errno is not None:
        assert info.value.errno == errno
    assert s.m._bodies == {} and s.m._batches == [] and s.m._elems["constr"] == []
    s.m.update()
    assert count(lib, s.m, "NumConstrs") == 0 and s.m.getConstrs() == []


@pytest.mark.parametrize("start, n", [(0, 0), (3, 1), (2, 2**16), (1, 2**17 + 5)])
def test_new_elements_join_the_list_in_order(Model, start, n):
    """New elements are the array's cells and the list's new tail alike, each held by both."""
    ops = pytest.importorskip("zarvikpy._modelops")
    m = Model()
    head = [object() for _ in range(start)]
    into = list(head)
    arr = ops._new_elements(1, m._cmodel, n, into)
    assert arr.shape == (n,) and len(into) == start + n
    assert all(a is b for a, b in zip(into, head))
    assert all(a is b for a, b in zip(arr, into[start:]))
    if n:
        held = sys.getrefcount(into[-1])  # outside an assert, which keeps what it evaluates
        assert held == 3  # the list, the array, the call's argument
        assert into[-1]._rowno == -1 and (n == 1 or into[-1] is not into[start])


def test_new_elements_out_of_memory_leave_the_list_as_it_was(Model, short_of_memory):
    ops = pytest.importorskip("zarvikpy._modelops")
    m = Model()
    ops._new_elements(1, m._cmodel, 9, [])  # what it imports is in place before memory runs out
    for start in range(1, 80):
        head = [object() for _ in range(3)]
        into = list(head)
        if not short_of_memory(lambda: ops._new_elements(1, m._cmodel, 9, into), start):
            break
        assert into == head, start
    else:
        pytest.fail("the elements never got the memory they need")


@pytest.mark.parametrize("values, expected", [
    (np.arange(20.0), True),
    (np.array([], dtype=np.float64), True),
    (np.r_[np.ones(9000), np.nan, np.ones(5)], False),  # past the first block of lanes
    (np.r_[np.ones(3), -np.inf], False),
    (np.array([[1.0, np.inf], [2.0, 3.0]])[:, 0], True),  # a view with gaps: the gaps unread
    (np.array([[1.0, 2.0], [np.inf, 3.0]])[:, 0], False),
    (np.array([1.0, 2.0], dtype=">f8"), None),  # what numpy checks instead
    (np.array([1, 2]), None),
    (np.array([1.0], dtype=np.float32), None),
    ([1.0, math.nan], None),
])
def test_all_finite_reads_float64_arrays_in_place(values, expected):
    ops = pytest.importorskip("zarvikpy._modelops")
    assert ops._all_finite(values) is expected


def test_compiled_model_loops_refuse_junk(Model, grid):
    ops = pytest.importorskip("zarvikpy._modelops")
    m = Model()
    x = m.addMVar(2)
    block = ops._var_block(x._vararr, 1.0)
    ok_arrays = (np.array([0, 1, 2]), np.array([0, 1], dtype=np.int32), np.ones(2))
    cases = [
        (ops._new_elements, (4, m._cmodel, 1, []), ValueError),
        (ops._new_elements, (0, m._cmodel, -1, []), ValueError),
        (ops._new_elements, (0, m._cmodel, 1, ()), TypeError),
        (ops._new_elements, (0, [], 1, []), TypeError),
        (ops._plan, (1, [object()], {}, None, m._cmodel), RuntimeError),
        (ops._plan, (0, x.tolist(), {}, None, object()), RuntimeError),
        (ops._foreign_var, (np.zeros(2), m._cmodel, []), TypeError),
        (ops._foreign_var, (x._vararr, m._cmodel, ()), TypeError),
        (ops._var_block, (np.zeros(2), 1.0), TypeError),
        (ops._part_block, (*ok_arrays, x._vararr, 3, 1.0), ValueError),
        (ops._part_block, (np.zeros(0, dtype=np.int64), *ok_arrays[1:], x._vararr, -1, 1.0),
         ValueError),
        (ops._part_block, (np.array([0, 2, 1]), *ok_arrays[1:], x._vararr, 2, 1.0), ValueError),
        (ops._part_block, (*ok_arrays[:2], np.ones(3), x._vararr, 2, 1.0), ValueError),
        (ops._linexpr_block, (np.array([1.0, x], dtype=object), 1.0), TypeError),
    ]
    i32 = functools.partial(np.array, dtype=np.int32)
    cols = [i32([0, 1])]

    def rows(nrows=2, blocks=(block,), colmaps=cols, rows=None, senses=b"<", rhs=None, names=None):
        return (nrows, list(blocks), colmaps, rows, senses,
                np.zeros(max(nrows, 0)) if rhs is None else rhs, names)
    cases += [
        (ops._rows, rows(nrows=3), ValueError),
        (ops._rows, rows(nrows=-1), ValueError),
        (ops._rows, rows(blocks=[block[:3]]), TypeError),
        (ops._rows, rows(rows=[5]), IndexError),
        (ops._rows, rows(senses=b"<<<"), TypeError),
        (ops._rows, rows(senses=b"?"), ValueError),
        (ops._rows, rows(rhs=np.array([0.0, np.nan])), ZarvikError),
        (ops._rows, rows(names=[b"a"]), TypeError),
        (ops._rows, rows(colmaps=[i32([0])]), TypeError),
        (ops._rows, rows(colmaps=[i32([0, -3])]), ValueError),
        (ops._rows, rows(colmaps=[]), ValueError),
        # a row that descends at once, with a column past the variables or below them
        (ops._rows, rows(blocks=[(np.array([0, 2, 2]), i32([5, 1]), np.ones(2), x._vararr)]),
         ValueError),
        (ops._rows, rows(blocks=[(np.array([0, 2, 2]), i32([1, -1]), np.ones(2), x._vararr)]),
         ValueError),
    ]
    vs = x.tolist()
    qblock = (np.array([0, 1, 1]), i32([0]), i32([1]), np.ones(1), x._vararr)
    far = (np.array([0, 1, 1]), i32([0]), i32([2]), np.ones(1), x._vararr)

    def qrows(qblocks, rows=None, nrows=2, qmaps=None):
        return (nrows, [block], cols, qblocks, cols * len(qblocks) if qmaps is None else qmaps,
                rows, b"<", np.zeros(nrows), None)
    cases += [
        (ops._quad_blocks, (np.array([1.0], dtype=object), m._cmodel), TypeError),
        (ops._quad_blocks, (np.zeros(2), m._cmodel), TypeError),
        (ops._qrows, qrows([qblock[:4]]), TypeError),
        (ops._qrows, qrows([far]), ValueError),
        (ops._qrows, qrows([qblock], nrows=3), ValueError),
        (ops._qrows, qrows([qblock], rows=[2]), IndexError),
        (ops._qrows, qrows([qblock], qmaps=[]), ValueError),
        (ops._columns, ([], i32([]), 0, [x._vararr], m._cmodel), ZarvikError),
        (ops._columns, (vs, i32([0, 1]), 3, [], m._cmodel), ValueError),
        (ops._columns, (vs, i32([0, 1]), 0, [np.zeros(1)], m._cmodel), TypeError),
        (ops._columns, ([], i32([]), 0, [np.array([1], dtype=object)],
                        m._cmodel), TypeError),
        (ops._objective, (m._cmodel, m._elems["var"], 0, 0.0, [block], []), ValueError),
        (ops._objective, (m._cmodel.address, [], 0, 0.0, [], []), TypeError),
        (ops._objective, (m._cmodel, [], 0, 0.0, [], [qblock[:4]]), TypeError),
        (ops._tree_vars, ((),), TypeError),
        # only a model holder stands for a model, never a raw address
        (ops._commit, (m._cmodel.address, (0, 0), i32([]), i32([]), [], [], (i32([]), None),
                       [], {}, {}), TypeError),
        (ops._commit, (m._cmodel, (0, 0), i32([0]), i32([]), [], [], (i32([]), None),
                       [], {}, {}), ValueError),
        (ops._commit, (m._cmodel, [0, 0], i32([]), i32([]), [], [], (i32([]), None),
                       [], {}, {}), TypeError),
        (ops._commit, (m._cmodel, (0, 0), i32([]), i32([]), [], [], (i32([]), None),
                       ["var"], {}, {}), TypeError),
    ]

    def add_vars(names, n=2, lb=None, vtypes=b"CC", cmodel=m._cmodel):
        return cmodel, n, lb, None, None, vtypes, names
    cases += [
        (ops._add_vars, add_vars(None, cmodel=m._cmodel.address), TypeError),
        (ops._add_vars, add_vars(None, n=-1, vtypes=b""), ValueError),
        (ops._add_vars, add_vars(None, lb=np.zeros(3)), ValueError),
        (ops._add_vars, add_vars(None, vtypes=b"C"), TypeError),
        (ops._add_vars, add_vars(["a"]), TypeError),
        (ops._add_vars, add_vars(("a", "b")), TypeError),
        (ops._add_vars, add_vars(["a", b"b"]), TypeError),
        (ops._add_vars, add_vars(["a", "b\0"]), ValueError),
        (ops._add_vars, add_vars(["a", "\ud800"]), UnicodeEncodeError),
    ]
    for fn, args, exc in cases:
        with pytest.raises(exc):
            fn(*args)
    m.update()
    assert m.NumVars == 2  # no refused call added any
    elems = m._elems["var"]
    assert ops._foreign_var(np.array([x._vararr[0], 1], dtype=object), m._cmodel, elems) == 1
    assert ops._foreign_var(x._vararr, object(), elems) == 0
    assert ops._foreign_var(x._vararr, m._cmodel, elems) == -1
    assert ops._foreign_var(vs[::-1], m._cmodel, elems) == -1
    other = Model()
    try:
        y = other.addVar()
        q = np.array([x._vararr[0] * x._vararr[1], x._vararr[0] * y], dtype=object)
        assert ops._quad_blocks(q, m._cmodel)[1:] == (None, None, y)
    finally:
        other.dispose()


def test_full_form_rows_sharing_a_variable_merge_only_within_a_row(lib, Model, grid):
    m = Model()
    a, b, c = m.addMVar(3).tolist()
    m.update()
    d = m.addVar()
    cells = [a + b - d, 2 * a + c + a, d + 0.5 * c, b - d + d]
    arr = np.empty(len(cells), dtype=object)
    arr[:] = cells
    m.addConstr(TC(grid.MLinExpr._from_linexprs(arr), "<", 1.0))
    m.update()
    n, ind, val = C.c_int(), (C.c_int * 8)(), (C.c_double * 8)()
    got = []
    for r in range(len(cells)):
        assert lib.ZVKgetconstrrow(m._cmodel.address, r, C.byref(n), ind, val, 8) == 0
        got.append(sorted((ind[k], val[k]) for k in range(n.value)))
    assert got == [[(0, 1.0), (1, 1.0), (3, -1.0)], [(0, 3.0), (2, 1.0)], [(2, 0.5), (3, 1.0)],
                   [(1, 1.0), (3, 0.0)]]
