"""MConstr, MQConstr and MGenConstr: storage, counts, text form, fromlist, indexing, attributes."""

import numpy as np
import pytest

import zarvikpy._gridexpr as g
from zarvikpy._attrbridge import _getattr
from zarvikpy._core import Constr, GenConstr, NLExpr, QConstr, _ExprTree
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MConstr, MGenConstr, MQConstr
from zarvikpy._model import Model
from zarvikpy._zvk import ZVK

from conftest import callcount as calls, raises_assertion  # noqa: E402


PENDING = "GenConstr has not yet been added to the model"
REMOVED = "GenConstr was removed from the model"


class Setup:
    """A model with variables and constraints of every kind, updated once."""

    def __init__(self, model):
        self.m = model
        self.vs = [model.addVar() for _ in range(6)]
        model.update()
        self.cs = [model.addConstr(v <= float(i)) for i, v in enumerate(self.vs)]
        self.qs = [model.addConstr(v * v <= 1.0) for v in self.vs]
        self.ys = [model.addVar() for _ in range(4)]
        model.update()
        self.gs = [model.addGenConstrNL(y, NLExpr(_ExprTree._from_var(v)))
                   for y, v in zip(self.ys, self.vs)]
        model.update()

    def elems(self, cls):
        return {MConstr: self.cs, MQConstr: self.qs, MGenConstr: self.gs}[cls]

    def add(self, cls):
        v = self.vs[0]
        if cls is MConstr:
            return self.m.addConstr(v >= 0.0)
        if cls is MQConstr:
            return self.m.addConstr(v * v >= 0.0)
        y = self.m.addVar()
        self.m.update()
        return self.m.addGenConstrNL(y, NLExpr(_ExprTree._from_var(v)))


@pytest.fixture
def s(model):
    return Setup(model)


KINDS = [MConstr, MQConstr, MGenConstr]
ARRNAME = {MConstr: "_constrarr", MQConstr: "_qconstrarr", MGenConstr: "_constrarr"}
PARAM = {MConstr: "constrarr", MQConstr: "qconstrarr", MGenConstr: "constrarr"}
INDEX = {MConstr: "_rowno", MQConstr: "_qconstrno", MGenConstr: "_genconstrno"}
ELEM = {MConstr: Constr, MQConstr: QConstr, MGenConstr: GenConstr}
TYPEENUM = {MConstr: 2, MQConstr: 4, MGenConstr: 5}


def objarr(items, shape=None):
    a = np.empty(len(items), dtype=object)
    a[:] = items
    return a if shape is None else a.reshape(shape)


# ---- storage ----

@pytest.mark.parametrize("cls", KINDS)
def test_construction_stores_the_array_itself(s, cls):
    arr = objarr(s.elems(cls)[:4], (2, 2))
    h = cls(**{PARAM[cls]: arr})
    assert getattr(h, ARRNAME[cls]) is arr and h._cmodel is s.m._cmodel
    assert list(vars(h)) == ["_cmodel", ARRNAME[cls]]
    assert h.shape == (2, 2) and h.size == 4 and h.ndim == 2
    assert h._typeenum == TYPEENUM[cls] and h._typename == cls.__name__
    assert h.tolist() == [s.elems(cls)[:2], s.elems(cls)[2:4]]
    ro = np.broadcast_to(arr, (3, 2, 2))
    assert getattr(cls(ro), ARRNAME[cls]) is ro
    # later changes of the array show through; the model handle stays
    arr.resize((4,), refcheck=False)
    assert h.shape == (4,) and h.ndim == 1


@pytest.mark.parametrize("cls", KINDS)
def test_zero_dimensional_and_empty(s, cls):
    e = s.elems(cls)[0]
    h = cls(objarr([e], ()))
    assert h.shape == () and h.size == 1 and h.item() is e and h.tolist() is e
    for arr in (np.empty(0, dtype=object), np.empty((2, 0), dtype=object), np.zeros(0)):
        h = cls(arr)
        assert h._cmodel is None and h.size == 0
        assert repr(h) == f"<{cls.__name__} {arr.shape}>"
    with pytest.raises(ValueError):
        cls(objarr(s.elems(cls)[:2])).item()


@pytest.mark.parametrize("cls", KINDS)
def test_model_handle_is_stored_before_the_array(s, cls):
    order = []

    class Rec(cls):
        def __setattr__(self, name, value):
            order.append(name)
            cls.__setattr__(self, name, value)

    Rec(objarr(s.elems(cls)[:2]))
    assert order == ["_cmodel", ARRNAME[cls]]
    bare = cls.__new__(cls)
    with pytest.raises(AttributeError, match="_cmodel"):
        bare.__init__(objarr([1.5, s.elems(cls)[0]]))
    assert vars(bare) == {}


@pytest.mark.parametrize("cls", KINDS)
def test_constructor_wants_an_ndarray(s, cls):
    # unchecked, a list has no size to find the first element's model by
    with raises_assertion(otherwise=AttributeError):
        cls(s.elems(cls)[:2])


@pytest.mark.parametrize("cls", KINDS)
def test_handles_hash_by_identity_and_have_no_length(s, cls):
    h = cls(objarr(s.elems(cls)[:3]))
    assert hash(h) == object.__hash__(h) and bool(h) is True
    with pytest.raises(TypeError):
        len(h)
    parts = list(h)
    assert [type(p) for p in parts] == [cls] * 3
    assert [p.item() for p in parts] == s.elems(cls)[:3]


# ---- counts and text form ----

@pytest.mark.parametrize("cls, method, count", [
    (MConstr, "_numrows", 6), (MQConstr, "_numqconstrs", 6),
])
def test_counts(s, cls, method, count):
    h = cls(objarr(s.elems(cls)[:2]))
    before = calls("ZVKgetintattr")
    assert getattr(h, method)() == count
    assert calls("ZVKgetintattr") == before + 1
    empty = cls(np.empty(0, dtype=object))
    assert getattr(empty, method)() is None
    assert calls("ZVKgetintattr") == before + 1
    assert not hasattr(MGenConstr, "_numrows") and not hasattr(MConstr, "_numqconstrs")


def test_count_of_a_disposed_model_propagates_the_pointer_error():
    m = Model()
    v = m.addVar()
    m.update()
    c = MConstr(objarr([m.addConstr(v <= 1)]))
    m.update()
    m.dispose()
    with pytest.raises(Exception) as info:
        c._numrows()
    assert not isinstance(info.value, AssertionError)
    with pytest.raises(type(info.value)):
        repr(c)


def set_index(elem, cls, value):
    setattr(elem, INDEX[cls], value)


@pytest.mark.parametrize("cls", [MConstr, MQConstr])
@pytest.mark.parametrize("indices, markers", [
    ([0, 1, 2], ""),
    ([0, 6, 2], ""),
    ([0, 7, 2], " *awaiting model update*"),
    ([0, -1, 2], " *awaiting model update*"),
    ([0, -2, 2], " (some removed)"),
    ([-3, -2, -5], " (some removed)"),
    ([-1, -3, 1], " *awaiting model update* (some removed)"),
])
def test_text_form_markers(s, cls, indices, markers):
    elems = s.elems(cls)[:3]
    saved = [getattr(e, INDEX[cls]) for e in elems]
    try:
        for e, i in zip(elems, indices):
            set_index(e, cls, i)
        h = cls(objarr(elems))
        assert repr(h) == f"<{cls.__name__} (3,){markers}>"
        assert str(h) == repr(h)
    finally:
        for e, i in zip(elems, saved):
            set_index(e, cls, i)


@pytest.mark.parametrize("indices, markers", [
    ([0, 1000, 5], ""),
    ([0, -1, 2], " *awaiting model update*"),
    ([0, -2, 2], " (some removed)"),
    ([-1, -3, 1], " *awaiting model update* (some removed)"),
])
def test_text_form_markers_of_general_constraints(s, indices, markers):
    elems = s.gs[:3]
    for e, i in zip(elems, indices):
        set_index(e, MGenConstr, i)
    assert repr(MGenConstr(objarr(elems).reshape(1, 3))) == f"<MGenConstr (1, 3){markers}>"


@pytest.mark.parametrize("cls", KINDS)
def test_text_form_from_the_model(s, cls):
    h = cls(objarr(s.elems(cls)[:4], (2, 2)))
    assert repr(h) == f"<{cls.__name__} (2, 2)>"
    fresh = cls(objarr([s.add(cls)]))
    assert repr(fresh) == f"<{cls.__name__} (1,) *awaiting model update*>"
    s.m.remove(s.elems(cls)[0])
    s.m.update()
    assert repr(h) == f"<{cls.__name__} (2, 2) (some removed)>"
    assert repr(fresh) == f"<{cls.__name__} (1,)>"


@pytest.mark.parametrize("cls", KINDS)
def test_text_form_without_model_shows_no_marker(s, cls):
    stranger = ELEM[cls](None, -1)

    class NoIndex(cls):
        def _idxarr(self):
            raise AssertionError("not consulted")

    assert repr(NoIndex(objarr([stranger, s.elems(cls)[0]]))) == f"<{cls.__name__} (2,)>"
    assert repr(NoIndex(np.empty((0, 2), dtype=object))) == f"<{cls.__name__} (0, 2)>"


# ---- fromlist and indexing ----

@pytest.mark.parametrize("cls", KINDS)
def test_fromlist(s, cls):
    e = s.elems(cls)
    h = cls.fromlist(e[:4])
    assert type(h) is cls and h.shape == (4,) and h.tolist() == e[:4]
    assert cls.fromlist([e[:2], e[2:4]]).shape == (2, 2)
    assert cls.fromlist(e[0]).shape == () and cls.fromlist(e[0]).item() is e[0]
    assert cls.fromlist([e[1], e[1]]).tolist() == [e[1], e[1]]
    empty = cls.fromlist([])
    assert empty.shape == (0,) and empty._cmodel is None
    assert cls.fromlist(**{{MConstr: "constrlist", MQConstr: "qconstrlist",
                            MGenConstr: "genconstrlist"}[cls]: e[:2]}).size == 2

    class Sub(cls):
        pass

    sub = Sub.fromlist(e[:3])
    assert type(sub) is Sub
    assert type(sub[1:]) is cls and type(sub[0]) is cls


@pytest.mark.parametrize("cls, other", [
    (MConstr, lambda s: s.qs[0]), (MQConstr, lambda s: s.cs[0]), (MGenConstr, lambda s: s.vs[0]),
    (MConstr, lambda s: 3), (MGenConstr, lambda s: None),
])
def test_fromlist_refuses_other_elements(s, cls, other):
    bad = other(s)
    with pytest.raises(ValueError) as info:
        cls.fromlist([s.elems(cls)[0], bad])
    elem = ELEM[cls].__name__
    assert str(info.value) == (f"{cls.__name__}.fromlist expects a list of {elem}s, "
                               f"'{bad}' is not valid input")


def test_fromlist_refuses_a_ragged_nesting(s):
    rows = [s.cs[:2], s.cs[2:3]]
    with pytest.raises(ValueError) as info:
        MConstr.fromlist(rows)
    assert f"'{s.cs[:2]}' is not valid input" in str(info.value)


def test_fromlist_mixes_models(s):
    other = Model()
    try:
        v = other.addVar()
        other.update()
        c = other.addConstr(v <= 1)
        h = MConstr.fromlist([c, s.cs[0]])
        assert h._cmodel is other._cmodel
    finally:
        other.dispose()


@pytest.mark.parametrize("cls", KINDS)
def test_indexing(s, cls):
    e = s.elems(cls)
    arr = objarr(e[:4])
    h = cls(arr)
    one = h[0]
    assert type(one) is cls and one.shape == () and one.item() is e[0]
    part = h[1:3]
    assert part.tolist() == e[1:3] and np.shares_memory(getattr(part, ARRNAME[cls]), arr)
    twice = h[[2, 2]]
    assert twice.tolist() == [e[2], e[2]]
    assert not np.shares_memory(getattr(twice, ARRNAME[cls]), arr)
    assert h[np.array([True, False, True, False])].tolist() == [e[0], e[2]]
    with pytest.raises(IndexError):
        h[4]


# ---- index arrays and attributes ----

@pytest.mark.parametrize("cls", KINDS)
def test_idxarr(s, cls):
    e = s.elems(cls)
    h = cls(objarr(e[:4], (2, 2)))
    idx = h._idxarr()
    assert idx.dtype == np.int32 and idx.tolist() == [[0, 1], [2, 3]]
    f = cls(np.asfortranarray(objarr(e[:4], (2, 2))))
    assert f._idxarr().flags.f_contiguous and f._idxarr().tolist() == [[0, 1], [2, 3]]
    fresh = s.add(cls)
    s.m.remove(e[1])
    s.m.update()
    s.m.remove(fresh)
    pend = s.add(cls)
    mixed = cls(objarr([e[0], e[1], pend]))._idxarr().tolist()
    assert mixed[0] == 0 and mixed[1] <= -2 and mixed[2] == -1


@pytest.mark.parametrize("cls, name, values, dtype", [
    (MConstr, "RHS", [0.0, 1.0, 2.0, 3.0], np.float64),
    (MConstr, "Sense", ["<"] * 4, np.dtype("U1")),
    (MConstr, "ConstrName", [""] * 4, object),
    (MConstr, "CBasis", [0] * 4, np.int32),
    (MQConstr, "QCRHS", [1.0] * 4, np.float64),
    (MQConstr, "QCSense", ["<"] * 4, np.dtype("U1")),
    (MGenConstr, "GenConstrType", [1] * 4, np.int32),
    (MGenConstr, "GenConstrName", [""] * 4, object),
])
def test_get_attr(s, cls, name, values, dtype):
    h = cls(objarr(s.elems(cls)[:4], (2, 2)))
    before = calls("ZVKgetattrinfo")
    got = h.getAttr(name)
    assert calls("ZVKgetattrinfo") == before + 1
    assert got.dtype == dtype and got.shape == (2, 2)
    assert got.ravel().tolist() == values
    assert np.array_equal(getattr(h, name), got)


@pytest.mark.parametrize("cls, name, message", [
    (MConstr, "X", "'zarvikpy.Constr' object has no attribute 'X'"),
    (MConstr, "Nope", "'zarvikpy.MConstr' object has no attribute 'Nope'"),
    (MQConstr, "X", "'zarvikpy.MQConstr' object has no attribute 'X'"),
    (MQConstr, "RHS", "'zarvikpy.MQConstr' object has no attribute 'RHS'"),
    (MGenConstr, "RHS", "'zarvikpy.GenConstr' object has no attribute 'RHS'"),
    (MGenConstr, "Nope", "'zarvikpy.MGenConstr' object has no attribute 'Nope'"),
    (MGenConstr, "prefetchAttr", "'zarvikpy.MGenConstr' object has no attribute 'prefetchAttr'"),
])
def test_get_attr_refusals(s, cls, name, message):
    h = cls(objarr(s.elems(cls)[:2]))
    with pytest.raises(AttributeError) as info:
        getattr(h, name)
    assert str(info.value) == message


@pytest.mark.parametrize("cls, name, message", [
    (MConstr, "LB", "'zarvikpy.Constr' object has no attribute 'LB'"),
    (MConstr, "Pi", "Attribute 'Pi' cannot be set"),
    (MQConstr, "RHS", "'zarvikpy.MQConstr' object has no attribute 'RHS'"),
    (MQConstr, "QCPi", "Attribute 'QCPi' cannot be set"),
    (MGenConstr, "RHS", "'zarvikpy.MGenConstr' object has no attribute 'RHS'"),
    (MGenConstr, "QCRHS", "'zarvikpy.MGenConstr' object has no attribute 'QCRHS'"),
    (MGenConstr, "IISGenConstr", "Attribute 'IISGenConstr' cannot be set"),
])
def test_set_attr_refusals(s, cls, name, message):
    h = cls(objarr(s.elems(cls)[:2]))
    with pytest.raises(AttributeError) as info:
        h.setAttr(name, None)
    assert str(info.value) == message


@pytest.mark.parametrize("cls, name, value, expected", [
    (MConstr, "RHS", np.array([[5.0, 6.0], [7.0, 8.0]]), [5.0, 6.0, 7.0, 8.0]),
    (MConstr, "Sense", ">", [">"] * 4),
    (MConstr, "ConstrName", ["only"], ["only"] * 4),
    (MQConstr, "QCRHS", 2, [2.0] * 4),
    (MQConstr, "QCName", np.array([["a", "b"], ["c", "d"]]), ["a", "b", "c", "d"]),
    (MGenConstr, "FuncPieces", 3, [3] * 4),
    (MGenConstr, "GenConstrName", ("g",), ["g"] * 4),
    (MGenConstr, "FuncPieceError", np.array([[0.5]]), [0.5] * 4),
])
def test_set_attr_writes_once(s, cls, name, value, expected):
    h = cls(objarr(s.elems(cls)[:4], (2, 2)))
    before = calls("ZVKgetattrinfo")
    h.setAttr(name, value)
    assert calls("ZVKgetattrinfo") == before + 1
    s.m.update()
    assert h.getAttr(name).ravel().tolist() == expected
    assert [_getattr(e, name) for e in s.elems(cls)[:4]] == expected


@pytest.mark.parametrize("value, expected", [
    ([4], [4] * 3), ((4,), [4] * 3), ({4}, [4] * 3), ([1, 2, 3], [1, 2, 3]),
])
def test_general_constraint_one_item_iterables(s, monkeypatch, value, expected):
    seen = []
    monkeypatch.setattr(g, "_settypedattrlist", lambda *a: seen.append(a))
    MGenConstr(objarr(s.gs[:3])).setAttr("FuncPieces", value)
    (obj, name, attrtype, idx, vals), = seen
    assert name == "FuncPieces" and attrtype == 1 and list(idx) == [0, 1, 2]
    assert list(vals) == expected


@pytest.mark.parametrize("value, message", [
    ([1, 2], "Shape mismatch"), ([], "Shape mismatch"), (np.ones(3), "Shape mismatch"),
    ([[1], [2]], "Shape mismatch"), (None, "Use scalar or ndarray to set attribute"),
])
def test_general_constraint_value_checks(s, value, message):
    h = MGenConstr(objarr(s.gs[:4], (2, 2)))
    with pytest.raises(AttributeError) as info:
        h.setAttr("FuncPieces", value)
    assert str(info.value) == message


def test_general_constraint_membership_checks(s, monkeypatch):
    seen = []
    monkeypatch.setattr(g, "_settypedattrlist", lambda *a: seen.append(a))
    monkeypatch.setattr(g, "_gettypedattrlist", lambda *a: seen.append(a))
    pend = s.add(MGenConstr)
    s.m.remove(s.gs[0])
    s.m.update()
    pend2 = s.add(MGenConstr)
    cases = [([s.gs[1], pend2, s.gs[0]], PENDING), ([s.gs[1], s.gs[0]], REMOVED),
             ([pend2], PENDING)]
    assert pend._genconstrno >= 0
    for elems, message in cases:
        h = MGenConstr(objarr(elems))
        for use in (lambda: h.getAttr("FuncPieces"), lambda: h.setAttr("FuncPieces", 1),
                    lambda: setattr(h, "FuncPieces", 2)):
            with pytest.raises(ZarvikError) as info:
                use()
            assert info.value.args == (ZVK.Error.NOT_IN_MODEL, message)
    assert seen == []
    h = MGenConstr(objarr([s.gs[1], pend2]))
    # names and values are checked before membership
    with pytest.raises(AttributeError, match="no attribute 'Nope'"):
        h.getAttr("Nope")
    with pytest.raises(AttributeError, match="Shape mismatch"):
        h.setAttr("FuncPieces", np.ones(3))


def test_pending_linear_constraints_reach_the_library(s):
    h = MConstr(objarr([s.cs[0], s.add(MConstr)]))
    with pytest.raises(ZarvikError) as info:
        h.getAttr("RHS")
    assert info.value.args[1] is h
    with pytest.raises(AttributeError):
        h.setAttr("RHS", 1.0)


@pytest.mark.parametrize("cls", KINDS)
def test_elements_of_two_models_are_refused(s, cls):
    other = Model()
    try:
        foreign = Setup(other).elems(cls)[0]
        h = cls(objarr([s.elems(cls)[0], foreign]))
        name = {MConstr: "RHS", MQConstr: "QCRHS", MGenConstr: "FuncPieces"}[cls]
        for use in (lambda: h.getAttr(name), lambda: h.setAttr(name, 1)):
            with pytest.raises(ZarvikError) as info:
                use()
            assert info.value.args[0] == ZVK.Error.NOT_IN_MODEL
            assert repr(other._cmodel) in info.value.args[1]
    finally:
        other.dispose()


@pytest.mark.parametrize("cls", [MConstr, MQConstr])
def test_prefetch(s, cls):
    h = cls(objarr(s.elems(cls)[:2]))
    name = "RHS" if cls is MConstr else "QCRHS"
    before = calls("ZVKprefetchattr")
    assert h.prefetchAttr(name) is None
    assert calls("ZVKprefetchattr") == before + 1
    with pytest.raises(AttributeError) as info:
        h.prefetchAttr("LB")
    assert str(info.value) == f"'zarvikpy.{cls.__name__}' object has no attribute 'LB'"
    assert cls(np.empty(0, dtype=object)).prefetchAttr("Nope") is None
    assert calls("ZVKprefetchattr") == before + 1


@pytest.mark.parametrize("cls, has, lacks", [
    (MConstr, {"RHS", "Sense", "_constrarr", "getAttr", "prefetchAttr"}, {"LB", "QCRHS"}),
    (MQConstr, {"QCRHS", "_qconstrarr", "_numqconstrs"}, {"RHS", "X"}),
    (MGenConstr, {"FuncPieces", "GenConstrName", "_constrarr"}, {"RHS", "prefetchAttr"}),
])
def test_dir(s, cls, has, lacks):
    names = dir(cls(objarr(s.elems(cls)[:2])))
    assert names == sorted(set(names)) and "_cmodel" in names
    assert has <= set(names) and not (lacks & set(names))


@pytest.mark.parametrize("cls", KINDS)
def test_routing_and_handle_state(s, cls):
    h = cls(objarr(s.elems(cls)[:2]))
    h._note = 1
    h._typeenum = 99
    assert h._note == 1 and h._typeenum == TYPEENUM[cls]
    with pytest.raises(AttributeError, match="_absent"):
        h._absent
    with pytest.raises(IndexError):
        setattr(h, "", 0)
    empty = cls(np.empty((0, 2), dtype=object))
    empty.Anything = object()
    got = empty.Anything
    assert got.shape == (0, 2) and got.dtype == np.float64 and "Anything" not in vars(empty)


@pytest.mark.parametrize("call, message", [
    (lambda s: MConstr(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda s: MQConstr(constrarr=None), "__init__() got an unexpected keyword argument 'constrarr'"),
    (lambda s: MConstr.fromlist(), "fromlist() takes exactly 1 positional argument (0 given)"),
    (lambda s: MGenConstr.fromlist(constrlist=[]),
     "fromlist() got an unexpected keyword argument 'constrlist'"),
    (lambda s: MConstr.fromlist(s.cs)._numrows(1), "_numrows() takes exactly 1 positional argument (2 given)"),
])
def test_argument_errors(s, call, message):
    with pytest.raises(TypeError) as info:
        call(s)
    assert str(info.value) == message


def test_no_leaks(s, no_leak):
    hs = [cls(objarr(s.elems(cls)[:4], (2, 2))) for cls in KINDS]
    pending = MGenConstr(objarr([s.add(MGenConstr)]))
    lists = [s.cs[:3], s.qs[:3], s.gs[:3]]

    def run():
        for cls, h, lst in zip(KINDS, hs, lists):
            cls.fromlist(lst)
            repr(h)
            h[0, 1]
            h._idxarr()
            dir(h)
        hs[0].getAttr("RHS")
        hs[0].setAttr("RHS", np.ones((2, 2)))
        hs[1].QCRHS = 1.0
        hs[2].setAttr("FuncPieces", (2,))
        hs[2].GenConstrName
        hs[0]._numrows()
        for bad in (lambda: pending.getAttr("FuncPieces"), lambda: hs[1].getAttr("X"),
                    lambda: MConstr.fromlist([s.cs[0], 1])):
            try:
                bad()
            except (ZarvikError, AttributeError, ValueError):
                pass

    no_leak(run, repeat=1000)
