"""Exercises the C ABI of the stand-in solver library libzarvik120 through ctypes."""
import ctypes as C
import math
from pathlib import Path

import pytest

from conftest import PKG_ROOT

LIB_PATH = Path(PKG_ROOT) / "zarvikpy" / "libzarvik120.so"

CHAR, INT, DOUBLE, STRING = 0, 1, 2, 3
K_MODEL, K_VAR, K_CONSTR, K_QCONSTR, K_GEN = 0, 1, 2, 4, 5
INF, UNDEF = 1e100, 1e101

OUT_OF_MEMORY = 7001
NULL_ARGUMENT = 7002
INVALID_ARGUMENT = 7003
UNKNOWN_ATTRIBUTE = 7004
DATA_NOT_AVAILABLE = 7005
INDEX_OUT_OF_RANGE = 7006
OPTIMIZATION_IN_PROGRESS = 7008
NOT_SETTABLE = 7009
TYPE_MISMATCH = 7010

P, I, D, S, IP, DP = C.c_void_p, C.c_int, C.c_double, C.c_char_p, C.POINTER(C.c_int), C.POINTER(C.c_double)
SP = C.POINTER(C.c_char_p)

SIGNATURES = {
    "ZVKloadenv": (I, [C.POINTER(P)]),
    "ZVKfreeenv": (None, [P]),
    "ZVKgetenverrormsg": (S, [P]),
    "ZVKnewmodel": (I, [P, C.POINTER(P), S]),
    "ZVKfreemodel": (None, [P]),
    "ZVKgetmodelerrormsg": (S, [P]),
    "ZVKaddvar": (I, [P, D, D, D, C.c_char, S]),
    "ZVKaddconstr": (I, [P, I, IP, DP, C.c_char, D, S]),
    "ZVKaddqconstr": (I, [P, I, IP, DP, I, IP, IP, DP, C.c_char, D, S]),
    "ZVKaddgenconstrnl": (I, [P, I, S]),
    "ZVKdelvars": (I, [P, I, IP]),
    "ZVKdelconstrs": (I, [P, I, IP]),
    "ZVKdelqconstrs": (I, [P, I, IP]),
    "ZVKdelgenconstrs": (I, [P, I, IP]),
    "ZVKupdatemodel": (I, [P]),
    "ZVKgetconstrrow": (I, [P, I, IP, IP, DP, I]),
    "ZVKgetattrinfo": (I, [P, S, IP, IP, IP]),
    "ZVKgetnumattributes": (I, [P]),
    "ZVKgetattrname": (I, [P, I, SP]),
    "ZVKprefetchattr": (I, [P, S]),
    "ZVKgetintattr": (I, [P, S, IP]),
    "ZVKsetintattr": (I, [P, S, I]),
    "ZVKgetdblattr": (I, [P, S, DP]),
    "ZVKsetdblattr": (I, [P, S, D]),
    "ZVKgetstrattr": (I, [P, S, SP]),
    "ZVKsetstrattr": (I, [P, S, S]),
    "ZVK_test_setoptimizing": (I, [P, I]),
    "ZVK_test_loadsolution": (I, [P, I, DP, D]),
    "ZVK_test_callcount": (C.c_longlong, [S]),
    "ZVK_test_resetcounts": (None, []),
    "ZVKsetobjective": (I, [P, I, D, I, IP, DP, I, IP, IP, DP]),
    "ZVKgetq": (I, [P, IP, IP, IP, DP, I]),
    "ZVKaddvars": (I, [P, I, DP, DP, DP, S, SP]),
    "ZVKaddconstrs": (I, [P, I, IP, IP, DP, S, DP, SP]),
    "ZVKaddqconstrs": (I, [P, I, IP, IP, DP, IP, IP, IP, DP, S, DP, SP]),
}
# prefix used in function names, element ctype
TYPES = {CHAR: ("char", C.c_char), INT: ("int", C.c_int), DOUBLE: ("dbl", C.c_double), STRING: ("str", C.c_char_p)}
for _prefix, _ct in TYPES.values():
    SIGNATURES[f"ZVKget{_prefix}attrelement"] = (I, [P, S, I, C.POINTER(_ct)])
    SIGNATURES[f"ZVKset{_prefix}attrelement"] = (I, [P, S, I, _ct])
    SIGNATURES[f"ZVKget{_prefix}attrlist"] = (I, [P, S, I, IP, C.POINTER(_ct)])
    SIGNATURES[f"ZVKset{_prefix}attrlist"] = (I, [P, S, I, IP, C.POINTER(_ct)])


@pytest.fixture(scope="module")
def lib():
    if not LIB_PATH.exists():
        pytest.skip(f"{LIB_PATH} has not been built")
    dll = C.CDLL(str(LIB_PATH))
    for name, (res, args) in SIGNATURES.items():
        fn = getattr(dll, name)
        fn.restype, fn.argtypes = res, args
    return dll


def ints(values):
    return (C.c_int * len(values))(*values)


def dbls(values):
    return (C.c_double * len(values))(*values)


def enc(value):
    return value.encode() if isinstance(value, str) else value


class Model:
    """Thin wrapper so tests read as model operations; every call returns the raw error code."""

    def __init__(self, lib, env, handle):
        self.lib, self.env, self.h = lib, env, handle

    def __getattr__(self, name):
        fn = getattr(self.lib, "ZVK" + name)
        return lambda *args: fn(self.h, *args)

    @property
    def msg(self):
        return self.lib.ZVKgetmodelerrormsg(self.h).decode()

    def count(self, what):
        v = C.c_int()
        assert self.getintattr(b"Num" + what.encode(), C.byref(v)) == 0
        return v.value

    def get(self, name, idx, dtype):
        out = (TYPES[dtype][1] * len(idx))()
        rc = getattr(self.lib, f"ZVKget{TYPES[dtype][0]}attrlist")(self.h, enc(name), len(idx), ints(idx), out)
        assert rc == 0, self.msg
        return [decode(v) for v in out] if dtype == STRING else list(out)

    def set(self, name, idx, values, dtype):
        ct = TYPES[dtype][1]
        arr = (ct * len(values))(*[enc(v) for v in values])
        return getattr(self.lib, f"ZVKset{TYPES[dtype][0]}attrlist")(self.h, enc(name), len(idx), ints(idx), arr)

    def model_attr(self, name, dtype):
        out = {INT: C.c_int, DOUBLE: C.c_double, STRING: C.c_char_p}[dtype]()
        rc = getattr(self.lib, f"ZVKget{TYPES[dtype][0]}attr")(self.h, enc(name), C.byref(out))
        return rc, decode(out.value)

    def row(self, r):
        nnz, ind, val = C.c_int(), (C.c_int * 16)(), (C.c_double * 16)()
        assert self.getconstrrow(r, C.byref(nnz), ind, val, 16) == 0, self.msg
        return list(ind[: nnz.value]), list(val[: nnz.value])


def decode(v):
    return v.decode() if isinstance(v, bytes) else v


@pytest.fixture
def env(lib):
    e = P()
    assert lib.ZVKloadenv(C.byref(e)) == 0
    yield e
    lib.ZVKfreeenv(e)


@pytest.fixture
def model(lib, env):
    h = P()
    assert lib.ZVKnewmodel(env, C.byref(h), b"m") == 0
    yield Model(lib, env, h)
    lib.ZVKfreemodel(h)


@pytest.fixture
def full(model):
    """Updated model with 3 variables, 2 linear, 2 quadratic and 2 general constraints."""
    for i in range(3):
        assert model.addvar(0.0, 10.0, 1.0, b"C", f"x{i}".encode()) == 0
    assert model.updatemodel() == 0
    for i in range(2):
        assert model.addconstr(2, ints([0, 1]), dbls([1.0, 2.0]), b"<", 5.0, f"c{i}".encode()) == 0
        assert model.addqconstr(1, ints([2]), dbls([1.0]), 1, ints([0]), ints([1]), dbls([3.0]), b"<", 1.0,
                                f"q{i}".encode()) == 0
        assert model.addgenconstrnl(i, f"g{i}".encode()) == 0
    assert model.updatemodel() == 0
    return model


# ---- environment, model, building ----

def test_env_and_model_creation(lib, env):
    assert lib.ZVKgetenverrormsg(env) == b""
    assert lib.ZVKgetenverrormsg(None)  # static text, never NULL
    assert lib.ZVKgetmodelerrormsg(None) is not None
    assert lib.ZVKnewmodel(None, C.byref(P()), b"x") == NULL_ARGUMENT
    assert lib.ZVKnewmodel(env, None, b"x") == NULL_ARGUMENT
    assert lib.ZVKgetenverrormsg(env) != b""
    assert lib.ZVKloadenv(None) == NULL_ARGUMENT

    for name, expected in [(b"diet", "diet"), (None, "")]:
        h = P()
        assert lib.ZVKnewmodel(env, C.byref(h), name) == 0
        m = Model(lib, env, h)
        assert m.msg == ""
        assert m.model_attr("ModelName", STRING) == (0, expected)
        assert m.model_attr("ModelSense", INT) == (0, 1)
        assert m.model_attr("Status", INT) == (0, 1)
        assert [m.count(k) for k in ("Vars", "Constrs", "QConstrs", "GenConstrs")] == [0, 0, 0, 0]
        assert lib.ZVKgetnumattributes(h) > 0
        lib.ZVKfreemodel(h)
    lib.ZVKfreemodel(None)
    assert lib.ZVKgetnumattributes(None) == 0


@pytest.mark.parametrize("call", [
    lambda l: l.ZVKaddvar(None, 0, 1, 0, b"C", None),
    lambda l: l.ZVKaddconstr(None, 0, None, None, b"<", 0, None),
    lambda l: l.ZVKupdatemodel(None),
    lambda l: l.ZVKdelvars(None, 0, None),
    lambda l: l.ZVKgetattrinfo(None, b"LB", None, None, None),
    lambda l: l.ZVKgetattrname(None, 0, C.byref(C.c_char_p())),
    lambda l: l.ZVKprefetchattr(None, b"LB"),
    lambda l: l.ZVKgetintattr(None, b"NumVars", C.byref(C.c_int())),
    lambda l: l.ZVKgetdblattrlist(None, b"LB", 0, None, None),
    lambda l: l.ZVKsetstrattrelement(None, b"VarName", 0, b"a"),
    lambda l: l.ZVK_test_loadsolution(None, 0, None, 0.0),
])
def test_null_model_refused(lib, call):
    assert call(lib) == NULL_ARGUMENT


# Every entry point that takes a model, with arguments it would otherwise accept.
MODEL_CALLS = {
    "addvar": lambda l, h: l.ZVKaddvar(h, 0, 1, 0, b"C", None),
    "addvars": lambda l, h: l.ZVKaddvars(h, 1, None, None, None, None, None),
    "addconstr": lambda l, h: l.ZVKaddconstr(h, 0, None, None, b"<", 0, None),
    "addconstrs": lambda l, h: l.ZVKaddconstrs(h, 1, ints([0, 0]), None, None, b"<", dbls([0]), None),
    "addqconstr": lambda l, h: l.ZVKaddqconstr(h, 0, None, None, 0, None, None, None, b"<", 0, None),
    "addqconstrs": lambda l, h: l.ZVKaddqconstrs(h, 1, ints([0, 0]), None, None, ints([0, 0]), None, None,
                                                 None, b"<", dbls([0]), None),
    "addgenconstrnl": lambda l, h: l.ZVKaddgenconstrnl(h, 0, None),
    "delvars": lambda l, h: l.ZVKdelvars(h, 0, None),
    "delconstrs": lambda l, h: l.ZVKdelconstrs(h, 0, None),
    "delqconstrs": lambda l, h: l.ZVKdelqconstrs(h, 0, None),
    "delgenconstrs": lambda l, h: l.ZVKdelgenconstrs(h, 0, None),
    "updatemodel": lambda l, h: l.ZVKupdatemodel(h),
    "getconstrrow": lambda l, h: l.ZVKgetconstrrow(h, 0, C.byref(C.c_int()), ints([0, 0]), dbls([0, 0]), 2),
    "getattrinfo": lambda l, h: l.ZVKgetattrinfo(h, b"LB", None, None, None),
    "getattrname": lambda l, h: l.ZVKgetattrname(h, 0, C.byref(C.c_char_p())),
    "prefetchattr": lambda l, h: l.ZVKprefetchattr(h, b"LB"),
    "getintattr": lambda l, h: l.ZVKgetintattr(h, b"NumVars", C.byref(C.c_int())),
    "setintattr": lambda l, h: l.ZVKsetintattr(h, b"ModelSense", 1),
    "getdblattr": lambda l, h: l.ZVKgetdblattr(h, b"ObjCon", C.byref(C.c_double())),
    "setdblattr": lambda l, h: l.ZVKsetdblattr(h, b"ObjCon", 1.0),
    "getstrattr": lambda l, h: l.ZVKgetstrattr(h, b"ModelName", C.byref(C.c_char_p())),
    "setstrattr": lambda l, h: l.ZVKsetstrattr(h, b"ModelName", b"n"),
    "getelement": lambda l, h: l.ZVKgetdblattrelement(h, b"LB", 0, C.byref(C.c_double())),
    "setelement": lambda l, h: l.ZVKsetcharattrelement(h, b"VType", 0, b"C"),
    "getlist": lambda l, h: l.ZVKgetintattrlist(h, b"VBasis", 0, None, None),
    "setlist": lambda l, h: l.ZVKsetstrattrlist(h, b"VarName", 0, None, None),
    "setoptimizing": lambda l, h: l.ZVK_test_setoptimizing(h, 0),
    "loadsolution": lambda l, h: l.ZVK_test_loadsolution(h, 3, dbls([0, 0, 0]), 0.0),
    "setobjective": lambda l, h: l.ZVKsetobjective(h, 0, 0.0, 0, None, None, 0, None, None, None),
    "getq": lambda l, h: l.ZVKgetq(h, C.byref(C.c_int()), None, None, None, 0),
}


@pytest.mark.parametrize("call", MODEL_CALLS.values(), ids=MODEL_CALLS.keys())
def test_environment_is_refused_as_a_model(lib, env, full, call):
    # a model takes the call; an environment, whose block is much smaller, never is read as one
    assert call(lib, full.h) == 0, full.msg
    assert call(lib, env) == INVALID_ARGUMENT
    assert lib.ZVKgetenverrormsg(env) == b"Expected a model, got an environment"
    assert lib.ZVKgetmodelerrormsg(env) == b"Expected a model, got an environment"


def test_kinds_are_told_apart_where_a_call_takes_either(lib, env, model):
    assert lib.ZVKgetnumattributes(env) == 0
    assert lib.ZVKgetenverrormsg(env) == b"Expected a model, got an environment"
    assert lib.ZVKnewmodel(model.h, C.byref(P()), b"x") == INVALID_ARGUMENT
    assert model.msg == "Expected an environment, got a model"
    # freeing one as the other does nothing: both still work
    lib.ZVKfreemodel(env)
    lib.ZVKfreeenv(model.h)
    other = P()
    assert lib.ZVKnewmodel(env, C.byref(other), b"y") == 0
    lib.ZVKfreemodel(other)
    assert model.addvar(0, 1, 0, b"C", None) == 0


VTYPES = "expected 'C', 'B', 'I', 'S' or 'N'"
SENSES = "expected '<', '>' or '='"


@pytest.mark.parametrize("call, message", [
    (lambda m: m.addvar(0.0, 1.0, 0.0, b"X", None), f"Invalid variable type 'X': {VTYPES}"),
    (lambda m: m.addvars(2, None, None, None, b"C\x07", None), f"Invalid variable type '\\x07': {VTYPES}"),
    (lambda m: m.addconstr(1, ints([0]), dbls([1.0]), b"!", 0.0, None), f"Invalid sense '!': {SENSES}"),
    (lambda m: m.addconstrs(2, ints([0, 0, 0]), None, None, b"<c", dbls([0, 0]), None),
     f"Invalid sense 'c': {SENSES}"),
    (lambda m: m.addqconstr(0, None, None, 0, None, None, None, b"\xff", 0.0, None),
     f"Invalid sense '\\xff': {SENSES}"),
    (lambda m: m.addqconstrs(1, ints([0, 0]), None, None, ints([0, 0]), None, None, None, b" ",
                             dbls([0]), None), f"Invalid sense ' ': {SENSES}"),
    (lambda m: m.set("VType", [0], [b"X"], CHAR), f"Invalid variable type 'X' for attribute 'VType': {VTYPES}"),
    (lambda m: m.set("Sense", [0], [b"\0"], CHAR), f"Invalid sense '\\x00' for attribute 'Sense': {SENSES}"),
    (lambda m: m.setcharattrelement(b"QCSense", 1, b"?"), f"Invalid sense '?' for attribute 'QCSense': {SENSES}"),
    (lambda m: m.setcharattrelement(b"GCSense", 0, b"C"), f"Invalid sense 'C' for attribute 'GCSense': {SENSES}"),
])
def test_char_arguments_refused_by_the_character(full, call, message):
    assert call(full) == INVALID_ARGUMENT
    assert full.msg == message


def test_additions_pending_until_update(model):
    assert model.addvar(0.0, 1.0, 0.0, b"B", b"a") == 0
    assert model.addvar(0.0, 1.0, 0.0, b"I", None) == 0
    assert model.count("Vars") == 0
    v = C.c_double()
    assert model.getdblattrelement(b"LB", 0, C.byref(v)) == INDEX_OUT_OF_RANGE
    assert model.msg
    # a row may only reference variables of the updated model
    assert model.addconstr(1, ints([0]), dbls([1.0]), b"<", 1.0, None) == INDEX_OUT_OF_RANGE
    assert model.addgenconstrnl(0, None) == INDEX_OUT_OF_RANGE

    assert model.updatemodel() == 0
    assert model.count("Vars") == 2
    assert model.get("VarName", [0, 1], STRING) == ["a", ""]
    assert model.get("VType", [0, 1], CHAR) == [b"B", b"I"]
    assert model.addconstr(1, ints([1]), dbls([2.0]), b"=", 3.0, b"r") == 0
    assert model.addqconstr(0, None, None, 1, ints([0]), ints([1]), dbls([1.0]), b">", 1.0, None) == 0
    assert model.addgenconstrnl(1, None) == 0
    assert model.addconstr(0, None, None, b"<", 0.0, None) == 0  # empty row is fine
    assert model.count("Constrs") == 0
    assert model.updatemodel() == 0
    assert [model.count(k) for k in ("Constrs", "QConstrs", "GenConstrs")] == [2, 1, 1]
    assert model.row(0) == ([1], [2.0])
    assert model.row(1) == ([], [])
    assert model.get("RHS", [0], DOUBLE) == [3.0]
    assert model.get("Sense", [0], CHAR) == [b"="]
    assert model.get("QCSense", [0], CHAR) == [b">"]


@pytest.mark.parametrize("call, code", [
    (lambda m: m.addvar(0.0, 1.0, 0.0, b"X", None), INVALID_ARGUMENT),
    (lambda m: m.addvar(math.nan, 1.0, 0.0, b"C", None), INVALID_ARGUMENT),
    (lambda m: m.addconstr(1, ints([0]), dbls([1.0]), b"!", 0.0, None), INVALID_ARGUMENT),
    (lambda m: m.addconstr(-1, None, None, b"<", 0.0, None), INVALID_ARGUMENT),
    (lambda m: m.addconstr(1, None, None, b"<", 0.0, None), NULL_ARGUMENT),
    (lambda m: m.addconstr(1, ints([3]), dbls([1.0]), b"<", 0.0, None), INDEX_OUT_OF_RANGE),
    (lambda m: m.addconstr(1, ints([-1]), dbls([1.0]), b"<", 0.0, None), INDEX_OUT_OF_RANGE),
    (lambda m: m.addconstr(0, None, None, b"<", math.nan, None), INVALID_ARGUMENT),
    (lambda m: m.addqconstr(0, None, None, 1, ints([0]), ints([5]), dbls([1.0]), b"<", 0.0, None),
     INDEX_OUT_OF_RANGE),
    (lambda m: m.addqconstr(0, None, None, 1, ints([0]), None, dbls([1.0]), b"<", 0.0, None), NULL_ARGUMENT),
    (lambda m: m.addgenconstrnl(3, None), INDEX_OUT_OF_RANGE),
    (lambda m: m.delvars(1, ints([3])), INDEX_OUT_OF_RANGE),
    (lambda m: m.delconstrs(-1, ints([0])), INVALID_ARGUMENT),
    (lambda m: m.delqconstrs(1, None), NULL_ARGUMENT),
    (lambda m: m.delgenconstrs(2, ints([0, 2])), INDEX_OUT_OF_RANGE),
])
def test_bad_building_input_changes_nothing(full, call, code):
    assert call(full) == code
    assert full.msg
    assert full.updatemodel() == 0
    assert [full.count(k) for k in ("Vars", "Constrs", "QConstrs", "GenConstrs")] == [3, 2, 2, 2]


def test_removal_compacts_and_remaps_rows(model):
    for i in range(5):
        assert model.addvar(0.0, 1.0, 0.0, b"C", f"v{i}".encode()) == 0
    assert model.updatemodel() == 0
    assert model.addconstr(5, ints([0, 1, 2, 3, 4]), dbls([1, 2, 3, 4, 5]), b"<", 0.0, b"a") == 0
    assert model.addconstr(2, ints([3, 1]), dbls([7, 8]), b"<", 0.0, b"b") == 0
    assert model.addconstr(1, ints([4]), dbls([9]), b"<", 0.0, b"c") == 0
    assert model.addqconstr(0, None, None, 0, None, None, None, b"<", 0.0, b"q0") == 0
    assert model.addqconstr(0, None, None, 0, None, None, None, b"<", 0.0, b"q1") == 0
    assert model.updatemodel() == 0

    assert model.delvars(3, ints([1, 3, 1])) == 0  # repeated index is harmless
    assert model.delconstrs(1, ints([2])) == 0
    assert model.delqconstrs(1, ints([0])) == 0
    assert model.addvar(0.0, 1.0, 0.0, b"C", b"new") == 0
    # removals are pending as well
    assert model.count("Vars") == 5
    assert model.get("VarName", [3], STRING) == ["v3"]

    assert model.updatemodel() == 0
    assert model.get("VarName", [0, 1, 2, 3], STRING) == ["v0", "v2", "v4", "new"]
    assert model.get("ConstrName", [0, 1], STRING) == ["a", "b"]
    assert model.get("QCName", [0], STRING) == ["q1"]
    assert model.row(0) == ([0, 1, 2], [1.0, 3.0, 5.0])
    assert model.row(1) == ([], [])
    assert [model.count(k) for k in ("Vars", "Constrs", "QConstrs")] == [4, 2, 1]


def test_rows_of_bulk_adds_follow_removals(model):
    """Rows added together keep their terms in one shared place: removing variables renumbers
    each row there, removing rows leaves the others of its add as they were, and rows of other
    adds are untouched."""
    assert model.addvars(5, None, None, None, None, None) == 0
    assert model.updatemodel() == 0
    # rows 0..3 in one add (row 2 empty), row 4 alone, rows 5..6 in another add
    assert model.addconstrs(4, ints([0, 3, 5, 5, 6]), ints([0, 1, 4, 3, 1, 2]),
                            dbls([1, 2, 3, 4, 5, 6]), b"<<<<", dbls([0] * 4), None) == 0
    assert model.addconstr(2, ints([4, 0]), dbls([7, 8]), b"<", 0.0, None) == 0
    assert model.addconstrs(2, ints([0, 1, 3]), ints([1, 3, 4]), dbls([9, 10, 11]), b"<<",
                            dbls([0, 0]), None) == 0
    assert model.updatemodel() == 0
    rows = [([0, 1, 4], [1, 2, 3]), ([3, 1], [4, 5]), ([], []), ([2], [6]), ([4, 0], [7, 8]),
            ([1], [9]), ([3, 4], [10, 11])]
    assert [model.row(r) for r in range(7)] == rows

    assert model.delvars(2, ints([1, 3])) == 0
    assert model.delconstrs(2, ints([0, 5])) == 0
    assert model.updatemodel() == 0
    assert [model.row(r) for r in range(5)] == [([], []), ([], []), ([1], [6]), ([2, 0], [7, 8]),
                                                ([2], [11])]
    # the last rows of the first add go, then the single row: the others stay readable
    assert model.delconstrs(3, ints([0, 1, 2])) == 0
    assert model.updatemodel() == 0
    assert [model.row(r) for r in range(2)] == [([2, 0], [7, 8]), ([2], [11])]
    assert model.delconstrs(1, ints([0])) == 0
    assert model.updatemodel() == 0
    assert model.count("Constrs") == 1 and model.row(0) == ([2], [11])


def test_bulk_adds_into_reused_slots_take_defaults(model):
    """Slots that removals left behind hold old values: a bulk add writes every column into
    them, its own values or the defaults."""
    assert model.addvars(4, dbls([-5] * 4), dbls([7] * 4), dbls([3] * 4), b"IIII",
                         names(["a", "b", "c", "d"])) == 0
    assert model.updatemodel() == 0
    assert model.addconstrs(4, ints([0, 1, 2, 3, 4]), ints([0, 1, 2, 3]), dbls([1, 2, 3, 4]),
                            b">>>>", dbls([9] * 4), names(["r", "s", "t", "u"])) == 0
    assert model.updatemodel() == 0
    assert model.delvars(3, ints([0, 1, 2])) == 0
    assert model.delconstrs(3, ints([0, 1, 2])) == 0
    assert model.updatemodel() == 0
    assert model.addvars(2, None, None, None, None, None) == 0
    assert model.addvars(1, dbls([-1]), None, dbls([2]), None, None) == 0
    assert model.addconstrs(2, ints([0, 0, 0]), None, None, b"<=", dbls([1, 2]), None) == 0
    assert model.updatemodel() == 0
    assert model.get("LB", [1, 2, 3], DOUBLE) == [0.0, 0.0, -1.0]
    assert model.get("UB", [1, 2, 3], DOUBLE) == [1e100] * 3
    assert model.get("Obj", [1, 2, 3], DOUBLE) == [0.0, 0.0, 2.0]
    assert model.get("VType", [1, 2, 3], CHAR) == [b"C"] * 3
    assert model.get("VarName", [1, 2, 3], STRING) == [""] * 3
    assert model.get("ConstrName", [1, 2], STRING) == ["", ""]
    assert [model.row(r) for r in range(3)] == [([0], [4.0]), ([], []), ([], [])]


def names(values):
    return (S * len(values))(*[enc(v) for v in values])


@pytest.mark.parametrize("n", [3, 70])  # names few enough to be allocated one by one, or not
def test_names_of_a_bulk_add_outlive_each_other(model, n):
    """The names of one bulk add may share their storage; each goes on its own (renamed,
    removed) and the last one takes the storage with it."""
    long = ["é" * 1000 + str(i) for i in range(4)]  # beyond what a first guess makes room for
    vnames = ["a", None, "", long[0], "b", long[1]] + [f"v{i}" for i in range(n)]
    cnames = [long[2], "r", long[3]] + [f"c{i}" for i in range(n)]
    nv, nc = len(vnames), len(cnames)
    assert model.addvars(nv, None, None, None, None, names(vnames)) == 0
    assert model.addconstrs(nc, ints([0] * (nc + 1)), None, None, b"<" * nc, dbls([0] * nc),
                            names(cnames)) == 0
    assert model.addqconstrs(2, ints([0, 0, 0]), None, None, ints([0, 0, 0]), None, None, None,
                             b"<<", dbls([0, 0]), names(["q", ""])) == 0
    assert model.addconstrs(1, ints([0, 0]), None, None, b"<", dbls([0]), None) == 0
    assert model.updatemodel() == 0
    expected = ["a", "", "", long[0], "b", long[1]] + vnames[6:]
    assert model.get("VarName", list(range(nv)), STRING) == expected
    assert model.get("ConstrName", list(range(nc + 1)), STRING) == cnames + [""]
    assert model.get("QCName", [0, 1], STRING) == ["q", ""]

    # all but two of each block: renamed or removed
    assert model.set("VarName", [0, 3], ["x", "y"], STRING) == 0
    assert model.delvars(nv - 3, ints([1, 2, 4] + list(range(6, nv)))) == 0
    assert model.delconstrs(nc - 1, ints([0] + list(range(2, nc)))) == 0
    assert model.updatemodel() == 0
    assert model.get("VarName", [0, 1, 2], STRING) == ["x", "y", long[1]]
    assert model.get("ConstrName", [0, 1], STRING) == ["r", ""]
    assert model.delconstrs(1, ints([0])) == 0  # the last name of its block
    assert model.delqconstrs(1, ints([0])) == 0
    assert model.set("VarName", [2], ["z"], STRING) == 0  # the last one of the variables' block
    assert model.updatemodel() == 0
    assert model.get("VarName", [0, 1, 2], STRING) == ["x", "y", "z"]
    assert model.get("ConstrName", [0], STRING) == [""]
    assert model.get("QCName", [0], STRING) == [""]
    assert model.addvars(n, None, None, None, None, names(vnames[6:])) == 0  # anew after all
    assert model.updatemodel() == 0
    assert model.get("VarName", list(range(3, 3 + n)), STRING) == vnames[6:]


def test_getconstrrow_checks_capacity(full):
    nnz, ind, val = C.c_int(-1), (C.c_int * 1)(), (C.c_double * 1)()
    assert full.getconstrrow(0, C.byref(nnz), ind, val, 1) == INVALID_ARGUMENT
    assert nnz.value == 2
    assert full.getconstrrow(2, C.byref(nnz), ind, val, 1) == INDEX_OUT_OF_RANGE
    assert full.getconstrrow(0, None, ind, val, 1) == NULL_ARGUMENT
    assert full.row(1) == ([0, 1], [1.0, 2.0])


def test_constraint_rows_are_copies(full):
    ind, val = ints([2]), dbls([4.0])
    assert full.addconstr(1, ind, val, b"<", 0.0, None) == 0
    ind[0], val[0] = 0, -1.0
    assert full.updatemodel() == 0
    assert full.row(2) == ([2], [4.0])


# ---- attribute table ----

@pytest.mark.parametrize("name, dtype, kind, settable", [
    ("NumVars", INT, K_MODEL, 0), ("numconstrs", INT, K_MODEL, 0), ("ModelName", STRING, K_MODEL, 1),
    ("MODELSENSE", INT, K_MODEL, 1), ("ObjCon", DOUBLE, K_MODEL, 1), ("Status", INT, K_MODEL, 0),
    ("ObjVal", DOUBLE, K_MODEL, 0), ("BarIterCount", INT, K_MODEL, 0), ("IterCount", DOUBLE, K_MODEL, 0),
    ("lb", DOUBLE, K_VAR, 1), ("UB", DOUBLE, K_VAR, 1), ("vtype", CHAR, K_VAR, 1), ("VarName", STRING, K_VAR, 1),
    ("x", DOUBLE, K_VAR, 0), ("RC", DOUBLE, K_VAR, 0), ("VBasis", INT, K_VAR, 1),
    ("RHS", DOUBLE, K_CONSTR, 1), ("sense", CHAR, K_CONSTR, 1), ("Pi", DOUBLE, K_CONSTR, 0),
    ("Lazy", INT, K_CONSTR, 1), ("CTag", STRING, K_CONSTR, 1),
    ("QCRHS", DOUBLE, K_QCONSTR, 1), ("QCSense", CHAR, K_QCONSTR, 1), ("IISQConstr", INT, K_QCONSTR, 0),
    ("QCName", STRING, K_QCONSTR, 1), ("QCSlack", DOUBLE, K_QCONSTR, 0),
    ("GenConstrName", STRING, K_GEN, 1), ("GenConstrType", INT, K_GEN, 0), ("FuncPieces", INT, K_GEN, 1),
    ("gcsense", CHAR, K_GEN, 1), ("FuncPieceError", DOUBLE, K_GEN, 1),
])
def test_attribute_info(model, name, dtype, kind, settable):
    t, k, s = C.c_int(-1), C.c_int(-1), C.c_int(-1)
    assert model.getattrinfo(name.encode(), C.byref(t), C.byref(k), C.byref(s)) == 0
    assert (t.value, k.value, s.value) == (dtype, kind, settable)
    assert model.getattrinfo(name.encode(), None, None, None) == 0
    assert model.prefetchattr(name.encode()) == 0


def test_attribute_enumeration(lib, model):
    n = lib.ZVKgetnumattributes(model.h)
    names, seen = [], {}
    for i in range(n):
        p = C.c_char_p()
        assert model.getattrname(i, C.byref(p)) == 0
        names.append(p.value.decode())
    assert "LB" in names and "VarName" in names  # canonical spelling
    assert len({s.lower() for s in names}) == n
    for name in names:
        t, k = C.c_int(), C.c_int()
        assert model.getattrinfo(name.lower().encode(), C.byref(t), C.byref(k), None) == 0
        seen.setdefault(k.value, set()).add(t.value)
    for kind in (K_VAR, K_CONSTR, K_QCONSTR, K_GEN):
        assert seen[kind] == {CHAR, INT, DOUBLE, STRING}
    p = C.c_char_p()
    for bad in (-1, n):
        assert model.getattrname(bad, C.byref(p)) == INDEX_OUT_OF_RANGE
    assert model.getattrname(0, None) == NULL_ARGUMENT


@pytest.mark.parametrize("call", [
    lambda m: m.getattrinfo(b"Foo", None, None, None),
    lambda m: m.prefetchattr(b"Foo"),
    lambda m: m.getintattr(b"Foo", C.byref(C.c_int())),
    lambda m: m.setdblattr(b"Foo", 1.0),
    lambda m: m.getdblattrelement(b"Foo", 0, C.byref(C.c_double())),
    lambda m: m.setintattrlist(b"Foo", 1, ints([0]), ints([1])),
])
def test_unknown_attribute(full, call):
    assert call(full) == UNKNOWN_ATTRIBUTE
    assert full.msg == "Unknown attribute 'Foo'"


# ---- attribute values ----

ELEMENT_VALUES = [
    ("VType", CHAR, [b"B", b"I", b"S"]), ("BranchPriority", INT, [3, -1, 7]),
    ("Obj", DOUBLE, [1.5, -2.0, 0.0]), ("VarName", STRING, ["a", "bé", ""]), ("VTag", STRING, ["t1", "t2", "t3"]),
    ("Sense", CHAR, [b">", b"="]), ("CBasis", INT, [-1, 1]), ("RHS", DOUBLE, [2.5, -3.0]),
    ("ConstrName", STRING, ["r0", "r1"]),
    ("QCSense", CHAR, [b"=", b">"]), ("IISQConstrForce", INT, [1, 0]), ("QCRHS", DOUBLE, [4.0, 5.0]),
    ("QCTag", STRING, ["qa", "qb"]),
    ("GCSense", CHAR, [b"<", b">"]), ("FuncPieces", INT, [10, 20]), ("FuncPieceError", DOUBLE, [1e-3, 1e-4]),
    ("GenConstrName", STRING, ["ga", "gb"]),
]


@pytest.mark.parametrize("name, dtype, values", ELEMENT_VALUES)
def test_element_attribute_round_trip(lib, full, name, dtype, values):
    prefix, ct = TYPES[dtype]
    idx = list(range(len(values)))
    # list form, written in reverse order to check that indices are honoured
    assert full.set(name.lower(), idx[::-1], values[::-1], dtype) == 0, full.msg
    assert full.get(name, idx, dtype) == values
    # element form
    assert getattr(lib, f"ZVKset{prefix}attrelement")(full.h, name.encode(), 1, enc(values[0])) == 0, full.msg
    out = ct()
    assert getattr(lib, f"ZVKget{prefix}attrelement")(full.h, name.encode(), 1, C.byref(out)) == 0
    assert out.value == enc(values[0])
    assert getattr(lib, f"ZVKget{prefix}attrelement")(full.h, name.encode(), len(values), C.byref(out)) \
        == INDEX_OUT_OF_RANGE
    assert getattr(lib, f"ZVKget{prefix}attrelement")(full.h, name.encode(), 0, None) == NULL_ARGUMENT


def test_element_defaults(full):
    assert full.addvar(-INF, INF, 0.0, b"C", None) == 0
    assert full.updatemodel() == 0
    assert full.get("LB", [0, 3], DOUBLE) == [0.0, -INF]
    assert full.get("UB", [0, 3], DOUBLE) == [10.0, INF]
    assert full.get("VTag", [0], STRING) == [""]
    assert full.get("GenConstrType", [0, 1], INT) == [1, 1]
    assert full.get("GCSense", [0], CHAR) == [b"="]


@pytest.mark.parametrize("name, dtype, value", [
    ("ModelName", STRING, "other"), ("ModelTag", STRING, "tag"), ("ModelSense", INT, -1), ("ObjCon", DOUBLE, 2.5),
])
def test_model_attribute_round_trip(lib, model, name, dtype, value):
    prefix = TYPES[dtype][0]
    assert getattr(lib, f"ZVKset{prefix}attr")(model.h, name.upper().encode(), enc(value)) == 0, model.msg
    assert model.model_attr(name, dtype) == (0, value)


def test_strings_are_copied(lib, full):
    buf = C.create_string_buffer(b"first")
    assert full.setstrattrelement(b"VarName", 0, buf) == 0
    assert full.setstrattr(b"ModelName", buf) == 0
    buf.value = b"XXXXX"
    assert full.get("VarName", [0], STRING) == ["first"]
    assert full.model_attr("ModelName", STRING) == (0, "first")
    assert full.setstrattrelement(b"VarName", 0, None) == NULL_ARGUMENT
    assert full.setstrattr(b"ModelName", None) == NULL_ARGUMENT


@pytest.mark.parametrize("call", [
    lambda m: m.setintattr(b"NumVars", 3),
    lambda m: m.setintattr(b"Status", 2),
    lambda m: m.setdblattr(b"ObjVal", 1.0),
    lambda m: m.setdblattrelement(b"X", 0, 1.0),
    lambda m: m.setdblattrlist(b"Pi", 1, ints([0]), dbls([1.0])),
    lambda m: m.setintattrelement(b"GenConstrType", 0, 2),
    lambda m: m.setintattrlist(b"IISQConstr", 1, ints([0]), ints([1])),
])
def test_read_only_refused(full, call):
    assert call(full) == NOT_SETTABLE
    assert "cannot be set" in full.msg


@pytest.mark.parametrize("call", [
    lambda m: m.getdblattr(b"ModelName", C.byref(C.c_double())),
    lambda m: m.getintattr(b"ObjCon", C.byref(C.c_int())),
    lambda m: m.getintattr(b"LB", C.byref(C.c_int())),
    lambda m: m.getdblattr(b"LB", C.byref(C.c_double())),
    lambda m: m.getdblattrelement(b"ObjCon", 0, C.byref(C.c_double())),
    lambda m: m.getintattrelement(b"LB", 0, C.byref(C.c_int())),
    lambda m: m.setcharattrelement(b"VarName", 0, b"C"),
    lambda m: m.getstrattrlist(b"VType", 1, ints([0]), (C.c_char_p * 1)()),
])
def test_wrong_accessor_refused(full, call):
    assert call(full) == TYPE_MISMATCH
    assert full.msg


@pytest.mark.parametrize("name, dtype, bad", [
    ("VType", CHAR, b"X"), ("Sense", CHAR, b"!"), ("QCSense", CHAR, b"\0"), ("GCSense", CHAR, b"C"),
    ("LB", DOUBLE, math.nan), ("UB", DOUBLE, math.nan), ("Obj", DOUBLE, math.nan), ("RHS", DOUBLE, math.nan),
    ("QCRHS", DOUBLE, math.nan),
])
def test_invalid_values_refused_all_or_nothing(full, name, dtype, bad):
    before = full.get(name, [0, 1], dtype)
    assert full.set(name, [0, 1], [before[1], bad], dtype) == INVALID_ARGUMENT
    assert full.msg
    assert full.get(name, [0, 1], dtype) == before


def test_model_sense_validated(model):
    assert model.setintattr(b"ModelSense", 0) == INVALID_ARGUMENT
    assert model.setdblattr(b"ObjCon", math.nan) == INVALID_ARGUMENT
    assert model.model_attr("ModelSense", INT) == (0, 1)


@pytest.mark.parametrize("name, dtype, values", [
    ("LB", DOUBLE, [7.0, 8.0]), ("VarName", STRING, ["p", "q"]), ("VType", CHAR, [b"B", b"I"]),
    ("BranchPriority", INT, [5, 6]),
])
@pytest.mark.parametrize("length, indices, with_values, code", [
    (-1, [0, 1], True, INVALID_ARGUMENT),
    (2, None, True, NULL_ARGUMENT),
    (2, [0, 1], False, NULL_ARGUMENT),
    (2, [0, 3], True, INDEX_OUT_OF_RANGE),
    (2, [1, -1], True, INDEX_OUT_OF_RANGE),
    (2, [0, -2], True, INDEX_OUT_OF_RANGE),
])
def test_list_argument_errors_write_nothing(lib, full, name, dtype, values, length, indices, with_values, code):
    prefix, ct = TYPES[dtype]
    before = full.get(name, [0, 1, 2], dtype)
    ind = ints(indices) if indices is not None else None
    src = (ct * 2)(*[enc(v) for v in values]) if with_values else None
    assert getattr(lib, f"ZVKset{prefix}attrlist")(full.h, name.encode(), length, ind, src) == code
    assert full.msg
    assert full.get(name, [0, 1, 2], dtype) == before

    # getters leave the output buffer untouched on failure
    sentinel = {CHAR: b"z", INT: 99, DOUBLE: 99.0, STRING: b"untouched"}[dtype]
    out = (ct * 2)(sentinel, sentinel) if with_values else None
    assert getattr(lib, f"ZVKget{prefix}attrlist")(full.h, name.encode(), length, ind, out) == code
    if out is not None:
        assert list(out) == [sentinel, sentinel]


def test_empty_list_is_a_no_op(full):
    assert full.getdblattrlist(b"LB", 0, None, None) == 0
    assert full.setstrattrlist(b"VarName", 0, None, None) == 0


@pytest.mark.parametrize("name, written, stored", [
    ("LB", -1e300, -INF), ("UB", 1e200, INF), ("UB", math.inf, INF), ("Obj", -math.inf, -INF),
    ("RHS", 1e100, INF), ("LB", 3.0, 3.0),
])
def test_infinite_values_clamped(full, name, written, stored):
    assert full.set(name, [0], [written], DOUBLE) == 0
    assert full.get(name, [0], DOUBLE) == [stored]


def test_infinite_bounds_clamped_on_add(model):
    assert model.addvar(-math.inf, 1e300, 0.0, b"C", None) == 0
    assert model.updatemodel() == 0
    assert model.get("LB", [0], DOUBLE) == [-INF]
    assert model.get("UB", [0], DOUBLE) == [INF]


# ---- solution and optimization state ----

SOLUTION_ELEMENT_ATTRS = [("X", 3), ("RC", 3), ("Pi", 2), ("Slack", 2), ("QCPi", 2), ("QCSlack", 2)]


def test_solution_attributes(full):
    v = C.c_double()
    for name, _ in SOLUTION_ELEMENT_ATTRS:
        assert full.getdblattrelement(name.encode(), 0, C.byref(v)) == DATA_NOT_AVAILABLE
        assert full.msg == f"Unable to retrieve attribute '{name}'"
    for name in ("ObjVal", "ObjBound", "ObjBoundC"):
        assert full.model_attr(name, DOUBLE)[0] == DATA_NOT_AVAILABLE
    assert full.model_attr("Status", INT) == (0, 1)

    lib = full.lib
    assert lib.ZVK_test_loadsolution(full.h, 2, dbls([1, 2]), 0.0) == INVALID_ARGUMENT
    assert lib.ZVK_test_loadsolution(full.h, 3, None, 0.0) == NULL_ARGUMENT
    assert lib.ZVK_test_loadsolution(full.h, 3, dbls([1.0, 2.0, 3.0]), 42.0) == 0
    assert full.get("X", [2, 0], DOUBLE) == [3.0, 1.0]
    for name, n in SOLUTION_ELEMENT_ATTRS[1:]:
        assert full.get(name, list(range(n)), DOUBLE) == [0.0] * n
    for name in ("ObjVal", "ObjBound", "ObjBoundC"):
        assert full.model_attr(name, DOUBLE) == (0, 42.0)
    assert full.model_attr("Status", INT) == (0, 2)


@pytest.mark.parametrize("change", [
    lambda m: m.addvar(0.0, 1.0, 0.0, b"C", None),
    lambda m: m.addconstr(0, None, None, b"<", 0.0, None),
    lambda m: m.addgenconstrnl(0, None),
    lambda m: m.delvars(1, ints([2])),
    lambda m: m.delqconstrs(1, ints([0])),
])
def test_structural_change_discards_solution(full, change):
    assert full.lib.ZVK_test_loadsolution(full.h, 3, dbls([1.0, 2.0, 3.0]), 1.0) == 0
    assert change(full) == 0
    assert full.getdblattrelement(b"X", 0, C.byref(C.c_double())) == DATA_NOT_AVAILABLE
    assert full.model_attr("ObjVal", DOUBLE)[0] == DATA_NOT_AVAILABLE
    assert full.model_attr("Status", INT) == (0, 1)


def test_attribute_change_keeps_solution(full):
    assert full.lib.ZVK_test_loadsolution(full.h, 3, dbls([1.0, 2.0, 3.0]), 1.0) == 0
    assert full.set("LB", [0], [0.5], DOUBLE) == 0
    assert full.updatemodel() == 0  # nothing structural pending
    assert full.get("X", [0], DOUBLE) == [1.0]


ASYNC = [("Status", INT, 1), ("BarIterCount", INT, 0), ("ObjVal", DOUBLE, UNDEF), ("ObjBound", DOUBLE, UNDEF),
         ("ObjBoundC", DOUBLE, UNDEF), ("IterCount", DOUBLE, 0.0), ("NodeCount", DOUBLE, 0.0),
         ("OpenNodeCount", DOUBLE, 0.0)]


def test_optimization_in_progress(lib, full):
    assert lib.ZVK_test_setoptimizing(full.h, 1) == 0
    for name, dtype, expected in ASYNC:
        assert full.model_attr(name, dtype) == (0, expected), name
    refused = [
        lambda: full.getintattr(b"NumVars", C.byref(C.c_int())),
        lambda: full.getstrattr(b"ModelName", C.byref(C.c_char_p())),
        lambda: full.getdblattr(b"Status", C.byref(C.c_double())),  # async name, wrong accessor
        lambda: full.setintattr(b"ModelSense", -1),
        lambda: full.getdblattrelement(b"LB", 0, C.byref(C.c_double())),
        lambda: full.setdblattrlist(b"LB", 1, ints([0]), dbls([1.0])),
        lambda: full.getattrinfo(b"LB", None, None, None),
        lambda: full.prefetchattr(b"LB"),
    ]
    for call in refused:
        assert call() == OPTIMIZATION_IN_PROGRESS
        assert full.msg == "Optimization in progress"

    assert lib.ZVK_test_setoptimizing(full.h, 0) == 0
    assert lib.ZVK_test_loadsolution(full.h, 3, dbls([0, 0, 0]), 7.0) == 0
    assert lib.ZVK_test_setoptimizing(full.h, 1) == 0
    assert full.model_attr("ObjVal", DOUBLE) == (0, 7.0)
    assert full.model_attr("Status", INT) == (0, 2)
    assert lib.ZVK_test_setoptimizing(full.h, 0) == 0
    assert full.get("LB", [0], DOUBLE) == [0.0]


# ---- call counters ----

def test_call_counters(lib, full):
    lib.ZVK_test_resetcounts()
    assert lib.ZVK_test_callcount(b"ZVKgetdblattrlist") == 0
    full.get("LB", [0, 1, 2], DOUBLE)
    assert full.getdblattrlist(b"Foo", 1, ints([0]), dbls([0])) == UNKNOWN_ATTRIBUTE  # failures count too
    assert lib.ZVK_test_callcount(b"ZVKgetdblattrlist") == 2
    assert lib.ZVK_test_callcount(b"ZVKgetdblattrelement") == 0
    assert lib.ZVKgetnumattributes(None) == 0
    assert lib.ZVK_test_callcount(b"ZVKgetnumattributes") == 1
    assert lib.ZVK_test_callcount(b"NoSuchFunction") == -1
    assert lib.ZVK_test_callcount(None) == -1
    lib.ZVK_test_resetcounts()
    assert lib.ZVK_test_callcount(b"ZVKgetdblattrlist") == 0


# ---- objective ----

def objective(m):
    """(sense, constant, Obj of every variable, [(row, col, value), ...]) of an updated model."""
    nq, r, c, v = C.c_int(), (C.c_int * 8)(), (C.c_int * 8)(), (C.c_double * 8)()
    assert m.getq(C.byref(nq), r, c, v, 8) == 0, m.msg
    assert m.count("QNZs") == nq.value
    return (m.model_attr("ModelSense", INT)[1], m.model_attr("ObjCon", DOUBLE)[1],
            m.get("Obj", list(range(m.count("Vars"))), DOUBLE),
            [(r[k], c[k], v[k]) for k in range(nq.value)])


def test_objective_names_pending_variables_and_follows_removals(model):
    for _ in range(3):
        assert model.addvar(0.0, 1.0, 5.0, b"C", None) == 0
    assert model.updatemodel() == 0
    assert model.addvar(0.0, 1.0, 7.0, b"C", None) == 0  # index 3 awaits the update
    assert model.setobjective(-1, 2.5, 3, ints([0, 3, 0]), dbls([1.0, 4.0, 2.0]),
                              2, ints([1, 3]), ints([3, 2]), dbls([6.0, 8.0])) == 0, model.msg
    assert model.updatemodel() == 0
    # replaced as a whole: the Obj given at addition is gone, terms of one column add up
    assert objective(model) == (-1, 2.5, [3.0, 0.0, 0.0, 4.0], [(1, 3, 6.0), (3, 2, 8.0)])
    assert model.setobjective(0, 0.0, 0, None, None, 1, ints([2]), ints([0]), dbls([1.0])) == 0
    assert model.delvars(1, ints([1])) == 0
    assert model.addvar(0.0, 1.0, 0.0, b"C", None) == 0
    assert model.setobjective(0, 1.0, 1, ints([4]), dbls([9.0]), 2, ints([1, 4]), ints([4, 2]),
                              dbls([1.0, 2.0])) == 0
    assert model.updatemodel() == 0
    # column 1 is gone: its term vanishes, the others move down, the sense stays
    assert objective(model) == (-1, 1.0, [0.0, 0.0, 0.0, 9.0], [(3, 1, 2.0)])


@pytest.mark.parametrize("call, code", [
    (lambda m: m.setobjective(2, 0.0, 0, None, None, 0, None, None, None), INVALID_ARGUMENT),
    (lambda m: m.setobjective(0, math.nan, 0, None, None, 0, None, None, None), INVALID_ARGUMENT),
    (lambda m: m.setobjective(0, 0.0, 1, ints([3]), dbls([1.0]), 0, None, None, None),
     INDEX_OUT_OF_RANGE),
    (lambda m: m.setobjective(0, 0.0, 1, ints([0]), dbls([math.nan]), 0, None, None, None),
     INVALID_ARGUMENT),
    (lambda m: m.setobjective(0, 0.0, 0, None, None, 1, ints([0]), ints([-1]), dbls([1.0])),
     INDEX_OUT_OF_RANGE),
    (lambda m: m.setobjective(0, 0.0, 0, None, None, 1, ints([0]), None, dbls([1.0])),
     NULL_ARGUMENT),
    (lambda m: m.setobjective(0, 0.0, -1, None, None, 0, None, None, None), INVALID_ARGUMENT),
    (lambda m: m.getq(None, None, None, None, 0), NULL_ARGUMENT),
    (lambda m: m.getq(C.byref(C.c_int()), None, None, None, 0), INVALID_ARGUMENT),
])
def test_bad_objective_input_changes_nothing(full, call, code):
    assert full.setobjective(1, 1.5, 1, ints([2]), dbls([3.0]), 1, ints([0]), ints([1]),
                             dbls([2.0])) == 0
    before = objective(full)
    assert call(full) == code
    assert full.msg
    assert objective(full) == before == (1, 1.5, [0.0, 0.0, 3.0], [(0, 1, 2.0)])
