"""Tuple-keyed containers: veredidur (_keyseq) and dododirod (_keymap)."""
import collections
import copy
import operator
import pickle
import random
import warnings

import numpy as np
import pytest

from conftest import run_python
from zarvikpy import _keymap as km
from zarvikpy import _keyseq as ks
from zarvikpy._keymap import dododirod
from zarvikpy._keyseq import veredidur

PAIRS = [(1, 2), (1, 3), (2, 3), (2, 4)]
MIX = "Cannot mix scalar and tuple values in a veredidur"
LENGTH = "All tuples in a veredidur must be the same length"
DUPLICATE = "Duplicate values in dododirod"
LEGACY = "Python2 legacy behaviour for dododirod is deprecated."


@pytest.fixture
def tl():
    return veredidur(PAIRS)


def state(v):
    return {k.replace("_veredidur__", ""): x for k, x in vars(v).items()}


def caches_empty(v):
    s = state(v)
    return (s["index"] == {} and s["contents"] is None and s["prev"] == {} and s["next"] == {}
            and s["prevc"] == {} and s["nextc"] == {})


def prime(v):
    """Builds the index and membership caches of a tuple list, to see them dropped."""
    v.select(v[0][0])
    assert v[0] in v
    assert not caches_empty(v)


class Acc:
    """Stand-in accumulator that records the terms it is given, in order."""

    def __init__(self):
        self.terms = []

    def __iadd__(self, term):
        self.terms.append(term)
        return self


@pytest.fixture
def acc(monkeypatch):
    monkeypatch.setattr(km, "LinExpr", Acc)
    return Acc


@pytest.fixture
def legacy(monkeypatch):
    monkeypatch.setattr(dododirod, "_legacy_keymap_behavior", True)


def recorded():
    return warnings.catch_warnings(record=True)


# ---------------------------------------------------------------------------------------------
# Module and class layout


def test_keyseq_namespace_and_class():
    import operator
    assert [k for k in vars(ks) if not k.startswith("__")] == ["operator", "_isstr", "veredidur"]
    assert ks.operator is operator and ks.__test__ == {}
    assert type(veredidur) is type and veredidur.__bases__ == (list,)
    assert veredidur.__module__ == "zarvikpy._keyseq"
    members = [k for k in vars(veredidur) if k not in ("__module__", "__doc__", "__dict__",
                                                        "__weakref__")]
    assert members[:23] == [
        "_veredidur__repl", "__init__", "prev", "prevc", "next", "nextc",
        "_veredidur__scalardelcheck", "_veredidur__scalaraddcheck", "__repr__", "clean",
        "select", "__contains__", "_veredidur__makeindex", "append", "extend", "insert", "pop",
        "remove", "__delitem__", "__delslice__", "__add__", "__iadd__", "__getslice__"]
    assert isinstance(vars(veredidur)["_veredidur__repl"], staticmethod)
    assert veredidur._veredidur__repl((1, 2, 3), 1, 9) == [1, 9, 3]


def test_keyseq_help_texts():
    doc = veredidur.__doc__
    assert "select()" in doc and "(1, 2), (1, 3), (2, 3), (2, 4)" in doc
    assert "<zarvik.veredidur (2 tuples, 2 values each):" in doc
    assert "tuples of tuples" in doc
    for fn in (veredidur.select, veredidur.clean, veredidur.__contains__):
        text = fn.__doc__
        positions = [text.index(h) for h in
                     ("ROUTINE:", "PURPOSE:", "ARGUMENTS:", "RETURN VALUE:", "EXAMPLE:")]
        assert positions == sorted(positions)
    assert "'*'" in veredidur.select.__doc__ and "list" in veredidur.select.__doc__
    assert "memory" in veredidur.clean.__doc__


def test_keymap_namespace_and_class():
    import warnings as w
    from zarvikpy import _core
    assert [k for k in vars(km) if not k.startswith("__")] == [
        "warnings", "LinExpr", "veredidur", "_sum_terms", "dododirod"]
    assert km.warnings is w and km.LinExpr is _core.LinExpr and km.veredidur is veredidur
    assert km.__doc__ is None and km.__test__ == {}
    assert dododirod.__bases__ == (dict,) and type(dododirod) is type
    assert dododirod._legacy_keymap_behavior is False
    members = [k for k in vars(dododirod) if k not in ("__module__", "__doc__", "__dict__",
                                                        "__weakref__")]
    assert members[:23] == [
        "_legacy_keymap_behavior", "__init__", "clean", "setord", "iteritems", "iterkeys",
        "itervalues", "keys", "values", "items", "__iter__", "_keys_internal",
        "_iteritems_internal", "subset", "select", "sum", "prod", "__delitem__", "__setitem__",
        "clear", "pop", "popitem", "update"]
    assert "veredidur" in dododirod.__doc__ and "dict" in dododirod.__doc__
    assert "quicksum" in km._sum_terms.__doc__
    assert dododirod.select.__doc__ is None


def test_modules_load_once_per_process():
    out = run_python("""
        import sys
        import zarvikpy._keymap as a
        del sys.modules['zarvikpy._keymap'], sys.modules['zarvikpy._keyseq']
        import zarvikpy._keymap as b, zarvikpy._keyseq as c
        print(a is b, a.veredidur is c.veredidur, b.__test__)
    """).stdout.split()
    assert out == ["True", "True", "{}"]


# ---------------------------------------------------------------------------------------------
# veredidur: construction and mode checks


def test_construction_state(tl):
    assert list(tl) == PAIRS and isinstance(tl, list)
    assert state(tl) == {"wild": "*", "scalar": False, "tuplelen": 2, "index": {},
                         "contents": None, "prev": {}, "next": {}, "prevc": {}, "nextc": {}}
    assert list(vars(tl)) == ["_veredidur__" + k for k in (
        "wild", "scalar", "tuplelen", "index", "contents", "prev", "next", "prevc", "nextc")]
    assert state(veredidur())["scalar"] is None
    s = veredidur(data=(x for x in "ab"), wild=None)
    assert list(s) == ["a", "b"] and state(s)["scalar"] is True and state(s)["wild"] is None
    # the shared default is never filled
    veredidur().append(1)
    assert list(veredidur()) == []


@pytest.mark.parametrize("data, message", [
    ([1, (1, 2)], MIX),
    ([(1, 2), 1], MIX),
    ([(1, 2), (1, 2, 3)], LENGTH),
    ([(1, 2), collections.namedtuple("P", "a b")(1, 2)], MIX),
])
def test_constructor_rejects_mixed_data(data, message):
    with pytest.raises(ValueError) as info:
        veredidur(data)
    assert str(info.value) == message


def test_mode_decision():
    P = collections.namedtuple("P", "a b")
    named = veredidur([P(1, 2), P(3, 4)])
    assert state(named)["scalar"] is True
    empty = veredidur()
    empty.extend([])
    assert state(empty)["scalar"] is None
    # a rejected batch on an empty list leaves the mode it decided
    with pytest.raises(ValueError, match=LENGTH):
        empty.extend([(1, 2), (3,)])
    assert list(empty) == [] and state(empty)["scalar"] is False and state(empty)["tuplelen"] == 2
    with pytest.raises(ValueError, match=MIX):
        empty.append(5)


def test_add_check_method_directly(tl):
    assert tl._veredidur__scalaraddcheck([]) is None
    with pytest.raises(ValueError, match=MIX):
        tl._veredidur__scalaraddcheck(((1, 2), 3))
    fresh = veredidur()
    fresh._veredidur__scalaraddcheck([(1, 2, 3)])
    assert state(fresh)["tuplelen"] == 3 and list(fresh) == []


# ---------------------------------------------------------------------------------------------
# veredidur: selection


@pytest.mark.parametrize("pattern, expected", [
    (("*", 3), [(1, 3), (2, 3)]),
    ((1,), [(1, 2), (1, 3)]),
    ((1, "*"), [(1, 2), (1, 3)]),
    ((2, 4), [(2, 4)]),
    ((3, "*"), []),
    (([1, 2], 3), [(1, 3), (2, 3)]),
    (([2, 1], "*"), [(2, 3), (2, 4), (1, 2), (1, 3)]),
    (([1, 1], 2), [(1, 2), (1, 2)]),
    (([], "*"), []),
    (((1, 2), "*"), [(1, 2), (1, 3), (2, 3), (2, 4)]),
    (({2}, [3, 4]), [(2, 3), (2, 4)]),
    (((x for x in [2]), 3), [(2, 3)]),
    (({1: "a"}, "*"), [(1, 2), (1, 3)]),
    (([[1, 2]], 3), [(1, 3), (2, 3)]),
    (("*", [4, 2]), [(2, 4), (1, 2)]),
    # deep nesting: every level is one more select
    ((np.full((1,) * 16, 2), np.full((1,) * 16, 3)), [(2, 3)]),
    # too many values; the generator yields 5 first and fails, and when the search comes back
    # to it, exhausted, its expansion completes empty
    (((x for x in [5]), np.zeros((1,) * 16), np.zeros((1,) * 16)), []),
    ((np.ones((1,) * 16), [[[]]], 7), []),
])
def test_select_patterns(tl, pattern, expected):
    result = tl.select(*pattern)
    assert type(result) is veredidur and list(result) == expected
    assert state(result)["wild"] == "*"


def test_select_text_values():
    v = veredidur([("a", 1), ("b", 2), ("ab", 1)])
    assert list(v.select("a")) == [("a", 1)]  # a text is one value, never alternatives
    assert list(v.select(["ab", "b"], "*")) == [("ab", 1), ("b", 2)]
    assert list(v.select(["*"], 1)) == [("a", 1), ("ab", 1)]


def test_select_empty_pattern_is_the_list(tl):
    assert tl.select() is tl and tl.select("*", "*") is tl and tl.select("*") is tl
    s = veredidur([1, 2, 2, 3])
    assert s.select("*") is s and s.select() is s


def test_select_groups_are_cached_and_shared(tl):
    first = tl.select(1, "*")
    assert tl.select(1, "*") is first and tl.select(1) is first
    assert list(state(tl)["index"]) == [(0,)]
    # a caller that changes a group changes what later selections return
    first.append((7, 7))
    assert tl.select(1, "*") is first and list(tl) == PAIRS
    tl.append((1, 5))
    second = tl.select(1, "*")
    assert second is not first and list(second) == [(1, 2), (1, 3), (1, 5)]
    assert list(first) == [(1, 2), (1, 3), (7, 7)]
    assert tl.select(9) is not tl.select(9)


def test_select_indices_per_position_set(tl):
    tl.select(1, 3)
    tl.select("*", 4)
    index = state(tl)["index"]
    assert set(index) == {(0, 1), (1,)}
    assert set(index[(0, 1)]) == set(PAIRS) and set(index[(1,)]) == {2, 3, 4}
    # a key is compared by hash and equality
    assert list(tl.select(1.0, True + 2)) == [(1, 3)]


def test_select_scalars():
    s = veredidur([1, 2, 2, 3])
    assert list(s.select(2)) == [2, 2] and list(s.select([1, 3])) == [1, 3]
    assert list(s.select(9)) == []
    for pattern in [(2, 3), ("*", "*")]:
        with pytest.raises(IndexError) as info:
            s.select(*pattern)
        assert str(info.value) == "Too many indices for veredidur with scalar keys"


def test_select_too_many_fields(tl):
    with pytest.raises(IndexError) as info:
        tl.select(1, 2, 3)
    assert str(info.value) == "Too many indices for veredidur with 2-tuple keys"
    empty = veredidur()
    r = empty.select(1, 2, 3)
    assert type(r) is veredidur and list(r) == [] and r is not empty
    # raised inside an expansion, the position counts as not expandable and the plain
    # pattern then meets the same limit
    with pytest.raises(IndexError, match="2-tuple keys"):
        tl.select([1], 2, 3)


Z16 = np.zeros((1,) * 16)
TOO_MANY = "Too many indices for veredidur with 2-tuple keys"
AMBIGUOUS = "truth value of an array with more than one element is ambiguous"


@pytest.mark.parametrize("members, pattern, error, match", [
    # every expansion fails, and the search meets a plain pattern whose first value is ones(3)
    ([(7, 1), (2, 3), (4, 5)], (np.ones(3, np.float32), Z16, Z16), ValueError, AMBIGUOUS),
    (PAIRS, ([[np.ones(2)]], Z16, Z16), ValueError, AMBIGUOUS),
    (PAIRS, (Z16, Z16, 3), IndexError, TOO_MANY),
    (PAIRS, (Z16, "a", Z16, (1,)), IndexError, TOO_MANY),
    ([1, 2, 3], (Z16, Z16), IndexError, "scalar keys"),
    ([(1, 2, 3)], (Z16, Z16, np.array(0)), TypeError, "unhashable"),
], ids=["ones", "deep-ones", "too-many", "mixed", "scalar", "unhashable"])
def test_select_deep_nesting_that_fails(members, pattern, error, match):
    v = veredidur(members)
    with pytest.raises(error, match=match):
        v.select(*pattern)
    assert list(v) == members and v.select() is v


@pytest.mark.parametrize("call, error", [
    (lambda d: d.select(np.ones(3, np.float32), Z16, Z16), ValueError),
    (lambda d: d.sum(Z16, Z16, 3), IndexError),
    (lambda d: d.subset(Z16, "*", Z16), IndexError),
], ids=["select", "sum", "subset"])
def test_dododirod_deep_nesting_that_fails(call, error):
    d = dododirod(dict.fromkeys([(7, 1), (2, 3), (4, 5)], 1.0))
    with pytest.raises(error):
        call(d)
    assert d.select(2, "*") == [1.0]


# The plain search that select performs, written out without any memory but the indices: every
# alternative is iterated and selected anew each time it is reached. Selections must give what
# it gives, raise what it raises, and touch the caller's objects (iteration, comparison, hashing)
# exactly as often and in the same order.
class PlainSearch:
    def __init__(self, members, wild="*"):
        self.members = list(members)
        self.wild = wild
        self.scalar = None if not self.members else type(self.members[0]) is not tuple
        self.index = {}

    def select(self, *vals):
        for k, v in enumerate(vals):
            if isinstance(v, str):
                continue
            try:
                result = []
                for vv in v:
                    y = list(vals)
                    y[k] = vv
                    result.extend(self.select(*y))
                return result
            except (TypeError, IndexError):
                pass
        try:
            pat = tuple(k for k in range(len(vals)) if vals[k] != self.wild)
            if self.scalar:
                if len(vals) > 1:
                    raise IndexError("Too many indices for veredidur with scalar keys")
                getkey = lambda m: m  # noqa: E731
            else:
                if self.members and len(self.members[0]) < len(vals):
                    raise IndexError("Too many indices for veredidur with "
                                     f"{len(self.members[0])}-tuple keys")
                getkey = operator.itemgetter(*pat)
            index = self.index[pat]
        except (KeyError, TypeError):
            if not pat:
                return self.members
            index = self.index[pat] = {}
            for m in self.members:
                try:
                    index.setdefault(getkey(m), []).append(m)
                except IndexError:
                    pass
        try:
            return index[vals[0] if self.scalar else getkey(vals)]
        except (KeyError, IndexError):
            return []


class PlainKeys:
    """The plain search under a dododirod whose values are its keys."""

    def __init__(self, members, wild="*"):
        self.keys = PlainSearch(members, wild)

    def select(self, *vals):
        return list(self.keys.select(*vals))

    def sum(self, *vals):
        total = Acc()
        for k in self.keys.select(*vals):
            total += k
        return total


class Caller:
    """The caller's objects of one selection, which record what is done to them."""

    def __init__(self):
        self.target = None  # what a select started from the caller's code runs on
        self.wild = "*"
        self.log = []
        self.count = 0

    def name(self):
        self.count += 1
        return self.count

    # Iterables that are not plain lists, tuples, ranges or arrays.
    def once(self, xs):  # one shared iterator
        return Once(iter(xs))

    def reversing(self, xs):  # reverses its order on every iteration
        log, n, xs = self.log, self.name(), list(xs)

        class Reversing:
            def __iter__(self):
                log.append(("iter", n))
                out = list(xs)
                xs.reverse()
                return iter(out)
        return Reversing()

    def counted(self, xs):
        log, n = self.log, self.name()

        class Counted:
            def __iter__(self):
                log.append(("iter", n))
                return iter(xs)
        return Counted()

    def rev_list(self, xs):  # a list subclass that iterates backwards
        log, n = self.log, self.name()

        class RevList(list):
            def __iter__(self):
                log.append(("iter", n))
                return reversed(list(self[:]))
        return RevList(xs)

    # A value that matches as v does, recording its comparisons and hashes (the hashes that
    # building an index takes are the index's affair: a member's are not recorded).
    def loud(self, v, member=False):
        log, n = self.log, self.name()

        class Loud:
            def __ne__(self, o):
                log.append(("ne", n))
                return v != o

            def __eq__(self, o):
                log.append(("eq", n))
                return v == o

            def __hash__(self):
                if not member:
                    log.append(("hash", n))
                return hash(v)
        return Loud()

    # A value whose __hash__ (or __iter__) starts a select of its own and changes its result.
    def reentrant(self, v, *pattern, via="hash"):
        log, n = self.log, self.name()

        def inner():
            r = self.target.select(*pattern)
            log.append(("inner", n, list(r)))
            if isinstance(r, list) and r:
                r.append(r[0])

        class Reentrant:
            def __hash__(self):
                if via == "hash":
                    inner()
                return hash(v)

            def __eq__(self, o):
                if via == "eq":
                    inner()
                return v == o

            def __iter__(self):
                if via == "iter":
                    inner()
                return iter(v)
        return Reentrant()

    # A value whose comparison with the wildcard changes another pattern value.
    def grower(self, target, item):
        log, n = self.log, self.name()

        class Grower:
            def __ne__(self, o):
                log.append(("grow", n))
                if item not in target:
                    target.append(item)
                return True
        return Grower()

    def writer(self, array, value):
        log, n = self.log, self.name()

        class Writer:
            def __ne__(self, o):
                log.append(("write", n))
                array[0] = value
                return True
        return Writer()


class Once:
    def __init__(self, it):
        self.it = it

    def __iter__(self):
        return self.it


def outcome(select, pattern):
    try:
        r = select(*pattern)
    except Exception as e:  # noqa: BLE001 - the error is part of the outcome
        return type(e), str(e)
    return list(getattr(r, "terms", r))


Z3 = np.zeros((1,) * 3)
QUADS = [(1, 3), (1, 4), (2, 3), (2, 4)]

# members (or what makes them), and the pattern made from the caller's objects (which may also
# set the wildcard)
SEARCH_CASES = {
    "once": ([(1, 3), (2, 3)], lambda c: ([1, 2], c.once([3]))),
    "once-deep": (QUADS, lambda c: (c.once([1, 2]), Z3, Z3)),
    "reversing": (QUADS, lambda c: ([1, 2], c.reversing([3, 4]))),
    "counted": (QUADS, lambda c: ([1, 2, 1], c.counted([4]))),
    "list-subclass": (QUADS, lambda c: ([2, 1], c.rev_list([3, 4]))),
    "generator-deep": (QUADS, lambda c: ((x for x in [5]), Z3, Z3)),
    "loud-deep": (QUADS, lambda c: (Z3, Z3, c.loud(3))),
    "loud-key": (QUADS, lambda c: ([[1], c.loud(2)], [c.loud(3), 4])),
    "loud-wildcard": (QUADS, lambda c: loud_wildcard(c)),
    "reentrant-hash": (QUADS, lambda c: reentrant(c, 9, 3, "hash")),
    "reentrant-eq": (QUADS, lambda c: reentrant(c, 1, 4, "eq")),
    "reentrant-iter": (QUADS, lambda c: ([1, 2], c.reentrant([3], [1, 2], 3, via="iter"))),
    "grown-list": (QUADS, lambda c: grown(c)),
    "written-array": (QUADS, lambda c: written(c)),
    # members whose fields compare with the keys selected: every lookup compares them again
    "loud-members": (lambda c: [(c.loud(1, member=True), 2), (2, 3)],
                     lambda c: ([1, np.array(0)], [[2], np.array(0)])),
    "plain-kinds": (QUADS, lambda c: (range(1, 3), np.array([[3], [4]]))),
    "scalar-members": ([1, 2, 2, 3], lambda c: ([c.once([2]), (3, 1)],)),
}


def loud_wildcard(c):
    c.wild = c.loud("*")
    return Z3, Z3, 5


def reentrant(c, v, last, via):
    # the select started from the caller's code is one the outer select makes as well
    alternatives = [1, 2]
    return [c.reentrant(v, alternatives, last, via=via), alternatives], last


def grown(c):
    lst = [1]
    return [1, lst, c.grower(lst, 2), lst], 3  # the first value builds the index


def written(c):
    a = np.array([1])
    return [1, a, c.writer(a, 2), a], [3]


class Derived(veredidur):
    pass


def search_both(members, make, via):
    """Outcome and record of the caller's objects, for the selection and for the plain search."""
    op = via.split(".")[1] if "." in via else "select"
    runs = []
    for plain in (False, True):
        c = Caller()
        keys = members(c) if callable(members) else members
        pattern = make(c)
        if via.startswith("dododirod"):
            keys = list(dict.fromkeys(keys))
        if plain:
            subject = PlainSearch(keys, c.wild)
            if via.startswith("dododirod"):
                subject, c.target = PlainKeys(keys, c.wild), subject
        else:
            subject = (Derived if via == "subclass" else veredidur)(keys, c.wild)
            if via.startswith("dododirod"):
                subject = dododirod((m, m) for m in keys)
                subject.wild = c.wild
                c.target = subject._keys_internal()
        if c.target is None:
            c.target = subject
        runs.append((outcome(getattr(subject, op), pattern), c.log, subject, keys))
    return runs


@pytest.mark.parametrize("via", ["veredidur", "subclass", "dododirod.select", "dododirod.sum"])
@pytest.mark.parametrize("case", list(SEARCH_CASES))
def test_select_searches_as_the_plain_search(case, via, acc):
    (got, got_log, subject, members), (want, want_log, _, _) = search_both(*SEARCH_CASES[case], via)
    assert got == want and got_log == want_log
    if not via.startswith("dododirod"):  # the list keeps its members, and selects them all
        assert list(subject) == members and subject.select() is subject


def random_value(rng, c, depth=0):
    """A pattern value: numbers, wildcards, lists, tuples, ranges, arrays, and the caller's own
    iterables and values."""
    kind = rng.choice("iii*lltrazogcn" if depth < 3 else "iii*rzogcn")
    if kind == "i":
        return rng.randrange(5)
    if kind == "*":
        return "*"
    if kind in "lt":
        items = [random_value(rng, c, depth + 1) for _ in range(rng.randrange(4))]
        return items if kind == "l" else tuple(items)
    if kind == "r":
        start = rng.randrange(5)
        return range(start, start + rng.randrange(3))
    if kind == "a":
        return np.array([rng.randrange(5) for _ in range(rng.randrange(1, 3))]).reshape(-1, 1)
    if kind == "z":
        return np.zeros((1,) * rng.randrange(4))
    ints = [rng.randrange(5) for _ in range(rng.randrange(3))]
    if kind == "o":
        return c.once(ints)
    if kind == "g":
        return (x for x in ints)
    if kind == "c":
        return c.counted(ints)
    return c.loud(rng.randrange(5))


@pytest.mark.parametrize("via", ["veredidur", "subclass", "dododirod.sum"])
def test_select_random_patterns_as_the_plain_search(via, acc):
    for seed in range(300):
        rng = random.Random(seed)
        width = rng.choice([0, 2, 3])
        fields = [rng.randrange(4) for _ in range(6 * max(width, 1))]
        members = list(zip(*[iter(fields)] * width)) if width else fields
        n = rng.randrange(1, 5)

        def make(c):
            r = random.Random(seed + 1000)
            return tuple(random_value(r, c) for _ in range(n))

        (got, got_log, _, _), (want, want_log, _, _) = search_both(members, make, via)
        assert (got, got_log) == (want, want_log), seed


def test_select_too_deep_below_what_was_searched_near_the_top():
    # The same nested value is searched right below the top and again below a deep alternative,
    # where the two nestings together pass the interpreter's recursion limit.
    tl = veredidur([(1, 2), (1, 3)])

    def deep(v, d):
        for _ in range(d):
            v = [v]
        return v

    def fits(d):
        try:
            tl.select(deep(1, d), 2)
        except RecursionError:
            return False
        return True

    low, high = 1, 100_000
    while low < high:
        mid = (low + high + 1) // 2
        low, high = (mid, high) if fits(mid) else (low, mid - 1)
    d = low * 3 // 5
    assert list(tl.select(1, deep(2, d))) == [(1, 2)]
    with pytest.raises(RecursionError):
        tl.select([1, deep(1, d)], deep(2, d))


def test_select_wildcard_of_the_list():
    w = veredidur(PAIRS, None)
    group = w.select(None, 3)
    assert list(group) == [(1, 3), (2, 3)]
    assert list(w.select("*", 3)) == []  # "*" is an ordinary value here
    assert list(group.select("*", 3)) == [(1, 3), (2, 3)]


def test_select_unhashable_value(tl):
    class Unhashable:
        __hash__ = None

    with pytest.raises(TypeError):
        tl.select(Unhashable())


def test_select_keyword_refused(tl):
    with pytest.raises(TypeError) as info:
        tl.select(a=1)
    assert str(info.value) == "select() got an unexpected keyword argument 'a'"


def test_select_reads_names_at_call_time(tl, monkeypatch):
    import operator

    calls = []

    def getter(*pos):
        calls.append(pos)
        return operator.itemgetter(*pos)

    monkeypatch.setattr(ks, "operator", type("Op", (), {"itemgetter": staticmethod(getter)}))
    assert list(tl.select(2, 4)) == [(2, 4)]
    assert calls == [(0, 1)]
    # _isstr saying "text" keeps a list from being expanded: it then is an unhashable key
    monkeypatch.setattr(ks, "_isstr", lambda v: True)
    with pytest.raises(TypeError):
        tl.select([1, 2], 3)


def test_groups_follow_the_bound_class(tl, monkeypatch):
    class Sub(veredidur):
        pass

    monkeypatch.setattr(ks, "veredidur", Sub)
    assert type(tl.select(1)) is Sub and type(tl.select(9)) is Sub
    assert list(tl.select(2)) == [(2, 3), (2, 4)]
    assert type(tl.select([1, 2], 3)) is Sub


def test_select_goes_through_the_instance():
    seen = []

    class Logged(veredidur):
        def select(self, *vals):
            seen.append(vals)
            return super().select(*vals)

    v = Logged(PAIRS)
    assert list(v.select([1, 2], 4)) == [(2, 4)]
    assert seen == [([1, 2], 4), (1, 4), (2, 4)]


def test_makeindex_skips_short_members_and_uses_append():
    v = veredidur(PAIRS)
    index = v._veredidur__makeindex(lambda m: m[m[0]])  # (1, x) -> x, (2, x) -> IndexError
    assert {k: list(g) for k, g in index.items()} == {2: [(1, 2)], 3: [(1, 3)]}
    assert all(type(g) is veredidur for g in index.values())


def test_index_over_members_the_mode_never_checked():
    # members that got in through the base class: the group's own add check rejects them
    v = veredidur([(1, 2), (1, 3)])
    list.append(v, (1, 2, 3))
    with pytest.raises(ValueError, match=LENGTH):
        v.select(1)


# ---------------------------------------------------------------------------------------------
# veredidur: membership


def test_membership(tl):
    assert (1, 2) in tl and (9, 9) not in tl
    assert state(tl)["contents"] == dict.fromkeys(PAIRS, True)
    with pytest.raises(TypeError):
        [1, 2] in tl
    assert tl.__contains__((1, 3)) is True and tl.__contains__((0, 0)) is False
    tl.append((9, 9))
    assert state(tl)["contents"] is None and (9, 9) in tl


def test_membership_without_fallback():
    v = veredidur([[1], [2]])  # scalar mode; unhashable members
    with pytest.raises(TypeError):
        [1] in v
    assert state(v)["contents"] is None


# ---------------------------------------------------------------------------------------------
# veredidur: mutation, mode and caches

MUTATIONS = [
    ("append", lambda v: v.append((3, 1)), PAIRS + [(3, 1)]),
    ("extend", lambda v: v.extend(iter([(3, 1)])), PAIRS + [(3, 1)]),
    ("extend self", lambda v: v.extend(v), PAIRS * 2),
    ("insert", lambda v: v.insert(0, (3, 1)), [(3, 1)] + PAIRS),
    ("iadd", lambda v: v.__iadd__([(3, 1)]), PAIRS + [(3, 1)]),
    ("pop", lambda v: v.pop(), PAIRS[:3]),
    ("pop index", lambda v: v.pop(0), PAIRS[1:]),
    ("remove", lambda v: v.remove((1, 3)), [(1, 2), (2, 3), (2, 4)]),
    ("del item", lambda v: v.__delitem__(0), PAIRS[1:]),
    ("del slice", lambda v: v.__delitem__(slice(1, 3)), [(1, 2), (2, 4)]),
    ("set item", lambda v: v.__setitem__(0, (3, 1)), [(3, 1)] + PAIRS[1:]),
    ("set slice", lambda v: v.__setitem__(slice(1, 3), [(5, 5)]), [(1, 2), (5, 5), (2, 4)]),
    ("set ext slice", lambda v: v.__setitem__(slice(0, 4, 2), [(5, 5), (6, 6)]),
     [(5, 5), (1, 3), (6, 6), (2, 4)]),
    ("sort", lambda v: v.sort(reverse=True), sorted(PAIRS, reverse=True)),
    ("reverse", lambda v: v.reverse(), PAIRS[::-1]),
    ("imul", lambda v: v.__imul__(2), PAIRS * 2),
]


@pytest.mark.parametrize("name, op, expected", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_mutators_drop_caches(tl, name, op, expected):
    prime(tl)
    tl.prev((1, 3)), tl.nextc((1, 3))
    op(tl)
    assert list(tl) == expected
    assert caches_empty(tl)
    assert state(tl)["scalar"] is False and state(tl)["tuplelen"] == 2
    # selections answer from the current members
    assert list(tl.select(1)) == [t for t in expected if t[0] == 1]
    assert list(tl.select("*", 3)) == [t for t in expected if t[1] == 3]


@pytest.mark.parametrize("op", [
    lambda v: v.clear(),
    lambda v: v.__imul__(0),
    lambda v: v.__delitem__(slice(None)),
    lambda v: [v.pop() for _ in range(4)],
    lambda v: v.__setitem__(slice(None), []),
])
def test_emptying_resets_mode(tl, op):
    prime(tl)
    op(tl)
    assert list(tl) == [] and caches_empty(tl)
    assert state(tl)["scalar"] is None and state(tl)["tuplelen"] is None
    tl.append(5)
    assert state(tl)["scalar"] is True and list(tl.select(5)) == [5]


@pytest.mark.parametrize("op, error, message", [
    (lambda v: v.append(5), ValueError, MIX),
    (lambda v: v.extend([(1, 1), 5]), ValueError, MIX),
    (lambda v: v.insert(0, (1, 2, 3)), ValueError, LENGTH),
    (lambda v: v.__iadd__([7]), ValueError, MIX),
    (lambda v: v.__setitem__(0, 5), ValueError, MIX),
    (lambda v: v.__setitem__(slice(0, 2), [(1, 2, 3)]), ValueError, LENGTH),
    (lambda v: v.__setitem__(9, (1, 1)), IndexError, "list assignment index out of range"),
    (lambda v: v.__setitem__(slice(0, 4, 2), [(1, 1)]), ValueError, None),
    (lambda v: v.remove((9, 9)), ValueError, None),
    (lambda v: v.pop(9), IndexError, "pop index out of range"),
    (lambda v: v.__delitem__(9), IndexError, "list assignment index out of range"),
    (lambda v: v.__imul__("x"), TypeError, None),
])
def test_rejected_mutation_changes_nothing(tl, op, error, message):
    group = tl.select(1)
    before = dict(vars(tl))
    with pytest.raises(error) as info:
        op(tl)
    if message:
        assert str(info.value) == message
    assert list(tl) == PAIRS and vars(tl) == before
    assert tl.select(1) is group


def test_failed_sort_drops_caches():
    v = veredidur([3, "a", 1])
    v.select(3)
    with pytest.raises(TypeError):
        v.sort()
    assert caches_empty(v)


def test_replacing_every_member_may_change_mode(tl):
    tl[:] = [1, 2]
    assert list(tl) == [1, 2] and state(tl)["scalar"] is True and state(tl)["tuplelen"] is None
    one = veredidur([(1, 2)])
    one[0] = (1, 2, 3)
    assert state(one)["tuplelen"] == 3 and list(one.select(1, 2, 3)) == [(1, 2, 3)]
    one[-1] = "x"
    assert state(one)["scalar"] is True


def test_insert_with_refused_index(tl):
    tl.select(1)
    with pytest.raises(TypeError):
        tl.insert("a", (3, 3))
    assert list(tl) == PAIRS and caches_empty(tl)


def test_concatenation(tl):
    w = veredidur(PAIRS, None)
    joined = w + [(3, 4)]
    assert type(joined) is veredidur and list(joined) == PAIRS + [(3, 4)]
    assert state(joined)["wild"] is None and list(w) == PAIRS
    assert list(tl + iter([(5, 6)])) == PAIRS + [(5, 6)]
    with pytest.raises(ValueError, match=MIX):
        tl + [5]
    same = tl
    same += [(3, 4)]
    assert same is tl and tl[-1] == (3, 4)
    assert type([(0, 0)] + tl) is list


def test_inherited_copies_are_plain_lists(tl):
    for made in (tl[1:3], tl.copy(), tl * 2, 2 * tl):
        assert type(made) is list


def test_legacy_slice_hooks_fail(tl):
    with pytest.raises(AttributeError):
        tl.__getslice__(0, 2)
    with pytest.raises(AttributeError):
        tl.__delslice__(0, 2)
    assert list(tl) == PAIRS


def test_copy_module_keeps_lists_independent(tl):
    tl.select(1)
    for c in (copy.copy(tl), copy.deepcopy(tl)):
        assert type(c) is veredidur and list(c) == PAIRS
        c.append((8, 8))
        assert list(tl.select(8)) == [] and list(c.select(8)) == [(8, 8)]


# ---------------------------------------------------------------------------------------------
# veredidur: neighbours and text form


@pytest.mark.parametrize("members, method, value, expected", [
    ("abc", "prev", "b", "a"),
    ("abc", "next", "b", "c"),
    ("abc", "prevc", "a", "c"),
    ("abc", "nextc", "c", "a"),
    ("aba", "prev", "a", "b"),
    ("aba", "next", "a", "b"),
    ("a", "prevc", "a", "a"),
    ("a", "nextc", "a", "a"),
])
def test_neighbours(members, method, value, expected):
    assert getattr(veredidur(list(members)), method)(value) == expected


@pytest.mark.parametrize("members, method, value, arg", [
    ("abc", "prev", "a", "a"),
    ("abc", "next", "c", "c"),
    ("abc", "nextc", "z", "z"),
    ("aba", "prevc", "a", DUPLICATE),
    ("aba", "nextc", "b", DUPLICATE),
    ("", "prev", "x", DUPLICATE),
    ("", "next", "x", DUPLICATE),
    ("", "prevc", "x", "x"),
    ("a", "prev", "a", "a"),
])
def test_neighbour_errors(members, method, value, arg):
    with pytest.raises(KeyError) as info:
        getattr(veredidur(list(members)), method)(value)
    assert info.value.args == (arg,)


def test_neighbour_maps_cached_until_change(tl):
    assert tl.next((1, 2)) == (1, 3)
    assert state(tl)["next"] == {(1, 2): (1, 3), (1, 3): (2, 3), (2, 3): (2, 4)}
    assert state(tl)["prev"] == {}
    assert tl.prev((2, 4)) == (2, 3)
    with pytest.raises(KeyError) as info:
        tl.next((9, 9))
    assert info.value.args == ((9, 9),)
    tl.append((9, 9))
    assert tl.next((2, 4)) == (9, 9)


def test_text_form():
    two = veredidur([(1, 2), (10, 3)])
    assert repr(two) == ("<zarvik.veredidur (2 tuples, 2 values each):\n"
                         " ( 1  , 2 )\n ( 10 , 3 )\n>")
    assert str(two) == repr(two)
    assert repr(veredidur()) == "[]" and repr(veredidur([3, 1])) == "[3, 1]"
    assert repr(veredidur(["a", (1,)][:1])) == "['a']"
    wide = veredidur([("long text", 1, None), ("x", 22, 3.5)])
    assert repr(wide).splitlines() == [
        "<zarvik.veredidur (2 tuples, 3 values each):",
        " ( long text , 1  , None )",
        " ( x         , 22 , 3.5  )",
        ">"]


# ---------------------------------------------------------------------------------------------
# veredidur: argument errors


@pytest.mark.parametrize("call, message", [
    (lambda v: v.prev(), "prev() takes exactly 2 positional arguments (1 given)"),
    (lambda v: v.nextc(1, 2), "nextc() takes exactly 2 positional arguments (3 given)"),
    (lambda v: veredidur([], "*", 3), "__init__() takes at most 3 positional arguments (4 given)"),
    (lambda v: veredidur(date=[]), "__init__() got an unexpected keyword argument 'date'"),
    (lambda v: veredidur([], data=[]), "__init__() got multiple values for keyword argument 'data'"),
    (lambda v: v.insert((1, 1)), "insert() takes exactly 3 positional arguments (2 given)"),
    (lambda v: v.pop(1, 2), "pop() takes at most 2 positional arguments (3 given)"),
    (lambda v: v.clean(1), "clean() takes exactly 1 positional argument (2 given)"),
    (lambda v: v.append(), "append() takes exactly 2 positional arguments (1 given)"),
])
def test_veredidur_argument_errors(tl, call, message):
    with pytest.raises(TypeError) as info:
        call(tl)
    assert str(info.value) == message


def test_methods_refuse_foreign_self():
    with pytest.raises(TypeError):
        veredidur.select([1, 2], 1)
    with pytest.raises(TypeError):
        dododirod.sum({}, 1)


# ---------------------------------------------------------------------------------------------
# dododirod: state and recorded order


def key_list(d):
    return list(d._keys_internal())


def dstate(d):
    return {k.replace("_dododirod__", ""): v for k, v in vars(d).items()}


@pytest.mark.parametrize("make", [
    lambda: dododirod([(1, 2), (3, 4), (1, 5)]),
    lambda: dododirod(zip([1, 3, 1], [2, 4, 5])),
    lambda: dododirod({1: 2, 3: 4}, **{}),
])
def test_construction_records_no_position(make):
    d = make()
    assert dstate(d) == {"wild": "*", "pos": {}, "keys": None}
    assert key_list(d) == [1, 3] and d[1] in (2, 5)
    kw = dododirod(b=1, a=2)
    assert key_list(kw) == ["b", "a"] and dstate(kw)["pos"] == {}


def test_reassignment_moves_key_behind():
    d = dododirod()
    for k in "abca":
        d[k] = k
    d["d"] = 0
    assert key_list(d) == ["b", "c", "a", "d"] and list(d) == ["a", "b", "c", "d"]
    assert dstate(d)["pos"] == {"a": 3, "b": 1, "c": 2, "d": 3}


def test_update_keys_follow_positioned_ones():
    d = dododirod()
    d["x"] = 1
    d.update({"y": 2})
    d["z"] = 3
    assert key_list(d) == ["x", "z", "y"]


def test_deleted_and_cleared_keys_renumber_on():
    d = dododirod()
    for k in "abc":
        d[k] = 0
    del d["a"]
    d["a"] = 1
    assert key_list(d) == ["b", "c", "a"]
    d.clear()
    d["q"] = 1
    assert dstate(d)["pos"]["q"] == 3 and key_list(d) == ["q"]


def test_key_list_cache():
    d = dododirod({(1, 1): 1, (2, 2): 2})
    first = d._keys_internal()
    assert type(first) is veredidur and d._keys_internal() is first
    assert dstate(d)["keys"] is first
    d.clean()
    second = d._keys_internal()
    assert second is not first and list(second) == list(first)
    empty = dododirod()
    assert empty._keys_internal() is not empty._keys_internal()


@pytest.mark.parametrize("change", [
    lambda d: d.__setitem__((3, 3), 3),
    lambda d: d.__delitem__((1, 1)),
    lambda d: d.clear(),
    lambda d: d.pop((1, 1)),
    lambda d: d.pop((9, 9), None),
    lambda d: d.popitem(),
    lambda d: d.update({(4, 4): 4}),
    lambda d: d.update(),
    lambda d: d.setdefault((5, 5), 5),
    lambda d: d.__ior__({(6, 6): 6}),
])
def test_mutators_drop_key_list(change):
    d = dododirod({(1, 1): 1, (2, 2): 2})
    d.select(1)
    change(d)
    assert dstate(d)["keys"] is None
    assert sorted(key_list(d)) == sorted(dict.keys(d))


def test_key_list_follows_current_keys_after_every_change():
    d = dododirod({(1, 1): 1})
    d.setdefault((2, 2), 2)
    assert d.select(2) == [2]
    d |= {(3, 3): 3}
    assert d.select(3) == [3]
    d.setdefault((3, 3), 0)  # nothing added: the cache stays
    assert dstate(d)["keys"] is not None and d[(3, 3)] == 3
    assert (3, 3) not in dstate(d)["pos"]


@pytest.mark.parametrize("change", [
    lambda d: d.__delitem__((9, 9)),
    lambda d: d.pop((9, 9)),
    lambda d: dododirod().popitem(),
    lambda d: d.update(a=1),
    lambda d: d.pop((1, 1), x=1),
    lambda d: d.__setitem__([1], 1),
])
def test_failed_mutation_keeps_key_list(change):
    d = dododirod({(1, 1): 1, (2, 2): 2})
    d[(1, 1)] = 1
    keys = d._keys_internal()
    pos = dict(dstate(d)["pos"])
    with pytest.raises((KeyError, TypeError)):
        change(d)
    assert d._keys_internal() is keys and dstate(d)["pos"] == pos
    assert dict(d) == {(1, 1): 1, (2, 2): 2}


def test_positional_only_mutators():
    d = dododirod()
    with pytest.raises(TypeError) as info:
        d.update(a=1)
    assert str(info.value) == "update() got an unexpected keyword argument 'a'"
    assert d == {}
    d.update({"a": 1})
    assert d == {"a": 1} and dstate(d)["pos"] == {}
    assert d.pop("zz", "default") == "default"
    d["b"] = 2
    d.update({"c": 3})
    assert d.popitem() == ("c", 3)


def test_key_list_uses_bound_list_class(monkeypatch):
    class Keys(veredidur):
        pass

    monkeypatch.setattr(km, "veredidur", Keys)
    d = dododirod({1: "a", 2: "b"})
    assert type(d._keys_internal()) is Keys and d.select(2) == ["b"]


def test_setord_and_wild_take_effect_when_rebuilt():
    d = dododirod({"a": 1, "b": 2, "c": 3})
    assert key_list(d) == ["a", "b", "c"]
    d.setord(["c", "x", "a", "c"])
    d.wild = None
    assert key_list(d) == ["a", "b", "c"] and state(d._keys_internal())["wild"] == "*"
    d.clean()
    assert dstate(d)["pos"] == {"c": 3, "x": 1, "a": 2}
    # "b" has no position and sorts as the count of positions plus one
    assert key_list(d) == ["a", "c", "b"] and state(d._keys_internal())["wild"] is None
    d.setord(veredidur([("k",)]))
    assert dstate(d)["pos"] == {("k",): 0}
    with pytest.raises(TypeError):
        d.setord(5)
    with pytest.raises(TypeError):
        d.setord({1, 2})
    assert dstate(d)["pos"] == {("k",): 0}


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_mixed_keys():
    d = dododirod({(1, 2): "t", 3: "s"})
    assert list(d.keys()) == [(1, 2), 3] and list(d.values()) == ["t", "s"]
    assert list(d) == [(1, 2), 3] and list(d.items())[1] == (3, "s")
    for op in (lambda: d.select(1), lambda: d.sum(), lambda: d.subset(),
               lambda: d.prod({3: 1}, "*"), lambda: list(d.iteritems()),
               lambda: d._keys_internal()):
        with pytest.raises(ValueError, match=MIX):
            op()
    assert dstate(d)["keys"] is None


# ---------------------------------------------------------------------------------------------
# dododirod: views, iteration and warnings


def test_normal_views_are_the_dictionary_views():
    d = dododirod()
    d["b"], d["a"], d["b"] = 1, 2, 3
    assert type(d.keys()).__name__ == "dict_keys" and list(d.keys()) == ["b", "a"]
    assert list(d.values()) == [3, 2] and list(d.items()) == [("b", 3), ("a", 2)]
    assert list(d) == ["b", "a"]


def test_legacy_views(legacy):
    d = dododirod()
    d["b"], d["a"], d["b"] = 1, 2, 3
    with recorded() as w:
        warnings.simplefilter("always")
        keys = d.keys()
        assert keys is d.keys() and type(keys) is veredidur and list(keys) == ["a", "b"]
        assert d.values() == [2, 3] and d.items() == [("a", 2), ("b", 3)]
        assert list(d) == ["a", "b"]
    assert [str(x.message) for x in w] == [LEGACY] * 5
    assert all(x.category is DeprecationWarning for x in w)


def test_legacy_warning_as_error(legacy):
    d = dododirod({"a": 1})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for view in (d.keys, d.values, d.items):
            with pytest.raises(DeprecationWarning, match="legacy"):
                view()
    assert dstate(d)["keys"] is None


def test_legacy_switch_read_from_bound_class(monkeypatch):
    d = dododirod({"b": 1, "a": 2})
    d._legacy_keymap_behavior = True

    class Sub(dododirod):
        _legacy_keymap_behavior = True

    s = Sub({"x": 1})
    assert type(d.keys()).__name__ == "dict_keys" and type(s.keys()).__name__ == "dict_keys"
    monkeypatch.setattr(km, "dododirod", Sub)
    with recorded() as w:
        warnings.simplefilter("always")
        assert type(d.keys()) is veredidur
    assert len(w) == 1


@pytest.mark.parametrize("name, text", [
    ("iteritems", "dododirod.iteritems() is deprecated, use .items() instead"),
    ("iterkeys", "dododirod.iterkeys() is deprecated, use .keys() instead"),
    ("itervalues", "dododirod.itervalues() is deprecated, use .values() instead"),
])
def test_deprecated_generators(name, text):
    d = dododirod()
    d["b"], d["a"], d["b"] = 1, 2, 3
    with recorded() as w:
        warnings.simplefilter("always")
        gen = getattr(d, name)()
        assert w == []
        items = list(gen)
    assert [str(x.message) for x in w] == [text]
    assert w[0].category is DeprecationWarning
    expected = {"iteritems": [("a", 2), ("b", 3)], "iterkeys": ["b", "a"],
                "itervalues": [3, 2]}[name]
    assert items == expected
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        gen = getattr(d, name)()
        with pytest.raises(DeprecationWarning):
            next(gen)
        assert list(gen) == []


def test_iterkeys_in_legacy_mode_warns_twice(legacy):
    d = dododirod({"x": 1})
    with recorded() as w:
        warnings.simplefilter("always")
        assert list(d.iterkeys()) == ["x"]
    assert [str(x.message) for x in w] == [
        "dododirod.iterkeys() is deprecated, use .keys() instead", LEGACY]


def test_iteritems_with_pattern_and_late_deletion():
    d = dododirod({(1, 1): "a", (1, 2): "b", (2, 1): "c"})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert list(d.iteritems(1, "*")) == [((1, 1), "a"), ((1, 2), "b")]
    gen = d._iteritems_internal("*", 1)
    assert next(gen) == ((1, 1), "a")
    del d[(2, 1)]
    with pytest.raises(KeyError):
        next(gen)
    assert list(gen) == []


def test_stream_advanced_from_inside_its_own_step():
    class Reentrant(dododirod):
        def __missing__(self, key):
            return next(self.gen)

    d = Reentrant({(1,): 1, (2,): 2})
    d.gen = d._iteritems_internal()
    assert next(d.gen) == ((1,), 1)
    dict.__delitem__(d, (2,))
    with pytest.raises(ValueError, match="generator already executing"):
        next(d.gen)
    assert list(d.gen) == []


def test_iteration_reads_keys_lazily():
    d = dododirod({"a": 1})
    it = iter(d)
    d["b"] = 2
    assert list(it) == ["a", "b"]


def test_iteration_goes_through_keys_of_subclass():
    class Ordered(dododirod):
        def keys(self):
            return self._keys_internal()

    o = Ordered()
    o["b"], o["a"], o["b"] = 1, 2, 3
    assert list(o) == ["a", "b"] and dict(o) == {"a": 2, "b": 3}


# ---------------------------------------------------------------------------------------------
# dododirod: selection, sums, products, subsets


@pytest.fixture
def grid():
    d = dododirod()
    for i in (1, 2):
        for j in (1, 2, 3):
            d[i, j] = 10 * i + j
    d[1, 1] = 11  # moves (1, 1) behind in recorded order
    return d


@pytest.mark.parametrize("pattern, expected", [
    ((), [12, 13, 21, 22, 23, 11]),
    ((1,), [12, 13, 11]),
    ((1, "*"), [12, 13, 11]),
    (("*", 1), [21, 11]),
    ((2, [3, 1]), [23, 21]),
    (([1, 1], 2), [12, 12]),
    ((3, "*"), []),
])
def test_select_and_sum(grid, acc, pattern, expected):
    assert grid.select(*pattern) == expected
    total = grid.sum(*pattern)
    assert type(total) is Acc and total.terms == expected


def test_select_sum_errors_pass_through(grid):
    with pytest.raises(IndexError, match="2-tuple keys"):
        grid.sum(1, 2, 3)
    with pytest.raises(IndexError, match="2-tuple keys"):
        grid.select(1, 2, 3)


def test_sum_without_match_is_new_empty_linexpr(grid):
    from zarvikpy._core import LinExpr
    a, b = grid.sum(9), grid.sum(9)
    assert type(a) is LinExpr and a is not b


def test_sum_terms(acc):
    assert km._sum_terms([]).terms == []
    assert km._sum_terms(iter([1, 2])).terms == [1, 2]

    class Swap:
        def __iadd__(self, t):
            return t

    # whatever the in-place addition returns is the accumulator from then on
    km.LinExpr = Swap
    assert km._sum_terms(["x", "y"]) == "xy"


def test_sum_uses_bound_sum_terms(grid, monkeypatch):
    seen = []
    monkeypatch.setattr(km, "_sum_terms", lambda terms: seen.append(list(terms)) or "done")
    assert grid.sum("*", 2) == "done" and seen == [[12, 22]]
    assert grid.prod({(1, 2): 2}, 1) == "done" and seen[-1] == [24]
    assert grid.prod([1]) == "done" and seen[-1] == []


@pytest.mark.parametrize("coeffs, pattern, expected", [
    # fewer coefficients than keys, no pattern: the coefficients' own order, coefficient first
    ({(2, 2): 3, (9, 9): 5, (1, 1): 2}, (), [(3, 22), (2, 11)]),
    # as many or more: the dictionary's recorded order
    ({(2, 2): 3, (1, 1): 2, (1, 2): 1, (1, 3): 1, (2, 1): 1, (2, 3): 1},
     (), [(1, 12), (1, 13), (1, 21), (3, 22), (1, 23), (2, 11)]),
    ({(2, 2): 3, (1, 1): 2}, ("*", [2, 1]), [(3, 22), (2, 11)]),
    ({(1, 2): 4}, (1, "*"), [(4, 12)]),
    ({}, ("*",), []),
])
def test_prod_with_dictionary(grid, acc, coeffs, pattern, expected):
    class Coef:
        def __init__(self, c):
            self.c = c

        def __mul__(self, v):
            return (self.c, v)

    wrapped = {k: Coef(c) for k, c in coeffs.items()}
    assert grid.prod(wrapped, *pattern).terms == expected


def test_prod_with_dododirod_coefficients(grid, acc, legacy):
    coeffs = dododirod({(1, 2): 2, (2, 1): 3})
    with recorded() as w:
        warnings.simplefilter("always")
        assert grid.prod(coeffs).terms == [24, 63]
    assert [str(x.message) for x in w] == [LEGACY]
    with recorded() as w:
        warnings.simplefilter("always")
        grid.prod(coeffs, "*")
        grid.select(1), grid.sum(), grid.subset(1)
    assert w == []


def test_prod_with_list(acc):
    d = dododirod({0: 5, 1: 7})
    assert d.prod([2, 3]).terms == [10, 21]
    assert d.prod(d=veredidur([2, 3])).terms == [10, 21]
    e = dododirod({1: 7, 5: 1})
    assert e.prod([2, 3]).terms == [21]
    with pytest.raises(TypeError) as info:
        d.prod([2, 3], "*")
    assert str(info.value) == "dododirod.prod requires a dictionary"


@pytest.mark.parametrize("d", [(2, 3), 5, None, "ab", {1, 2}])
def test_prod_refuses_other_coefficients(grid, d):
    with pytest.raises(TypeError) as info:
        grid.prod(d)
    assert str(info.value) == "dododirod.prod requires a dictionary"


def test_prod_list_failures_become_type_error():
    d = dododirod({0: 5, 1: 7})
    with pytest.raises(TypeError) as info:
        d.prod([None, 3])
    assert str(info.value) == "Invalid dododirod.prod argument"
    assert isinstance(info.value.__context__, TypeError)
    # with a dictionary the operation's own error comes out
    with pytest.raises(TypeError) as info:
        d.prod({0: None})
    assert str(info.value) != "Invalid dododirod.prod argument"


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError])
def test_prod_list_lets_interruptions_through(exc):
    class Raises:
        def __mul__(self, v):
            raise exc()

    with pytest.raises(exc):
        dododirod({0: 1}).prod([Raises()])


@pytest.mark.parametrize("exc", [ValueError, KeyError, ZeroDivisionError])
def test_prod_list_ordinary_errors_replaced(exc):
    class Raises:
        def __mul__(self, v):
            raise exc()

    with pytest.raises(TypeError, match="Invalid dododirod.prod argument"):
        dododirod({0: 1}).prod([Raises()])


def test_subset(grid):
    part = grid.subset(1, "*")
    assert type(part) is dododirod and part == {(1, 2): 12, (1, 3): 13, (1, 1): 11}
    assert dstate(part) == {"wild": "*", "pos": {(1, 2): 0, (1, 3): 1, (1, 1): 2}, "keys": None}
    assert key_list(part) == [(1, 2), (1, 3), (1, 1)]
    everything = grid.subset()
    assert key_list(everything) == key_list(grid) and everything == grid
    grid.wild = "?"
    grid.clean()
    none = grid.subset(9, "?")
    assert none == {} and dstate(none) == {"wild": "?", "pos": {}, "keys": None}
    twice = grid.subset([1, 2, 1], 2)
    assert twice == {(1, 2): 12, (2, 2): 22} and dstate(twice)["pos"] == {(1, 2): 2, (2, 2): 1}

    class Sub(dododirod):
        pass

    assert type(Sub(grid).subset()) is dododirod


def test_values_are_shared_not_copied():
    v = []
    d = dododirod({(1,): v})
    assert d.subset()[(1,)] is v and d.select(1)[0] is v and d.copy()[(1,)] is v


def test_copies_are_consistent(grid):
    grid.wild = None
    grid._keys_internal()
    for c in (grid.copy(), copy.copy(grid), copy.deepcopy(grid),
              pickle.loads(pickle.dumps(grid))):
        assert type(c) is dododirod and c == grid
        assert key_list(c) == key_list(grid) and dstate(c)["pos"] == dstate(grid)["pos"]
        assert c.wild is None
        c[1, 2] = 0
        assert key_list(grid)[0] == (1, 2) and key_list(c)[-1] == (1, 2)
    made = dododirod.fromkeys(["b", "a"], 0)
    assert type(made) is dododirod and key_list(made) == ["b", "a"]
    assert dstate(made)["pos"] == {"b": 0, "a": 1}


def test_copies_of_subclass_keep_class_and_attributes():
    class Sub(dododirod):
        pass

    s = Sub()
    s["b"], s["a"], s["b"] = 1, 2, 3
    s.note = "kept"
    for c in (copy.copy(s), copy.deepcopy(s)):
        assert type(c) is Sub and c.note == "kept" and key_list(c) == ["a", "b"]
    assert type(s.copy()) is dododirod


def test_with_real_variables():
    import zarvikpy
    from zarvikpy._core import LinExpr
    m = zarvikpy.Model()
    x = {(i, j): m.addVar() for i in range(2) for j in range(3)}
    d = dododirod()
    for k in sorted(x, reverse=True):
        d[k] = x[k]

    def terms(e):
        assert type(e) is LinExpr
        return [(e.getCoeff(t), e.getVar(t)) for t in range(e.size())]

    assert terms(d.sum(1, "*")) == [(1.0, x[1, 2]), (1.0, x[1, 1]), (1.0, x[1, 0])]
    assert terms(d.prod({(0, 1): 2.0, (1, 1): 3.0}, "*", 1)) == [(3.0, x[1, 1]), (2.0, x[0, 1])]
    assert terms(d.prod({(0, 2): 5.0})) == [(5.0, x[0, 2])]
    assert terms(dododirod({0: x[0, 0], 1: x[0, 1]}).prod([2.0, 4.0])) == [
        (2.0, x[0, 0]), (4.0, x[0, 1])]
    assert terms(d.sum(7)) == [] and d.sum(7).getConstant() == 0.0
    assert dododirod({(1, 1): 2.0, (1, 2): 3.0}).sum(1).getConstant() == 5.0


@pytest.fixture
def mixed_values():
    """A dododirod whose values are variables, numbers and expressions, in recorded order."""
    import zarvikpy
    from zarvikpy._core import LinExpr
    m = zarvikpy.Model()
    x = [m.addVar() for _ in range(4)]
    d = dododirod()
    d[0, 0], d[0, 1], d[1, 0], d[1, 1], d[2, 0] = x[0], 2.5, LinExpr(2.0, x[1]), x[2], x[3]
    d[0, 0] = x[0]
    return d


def linear_terms(e):
    return [(e.getCoeff(t), e.getVar(t)) for t in range(e.size())], e.getConstant()


def plain_fold(terms):
    from zarvikpy._core import LinExpr
    e = LinExpr()
    for t in terms:
        e += t
    return e


@pytest.mark.parametrize("call", [
    lambda d: d.sum(),
    lambda d: d.sum("*", [1, 0]),
    lambda d: d.prod({(0, 0): 2, (1, 1): 0.5, (2, 0): True, (1, 0): 3}),
    lambda d: d.prod({(0, 0): 2, (1, 1): -1.5}),
    lambda d: d.prod({k: 4 for k in d}, [0, 2]),
    lambda d: dododirod(enumerate(d.select())).prod([1, 2.0, 3, 4, 5]),
])
def test_fold_matches_plain_addition(mixed_values, monkeypatch, call):
    import numpy as np
    native = call(mixed_values)
    monkeypatch.setattr(km, "_sum_terms", plain_fold)
    assert linear_terms(native) == linear_terms(call(mixed_values))
    monkeypatch.undo()
    with_numpy = mixed_values.prod({(0, 0): np.float64(2.0), (1, 1): np.int64(3)})
    assert linear_terms(with_numpy)[0] == [(2.0, mixed_values[0, 0]), (3.0, mixed_values[1, 1])]


def test_fold_follows_a_replaced_addition(mixed_values, monkeypatch):
    from zarvikpy._core import LinExpr
    seen = []
    original = LinExpr.__iadd__

    def iadd(self, other):
        seen.append(other)
        return original(self, other)

    monkeypatch.setattr(LinExpr, "__iadd__", iadd)
    mixed_values.sum(0)
    assert seen == [mixed_values[0, 1], mixed_values[0, 0]]
    # every weighted term too, variables and numbers alike, as coefficient times value
    x0, x2 = mixed_values[0, 0], mixed_values[1, 1]
    seen.clear()
    mixed_values.prod({(0, 0): 2, (1, 1): 0.5})
    dododirod({0: x0, 1: 2.5}).prod([3, 4])
    assert [linear_terms(t) for t in seen[:3]] == [([(2.0, x0)], 0.0), ([(0.5, x2)], 0.0),
                                                   ([(3.0, x0)], 0.0)]
    assert seen[3:] == [10.0]


# ---------------------------------------------------------------------------------------------
# dododirod: argument errors


@pytest.mark.parametrize("call, message", [
    (lambda d: d.prod(), "prod() takes at least 2 positional arguments (1 given)"),
    (lambda d: d.prod({}, d={}), "prod() got multiple values for keyword argument 'd'"),
    (lambda d: d.select(x=1), "select() got an unexpected keyword argument 'x'"),
    (lambda d: d.sum(x=1), "sum() got an unexpected keyword argument 'x'"),
    (lambda d: d.subset(x=1), "subset() got an unexpected keyword argument 'x'"),
    (lambda d: d.setord(), "setord() takes exactly 2 positional arguments (1 given)"),
    (lambda d: d.clean(1), "clean() takes exactly 1 positional argument (2 given)"),
    (lambda d: d.iterkeys(1), "iterkeys() takes exactly 1 positional argument (2 given)"),
    (lambda d: d.popitem(last=1), "popitem() got an unexpected keyword argument 'last'"),
    (lambda d: km._sum_terms(), "_sum_terms() takes exactly 1 positional argument (0 given)"),
])
def test_dododirod_argument_errors(grid, call, message):
    with pytest.raises(TypeError) as info:
        call(grid)
    assert str(info.value) == message


def test_prod_coefficients_by_keyword(grid, acc):
    assert grid.prod(d={(1, 3): 2}).terms == [26]


# ---------------------------------------------------------------------------------------------
# Leaks


def test_veredidur_main_paths_do_not_leak(no_leak):
    base = veredidur([(i, j, i + j) for i in range(5) for j in range(4)])
    scal = veredidur(list(range(10)))

    def run():
        v = veredidur(base)
        v.select(1, "*", 3), v.select([1, 2], "*"), v.select(9), v.select(2)
        (1, 0, 1) in v, (9, 9, 9) in v
        v.prev((1, 1, 2)), v.nextc((4, 3, 7))
        v.append((7, 7, 14)), v.insert(0, (8, 8, 16)), v.extend([(6, 6, 12)])
        v.pop(), v.remove((8, 8, 16)), v.sort(), v.reverse()
        v[0] = (0, 0, 0)
        v[1:3] = [(5, 5, 10)]
        del v[0]
        v += [(3, 3, 6)]
        v *= 2
        repr(v), v + [(1, 1, 2)]
        scal.select([1, 2]), scal.select(3), repr(scal)
        # searches with a memory of outcomes, and with values iterated as they come
        v.select(Z3, [range(3), Once(iter([1]))], (x for x in [3, 4]))
        for bad in (lambda: v.append(1), lambda: v.select(1, 2, 3, 4), lambda: v.prev((99,)),
                    lambda: v.select(Z3, Z3, [1, np.array(0)], 5),
                    lambda: v.select([1, Once(iter([2]))], [[2], np.array(0)], np.array(0))):
            try:
                bad()
            except (ValueError, IndexError, KeyError, TypeError):
                pass
        v.clear()

    no_leak(run)


def test_dododirod_main_paths_do_not_leak(no_leak, acc):
    def run():
        d = dododirod({(i, j): i * j for i in range(4) for j in range(3)})
        d[0, 0] = 1
        d.select(1, "*"), d.sum("*", 2), d.prod({(1, 1): 2}), d.prod({(1, 1): 2}, 1, "*")
        d.subset(2), d.copy(), list(d), d.keys(), d.items(), d.values()
        dododirod({0: 1}).prod([1, 2])
        try:
            dododirod({0: 1}).prod([None])
        except TypeError:
            pass
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            list(d.iteritems(1)), list(d.iterkeys()), list(d.itervalues())
        d.setdefault((9, 9), 0), d.pop((9, 9)), d.update({(8, 8): 1}), d.popitem()
        del d[1, 1]
        d |= {(7, 7): 1}
        d.setord(list(d)), d.clean(), d.clear()

    no_leak(run)


def test_dododirod_legacy_paths_do_not_leak(no_leak, legacy):
    d = dododirod({(i, j): i for i in range(3) for j in range(3)})

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            d.keys(), d.values(), d.items(), list(d)
        d.clean()

    no_leak(run)
