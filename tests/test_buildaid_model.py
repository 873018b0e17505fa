"""The model calls built on the model-building utilities: element names of variable arrays,
the objective, families of variables and constraints, scalar constraint sides."""
import ctypes as C
import math

import numpy as np
import pytest

import zarvikpy._buildaid as ba
from conftest import callcount, library
from zarvikpy._core import Constr, LinExpr, QConstr, QuadExpr, Var
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MLinExpr, MQuadExpr, MVar
from zarvikpy._keymap import dododirod
from zarvikpy._model import Model
from zarvikpy._pendcons import VavoVidozo
from zarvikpy._zvk import ZVK


def names(m):
    return [v.VarName for v in m.getVars()]


def objective(m):
    """(sense, constant, Obj by column, {(col, col): coefficient}) as the library holds them."""
    lib = library()
    lib.ZVKgetq.argtypes = [C.c_void_p, C.POINTER(C.c_int), C.POINTER(C.c_int),
                            C.POINTER(C.c_int), C.POINTER(C.c_double), C.c_int]
    n = C.c_int()
    rows, cols, vals = (C.c_int * 64)(), (C.c_int * 64)(), (C.c_double * 64)()
    assert lib.ZVKgetq(m._cmodel.address, C.byref(n), rows, cols, vals, 64) == 0
    assert m.NumQNZs == n.value
    return (m.ModelSense, m.ObjCon, [v.Obj for v in m.getVars()],
            {(rows[k], cols[k]): vals[k] for k in range(n.value)})


def rows(m):
    """Every linear constraint as ({column: coefficient}, sense, rhs)."""
    lib = library()
    lib.ZVKgetconstrrow.argtypes = [C.c_void_p, C.c_int, C.POINTER(C.c_int),
                                    C.POINTER(C.c_int), C.POINTER(C.c_double), C.c_int]
    out = []
    for c in m.getConstrs():
        n, ind, val = C.c_int(), (C.c_int * 64)(), (C.c_double * 64)()
        assert lib.ZVKgetconstrrow(m._cmodel.address, c._rowno, C.byref(n), ind, val, 64) == 0
        out.append(({ind[k]: val[k] for k in range(n.value)}, c.Sense, c.RHS))
    return out


@pytest.fixture
def xyz(model):
    x, y, z = (model.addVar() for _ in range(3))
    model.update()
    return model, x, y, z


# ---------------------------------------------------------------------------------------------
# names of variable arrays

def test_variable_array_names_come_from_the_names_function(model, monkeypatch):
    model.addMVar((2, 1, 3), name="x")
    model.addMVar((), name="s")
    model.addMVar(2)
    model.update()
    assert names(model) == ["x[0,0,0]", "x[0,0,1]", "x[0,0,2]", "x[1,0,0]", "x[1,0,1]",
                            "x[1,0,2]", "s", "", ""]
    monkeypatch.setattr(ba, "_nd_indexed_names", lambda p, s: [f"{p}#{i}" for i in range(2)])
    model.addMVar(2, name="y")
    model.update()
    assert names(model)[-2:] == ["y#0", "y#1"]


# ---------------------------------------------------------------------------------------------
# objective

OBJECTIVES = [
    ("number", lambda v: 5, 5.0, [0, 0, 0], {}),
    ("variable", lambda v: v.x, 0.0, [1, 0, 0], {}),
    ("linear", lambda v: 2 * v.x + 3 * v.y - v.x - 1, -1.0, [1, 3, 0], {}),
    ("quadratic", lambda v: v.x * v.y + 2 * v.x * v.y + v.z * v.z + v.z + 4, 4.0, [0, 0, 1],
     {(0, 1): 3.0, (2, 2): 1.0}),
    ("quadratic without products", lambda v: QuadExpr(v.y + 2), 2.0, [0, 1, 0], {}),
    ("one-element MVar", lambda v: MVar.fromlist([v.z]), 0.0, [0, 0, 1], {}),
    ("compact MLinExpr", lambda v: MLinExpr._from_mvar(MVar.fromlist([[v.y]])), 0.0, [0, 1, 0],
     {}),
    ("full MLinExpr", lambda v: MLinExpr._from_linexprs([v.x + v.x + 0.5]), 0.5, [2, 0, 0], {}),
    ("compact MQuadExpr", lambda v: MQuadExpr._from_mvar_times_mvar(MVar.fromlist([v.x]),
                                                                    MVar.fromlist([v.z])),
     0.0, [0, 0, 0], {(0, 2): 1.0}),
    ("full MQuadExpr", lambda v: MQuadExpr._from_quad_expr(v.y * v.y + v.x + 1), 1.0,
     [1, 0, 0], {(1, 1): 1.0}),
]


@pytest.mark.parametrize("make, const, obj, q", [o[1:] for o in OBJECTIVES],
                         ids=[o[0] for o in OBJECTIVES])
def test_objective_kinds(xyz, make, const, obj, q):
    m, x, y, z = xyz
    v = type("V", (), {"x": x, "y": y, "z": z})
    m.setObjective(make(v))
    assert objective(m) == (1, const, obj, q)


def test_objective_sense_and_replacement(xyz):
    m, x, y, z = xyz
    w = m.addVar(obj=5.0)
    m.update()
    m.setObjective(x * y + z, ZVK.MAXIMIZE)
    assert objective(m) == (-1, 0.0, [0, 0, 1, 0], {(0, 1): 1.0})  # w's Obj is replaced too
    m.setObjective(2 * w, sense=None)
    assert objective(m) == (-1, 0.0, [0, 0, 0, 2], {})
    m.setObjective(y, np.int64(ZVK.MINIMIZE))
    assert objective(m)[0] == 1


def test_objective_over_variables_that_await_the_update(xyz):
    m, x, y, z = xyz
    a = m.addVar()
    b = m.addVar()
    m.setObjective(a * x + 3 * b + a)
    m.remove([y, b])
    m.update()
    # y's removal moves a down to column 2; b's terms go with it
    assert m.getVars() == [x, z, a]
    assert objective(m) == (1, 0.0, [0, 0, 1], {(2, 0): 1.0})


def test_objective_places_waiting_variables_named_in_any_order(xyz):
    m, x, y, z = xyz
    w = m.addMVar(40)
    picks = [39, 0, 17, 39, 5, 38]
    m.setObjective(sum((k + 1) * w[i].item() for k, i in enumerate(picks)) + 2 * y + w[3].item() * w[0].item())
    m.update()
    obj = [0.0] * 43
    obj[1] = 2.0
    for k, i in enumerate(picks):
        obj[3 + i] += k + 1
    assert objective(m) == (1, 0.0, obj, {(6, 3): 1.0})


@pytest.mark.parametrize("expr, sense, exc, errno", [
    (lambda v: "x", None, ZarvikError, -1),
    (lambda v: [v.x], None, ZarvikError, -1),
    (lambda v: MVar.fromlist([v.x, v.y]), None, ValueError, None),
    (lambda v: v.foreign, None, ZarvikError, ZVK.Error.NOT_IN_MODEL),
    (lambda v: v.x + v.gone, None, ZarvikError, ZVK.Error.NOT_IN_MODEL),
    (lambda v: v.x + math.nan, None, ZarvikError, ZVK.Error.INVALID_ARGUMENT),
    (lambda v: v.x, 0, ValueError, None),
    (lambda v: v.x, True, ValueError, None),
    (lambda v: v.x, "min", ValueError, None),
    (lambda v: v.x, 1.0, ValueError, None),
])
def test_bad_objective_changes_nothing(xyz, expr, sense, exc, errno):
    m, x, y, z = xyz
    other = Model()
    gone = m.addVar()
    m.update()
    m.remove(gone)
    m.update()
    m.setObjective(x * y + 2 * z + 1, ZVK.MAXIMIZE)
    before = objective(m)
    v = type("V", (), {"x": x, "y": y, "foreign": other.addVar(), "gone": gone})
    with pytest.raises(exc) as info:
        m.setObjective(expr(v), sense)
    if errno is not None:
        assert info.value.errno == errno
    m.update()
    assert objective(m) == before
    other.dispose()


# ---------------------------------------------------------------------------------------------
# families of variables

def test_add_vars_keys_and_names(model):
    calls = callcount("ZVKaddvars")
    x = model.addVars(2, ["a", "b"], name="x")
    y = model.addVars(3)
    z = model.addVars(["p", (1, 2)], [(7, "q")], name="z")
    assert callcount("ZVKaddvars") == calls + 3  # one library call each
    assert type(x) is dododirod and list(x) == [(0, "a"), (0, "b"), (1, "a"), (1, "b")]
    assert list(y) == [0, 1, 2]
    assert list(z) == [("p", 7, "q"), (1, 2, 7, "q")]
    assert all(type(v) is Var for v in [*x.values(), *y.values(), *z.values()])
    model.update()
    assert names(model) == ["x[0,a]", "x[0,b]", "x[1,a]", "x[1,b]", "", "", "",
                            "z[p,7,q]", "z[1,2,7,q]"]
    assert [v._colno for v in x.values()] == [0, 1, 2, 3]
    # the containers select and sum over the keys
    assert x.select(1, "*") == [x[1, "a"], x[1, "b"]]
    assert x.sum("*", "b").size() == 2


def test_names_of_any_characters_reach_the_library(model):
    model.addMVar(2, name="é𝔘")
    model.addVars(["a", "ü"], name="x€")
    model.addVars(2, name=["𝔘", "ascii"])
    model.update()
    assert names(model) == ["é𝔘[0]", "é𝔘[1]", "x€[a]", "x€[ü]", "𝔘", "ascii"]


def test_add_vars_options_per_index(model):
    x = model.addVars(2, 2, lb=[1, 2, 3, 4], ub={(0, 1): 5, (1, 1): 6},
                      obj=np.array([[1.0], [0.0], [2.0], [0.0]]), vtype=["C", "I", "B", "C"],
                      name=["a", "b", "c", "d"])
    model.update()
    vs = list(x.values())
    assert [v.LB for v in vs] == [1, 2, 3, 4]
    assert [v.UB for v in vs] == [math.inf, 5, math.inf, 6]
    assert [v.Obj for v in vs] == [1, 0, 2, 0]
    assert [v.VType for v in vs] == ["C", "I", "B", "C"]
    assert names(model) == ["a", "b", "c", "d"]  # given names are taken as they are


def test_add_vars_of_no_entries(model):
    assert model.addVars(0) == {} and model.addVars([], 3, name="x") == {}
    model.update()
    assert model.getVars() == []


@pytest.mark.parametrize("args, kwargs, exc", [
    ((), {}, IndexError),
    ((1.5,), {}, TypeError),
    ((3,), {"lb": [1, 2]}, ValueError),
    ((3,), {"ub": [[1], [2]]}, ValueError),
    ((2,), {"lb": "1"}, TypeError),
    ((2,), {"lb": [None, 1]}, TypeError),
    ((2,), {"obj": {0: "a"}}, TypeError),
    ((2,), {"vtype": "CB"}, TypeError),
    ((2,), {"vtype": ["C", "X"]}, ZarvikError),
    ((2,), {"lb": math.nan}, ZarvikError),
    ((2,), {"name": 3}, TypeError),
    ((2,), {"name": ["a", None]}, TypeError),
    ((2,), {"name": "a\0"}, ValueError),
    ((2,), {"name": ["a", "\ud800"]}, UnicodeEncodeError),
    ((["a\0"],), {"name": "x"}, ValueError),
])
def test_bad_add_vars_change_nothing(model, args, kwargs, exc):
    with pytest.raises(exc):
        model.addVars(*args, **kwargs)
    model.update()
    assert model.getVars() == [] and model.NumVars == 0


# ---------------------------------------------------------------------------------------------
# families of constraints

def test_add_constrs_keys_and_rows(model):
    x = model.addVars(2, 2, name="x")
    y = model.addVars(2, name="y")
    c = model.addConstrs(x[i, j] <= y[i] for i in range(2) for j in range(2))
    q = model.addConstrs(x[i, i] * y[i] <= 1 for i in range(2))
    model.update()
    assert type(c) is dododirod and list(c) == [(0, 0), (0, 1), (1, 0), (1, 1)]
    assert all(type(k) is Constr for k in c.values())
    assert list(q) == [0, 1] and all(type(k) is QConstr for k in q.values())
    assert rows(model) == [({0: 1.0, 4: -1.0}, "<", 0.0), ({1: 1.0, 4: -1.0}, "<", 0.0),
                           ({2: 1.0, 5: -1.0}, "<", 0.0), ({3: 1.0, 5: -1.0}, "<", 0.0)]
    assert c.select(1, "*") == [c[1, 0], c[1, 1]]


def test_add_constrs_with_conditions_and_tuple_targets(model):
    x = model.addVars(3)
    arcs = [(0, 1), (1, 2), (0, 2)]
    c = model.addConstrs(x[a] + x[b] >= 1 for a, b in arcs if a == 0)
    d = model.addConstrs(x[i] == k for i in range(3) if [k for k in range(i)] for k in [i])
    model.update()
    assert list(c) == [(0, 1), (0, 2)] and list(d) == [(1, 1), (2, 2)]
    assert [r[2] for r in rows(model)] == [1.0, 1.0, 1.0, 2.0]


def test_add_constrs_of_no_items(model):
    assert model.addConstrs(0 <= v for v in []) == {}


def failing_items(model, x):
    for i in range(3):
        yield x[i] <= 1
    raise KeyError("from the generator")


def tc(lhs, rhs):
    return VavoVidozo(lhs, ZVK.LESS_EQUAL, rhs)


@pytest.mark.parametrize("make, exc", [
    (lambda m, x: (tc(x[i], 1 if i < 2 else "s") for i in range(3)), ZarvikError),
    (lambda m, x: (tc(x[i] * x[i], 1 if i < 2 else "s") for i in range(3)), ZarvikError),
    (lambda m, x: (x[i] <= 1 if i < 2 else True for i in range(3)), TypeError),
    (lambda m, x: (x[i // 0] <= 1 for i in range(3)), ZeroDivisionError),
    (lambda m, x: [x[i] <= 1 for i in range(3)], AttributeError),
    (lambda m, x: (x[0] <= 1 for x.a in range(3)), ValueError),
])
def test_bad_add_constrs_change_nothing(model, make, exc):
    x = model.addVars(3)
    model.addConstr(x[0] >= 0)
    with pytest.raises(exc):
        model.addConstrs(make(model, x))
    model.update()
    assert model.NumConstrs == 1 and model.NumQConstrs == 0
    assert len(model.getConstrs()) == 1


# ---------------------------------------------------------------------------------------------
# scalar constraint sides

def test_scalar_constraint_sides_are_normalised_first(xyz, monkeypatch):
    m, x, y, z = xyz
    seen = []
    real = ba._simpleexpr

    def spy(arg):
        seen.append(arg)
        return real(arg)

    monkeypatch.setattr(ba, "_simpleexpr", spy)
    lhs = x + 2 * y
    m.addConstr(lhs <= MVar.fromlist([z]).item())
    q = m.addConstr(QuadExpr(x + 1) >= 2.0)  # no product: a linear constraint
    assert len(seen) == 2 * 2 and type(q) is Constr
    assert lhs.size() == 2
    m.update()
    assert rows(m)[1] == ({0: 1.0}, ">", 1.0)

