"""MVar: construction, shape operations, indexing, attribute routing and whole-array access."""
import collections.abc
import copy
import types

import numpy as np
import pytest

import zarvikpy._gridexpr as g
from zarvikpy import nlcalc
from zarvikpy._attrbridge import _getattr, _setattr
from zarvikpy._core import Var
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MVar
from zarvikpy._model import Model
from zarvikpy._zvk import ZVK

from conftest import callcount as calls  # noqa: E402


class Counted:
    """Library calls made inside the block, per function name."""

    def __init__(self, *names):
        self.names = names

    def __enter__(self):
        self.before = {n: calls(n) for n in self.names}
        return self

    def __exit__(self, *exc):
        self.made = {n: calls(n) - self.before[n] for n in self.names}


@pytest.fixture
def x23(model):
    x = model.addMVar((2, 3))
    model.update()
    return x


@pytest.fixture
def vs(model):
    out = [model.addVar() for _ in range(4)]
    model.update()
    return out


@pytest.fixture
def spy(monkeypatch):
    """Records what setAttr hands to the bridge's list writer instead of writing."""
    seen = []
    monkeypatch.setattr(g, "_settypedattrlist", lambda *args: seen.append(args))
    return seen


# ---- construction ----

def test_from_list_nested_list_and_single_var(model, vs):
    x = MVar(vs[:3])
    assert x.shape == (3,) and x.tolist() == vs[:3] and x._cmodel is model._cmodel
    assert MVar([vs[:2], vs[2:]]).shape == (2, 2)
    one = MVar(arr=vs[1])
    assert one.shape == () and one.ndim == 0 and one.size == 1 and one.item() is vs[1]
    assert one.tolist() is vs[1] and one.T.shape == ()
    assert list(vars(x)) == ["_vararr", "_cmodel"]


def test_writable_object_array_is_adopted(model, vs):
    arr = np.array(vs, dtype=object).reshape(2, 2)
    x = MVar(arr)
    assert x._vararr is arr
    view = arr.T
    assert MVar(view)._vararr is view
    # the caller's changes show through; the model handle stays what it was
    cmodel = x._cmodel
    stranger = Var(None, 0)
    arr[0, 0] = stranger
    assert x.tolist()[0][0] is stranger and x._cmodel is cmodel


def test_read_only_array_is_copied(vs):
    ro = np.broadcast_to(np.array(vs[:2], dtype=object), (3, 2))
    x = MVar(ro)
    assert x._vararr is not ro and x._vararr.flags.writeable
    assert not np.shares_memory(x._vararr, ro) and x._vararr.tolist() == ro.tolist()


@pytest.mark.parametrize("arr, shape", [
    ([], (0,)), (np.empty((2, 0), dtype=object), (2, 0)), (np.empty((0, 0, 3)), (0, 0, 3)),
])
def test_empty_handles(arr, shape):
    x = MVar(arr)
    assert x.shape == shape and x.size == 0 and x._cmodel is None
    assert x._vararr.dtype == object
    with pytest.raises(ValueError):
        x.item()


def test_empty_list_details():
    x = MVar([])
    assert x.ndim == 1 and x.tolist() == [] and bool(x) is True


def test_numeric_array_fails_on_the_first_element():
    bare = MVar.__new__(MVar)
    with pytest.raises(AttributeError, match="'float' object has no attribute '_cmodel'"):
        bare.__init__(np.zeros(3))
    assert vars(bare) == {}


def test_shape_properties_and_conversions(x23):
    assert x23.shape == (2, 3) and type(x23.shape) is tuple
    assert x23.ndim == 2 and x23.size == 6
    t = x23.T
    assert type(t) is MVar and t.shape == (3, 2)
    assert t.tolist() == [list(c) for c in zip(*x23.tolist())]
    with pytest.raises(ValueError):
        x23.item()
    assert x23[1:, 2:].item() is x23.tolist()[1][2]
    col = x23[:, :1]
    assert col.T.shape == (1, 2)
    assert x23[0].T.shape == (3,)


def test_iteration_falls_back_to_indexing(vs):
    x = MVar(vs[:3])
    parts = list(x)
    assert [p.shape for p in parts] == [(), (), ()]
    assert [p.item() for p in parts] == vs[:3]
    assert list(MVar(vs[0])) == []
    with pytest.raises(TypeError):
        len(x)


# ---- fromlist and fromvar ----

def test_fromlist_builds_flat_and_nested(model, vs):
    x = MVar.fromlist(vs)
    assert type(x) is MVar and x.shape == (4,) and x.tolist() == vs
    assert x._vararr.flags.writeable and x._cmodel is model._cmodel
    y = MVar.fromlist([vs[:2], vs[2:]])
    assert y.shape == (2, 2) and y.tolist() == [vs[:2], vs[2:]]
    assert MVar.fromlist(vs[0]).shape == ()
    assert MVar.fromlist([vs[0], vs[0]]).tolist() == [vs[0], vs[0]]


@pytest.mark.parametrize("make", [tuple, lambda v: np.array(v, dtype=object), list])
def test_fromlist_of_other_sequences_makes_a_new_array(vs, make):
    src = make(vs)
    x = MVar.fromlist(src)
    assert x.tolist() == vs and x._vararr is not src


def test_fromlist_empty():
    x = MVar.fromlist([])
    assert x.shape == (0,) and x._cmodel is None


def test_fromlist_mixes_models_and_takes_the_first(model, vs):
    other = Model()
    try:
        w = other.addVar()
        x = MVar.fromlist([w, vs[0]])
        assert x._cmodel is other._cmodel
    finally:
        other.dispose()


@pytest.mark.parametrize("make, bad", [
    (lambda v: [v[0], 3], "3"),
    (lambda v: [v[0], None], "None"),
    (lambda v: [v[0], "text"], "text"),
    (lambda v: [[v[0], v[1]], [v[2]]], None),
    (lambda v: [[v[0], 2.5], [v[1], v[2]]], "2.5"),
])
def test_fromlist_refuses_non_variables(vs, make, bad):
    src = make(vs)
    with pytest.raises(ValueError) as info:
        MVar.fromlist(src)
    text = bad if bad is not None else str(src[0])
    assert str(info.value) == f"MVar.fromlist expects a list of Vars, '{text}' is not valid input"


def test_fromlist_does_not_consume_a_generator(vs):
    gen = (v for v in vs)
    with pytest.raises(ValueError, match="generator object"):
        MVar.fromlist(gen)
    assert next(gen) is vs[0]


def test_fromlist_refuses_a_constraint(model, vs):
    c = model.addConstr(vs[0] <= 1)
    with pytest.raises(ValueError, match="expects a list of Vars"):
        MVar.fromlist([vs[0], c])


def test_fromvar(vs):
    x = MVar.fromvar(vs[2])
    assert x.shape == () and x.item() is vs[2]
    with pytest.raises(AttributeError):
        MVar.fromvar(5)


# ---- copies, views and indexing ----

class SubMVar(MVar):
    pass


def test_copy_shares_the_array_and_results_are_plain(vs):
    x = SubMVar(np.array(vs, dtype=object).reshape(2, 2))
    c = x.copy()
    assert type(c) is MVar and c is not x and c._vararr is x._vararr
    for made in (x.T, x.transpose(), x.reshape(4), x[0], x.diagonal(), x._squeeze()):
        assert type(made) is MVar


def test_transpose_shares_memory(vs):
    x = MVar(np.array(vs, dtype=object).reshape(4, 1))
    t = x.transpose()
    assert t.shape == (1, 4) and np.shares_memory(t._vararr, x._vararr)
    assert MVar(vs).transpose().shape == (4,)


def test_reshape_forms(vs):
    x = MVar(np.array(vs, dtype=object).reshape(2, 2))
    assert x.reshape(4).shape == (4,) and x.reshape((1, 4)).shape == (1, 4)
    assert x.reshape(-1).tolist() == vs and x.reshape(1, 2, 2).shape == (1, 2, 2)
    assert x.reshape(-1, order="F").tolist() == [vs[0], vs[2], vs[1], vs[3]]
    assert np.shares_memory(x.reshape(4)._vararr, x._vararr)
    with pytest.raises(TypeError):
        x.reshape(-1, "F")
    with pytest.raises(ValueError):
        x.reshape(3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'shape'"):
        x.reshape(shape=4)


def test_squeeze(vs):
    x = MVar(np.array(vs[:3], dtype=object).reshape(1, 3, 1))
    assert x._squeeze().shape == (3,)
    assert x._squeeze(axis=0).shape == (3, 1) and x._squeeze(2).shape == (1, 3)
    with pytest.raises(ValueError):
        x._squeeze(axis=1)


def test_diagonal(model):
    x = model.addMVar((4, 4))
    arr = x._vararr
    d = x.diagonal()
    assert d.shape == (4,) and d.tolist() == [arr[i, i] for i in range(4)]
    assert d._vararr.flags.writeable and not np.shares_memory(d._vararr, arr)
    assert x.diagonal(1).shape == (3,) and x.diagonal(offset=-1).tolist()[0] is arr[1, 0]
    assert x[:, ::-1].diagonal().tolist() == [arr[i, 3 - i] for i in range(4)]
    cube = model.addMVar((2, 3, 3))
    assert cube.diagonal(0, 1, 2).shape == (2, 3)
    assert cube.diagonal(axis1=0, axis2=2).shape == (3, 2)
    with pytest.raises(ValueError):
        MVar(x._vararr[0]).diagonal()


def test_indexing(x23):
    arr = x23._vararr
    one = x23[1, 2]
    assert type(one) is MVar and one.shape == () and one.item() is arr[1, 2]
    assert x23[0].shape == (3,) and x23[0][1].shape == ()
    part = x23[:, 1:3]
    assert part.shape == (2, 2) and np.shares_memory(part._vararr, arr)
    twice = x23[0][[0, 0]]
    assert twice.tolist() == [arr[0, 0], arr[0, 0]] and not np.shares_memory(twice._vararr, arr)
    assert x23[np.array([True, False])].shape == (1, 3)
    assert x23[..., None].shape == (2, 3, 1)
    assert x23[1, 2][()].shape == ()
    with pytest.raises(IndexError):
        x23[2]


# ---- attribute routing ----

def test_public_names_read_through_getattr(model, x23):
    model._load_solution(range(6))
    assert np.array_equal(x23.X, np.arange(6.0).reshape(2, 3))
    seen = []

    class Watch(MVar):
        def getAttr(self, attrname):
            seen.append(attrname)
            return "value"

    w = Watch(x23._vararr)
    assert w.Anything == "value" and seen == ["Anything"]
    for name in ("_vararr", "_cmodel", "tolist", "shape", "size", "getAttr"):
        getattr(w, name)
    assert seen == ["Anything"]


def test_underscore_names_are_the_handles_own(x23):
    with Counted("ZVKgetattrinfo") as c:
        x23._mine = 3
        assert x23._mine == 3 and vars(x23)["_mine"] == 3
        x23._typeenum = 5
        assert vars(x23)["_typeenum"] == 5 and x23._typeenum == 1
        with pytest.raises(AttributeError, match="'MVar' object has no attribute '_missing'"):
            x23._missing
        assert not hasattr(x23, "__array_interface__")
    assert c.made == {"ZVKgetattrinfo": 0}


def test_handle_made_without_constructor_does_not_recurse(x23):
    bare = MVar.__new__(MVar)
    with pytest.raises(AttributeError, match="_cmodel"):
        bare.X
    with pytest.raises(AttributeError):
        bare.getAttr("LB")
    assert not hasattr(bare, "__setstate__")
    c = copy.copy(x23)
    assert type(c) is MVar and c._vararr is x23._vararr and c._cmodel is x23._cmodel
    e = copy.deepcopy(MVar([]))
    assert e.shape == (0,) and e._cmodel is None


def test_assignment_routes_to_setattr(x23):
    x23.UB = 4.0
    assert np.all(x23.UB == 4.0) and "UB" not in vars(x23)
    with pytest.raises(AttributeError, match="'zarvikpy.MVar' object has no attribute 'Nope'"):
        x23.Nope = 1
    assert "Nope" not in vars(x23)
    with pytest.raises(AttributeError, match="Use scalar or ndarray"):
        x23.UB = None
    with pytest.raises(IndexError):
        setattr(x23, "", 1)


def test_handle_without_model_reads_empty_and_ignores_writes():
    for x in (MVar([]), MVar(np.empty((0, 3), dtype=object))):
        with Counted("ZVKgetattrinfo", "ZVKprefetchattr", "ZVKgetdblattrlist") as c:
            for got in (x.X, x.getAttr("Nope"), x.Whatever):
                assert got.dtype == np.float64 and got.shape == x.shape
            x.UB = 5
            x.Nope = None
            assert x.setAttr("UB", "junk") is None and x.prefetchAttr("X") is None
        assert set(c.made.values()) == {0}
        assert "UB" not in vars(x) and "Nope" not in vars(x)


def test_first_element_without_model(vs):
    x = MVar([Var(None, 0), vs[0]])
    assert x._cmodel is None
    with pytest.raises(ValueError, match="cannot reshape"):
        x.getAttr("LB")
    assert x.setAttr("LB", 1.0) is None


# ---- index arrays ----

def test_idxarr_values_layout_and_order(model):
    x = model.addMVar((2, 3))
    assert x._idxarr().tolist() == [[-1] * 3] * 2
    model.update()
    idx = x._idxarr()
    assert idx.dtype == np.int32 and idx.tolist() == [[0, 1, 2], [3, 4, 5]]
    f = MVar(np.asfortranarray(x._vararr))
    fidx = f._idxarr()
    assert fidx.flags.f_contiguous and fidx.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert list(fidx.flat) == [0, 1, 2, 3, 4, 5]
    t = x.T._idxarr()
    assert t.tolist() == [[0, 3], [1, 4], [2, 5]]
    assert x[1, 1]._idxarr().shape == () and int(x[1, 1]._idxarr()) == 4
    e = MVar(np.empty((0, 3), dtype=object))._idxarr()
    assert e.dtype == np.int32 and e.shape == (0, 3)


def test_idxarr_sees_pending_and_removed(model, vs):
    model.remove(vs[1])
    model.update()
    fresh = model.addVar()
    idx = MVar([vs[0], vs[1], fresh])._idxarr()
    assert idx[0] == 0 and idx[1] <= -2 and idx[2] == -1


def test_idxarr_refuses_what_int32_cannot_hold(model, vs):
    vs[0]._colno = 2 ** 40
    x = MVar(vs)
    with pytest.raises(OverflowError):
        x._idxarr()
    with pytest.raises(OverflowError):
        x.getAttr("LB")
    vs[0]._colno = 0


def test_idxarr_takes_other_integer_kinds_through_numpy(model, vs):
    vs[1]._colno = np.int64(1)
    vs[2]._colno = True
    try:
        assert MVar(vs[:3])._idxarr().tolist() == [0, 1, 1]
    finally:
        vs[1]._colno, vs[2]._colno = 1, 2


def test_idxarr_and_attributes_read_subclass_indices_through_the_attribute(model, vs):
    class Moved(Var):
        @property
        def _colno(self):
            return 2

        def __cindex__(self):
            return 2

    for i in range(3):
        _setattr(vs[i], "LB", float(i))
    moved = Moved(model._cmodel, 0)
    x = MVar(np.array([vs[0], moved, vs[1]], dtype=object))
    assert x._idxarr().tolist() == [0, 2, 1]
    assert x.getAttr("LB").tolist() == [0.0, 2.0, 1.0]
    assert _getattr(moved, "LB") == 2.0 and _getattr(vs[1], "LB") == 1.0


def test_idxarr_of_an_element_without_index(model, vs):
    c = model.addConstr(vs[0] <= 1)
    with pytest.raises(AttributeError, match="_colno"):
        MVar([vs[0], c])._idxarr()


# ---- getAttr ----

def test_get_attr_values_by_position(model, x23):
    for k, v in enumerate(x23._vararr.flat):
        _setattr(v, "LB", float(k))
        _setattr(v, "VarName", f"v{k}")
    _setattr(x23._vararr[1, 0], "VType", "B")
    model.update()
    lb = x23.getAttr("LB")
    assert lb.dtype == np.float64 and lb.tolist() == [[0, 1, 2], [3, 4, 5]]
    vt = x23.VType
    assert vt.dtype == np.dtype("U1") and vt[1, 0] == "B" and vt[0, 0] == "C"
    assert x23.VBasis.dtype == np.int32 and x23.VBasis.shape == (2, 3)
    names = x23.VarName
    assert names.dtype == object and names[1, 2] == "v5"
    assert x23.T.getAttr("LB").tolist() == [[0, 3], [1, 4], [2, 5]]
    zero_d = x23[1, 1].getAttr("LB")
    assert zero_d.shape == () and zero_d == 4.0
    assert np.all(np.isinf(x23.UB))


def test_get_attr_is_one_list_read(x23):
    with Counted("ZVKgetattrinfo", "ZVKgetdblattrlist", "ZVKgetdblattrelement") as c:
        x23.getAttr("LB")
    assert c.made == {"ZVKgetattrinfo": 1, "ZVKgetdblattrlist": 1, "ZVKgetdblattrelement": 0}


@pytest.mark.parametrize("name, message", [
    ("RHS", "'zarvikpy.Var' object has no attribute 'RHS'"),
    ("QCRHS", "'zarvikpy.Var' object has no attribute 'QCRHS'"),
    ("NumVars", "'zarvikpy.Var' object has no attribute 'NumVars'"),
    ("Nope", "'zarvikpy.MVar' object has no attribute 'Nope'"),
])
def test_get_attr_refusals(x23, name, message):
    with pytest.raises(AttributeError) as info:
        x23.getAttr(name)
    assert str(info.value) == message


def test_get_attr_library_error_names_the_handle(model):
    x = model.addMVar(2)
    with pytest.raises(ZarvikError) as info:
        x.getAttr("LB")
    assert info.value.args[1] is x


def test_get_attr_while_optimizing(model, x23):
    model._set_optimizing(True)
    try:
        with pytest.raises(AttributeError, match="cannot be queried while optimization"):
            x23.LB
    finally:
        model._set_optimizing(False)


@pytest.mark.parametrize("use", [
    lambda x: x.getAttr("LB"),
    lambda x: x.setAttr("LB", 1.0),
    lambda x: setattr(x, "UB", np.ones(x.shape)),
])
def test_elements_of_two_models_are_refused(model, vs, use):
    other = Model()
    try:
        w = other.addVar()
        other.update()
        x = MVar([vs[0], w, vs[1]])
        with Counted("ZVKgetdblattrlist", "ZVKsetdblattrlist") as c:
            with pytest.raises(ZarvikError) as info:
                use(x)
        assert set(c.made.values()) == {0}
        code, msg = info.value.args
        assert code == ZVK.Error.NOT_IN_MODEL
        assert repr(model._cmodel) in msg and repr(other._cmodel) in msg
        assert _getattr(w, "LB") == 0.0 and _getattr(vs[0], "LB") == 0.0
    finally:
        other.dispose()


# ---- setAttr ----

@pytest.mark.parametrize("value, expected", [
    (1, [1.0] * 6),
    (2.5, [2.5] * 6),
    (np.array([[7]]), [7.0] * 6),
    (np.array(7), [7.0] * 6),
    (np.array([True]), [1.0] * 6),
    (np.arange(6).reshape(2, 3), [0, 1, 2, 3, 4, 5]),
    ([5], [5] * 6),
    ((5,), [5] * 6),
    ({5}, [5] * 6),
    ("text", ["text"] * 6),
])
def test_set_attr_value_forms(x23, spy, value, expected):
    assert x23.setAttr("UB", value) is None
    (obj, name, attrtype, idx, values), = spy
    assert obj is x23 and name == "UB" and attrtype == 2
    # a function bound in the bridge's place gets the indices as a list of ints
    assert type(idx) is list and idx == [0, 1, 2, 3, 4, 5] and {type(i) for i in idx} == {int}
    assert list(values) == expected
    assert [type(v) for v in values] == [type(e) for e in expected]


@pytest.mark.parametrize("value", [
    np.ones(6), np.ones((3, 2)), [[1, 2, 3], [4, 5, 6]], [1, 2], [],
])
def test_set_attr_shape_mismatch(x23, spy, value):
    with pytest.raises(AttributeError) as info:
        x23.setAttr("UB", value)
    assert str(info.value) == "Shape mismatch" and spy == []


@pytest.mark.parametrize("value, expected", [
    ([1, 2, 3], [1, 2, 3]), ((1, 2, 3), [1, 2, 3]), (range(3), [0, 1, 2]),
    ([9], [9, 9, 9]), (iter([4]), [4, 4, 4]),
])
def test_set_attr_iterables_on_one_dimension(model, spy, value, expected):
    x = model.addMVar(3)
    x.setAttr("LB", value)
    assert list(spy[0][4]) == expected


def test_set_attr_on_zero_dimensional_handle(x23, spy):
    x23[0, 0].setAttr("LB", [3])
    assert list(spy[0][4]) == [3] and list(spy[0][3]) == [0]


def test_get_attr_hands_a_function_in_the_bridges_place_a_list_of_ints(x23, monkeypatch):
    seen = []

    def read(obj, name, attrtype, idx):
        seen.append(idx)
        return [float(i) for i in idx]
    monkeypatch.setattr(g, "_gettypedattrlist", read)
    assert x23.T.getAttr("LB").tolist() == [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]
    assert seen == [[0, 3, 1, 4, 2, 5]] and type(seen[0]) is list
    assert {type(i) for i in seen[0]} == {int}


@pytest.mark.parametrize("value", [None, object(), 1j])
def test_set_attr_refuses_other_values(x23, spy, value):
    with pytest.raises(AttributeError) as info:
        x23.setAttr("LB", value)
    assert str(info.value) == "Use scalar or ndarray to set attribute"


class _Table(collections.abc.Mapping):
    """A mapping that is no dict."""

    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class _DictSub(dict):
    pass


@pytest.mark.parametrize("mapping", [
    {0: 5.0, 1: 6.0, 2: 7.0}, {0: 5.0}, {3: 100.0}, {}, collections.OrderedDict({0: 5.0}),
    types.MappingProxyType({0: 5.0}), _Table({0: 5.0, 1: 6.0, 2: 7.0}), _DictSub({0: 5.0}),
])
@pytest.mark.parametrize("handle, attr", [
    ("x", "UB"), ("x", "VarName"), ("c", "RHS"), ("q", "QCRHS"), ("g", "FuncPieces"),
])
def test_set_attr_refuses_mappings(model, mapping, handle, attr):
    x = model.addMVar(3, ub=4.0, name="x")
    y = model.addMVar(3)
    h = {"c": lambda: model.addConstr(x <= 1.0), "q": lambda: model.addConstr(x * x <= 2.0),
         "g": lambda: model.addGenConstrNL(y, nlcalc.exp(x)), "x": lambda: x}[handle]()
    model.update()
    before = h.getAttr(attr).tolist()
    for write in (lambda: h.setAttr(attr, mapping), lambda: setattr(h, attr, mapping)):
        with pytest.raises(TypeError, match=f"^'[a-zA-Z_.]*{type(mapping).__name__}' is a mapping"):
            write()
    assert h.getAttr(attr).tolist() == before


def test_set_attr_one_element_text_array_fails_in_float(x23, spy):
    with pytest.raises(ValueError):
        x23.setAttr("VarName", np.array(["a"]))


@pytest.mark.parametrize("name, value, message", [
    ("X", None, "Attribute 'X' cannot be set"),
    ("RC", np.ones(99), "Attribute 'RC' cannot be set"),
    ("RHS", 1.0, "'zarvikpy.Var' object has no attribute 'RHS'"),
    ("Nope", 1.0, "'zarvikpy.MVar' object has no attribute 'Nope'"),
])
def test_set_attr_name_checks_come_first(x23, spy, name, value, message):
    with pytest.raises(AttributeError) as info:
        x23.setAttr(name, value)
    assert str(info.value) == message and spy == []


def test_set_attr_writes_through_the_library(model, x23):
    f = MVar(np.asfortranarray(x23._vararr))
    vals = np.arange(6.0).reshape(2, 3)
    with Counted("ZVKgetattrinfo", "ZVKsetdblattrlist", "ZVKsetdblattrelement") as c:
        f.setAttr("LB", vals)
    assert c.made == {"ZVKgetattrinfo": 1, "ZVKsetdblattrlist": 1, "ZVKsetdblattrelement": 0}
    model.update()
    assert [_getattr(v, "LB") for v in x23._vararr.flat] == list(range(6))
    x23.UB = np.inf
    x23.VType = "I"
    x23.VarName = np.array([["a", "b", "c"], ["d", "e", "f"]])
    x23.BranchPriority = np.array([[1, 2, 3], [4, 5, 6]])
    model.update()
    assert np.all(np.isposinf(x23.UB)) and np.all(x23.VType == "I")
    assert x23.VarName.tolist() == [["a", "b", "c"], ["d", "e", "f"]]
    assert x23.BranchPriority.tolist() == [[1, 2, 3], [4, 5, 6]]


def test_set_attr_library_error_propagates(model):
    x = model.addMVar(2)
    model.update()
    with pytest.raises(AttributeError, match="sense|type|Invalid"):
        x.VType = "Q"


# ---- prefetchAttr and __dir__ ----

def test_prefetch(x23):
    with Counted("ZVKprefetchattr") as c:
        assert x23.prefetchAttr("LB") is None
    assert c.made == {"ZVKprefetchattr": 1}
    with pytest.raises(AttributeError) as info:
        x23.prefetchAttr("RHS")
    assert str(info.value) == "'zarvikpy.MVar' object has no attribute 'RHS'"


def test_dir(x23):
    names = dir(x23)
    assert names == sorted(set(names))
    assert {"getAttr", "_vararr", "_cmodel", "LB", "X", "VarName", "tolist"} <= set(names)
    assert "RHS" not in names and "QCRHS" not in names
    x23._extra = 1
    assert "_extra" in dir(x23)


def test_dir_of_empty_handle_asks_with_no_model(monkeypatch):
    seen = []
    monkeypatch.setattr(g, "_attrlist", lambda cm, t: seen.append((cm, t)) or ["ZZ"])
    names = dir(MVar([]))
    assert seen == [(None, 1)] and "ZZ" in names and "getAttr" in names


@pytest.mark.parametrize("call, message", [
    (lambda x: x.getAttr(), "getAttr() takes exactly 2 positional arguments (1 given)"),
    (lambda x: x.setAttr("LB"), "setAttr() takes exactly 3 positional arguments (2 given)"),
    (lambda x: x.prefetchAttr("LB", 1), "prefetchAttr() takes exactly 2 positional arguments (3 given)"),
    (lambda x: x.diagonal(0, 0, 1, 2), "diagonal() takes at most 4 positional arguments (5 given)"),
    (lambda x: x.copy(1), "copy() takes exactly 1 positional argument (2 given)"),
    (lambda x: MVar.fromlist(), "fromlist() takes exactly 1 positional argument (0 given)"),
    (lambda x: MVar(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda x: x.getAttr(attr="LB"), "getAttr() got an unexpected keyword argument 'attr'"),
])
def test_argument_errors(x23, call, message):
    with pytest.raises(TypeError) as info:
        call(x23)
    assert str(info.value) == message


def test_keywords(x23, spy):
    assert x23.getAttr(attrname="LB").shape == (2, 3)
    x23.setAttr(attrname="LB", value=1)
    assert x23.diagonal(offset=1, axis1=0, axis2=1).shape == (2,)
    assert MVar.fromlist(varlist=x23.tolist()[0]).shape == (3,)
    assert MVar.fromvar(var=x23.tolist()[0][0]).shape == ()


# ---- leaks ----

def test_no_leaks(model, x23, vs, no_leak):
    other = Model()
    w = other.addVar()
    mixed = MVar([vs[0], w])
    vals = np.ones((2, 3))
    flat = x23.tolist()[0]

    def run():
        MVar(vs)
        MVar(np.broadcast_to(np.array(vs, dtype=object), (2, 4)))
        MVar.fromlist(flat)
        MVar.fromlist([vs[:2], vs[2:]])
        x23[1, 2]
        x23[:, ::-1].diagonal()
        x23.T.reshape(-1, order="F")._squeeze()
        x23._idxarr()
        x23.getAttr("LB")
        x23.VarName
        x23.setAttr("UB", vals)
        x23.UB = 3.0
        x23.VType = ["C"]
        x23.prefetchAttr("LB")
        dir(x23)
        for bad in (lambda: mixed.getAttr("LB"), lambda: x23.setAttr("UB", np.ones(6)),
                    lambda: x23.getAttr("RHS"), lambda: MVar.fromlist([vs[0], 1]),
                    lambda: x23._nothing):
            try:
                bad()
            except (ZarvikError, AttributeError, ValueError):
                pass

    try:
        no_leak(run, repeat=1000)
    finally:
        other.dispose()
