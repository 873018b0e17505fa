"""Model calls are all or nothing: failures midway through update() and remove(), calls from
code that a model call runs, disposed models, and variables that general constraints name."""
import ctypes as C

import numpy as np
import pytest

import zarvikpy.nlcalc as nl
from conftest import library
from zarvikpy._core import Constr, GenConstr, Var
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MVar
from zarvikpy._model import Model
from zarvikpy._zvk import ZVK


@pytest.fixture
def HookVar():
    """A Var subclass whose index read runs `hook` (a class attribute) while it is set."""

    class HookVar(Var):
        hook = None

        @property
        def _colno(self):
            if type(self).hook is not None:
                type(self).hook(self)
            return Var._colno.__get__(self)

    return HookVar


def rows(m):
    """The library's linear rows and quadratic constraints as nonzero lists."""
    lib, ptr = library(), m._cmodel.address
    n, ind, val = C.c_int(), (C.c_int * 32)(), (C.c_double * 32)()
    out = []
    for r in range(m.NumConstrs):
        assert lib.ZVKgetconstrrow(C.c_void_p(ptr), r, C.byref(n), ind, val, 32) == 0
        out.append(sorted((ind[k], val[k]) for k in range(n.value)))
    nq, q1, q2, qv = C.c_int(), (C.c_int * 32)(), (C.c_int * 32)(), (C.c_double * 32)()
    for r in range(m.NumQConstrs):
        assert lib.ZVKgetqconstr(C.c_void_p(ptr), r, C.byref(n), ind, val, C.byref(nq), q1, q2,
                                 qv, 32) == 0
        out.append((sorted((ind[k], val[k]) for k in range(n.value)),
                    sorted((q1[k], q2[k], qv[k]) for k in range(nq.value))))
    return out


def state(m, elems):
    """What a failed call must leave as it was: counts, indices, names and rows."""
    counts = [getattr(m, a) for a in ("NumVars", "NumConstrs", "NumQConstrs", "NumGenConstrs")]
    names = ([v.VarName for v in m.getVars()], [c.ConstrName for c in m.getConstrs()],
             [c.QCName for c in m.getQConstrs()], [g.GenConstrName for g in m.getGenConstrs()])
    return counts, [e.__cindex__() for e in elems], names, rows(m)


class Built:
    """A model with updated elements of every kind, a pending variable, pending constraints and
    pending removals; `elems` are all its elements."""

    def __init__(self):
        m = self.m = Model()
        self.x = m.addMVar(3, name="x")
        xs = self.xs = self.x.tolist()
        m.update()
        c0 = m.addConstr(xs[0] + xs[1] <= 1, name="c0")
        q0 = m.addConstr(xs[0] * xs[1] <= 2, name="q0")
        g0 = m.addGenConstrNL(xs[2], nl.exp(xs[0]), name="g0")
        m.update()
        y = m.addVar(name="y")
        c1 = m.addConstr(xs[1] + y >= 0, name="c1")
        mc = m.addConstr(self.x <= 5, name="mc")
        m.remove(c0)
        self.elems = [*xs, y, c0, q0, g0, c1, *mc.tolist()]

    def add(self, kind, v):
        """A constraint of the kind that names the variable v."""
        m, xs = self.m, self.xs
        if kind == "linear":
            return m.addConstr(v + xs[2] <= 3)
        if kind == "quadratic":
            return m.addConstr(v * xs[2] <= 3)
        pair = MVar(np.array([v, xs[2]], dtype=object))
        if kind == "matrix":
            return m.addConstr(pair <= 3)
        if kind == "matrix quadratic":
            return m.addConstr(pair * pair <= 3)
        return m.addGenConstrNL(v, nl.exp(xs[2]))


KINDS = ["linear", "quadratic", "matrix", "matrix quadratic", "general"]


def interrupt(v):
    raise KeyboardInterrupt


def nomemory(v):
    raise MemoryError


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("hook, exc", [
    (interrupt, KeyboardInterrupt),
    (nomemory, MemoryError),
    (lambda v: v.model.update(), RuntimeError),
    (lambda v: v.model.dispose(), RuntimeError),
    (lambda v: v.model.remove(v.model.getVars()[0]), RuntimeError),
    (lambda v: v.model.addVar(), RuntimeError),
    (lambda v: v.model.NumVars, RuntimeError),
], ids=["interrupt", "nomemory", "update", "dispose", "remove", "addVar", "attribute"])
def test_update_that_fails_midway_changes_nothing(HookVar, kind, hook, exc):
    b = Built()
    m = b.m
    hv = HookVar(m._cmodel, 0)
    HookVar.model = m
    hv_constr = b.add(kind, hv)
    before = state(m, b.elems)
    HookVar.hook = hook
    with pytest.raises(exc, match="Model is being changed by update" if exc is RuntimeError
                       else None):
        m.update()
    HookVar.hook = None
    assert state(m, b.elems) == before
    assert m._busy is None
    m.update()  # the next call works, with everything the failed one had
    assert m.NumVars == 4 and m.NumConstrs == 4 + (kind in ("linear", "matrix")) * (
        1 if kind == "linear" else 2)
    handles = hv_constr.tolist() if hasattr(hv_constr, "tolist") else [hv_constr]
    assert all(c.__cindex__() >= 0 for c in handles)
    assert [v.VarName for v in m.getVars()] == ["x[0]", "x[1]", "x[2]", "y"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_variable_not_in_the_model_fails_the_update_alone(kind):
    b = Built()
    m = b.m
    # a handle that claims to await the update: only the update can tell it is none of the model's
    bad = b.add(kind, Var(m._cmodel, -1))
    before = state(m, b.elems)
    with pytest.raises(ZarvikError, match="Variable not in model"):
        m.update()
    assert state(m, b.elems) == before
    with pytest.raises(ZarvikError):  # as often as it is asked
        m.update()
    m.remove(bad.tolist() if hasattr(bad, "tolist") else bad)
    m.update()
    assert [m.NumVars, m.NumConstrs, m.NumQConstrs, m.NumGenConstrs] == [4, 4, 1, 1]
    assert [c.ConstrName for c in m.getConstrs()] == ["c1", "mc[0]", "mc[1]", "mc[2]"]
    assert rows(m)[:2] == [[(1, 1.0), (3, 1.0)], [(0, 1.0)]]


@pytest.mark.parametrize("kind", KINDS)
def test_disposing_behind_the_models_back_during_update_raises(HookVar, kind):
    # the holder itself, which the model cannot guard: no library pointer outlives the hook
    b = Built()
    m = b.m
    b.add(kind, HookVar(m._cmodel, 0))
    HookVar.hook = lambda v: m._cmodel.dispose()
    with pytest.raises(ValueError, match="^Model has been disposed$"):
        m.update()
    HookVar.hook = None
    for call in (m.update, m.addVar):
        with pytest.raises(ValueError, match="^Model has been disposed$"):
            call()


def test_calls_from_code_that_update_runs_are_refused_and_change_nothing(HookVar):
    b = Built()
    m = b.m
    refused = []

    def hook(v):
        for call in (m.update, lambda: m.remove(b.xs[0]), m.addVar, m.getVars, m.dispose,
                     lambda: m.addConstr(b.xs[0] <= 1), lambda: setattr(m, "ModelName", "a")):
            with pytest.raises(RuntimeError, match=r"^Model is being changed by update\(\)"):
                call()
            refused.append(call)

    b.add("linear", HookVar(m._cmodel, 0))
    HookVar.hook = hook
    m.update()
    HookVar.hook = None
    assert len(refused) >= 7
    assert [m.NumVars, m.NumConstrs, m.NumQConstrs, m.NumGenConstrs] == [4, 5, 1, 1]
    assert [v.__cindex__() for v in m.getVars()] == [0, 1, 2, 3]
    assert rows(m)[:2] == [[(1, 1.0), (3, 1.0)], [(0, 1.0)]]
    assert rows(m)[4] == [(0, 1.0), (2, 1.0)]  # the hook's variable names column 0


def test_calls_from_code_that_remove_runs_are_refused(HookVar):
    b = Built()
    m = b.m
    m.update()
    before = state(m, b.elems)
    seen = []

    def hook(v):
        with pytest.raises(RuntimeError, match=r"^Model is being changed by remove\(\)"):
            m.update()
        seen.append(v)

    HookVar.hook = hook
    # the hook's variable names column 0 but is not the model's: the removal is refused whole
    with pytest.raises(ZarvikError, match="^Var not in model$"):
        m.remove([b.xs[1], HookVar(m._cmodel, 0)])
    HookVar.hook = None
    assert seen and m._busy is None
    m.update()
    assert state(m, b.elems) == before


def test_calls_from_code_that_set_objective_runs_are_refused(HookVar):
    m = Model()
    x = m.addMVar(3).tolist()
    m.update()
    m.setObjective(x[2])
    hv = HookVar(m._cmodel, 2)
    HookVar.hook = lambda v: m.update()  # fine while the terms are checked, not once handed over
    with pytest.raises(RuntimeError, match=r"^Model is being changed by setObjective\(\)"):
        m.setObjective(x[1] + 2 * hv)
    HookVar.hook = None
    assert m._busy is None and [v.Obj for v in m.getVars()] == [0.0, 0.0, 1.0]
    m.setObjective(x[1] + 2 * hv)
    assert [v.Obj for v in m.getVars()] == [0.0, 1.0, 2.0]


@pytest.mark.parametrize("bad, exc, text", [
    (lambda b: Constr(b.m._cmodel, 99), ZarvikError, "^Constr not in model$"),
    (lambda b: Constr(b.m._cmodel, 0), ZarvikError, "^Constr not in model$"),
    (lambda b: Var(b.m._cmodel, 1), ZarvikError, "^Var not in model$"),
    (lambda b: GenConstr(Model()._cmodel, 0), ZarvikError, "^GenConstr not in model$"),
    (lambda b: "x", TypeError, "^remove\\(\\) takes variables and constraints, not str$"),
], ids=["index out of range", "not the model's constraint", "not the model's variable",
        "foreign", "junk"])
def test_remove_that_fails_for_a_later_kind_marks_nothing(bad, exc, text):
    b = Built()
    m = b.m
    m.update()
    before = state(m, b.elems)
    with pytest.raises(exc, match=text):
        m.remove([b.xs[0], m.getConstrs()[0], bad(b)])
    m.update()
    assert state(m, b.elems) == before
    assert b.xs[0].VarName == "x[0]" and b.xs[1].VarName == "x[1]"
    m.remove([b.xs[0], m.getConstrs()[0]])  # the next call works
    m.update()
    assert [v.VarName for v in m.getVars()] == ["x[1]", "x[2]", "y"]


def test_removed_elements_are_passed_over():
    b = Built()
    m = b.m
    m.update()
    c0 = b.elems[4]
    assert c0.__cindex__() < -1
    m.remove([c0, b.xs[0], b.xs[0]])
    m.update()
    assert m.NumVars == 3 and b.xs[0].__cindex__() < -1


def test_a_key_of_the_removal_dict_runs_no_code_during_the_update():
    b = Built()
    m = b.m
    calls = []

    class Colliding:
        """A key whose hash is that of the first variable's id, as the dict's own keys are."""

        def __hash__(self):
            return hash(id(b.xs[0]))

        def __eq__(self, other):
            calls.append(other)
            m._elems["var"].clear()
            return False

    m._doomed["var"][Colliding()] = None
    m.update()
    assert calls == []
    assert [v.__cindex__() for v in m.getVars()] == [0, 1, 2, 3]


CALLS = {
    "addVar": lambda m, x, y: m.addVar(),
    "addMVar": lambda m, x, y: m.addMVar(2),
    "addVars": lambda m, x, y: m.addVars(2),
    "addConstr": lambda m, x, y: m.addConstr(x + y <= 1),
    "addConstr matrix": lambda m, x, y: m.addConstr(MVar(np.array([x, y], dtype=object)) <= 1),
    "addConstr general": lambda m, x, y: m.addConstr(y == nl.exp(x)),
    "addGenConstrNL": lambda m, x, y: m.addGenConstrNL(y, nl.exp(x)),
    "addConstrs": lambda m, x, y: m.addConstrs(x <= i for i in range(2)),
    "setObjective": lambda m, x, y: m.setObjective(x + y),
    "update": lambda m, x, y: m.update(),
    "remove": lambda m, x, y: m.remove(x),
    "getVars": lambda m, x, y: m.getVars(),
    "getConstrs": lambda m, x, y: m.getConstrs(),
    "getAttr": lambda m, x, y: m.getAttr("NumVars"),
    "setAttr": lambda m, x, y: m.setAttr("ModelName", "a"),
    "attribute read": lambda m, x, y: m.NumVars,
    "attribute write": lambda m, x, y: setattr(m, "ModelName", "a"),
    "_load_solution": lambda m, x, y: m._load_solution([1.0, 2.0]),
    "_set_optimizing": lambda m, x, y: m._set_optimizing(True),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_every_call_on_a_disposed_model_raises(call):
    m = Model()
    x, y = m.addVar(), m.addVar()
    m.update()
    m.dispose()
    with pytest.raises(ValueError, match="^Model has been disposed$"):
        call(m, x, y)
    m.dispose()  # disposing again does nothing


@pytest.mark.parametrize("pending", [False, True], ids=["updated", "pending"])
@pytest.mark.parametrize("which", ["operand", "result"])
@pytest.mark.parametrize("expr", [lambda x, y: nl.exp(x) + y, lambda x, y: 2 * x - y],
                         ids=["tree", "linear"])
def test_removing_a_variable_removes_the_general_constraints_that_name_it(pending, which, expr):
    m = Model()
    x, y, z, w = m.addVar(name="x"), m.addVar(name="y"), m.addVar(name="z"), m.addVar(name="w")
    m.update()
    row = m.addConstr(x + y <= 1)
    try:
        g = m.addGenConstrNL(z, expr(x, y), name="g")
    except TypeError:
        pytest.skip("a general constraint takes only a nonlinear expression")
    keep = m.addGenConstrNL(w, nl.sin(y), name="keep")
    if not pending:
        m.update()
    m.remove(x if which == "operand" else z)
    m.update()
    assert g.__cindex__() < -1 and keep.__cindex__() == 0
    assert m.NumGenConstrs == 1 and m.getGenConstrs() == [keep]
    assert keep.GenConstrName == "keep"
    assert list(m._nlexprs) == [id(keep)]
    # a linear row loses the removed variable's term and stays
    assert row.__cindex__() == 0 and m.NumConstrs == 1
    assert rows(m)[0] == ([(0, 1.0)] if which == "operand" else [(0, 1.0), (1, 1.0)])
    m.update()
    assert m.NumGenConstrs == 1


def test_a_waiting_general_constraint_of_a_variable_removed_before_goes():
    m = Model()
    x, z = m.addVar(), m.addVar()
    m.update()
    m.remove(x)
    m.update()
    try:
        g = m.addGenConstrNL(z, nl.exp(x))
    except ZarvikError:
        return  # refused when it is added: as good
    m.update()
    assert g.__cindex__() < -1 and m.NumGenConstrs == 0 and m.getGenConstrs() == []


def test_failed_calls_leave_no_reference_behind(HookVar, no_leak):
    def fail():
        b = Built()
        m = b.m
        b.add("matrix", HookVar(m._cmodel, 0))
        HookVar.hook = interrupt
        with pytest.raises(KeyboardInterrupt):
            m.update()
        HookVar.hook = None
        bad = b.add("quadratic", Var(m._cmodel, -1))
        with pytest.raises(ZarvikError):
            m.update()
        with pytest.raises(ZarvikError):
            m.remove([b.xs[0], bad, Constr(m._cmodel, 0)])
        m.remove([bad, b.xs[0]])
        m.update()
        m.dispose()

    no_leak(fail, repeat=300, warmup=100)
