"""The matrix module's frame: load order, bindings, load failures and the seven class shapes."""
import sys

import numpy as np
import pytest

from conftest import run_python
import zarvikpy._core as core
import zarvikpy._gridexpr as g
import zarvikpy._pendcons as pendcons

BINDINGS = [
    "itertools", "Iterable",
    "_attrlist", "_getattrinfo", "_gettypedattrlist", "_prefetchattr", "_settypedattrlist",
    "Constr", "GenConstr", "QConstr", "VavoVidozo", "Var", "GenExpr", "NLExpr", "_ExprTree",
    "ZarvikError", "ZVK",
    "_all_refs_match", "_axis_to_axeslist", "_broadcast_shapes", "_isscalar", "_isstr",
    "_matmul_shape", "_dense_matmul_kernel", "_sparse_right_matmul_kernel",
    "_sparse_left_matmul_kernel",
    "MVar", "MLinExpr", "MQuadExpr", "MConstr", "MQConstr", "MGenConstr",
    "_copy_learr", "_copy_learr_qearr", "_apply_array_manipulation_routine", "vstack",
    "hstack", "concatenate",
    "MNLExpr",
]

S, C, P = "static", "class", "property"

# Each class's documented members in namespace order; a kind marks the wrapped ones.
MEMBERS = {
    "MVar": [
        "__init__", "__dir__", "__repr__", "copy", "tolist", ("fromlist", S), ("fromvar", S),
        ("nl", P), "transpose", ("T", P), "reshape", "__getitem__", "item", ("_typename", P),
        ("_typeenum", P), "__getattr__", "__setattr__", "__mul__", "__pow__", "__rpow__",
        "__matmul__", "__add__", "__radd__", "__sub__", "__rsub__", "__rmul__", "__rmatmul__",
        "__neg__", "__pos__", "__truediv__", "__rtruediv__", "_squeeze", "_toexpr", "_idxarr",
        "sum", "diagonal", "_indexed_data", "getAttr", "setAttr", "prefetchAttr", ("shape", P),
        ("ndim", P), ("size", P), "__le__", "__ge__", "__eq__", "__ne__"],
    "MLinExpr": [
        "__init__", ("_is_compact", P), ("_allows_compact", S), ("zeros", C),
        ("_zeros_full", C), "_concat_matmulparts", "_extract_Axb", "_convert_to_full",
        "_to_full", ("_from_compact_affine_expr", C), "_add_matmul_part",
        ("_from_matmul_right", C), ("_from_matmul_left", C), ("_from_matmul_right_ndarray", C),
        ("_from_matmul_right_spmatrix", C), ("_from_matmul_left_ndarray", C),
        ("_from_matmul_left_spmatrix", C), ("_from_mvar", C), ("_from_mvar_compact", C),
        ("_from_mvar_full", C), ("_from_var", C), ("_from_linexpr", C), ("_from_linexprs", C),
        "__repr__", ("ndim", P), ("shape", P), ("size", P), ("_leading_adim", P), "item",
        "__getitem__", "__setitem__", "_setitem_linexpr", "_setitem_mlinexpr",
        "_setitem_iaddable", "__add__", "_add_compact_mlinexpr", "_add_compact_mlinexpr_compact",
        "_add_full_mlinexpr", "_add_full_ndarray", "__radd__", "__iadd__",
        "_iadd_compact_mlinexpr_compact", "_iadd_compact_var", "_iadd_compact_linexpr",
        "_iadd_compact_mlinexpr", "_iadd_full_scalar", "_iadd_full_ndarray",
        "_iadd_full_mlinexpr", "__sub__", "__rsub__", "__isub__", "__itruediv__",
        "__truediv__", "__rtruediv__", "__imul__", "_imul_compact_scalar",
        "_imul_compact_ndarray", "_imul_compact_spmatrix", "_imul_full_spmatrix", "_imul_scalar",
        "_imul_ndarray", "__mul__", "_mul_compact_ndarray", "_mul_ndarray_numpy",
        "_mul_full_mlinexpr_mvar", "__rmul__", ("_split_lin_quad", S), "__matmul__",
        "_matmul_compact_spmatrix_or_ndarray", "_matmul_full_spmatrix_or_ndarray",
        "_matmul_compact_mvar", "_matmul_full_mvar", "_matmul_compact_mlinexpr",
        "_matmul_compact_mlinexpr_compact", "_matmul_full_mlinexpr", "__rmatmul__",
        "_rmatmul_compact_spmatrix_or_ndarray", "_rmatmul_full_spmatrix_or_ndarray",
        "_rmatmul_full_mvar", "_rmatmul_compact_mvar", "__pos__", "__pow__", "__rpow__",
        "__neg__", "__le__", "__ge__", "__eq__", "__ne__", "clear", "_clear_compact",
        "_clear_full", "getConstant", "copy", "_copy_compact", "_copy_full", "_flatten",
        "_normalize", "sum", "getValue"],
    "MQuadExpr": [
        "__init__", "__repr__", ("shape", P), ("ndim", P), ("size", P), ("_is_compact", P),
        ("_allows_compact", S), "item", "_add_quadpart", "_concat_quadparts", "_extract_xQy",
        "_extract_quadexpr", "_to_full", "_convert_to_full", ("zeros", C), ("_zeros_full", C),
        ("_from_mvar_times_mvar", C), ("_from_quad_expr", C), ("_from_quadfun", C),
        ("_from_quadfun_compact", C), ("_from_quadfun_full", C), ("_from_mlinexpr", C),
        "__getitem__", "__setitem__", "_setitem_linear", "_setitem_mquadexpr", "copy",
        "_copy_compact", "_copy_quadparts", "_copy_full", "_normalize", "_flatten", "sum",
        "__iadd__", "_iadd_compact_mquadexpr", "_iadd_full_mquadexpr", "__add__",
        "_add_full_mlinexpr", "_add_compact_mquadexpr", "_add_full_mquadexpr",
        "_add_compact_mlinexpr", "__radd__", "__sub__", "__rsub__", "__isub__",
        "__itruediv__", "__truediv__", "__rtruediv__", "__imul__", "_imul_compact_scalar",
        "_imul_compact_ndarray", "_imul_full_scalar", "_imul_full_ndarray", "__mul__",
        "__rmul__", "_mul_compact_ndarray", "_mul_full_ndarray", "__matmul__",
        "_matmul_compact_ndarray_or_spmatrix", "_matmul_full_ndarray_or_spmatrix",
        "__rmatmul__", "_rmatmul_compact_ndarray_or_spmatrix",
        "_rmatmul_full_ndarray_or_spmatrix", "getValue", "_getConstant", "clear",
        ("_clear_quad_array", S), "__le__", "__ge__", "__eq__", "__ne__", "__pos__", "__neg__",
        "__pow__", "__rpow__"],
    "MConstr": [
        "__init__", "__dir__", "__repr__", "__getitem__", "__getattr__", "__setattr__", "item",
        "_idxarr", "_numrows", "tolist", ("fromlist", C), "getAttr", "setAttr", "prefetchAttr",
        ("shape", P), ("size", P), ("ndim", P), ("_typename", P), ("_typeenum", P)],
    "MQConstr": [
        "__init__", "__dir__", "__repr__", "__getitem__", "__getattr__", "__setattr__", "item",
        "_idxarr", "_numqconstrs", "tolist", ("fromlist", C), "getAttr", "setAttr",
        "prefetchAttr", ("shape", P), ("size", P), ("ndim", P), ("_typename", P),
        ("_typeenum", P)],
    "MGenConstr": [
        "__init__", "__dir__", "__repr__", ("shape", P), ("size", P), ("ndim", P), "item",
        "tolist", ("fromlist", C), ("_typename", P), ("_typeenum", P), "__getitem__", "_idxarr",
        "getAttr", "setAttr", "__getattr__", "__setattr__"],
    "MNLExpr": [
        "__init__", "__repr__", ("_coerce_to_exprtree_array", S), ("_from_ndarray", C),
        ("_from_mvar", C), ("_from_mlinexpr", C), ("_from_mquadexpr", C), "_addAsConstr",
        ("shape", P), ("size", P), ("ndim", P), "__getitem__", "__setitem__", "item",
        "_dispatch_unary_op", "_idispatch_unary_op", "_dispatch_binary_op",
        "_rdispatch_binary_op", "_idispatch_binary_op", "__neg__", "__add__", "__radd__",
        "__iadd__", "__sub__", "__rsub__", "__isub__", "__mul__", "__rmul__", "__imul__",
        "__pow__", "__rpow__", "__ipow__", "__truediv__", "__rtruediv__", "__itruediv__",
        ("_sum_terms", S), ("_multiply_term_sparse_right", S),
        ("_multiply_term_sparse_left", S), "__matmul__", "__rmatmul__", "sum"],
}

HELP = {
    "MVar": {"copy", "tolist", "fromlist", "fromvar", "nl", "transpose", "T", "reshape", "item",
             "sum", "diagonal", "getAttr", "setAttr", "shape", "ndim", "size"},
    "MLinExpr": {"zeros", "ndim", "shape", "size", "item", "clear", "getConstant", "copy", "sum",
                 "getValue"},
    "MQuadExpr": {"shape", "ndim", "size", "item", "zeros", "copy", "sum", "getValue", "clear"},
    "MConstr": {"tolist", "fromlist", "getAttr", "setAttr", "shape", "size", "ndim"},
    "MQConstr": {"tolist", "fromlist", "getAttr", "setAttr", "shape", "size", "ndim"},
    "MGenConstr": {"shape", "size", "ndim", "item", "tolist", "fromlist", "getAttr", "setAttr"},
    "MNLExpr": {"sum"},
}

# Members this module's frame and handle code define; the expression classes' members and
# MVar's operators, reductions and text form come with their own code.
BUILT = {
    "MVar": {"__init__", "__dir__", "copy", "tolist", "fromlist", "fromvar", "transpose", "T",
             "reshape", "__getitem__", "item", "_typename", "_typeenum", "__getattr__",
             "__setattr__", "_squeeze", "_idxarr", "diagonal", "getAttr", "setAttr",
             "prefetchAttr", "shape", "ndim", "size"},
    "MConstr": {n if isinstance(n, str) else n[0] for n in MEMBERS["MConstr"]},
    "MQConstr": {n if isinstance(n, str) else n[0] for n in MEMBERS["MQConstr"]},
    "MGenConstr": {n if isinstance(n, str) else n[0] for n in MEMBERS["MGenConstr"]},
    "MNLExpr": {n if isinstance(n, str) else n[0] for n in MEMBERS["MNLExpr"]},
    "MLinExpr": set(), "MQuadExpr": set(),
}

CLASS_ATTRS = {
    "MVar": {"__array_priority__": 100}, "MLinExpr": {"__array_priority__": 100, "_keep_compact": 1},
    "MQuadExpr": {"__array_priority__": 100, "_keep_compact": 1}, "MConstr": {},
    "MQConstr": {}, "MGenConstr": {}, "MNLExpr": {"__array_priority__": 100},
}

# type() and copyreg (which caches __slotnames__ once an instance is copied) add these; type()
# adds __hash__ = None beside __eq__
TYPE_ADDED = {"__dict__", "__weakref__", "__module__", "__doc__", "__array_priority__",
              "_keep_compact", "__slotnames__", "__hash__"}


def kind_of(obj):
    if isinstance(obj, staticmethod):
        return S
    if isinstance(obj, property):
        return P
    if isinstance(obj, classmethod):
        return C
    assert type(obj).__name__ == "native_function", type(obj)
    return None


def test_namespace_is_bound_in_order():
    names = [k for k in vars(g) if not (k.startswith("__") and k.endswith("__"))]
    expected = [n for n in BINDINGS if n in vars(g)]
    assert names == expected
    missing = set(BINDINGS) - set(names)
    assert missing <= {"_copy_learr", "_copy_learr_qearr", "_apply_array_manipulation_routine",
                       "vstack", "hstack", "concatenate"}
    assert list(vars(g))[-1] == "__test__" and g.__test__ == {}
    assert g.__doc__ is None and not hasattr(g, "__all__")


def test_bindings_come_from_their_modules():
    import collections.abc
    import itertools

    import zarvikpy._attrbridge as ab
    import zarvikpy._exception as ex
    import zarvikpy._util as util
    import zarvikpy._zvk as zvk

    assert g.itertools is itertools and g.Iterable is collections.abc.Iterable
    assert g._getattrinfo is ab._getattrinfo and g._attrlist is ab._attrlist
    assert g.Var is core.Var and g.GenExpr is core.GenExpr and g._ExprTree is core._ExprTree
    assert g.ZarvikError is ex.ZarvikError and g.ZVK is zvk.ZVK
    assert g._isstr is util._isstr and g._sparse_left_matmul_kernel is util._sparse_left_matmul_kernel
    # the temporary constraint of the comparisons is the module's own, not the core's
    assert g.VavoVidozo is pendcons.VavoVidozo and g.VavoVidozo is not core.VavoVidozo


@pytest.mark.parametrize("name", ["LinExpr", "QuadExpr", "_ptr", "numpy", "functools"])
def test_c_level_bindings_stay_out_of_the_namespace(name):
    assert name not in vars(g)
    with pytest.raises(AttributeError):
        getattr(g, name)


def test_star_import_takes_every_public_name():
    ns = {}
    exec("from zarvikpy._gridexpr import *", ns)
    public = {k for k in vars(g) if not k.startswith("_")}
    assert public <= set(ns)
    assert {"Var", "ZVK", "Iterable", "itertools", "MVar", "MGenConstr"} <= set(ns)
    assert "_isscalar" not in ns


@pytest.mark.parametrize("name", list(MEMBERS))
def test_class_shape(name):
    cls = getattr(g, name)
    assert cls.__module__ == "zarvikpy._gridexpr" and cls.__qualname__ == name
    assert "__slots__" not in vars(cls)
    if name == "MNLExpr":
        assert cls.__bases__ == (core.GenExpr,) and type(cls) is type(core.GenExpr)
    else:
        assert cls.__bases__ == (object,) and type(cls) is type
    doc = vars(cls).get("__doc__")
    if name == "MGenConstr":
        assert doc is None
    else:
        assert doc and doc.startswith("\n") == (name not in ("MConstr", "MQConstr"))
    for attr, value in CLASS_ATTRS[name].items():
        assert vars(cls)[attr] == value and type(vars(cls)[attr]) is int
    for attr in {"__array_priority__", "_keep_compact"} - set(CLASS_ATTRS[name]):
        assert not hasattr(cls, attr)
    for absent in ("__hash__", "__len__", "__iter__", "__bool__", "__contains__", "__array__",
                   "__array_ufunc__"):
        # type() makes a class that defines __eq__ unhashable
        if absent == "__hash__" and "__eq__" in vars(cls):
            assert vars(cls)["__hash__"] is None
            continue
        assert absent not in vars(cls)


def test_class_help_texts_say_what_they_hold():
    assert "Var" in g.MVar.__doc__ and "addMVar" in g.MVar.__doc__ and "fromlist" in g.MVar.__doc__
    assert "MLinExpr.zeros" in g.MLinExpr.__doc__ and "MQuadExpr.zeros" in g.MQuadExpr.__doc__
    assert "Constr" in g.MConstr.__doc__ and "QConstr" in g.MQConstr.__doc__
    assert "nlcalc" in g.MNLExpr.__doc__
    for cls in (g.MVar, g.MLinExpr, g.MQuadExpr, g.MNLExpr):
        assert "numpy" in cls.__doc__


@pytest.mark.parametrize("name", list(MEMBERS))
def test_members_in_documented_order_and_kind(name):
    cls = getattr(g, name)
    documented = [(m, None) if isinstance(m, str) else m for m in MEMBERS[name]]
    order = [m for m, _ in documented]
    kinds = dict(documented)
    present = [k for k in vars(cls) if k not in TYPE_ADDED]
    assert set(present) <= set(order), set(present) - set(order)
    assert present == [m for m in order if m in present]
    assert BUILT[name] <= set(present)
    for m in present:
        obj = vars(cls)[m]
        assert kind_of(obj) == kinds[m], m
        # a static method's text is its function's
        doc = getattr(cls, m).__doc__ if kinds[m] == S else obj.__doc__
        assert (doc is not None) == (m in HELP[name]), m
        fn = obj.fget if kinds[m] == P else obj
        assert fn.__qualname__ == f"{name}.{m}", m
        assert fn.__module__ == "zarvikpy._gridexpr", m


def test_member_help_text_layouts():
    for name in ("MVar", "MConstr", "MQConstr", "MGenConstr"):
        cls = getattr(g, name)
        for prop in ("shape", "ndim", "size"):
            text = vars(cls)[prop].__doc__
            assert "ROUTINE" not in text and text.strip().endswith(".")
        for m in ("tolist", "fromlist", "getAttr", "setAttr"):
            text = getattr(cls, m).__doc__
            for heading in ("ROUTINE:", "PURPOSE:", "ARGUMENTS:", "RETURN VALUE:", "EXAMPLE:"):
                assert heading in text, (name, m, heading)
    assert g.MVar.T.__doc__.lstrip().startswith("PROPERTY")
    item = g.MVar.item.__doc__
    assert all(h in item for h in ("ROUTINE:", "PURPOSE:", "ARGUMENTS:", "EXAMPLE:", "NOTES:"))
    assert "ROUTINE" not in g.MGenConstr.item.__doc__
    assert "NOTES:" in g.MGenConstr.setAttr.__doc__ and "computeIIS" in g.MGenConstr.setAttr.__doc__
    assert "zx." in g.MVar.fromlist.__doc__


def test_handles_hash_len_and_truth():
    c = g.MConstr(np.empty(0, dtype=object))
    assert hash(c) == object.__hash__(c)
    for h in (g.MVar([]), c, g.MQConstr(np.empty(0, dtype=object)),
              g.MGenConstr(np.empty((2, 0), dtype=object))):
        with pytest.raises(TypeError):
            len(h)
        assert bool(h) is True


def test_reimport_gives_the_same_module_with_its_changes():
    saved = g.MLinExpr._keep_compact
    try:
        g.MLinExpr._keep_compact = 0
        del sys.modules["zarvikpy._gridexpr"]
        import zarvikpy._gridexpr as again
        assert again is g and again.MLinExpr._keep_compact == 0
    finally:
        sys.modules["zarvikpy._gridexpr"] = g
        g.MLinExpr._keep_compact = saved


# A fresh interpreter with the package's modules but not the matrix module, whose import
# is then tried against the planted fault, and once more after the fault is repaired.
LOAD = """
import importlib.util, sys, types, warnings
pkg = types.ModuleType("zarvikpy")
pkg.__path__ = importlib.util.find_spec("zarvikpy").submodule_search_locations
sys.modules["zarvikpy"] = pkg
import zarvikpy._core, zarvikpy._util, zarvikpy._attrbridge, zarvikpy._pendcons
import zarvikpy._exception, zarvikpy._zvk
core, util = zarvikpy._core, zarvikpy._util
fake = types.ModuleType("zarvikpy._core")
fake.__dict__.update({k: v for k, v in vars(core).items() if k != "__name__"})
{plant}
sys.modules["zarvikpy._core"] = fake
warnings.simplefilter("error")
try:
    import zarvikpy._gridexpr
    print("loaded")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
sys.modules["zarvikpy._core"] = core
{repair}
import zarvikpy._gridexpr as g
print("again", g.MVar.__name__, "zarvikpy._gridexpr" in sys.modules)
"""

MAKE_CAPSULE = """
import ctypes
new = ctypes.pythonapi.PyCapsule_New
new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
"""


@pytest.mark.parametrize("plant, repair, first", [
    ("del fake.VavoVidozo", "", "ImportError: cannot import name VavoVidozo"),
    ("del fake.GenExpr", "", "ImportError: cannot import name GenExpr"),
    ("fake.LinExpr = type('LinExpr', (), {})", "",
     "ValueError: zarvikpy._core.LinExpr size changed, may indicate binary incompatibility. "
     "Expected 48 from C header, got 16 from PyObject"),
    ("fake.LinExpr = type('LinExpr', (), {'__slots__': tuple('abcdefghijkl')})", "",
     "RuntimeWarning: zarvikpy._core.LinExpr size changed, may indicate binary "
     "incompatibility. Expected 48 from C header, got 112 from PyObject"),
    ("fake.QuadExpr = 5", "", "TypeError: zarvikpy._core.QuadExpr is not a type object"),
    ("del fake.LinExpr", "", "AttributeError:"),
    ("saved = util.__capi__.pop('_ptr')", "util.__capi__['_ptr'] = saved",
     "ImportError: zarvikpy._util does not export expected C function _ptr"),
    ("saved = vars(util).pop('__capi__')", "util.__capi__ = saved",
     "ImportError: zarvikpy._util does not export expected C function _ptr"),
    ("util.functions = vars(util).pop('__capi__')", "", "loaded"),
    (MAKE_CAPSULE + "saved = util.__capi__['_ptr']\n"
     "util.__capi__['_ptr'] = new(1, b'int (void)', None)",
     "util.__capi__['_ptr'] = saved",
     "TypeError: C function zarvikpy._util._ptr has wrong signature "
     "(expected void *(PyObject *), got int (void))"),
])
def test_load_failures_and_retry(plant, repair, first):
    proc = run_python(LOAD.replace("{plant}", plant).replace("{repair}", repair))
    out = proc.stdout.splitlines()
    assert out[0].startswith(first), out
    assert out[1] == "again MVar True"


def test_larger_linexpr_only_warns():
    plant = "fake.LinExpr = type('LinExpr', (), {'__slots__': tuple('abcdefghijkl')})"
    code = LOAD.replace("{plant}", plant).replace("{repair}", "")
    proc = run_python(code.replace('warnings.simplefilter("error")', ""))
    assert proc.stdout.splitlines()[0] == "loaded"


@pytest.mark.parametrize("flags, expected", [
    ((), "AssertionError"),
    (("-O",), "AttributeError"),
])
def test_assertions_follow_debug_at_load(flags, expected):
    proc = run_python("""
        import zarvikpy._gridexpr as g
        try:
            g.MConstr(5)
        except Exception as e:
            print(type(e).__name__, str(e) == "")
    """, *flags)
    name, empty = proc.stdout.split()
    assert name == expected
    assert empty == ("True" if expected == "AssertionError" else "False")
