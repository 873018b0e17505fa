"""The attribute bridge _attrbridge: attribute information, single and list access, names."""
import math
import sys
import textwrap
import tracemalloc
from types import SimpleNamespace

import numpy as np
import pytest

import zarvikpy._attrbridge as ab
import zarvikpy._model as model_module
from conftest import callcount, library, run_python
from zarvikpy._exception import ZarvikError
from zarvikpy._util import CEnv, CModel
from zarvikpy._zvk import ZVK

INF = math.inf
CHAR, INT, DOUBLE, STRING = 0, 1, 2, 3

_lib = library()


@pytest.fixture
def calls():
    """calls("ZVKname") -> how often the library function ran since the fixture was made."""
    _lib.ZVK_test_resetcounts()
    return callcount


def library_calls(counter):
    """Every counted library function that ran (name -> count)."""
    names = ["ZVKgetattrinfo", "ZVKgetnumattributes", "ZVKgetattrname", "ZVKprefetchattr"]
    for t in ("int", "dbl", "str"):
        names += [f"ZVKget{t}attr", f"ZVKset{t}attr"]
    for t in ("char", "int", "dbl", "str"):
        for op in ("get", "set"):
            names += [f"ZVK{op}{t}attrelement", f"ZVK{op}{t}attrlist"]
    return {n: counter(n) for n in names if counter(n)}


class Handle:
    """What the bridge reads of a matrix handle."""

    def __init__(self, cmodel, typeenum=1, typename="MVar"):
        self._cmodel = cmodel
        self._typeenum = typeenum
        self._typename = typename


class Element:
    """An element stand-in whose model index the test chooses."""

    def __init__(self, cmodel, cindex, typeenum=1, typename="Var"):
        self._cmodel = cmodel
        self._cindex = cindex
        self._typeenum = typeenum
        self._typename = typename

    def __cindex__(self):
        return self._cindex


def make_constraint(model, var, rhs, name):
    return model.addConstr(SimpleNamespace(_lhs=var, _sense=ZVK.LESS_EQUAL, _rhs=rhs), name=name)


@pytest.fixture
def m():
    """A model of four variables (lb i, ub 10+i) and three constraints, updated."""
    model = model_module.Model("demo")
    x = [model.addVar(lb=float(i), ub=10.0 + i, name=f"x{i}") for i in range(4)]
    c = [make_constraint(model, x[i], float(i), f"c{i}") for i in range(3)]
    model.update()
    return SimpleNamespace(model=model, x=x, c=c, vars=Handle(model._cmodel),
                           constrs=Handle(model._cmodel, 2, "MConstr"))


@pytest.fixture
def fake_zvk(monkeypatch):
    """Rebinds ZVK in the bridge to a class with small INFINITY and UNDEFINED."""

    class FakeZVK:
        INFINITY = 10.0
        UNDEFINED = 20.0
        Error = ZVK.Error

    monkeypatch.setattr(ab, "ZVK", FakeZVK)
    return FakeZVK


def x_values(m):
    return ab._gettypedattrlist(m.vars, "X", DOUBLE, [v.__cindex__() for v in m.x])


# ---------------------------------------------------------------------------------------------
# Module frame


def test_namespace_in_load_order():
    names = [k for k in vars(ab) if not k.startswith("__")]
    assert names == ["ZarvikError", "ZVK", "_bytestostring", "_isscalar", "_stringtobytes",
                     "_geterrormsg", "_getattrinfo", "_getattr", "_gettypedattrlist", "_setattr",
                     "_settypedattrlist", "_prefetchattr", "_attrlist", "ASYNC_INT_ATTRS",
                     "ASYNC_DBL_ATTRS", "_get_async_attr"]
    assert list(vars(ab))[-1] == "__test__" and ab.__test__ == {}
    import zarvikpy._exception
    import zarvikpy._util
    import zarvikpy._zvk
    assert ab.ZarvikError is zarvikpy._exception.ZarvikError
    assert ab.ZVK is zarvikpy._zvk.ZVK
    for n in ("_bytestostring", "_isscalar", "_stringtobytes"):
        assert getattr(ab, n) is getattr(zarvikpy._util, n)


def test_async_sets_and_no_help_texts():
    assert ab.ASYNC_INT_ATTRS == frozenset({"status", "baritercount"})
    assert ab.ASYNC_DBL_ATTRS == frozenset({"objval", "objbound", "objboundc", "itercount",
                                            "nodecount", "opennodecount"})
    assert type(ab.ASYNC_INT_ATTRS) is frozenset and type(ab.ASYNC_DBL_ATTRS) is frozenset
    assert ab.__doc__ is None
    for n in ("_geterrormsg", "_getattrinfo", "_getattr", "_gettypedattrlist", "_setattr",
              "_settypedattrlist", "_prefetchattr", "_attrlist", "_get_async_attr"):
        assert getattr(ab, n).__doc__ is None


@pytest.mark.parametrize("fn, args, message", [
    ("_geterrormsg", (), "_geterrormsg() takes exactly 1 positional argument (0 given)"),
    ("_getattrinfo", (1,), "_getattrinfo() takes exactly 2 positional arguments (1 given)"),
    ("_getattr", (1, 2, 3), "_getattr() takes exactly 2 positional arguments (3 given)"),
    ("_setattr", (1, 2), "_setattr() takes exactly 3 positional arguments (2 given)"),
    ("_gettypedattrlist", (1, 2, 3),
     "_gettypedattrlist() takes exactly 4 positional arguments (3 given)"),
    ("_settypedattrlist", (1, 2, 3, 4, 5, 6),
     "_settypedattrlist() takes exactly 5 positional arguments (6 given)"),
    ("_prefetchattr", (1,), "_prefetchattr() takes exactly 2 positional arguments (1 given)"),
    ("_attrlist", (1,), "_attrlist() takes exactly 2 positional arguments (1 given)"),
    ("_get_async_attr", (), "_get_async_attr() takes exactly 2 positional arguments (0 given)"),
])
def test_argument_count(fn, args, message, calls):
    with pytest.raises(TypeError) as info:
        getattr(ab, fn)(*args)
    assert str(info.value) == message
    assert library_calls(calls) == {}


def test_arguments_by_keyword(m):
    assert ab._getattrinfo(attrname="LB", obj=m.x[0]) == (2, 1, 1)
    assert ab._gettypedattrlist(inputlist=[0], attrtype=DOUBLE, attrname="LB", obj=m.vars) == [0.0]
    ab._settypedattrlist(obj=m.vars, attrname="LB", attrtype=DOUBLE, indlist=[0], newval=[0.5])
    assert ab._getattr(obj=m.x[0], attrname="LB") == 0.5
    assert ab._attrlist(cmodel=m.model._cmodel, type=5)[0] == "GenConstrName"
    unexpected = r"^_getattr\(\) got an unexpected keyword argument 'name'$"
    with pytest.raises(TypeError, match=unexpected):
        ab._getattr(m.x[0], name="LB")
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'obj'"):
        ab._getattr(m.x[0], "LB", obj=1)


# Loads submodules without the package's __init__, which may load the bridge itself.
BARE_PACKAGE = """
import importlib.util, sys, types
_pkg = types.ModuleType("zarvikpy")
_pkg.__path__ = list(importlib.util.find_spec("zarvikpy").submodule_search_locations)
sys.modules["zarvikpy"] = _pkg
"""


def run_bare(code):
    return run_python(BARE_PACKAGE + textwrap.dedent(code))


def test_holder_of_any_class_reaches_ptr_as_it_is():
    # A utility module of other making: its table of C functions under a name of its own, and a
    # `_ptr` that takes a holder class of its own. The bridge and the matrix module load with it
    # (the exception module's table moved too) and hand that very holder to `_ptr`.
    proc = run_bare("""
        import ctypes
        import numpy as np
        import zarvikpy._util as real, zarvikpy._exception as exc
        import zarvikpy._core, zarvikpy._zvk, zarvikpy._model, zarvikpy._modelops

        class Holder:
            def __init__(self, cmodel):
                self.cmodel = cmodel

        seen = []

        @ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.py_object)
        def ptr(holder):
            seen.append(holder)
            return holder.cmodel.address

        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        util = types.ModuleType("zarvikpy._util")
        vars(util).update({k: v for k, v in vars(real).items() if k not in ("__name__", "__capi__")})
        util.c_functions = {"_ptr": new(ctypes.cast(ptr, ctypes.c_void_p), b"void *(PyObject *)",
                                        None)}
        sys.modules["zarvikpy._util"] = util
        exc.c_functions = vars(exc).pop("__capi__")
        import zarvikpy._attrbridge as ab, zarvikpy._gridexpr as g

        m = zarvikpy._model.Model("m")
        xs = m.addMVar(3).tolist()
        m.addConstr(xs[0] + xs[1] <= 1)
        m.update()
        h = Holder(m._cmodel)

        class Elem:
            _typename, _typeenum = "Var", 1
            def __init__(self, i):
                self._cmodel, self._colno = h, i
            def __cindex__(self):
                return self._colno

        class Row(Elem):
            _typename, _typeenum = "Constr", 2
            _rowno = property(lambda self: self._colno)

        ab._setattr(Elem(1), "UB", 5.0)
        print(ab._getattr(Elem(1), "UB"), ab._getattrinfo(Elem(0), "LB"))
        v = g.MVar(np.array([Elem(i) for i in range(3)], dtype=object))
        v.setAttr("LB", np.array([1.0, 2.0, 3.0]))
        print(v.getAttr("LB").tolist(), v.UB.tolist())
        print(g.MConstr(np.array([Row(0)], dtype=object))._numrows(), ab._geterrormsg(Elem(0)) == "")
        print(len(seen), all(s is h for s in seen))
    """)
    lines = proc.stdout.splitlines()
    assert lines[:3] == ["5.0 (2, 1, 1)", "[1.0, 2.0, 3.0] [inf, 5.0, inf]", "1 True"]
    count, same = lines[3].split()
    assert int(count) >= 10 and same == "True"


def test_builtins_taken_at_load():
    # Replaced before the load: used; replaced after it: not seen.
    run_bare("""
        import zarvikpy._exception, zarvikpy._util, zarvikpy._zvk
        import builtins
        real_chr, real_error = builtins.chr, builtins.AttributeError
        class Marked(AttributeError):
            pass
        builtins.chr = lambda c: "<" + real_chr(c) + ">"
        builtins.AttributeError = Marked
        import zarvikpy._attrbridge as ab
        builtins.chr, builtins.AttributeError = real_chr, real_error
        from zarvikpy._util import CModel
        class H:
            _typename, _typeenum = "MVar", 1
        h = H()
        h._cmodel = CModel()
        assert ab._gettypedattrlist(h, "VType", 0, []) == []
        try:
            ab._getattrinfo(h, "Nope")
        except Marked as e:
            assert e.args == ("'zarvikpy.MVar' object has no attribute 'Nope'",)
        else:
            raise AssertionError("no error")
        builtins.chr = lambda c: "changed"
        import ctypes, os
        lib = ctypes.CDLL(os.path.join(os.path.dirname(ab.__file__), "libzarvik120.so"))
        lib.ZVKaddvar.argtypes = [ctypes.c_void_p, ctypes.c_double, ctypes.c_double,
                                  ctypes.c_double, ctypes.c_char, ctypes.c_char_p]
        lib.ZVKaddvar(h._cmodel.address, 0.0, 1.0, 0.0, b"B", b"v")
        lib.ZVKupdatemodel.argtypes = [ctypes.c_void_p]
        lib.ZVKupdatemodel(h._cmodel.address)
        assert ab._gettypedattrlist(h, "VType", 0, [0]) == ["<B>"]
    """)


def test_missing_builtin_fails_the_load():
    proc = run_bare("""
        import zarvikpy._exception, zarvikpy._util, zarvikpy._zvk
        import builtins
        del builtins.range
        try:
            import zarvikpy._attrbridge
        except NameError as e:
            print("NameError", e)
    """)
    assert proc.stdout.strip() == "NameError name 'range' is not defined"


@pytest.mark.parametrize("change, error", [
    ("del table['_get_env_errormsg_string']; del table['_get_model_errormsg_string']",
     "ImportError: zarvikpy._exception does not export expected C function "
     "_get_env_errormsg_string"),
    ("del table['_get_model_errormsg_string']",
     "ImportError: zarvikpy._exception does not export expected C function "
     "_get_model_errormsg_string"),
    ("table['_get_model_errormsg_string'] = capsule('PyObject *(PyObject *)')",
     "TypeError: C function zarvikpy._exception._get_model_errormsg_string has wrong signature"),
    ("del util_table['_ptr']",
     "ImportError: zarvikpy._util does not export expected C function _ptr"),
    ("util_table['_ptr'] = capsule('void *(void *)')",
     "TypeError: C function zarvikpy._util._ptr has wrong signature"),
    ("del zarvikpy._util._isscalar",
     "ImportError: cannot import name _isscalar"),
    ("del zarvikpy._exception.__capi__",
     "ImportError: zarvikpy._exception does not export expected C function "
     "_get_env_errormsg_string"),
    ("del zarvikpy._util.__capi__",
     "ImportError: zarvikpy._util does not export expected C function _ptr"),
])
def test_load_binds_c_functions_and_names(change, error):
    proc = run_bare(f"""
        import ctypes
        import zarvikpy._exception, zarvikpy._util
        table = zarvikpy._exception.__capi__
        util_table = zarvikpy._util.__capi__
        saved, saved_util = dict(table), dict(util_table)
        saved_isscalar = zarvikpy._util._isscalar
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        names = []
        def capsule(sig):
            names.append(sig.encode())
            return new(1, names[-1], None)
        {change}
        try:
            import zarvikpy._attrbridge
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
        # the failed load left nothing behind: with the tables restored it loads
        table.update(saved)
        util_table.update(saved_util)
        zarvikpy._exception.__capi__, zarvikpy._util.__capi__ = table, util_table
        zarvikpy._util._isscalar = saved_isscalar
        import sys
        assert "zarvikpy._attrbridge" not in sys.modules
        import zarvikpy._attrbridge as ab
        assert ab._isscalar is saved_isscalar
        print("loaded")
    """)
    lines = proc.stdout.strip().splitlines()
    assert lines[0].startswith(error) and lines[1] == "loaded"


# ---------------------------------------------------------------------------------------------
# _geterrormsg


class Raising:
    @property
    def _cmodel(self):
        raise RuntimeError("lookup failed")


def test_geterrormsg_sources(m):
    assert ab._geterrormsg(object()) == ""
    assert ab._geterrormsg(Raising()) == ""
    with pytest.raises(AttributeError):
        ab._getattrinfo(m.model, "Nope")
    assert ab._geterrormsg(m.model) == "Unknown attribute 'Nope'"
    assert ab._geterrormsg(m.x[1]) == "Unknown attribute 'Nope'"
    # a model holder wins over an environment holder
    both = SimpleNamespace(_cmodel=m.model._cmodel, _cenv="not an environment")
    assert ab._geterrormsg(both) == "Unknown attribute 'Nope'"
    assert ab._geterrormsg(SimpleNamespace(_cenv=CEnv())) == ""


def test_geterrormsg_failed_lookup_falls_through_to_cenv():
    # the failing _cmodel lookup is absence; the _cenv holder then reaches _ptr, which refuses
    obj = Raising()
    obj._cenv = "not an environment"
    with pytest.raises(TypeError, match="expected a CModel, a CEnv or None, not str"):
        ab._geterrormsg(obj)


def test_geterrormsg_propagates_ptr_errors():
    with pytest.raises(TypeError, match="expected a CModel, a CEnv or None, not int"):
        ab._geterrormsg(SimpleNamespace(_cmodel=5))
    cm = CModel()
    cm.dispose()
    with pytest.raises(ValueError, match="Model has been disposed"):
        ab._geterrormsg(SimpleNamespace(_cmodel=cm))


# ---------------------------------------------------------------------------------------------
# _getattrinfo


@pytest.mark.parametrize("name, info", [
    ("LB", (2, 1, 1)),
    ("lb", (2, 1, 1)),
    ("X", (2, 1, 0)),
    ("VType", (0, 1, 1)),
    ("Sense", (0, 2, 1)),
    ("VarName", (3, 1, 1)),
    ("NumVars", (1, 0, 0)),
    ("ModelName", (3, 0, 1)),
    ("QCRHS", (2, 4, 1)),
    ("GenConstrType", (1, 5, 0)),
])
def test_getattrinfo_returns_library_triple(m, name, info, calls):
    got = ab._getattrinfo(m.model, name)
    assert got == info and type(got) is tuple and all(type(v) is int for v in got)
    assert ab._getattrinfo(m.c[0], name) == info  # same for any holder of the model
    assert library_calls(calls) == {"ZVKgetattrinfo": 2}


@pytest.mark.parametrize("obj_name, typename", [("model", "Model"), ("x0", "Var"),
                                                ("c0", "Constr"), ("weird", "Weird")])
def test_getattrinfo_unknown_name(m, obj_name, typename):
    obj = {"model": m.model, "x0": m.x[0], "c0": m.c[0],
           "weird": Handle(m.model._cmodel, 1, "Weird")}[obj_name]
    with pytest.raises(AttributeError) as info:
        ab._getattrinfo(obj, "NoSuchAttr")
    assert info.value.args == (f"'zarvikpy.{typename}' object has no attribute 'NoSuchAttr'",)


def test_getattrinfo_optimization_in_progress(m):
    m.model._set_optimizing(True)
    for name in ("LB", "NoSuchAttr"):
        with pytest.raises(AttributeError) as info:
            ab._getattrinfo(m.x[0], name)
        assert info.value.args == (f"Attribute '{name}' cannot be queried while optimization "
                                   "is in progress",)


def test_getattrinfo_reads_the_code_at_call_time(m, monkeypatch):
    class Codes:
        OPTIMIZATION_IN_PROGRESS = 0  # success now counts as "busy"

    monkeypatch.setattr(ab, "ZVK", SimpleNamespace(Error=Codes))
    with pytest.raises(AttributeError, match="^Attribute 'LB' cannot be queried while"):
        ab._getattrinfo(m.x[0], "LB")
    Codes.OPTIMIZATION_IN_PROGRESS = 7004  # the unknown-attribute code
    with pytest.raises(AttributeError, match="^Attribute 'Nope' cannot be queried while"):
        ab._getattrinfo(m.x[0], "Nope")
    Codes.OPTIMIZATION_IN_PROGRESS = 7008
    assert ab._getattrinfo(m.x[0], "LB") == (2, 1, 1)


def test_getattrinfo_failure_order(m, monkeypatch, calls):
    # _stringtobytes first, then _cmodel and _ptr, then the bytes test
    with pytest.raises(TypeError, match="expected str, not int"):
        ab._getattrinfo(object(), 5)
    with pytest.raises(AttributeError, match="_cmodel"):
        ab._getattrinfo(object(), "LB")
    with pytest.raises(TypeError, match="expected a CModel"):
        ab._getattrinfo(SimpleNamespace(_cmodel=[]), "LB")
    monkeypatch.setattr(ab, "_stringtobytes", lambda s: s)
    with pytest.raises(AttributeError, match="_cmodel"):
        ab._getattrinfo(object(), "LB")
    with pytest.raises(TypeError, match="^expected bytes, str found$"):
        ab._getattrinfo(m.x[0], "LB")
    assert library_calls(calls) == {}
    monkeypatch.setattr(ab, "_stringtobytes", lambda s: bytearray(s.encode()))
    assert ab._getattrinfo(m.x[0], "LB") == (2, 1, 1)


def test_getattrinfo_refuses_embedded_nul(m, monkeypatch, calls):
    # The library would read only "LB" and answer for it.
    monkeypatch.setattr(ab, "_stringtobytes", lambda s: s.encode())
    with pytest.raises(ValueError, match="embedded null byte"):
        ab._getattrinfo(m.x[0], "LB\0junk")
    monkeypatch.setattr(ab, "_stringtobytes", lambda s: bytearray(s.encode()))
    with pytest.raises(ValueError, match="embedded null byte"):
        ab._getattrinfo(m.x[0], "LB\0junk")
    assert library_calls(calls) == {}


def test_no_attribute_message_needs_str_parts(m):
    with pytest.raises(TypeError, match=r'can only concatenate str \(not "int"\) to str'):
        ab._getattrinfo(Handle(m.model._cmodel, 1, 42), "Nope")


# ---------------------------------------------------------------------------------------------
# _getattr


def test_getattr_model_values(m, calls):
    assert ab._getattr(m.model, "NumVars") == 4
    assert ab._getattr(m.model, "NumConstrs") == 3
    assert ab._getattr(m.model, "ObjCon") == 0.0
    assert ab._getattr(m.model, "ModelName") == "demo"
    assert ab._getattr(m.model, "ModelTag") == ""  # never set
    assert library_calls(calls) == {"ZVKgetattrinfo": 5, "ZVKgetintattr": 2,
                                    "ZVKgetdblattr": 1, "ZVKgetstrattr": 2}


def test_getattr_element_values(m, calls):
    x, c = m.x[2], m.c[1]
    assert ab._getattr(x, "LB") == 2.0
    assert ab._getattr(x, "ub") == 12.0
    vtype = ab._getattr(x, "VType")
    assert vtype == "C" and type(vtype) is str
    assert ab._getattr(x, "VarName") == "x2"
    assert ab._getattr(x, "VTag") == ""
    assert ab._getattr(x, "VBasis") == 0
    assert ab._getattr(c, "RHS") == 1.0
    assert ab._getattr(c, "Sense") == "<"
    assert ab._getattr(c, "ConstrName") == "c1"
    assert library_calls(calls) == {"ZVKgetattrinfo": 9, "ZVKgetdblattrelement": 3,
                                    "ZVKgetcharattrelement": 2, "ZVKgetstrattrelement": 3,
                                    "ZVKgetintattrelement": 1}


def test_getattr_read_mapping(m):
    m.model._load_solution([1e101, 1e100, 5e300, -1e100], objval=1e101)
    values = [ab._getattr(v, "X") for v in m.x]
    assert values == [1e101, INF, INF, -INF]
    assert ab._getattr(m.model, "ObjVal") == 1e101
    m.model._load_solution([-5e300, math.nan, 1.5, 9.9e99], objval=2e100)
    values = [ab._getattr(v, "X") for v in m.x]
    assert values[0] == -INF and math.isnan(values[1]) and values[2:] == [1.5, 9.9e99]
    assert ab._getattr(m.model, "ObjVal") == INF


def test_getattr_mapping_reads_zvk_at_call_time(m, fake_zvk):
    m.model._load_solution([20.0, 10.0, -10.0, 9.5], objval=-11.0)
    assert [ab._getattr(v, "X") for v in m.x] == [20.0, INF, -INF, 9.5]
    assert ab._getattr(m.model, "ObjVal") == -INF
    fake_zvk.UNDEFINED = 10.0  # equal to INFINITY: the undefined test comes first
    assert ab._getattr(m.x[1], "X") == 10.0


def test_getattr_element_checks_come_before_the_kind_check(m):
    pending = m.model.addVar(name="late")
    assert pending.__cindex__() == -1
    with pytest.raises(ZarvikError) as info:
        ab._getattr(pending, "LB")
    assert info.value.args == (0, "Var has not yet been added to the model")
    with pytest.raises(ZarvikError) as info:
        ab._getattr(pending, "RHS")  # a constraint attribute: still the element check first
    assert info.value.args == (0, "Var has not yet been added to the model")
    # an unknown name is reported by _getattrinfo before the element checks
    with pytest.raises(AttributeError, match="'zarvikpy.Var' object has no attribute 'Nope'"):
        ab._getattr(pending, "Nope")
    m.model.remove(m.c[0])
    m.model.update()
    assert m.c[0].__cindex__() < -1
    with pytest.raises(ZarvikError) as info:
        ab._getattr(m.c[0], "LB")
    assert info.value.args == (0, "Constr was removed from the model")


def test_getattr_kind_check(m, calls):
    with pytest.raises(AttributeError) as info:
        ab._getattr(m.c[0], "LB")
    assert info.value.args == ("'zarvikpy.Constr' object has no attribute 'LB'",)
    with pytest.raises(AttributeError) as info:
        ab._getattr(m.x[0], "RHS")
    assert info.value.args == ("'zarvikpy.Var' object has no attribute 'RHS'",)
    assert library_calls(calls) == {"ZVKgetattrinfo": 2}
    # a model makes no kind check: the library refuses, and its message is raised
    with pytest.raises(AttributeError) as info:
        ab._getattr(m.model, "LB")
    assert info.value.args == ("Attribute 'LB' is an element attribute, not a model attribute",)
    assert calls("ZVKgetdblattr") == 1


def test_getattr_char_attribute_of_a_model_has_no_accessor(m, calls):
    with pytest.raises(AttributeError) as info:
        ab._getattr(m.model, "VType")
    assert info.value.args == ("'zarvikpy.Model' object has no attribute 'VType'",)
    assert library_calls(calls) == {"ZVKgetattrinfo": 1}


def test_getattr_library_error_carries_the_message(m):
    with pytest.raises(AttributeError) as info:
        ab._getattr(m.x[0], "X")  # no solution yet
    assert info.value.args == ("Unable to retrieve attribute 'X'",)


def test_getattr_imports_model_at_every_call(m, monkeypatch):
    assert ab._getattr(m.model, "NumVars") == 4
    monkeypatch.setattr(model_module, "Model", type("Other", (), {}))
    # no longer a model: treated as an element, which a Model cannot serve
    with pytest.raises(AttributeError, match="__cindex__"):
        ab._getattr(m.model, "NumVars")


@pytest.mark.parametrize("info, error, message", [
    (lambda: (2, 1), ValueError, r"^not enough values to unpack \(expected 3, got 2\)$"),
    (lambda: [2, 1, 1, 0], ValueError, r"^too many values to unpack \(expected 3, got 4\)$"),
    (lambda: iter([2, 1, 1, 0]), ValueError, r"^too many values to unpack \(expected 3\)$"),
    (lambda: iter([2]), ValueError, r"^not enough values to unpack \(expected 3, got 1\)$"),
    (lambda: 5, TypeError, "^cannot unpack non-iterable int object$"),
])
def test_getattr_unpacks_the_information(m, monkeypatch, info, error, message):
    monkeypatch.setattr(ab, "_getattrinfo", lambda obj, name: info())
    for fn, args in ((ab._getattr, ()), (ab._setattr, (1.0,)), (ab._prefetchattr, ())):
        with pytest.raises(error, match=message):
            fn(m.x[0], "LB", *args)


def test_information_comes_from_the_namespace(m, monkeypatch):
    seen = []

    def info(obj, name):
        seen.append(name)
        return [2, 1, 1]  # any sequence of three

    monkeypatch.setattr(ab, "_getattrinfo", info)
    assert ab._getattr(m.x[3], "LB") == 3.0
    ab._setattr(m.x[3], "LB", 0.5)
    assert seen == ["LB", "LB"]


def test_getattr_index_conversion(m, calls):
    far = Element(m.model._cmodel, 2**31)
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        ab._getattr(far, "LB")
    class NoInt:  # passes the element checks, has no integer conversion
        __eq__ = __lt__ = lambda self, other: False

    with pytest.raises(TypeError, match="^an integer is required$"):
        ab._getattr(Element(m.model._cmodel, NoInt()), "LB")
    assert ab._getattr(Element(m.model._cmodel, 2.9), "LB") == 2.0  # through __int__
    assert ab._getattr(Element(m.model._cmodel, np.int32(1)), "LB") == 1.0
    assert calls("ZVKgetdblattrelement") == 2


def test_getattr_with_disposed_model():
    model = model_module.Model()
    model._cmodel.dispose()
    with pytest.raises(ValueError, match="Model has been disposed"):
        ab._getattr(model, "NumVars")


def test_string_reads_use_bytestostring_by_name(m, monkeypatch):
    monkeypatch.setattr(ab, "_bytestostring", lambda b: b.decode().upper())
    assert ab._getattr(m.x[0], "VarName") == "X0"
    assert ab._gettypedattrlist(m.vars, "VarName", STRING, [1, 2]) == ["X1", "X2"]
    assert ab._attrlist(m.model._cmodel, 4)[:2] == ["QCRHS", "QCSENSE"]


# ---------------------------------------------------------------------------------------------
# _setattr


def test_setattr_model_values(m, calls):
    ab._setattr(m.model, "ModelName", "other")
    ab._setattr(m.model, "ObjCon", 2.5)
    ab._setattr(m.model, "ModelSense", -1)
    assert (ab._getattr(m.model, "ModelName"), ab._getattr(m.model, "ObjCon"),
            ab._getattr(m.model, "ModelSense")) == ("other", 2.5, -1)
    assert calls("ZVKsetstrattr") == calls("ZVKsetdblattr") == calls("ZVKsetintattr") == 1


def test_setattr_element_values(m, calls):
    x, c = m.x[1], m.c[2]
    ab._setattr(x, "LB", -4.5)
    ab._setattr(x, "VType", "B")
    ab._setattr(x, "VarName", "renamed")
    ab._setattr(x, "BranchPriority", True)
    ab._setattr(c, "RHS", 7)
    ab._setattr(c, "Sense", ">=")  # the first character only
    assert [ab._getattr(x, n) for n in ("LB", "VType", "VarName", "BranchPriority")] == \
        [-4.5, "B", "renamed", 1]
    assert ab._getattr(c, "RHS") == 7.0 and ab._getattr(c, "Sense") == ">"
    assert calls("ZVKsetdblattrelement") == 2 and calls("ZVKsetcharattrelement") == 2


def test_setattr_char_takes_the_low_byte(m):
    ab._setattr(m.c[0], "Sense", "\u013d")  # U+013D: low byte 0x3D, '='
    assert ab._getattr(m.c[0], "Sense") == "="


def test_setattr_write_mapping(m, fake_zvk):
    ab._setattr(m.x[0], "UB", INF)
    ab._setattr(m.x[1], "LB", -INF)
    ab._setattr(m.x[2], "UB", 1e30)
    ab._setattr(m.model, "ObjCon", INF)
    ab._setattr(m.x[3], "UB", np.float64(-INF))
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(ab, "ZVK", ZVK)
        assert [ab._getattr(m.x[0], "UB"), ab._getattr(m.x[1], "LB"),
                ab._getattr(m.x[2], "UB"), ab._getattr(m.model, "ObjCon"),
                ab._getattr(m.x[3], "UB")] == [10.0, -10.0, 1e30, 10.0, -10.0]


def test_setattr_nan_reaches_the_library(m):
    with pytest.raises(AttributeError) as info:
        ab._setattr(m.x[0], "LB", math.nan)
    assert info.value.args == ("Invalid value NaN for attribute 'LB'",)


@pytest.mark.parametrize("target, name, value, message", [
    ("x", "VBasis", 3.0, "Attribute 'VBasis' takes integer value"),
    ("x", "VBasis", np.int64(3), "Attribute 'VBasis' takes integer value"),
    ("x", "VBasis", "3", "Attribute 'VBasis' takes integer value"),
    ("x", "LB", "1.5", "Attribute 'LB' takes double value"),
    ("x", "LB", None, "Attribute 'LB' takes double value"),
    ("x", "LB", [1.0], "Attribute 'LB' takes double value"),
    ("x", "VarName", b"name", "Attribute 'VarName' takes string value"),
    ("x", "VType", 66, "Attribute 'VType' takes character value"),
    ("x", "VType", b"B", "Attribute 'VType' takes character value"),
    ("x", "X", 1.0, "Attribute 'X' cannot be set"),
    ("x", "X", "wrong type too", "Attribute 'X' cannot be set"),
    ("c", "Slack", None, "Attribute 'Slack' cannot be set"),
    ("model", "ModelSense", 1.0, "Attribute 'ModelSense' takes integer value"),
    ("model", "ObjCon", "0", "Attribute 'ObjCon' takes double value"),
    ("model", "ModelName", 5, "Attribute 'ModelName' takes string value"),
])
def test_setattr_value_type_errors(m, calls, target, name, value, message):
    obj = {"x": m.x[0], "c": m.c[0], "model": m.model}[target]
    with pytest.raises(AttributeError) as info:
        ab._setattr(obj, name, value)
    assert info.value.args == (message,)
    assert library_calls(calls) == {"ZVKgetattrinfo": 1}


@pytest.mark.parametrize("target, name, value, error, message", [
    ("x", "VBasis", 2**31, OverflowError, "^value too large to convert to int$"),
    ("model", "ModelSense", -2**31 - 1, OverflowError, "^value too large to convert to int$"),
    ("x", "VType", "", IndexError, "^string index out of range$"),
    ("x", "VarName", "a\0b", ValueError, "embedded null"),
    ("model", "ModelName", "a\0b", ValueError, "embedded null"),
])
def test_setattr_conversion_errors_call_no_library(m, calls, target, name, value, error, message):
    obj = {"x": m.x[0], "model": m.model}[target]
    with pytest.raises(error, match=message):
        ab._setattr(obj, name, value)
    assert library_calls(calls) == {"ZVKgetattrinfo": 1}


def test_setattr_refuses_embedded_nul_in_values(m, monkeypatch, calls):
    monkeypatch.setattr(ab, "_stringtobytes", lambda s: s.encode())
    for obj, name in ((m.x[0], "VarName"), (m.model, "ModelName")):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            ab._setattr(obj, name, "cut\0here")
    assert ab._getattr(m.x[0], "VarName") == "x0"
    assert ab._getattr(m.model, "ModelName") == "demo"
    assert calls("ZVKsetstrattrelement") == calls("ZVKsetstrattr") == 0


def test_setattr_element_checks(m):
    pending = m.model.addVar()
    with pytest.raises(ZarvikError) as info:
        ab._setattr(pending, "X", "anything")  # before the settable test
    assert info.value.args == (0, "Var has not yet been added to the model")
    with pytest.raises(AttributeError, match="'zarvikpy.Var' object has no attribute 'RHS'"):
        ab._setattr(m.x[0], "RHS", 1.0)


def test_setattr_scalar_test_comes_from_the_namespace(m, monkeypatch):
    monkeypatch.setattr(ab, "_isscalar", lambda v: True)
    # admitted now, but the float conversion never parses a str
    with pytest.raises(TypeError, match="must be real number, not str"):
        ab._setattr(m.x[0], "LB", "1.5")
    monkeypatch.setattr(ab, "_isscalar", lambda v: False)
    with pytest.raises(AttributeError, match="^Attribute 'LB' takes double value$"):
        ab._setattr(m.x[0], "LB", 1.5)


@pytest.mark.parametrize("fn, target, name, args, error, message", [
    ("_getattr", "x", "Nope", (), AttributeError, "'zarvikpy.Var' object has no attribute 'Nope'"),
    ("_setattr", "model", "Nope", (1,), AttributeError,
     "'zarvikpy.Model' object has no attribute 'Nope'"),
    ("_setattr", "pending", "Nope", (1.0,), AttributeError,
     "'zarvikpy.Var' object has no attribute 'Nope'"),
    ("_getattr", "pending", "VarName", (), ZarvikError, "Var has not yet been added to the model"),
    ("_setattr", "pending", "LB", (1.0,), ZarvikError, "Var has not yet been added to the model"),
    ("_setattr", "removed", "RHS", (1.0,), ZarvikError, "Constr was removed from the model"),
    ("_setattr", "removed", "LB", ("x",), ZarvikError, "Constr was removed from the model"),
    ("_getattr", "removed", "Sense", (), ZarvikError, "Constr was removed from the model"),
    ("_setattr", "c", "LB", (1.0,), AttributeError,
     "'zarvikpy.Constr' object has no attribute 'LB'"),
    ("_prefetchattr", "constrs", "LB", (), AttributeError,
     "'zarvikpy.MConstr' object has no attribute 'LB'"),
    ("_prefetchattr", "x", "Nope", (), AttributeError,
     "'zarvikpy.Var' object has no attribute 'Nope'"),
])
def test_single_access_bad_targets_change_nothing(m, calls, fn, target, name, args, error,
                                                  message):
    pending = m.model.addVar(name="late")
    m.model.remove(m.c[0])
    m.model.update()
    pending_again = m.model.addVar()
    obj = {"x": m.x[0], "model": m.model, "pending": pending_again, "removed": m.c[0],
           "c": m.c[1], "constrs": m.constrs}[target]
    before = snapshot(m), ab._gettypedattrlist(m.constrs, "RHS", DOUBLE, [0, 1])
    _lib.ZVK_test_resetcounts()
    with pytest.raises(error) as info:
        getattr(ab, fn)(obj, name, *args)
    expected = (0, message) if error is ZarvikError else (message,)
    assert info.value.args == expected
    assert set(library_calls(calls)) <= {"ZVKgetattrinfo"}
    assert (snapshot(m), ab._gettypedattrlist(m.constrs, "RHS", DOUBLE, [0, 1])) == before
    assert pending.__cindex__() == 4


def test_setattr_model_leaves_settability_to_the_library(m, calls):
    with pytest.raises(AttributeError) as info:
        ab._setattr(m.model, "NumVars", 3)
    assert info.value.args == ("Attribute 'NumVars' cannot be set",)
    assert calls("ZVKsetintattr") == 1
    with pytest.raises(AttributeError) as info:
        ab._setattr(m.model, "ModelSense", 3)
    assert info.value.args == ("Invalid value 3 for attribute 'ModelSense'",)


def test_setattr_char_attribute_of_a_model_writes_nothing(m, calls):
    assert ab._setattr(m.model, "VType", "B") is None
    assert library_calls(calls) == {"ZVKgetattrinfo": 1}


def test_library_message_comes_from_geterrormsg_by_name(m, monkeypatch):
    monkeypatch.setattr(ab, "_geterrormsg", lambda obj: ("custom", obj))
    for call in (lambda: ab._setattr(m.x[0], "LB", math.nan),
                 lambda: ab._getattr(m.x[0], "X"),
                 lambda: ab._settypedattrlist(m.vars, "LB", DOUBLE, [9], [1.0])):
        with pytest.raises(AttributeError) as info:
            call()
        assert info.value.args[0][0] == "custom"


# ---------------------------------------------------------------------------------------------
# _gettypedattrlist


def test_list_reads_each_type_in_one_call(m, calls):
    assert ab._gettypedattrlist(m.vars, "LB", DOUBLE, [3, 0, 3]) == [3.0, 0.0, 3.0]
    assert ab._gettypedattrlist(m.vars, "VType", CHAR, [0, 1]) == ["C", "C"]
    assert ab._gettypedattrlist(m.vars, "VBasis", INT, [2]) == [0]
    assert ab._gettypedattrlist(m.vars, "VarName", STRING, [1, 0]) == ["x1", "x0"]
    assert ab._gettypedattrlist(m.vars, "VTag", STRING, [1]) == [""]
    assert ab._gettypedattrlist(m.constrs, "Sense", CHAR, (2, 1)) == ["<", "<"]
    assert library_calls(calls) == {"ZVKgetdblattrlist": 1, "ZVKgetcharattrlist": 2,
                                    "ZVKgetintattrlist": 1, "ZVKgetstrattrlist": 2}


@pytest.mark.parametrize("indices", [
    np.array([3, 0, 3], dtype=np.int32),                    # read in place
    np.array([3, 9, 0, 9, 3], dtype=np.int32)[::2],         # strided
    np.array([3, 0, 3], dtype=np.int32).astype(">i4"),      # foreign byte order
    np.array([3, 0, 3], dtype=np.int64),
    np.array([3, 0, 3], dtype=np.int32).reshape(3, 1)[:, 0],
])
def test_index_arrays_read_as_lists(m, indices):
    assert ab._gettypedattrlist(m.vars, "VarName", STRING, indices) == ["x3", "x0", "x3"]
    ab._settypedattrlist(m.vars, "LB", DOUBLE, indices, [1.5, 2.5, 3.5])
    assert ab._gettypedattrlist(m.vars, "LB", DOUBLE, [0, 3]) == [2.5, 3.5]


class _Shifted(np.ndarray):
    """An array whose items, read by position, are one more than its stored values."""

    def __getitem__(self, k):
        return np.ndarray.__getitem__(self, k) + 1


def test_array_subclasses_are_read_by_position(m):
    indices = np.array([2, -1], dtype=np.int32).view(_Shifted)
    ab._settypedattrlist(m.vars, "LB", DOUBLE, indices, np.array([1.5, 2.5]).view(_Shifted))
    assert ab._gettypedattrlist(m.vars, "LB", DOUBLE, indices) == [2.5, 3.5]
    assert ab._gettypedattrlist(m.vars, "LB", DOUBLE, [3, 0]) == [2.5, 3.5]


@pytest.mark.parametrize("indices, error", [
    (np.array([0, 99], dtype=np.int32), ZarvikError),
    (np.array([0, 2**40], dtype=np.int64), OverflowError),
])
def test_index_array_refusals(m, indices, error):
    with pytest.raises(error):
        ab._gettypedattrlist(m.vars, "LB", DOUBLE, indices)


def test_list_read_result_types(m):
    values = ab._gettypedattrlist(m.vars, "VBasis", INT, [0, 1])
    assert [type(v) for v in values] == [int, int]
    values = ab._gettypedattrlist(m.vars, "UB", DOUBLE, [0])
    assert type(values) is list and type(values[0]) is float


def test_list_read_mapping(m, fake_zvk):
    m.model._load_solution([20.0, 10.0, -10.5, math.nan])
    values = x_values(m)
    assert values[:3] == [20.0, INF, -INF] and math.isnan(values[3])
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(ab, "ZVK", ZVK)
        m.model._load_solution([1e101, 1e100, -1e100, 2e100])
        assert x_values(m) == [1e101, INF, -INF, INF]


class Meta(type):
    pass


@pytest.mark.parametrize("kind", ["metaclass", "int constants", "descriptor"])
def test_list_read_mapping_through_any_zvk(m, monkeypatch, kind):
    if kind == "metaclass":
        zvk = Meta("Z", (), {"INFINITY": 10.0, "UNDEFINED": 20.0})
    elif kind == "int constants":
        zvk = type("Z", (), {"INFINITY": 10, "UNDEFINED": 20})
    else:
        seen = []

        class Counted:
            def __init__(self, v):
                self.v = v

            def __get__(self, obj, cls):
                seen.append(self.v)
                return self.v

        zvk = type("Z", (), {"INFINITY": Counted(10.0), "UNDEFINED": Counted(20.0)})
    monkeypatch.setattr(ab, "ZVK", zvk)
    m.model._load_solution([20.0, 10.0, -10.0, 1.0])
    assert x_values(m) == [20.0, INF, -INF, 1.0]
    if kind == "descriptor":
        # looked up afresh per entry: UNDEFINED always, INFINITY once or twice after it
        assert seen == [20.0, 20.0, 10.0, 20.0, 10.0, 10.0, 20.0, 10.0, 10.0]


def test_list_read_of_nothing_calls_once(m, calls):
    for t, name in ((CHAR, "VType"), (INT, "VBasis"), (DOUBLE, "LB"), (STRING, "VarName")):
        assert ab._gettypedattrlist(m.vars, name, t, []) == []
        assert ab._settypedattrlist(m.vars, name, t, [], []) is None
    assert library_calls(calls) == {f"ZVK{op}{fn}attrlist": 1 for op in ("get", "set")
                                    for fn in ("char", "int", "dbl", "str")}


def test_list_read_library_error_names_the_object(m):
    with pytest.raises(ZarvikError) as info:
        ab._gettypedattrlist(m.vars, "LB", DOUBLE, [0, 99])
    assert info.value.args == (7006, m.vars) and info.value.args[1] is m.vars
    with pytest.raises(ZarvikError) as info:
        ab._gettypedattrlist(m.vars, "LB", INT, [0])  # type mismatch in the library
    assert info.value.args[0] == 7010 and info.value.args[1] is m.vars


def test_list_read_raises_zarvikerror_by_name(m, monkeypatch):
    class Other(Exception):
        pass

    monkeypatch.setattr(ab, "ZarvikError", Other)
    with pytest.raises(Other) as info:
        ab._gettypedattrlist(m.vars, "LB", DOUBLE, [99])
    assert info.value.args == (7006, m.vars)


@pytest.mark.parametrize("indices, expected", [
    ([np.int32(2), np.int64(1)], [2.0, 1.0]),
    ([1.9, True], [1.0, 1.0]),
    (np.array([3, 0], dtype=np.int16), [3.0, 0.0]),
    (range(1, 3), [1.0, 2.0]),
    ((0,), [0.0]),
])
def test_list_index_conversion(m, indices, expected):
    assert ab._gettypedattrlist(m.vars, "LB", DOUBLE, indices) == expected


def test_list_read_data_type_outside_the_codes(m, calls):
    with pytest.raises(ValueError, match="^invalid attribute data type 7$"):
        ab._gettypedattrlist(m.vars, "LB", 7, [0])
    assert ab._gettypedattrlist(m.vars, "LB", 2.0, [0]) == [0.0]  # compared by equality
    assert library_calls(calls) == {"ZVKgetdblattrlist": 1}


# ---------------------------------------------------------------------------------------------
# _settypedattrlist


def test_list_writes_each_type_in_one_call(m, calls):
    ab._settypedattrlist(m.vars, "UB", DOUBLE, [0, 2], [5.5, 7])
    ab._settypedattrlist(m.vars, "VType", CHAR, [0, 1, 2], ["B", b"I", bytearray(b"S")])
    ab._settypedattrlist(m.vars, "BranchPriority", INT, [1, 3], [2.7, True])
    ab._settypedattrlist(m.vars, "VarName", STRING, [3, 0], ["p", "q"])
    assert library_calls(calls) == {"ZVKsetdblattrlist": 1, "ZVKsetcharattrlist": 1,
                                    "ZVKsetintattrlist": 1, "ZVKsetstrattrlist": 1}
    get = ab._gettypedattrlist
    assert get(m.vars, "UB", DOUBLE, [0, 1, 2]) == [5.5, 11.0, 7.0]
    assert get(m.vars, "VType", CHAR, [0, 1, 2, 3]) == ["B", "I", "S", "C"]
    assert get(m.vars, "BranchPriority", INT, [0, 1, 2, 3]) == [0, 2, 0, 1]
    assert get(m.vars, "VarName", STRING, [0, 1, 2, 3]) == ["q", "x1", "x2", "p"]


def test_list_write_mapping(m, fake_zvk):
    ab._settypedattrlist(m.vars, "UB", DOUBLE, [0, 1, 2, 3], [INF, -INF, 12.0, np.float64(INF)])
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(ab, "ZVK", ZVK)
        # beyond INFINITY is sent as it is
        assert ab._gettypedattrlist(m.vars, "UB", DOUBLE, [0, 1, 2, 3]) == [10.0, -10.0, 12.0, 10.0]


@pytest.mark.parametrize("values", [
    np.array([INF, -INF, 12.0, 5.0]),                    # read in place
    np.array([[INF, 0], [-INF, 0], [12.0, 0], [5.0, 0]])[:, 0],      # strided view
    np.array([INF, -INF, 12.0, 5.0], dtype=">f8"),       # other byte order: item by item
    np.array([INF, -INF, 12.0, 5.0, 99.0]),              # entries past the list are not read
])
def test_list_write_of_float_arrays_maps_like_floats(m, fake_zvk, values):
    ab._settypedattrlist(m.vars, "UB", DOUBLE, [0, 1, 2, 3], values)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(ab, "ZVK", ZVK)
        got = ab._gettypedattrlist(m.vars, "UB", DOUBLE, [0, 1, 2, 3])
    assert got == [10.0, -10.0, 12.0, 5.0]


def test_list_write_of_a_short_float_array_fails_whole(m, calls):
    before = ab._gettypedattrlist(m.vars, "UB", DOUBLE, [0, 1, 2])
    with pytest.raises(IndexError):
        ab._settypedattrlist(m.vars, "UB", DOUBLE, [0, 1, 2], np.array([1.0, 2.0]))
    assert ab._gettypedattrlist(m.vars, "UB", DOUBLE, [0, 1, 2]) == before


def test_list_write_char_low_byte(m):
    ab._settypedattrlist(m.vars, "VType", CHAR, [0, 1], ["\u0149", "\u0143"])  # 0x49 'I', 0x43 'C'
    assert ab._gettypedattrlist(m.vars, "VType", CHAR, [0, 1]) == ["I", "C"]


def test_list_write_uses_only_listlen_values(m):
    junk = object()  # never read
    ab._settypedattrlist(m.vars, "LB", DOUBLE, [0], [8.0, junk])
    ab._settypedattrlist(m.vars, "VType", CHAR, [0], ["B", junk])
    ab._settypedattrlist(m.vars, "VBasis", INT, [0], [1, junk])
    ab._settypedattrlist(m.vars, "VarName", STRING, [0], ["first", "surplus"])
    assert ab._getattr(m.x[0], "LB") == 8.0 and ab._getattr(m.x[0], "VarName") == "first"
    with pytest.raises(TypeError, match="expected str, not int"):  # surplus strings still convert
        ab._settypedattrlist(m.vars, "VarName", STRING, [0], ["again", 5])
    assert ab._getattr(m.x[0], "VarName") == "first"


BAD_WRITES = [
    # (data type, attribute, indices, values, error, message)
    (DOUBLE, "LB", [0, 1], [1.0], IndexError, "^list index out of range$"),
    (DOUBLE, "LB", [0, 1], (1.0,), IndexError, "^tuple index out of range$"),
    (DOUBLE, "LB", [0, 1], [1.0, "2"], TypeError, "must be real number, not str"),
    (DOUBLE, "LB", [0, 1], [1.0, None], TypeError, "must be real number, not NoneType"),
    (DOUBLE, "LB", [0, 1], [1.0, 10**400], OverflowError, "int too large to convert to float"),
    (DOUBLE, "LB", [0, 1], 5.0, TypeError, "not subscriptable"),
    (INT, "VBasis", [0, 1], [1, 2**31], OverflowError, "^value too large to convert to int$"),
    (INT, "VBasis", [0, 1], [1, "2"], TypeError, "^an integer is required$"),
    (INT, "VBasis", [0, 1], [1, math.nan], ValueError, "cannot convert float NaN to integer"),
    (CHAR, "VType", [0, 1], ["B", "BI"], ValueError,
     r"^only single character unicode strings can be converted to Py_UCS4, got length 2$"),
    (CHAR, "VType", [0, 1], ["B", ""], ValueError, "got length 0$"),
    (CHAR, "VType", [0, 1], ["B", b"BI"], TypeError,
     r"^ord\(\) expected a character, but string of length 2 found$"),
    (CHAR, "VType", [0, 1], ["B", 66], TypeError,
     r"^ord\(\) expected string of length 1, but int found$"),
    (STRING, "VarName", [0, 1], ["a"], IndexError, "^list index out of range$"),
    (STRING, "VarName", [0, 1], ["a", 5], TypeError, "expected str, not int"),
    (STRING, "VarName", [0, 1], ["a", "b\0"], ValueError, "embedded null"),
    (STRING, "VarName", [0, 1], 5, TypeError, "not iterable"),
    # the indices fail before any value is looked at
    (DOUBLE, "LB", [0, 2**31], [1.0, 1.0], OverflowError, "^value too large to convert to int$"),
    (DOUBLE, "LB", [0, "1"], [1.0, 1.0], TypeError, "^an integer is required$"),
    (DOUBLE, "LB", [0, None], [1.0, 1.0], TypeError, "^an integer is required$"),
    (DOUBLE, "LB", 7, [1.0], TypeError, "^object of type 'int' has no len\\(\\)$"),
    (DOUBLE, "LB", {3: 0}, [1.0], KeyError, "0"),
]


def snapshot(m):
    get = ab._gettypedattrlist
    idx = [0, 1, 2, 3]
    return (get(m.vars, "LB", DOUBLE, idx), get(m.vars, "VBasis", INT, idx),
            get(m.vars, "VType", CHAR, idx), get(m.vars, "VarName", STRING, idx))


@pytest.mark.parametrize("attrtype, name, indices, values, error, message", BAD_WRITES)
def test_list_write_bad_input_changes_nothing(m, calls, attrtype, name, indices, values, error,
                                              message):
    before = snapshot(m)
    _lib.ZVK_test_resetcounts()
    with pytest.raises(error, match=message):
        ab._settypedattrlist(m.vars, name, attrtype, indices, values)
    assert library_calls(calls) == {}
    assert snapshot(m) == before


@pytest.mark.parametrize("indices, error, message", [
    ([0, 2**31], OverflowError, "^value too large to convert to int$"),
    ([-2**31 - 1], OverflowError, "^value too large to convert to int$"),
    (["0"], TypeError, "^an integer is required$"),
    ([0, 1.5j], TypeError, "^an integer is required$"),
    (5, TypeError, "has no len"),
    ([0, math.inf], OverflowError, "cannot convert float infinity to integer"),
])
def test_list_read_bad_indices(m, calls, indices, error, message):
    with pytest.raises(error, match=message):
        ab._gettypedattrlist(m.vars, "LB", DOUBLE, indices)
    assert library_calls(calls) == {}


def test_list_write_library_refusal_is_all_or_nothing(m, calls):
    before = snapshot(m)
    with pytest.raises(AttributeError) as info:
        ab._settypedattrlist(m.vars, "LB", DOUBLE, [0, 99], [1.0, 2.0])
    assert info.value.args == ("Index 99 out of range for attribute 'LB'",)
    with pytest.raises(AttributeError) as info:
        ab._settypedattrlist(m.vars, "LB", DOUBLE, [0, 1], [1.0, math.nan])
    assert info.value.args == ("Invalid value NaN for attribute 'LB'",)
    with pytest.raises(AttributeError) as info:
        ab._settypedattrlist(m.vars, "X", DOUBLE, [0], [1.0])  # the list write tests nothing
    assert info.value.args == ("Attribute 'X' cannot be set",)
    assert calls("ZVKsetdblattrlist") == 3
    assert snapshot(m) == before


def test_list_write_data_type_outside_the_codes(m, calls):
    assert ab._settypedattrlist(m.vars, "LB", 4, [0], [1.0]) is None
    assert ab._settypedattrlist(m.vars, "LB", None, [0], [1.0]) is None
    assert library_calls(calls) == {}


def test_list_refuses_embedded_nul(m, monkeypatch, calls):
    before = snapshot(m)
    _lib.ZVK_test_resetcounts()
    monkeypatch.setattr(ab, "_stringtobytes", lambda s: s.encode())
    with pytest.raises(ValueError, match="^embedded null byte$"):
        ab._settypedattrlist(m.vars, "VarName", STRING, [0, 1], ["ok", "cut\0short"])
    with pytest.raises(ValueError, match="^embedded null byte$"):
        ab._settypedattrlist(m.vars, "LB\0x", DOUBLE, [0], [1.0])
    with pytest.raises(ValueError, match="^embedded null byte$"):
        ab._gettypedattrlist(m.vars, "LB\0x", DOUBLE, [0])
    monkeypatch.setattr(ab, "_stringtobytes", lambda s: s)
    with pytest.raises(TypeError, match="^expected bytes, str found$"):
        ab._settypedattrlist(m.vars, "VarName", STRING, [0], ["ok"])
    assert library_calls(calls) == {}
    monkeypatch.undo()
    assert snapshot(m) == before


def test_list_strings_may_be_bytearrays(m, monkeypatch):
    monkeypatch.setattr(ab, "_stringtobytes", lambda s: bytearray(s.encode()))
    ab._settypedattrlist(m.vars, "VarName", STRING, [0, 1], ["ba", "bb"])
    assert ab._gettypedattrlist(m.vars, "VarName", STRING, [0, 1]) == ["ba", "bb"]


@pytest.mark.parametrize("holder, error", [
    (object(), AttributeError),
    (SimpleNamespace(_cmodel="junk"), TypeError),
])
def test_list_model_pointer_errors(holder, error, calls):
    with pytest.raises(error):
        ab._gettypedattrlist(holder, "LB", DOUBLE, [0])
    with pytest.raises(error):
        ab._settypedattrlist(holder, "LB", DOUBLE, [0], [1.0])
    with pytest.raises(error):
        ab._settypedattrlist(holder, "VarName", STRING, [0], ["s"])
    assert library_calls(calls) == {}


class Huge:
    """A sequence whose length no buffer can hold."""

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, k):
        return 0


def test_list_buffer_that_cannot_be_had_raises_memoryerror(m, calls):
    with pytest.raises(MemoryError):
        ab._gettypedattrlist(m.vars, "LB", DOUBLE, Huge())
    with pytest.raises(MemoryError):
        ab._settypedattrlist(m.vars, "LB", DOUBLE, Huge(), Huge())
    assert library_calls(calls) == {}


def test_list_index_list_that_shrinks_while_read(m):
    indices = [0, 1, 2]

    class Shrinking:
        def __int__(self):
            indices.clear()
            return 0

    indices[0] = Shrinking()
    with pytest.raises(IndexError, match="list index out of range"):
        ab._gettypedattrlist(m.vars, "LB", DOUBLE, indices)


def test_list_buffers_are_released_on_every_path(m):
    n = 20000
    good = list(range(4)) * (n // 4)
    bad_index = good[:-1] + ["x"]
    values = [1.0] * n
    bad_values = values[:-1] + ["x"]

    def run():
        get, put = ab._gettypedattrlist, ab._settypedattrlist
        get(m.vars, "LB", DOUBLE, good)
        put(m.vars, "LB", DOUBLE, good, values)
        put(m.vars, "VarName", STRING, good, ["v"] * n)
        for call in (lambda: get(m.vars, "LB", DOUBLE, bad_index),
                     lambda: get(m.vars, "LB", DOUBLE, good + [99]),
                     lambda: put(m.vars, "LB", DOUBLE, good, bad_values),
                     lambda: put(m.vars, "VBasis", INT, good, bad_values),
                     lambda: put(m.vars, "LB", DOUBLE, good + [99], values + [1.0])):
            try:
                call()
            except (TypeError, ZarvikError, AttributeError):
                pass

    run()
    tracemalloc.start()
    try:
        run()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(20):
            run()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < n  # one lost index buffer per round would be 20 * 4 * n bytes


# ---------------------------------------------------------------------------------------------
# _prefetchattr


def test_prefetch(m, calls):
    assert ab._prefetchattr(m.model, "LB") is None  # a model: no kind check
    assert ab._prefetchattr(m.vars, "X") is None
    pending = m.model.addVar()
    assert ab._prefetchattr(pending, "LB") is None  # elements are not checked
    assert library_calls(calls) == {"ZVKgetattrinfo": 3, "ZVKprefetchattr": 3}


def test_prefetch_kind_and_information_errors(m, calls):
    with pytest.raises(AttributeError) as info:
        ab._prefetchattr(m.constrs, "X")
    assert info.value.args == ("'zarvikpy.MConstr' object has no attribute 'X'",)
    with pytest.raises(AttributeError) as info:
        ab._prefetchattr(m.model, "Nope")
    assert info.value.args == ("'zarvikpy.Model' object has no attribute 'Nope'",)
    assert library_calls(calls) == {"ZVKgetattrinfo": 2}
    m.model._set_optimizing(True)
    with pytest.raises(AttributeError, match="cannot be queried while optimization"):
        ab._prefetchattr(m.vars, "X")


def test_prefetch_library_refusal(m, monkeypatch, calls):
    monkeypatch.setattr(ab, "_getattrinfo", lambda obj, name: (2, 1, 1))
    with pytest.raises(AttributeError) as info:
        ab._prefetchattr(m.vars, "Nope")
    assert info.value.args == ("Unknown attribute 'Nope'",)
    assert calls("ZVKprefetchattr") == 1


# ---------------------------------------------------------------------------------------------
# _attrlist

VAR_ATTRS = ["LB", "UB", "Obj", "VType", "VarName", "X", "RC", "VBasis", "BranchPriority", "VTag"]


def test_attrlist_names_of_one_kind(m, calls):
    assert ab._attrlist(m.model._cmodel, 1) == VAR_ATTRS
    n = calls("ZVKgetattrname")
    assert n == calls("ZVKgetattrinfo") and n >= len(VAR_ATTRS)
    assert calls("ZVKgetnumattributes") == 1
    assert ab._attrlist(m.model._cmodel, 1.0) == VAR_ATTRS  # compared by equality
    assert ab._attrlist(m.model._cmodel, 5)[-1] == "GCSense"
    assert ab._attrlist(m.model._cmodel, 3) == []
    assert ab._attrlist(m.model._cmodel, "1") == []


def test_attrlist_without_model(calls):
    assert ab._attrlist(None, 1) == []
    assert library_calls(calls) == {"ZVKgetnumattributes": 1}


def test_attrlist_skips_attributes_the_library_does_not_deliver(m, calls):
    # while optimizing, every name call fails and delivers no name
    m.model._set_optimizing(True)
    assert ab._attrlist(m.model._cmodel, 1) == []
    assert calls("ZVKgetattrname") > 0 and calls("ZVKgetattrinfo") == 0


def test_attrlist_errors():
    with pytest.raises(TypeError, match="expected a CModel"):
        ab._attrlist("junk", 1)
    cm = CModel()
    cm.dispose()
    with pytest.raises(ValueError, match="disposed"):
        ab._attrlist(cm, 1)


# ---------------------------------------------------------------------------------------------
# _get_async_attr


def test_async_reads_while_optimizing(m, calls):
    m.model._set_optimizing(True)
    for name in ("Status", "status", "STATUS"):
        value = ab._get_async_attr(m.model, name)
        assert value == 1 and type(value) is int
    for name in ("ObjVal", "objbound", "ITERCOUNT", "NodeCount"):
        assert type(ab._get_async_attr(m.model, name)) is float
    assert ab._get_async_attr(m.model, "ObjVal") == 1e101  # undefined passes unchanged
    assert calls("ZVKgetintattr") == 3 and calls("ZVKgetdblattr") == 5
    assert calls("ZVKgetattrinfo") == 0


def test_async_double_is_not_mapped(m):
    m.model._load_solution([0.0] * 4, objval=3e100)
    assert ab._get_async_attr(m.model, "objval") == 3e100
    assert ab._get_async_attr(SimpleNamespace(_cmodel=m.model._cmodel), "ObjBound") == 3e100


def test_async_other_names_are_refused_without_a_call(m, calls):
    for name in ("NumVars", "X", "nope"):
        with pytest.raises(AttributeError) as info:
            ab._get_async_attr(m.model, name)
        assert info.value.args == (f"Attribute '{name}' cannot be queried while optimization "
                                   "is in progress",)
    assert library_calls(calls) == {}


def test_async_library_error(m):
    with pytest.raises(ZarvikError) as info:
        ab._get_async_attr(m.model, "ObjVal")  # no solution, not optimizing
    assert info.value.args == (7005, m.model) and info.value.args[1] is m.model


def test_async_sets_and_name_bytes_at_call_time(m, monkeypatch):
    monkeypatch.setattr(ab, "ASYNC_INT_ATTRS", frozenset({"numvars"}))
    assert ab._get_async_attr(m.model, "NumVars") == 4
    with pytest.raises(AttributeError, match="cannot be queried"):
        ab._get_async_attr(m.model, "Status")
    # the library gets the name bytes, not the lower-cased name
    monkeypatch.setattr(ab, "_stringtobytes", lambda s: b"NumConstrs")
    assert ab._get_async_attr(m.model, "numvars") == 3


def test_async_failure_order(m):
    with pytest.raises(TypeError, match="expected str, not int"):
        ab._get_async_attr(m.model, 5)
    with pytest.raises(AttributeError, match="_cmodel"):
        ab._get_async_attr(object(), "Status")
    with pytest.raises(AttributeError, match="cannot be queried"):
        ab._get_async_attr(object(), "NumVars")  # refused before _cmodel is read


# ---------------------------------------------------------------------------------------------
# Leaks


def test_main_paths_do_not_leak(m, no_leak):
    m.model._load_solution([1.0, 2e100, 1e101, -3.0])
    idx = [0, 1, 2, 3]

    def run():
        ab._getattr(m.x[1], "LB")
        ab._getattr(m.x[1], "X")
        ab._getattr(m.x[1], "VType")
        ab._getattr(m.x[1], "VarName")
        ab._getattr(m.model, "NumVars")
        ab._setattr(m.x[1], "LB", 1.5)
        ab._setattr(m.x[1], "UB", INF)
        ab._setattr(m.x[1], "VarName", "n")
        ab._setattr(m.c[0], "Sense", "<")
        ab._gettypedattrlist(m.vars, "X", DOUBLE, idx)
        ab._gettypedattrlist(m.vars, "VType", CHAR, idx)
        ab._gettypedattrlist(m.vars, "VBasis", INT, idx)
        ab._gettypedattrlist(m.vars, "VarName", STRING, idx)
        ab._settypedattrlist(m.vars, "LB", DOUBLE, idx, [1.0, -INF, 2, np.float64(3)])
        ab._settypedattrlist(m.vars, "VType", CHAR, idx, ["C", b"C", "C", "C"])
        ab._settypedattrlist(m.vars, "VBasis", INT, idx, [0, 0, 0, 0])
        ab._settypedattrlist(m.vars, "VarName", STRING, idx, ["a", "b", "c", "d"])
        ab._prefetchattr(m.vars, "X")
        ab._attrlist(m.model._cmodel, 2)
        ab._geterrormsg(m.model)

    no_leak(run, repeat=1000, warmup=200)


def test_error_paths_do_not_leak(m, no_leak):
    pending = m.model.addVar()
    idx = [0, 1, 2, 3]
    failing = [
        lambda: ab._getattrinfo(m.x[0], "Nope"),
        lambda: ab._getattr(pending, "LB"),
        lambda: ab._getattr(m.c[0], "LB"),
        lambda: ab._setattr(m.x[0], "VBasis", 1.5),
        lambda: ab._setattr(m.x[0], "LB", math.nan),
        lambda: ab._gettypedattrlist(m.vars, "LB", DOUBLE, idx + [99]),
        lambda: ab._gettypedattrlist(m.vars, "LB", DOUBLE, idx + ["x"]),
        lambda: ab._settypedattrlist(m.vars, "LB", DOUBLE, idx, [1.0, 2.0, 3.0, "x"]),
        lambda: ab._settypedattrlist(m.vars, "VarName", STRING, idx, ["a", "b"]),
        lambda: ab._settypedattrlist(m.vars, "VType", CHAR, idx, ["CC"] * 4),
        lambda: ab._settypedattrlist(m.vars, "LB", DOUBLE, idx + [99], [1.0] * 5),
        lambda: ab._prefetchattr(m.constrs, "X"),
        lambda: ab._get_async_attr(m.model, "ObjVal"),
        lambda: ab._get_async_attr(m.model, "NumVars"),
    ]

    def run():
        for call in failing:
            try:
                call()
            except (AttributeError, ZarvikError, TypeError, ValueError, IndexError):
                pass

    no_leak(run, repeat=300, warmup=100)
