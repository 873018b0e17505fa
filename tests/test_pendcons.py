"""The temporary constraint: normalisation, text form, indicators and the refused uses."""
import numpy as np
import pytest

from conftest import run_python
from zarvikpy import _pendcons
from zarvikpy._core import GenExpr, LinExpr, NLExpr, Var, _ExprTree
from zarvikpy._exception import ZarvikError
from zarvikpy._gridexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from zarvikpy._pendcons import VavoVidozo
from zarvikpy._zvk import ZVK

BOOL_MSG = 'Constraint has no bool value (are you trying "lb <= expr <= ub"?)'
CMP_MSG = "Constraint comparison not implemented"


@pytest.fixture
def vars3(model):
    vs = [model.addVar() for _ in range(3)]
    model.update()
    return vs


def nl_of(v):
    return NLExpr(_ExprTree._from_var(v))


# Stand-ins with their own subtraction: the constructor's tests are instance tests, so
# subclasses take part, and the difference comes from whichever operand handles it.
class SubMLin(MLinExpr):
    def __sub__(self, other):
        return ("diff", self, other)

    def __rsub__(self, other):
        return ("rdiff", other, self)


class SubMQuad(MQuadExpr):
    def __sub__(self, other):
        return ("qdiff", self, other)


class SubMVar(MVar):
    def __sub__(self, other):
        return ("vdiff", self, other)

    def __rsub__(self, other):
        return ("vrdiff", other, self)


def bare(cls):
    return object.__new__(cls)


def test_module_namespace_and_class_frame():
    ns = vars(_pendcons)
    assert ns["ZarvikError"] is ZarvikError and ns["ZVK"] is ZVK
    assert ns["__test__"] == {}
    assert type(VavoVidozo) is type and VavoVidozo.__bases__ == (object,)
    assert VavoVidozo.__module__ == "zarvikpy._pendcons"
    assert VavoVidozo.__qualname__ == "VavoVidozo"
    assert "intermediate results" in VavoVidozo.__doc__
    own = [k for k in VavoVidozo.__dict__ if k not in ("__dict__", "__weakref__")]
    assert own == ["__module__", "__doc__", "__init__", "__repr__", "__rshift__", "__le__",
                   "__ge__", "__bool__"]
    for name in ("__eq__", "__ne__", "__lt__", "__gt__", "__hash__", "__str__", "__slots__"):
        assert name not in VavoVidozo.__dict__


def test_module_load_needs_its_two_names():
    proc = run_python("""
        import importlib.util, sys, types
        pkg = types.ModuleType("zarvikpy")
        pkg.__path__ = importlib.util.find_spec("zarvikpy").submodule_search_locations
        sys.modules["zarvikpy"] = pkg
        import zarvikpy._zvk as real
        sys.modules["zarvikpy._zvk"] = types.ModuleType("zarvikpy._zvk")
        try:
            import zarvikpy._pendcons
        except ImportError as e:
            print("failed:", e)
        sys.modules["zarvikpy._zvk"] = real
        import zarvikpy._pendcons as p
        print("loaded", p.ZVK is real.ZVK)
    """)
    out = proc.stdout.splitlines()
    assert out[0] == "failed: cannot import name ZVK"
    assert out[1] == "loaded True"


def test_scalar_sides_are_kept(vars3):
    v = vars3[0]
    le = LinExpr(2.0, v)
    tc = VavoVidozo(le, ZVK.LESS_EQUAL, 3)
    assert tc._lhs is le and tc._sense == ZVK.LESS_EQUAL and tc._rhs == 3
    assert list(vars(tc)) == ["_lhs", "_sense", "_rhs"]
    odd = object()
    tc = VavoVidozo(lhs=1.5, sense=odd, rhs="text")
    assert tc._lhs == 1.5 and tc._sense is odd and tc._rhs == "text"


def test_mvar_against_nonlinear_sides_is_kept(vars3):
    x = MVar.fromlist(vars3)
    e = nl_of(vars3[0])
    tc = VavoVidozo(x, ZVK.EQUAL, e)
    assert tc._lhs is x and tc._rhs is e
    mnl = bare(MNLExpr)
    tc = VavoVidozo(x, ZVK.LESS_EQUAL, mnl)
    assert tc._lhs is x and tc._rhs is mnl


def test_one_element_mvar_against_general_expression(vars3):
    g = GenExpr()
    tc = VavoVidozo(MVar.fromlist(vars3[1:2]), ZVK.GREATER_EQUAL, g)
    assert type(tc._lhs) is LinExpr and tc._rhs is g
    assert tc._lhs._vars == [vars3[1]] and tc._lhs._coeffs == [1.0]
    assert tc._lhs._constant == 0.0
    tc = VavoVidozo(MVar.fromvar(vars3[2]), ZVK.EQUAL, g)
    assert tc._lhs._vars == [vars3[2]]


def test_larger_mvar_against_general_expression_fails_in_item(vars3):
    tc = bare(VavoVidozo)
    with pytest.raises(ValueError):
        tc.__init__(MVar.fromlist(vars3[:2]), ZVK.EQUAL, GenExpr())
    assert vars(tc) == {}


@pytest.mark.parametrize("make_lhs, make_rhs, expected", [
    (lambda v: bare(SubMLin), lambda v: 2.0, "diff"),
    (lambda v: bare(SubMQuad), lambda v: np.ones(2), "qdiff"),
    (lambda v: 5.0, lambda v: bare(SubMLin), "rdiff"),
    # an MLinExpr against a nonlinear expression does form the difference
    (lambda v: bare(SubMLin), lambda v: nl_of(v[0]), "diff"),
    (lambda v: SubMVar(np.array(v, dtype=object)), lambda v: 1.0, "vdiff"),
    (lambda v: 5.0, lambda v: SubMVar(np.array(v, dtype=object)), "vrdiff"),
])
def test_matrix_sides_are_normalised(vars3, make_lhs, make_rhs, expected):
    lhs, rhs = make_lhs(vars3), make_rhs(vars3)
    tc = VavoVidozo(lhs, ZVK.LESS_EQUAL, rhs)
    assert type(tc._rhs) is float and tc._rhs == 0.0
    assert tc._sense == ZVK.LESS_EQUAL
    assert tc._lhs[0] == expected
    assert tc._lhs[1] is lhs and tc._lhs[2] is rhs


def test_failed_subtraction_stores_nothing(vars3):
    class Refusing(MLinExpr):
        def __sub__(self, other):
            return NotImplemented

    tc = bare(VavoVidozo)
    with pytest.raises(TypeError, match="unsupported operand"):
        tc.__init__(bare(Refusing), ZVK.EQUAL, object())
    assert vars(tc) == {}


def test_indicator_and_the_constraint_on_its_right(vars3):
    a = VavoVidozo(1.0, ZVK.LESS_EQUAL, 2.0)
    b = VavoVidozo(vars3[0], ZVK.EQUAL, 0.0)
    ind = a >> b
    assert type(ind) is VavoVidozo
    assert ind._lhs is a and ind._sense == "I" and ind._rhs is b
    # the right side still meets the constructor's rules
    ind = a >> bare(SubMLin)
    assert ind._lhs[0] == "rdiff" and ind._lhs[1] is a and ind._rhs == 0.0


def test_indicator_into_a_matrix_side_fails_in_subtraction():
    a = VavoVidozo(1.0, ZVK.LESS_EQUAL, 2.0)
    # an expression without its state cannot be negated for the subtraction
    with pytest.raises((TypeError, AttributeError)):
        a >> bare(MLinExpr)


@pytest.mark.parametrize("sense, op", [
    (ZVK.LESS_EQUAL, " <= "), (ZVK.GREATER_EQUAL, " >= "), (ZVK.EQUAL, " == "),
    ("I", " == "), (42, " == "),
])
def test_text_form(sense, op):
    tc = VavoVidozo("left", sense, 0.0)
    assert repr(tc) == "<zarvik.VavoVidozo: left" + op + "0.0>"
    assert str(tc) == repr(tc)


def test_text_form_of_an_indicator_nests():
    a = VavoVidozo(1, ZVK.LESS_EQUAL, 2)
    b = VavoVidozo(3, ZVK.GREATER_EQUAL, 4)
    assert repr(a >> b) == ("<zarvik.VavoVidozo: <zarvik.VavoVidozo: 1 <= 2> == "
                            "<zarvik.VavoVidozo: 3 >= 4>>")


def test_text_form_errors_propagate():
    class Bad:
        def __str__(self):
            raise KeyError("no text")

    class BadSense:
        def __eq__(self, other):
            raise RuntimeError("cannot compare")

    with pytest.raises(KeyError):
        repr(VavoVidozo(Bad(), ZVK.EQUAL, 1))
    with pytest.raises(RuntimeError):
        repr(VavoVidozo(1, BadSense(), 1))


@pytest.mark.parametrize("use", [
    lambda tc: bool(tc),
    lambda tc: not tc,
    lambda tc: 1 if tc else 0,
])
def test_truth_test_is_refused(use):
    tc = VavoVidozo(1.0, ZVK.LESS_EQUAL, 2.0)
    with pytest.raises(ZarvikError) as info:
        use(tc)
    assert info.value.args == (0, BOOL_MSG)


def test_chained_comparison_is_refused(vars3):
    v = vars3[0]
    with pytest.raises(ZarvikError) as info:
        0 <= v <= 1
    assert info.value.args == (0, BOOL_MSG)


@pytest.mark.parametrize("use", [
    lambda tc: tc <= 1, lambda tc: tc >= 1, lambda tc: 1 >= tc, lambda tc: 1 <= tc,
    lambda tc: tc <= tc,
])
def test_comparing_again_is_refused(use):
    tc = VavoVidozo(1.0, ZVK.LESS_EQUAL, 2.0)
    with pytest.raises(ZarvikError) as info:
        use(tc)
    assert info.value.args == (0, CMP_MSG)


def test_equality_is_identity_and_strict_orders_are_absent():
    tc = VavoVidozo(1.0, ZVK.LESS_EQUAL, 2.0)
    assert (tc == tc) is True and (tc == 1) is False and (tc != 1) is True
    assert {tc: 1}[tc] == 1
    with pytest.raises(TypeError):
        tc < 1
    with pytest.raises(TypeError):
        tc > 1


def test_names_are_read_when_used(monkeypatch):
    class Other(Exception):
        pass

    class Senses:
        LESS_EQUAL = "le"
        GREATER_EQUAL = "ge"

    monkeypatch.setattr(_pendcons, "ZarvikError", Other)
    monkeypatch.setattr(_pendcons, "ZVK", Senses)
    tc = VavoVidozo(1, "ge", 2)
    assert repr(tc) == "<zarvik.VavoVidozo: 1 >= 2>"
    with pytest.raises(Other):
        bool(tc)
    made = []

    class Spy:
        def __init__(self, *args):
            made.append(args)

    monkeypatch.setattr(_pendcons, "VavoVidozo", Spy)
    assert isinstance(tc >> 3, Spy) and made == [(tc, "I", 3)]


def test_error_class_must_make_exceptions(monkeypatch):
    monkeypatch.setattr(_pendcons, "ZarvikError", lambda code, msg: "not an exception")
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        bool(VavoVidozo(1, 2, 3))


@pytest.mark.parametrize("call, message", [
    (lambda: VavoVidozo(1, 2), "__init__() takes exactly 4 positional arguments (3 given)"),
    (lambda: VavoVidozo(1, 2, 3, 4), "__init__() takes exactly 4 positional arguments (5 given)"),
    (lambda: VavoVidozo(1, 2, rhs=3, other=4),
     "__init__() got an unexpected keyword argument 'other'"),
    (lambda: VavoVidozo(1, 2, 3).__rshift__(), "__rshift__() takes exactly 2 positional arguments (1 given)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_no_leaks(vars3, no_leak):
    x = MVar.fromlist(vars3)
    e = nl_of(vars3[0])
    lin = bare(SubMLin)

    def run():
        a = VavoVidozo(1.0, ZVK.LESS_EQUAL, 2.0)
        repr(a >> VavoVidozo(x, ZVK.EQUAL, e))
        VavoVidozo(lin, ZVK.EQUAL, 1.0)
        VavoVidozo(MVar.fromvar(vars3[0]), ZVK.EQUAL, GenExpr())
        for bad in (lambda: bool(a), lambda: a <= 1):
            try:
                bad()
            except ZarvikError:
                pass

    no_leak(run)
