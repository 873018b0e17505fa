"""The utility module _util: model holders, the C function _ptr, value tests, shapes and kernels."""
import ctypes
import math
import operator

import numpy as np
import pytest
import scipy.sparse as sp

from zarvikpy import _util as u


def capsule_function(module, name, restype, *argtypes):
    """The C function `name` of a module's table, callable with Python's error checking."""
    cap = module.__capi__[name]
    ctypes.pythonapi.PyCapsule_GetName.restype = ctypes.c_char_p
    ctypes.pythonapi.PyCapsule_GetName.argtypes = [ctypes.py_object]
    sig = ctypes.pythonapi.PyCapsule_GetName(cap)
    ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
    ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    addr = ctypes.pythonapi.PyCapsule_GetPointer(cap, sig)
    return sig.decode(), ctypes.PYFUNCTYPE(restype, *argtypes)(addr)


@pytest.fixture(scope="module")
def ptr():
    sig, fn = capsule_function(u, "_ptr", ctypes.c_void_p, ctypes.py_object)
    assert sig == "void *(PyObject *)"
    return fn


# ---- holders and _ptr ----

def test_ptr_gives_the_held_pointers(ptr):
    model, env = u.CModel("m"), u.CEnv()
    assert ptr(model) == model.address != 0
    assert ptr(env) == env.address != 0
    assert ptr(None) is None


@pytest.mark.parametrize("obj", [0, "model", 1.5, object(), u.CModel])
def test_ptr_refuses_other_objects(ptr, obj):
    with pytest.raises(TypeError):
        ptr(obj)


def test_disposed_model_is_refused_everywhere(ptr):
    model = u.CModel()
    model.dispose()
    model.dispose()  # a second dispose is harmless
    with pytest.raises(ValueError, match="^Model has been disposed$"):
        ptr(model)
    with pytest.raises(ValueError, match="^Model has been disposed$"):
        model.address


def test_cmodel_name_reaches_the_library():
    lib = ctypes.CDLL(u.__file__.rsplit("/", 1)[0] + "/libzarvik120.so")
    lib.ZVKgetstrattr.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
    out = ctypes.c_char_p()
    for args, kwargs, expected in [((), {}, b""), (("mine",), {}, b"mine"),
                                   ((), {"name": "kw é"}, "kw é".encode())]:
        m = u.CModel(*args, **kwargs)
        assert lib.ZVKgetstrattr(m.address, b"ModelName", ctypes.byref(out)) == 0
        assert out.value == expected


@pytest.mark.parametrize("call, exc, message", [
    (lambda: u.CModel("a\0b"), ValueError, "embedded null character"),
    (lambda: u.CModel(5), TypeError, "name must be str, not int"),
    (lambda: u.CModel("a", "b"), TypeError, r"CModel\(\) takes at most 1 positional argument \(2 given\)"),
    (lambda: u.CModel(nom="a"), TypeError, "unexpected keyword argument 'nom'"),
    (lambda: u.CEnv(1), TypeError, r"CEnv\(\) takes exactly 0 positional arguments \(1 given\)"),
])
def test_holder_construction_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


def test_holders_do_not_leak(no_leak):
    def make():
        u.CModel("x").dispose()
        u.CModel("y")
        u.CEnv()
    no_leak(make)


# ---- value tests ----

class Floaty:
    def __float__(self):
        return 1.0


@pytest.mark.parametrize("value, expected", [
    (0, True), (-1, True), (2.5, True), (True, True), (False, True), (2**62, True),
    (math.inf, True), (math.nan, True),
    (np.float64(1), True), (np.float32(1), True), (np.float16(1), True), (np.int8(3), True),
    (np.uint64(2**63), True), (np.int64(-4), True), (np.bool_(True), True), (np.longdouble(2), True),
    (10**400, False),  # float() refuses it
    (1j, False), (np.complex128(1), False), ("1", False), (b"1", False), (None, False),
    (np.array(1.0), False), (np.array([1.0]), False), (np.zeros((2, 2)), False),
    (sp.csr_matrix((1, 1)), False), ([1], False), ((1,), False), ({}, False), (Floaty(), False),
    (np.timedelta64(1, "s"), False), (np.datetime64("2020-01-01"), False), (np.str_("a"), False),
])
def test_isscalar(value, expected):
    assert u._isscalar(value) is expected
    if expected:
        float(value)


@pytest.mark.parametrize("value, expected", [
    ("", True), ("abc", True), (np.str_("x"), True), (b"abc", False), (1, False), (None, False),
    (["a"], False), (np.array("a"), False),
])
def test_isstr(value, expected):
    assert u._isstr(value) is expected


@pytest.mark.parametrize("text, expected", [
    ("", b""), ("Obj", b"Obj"), ("ü€", "ü€".encode()), ("a b", b"a b"),
])
def test_string_bytes_round_trip(text, expected):
    assert u._stringtobytes(text) == expected
    assert type(u._stringtobytes(text)) is bytes
    assert u._bytestostring(expected) == text
    assert u._bytestostring(bytearray(expected)) == text


@pytest.mark.parametrize("fn, value, exc", [
    (u._stringtobytes, "a\0b", ValueError),
    (u._stringtobytes, b"abc", TypeError),
    (u._stringtobytes, None, TypeError),
    (u._stringtobytes, "\udc80", UnicodeEncodeError),
    (u._bytestostring, "abc", TypeError),
    (u._bytestostring, 5, TypeError),
    (u._bytestostring, b"\xff", UnicodeDecodeError),
])
def test_string_conversion_errors(fn, value, exc):
    with pytest.raises(exc):
        fn(value)


# ---- shapes ----

@pytest.mark.parametrize("args, expected", [
    ((3,), (3,)), ((np.int64(2),), (2,)), (((),), ()), (((2, 3),), (2, 3)), (([4, 1],), (4, 1)),
    (((0, 2),), (0, 2)),
    (((2, 3), (3,)), (2, 3)), (((2, 1), (1, 4)), (2, 4)), (((), (5,)), (5,)), ((3, (2, 1)), (2, 3)),
    (((0,), (1,)), (0,)), (((4, 1, 3), (2, 1)), (4, 2, 3)),
])
def test_broadcast_shapes(args, expected):
    result = u._broadcast_shapes(*args)
    assert result == expected and type(result) is tuple
    assert all(type(d) is int for d in result)
    if len(args) == 2:
        assert result == np.broadcast_shapes(*args)


@pytest.mark.parametrize("args, exc", [
    (((2,), (3,)), ValueError), (((2, 3), (3, 2)), ValueError), (((-1,),), ValueError),
    ((2.0,), TypeError), ((("a",),), TypeError), (("ab",), TypeError), ((None,), TypeError),
])
def test_broadcast_shapes_errors(args, exc):
    with pytest.raises(exc):
        u._broadcast_shapes(*args)


MATMUL_OK = [((3,), (3,)), ((2, 3), (3,)), ((3,), (3, 4)), ((2, 3), (3, 4)), ((5, 2, 3), (3, 4)),
             ((2, 3), (5, 3, 4)), ((5, 1, 2, 3), (4, 3, 2)), ((0, 3), (3, 2)), ((2, 0), (0, 4)),
             ((3,), (2, 3, 4)), ((2, 2, 3), (3,))]
MATMUL_BAD = [((3,), (4,)), ((2, 3), (4, 5)), ((), (3,)), ((3,), ()), ((), ()),
              ((2, 2, 3), (3, 3, 4)), ((2, 3), (2,))]


@pytest.mark.parametrize("s1, s2", MATMUL_OK)
def test_matmul_shape_follows_numpy(s1, s2):
    expected = (np.ones(s1) @ np.ones(s2)).shape if len(s1) + len(s2) > 2 else ()
    assert u._matmul_shape(s1, s2) == expected
    assert u._matmul_shape(s1, s2, do_raise=False) == expected
    assert type(u._matmul_shape(s1, s2)) is tuple


@pytest.mark.parametrize("s1, s2", MATMUL_BAD)
def test_matmul_shape_refuses_like_numpy(s1, s2):
    with pytest.raises(ValueError):
        np.ones(s1) @ np.ones(s2)
    with pytest.raises(ValueError):
        u._matmul_shape(s1, s2, do_raise=True)
    assert u._matmul_shape(s1, s2, False) is None


@pytest.mark.parametrize("axis, ndim, expected", [
    (None, 0, []), (None, 3, [-1, -1, -1]), (0, 1, [-1]), (0, 2, [-1, 0]), (1, 2, [0, -1]),
    (1, 3, [0, -1, 1]), (-1, 3, [0, 1, -1]), (np.int64(0), 2, [-1, 0]), ((0, 2), 3, [-1, 0, -1]),
    ((), 2, [0, 1]), ([1], 2, [0, -1]),
])
def test_axis_to_axeslist(axis, ndim, expected):
    assert u._axis_to_axeslist(axis, ndim) == expected


@pytest.mark.parametrize("axis, ndim", [
    (2, 2), (0, 0), (-3, 2), (1.0, 2), ("0", 2), (True, 2), ((0, 0), 2), ((0, 5), 2), ((0, -2), 2),
])
def test_axis_to_axeslist_rejects_with_index_error(axis, ndim):
    with pytest.raises(IndexError):
        u._axis_to_axeslist(axis, ndim)


@pytest.mark.parametrize("axis", [None, [], 0])
@pytest.mark.parametrize("ndim", [65, -1, 2**64 - 1])
def test_axis_to_axeslist_bounds_the_dimension_count(axis, ndim):
    # no array has more than numpy's 64 dimensions: a larger count would never finish
    with pytest.raises(ValueError):
        u._axis_to_axeslist(axis, ndim)
    assert len(u._axis_to_axeslist(axis if axis != 0 else None, 64)) == 64


# ---- _all_refs_match ----

def cells(n):
    arr = np.empty(n, dtype=object)
    for i in range(n):
        arr[i] = [i]  # distinct objects that compare equal to copies
    return arr


def test_all_refs_match():
    src = cells(6).reshape(2, 3)
    copy = np.empty((2, 3), dtype=object)
    for idx in np.ndindex(2, 3):
        copy[idx] = list(src[idx])
    assert u._all_refs_match(src, src)
    assert u._all_refs_match(src[:, ::2], src[:, ::2].copy())  # views and copies of references
    assert u._all_refs_match(src.T.copy(), src.T)
    single = np.empty((), dtype=object)
    single[()] = src[1, 2]
    assert u._all_refs_match(src[1:, 2:].reshape(()), single)  # one addressed cell, 0-d
    assert not u._all_refs_match(copy, src)  # equal values, other objects
    assert not u._all_refs_match(src[:1], src)  # broadcasting is never a match
    assert not u._all_refs_match(src.reshape(3, 2), src)
    assert not u._all_refs_match(src[:, ::-1], src)
    assert u._all_refs_match(src[:0], src[:0])
    assert not u._all_refs_match(np.zeros(3), np.zeros(3))  # not object arrays
    assert not u._all_refs_match(src.tolist(), src)


# ---- matrix-product kernels ----

def pair(a, b):
    return (a, b)


def record(terms):
    return ("sum", tuple(terms))


def labelled(shape, tag):
    arr = np.empty(shape, dtype=object)
    for idx in np.ndindex(*shape):
        arr[idx] = tag + "".join(map(str, idx))
    return arr


@pytest.mark.parametrize("s1, s2", [s for s in MATMUL_OK if 0 not in s[0] + s[1]])
def test_dense_kernel_matches_numpy_values(s1, s2):
    rng = np.random.default_rng(1)
    a, b = rng.integers(-5, 5, s1), rng.integers(-5, 5, s2)
    out = u._dense_matmul_kernel(a.astype(object), b.astype(object),
                                 f_multiply=operator.mul, f_sum=sum)
    assert out.dtype == object and out.shape == np.matmul(a, b).shape
    assert np.array_equal(out.astype(np.int64), np.matmul(a, b))


def test_dense_kernel_forms_terms_left_first_in_inner_order():
    a, b = labelled((2, 3), "a"), labelled((3, 2), "b")
    out = u._dense_matmul_kernel(a, b, f_multiply=pair, f_sum=record)
    assert out[1, 0] == ("sum", (("a10", "b00"), ("a11", "b10"), ("a12", "b20")))
    vec = u._dense_matmul_kernel(labelled((2,), "x"), labelled((2,), "y"), pair, record)
    assert vec.shape == () and vec[()] == ("sum", (("x0", "y0"), ("x1", "y1")))


def test_dense_kernel_empty_inner_dimension_sums_nothing():
    out = u._dense_matmul_kernel(np.empty((2, 0), object), np.empty((0, 3), object),
                                 f_multiply=pair, f_sum=record)
    assert out.shape == (2, 3) and all(c == ("sum", ()) for c in out.flat)


@pytest.mark.parametrize("shape, fmt", [((3,), "csr"), ((2, 3), "coo"), ((4, 2, 3), "csc")])
def test_sparse_right_kernel(shape, fmt):
    dense = np.array([[1.0, 0.0], [0.0, 2.0], [3.0, -1.0]])
    mat = sp.coo_matrix(dense).asformat(fmt)
    left = np.arange(math.prod(shape)).reshape(shape)
    out = u._sparse_right_matmul_kernel(left.astype(object), mat,
                                        f_multiply=operator.mul, f_sum=sum)
    assert out.dtype == object
    assert np.array_equal(out.astype(float), left @ dense)
    terms = u._sparse_right_matmul_kernel(labelled((1, 3), "t"), mat, f_multiply=pair, f_sum=record)
    # the tree first, then the coefficient; stored zeros form no term
    assert terms[0, 0] == ("sum", (("t00", 1.0), ("t02", 3.0)))


@pytest.mark.parametrize("shape", [(3,), (3, 2), (4, 3, 2)])
def test_sparse_left_kernel(shape):
    dense = np.array([[0.0, 2.0, 0.0], [1.0, 0.0, 5.0]])
    mat = sp.csr_matrix(dense)
    right = np.arange(math.prod(shape)).reshape(shape)
    out = u._sparse_left_matmul_kernel(mat, right.astype(object), f_multiply=operator.mul, f_sum=sum)
    assert out.dtype == object
    assert np.array_equal(out.astype(float), dense @ right)
    terms = u._sparse_left_matmul_kernel(mat, labelled((3,), "r"), f_multiply=pair, f_sum=record)
    assert terms[1] == ("sum", ((1.0, "r0"), (5.0, "r2")))
    assert terms[0] == ("sum", ((2.0, "r1"),))


def test_sparse_kernels_pass_coefficients_unconverted_and_merge_duplicates():
    mat = sp.coo_matrix((np.array([1, 2, 7], dtype=np.int64), ([0, 0, 1], [1, 1, 0])), shape=(2, 2))
    out = u._sparse_left_matmul_kernel(mat, labelled((2,), "r"), f_multiply=pair, f_sum=record)
    assert out[0] == ("sum", ((3, "r1"),)) and type(out[0][1][0][0]) is int
    empty = u._sparse_right_matmul_kernel(labelled((2,), "l"), sp.csr_matrix((2, 3)), pair, record)
    assert empty.shape == (3,) and all(c == ("sum", ()) for c in empty.flat)


@pytest.mark.parametrize("call, exc", [
    (lambda: u._sparse_right_matmul_kernel(np.ones((2, 3), object), sp.eye(4), pair, record), ValueError),
    (lambda: u._sparse_left_matmul_kernel(sp.eye(2), np.ones((3,), object), pair, record), ValueError),
    (lambda: u._sparse_right_matmul_kernel(np.ones((2, 2), object), np.eye(2), pair, record), TypeError),
    (lambda: u._dense_matmul_kernel(np.ones((2, 3), object), np.ones((2, 3), object), pair, record),
     ValueError),
    (lambda: u._dense_matmul_kernel(np.ones((), object), np.ones((2,), object), pair, record), ValueError),
])
def test_kernel_shape_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_error_message_functions():
    from zarvikpy import _exception

    lib = ctypes.CDLL(u.__file__.rsplit("/", 1)[0] + "/libzarvik120.so")
    lib.ZVKgetintattr.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
    for name in ("_get_model_errormsg_string", "_get_env_errormsg_string"):
        sig, fn = capsule_function(_exception, name, ctypes.py_object, ctypes.c_void_p)
        assert sig == "PyObject *(void *)"
        assert fn(None) == ""
    _, model_msg = capsule_function(_exception, "_get_model_errormsg_string", ctypes.py_object,
                                    ctypes.c_void_p)
    _, env_msg = capsule_function(_exception, "_get_env_errormsg_string", ctypes.py_object,
                                  ctypes.c_void_p)
    m = u.CModel()
    assert model_msg(m.address) == ""
    assert lib.ZVKgetintattr(m.address, b"Nope", ctypes.byref(ctypes.c_int())) != 0
    assert model_msg(m.address) == "Unknown attribute 'Nope'"
    # the library cuts long messages at a byte count, possibly inside a UTF-8 sequence
    assert lib.ZVKgetintattr(m.address, ("x" + "é" * 400).encode(), ctypes.byref(ctypes.c_int())) != 0
    text = model_msg(m.address)
    assert text.startswith("Unknown attribute 'xéé") and text.endswith("\ufffd")
    assert env_msg(u.CEnv().address) == ""
