"""The model-building utilities: module frame, expression normalisation, model indices,
column data, element names, generator keys and per-index option lists."""
import collections
import io
import os
import sys
import types

import numpy as np
import pytest
import scipy.sparse as sp

import zarvikpy._buildaid as ba
from conftest import run_python
from zarvikpy._buildaid import (_convert_mle_to_predvar_predval, _extract_constrlike_cindex,
                                _extract_varlike_cindex, _genexpr_key, _indexname, _listify,
                                _map_coldata_to_vars, _nd_indexed_names, _simpleexpr)
from zarvikpy._core import LinExpr, NLExpr, QuadExpr, _ExprTree
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MConstr, MLinExpr, MQConstr, MQuadExpr, MVar
from zarvikpy._keymap import dododirod
from zarvikpy._model import Model
from zarvikpy._zvk import ZVK

CONVERT_MSG = "Unable to convert argument to an expression"


@pytest.fixture
def mod():
    """A model with three updated variables x, y, z, one awaiting the update (new) and one
    removed (gone)."""
    m = Model()
    x, y, z, gone = (m.addVar() for _ in range(4))
    m.update()
    m.remove(gone)
    m.update()
    new = m.addVar()
    yield collections.namedtuple("Mod", "m x y z new gone")(m, x, y, z, new, gone)
    m.dispose()


def lin_terms(le):
    le._flatten()
    return le._constant, [(c, v) for c, v in zip(le._coeffs, le._vars)]


# ---------------------------------------------------------------------------------------------
# module frame

def test_namespace_in_binding_order():
    import collections.abc
    import dis
    import itertools
    import re

    from zarvikpy import _core, _gridexpr, _util
    names = [k for k in vars(ba) if not k.startswith("__")]
    assert names == [
        "dis", "itertools", "re", "sys", "Iterable", "Constr", "ZarvikError", "QConstr", "Var",
        "_isscalar", "ZVK", "MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar",
        "dododirod", "_isstr", "ZVKStringIO", "_simpleexpr", "_extract_varlike_cindex",
        "_extract_constrlike_cindex", "_convert_mle_to_predvar_predval", "_indexname",
        "_genexpr_key", "_nd_indexed_names", "_map_coldata_to_vars", "_listify"]
    assert (ba.dis, ba.itertools, ba.re, ba.sys) == (dis, itertools, re, sys)
    assert ba.Iterable is collections.abc.Iterable and ba.ZVKStringIO is io.StringIO
    assert ba.Var is _core.Var and ba.ZarvikError is ZarvikError and ba.ZVK is ZVK
    assert ba._isscalar is _core._isscalar and ba._isstr is _util._isstr
    assert ba.MQuadExpr is _gridexpr.MQuadExpr and ba.dododirod is dododirod
    assert ba.__test__ == {}


def test_help_text_only_on_the_module():
    assert ba.__doc__.count(".") == 2 and "Model class" in ba.__doc__
    assert "freely" in ba.__doc__
    for name in ("_simpleexpr", "_indexname", "_genexpr_key", "_listify"):
        assert getattr(ba, name).__doc__ is None
    assert [k for k in vars(_listify) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "flatten", "listify"]
    assert _listify.__bases__ == (object,) and _listify.__module__ == "zarvikpy._buildaid"
    assert _listify.flatten.__doc__ is None


@pytest.mark.parametrize("setup, outcome", [
    # only an ImportError of the first import brings in io's class
    ("sys.modules['StringIO'] = None", "io"),
    ("sys.modules['StringIO'] = types.SimpleNamespace(StringIO=dict)", "dict"),
    ("sys.modules['StringIO'] = types.SimpleNamespace()", "io"),
    ("sys.modules['StringIO'] = Odd()", "RuntimeError"),
    ("sys.modules['zarvikpy._keymap'] = types.ModuleType('zarvikpy._keymap')", "ImportError"),
])
def test_string_buffer_fallback_and_load_failures(setup, outcome):
    out = run_python(f"""
        import sys, types
        class Odd:
            def __getattr__(self, name):
                raise RuntimeError(name)
        {setup}
        try:
            import zarvikpy._buildaid as b
        except Exception as e:
            print(type(e).__name__)
        else:
            print("io" if b.ZVKStringIO.__module__ == "_io" else b.ZVKStringIO.__name__,
                  "StringIO" in vars(b))
    """).stdout.split()
    assert out[0] == outcome
    if len(out) > 1:
        assert out[1] == "False"


@pytest.mark.parametrize("call, message", [
    (lambda: _simpleexpr(), "_simpleexpr() takes exactly 1 positional argument (0 given)"),
    (lambda: _simpleexpr(1, 2), "_simpleexpr() takes exactly 1 positional argument (2 given)"),
    (lambda: _simpleexpr(x=1), "_simpleexpr() got an unexpected keyword argument 'x'"),
    (lambda: _indexname("a", name="b"),
     "_indexname() got multiple values for keyword argument 'name'"),
    (lambda: _extract_varlike_cindex(), "_extract_varlike_cindex() takes at least 1 positional "
                                        "argument (0 given)"),
    (lambda: _map_coldata_to_vars([], [], None, 4),
     "_map_coldata_to_vars() takes at most 3 positional arguments (4 given)"),
    (lambda: _listify(2).listify("a"), "listify() takes exactly 3 positional arguments (2 given)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------------
# _simpleexpr

def test_simpleexpr_numbers_variables_and_linear_expressions(mod):
    x, y = mod.x, mod.y
    for value in (3, 2.5, np.float64(-1.5)):
        e = _simpleexpr(value)
        assert type(e) is LinExpr and lin_terms(e) == (float(value), [])
    assert lin_terms(_simpleexpr(x)) == (0.0, [(1.0, x)])
    le = x + x + 0 * y + 1
    e = _simpleexpr(arg=le)
    assert e is not le and lin_terms(e) == (1.0, [(2.0, x)])  # normalised copy
    assert le.size() == 3  # the argument stays as it was


def test_simpleexpr_matrix_variables(mod):
    m = mod.m
    for shape in [(1,), (1, 1), ()]:
        v = m.addMVar(shape)
        e = _simpleexpr(v)
        assert type(e) is LinExpr and lin_terms(e) == (0.0, [(1.0, v.item())])
    with pytest.raises(ValueError):
        _simpleexpr(m.addMVar(2))


def test_simpleexpr_one_element_linear_arrays_are_copied_not_normalised(mod):
    x = MVar.fromlist([mod.x])
    compact = MLinExpr._from_mvar(x)
    assert compact._is_compact
    full = MLinExpr._from_linexprs([mod.x + mod.x + 2])
    e = _simpleexpr(compact)
    assert lin_terms(e) == (0.0, [(1.0, mod.x)]) and compact._is_compact
    e = _simpleexpr(full)
    assert e is not full._learr.item() and lin_terms(e) == (2.0, [(1.0, mod.x), (1.0, mod.x)])
    with pytest.raises(ValueError):
        _simpleexpr(MLinExpr._from_linexprs([mod.x, mod.y]))


def test_simpleexpr_quadratic_expressions(mod):
    x, y = mod.x, mod.y
    q = QuadExpr(x + x + 1)
    e = _simpleexpr(q)
    assert type(e) is LinExpr and lin_terms(e) == (1.0, [(2.0, x)])
    assert q.size() == 0 and q.getLinExpr().size() == 2  # untouched
    q = x * y + x * y + y
    e = _simpleexpr(q)
    assert type(e) is QuadExpr and e is not q
    assert (e.size(), e.getCoeff(0), e.getLinExpr().size()) == (1, 2.0, 1)
    assert q.size() == 2


def test_simpleexpr_quadratic_arrays_in_either_form(mod):
    # a compact one gives its element through item() as a full one does
    x, y = MVar.fromlist([mod.x]), MVar.fromlist([mod.y])
    for force_full in (False, True):
        q = MQuadExpr._from_mvar_times_mvar(x, y, force_full)
        assert q._is_compact != force_full
        e = _simpleexpr(q)
        assert type(e) is QuadExpr and (e.size(), e.getCoeff(0)) == (1, 1.0)
        assert q._is_compact != force_full
    q = MQuadExpr._from_quad_expr(mod.x * mod.y + mod.x * mod.y)
    e = _simpleexpr(q)
    assert type(e) is QuadExpr and (e.size(), e.getCoeff(0)) == (1, 2.0)  # normalised
    e = _simpleexpr(MQuadExpr._from_quad_expr(QuadExpr(mod.x + mod.x)))
    assert type(e) is LinExpr and lin_terms(e) == (0.0, [(2.0, mod.x)])
    with pytest.raises(ValueError):
        _simpleexpr(MQuadExpr._from_mvar_times_mvar(MVar.fromlist([mod.x, mod.y]), x))


def test_simpleexpr_compact_quadratic_array_under_optimisation():
    out = run_python("""
        from zarvikpy._model import Model
        from zarvikpy._gridexpr import MQuadExpr
        from zarvikpy._buildaid import _simpleexpr
        m = Model()
        x = m.addMVar(1)
        q = MQuadExpr._from_mvar_times_mvar(x, x)
        print(q._is_compact, type(_simpleexpr(q)).__name__)
    """, "-O").stdout.split()
    assert out == ["True", "QuadExpr"]


@pytest.mark.parametrize("bad", ["x", None, [1.0], (1,), NLExpr(_ExprTree._from_constant(1.0)),
                                 object()])
def test_simpleexpr_refuses_other_arguments(bad):
    with pytest.raises(ZarvikError) as info:
        _simpleexpr(bad)
    assert (info.value.errno, str(info.value)) == (-1, CONVERT_MSG)


def test_simpleexpr_refuses_temporary_constraints(mod):
    with pytest.raises(ZarvikError):
        _simpleexpr(mod.x <= 1)


# ---------------------------------------------------------------------------------------------
# model indices

class Owner:
    """A model stand-in that owns what it is told to and counts the questions."""

    def __init__(self, owns):
        self.owns, self.calls = owns, 0

    def _owns(self, obj):
        self.calls += 1
        return self.owns


def test_varlike_index(mod):
    m, x, z = mod.m, mod.x, mod.z
    assert _extract_varlike_cindex(z) == 2
    assert _extract_varlike_cindex(z, m) == 2 and _extract_varlike_cindex(source=x, model=m) == 0
    for shape in [(1,), (1, 1), ()]:
        v = MVar(np.array(z, dtype=object).reshape(shape))
        assert _extract_varlike_cindex(v, m) == 2
    with pytest.raises(ValueError):
        _extract_varlike_cindex(MVar.fromlist([x, z]))


@pytest.mark.parametrize("which, owns, calls", [
    ("x", False, 1),     # not owned
    ("new", True, 1),    # awaiting the update
    ("gone", True, 1),   # removed: the model is still asked
])
def test_varlike_index_not_in_model(mod, which, owns, calls):
    owner = Owner(owns)
    with pytest.raises(ZarvikError) as info:
        _extract_varlike_cindex(getattr(mod, which), owner)
    assert (info.value.errno, str(info.value)) == (ZVK.ERROR_NOT_IN_MODEL, "Variable not in model")
    assert owner.calls == calls
    if which != "x":
        with pytest.raises(ZarvikError):
            _extract_varlike_cindex(getattr(mod, which))


def test_constrlike_index(mod):
    m, x, y = mod.m, mod.x, mod.y
    c = m.addConstr(x <= 1)
    q = m.addConstr(x * y <= 1)
    m.update()
    assert _extract_constrlike_cindex(c) == 0 and _extract_constrlike_cindex(q, m) == 0
    assert _extract_constrlike_cindex(MConstr(np.array([c], dtype=object)), m) == 0
    assert _extract_constrlike_cindex(MQConstr(np.array(q, dtype=object))) == 0
    owner = Owner(False)
    with pytest.raises(ZarvikError, match="^Constraint not in model$"):
        _extract_constrlike_cindex(c, owner)
    assert owner.calls == 1
    m.remove(c)
    m.update()
    owner = Owner(True)
    with pytest.raises(ZarvikError) as info:
        _extract_constrlike_cindex(c, owner)
    assert info.value.errno == ZVK.ERROR_NOT_IN_MODEL and owner.calls == 0  # index first


@pytest.mark.parametrize("fn, arg, suffix", [
    (_extract_varlike_cindex, "c", " is not a variable"),
    (_extract_varlike_cindex, 3.5, " is not a variable"),
    (_extract_constrlike_cindex, "x", " is not a constraint"),
    (_extract_constrlike_cindex, None, " is not a constraint"),
])
def test_index_of_the_wrong_kind(mod, fn, arg, suffix):
    if arg == "c":
        arg = mod.m.addConstr(mod.x <= 1)
    elif arg == "x":
        arg = mod.x
    with pytest.raises(TypeError) as info:
        fn(arg)
    assert str(info.value) == format(arg) + suffix


# ---------------------------------------------------------------------------------------------
# predictor conversion

def affine(x, c, compact):
    e = MLinExpr._from_mvar(x) if compact else MLinExpr._from_linexprs(
        [LinExpr(v) for v in x.tolist()])
    e += c
    assert e._is_compact == compact
    return e


@pytest.mark.parametrize("compact", [True, False])
def test_predictor_conversion(mod, compact):
    x = MVar.fromlist([mod.x, mod.y, mod.z])
    c = np.array([1.0, -2.0, 0.5])
    e = affine(x, c, compact)
    v, vals = _convert_mle_to_predvar_predval(e)
    assert isinstance(v, MVar) and v.tolist() == x.tolist()
    assert vals.tolist() == (-c).tolist()
    assert e._is_compact == compact  # the caller's expression keeps its form


@pytest.mark.parametrize("cells", [
    lambda x, y: [2 * x + 1, LinExpr(y)],          # coefficient other than 1
    lambda x, y: [LinExpr(x), x + y],               # two terms
    lambda x, y: [LinExpr(x), LinExpr(3.0)],        # a constant only
])
def test_predictor_conversion_declines(mod, cells):
    e = MLinExpr._from_linexprs(cells(mod.x, mod.y))
    assert _convert_mle_to_predvar_predval(e) == (None, None)


def test_predictor_conversion_tolerance(mod):
    e = MLinExpr._from_linexprs([LinExpr(1 + 5e-7, mod.x) + 2])
    v, vals = _convert_mle_to_predvar_predval(e)
    assert v.tolist() == [mod.x] and vals.tolist() == [-2.0]
    e = MLinExpr._from_linexprs([LinExpr(1 + 2e-6, mod.x)])
    assert _convert_mle_to_predvar_predval(e) == (None, None)


# ---------------------------------------------------------------------------------------------
# column data

def test_column_data(mod):
    data = [10.0, 20.0, 30.0]
    y, z = mod.y, mod.z
    assert _map_coldata_to_vars(data, z) == 30.0
    assert _map_coldata_to_vars(data, [z, y]) == [30.0, 20.0]
    assert _map_coldata_to_vars(data, []) == []
    d = _map_coldata_to_vars(data, {})
    assert type(d) is dododirod and d == {}
    d = _map_coldata_to_vars(data, {1: z, (2, "a"): y})
    assert type(d) is dododirod and d == {1: 30.0, (2, "a"): 20.0}
    x = MVar.fromlist([[mod.x, z]])
    a = _map_coldata_to_vars(np.array(data), x)
    assert a.dtype == object and a.tolist() == [[10.0, 30.0]]
    a = _map_coldata_to_vars(data, v=x, dtype=np.float64)
    assert a.dtype == np.float64
    pair = _map_coldata_to_vars(data, [x, x])
    assert [p.tolist() for p in pair] == [[[10.0, 30.0]]] * 2


@pytest.mark.parametrize("which, message", [
    ("new", "Var has not yet been added to the model"),
    ("gone", "Var was removed from the model"),
])
def test_column_data_refuses_elements_not_in_the_model(mod, which, message):
    # a negative index would read the last column's entry
    v = getattr(mod, which)
    for target in (v, [mod.x, v], {1: v}, MVar.fromlist([v])):
        with pytest.raises(ZarvikError) as info:
            _map_coldata_to_vars([1.0, 2.0, 3.0], target)
        assert (info.value.errno, str(info.value)) == (ZVK.Error.NOT_IN_MODEL, message)


@pytest.mark.parametrize("target, exc", [
    ("gen", TypeError),    # no length
    ("set", TypeError),    # no position 0
    ("far", IndexError),   # the list's own error
    ("mixed", AttributeError),
])
def test_column_data_errors(mod, target, exc):
    x, z = mod.x, mod.z
    target = {"gen": (v for v in [z]), "set": {z}, "far": [z],
              "mixed": [z, MVar.fromlist([x])]}[target]  # z has index 2
    with pytest.raises(exc):
        _map_coldata_to_vars([1.0] * (1 if target == [z] else 3), target)


# ---------------------------------------------------------------------------------------------
# element names

class Weird:
    def __str__(self):
        raise TypeError("no text")


@pytest.mark.parametrize("name, index, expected", [
    ("x", (1, 2), "x[1,2]"),
    ("x", ("a", 3), "x[a,3]"),
    ("x", "ab", "x[ab]"),
    ("x", 5, "x[5]"),
    ("x", (7,), "x[7]"),
    ("x", (1, "b", 2.5), "x[1,b,2.5]"),
    ("x", (), "x[]"),
    ("x", [3], "x[3]"),
    ("x", None, "x[None]"),
    ("x", (2**70, -1, True), f"x[{2**70},-1,True]"),
    ("é€", ("ü", "𝔘"), "é€[ü,𝔘]"),
    ("x", ("\ud800",), "x[\ud800]"),
    (7, (1,), "7[1]"),
    ("", (1, 2), ""),
    (None, Weird(), ""),
    (0, 1, ""),
])
def test_indexname(name, index, expected):
    assert _indexname(name, index) == expected


def test_indexname_falls_back_only_on_type_errors():
    class Loud:
        def __iter__(self):
            raise ValueError("loud")
    w = Weird()
    # a value whose text fails with TypeError makes the whole index its own text
    assert _indexname("x", [w]) == "x[" + str([w]) + "]"
    with pytest.raises(ValueError):
        _indexname("x", Loud())
    with pytest.raises(TypeError):
        _indexname("x", w)  # str(index) itself fails
    with pytest.raises(ValueError):
        _indexname(np.array([1, 2]), 1)


@pytest.mark.parametrize("shape, expected", [
    ((3,), ["x[0]", "x[1]", "x[2]"]),
    ((1, 3), ["x[0,0]", "x[0,1]", "x[0,2]"]),
    ((3, 1), ["x[0,0]", "x[1,0]", "x[2,0]"]),
    ((2, 2), ["x[0,0]", "x[0,1]", "x[1,0]", "x[1,1]"]),
    ((1, 1), ["x[0,0]"]),
    ((1,), ["x[0]"]),
    ((1, 1, 1), ["x[0,0,0]"]),
    ((1, 5, 1), [f"x[0,{i},0]" for i in range(5)]),
    ((2, 1, 3), ["x[0,0,0]", "x[0,0,1]", "x[0,0,2]", "x[1,0,0]", "x[1,0,1]", "x[1,0,2]"]),
    ([2, 3], [f"x[{i},{j}]" for i in range(2) for j in range(3)]),
    ((np.int64(2), 1), ["x[0,0]", "x[1,0]"]),
    ((0,), []), ((0, 0), []), ((0, 4), []), ((4, 0), []), ((1, 0), []),
])
def test_nd_indexed_names(shape, expected):
    assert _nd_indexed_names("x", shape) == expected


def test_nd_indexed_names_prefixes():
    p = object()
    out = _nd_indexed_names(p, ())
    assert out == [p] and out[0] is p
    assert _nd_indexed_names("é𝔘", (2,)) == ["é𝔘[0]", "é𝔘[1]"]
    assert _nd_indexed_names(5, (2, 1)) == ["5[0,0]", "5[1,0]"]  # single-dimension path
    with pytest.raises(ValueError):
        _nd_indexed_names(5, (2, 2))  # the general path formats with "s"
    assert _nd_indexed_names(5, (2, 0)) == []


@pytest.mark.parametrize("shape, exc, message", [
    ([], ValueError, None),
    (3, TypeError, None),
    (("a",), TypeError, "an integer is required"),
    ((2**31,), OverflowError, "value too large to convert to int"),
    ((-2**31 - 1,), OverflowError, "value too large to convert to int"),
    ((2.0, 2.0), TypeError, None),  # range() of a float in the general path
    ((2.7,), TypeError, None),      # truncated to 2, then the general path
])
def test_nd_indexed_names_bad_shapes(shape, exc, message):
    with pytest.raises(exc) as info:
        _nd_indexed_names("x", shape)
    if message:
        assert str(info.value) == message


class LongShape:
    """Two extents, but a length that would make one name longer than any text can be."""

    def __len__(self):
        return 2**62

    def __iter__(self):
        return iter([3, 1])

    def __getitem__(self, i):
        return [3, 1][i]


def test_nd_indexed_names_of_a_shape_whose_length_lies():
    with pytest.raises(OverflowError, match="repeated string is too long"):
        _nd_indexed_names("x", LongShape())
    # a length the text could have but memory cannot: refused at once, not built piece by piece
    shape = LongShape()
    shape.__class__ = type("TeraShape", (LongShape,), {"__len__": lambda self: 2**40})
    with pytest.raises(MemoryError):
        _nd_indexed_names("x", shape)


def test_nd_indexed_names_float_extents_on_the_single_dimension_path():
    assert _nd_indexed_names("x", (2.0,)) == ["x[0]", "x[1]"]
    assert _nd_indexed_names("x", (2.0, 1.0)) == ["x[0,0]", "x[1,0]"]


# ---------------------------------------------------------------------------------------------
# generator-expression keys

class Holder:
    a = 0


GENERATORS = [
    ("one variable", lambda: (i for i in range(5)), [0, 1, 2, 3, 4]),
    ("nested, dependent", lambda: ((i, j) for i in range(3) for j in range(i)),
     [(1, 0), (2, 0), (2, 1)]),
    ("tuple target", lambda: (a + b for a, b in [(1, 2), (3, 4)]), [(1, 2), (3, 4)]),
    ("nested tuple target", lambda: (0 for a, (b, c) in [(1, (2, 3))]), [(1, 2, 3)]),
    ("starred target", lambda: (0 for a, *b in [(1, 2, 3), (4,)]), [(1, [2, 3]), (4, [])]),
    ("conditions", lambda: (0 for i in range(4) if i % 2 for j in "abc" if j != "b"),
     [(1, "a"), (1, "c"), (3, "a"), (3, "c")]),
    ("lambda captures", lambda: ((lambda: i + j)() for i in range(2) for j in range(2)),
     [(0, 0), (0, 1), (1, 0), (1, 1)]),
    ("captured second variable", lambda: ((lambda: j)() for i in range(2) for j in range(1)),
     [(0, 0), (1, 0)]),
    ("list comprehension inside", lambda: ([k * i for k in range(2)] for i in range(3)),
     [0, 1, 2]),
    ("set and dict comprehensions", lambda: (({k for k in range(i)}, {k: i for k in "ab"})
                                             for i in range(2) for j in range(2)),
     [(0, 0), (0, 1), (1, 0), (1, 1)]),
    ("comprehension in a condition", lambda: (0 for i in range(3) if [k for k in range(i)]),
     [1, 2]),
    ("comprehension shadowing", lambda: ([i for i in range(2)] for i in range(3) for j in "a"),
     [(0, "a"), (1, "a"), (2, "a")]),
    ("comprehension capturing", lambda: ([lambda: k for k in range(2)] for i in range(2)),
     [0, 1]),
    ("repeated variable", lambda: (0 for i in range(2) for i in range(2)), [0, 1, 0, 1]),
    ("one-element clauses", lambda: (0 for i in range(2) for a, b in [(i, 2 * i)] for c in [i]),
     [(0, 0, 0, 0), (1, 1, 2, 1)]),
    ("comprehension as a one-element clause",
     lambda: (0 for x in range(2) for y in [x + 1] if y for z in [[w for w in range(y)]]),
     [(0, 1, [0]), (1, 2, [0, 1])]),
    ("comprehension in a later iterable",
     lambda: (0 for a in range(2) for b in [i for i in range(a + 1)] for i in "z"),
     [(0, 0, "z"), (1, 0, "z"), (1, 1, "z")]),
    ("nested comprehensions", lambda: ([[k for k in range(m)] for m in range(i)]
                                       for i in range(2) for j, (k, m) in [(1, (2, 3))]),
     [(0, 1, 2, 3), (1, 1, 2, 3)]),
    ("comprehension variable as a later clause",
     lambda: (0 for w in range(1) for w in [[w for w in range(2)]]), [[0, 1]]),
    ("walrus", lambda: ((y := i) for i in range(2)), [0, 1]),
]


@pytest.mark.parametrize("make, expected", [g[1:] for g in GENERATORS],
                         ids=[g[0] for g in GENERATORS])
def test_genexpr_keys(make, expected):
    g = make()
    key = _genexpr_key(g)
    keys = []
    for _ in g:
        keys.append(key())
    assert keys == expected
    assert key() == expected[-1]  # the frame outlives the generator's end


def test_genexpr_key_reads_as_the_caller_advances():
    g = (i for i in range(5))
    key = _genexpr_key(x=g)
    with pytest.raises(KeyError):
        key()  # nothing drawn yet
    next(g), next(g), next(g)
    assert key() == 2
    g2 = ((i, j) for i in range(2) for j in range(2))
    key2 = _genexpr_key(g2)
    with pytest.raises(KeyError):
        key2()
    del g
    assert key() == 2


def test_genexpr_key_function_itself():
    key = _genexpr_key(i for i in range(2))
    assert key.__qualname__ == "_genexpr_key.<locals>.<lambda>" and key.__name__ == "<lambda>"
    with pytest.raises(TypeError) as info:
        key(1)
    assert str(info.value) == "<lambda>() takes no arguments (1 given)"
    with pytest.raises(TypeError) as info:
        key(a=1)
    assert str(info.value) == "<lambda>() takes no keyword arguments"


def test_genexpr_key_refusals():
    with pytest.raises(AttributeError):
        _genexpr_key([1, 2])
    g = (i for i in range(1))
    list(g)
    with pytest.raises(AttributeError):
        _genexpr_key(g)  # finished
    h = Holder()
    for g in [(0 for h.a in range(2)), (0 for i, h.a in [(1, 2)]),
              (0 for i in range(2) for h.a in [i]), (0 for d in [{}] for d[0] in "a")]:
        with pytest.raises(ValueError, match="attribute or item, not to a variable"):
            _genexpr_key(g)


def test_genexpr_key_on_another_interpreter(monkeypatch):
    monkeypatch.setattr(ba, "sys", types.SimpleNamespace(version_info=(3, 13, 0)))
    with pytest.raises(RuntimeError, match="3.12.*3.13"):
        _genexpr_key(i for i in range(2))


def test_genexpr_key_leaves_stdout_alone(monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    g = ((i, j) for i in range(2) for j in range(2))
    key = _genexpr_key(g)
    next(g)
    assert key() == (0, 0) and sys.stdout is out and out.getvalue() == ""


# ---------------------------------------------------------------------------------------------
# _listify

Pair = collections.namedtuple("Pair", "a b")


@pytest.mark.parametrize("args, index", [
    ((3,), [0, 1, 2]),
    ((2, 3), [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2)]),
    ((2, [("a", 1), ("b", 2)]), [(0, "a", 1), (0, "b", 2), (1, "a", 1), (1, "b", 2)]),
    ((["a", "b"],), ["a", "b"]),
    (([(1, 2), (3, 4)],), [(1, 2), (3, 4)]),
    (([[1, 2]], 1), [([1, 2], 0)]),                       # lists are not spliced
    (([((1, 2), 3)], "z"), [((1, 2), 3, "z")]),           # one level only
    (([Pair(1, 2)], 1), [(Pair(1, 2), 0)]),               # nor are tuple subclasses
    ((0, 3), []),
    ((range(2), "ab"), [(0, "a"), (0, "b"), (1, "a"), (1, "b")]),
])
def test_listify_index(args, index):
    lf = _listify(*args, lb=1, name="n")
    assert lf.index == index and lf.len == len(index)
    assert lf.kwargs == {"lb": 1, "name": "n"}
    assert list(vars(lf)) == ["index", "kwargs", "len"]


@pytest.mark.parametrize("args, exc", [
    ((), IndexError), ((True,), TypeError), ((np.int64(3),), TypeError), ((2.0,), TypeError),
    ((2, None), TypeError),
])
def test_listify_index_errors(args, exc):
    with pytest.raises(exc):
        _listify(*args)


def test_listify_options():
    lf = _listify(2, 2, lb={(0, 1): 5, (1, 1): 6}, name="x", obj=3, vt=None,
                  nested=[[1, 2], [3, 4]], pairs=[(1, "a"), (2, "b")], gen=iter(range(4)))
    assert lf.listify("lb", 0) == [0, 5, 0, 6]
    assert lf.listify("name", "d") == ["x"] * 4
    assert lf.listify("obj", 0) == [3] * 4
    assert lf.listify("vt", "C") == [None] * 4  # given as None
    assert lf.listify("missing", 1.5) == [1.5] * 4
    assert lf.listify("missing", "ab") == ["ab"] * 4
    d = {(0, 0): 1}
    assert lf.listify("missing", d) == [1, d, d, d]  # the default stands for missing entries
    assert lf.listify("nested", 0) == [1, 2, 3, 4]
    assert lf.listify("pairs", 0) == [1, "a", 2, "b"]
    assert lf.listify("gen", 0) == [0, 1, 2, 3]


@pytest.mark.parametrize("value", [[1, 2, 3], [1, 2, 3, 4, 5], [[1, 2], [3]], (1, 2, 3),
                                   [(1, 2)], np.zeros(3), [[1, 2]] * 4, "ab"])
def test_listify_refuses_option_lists_of_another_length(value):
    lf = _listify(4, opt=value)
    if isinstance(value, str):
        assert lf.listify("opt", 0) == ["ab"] * 4  # a text is one value
        return
    with pytest.raises(ValueError) as info:
        lf.listify("opt", 0)
    assert "'opt'" in str(info.value) and "(4)" in str(info.value)


@pytest.mark.parametrize("value, expected", [
    (np.array([[1.0], [2.0], [3.0]]), [1.0, 2.0, 3.0]),
    (np.array([[1.0, 2.0, 3.0]]), [1.0, 2.0, 3.0]),
    (np.arange(3.0), [0.0, 1.0, 2.0]),
    (np.arange(3.0).reshape(3, 1, 1), [0.0, 1.0, 2.0]),
    (np.asmatrix(np.arange(3.0)).T, [0.0, 1.0, 2.0]),
])
def test_listify_flattens_column_arrays(value, expected):
    out = _listify(3, lb=value).listify("lb", 0)
    assert out == expected and all(np.ndim(v) == 0 for v in out)


def test_listify_option_of_one_entry_as_a_one_by_one_array():
    assert _listify(1, lb=np.array([[4.0]])).listify("lb", 0) == [4.0]


class Chain(_listify):
    def flatten(self, x):
        self.seen.append(list(x))
        return super().flatten(x)


def test_flatten():
    lf = _listify(1)
    assert lf.flatten([[1, 2], [3]]) == [1, 2, 3]
    assert lf.flatten([(1, "a"), (2, "b")]) == [1, "a", 2, "b"]
    assert lf.flatten([[1, [2, 3]]]) == [1, [2, 3]]
    for same in ([[1, 2], 3], [], ["a", [1]], [1, 2]):
        assert lf.flatten(same) is same
    empty = [[]]
    out = lf.flatten(empty)
    assert out == [] and out is not empty
    with pytest.raises(TypeError):
        lf.flatten(3)
    c = Chain(1)
    c.seen = []
    assert c.flatten(x=[[[1]], [[2]]]) == [1, 2]
    assert c.seen == [[[[1]], [[2]]], [[1], [2]], [1, 2]]  # each level through the instance


def test_listify_errors_pass_through():
    class BadDict(dict):
        def get(self, k, d=None):
            raise KeyError(k)
    lf = _listify(2, a=BadDict())
    with pytest.raises(KeyError):
        lf.listify("a", 0)
    with pytest.raises(TypeError) as info:
        _listify(2, self=1)
    assert "self" in str(info.value)


# ---------------------------------------------------------------------------------------------
# references

def genexpr_keys():
    g = ((i, j) for i in range(2) for j in range(2))
    k = _genexpr_key(g)
    for _ in g:
        k()


def refused(fn, *args):
    try:
        fn(*args)
    except (ZarvikError, ValueError, TypeError):
        pass


LEAK_CASES = {
    "simpleexpr": lambda d: (_simpleexpr(d.x + d.y + d.x), _simpleexpr(d.x * d.y + 2),
                             _simpleexpr(d.mx[:1]), refused(_simpleexpr, "bad")),
    "indices": lambda d: (_extract_varlike_cindex(d.x, d.m), refused(_extract_varlike_cindex, 1),
                          refused(_extract_varlike_cindex, d.new)),
    "predictors": lambda d: _convert_mle_to_predvar_predval(d.e),
    "column data": lambda d: (_map_coldata_to_vars(d.data, {1: d.x, 2: d.y}),
                              _map_coldata_to_vars(np.array(d.data), d.mx),
                              refused(_map_coldata_to_vars, d.data, [d.new])),
    "names": lambda d: (_indexname("x", (1, "a", 2.5)), _nd_indexed_names("x", (2, 3)),
                        _nd_indexed_names("é", (3, 1)), refused(_indexname, "x", Weird())),
    "genexpr keys": lambda d: (genexpr_keys(), refused(_genexpr_key, (0 for Holder.a in [1]))),
    "listify": lambda d: (_listify(2, [(1, 2)], lb=3).listify("lb", 0),
                          d.lf.listify("lb", 0), d.lf.listify("d", 0), d.lf.listify("col", 0),
                          refused(_listify(3, a=[1]).listify, "a", 0)),
}


@pytest.mark.parametrize("case", LEAK_CASES)
def test_no_leaks(mod, no_leak, case):
    d = types.SimpleNamespace(**mod._asdict(), data=[1.0, 2.0, 3.0])
    d.mx = MVar.fromlist([d.x, d.y])
    d.e = MLinExpr._from_mvar(d.mx)
    d.lf = _listify(2, 2, lb=[[1, 2], [3, 4]], d={(0, 0): 1}, col=np.ones((4, 1)))
    fn = LEAK_CASES[case]
    no_leak(lambda: fn(d))
