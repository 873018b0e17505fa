"""The shared extension layer, seen through the test-only module."""
import pytest

from zarvikpy import _commontest as ct
from conftest import raises_assertion, run_python


@pytest.mark.parametrize("call, message", [
    (lambda: ct.two(1), "two() takes exactly 2 positional arguments (1 given)"),
    (lambda: ct.two(1, 2, 3), "two() takes exactly 2 positional arguments (3 given)"),
    (lambda: ct.two(b=2), "two() takes exactly 2 positional arguments (0 given)"),
    (lambda: ct.opt(), "opt() takes at least 1 positional argument (0 given)"),
    (lambda: ct.opt(1, 2, 3, 4), "opt() takes at most 3 positional arguments (4 given)"),
    (lambda: ct.two(1, 2, c=3), "two() got an unexpected keyword argument 'c'"),
    (lambda: ct.two(1, 2, a=3), "two() got multiple values for keyword argument 'a'"),
    (lambda: ct.kwreq(1), "kwreq() needs keyword-only argument key"),
    (lambda: ct.kwreq(1, 2), "kwreq() takes exactly 1 positional argument (2 given)"),
    (lambda: ct.Demo(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda: ct.tuple_form(), "tuple_form() takes at least 1 positional argument (0 given)"),
    (lambda: ct.tuple_form(1, a=1), "tuple_form() got multiple values for keyword argument 'a'"),
    (lambda: ct.Demo(1).get(2), "get() takes exactly 1 positional argument (2 given)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_arguments_by_position_and_keyword():
    assert ct.two(1, 2) == (1, 2)
    assert ct.two(b=2, a=1) == (1, 2)
    assert ct.opt(1, c=3) == (1, None, 3)
    assert ct.tuple_form(1, c=3) == ct.tuple_form(c=3, a=1) == (1, None, 3)
    assert ct.star(2, 3, order="F") == ((2, 3), "F", None)
    assert ct.star() == ((), None, None)
    assert ct.kwreq(1, key=2) == (1, 2)
    assert ct.Demo(value=5).value == 5


def test_keywords_must_be_strings():
    with pytest.raises(TypeError):
        ct.two(1, **{1: 2})


def test_class_is_ordinary_and_ordered():
    Demo = ct.Demo
    assert type(Demo) is type
    assert Demo.__module__ == "zarvikpy._commontest"
    assert Demo.__qualname__ == "Demo"
    assert Demo.__doc__ == "\nA demonstration class."
    names = [k for k in Demo.__dict__ if k not in ("__dict__", "__weakref__")]
    # type() consumes __qualname__ from the namespace
    assert names == ["__module__", "__doc__", "__array_priority__",
                     "__init__", "value", "make", "twice", "get"]
    assert type(Demo.__dict__["get"]).__name__ == "native_function"
    assert isinstance(Demo.__dict__["make"], classmethod)
    assert isinstance(Demo.__dict__["twice"], staticmethod)
    assert Demo.__dict__["twice"].__doc__ == "Doubles x." == Demo.twice.__doc__
    assert Demo.__dict__["twice"].__qualname__ == "Demo.twice"
    assert isinstance(Demo.__dict__["value"], property)
    assert Demo.__array_priority__ == 100 and type(Demo.__array_priority__) is int
    d = Demo.make(4)
    assert isinstance(d, Demo) and d.get() == 4 and d.value == 4 and Demo.twice(3) == 6
    assert d.__dict__ == {"_value": 4}
    # help texts come without a generated signature line
    assert Demo.get.__doc__ == "ROUTINE:\n  get()\n"
    assert Demo.get.__text_signature__ is None
    assert Demo.value.__doc__ == "The stored value."
    for member in (Demo.get, Demo.make, Demo.twice, Demo.__dict__["value"].fget):
        assert member.__module__ == "zarvikpy._commontest"
        assert member.__qualname__ == "Demo." + member.__name__
    assert Demo.make.__doc__ == "ROUTINE:\n  make(value)\n"
    assert d.get.__self__ is d and d.get() == 4
    with pytest.raises(TypeError, match="needs an argument"):
        Demo.get()
    with pytest.raises(TypeError):
        Demo.get(object())


def test_import_from_semantics():
    import math
    assert ct.import_from("math", "pi") == math.pi
    import os.path
    assert ct.import_from("os", "path") is os.path
    with pytest.raises(ImportError) as info:
        ct.import_from("math", "nothing_here")
    assert str(info.value) == "cannot import name nothing_here"
    with pytest.raises(ModuleNotFoundError):
        ct.import_from("no_such_module_zvk", "x")
    assert ct.pi == math.pi and ct.tau == math.tau


def test_submodule_fallback(tmp_path, monkeypatch):
    pkg = tmp_path / "zvkpkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("import sys\n")
    (pkg / "sub.py").write_text("VALUE = 7\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import zvkpkg.sub
    del zvkpkg.sub  # loaded, but no longer bound on its package
    sub = ct.import_from("zvkpkg", "sub")
    assert sub.VALUE == 7


def test_globals_read_at_call_time():
    assert ct.read_global() is None
    ct.target = "rebound"
    try:
        assert ct.read_global() == "rebound"
        del ct.target
        with pytest.raises(NameError, match="name 'target' is not defined"):
            ct.read_global()
    finally:
        ct.target = None


def test_c_function_tables():
    assert ct.bind("zarvikpy._commontest", "twice", "double (double)") == 42.0
    with pytest.raises(ImportError) as info:
        ct.bind("zarvikpy._commontest", "thrice", "double (double)")
    assert str(info.value) == "zarvikpy._commontest does not export expected C function thrice"
    with pytest.raises(TypeError) as info:
        ct.bind("zarvikpy._commontest", "twice", "int (int)")
    assert str(info.value) == ("C function zarvikpy._commontest.twice has wrong signature "
                               "(expected int (int), got double (double))")
    with pytest.raises(ImportError) as info:
        ct.bind("math", "sqrt", "double (double)")
    assert str(info.value) == "math does not export expected C function sqrt"


class Scrambler:
    """A key that meets "twice" in a table's lookup and empties the module meanwhile."""

    def __init__(self, module):
        self.module = module

    def __hash__(self):
        return hash("twice")

    def __eq__(self, other):
        vars(self.module).clear()
        return False


# The table is whichever module attribute holds a dict with a capsule under the name.
@pytest.mark.parametrize("tables, outcome", [
    ({"_cfuncs": {"twice": "good"}}, 42.0),
    ({"__capi__": {"other": "good"}, "functions": {"twice": "good"}}, 42.0),
    ({"__capi__": {"twice": 1}, "later": {"twice": "good"}}, 42.0),
    ({"first": {"twice": "other"}, "second": {"twice": "good"}}, TypeError),
    ({"a": [("twice", "good")], "b": {"twice": None}, "c": 5}, ImportError),
    ({}, ImportError),
    ({"scrambled": {"scrambler": 0}}, ImportError),
], ids=["another name", "__capi__ without it", "no capsule in __capi__", "first found",
        "no dict holds one", "no table", "namespace changed meanwhile"])
def test_c_function_table_found_by_what_it_holds(monkeypatch, tables, outcome):
    import ctypes
    import sys
    import types
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p,
                                                    ctypes.c_void_p]
    capsules = {"good": ct.__capi__["twice"], "other": new(1, b"int (int)", None)}
    mod = types.ModuleType("tabled")
    for attr, table in tables.items():
        if isinstance(table, dict):
            table = {(Scrambler(mod) if k == "scrambler" else k): capsules.get(v, v)
                     for k, v in table.items()}
        setattr(mod, attr, table)
    monkeypatch.setitem(sys.modules, "tabled", mod)
    if isinstance(outcome, float):
        assert ct.bind("tabled", "twice", "double (double)") == outcome
        return
    with pytest.raises(outcome) as info:
        ct.bind("tabled", "twice", "double (double)")
    assert "tabled" in str(info.value)


def test_type_import_size_check():
    import sys
    size = sys.getsizeof(object()) if False else object.__basicsize__
    assert ct.import_type("builtins", "object", size) is object
    with pytest.raises(ValueError) as info:
        ct.import_type("builtins", "object", size + 8)
    assert str(info.value) == (
        f"builtins.object size changed, may indicate binary incompatibility. "
        f"Expected {size + 8} from C header, got {size} from PyObject")
    with pytest.warns(RuntimeWarning, match=r"builtins.object size changed, may indicate binary "
                      rf"incompatibility. Expected {size - 8} from C header, got {size} from"):
        assert ct.import_type("builtins", "object", size - 8) is object
    # a variable-size type counts one item of at least 8 bytes
    assert ct.import_type("builtins", "tuple", tuple.__basicsize__ + 8) is tuple
    with pytest.raises(ValueError):
        ct.import_type("builtins", "tuple", tuple.__basicsize__ + 9)
    with pytest.raises(TypeError, match=r"^math.pi is not a type object$"):
        ct.import_type("math", "pi", 8)
    with pytest.raises(AttributeError):
        ct.import_type("math", "nothing", 8)


def test_object_array_loop():
    np = pytest.importorskip("numpy")
    arr = np.array([1, 2, 3, 4, 5, 6], dtype=object).reshape(2, 3)[:, ::2]
    assert ct.object_sum(arr) == 1 + 3 + 4 + 6
    assert ct.object_sum(np.empty((0, 3), dtype=object)) == 0


def test_module_loading_rules():
    run_python("""
        import sys, importlib, importlib.util
        import zarvikpy._commontest as m
        assert m.__test__ == {} and type(m.__test__) is dict
        del sys.modules["zarvikpy._commontest"]
        m2 = importlib.import_module("zarvikpy._commontest")
        assert m2 is m
        spec = m.__spec__
        try:
            m.exec_on_new_object(spec)
        except RuntimeError as e:
            assert str(e) == ("Module '_commontest' has already been imported. "
                              "Re-initialisation is not supported."), e
        else:
            raise AssertionError("no RuntimeError")
        # exec on the same object again is a no-op
        importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        assert m.__test__ == {}
    """)


def test_failed_initialisation_is_discarded():
    run_python("""
        import sys
        sys._zvk_commontest_fail = True
        try:
            import zarvikpy._commontest
        except RuntimeError as e:
            assert str(e) == "initialisation failed on request"
        else:
            raise AssertionError("import succeeded")
        assert "zarvikpy._commontest" not in sys.modules
        sys._zvk_commontest_fail = False
        import zarvikpy._commontest as m
        assert m.two(1, 2) == (1, 2)
    """)


def test_version_mismatch_warns():
    proc = run_python("""
        import warnings
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            import zarvikpy._commontest_oldpy as m
        assert m.two(1, 2) == (1, 2)
        print(repr(str(w[0].message)), w[0].category.__name__)
    """)
    import sys
    expected = (f"compile time Python version 3.11 of module 'zarvikpy._commontest_oldpy' "
                f"does not match runtime version {sys.version_info[0]}.{sys.version_info[1]}")
    assert proc.stdout.strip() == f"{expected!r} RuntimeWarning"


def test_assertions_follow_debug_at_load():
    assert ct.debug_at_load is __debug__
    with raises_assertion() as info:
        ct.failing_assert()
    if __debug__:
        assert info.value.args == ()
    proc = run_python("""
        import zarvikpy._commontest as m
        assert m.debug_at_load is False
        m.failing_assert()
        print("ok")
    """, "-O")
    assert proc.stdout.strip() == "ok"


def test_second_interpreter_refused():
    interp = pytest.importorskip("_xxsubinterpreters")
    proc = run_python("""
        import _xxsubinterpreters as interp
        import zarvikpy._commontest
        sid = interp.create(isolated=False)
        try:
            interp.run_string(sid, "import zarvikpy._commontest")
        except Exception as e:
            print(str(e))
        else:
            print("loaded")
    """)
    assert "ImportError" in proc.stdout
    assert ("Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.") in proc.stdout


def test_parser_does_not_leak(no_leak):
    def work():
        ct.two(1, b=2)
        ct.star(1, 2, order="C")
        try:
            ct.two(1, 2, c=3)
        except TypeError:
            pass
    no_leak(work)
