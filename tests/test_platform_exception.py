"""The error class of _exception and the constants of _zvk."""
import pickle

import pytest

from zarvikpy._exception import ZarvikError
from zarvikpy._zvk import ZVK

ERROR_NAMES = ["OUT_OF_MEMORY", "NULL_ARGUMENT", "INVALID_ARGUMENT", "UNKNOWN_ATTRIBUTE",
               "DATA_NOT_AVAILABLE", "INDEX_OUT_OF_RANGE", "NOT_IN_MODEL",
               "OPTIMIZATION_IN_PROGRESS", "NOT_SETTABLE", "TYPE_MISMATCH"]


class Holder:
    def __str__(self):
        return "held object"


@pytest.mark.parametrize("second, message", [
    ("Variable not in model", "Variable not in model"),
    ("", ""),
    (Holder(), "held object"),
    (42, "42"),
])
def test_error_carries_code_and_second_argument(second, message):
    err = ZarvikError(7007, second)
    assert err.args == (7007, second) and err.args[1] is second
    assert err.errno == 7007
    assert err.message == message
    assert str(err) == message
    assert isinstance(err, Exception)


def test_error_keywords_raise_and_pickle():
    err = ZarvikError(message="m", errno=-1)
    assert err.args == (-1, "m") and err.errno == -1
    with pytest.raises(ZarvikError) as info:
        raise ZarvikError(0, "boom")
    assert info.value.errno == 0 and str(info.value) == "boom"
    back = pickle.loads(pickle.dumps(ZarvikError(3, "again")))
    assert type(back) is ZarvikError and back.args == (3, "again") and back.message == "again"
    assert repr(ZarvikError(1, "x")) == "ZarvikError(1, 'x')"


@pytest.mark.parametrize("args, kwargs, text", [
    ((1,), {}, r"__init__\(\) takes exactly 3 positional arguments \(2 given\)"),
    ((1, "a", "b"), {}, r"__init__\(\) takes exactly 3 positional arguments \(4 given\)"),
    ((1, "a"), {"code": 2}, "unexpected keyword argument 'code'"),
])
def test_error_argument_errors(args, kwargs, text):
    with pytest.raises(TypeError, match=text):
        ZarvikError(*args, **kwargs)


def test_error_class_is_shared_with_core():
    core = pytest.importorskip("zarvikpy._core")
    assert core.ZarvikError is ZarvikError
    assert ZarvikError.__module__ == "zarvikpy._exception"


def test_error_codes_are_distinct_and_flat_spellings_agree():
    codes = [getattr(ZVK.Error, n) for n in ERROR_NAMES]
    assert all(type(c) is int and c != 0 for c in codes)
    assert len(set(codes)) == len(codes)
    for n in ERROR_NAMES:
        assert getattr(ZVK, "ERROR_" + n) == getattr(ZVK.Error, n)
    assert ZVK.Error.NOT_IN_MODEL == 7007 and ZVK.Error.OPTIMIZATION_IN_PROGRESS == 7008


def test_constants():
    assert (ZVK.LESS_EQUAL, ZVK.GREATER_EQUAL, ZVK.EQUAL) == ("<", ">", "=")
    assert (ZVK.INFINITY, ZVK.UNDEFINED) == (1e100, 1e101)
    assert (ZVK.CONTINUOUS, ZVK.BINARY, ZVK.INTEGER) == ("C", "B", "I")
    assert (ZVK.MINIMIZE, ZVK.MAXIMIZE) == (1, -1)
