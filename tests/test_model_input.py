"""Model calls refuse bad input at the call that receives it and leave the model as it was:
foreign, removed and out-of-range elements, non-finite coefficients, unhashable keys."""
import ctypes as C
import math

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import library
from zarvikpy._core import NLExpr, QuadExpr, Var, _ExprTree
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from zarvikpy._model import Model
from zarvikpy._zvk import ZVK

NOT_IN_MODEL, INVALID = ZVK.Error.NOT_IN_MODEL, ZVK.Error.INVALID_ARGUMENT
INF, NAN = math.inf, math.nan


class TC:
    """A temporary constraint as the comparison operators leave it."""

    def __init__(self, lhs, sense, rhs):
        self._lhs, self._sense, self._rhs = lhs, sense, rhs


def le(lhs, rhs=1.0):
    return TC(lhs, ZVK.LESS_EQUAL, rhs)


def nl(var):
    return NLExpr(_ExprTree._from_var(var))


def row(A):
    return sp.csr_matrix(np.array([A], dtype=float))


class Setup:
    """A model with updated variables x (3) and v, one awaiting the update (p), a removed one,
    another model's and forged ones: past the updated positions, far past int32, removed."""

    def __init__(self):
        self.m, self.other = Model(), Model()
        self.x, self.v = self.m.addMVar(3), self.m.addVar()
        self.gone = self.m.addVar()
        self.foreign = self.other.addVar()
        self.m.update()
        self.m.remove(self.gone)
        self.m.update()
        self.m.setObjective(self.v * self.v + 2 * self.x[0].item() + 1, ZVK.MAXIMIZE)
        self.p = self.m.addVar()
        cm = self.m._cmodel
        self.past, self.far, self.minus = Var(cm, 4), Var(cm, 2 ** 40), Var(cm, -2)

    def counts(self):
        m = self.m
        return m.NumVars, m.NumConstrs, m.NumQConstrs, m.NumGenConstrs

    def objective(self):
        """(sense, constant, Obj of the updated variables, sorted Q terms) in the library."""
        m, lib = self.m, library()
        lib.ZVKgetq.argtypes = [C.c_void_p] + [C.POINTER(C.c_int)] * 3 + [
            C.POINTER(C.c_double), C.c_int]
        n = C.c_int()
        rows, cols, vals = (C.c_int * 64)(), (C.c_int * 64)(), (C.c_double * 64)()
        assert lib.ZVKgetq(m._cmodel.address, C.byref(n), rows, cols, vals, 64) == 0
        q = sorted((rows[k], cols[k], vals[k]) for k in range(n.value))
        return m.ModelSense, m.ObjCon, [v.Obj for v in m.getVars()], q

    def state(self):
        """The library's counts and objective and what awaits the update on the model's side."""
        m = self.m
        waiting = (tuple(len(m._elems[k]) for k in m._elems), len(m._bodies), len(m._batches),
                   len(m._nlexprs))
        return self.counts(), self.objective(), waiting


@pytest.fixture
def s():
    s = Setup()
    yield s
    s.m.dispose()
    s.other.dispose()


# (model method, call, exception, errno); the call takes the setup
FAILING = {
    # bad elements, scalar constraints
    "constr past the updated": ("addConstr", lambda s: s.m.addConstr(le(s.v + s.past)), ZarvikError,
                                NOT_IN_MODEL),
    "constr far index": ("addConstr", lambda s: s.m.addConstr(le(s.far)), ZarvikError, NOT_IN_MODEL),
    "constr forged removed": ("addConstr", lambda s: s.m.addConstr(le(2 * s.minus)), ZarvikError,
                              NOT_IN_MODEL),
    "constr removed right side": ("addConstr", lambda s: s.m.addConstr(le(s.v, s.gone)), ZarvikError,
                                  NOT_IN_MODEL),
    "qconstr foreign": ("addConstr", lambda s: s.m.addConstr(le(s.v * s.foreign)), ZarvikError,
                        NOT_IN_MODEL),
    "qconstr far index": ("addConstr", lambda s: s.m.addConstr(le(s.p * s.far)), ZarvikError, NOT_IN_MODEL),
    # bad elements, matrix constraints
    "matrix far index": ("addConstr", lambda s: s.m.addConstr(le(MVar.fromlist([s.v, s.far]))), ZarvikError,
                         NOT_IN_MODEL),
    "matrix past the updated": ("addConstr", 
        lambda s: s.m.addConstr(le(MLinExpr._from_linexprs([s.v + s.past]))), ZarvikError,
        NOT_IN_MODEL),
    "matrix compact far index": ("addConstr", 
        lambda s: s.m.addConstr(le(MLinExpr._from_matmul_right(row([1, 2]),
                                                               MVar.fromlist([s.v, s.far])))),
        ZarvikError, NOT_IN_MODEL),
    "matrix quadratic far index": ("addConstr", 
        lambda s: s.m.addConstr(le(MQuadExpr._from_quad_expr(s.v * s.far))), ZarvikError,
        NOT_IN_MODEL),
    "matrix compact quadratic foreign": ("addConstr", 
        lambda s: s.m.addConstr(le(MQuadExpr._from_mvar_times_mvar(
            MVar.fromlist([s.v]), MVar.fromlist([s.foreign])))), ZarvikError, NOT_IN_MODEL),
    "addConstrs second bad": ("addConstrs", lambda s: s.m.addConstrs(le(c) for c in [s.v, s.far]), ZarvikError,
                              NOT_IN_MODEL),
    # bad elements, general constraints
    "genconstr resvar past the updated": ("addGenConstrNL", lambda s: s.m.addGenConstrNL(s.past, nl(s.v)),
                                          ZarvikError, NOT_IN_MODEL),
    "genconstr foreign in the tree": ("addGenConstrNL", lambda s: s.m.addGenConstrNL(s.v, nl(s.foreign)),
                                      ZarvikError, NOT_IN_MODEL),
    "genconstr removed in the tree": ("addGenConstrNL", 
        lambda s: s.m.addGenConstrNL(s.v, NLExpr(_ExprTree._from_plus(
            _ExprTree._from_var(s.p), _ExprTree._from_var(s.gone)))), ZarvikError,
        NOT_IN_MODEL),
    "genconstr comparison foreign": ("addConstr", lambda s: s.m.addConstr(TC(s.v, ZVK.EQUAL, nl(s.foreign))),
                                     ZarvikError, NOT_IN_MODEL),
    "genconstr array foreign": ("addGenConstrNL", 
        lambda s: s.m.addGenConstrNL(MVar.fromlist([s.v, s.p]), MNLExpr._from_mvar(
            MVar.fromlist([s.v, s.foreign]))), ZarvikError, NOT_IN_MODEL),
    "genconstr array resvar far": ("addGenConstrNL", 
        lambda s: s.m.addGenConstrNL(MVar.fromlist([s.v, s.far]), MNLExpr._from_mvar(
            MVar.fromlist([s.v, s.p]))), ZarvikError, NOT_IN_MODEL),
    # bad elements, objective
    "objective past the updated": ("setObjective", lambda s: s.m.setObjective(s.v + s.past), ZarvikError,
                                   NOT_IN_MODEL),
    "objective forged awaiting": ("setObjective", lambda s: s.m.setObjective(s.p + Var(s.m._cmodel, -1)),
                                  ZarvikError, NOT_IN_MODEL),
    "objective quadratic far": ("setObjective", lambda s: s.m.setObjective(s.v * s.far), ZarvikError,
                                NOT_IN_MODEL),
    "objective matrix far": ("setObjective", lambda s: s.m.setObjective(MVar.fromlist([s.far])), ZarvikError,
                             NOT_IN_MODEL),
    "objective compact quadratic foreign": ("setObjective", 
        lambda s: s.m.setObjective(MQuadExpr._from_mvar_times_mvar(
            MVar.fromlist([s.v]), MVar.fromlist([s.foreign]))), ZarvikError, NOT_IN_MODEL),
    # non-finite coefficients
    "constr NaN coefficient": ("addConstr", lambda s: s.m.addConstr(le(s.v * NAN)), ZarvikError, INVALID),
    "constr infinite coefficient": ("addConstr", lambda s: s.m.addConstr(le(s.v * INF)), ZarvikError,
                                    INVALID),
    "constr infinite on the right": ("addConstr", lambda s: s.m.addConstr(le(s.v, -INF * s.p)), ZarvikError,
                                     INVALID),
    "qconstr infinite coefficient": ("addConstr", lambda s: s.m.addConstr(le(s.v * s.v * INF)), ZarvikError,
                                     INVALID),
    "matrix NaN cell": ("addConstr", lambda s: s.m.addConstr(le(MLinExpr._from_linexprs([s.v * NAN]))),
                        ZarvikError, INVALID),
    "matrix compact infinite": ("addConstr", 
        lambda s: s.m.addConstr(le(MLinExpr._from_matmul_right(row([INF, 1, 1]), s.x))),
        ZarvikError, INVALID),
    "matrix quadratic cell infinite": ("addConstr", 
        lambda s: s.m.addConstr(le(MQuadExpr._from_quad_expr(s.v * s.v * INF))), ZarvikError,
        INVALID),
    "objective infinite": ("setObjective", lambda s: s.m.setObjective(s.v * INF), ZarvikError, INVALID),
    "objective NaN quadratic": ("setObjective", lambda s: s.m.setObjective(s.v * s.p * NAN), ZarvikError,
                                INVALID),
    "objective matrix NaN": ("setObjective", 
        lambda s: s.m.setObjective(MLinExpr._from_matmul_right(row([NAN, 1, 1]), s.x)),
        ZarvikError, INVALID),
    "objective NaN constant": ("setObjective", lambda s: s.m.setObjective(s.v + NAN), ZarvikError, INVALID),
    "variable objective infinite": ("addVar", lambda s: s.m.addVar(obj=INF), ZarvikError, INVALID),
    "variable array objective NaN": ("addMVar", lambda s: s.m.addMVar(2, obj=[0.0, NAN]), ZarvikError,
                                     INVALID),
    "variables objective infinite": ("addVars", lambda s: s.m.addVars(2, obj=[1.0, -INF]), ZarvikError,
                                     INVALID),
    # keys of variable families
    "addVars sparse keys": ("addVars", lambda s: s.m.addVars(sp.eye(2, format="csr"),
                                                  sp.eye(2, format="csr") @ s.x[:2]),
                            TypeError, None),
    "addVars list key": ("addVars", lambda s: s.m.addVars([1, [2]], lb=[0, 0]), TypeError, None),
}

GOOD = {
    "addConstr": lambda s: s.m.addConstr(le(s.v + s.p)),
    "addConstrs": lambda s: s.m.addConstrs(le(s.v) for _ in range(2)),
    "addGenConstrNL": lambda s: s.m.addGenConstrNL(s.p, nl(s.v)),
    "setObjective": lambda s: s.m.setObjective(s.x[1].item() * s.p + 3),
    "addVar": lambda s: s.m.addVar(obj=1.0),
    "addMVar": lambda s: s.m.addMVar(2, obj=1.0),
    "addVars": lambda s: s.m.addVars(2, obj=1.0),
}


@pytest.mark.parametrize("method, call, exc, errno", FAILING.values(), ids=FAILING.keys())
def test_failing_call_leaves_the_model_as_it_was(s, method, call, exc, errno):
    before = s.state()
    with pytest.raises(exc) as info:
        call(s)
    if errno is not None:
        assert info.value.errno == errno
    assert s.state() == before
    s.m.update()
    assert s.counts() == (5, 0, 0, 0)
    GOOD[method](s)
    s.m.update()
    assert s.state() != before


def test_refusal_messages(s):
    with pytest.raises(ZarvikError, match="^Variable not in model$"):
        s.m.addConstr(le(s.far))
    with pytest.raises(ZarvikError, match="^Multiplier is infinite or NaN$"):
        s.m.setObjective(s.v * INF)


def test_infinite_sides_and_bounds_stay_legal(s):
    s.m.addConstr(le(s.v, INF))
    s.m.addConstr(le(s.x, np.array([INF, -INF, 0.0])))
    s.m.addConstr(le(s.v * s.p, INF))
    w = s.m.addVar(lb=-INF, ub=INF)
    s.m.addMVar(2, lb=-INF)
    s.m.setObjective(s.v + w + INF)
    s.m.update()
    assert (s.m.NumConstrs, s.m.NumQConstrs) == (4, 1) and s.m.ObjCon == INF


def test_objective_reads_the_expression_in_place_and_merges_terms(s):
    e = s.v * s.p + 2 * s.p * s.v + s.p * s.v + s.v
    before = (e._qcoeffs[:], e._qvars1[:])
    s.m.setObjective(e)
    assert (e._qcoeffs, e._qvars1) == before
    s.m.update()
    assert s.objective() == (-1, 0.0, [0, 0, 0, 1, 0], [(3, 4, 1.0), (4, 3, 3.0)])


def test_nonlinear_trees_that_share_nodes_are_walked_once(s):
    t = _ExprTree._from_var(s.v)
    for _ in range(200):  # 2**200 paths through 201 nodes
        t = _ExprTree._from_plus(t, t)
    g = s.m.addGenConstrNL(s.p, NLExpr(t))
    s.m.update()
    assert g._genconstrno == 0
    foreign = _ExprTree._from_plus(t, _ExprTree._from_var(s.foreign))
    with pytest.raises(ZarvikError):
        s.m.addGenConstrNL(s.p, NLExpr(foreign))
    s.m.remove(s.v)  # the update looks for the removed variable in the updated trees too
    s.m.update()
    assert g._genconstrno < -1 and s.m.NumGenConstrs == 0


def test_nonlinear_expression_dies_with_its_model_only_if_it_got_in(s):
    e = nl(s.foreign)
    with pytest.raises(ZarvikError):
        s.m.addGenConstrNL(s.v, e)
    s.other.dispose()
    s.m.update()
    assert s.m.NumGenConstrs == 0 and s.m._nlexprs == {}


def test_refusals_do_not_leak(s, no_leak):
    def refused():
        for call in (lambda: s.m.addConstr(le(s.far)), lambda: s.m.setObjective(s.v * NAN),
                     lambda: s.m.addGenConstrNL(s.v, nl(s.foreign)),
                     lambda: s.m.addConstr(le(MVar.fromlist([s.far])))):
            try:
                call()
            except ZarvikError:
                pass
    no_leak(refused, repeat=300)


def test_objective_of_compact_matrix_expressions(s):
    Q = sp.csr_matrix(np.array([[1.0, 2.0, 0.0], [0.0, 0.0, 3.0], [4.0, 0.0, 0.0]]))
    s.m.setObjective(s.x @ Q @ s.x - np.array([1.0, 2.0, 3.0]) @ s.x + 5, ZVK.MINIMIZE)
    expected = s.objective()
    assert expected[:3] == (1, 5.0, [-1, -2, -3, 0])
    X = np.array([2.0, 3.0, 5.0])
    assert sum(c * X[i] * X[j] for i, j, c in expected[3]) == X @ Q @ X
    with pytest.raises(ValueError):
        s.m.setObjective(s.x)
    assert s.objective() == expected


def test_quadexpr_without_products_is_linear(s):
    s.m.setObjective(QuadExpr(s.v + 2))
    assert s.objective() == (-1, 2.0, [0, 0, 0, 1], [])


def _cells(s, quad):
    a, b, c = s.x.tolist()
    lin = [2 * a + 3 * b + 1, c - s.v, s.p + 0.5 * a - 2]
    if not quad:
        return lin
    return [a * b + e for e in lin[:2]] + [QuadExpr(lin[2]) + 4 * s.p * s.v]


def _object_array(items):
    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return arr


@pytest.mark.parametrize("quad", [False, True])
@pytest.mark.parametrize("spoil", ["strided", "int coefficient", "subclass cell"])
def test_cells_read_in_place_match_the_general_reader(s, quad, spoil):
    import zarvikpy._modelops as ops

    def read(arr):
        out = ops._quad_blocks(arr, s.m._cmodel) if quad else ops._linexpr_block(arr, -1.0)
        return repr(out)

    fast = read(_object_array(_cells(s, quad)))
    cells = _cells(s, quad)
    if spoil == "strided":
        arr = np.empty((len(cells), 2), dtype=object)
        arr[:, 0] = cells
        arr = arr[:, 0]
    elif spoil == "int coefficient":
        (cells[1]._linexpr if quad else cells[1])._coeffs[0] = 1
        arr = _object_array(cells)
    else:
        Sub = type("Sub", (QuadExpr if quad else type(cells[0]),), {})
        cells[2] = Sub(cells[2])
        arr = _object_array(cells)
    assert read(arr) == fast


def test_quadratic_cells_read_in_place_name_the_first_foreign_variable(s):
    import zarvikpy._modelops as ops

    cells = _cells(s, True)
    cells[1] = cells[1] + s.v * s.foreign
    cells[2] = cells[2] + s.far * s.v
    assert ops._quad_blocks(_object_array(cells), s.m._cmodel)[3] is s.foreign
