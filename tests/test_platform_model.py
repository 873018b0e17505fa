"""The Model class of _model: building through the library, indices on update and removal."""
import ctypes as C
import gc
import math
import os
import weakref

import pytest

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
        (TC(x, ZVK.LESS_EQUAL, "1"), TypeError),
        (TC(x, ZVK.LESS_EQUAL, math.nan), ZarvikError),
        ("x <= 1", TypeError),
        (True, TypeError),
    ]
    for tc, exc in cases:
        with pytest.raises(exc) as info:
            m.addConstr(tc)
        if exc is ZarvikError and tc._rhs is not math.nan:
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
        m.update()
        m.remove(x)
        m.update()
        m.dispose()
    no_leak(build, repeat=300, warmup=50)
