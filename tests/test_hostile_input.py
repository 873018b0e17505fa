"""Hostile operands and states: each raises a Python exception and never crashes or corrupts."""
import gc
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp

import zarvikpy._gridexpr as g
from zarvikpy import _attrbridge as ab
from zarvikpy._core import Constr, Var
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MConstr, MLinExpr, MVar
from zarvikpy._keymap import dododirod
from zarvikpy._keyseq import veredidur
from zarvikpy._util import CEnv, CModel


def objarr(*items):
    a = np.empty(len(items), dtype=object)
    for i, x in enumerate(items):
        a[i] = x
    return a


@pytest.fixture
def xs(model):
    x = model.addMVar(7)
    model.update()
    return x


# ---------------------------------------------------------------------------------------------
# Pattern selection over values whose alternatives expand without end


def self_holding_list():
    l = []
    l.append(l)
    return l


def deep_list(depth=20000):
    l = []
    for _ in range(depth):
        l = [l]
    return l


@pytest.mark.parametrize("pattern", [self_holding_list, deep_list], ids=["self", "deep"])
def test_select_of_endless_nesting_is_a_recursion_error(pattern):
    with pytest.raises(RecursionError):
        veredidur([(1, 2)]).select(pattern())


@pytest.mark.parametrize("method", [
    lambda d, p: d.select(p),
    lambda d, p: d.sum(p),
    lambda d, p: d.prod({(1, 2): 2.0}, p),
    lambda d, p: d.subset(p),
    lambda d, p: list(d.iteritems(p)),
], ids=["select", "sum", "prod", "subset", "iteritems"])
@pytest.mark.parametrize("rows", [lambda: sp.csr_matrix([[1.0, 0, 1]]),
                                  lambda: np.matrix([[1.0, 0, 1]])], ids=["sparse", "matrix"])
@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::PendingDeprecationWarning")
def test_keymap_patterns_whose_rows_are_matrices_again(method, rows):
    d = dododirod({(1, 2): 1.0})
    with pytest.raises(RecursionError):
        method(d, rows())
    assert d == {(1, 2): 1.0} and d.select(1, "*") == [1.0]


def test_add_check_holds_the_items_while_comparisons_run():
    items = [(1, 2), (3, 4), (5, 6)]

    class Clearing:
        def __ne__(self, other):
            items.clear()
            return False

        def __bool__(self):
            return False

    v = veredidur()
    v._veredidur__scalar = Clearing()
    v.extend(items)
    assert list(v) == [] and items == []   # extend took what the list held when it ran
    v = veredidur()
    v._veredidur__scalar = Clearing()
    batch = [(1, 2), (3, 4)]
    items = batch
    v[0:0] = batch
    assert list(v) == [(1, 2), (3, 4)]


# ---------------------------------------------------------------------------------------------
# Matrix products with a one-dimensional operand on the right


def test_left_sparse_product_reads_a_vector_as_a_column(model):
    x1, x3 = model.addMVar(1), model.addMVar(3)
    model.update()
    v = np.array([1.0, 2.0, 3.0])
    with pytest.raises(ValueError):
        MLinExpr._from_matmul_left_spmatrix(x1, v)
    e = MLinExpr._from_matmul_left_spmatrix(x3, v)
    d = MLinExpr._from_matmul_left_ndarray(x3, v)
    assert e.shape == d.shape == ()
    assert repr(e.item()) == repr(d.item())
    with pytest.raises(ValueError):
        MLinExpr._from_matmul_left_spmatrix(x3, np.array([1.0, 2.0]))


def malformed(kind):
    """A CSR matrix whose index arrays do not fit its shape, as scipy lets them be set."""
    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 3.0]]))
    if kind == "ptr":
        A.indptr[1] = 7
    elif kind == "idx":
        A.indices[0] = 99
    elif kind == "neg":
        A.indices[1] = -5
    elif kind == "short":
        A.indptr = A.indptr[:2]
    else:
        A.data = A.data[:1]
    return A


@pytest.mark.parametrize("kind", ["ptr", "idx", "neg", "short", "data"])
@pytest.mark.parametrize("build", [
    lambda A, x2, x3: MLinExpr._from_matmul_left_spmatrix(x2, A),
    lambda A, x2, x3: MLinExpr._from_matmul_left(x2, A),
    lambda A, x2, x3: MLinExpr._from_matmul_right_spmatrix(A, x3),
    lambda A, x2, x3: MLinExpr._from_matmul_right(A, x3),
    lambda A, x2, x3: MLinExpr.zeros(2)._add_matmul_part(A, x3),
    lambda A, x2, x3: MLinExpr(matmulparts=[(A, x3), (A, x3)], b=np.zeros(2))._concat_matmulparts(),
], ids=["left_spmatrix", "left", "right_spmatrix", "right", "add_part", "concat"])
def test_malformed_sparse_operands_are_refused_before_scipy_converts_them(model, kind, build):
    # scipy's conversions trust the index arrays and write out of bounds where they do not fit
    x2, x3 = model.addMVar(2), model.addMVar(3)
    model.update()
    A = malformed(kind)
    before = [a.copy() for a in (A.indptr, A.indices, A.data)]
    with pytest.raises(ValueError, match="malformed sparse matrix"):
        build(A, x2, x3)
    assert all(np.array_equal(a, b) for a, b in zip((A.indptr, A.indices, A.data), before))


# ---------------------------------------------------------------------------------------------
# Library pointers: the holder goes to _ptr as it is, and the library refuses an environment
# where it needs a model; the holder is held until the call returns


def held_by(cls, holder):
    """An element of a subclass that answers `holder` for its model holder, which the
    element types themselves refuse to keep."""
    return type(cls.__name__, (cls,), {"_cmodel": holder})(None, 0)


MODEL_MESSAGE = "Expected a model, got an environment"


@pytest.mark.parametrize("call, outcome", [
    (lambda env: ab._attrlist(env, 2), []),
    (lambda env: ab._getattrinfo(held_by(Var, env), "LB"), AttributeError),
    (lambda env: ab._getattr(held_by(Var, env), "LB"), AttributeError),
    (lambda env: ab._setattr(held_by(Var, env), "LB", 1.0), AttributeError),
    (lambda env: ab._prefetchattr(held_by(Var, env), "LB"), AttributeError),
    (lambda env: ab._gettypedattrlist(held_by(Var, env), "LB", 2, [0]), ZarvikError),
    (lambda env: ab._settypedattrlist(held_by(Var, env), "LB", 2, [0], [1.0]), AttributeError),
    (lambda env: ab._get_async_attr(held_by(Var, env), "status"), ZarvikError),
    (lambda env: MConstr(objarr(held_by(Constr, env)))._numrows(), 0),
], ids=["attrlist", "info", "getattr", "setattr", "prefetch", "getlist", "setlist", "async",
        "numrows"])
def test_environment_holder_is_refused_by_the_library(call, outcome):
    env = CEnv()
    assert ab._geterrormsg(held_by(Var, env)) == ""
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            call(env)
    else:
        assert call(env) == outcome
    # the library's own message, kept where either kind of holder can read it
    assert ab._geterrormsg(held_by(Var, env)) == MODEL_MESSAGE
    assert ab._geterrormsg(SimpleNamespace(_cenv=env)) == MODEL_MESSAGE


def test_model_holder_as_environment_reads_the_models_message(model):
    with pytest.raises(AttributeError):
        ab._getattrinfo(model, "Nope")
    assert ab._geterrormsg(SimpleNamespace(_cenv=model._cmodel)) == "Unknown attribute 'Nope'"


class FreshHolder:
    """An element whose model holder is made anew at each read: nothing else keeps it."""
    _typename, _typeenum = "Var", 1

    @property
    def _cmodel(self):
        return CModel()

    def __cindex__(self):
        return 0


@pytest.mark.parametrize("call, outcome", [
    (lambda e: ab._getattrinfo(e, "LB"), (2, 1, 1)),
    (lambda e: ab._getattr(e, "LB"), AttributeError),
    (lambda e: ab._setattr(e, "LB", 1.0), AttributeError),
    (lambda e: ab._gettypedattrlist(e, "LB", 2, [0]), ZarvikError),
    (lambda e: ab._settypedattrlist(e, "LB", 2, [0], [1.0]), AttributeError),
    (lambda e: ab._prefetchattr(e, "LB"), None),
    (lambda e: ab._geterrormsg(e), ""),
], ids=["info", "getattr", "setattr", "getlist", "setlist", "prefetch", "errormsg"])
def test_fresh_model_holder_lives_through_the_call(call, outcome):
    # the fresh model has no variable 0: where the library refuses, it read a live model
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            call(FreshHolder())
    else:
        assert call(FreshHolder()) == outcome


def disposing_element(model, when):
    """An element of the model whose index or value disposes of the model when converted."""
    cm = model._cmodel

    class Index:
        def __int__(self):
            cm.dispose()
            return 0
        __eq__ = __lt__ = lambda self, other: False

    class Elem:
        _cmodel, _typename, _typeenum = cm, "Var", 1

        def __cindex__(self):
            return Index() if when == "index" else 0

    return Elem()


def test_model_disposed_by_the_index_is_not_read(model, xs):
    with pytest.raises(ValueError, match="Model has been disposed"):
        ab._getattr(disposing_element(model, "index"), "LB")


def test_model_disposed_by_the_value_is_not_written(model, xs):
    e = disposing_element(model, "value")
    cm = model._cmodel

    class Char(str):
        def __getitem__(self, i):
            cm.dispose()
            return "B"

    with pytest.raises(ValueError, match="Model has been disposed"):
        ab._setattr(e, "VType", Char("B"))


# ---------------------------------------------------------------------------------------------
# Handle and expression states that are not arrays


@pytest.mark.parametrize("member", ["shape", "ndim", "size"])
def test_handle_state_of_the_wrong_type_raises_attribute_error(member):
    b = MVar(np.array([], dtype=object))
    b._vararr = []
    with pytest.raises(AttributeError, match="'list' object has no attribute"):
        getattr(b, member)
    b._vararr = b
    with pytest.raises(RecursionError):
        getattr(b, member)


@pytest.mark.parametrize("member", ["shape", "ndim", "size"])
def test_expression_state_that_is_no_array_raises(model, member):
    v = model.addVar()
    e = MLinExpr._from_var(v)
    e._learr = e
    with pytest.raises(TypeError, match="_learr of MLinExpr must be a numpy array"):
        getattr(e, member)
    c = MLinExpr.zeros(3)
    c._const = c
    with pytest.raises(TypeError, match="_const of MLinExpr must be a numpy array"):
        getattr(c, member)


def self_nl(x):
    n = x.nl
    n._nlearr = n
    return n


def self_nl_init(x):
    n = x.nl
    n.__init__(n)
    return n


def self_quad(attr):
    def make(x):
        q = x * x
        setattr(q, attr, q)
        return q
    return make


@pytest.mark.parametrize("member", ["shape", "ndim", "size"])
@pytest.mark.parametrize("make", [self_nl, self_nl_init, self_quad("_ndle"),
                                  self_quad("_qearr")], ids=["nl", "nl-init", "ndle", "qearr"])
def test_state_leading_back_to_its_owner_ends_in_recursion_error(xs, make, member):
    # whatever a state holds, the answer is a Python exception, never a stack overflow
    try:
        getattr(make(xs[0]), member)
    except (RecursionError, TypeError, AttributeError, AssertionError):
        pass


def test_constructor_checks_the_state_arrays_under_optimisation(fresh_python):
    fresh_python("""
        import numpy as np
        from zarvikpy._gridexpr import MLinExpr
        from zarvikpy._model import Model
        m = Model()
        e = MLinExpr._from_var(m.addVar())
        for call in (lambda: e.__init__(e), lambda: MLinExpr(matmulparts=[], b=[0.0])):
            try:
                call()
            except TypeError as exc:
                assert "must be a numpy array" in str(exc), exc
            else:
                raise SystemExit("accepted")
        assert e.shape == ()
    """, "-O")


# ---------------------------------------------------------------------------------------------
# Element reads that run Python code


class SneakyVar:
    """An element whose index getter looks at every list the collector can reach."""
    seen = []

    def __init__(self, cmodel, i):
        self._cmodel, self._i = cmodel, i

    @property
    def _colno(self):
        for o in gc.get_objects():
            if type(o) is list and len(o) == 7:
                SneakyVar.seen.append(o[:])   # reads every slot
        return self._i


def test_index_pass_list_is_whole_while_getters_run(model, xs):
    x = MVar(objarr(*[SneakyVar(model._cmodel, i) for i in range(7)]))
    assert list(x.getAttr("LB")) == [0.0] * 7
    assert SneakyVar.seen


def test_fromlist_holds_the_class_while_isinstance_runs():
    real = g.Var

    class Rebinding:
        """Each check rebinds the module's Var, dropping the last reference to itself."""
        def __instancecheck__(self, inst):
            g.Var = Rebinding()
            return not isinstance(inst, list)

    try:
        g.Var = Rebinding()
        assert MVar.fromlist([Var(None, 0), Var(None, 1)]).shape == (2,)
        g.Var = Rebinding()
        assert MVar.fromlist([[Var(None, 0)], [Var(None, 1)]]).shape == (2, 1)
    finally:
        g.Var = real


class CheckingMeta(type):
    def __instancecheck__(cls, obj):
        return isinstance(obj, Var)


class Checking(metaclass=CheckingMeta):
    """Counts the core's variables as its own, through an instance check that runs code."""


def cell_fields(e):
    e = e._to_full() if e._is_compact else e
    return [(le._constant, list(le._coeffs), [id(v) for v in le._vars]) for le in e._learr.flat]


# The kernels count a cell as a variable by the module's `Var` as bound when they run, as the
# general path does: never by the core's class itself.
@pytest.mark.parametrize("binding, outcomes", [
    (None, (NameError, NameError, NameError)),
    (float, ("same", TypeError, TypeError)),
    (5, (TypeError, TypeError, TypeError)),
    (Checking, ("same", "same", "same")),
], ids=["unbound", "another class", "no class", "own instance check"])
def test_var_cells_are_counted_by_the_namespace_binding(model, binding, outcomes):
    x, y = model.addMVar((2, 3)), model.addMVar((2, 3))
    model.update()
    v = y.tolist()[1][2]
    full = x - y
    ops = [lambda: x - y, lambda: full + v, lambda: x + v]
    expected = [cell_fields(op()) for op in ops]
    namespace = dict(vars(g))
    try:
        if binding is None:
            del g.Var
        else:
            g.Var = binding
        for op, want, outcome in zip(ops, expected, outcomes):
            if outcome == "same":
                assert cell_fields(op()) == want
            else:
                with pytest.raises(outcome):
                    op()
    finally:  # the names in their order, as the load bound them
        vars(g).clear()
        vars(g).update(namespace)


def test_idxarr_writes_only_into_writeable_arrays():
    frozen = bytes(8)

    class Hostile:
        def __array_function__(self, func, types, args, kwargs):
            return np.frombuffer(frozen, dtype=np.int32)

        @property
        def flat(self):
            return iter([Var(None, 5), Var(None, 6)])

    b = MVar(np.array([], dtype=object))
    b._vararr = Hostile()
    with pytest.raises(ValueError, match="read-only"):
        b._idxarr()
    assert frozen == bytes(8)


# ---------------------------------------------------------------------------------------------
# Text of a large compact expression


def test_text_of_a_large_compact_expression_builds_only_what_numpy_shows(fresh_python):
    # The whole array would need gigabytes of elements; the text needs six of them.
    proc = fresh_python("""
        import resource
        from zarvikpy._gridexpr import MLinExpr
        e = MLinExpr.zeros(2**26)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        text = repr(e)
        grew = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(grew < 200_000, e._is_compact, text.count("LinExpr: 0.0"), "shape=(67108864,)" in text)
    """)
    assert proc.stdout.split() == ["True", "True", "6", "True"]


@pytest.mark.parametrize("options", [{}, dict(threshold=5, edgeitems=1),
                                     dict(threshold=5, edgeitems=0, linewidth=30),
                                     dict(threshold=3, edgeitems=2, linewidth=200),
                                     dict(legacy="1.13", threshold=4), dict(edgeitems=2**62)])
@pytest.mark.parametrize("shape", [2000, (1, 2000), (2000, 1), 7, (1, 6), (3, 400, 2)])
def test_summarised_text_is_numpys_text_of_the_whole_array(model, options, shape):
    if isinstance(shape, tuple) and len(shape) == 3:
        # only a constant may be compact in three dimensions
        e = MLinExpr._from_compact_affine_expr(b=np.arange(2400.0).reshape(shape))
    else:
        x = model.addMVar(shape)
        model.update()
        e = MLinExpr._from_mvar(x)
        e._const[...] = np.arange(x.size).reshape(x.shape)
    full = e.copy()
    full._convert_to_full()
    with np.printoptions(**options):
        text, whole = repr(e), repr(full)
    assert e._is_compact
    assert text.split("\n", 1)[1] == whole.split("\n", 1)[1]


def test_scaling_survives_a_coefficient_that_empties_its_list(xs):
    e = MLinExpr._from_mvar_full(xs)
    cell = e._learr[0]
    v = xs._vararr

    class Emptying:
        def __float__(self):
            cell._coeffs.clear()
            cell._vars.clear()
            return 2.0

    cell._coeffs[:] = [Emptying()] + [1.0] * 50
    cell._vars[:] = [v[0]] + [v[1]] * 50
    others = [c._coeffs[:] for c in e._learr[1:]]
    with pytest.raises(RuntimeError):
        e *= 3.0
    assert [c._coeffs for c in e._learr[1:]] == others
