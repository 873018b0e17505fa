"""The stand-in core module: expression layout and fields, arithmetic, elements and trees."""
import gc
import math
import struct
import warnings

import numpy as np
import pytest

core = pytest.importorskip("zarvikpy._core")
LinExpr, QuadExpr, Var = core.LinExpr, core.QuadExpr, core.Var
Constr, QConstr, GenConstr = core.Constr, core.QConstr, core.GenConstr
GenExpr, NLExpr, _ExprTree = core.GenExpr, core.NLExpr, core._ExprTree
from zarvikpy._util import CEnv, CModel  # noqa: E402

X_VALUE, Y_VALUE = 2.0, 3.0


@pytest.fixture
def xy():
    return Var(None, 0), Var(None, 1)


def lin_fields(le):
    return le._constant, le._coeffs, le._vars, le._pending


def quad_fields(qe):
    return qe._linexpr, qe._qcoeffs, qe._qvars1, qe._qvars2


# ---- evaluation through the fields and trees, independent of the code under test

_FUNCS = {"sqrt": math.sqrt, "exp": math.exp, "log": math.log, "log2": math.log2,
          "log10": math.log10, "sin": math.sin, "cos": math.cos, "tan": math.tan,
          "square": lambda a: a * a, "uminus": lambda a: -a,
          "logistic": lambda a: 1.0 / (1.0 + math.exp(-a))}


def value(e, vals):
    if isinstance(e, Var):
        return vals[e]
    if isinstance(e, LinExpr):
        assert e._pending is None
        assert len(e._coeffs) == len(e._vars)
        return e._constant + sum(c * vals[v] for c, v in zip(e._coeffs, e._vars))
    if isinstance(e, QuadExpr):
        assert len(e._qcoeffs) == len(e._qvars1) == len(e._qvars2)
        return value(e._linexpr, vals) + sum(
            c * vals[a] * vals[b] for c, a, b in zip(e._qcoeffs, e._qvars1, e._qvars2))
    if isinstance(e, NLExpr):
        return tree_value(e._root, vals)
    return float(e)


def tree_value(t, vals):
    assert isinstance(t, _ExprTree)
    op, kids = t._opcode, [tree_value(k, vals) for k in t._children]
    if op == "var":
        return vals[t._value]
    if op == "const":
        return t._value
    if op == "plus":
        return sum(kids)
    if op == "minus":
        return kids[0] - kids[1]
    if op == "multiply":
        return kids[0] * kids[1]
    if op == "divide":
        return kids[0] / kids[1]
    if op == "pow":
        return kids[0] ** kids[1]
    (a,) = kids
    return _FUNCS[op](a)


def snapshot(e):
    """Everything an operator must leave alone, copied."""
    if isinstance(e, LinExpr):
        return ("lin", e._constant, list(e._coeffs), list(e._vars), e._pending)
    if isinstance(e, QuadExpr):
        return ("quad", snapshot(e._linexpr), e._linexpr, list(e._qcoeffs),
                list(e._qvars1), list(e._qvars2))
    if isinstance(e, NLExpr):
        return ("nl", e._root)
    return ("other", e)


# ---- layout and fields

def test_instance_sizes_are_the_field_contract():
    ptr = struct.calcsize("P")
    header = 2 * ptr
    # _constant, _coeffs, _vars, _pending; _linexpr, three term lists and one field of its own
    assert LinExpr.__basicsize__ == header + 8 + 3 * ptr
    assert QuadExpr.__basicsize__ == header + 5 * ptr
    ct = pytest.importorskip("zarvikpy._commontest")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ct.import_type("zarvikpy._core", "LinExpr", LinExpr.__basicsize__) is LinExpr
        assert ct.import_type("zarvikpy._core", "QuadExpr", QuadExpr.__basicsize__) is QuadExpr


def test_module_exports():
    from zarvikpy._exception import ZarvikError
    from zarvikpy._util import _isscalar
    assert core.ZarvikError is ZarvikError and core._isscalar is _isscalar
    for name in ("Var", "Constr", "QConstr", "GenConstr", "LinExpr", "QuadExpr", "GenExpr",
                 "NLExpr", "_ExprTree", "VavoVidozo"):
        assert getattr(core, name).__module__ == "zarvikpy._core"


def test_constructors(xy):
    x, y = xy
    assert lin_fields(LinExpr()) == (0.0, [], [], None)
    assert lin_fields(LinExpr(3)) == (3.0, [], [], None)
    assert lin_fields(LinExpr(x)) == (0.0, [1.0], [x], None)
    assert lin_fields(LinExpr(2.5, x)) == (0.0, [2.5], [x], None)
    assert lin_fields(LinExpr(np.float64(2.0), x)) == (0.0, [2.0], [x], None)
    assert lin_fields(LinExpr([1, 2.5], [x, y])) == (0.0, [1.0, 2.5], [x, y], None)
    a = np.arange(6).reshape(2, 3)  # an integer row view, as the matrix products pass it
    v = np.array([[x], [y], [x]], dtype=object)
    le = LinExpr(a[1, :], v[:, 0])
    assert lin_fields(le) == (0.0, [3.0, 4.0, 5.0], [x, y, x], None)
    assert all(type(c) is float for c in le._coeffs)
    assert lin_fields(LinExpr(np.array([1.0, 2.0]), [x, y]))[1] == [1.0, 2.0]
    assert lin_fields(LinExpr([], [])) == (0.0, [], [], None)


def test_constructor_lists_are_its_own(xy):
    x, y = xy
    coeffs, variables = [1.0, 2.0], [x, y]
    a, b = LinExpr(coeffs, variables), LinExpr(coeffs, variables)
    assert a._coeffs is not coeffs and a._vars is not variables
    assert a._coeffs is not b._coeffs and a._vars is not b._vars
    coeffs.append(3.0)
    assert a._coeffs == [1.0, 2.0]
    c = LinExpr(a)
    assert lin_fields(c) == lin_fields(a) and c._coeffs is not a._coeffs
    c.addConstant(1.0)
    c._vars.append(x)
    assert a._constant == 0.0 and a._vars == [x, y]


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("a",), {}, TypeError, "LinExpr() takes a number, a Var or a LinExpr, not 'str'"),
    ((None,), {}, TypeError, "LinExpr() takes a number, a Var or a LinExpr, not 'NoneType'"),
    ((1.0, "x"), {}, TypeError, "expected a Var, got 'str'"),
    (([1.0], ["x"]), {}, TypeError, "expected a Var, got 'str'"),
    (([1.0, 2.0], "VAR_INT"), {}, TypeError, "expected a Var, got 'int'"),
    ((["a"], "VAR"), {}, TypeError, "must be real number, not str"),
    (("COEFFS", np.array([1.0])), {}, TypeError, "expected a Var, got 'float64'"),
    ((np.array([1 + 2j]), "VAR"), {}, TypeError, "coefficients must be real numbers, not complex"),
    (("COEFFS", "VARS"), {}, ValueError,
     "LinExpr() needs as many coefficients as variables (1 and 2 given)"),
    ((np.ones((1, 1)), "VAR"), {}, ValueError,
     "coefficients must be one-dimensional, got 2 dimensions"),
    ((1, 2, 3), {}, TypeError, "LinExpr() takes at most 2 positional arguments (3 given)"),
    ((), {"coeffs": 1}, TypeError, "LinExpr() got an unexpected keyword argument 'coeffs'"),
    ((), {"arg2": 1}, TypeError, "LinExpr() got arg2 without arg1"),
])
def test_constructor_refusals(xy, args, kwargs, error, message):
    x, y = xy
    subst = {"VAR": [x], "VARS": [x, y], "COEFFS": [1.0], "VAR_INT": [x, 5]}
    args = tuple(subst.get(a, a) if isinstance(a, str) else a for a in args)
    with pytest.raises(error) as info:
        LinExpr(*args, **kwargs)
    if message:
        assert str(info.value) == message


def test_reinitialising_refused_leaves_object(xy):
    x, y = xy
    le = LinExpr(2.0, x)
    before = snapshot(le)
    with pytest.raises(ValueError):
        le.__init__([1.0], [x, y])
    with pytest.raises(TypeError):
        le.__init__(QuadExpr())
    assert snapshot(le) == before
    le.__init__(y)
    assert lin_fields(le) == (0.0, [1.0], [y], None)


@pytest.mark.parametrize("field", ["_coeffs", "_vars"])
def test_list_field_stores(xy, field):
    x, _ = xy
    le = LinExpr(1.0, x)

    class MyList(list):
        pass

    old = getattr(le, field)
    for bad, name in ((1.0,), "tuple"), (MyList([x]), "MyList"), ("ab", "str"):
        with pytest.raises(TypeError) as info:
            setattr(le, field, bad)
        assert str(info.value) == f"Expected list, got {name}"
        assert getattr(le, field) is old
    new = [2.0]
    setattr(le, field, new)
    assert getattr(le, field) is new
    setattr(le, field, None)
    assert getattr(le, field) is None
    setattr(le, field, new)
    delattr(le, field)
    assert getattr(le, field) is None


def test_constant_and_pending_stores(xy):
    x, _ = xy
    le = LinExpr(x)
    le._constant = 3
    assert le._constant == 3.0 and type(le._constant) is float
    le._constant = np.float32(0.5)
    assert le._constant == 0.5
    with pytest.raises(TypeError):
        le._constant = "1"
    with pytest.raises(TypeError):
        del le._constant
    assert le._constant == 0.5
    marker = object()
    le._pending = marker
    assert le._pending is marker
    del le._pending
    assert le._pending is None


def test_quad_field_stores(xy):
    x, _ = xy
    qe = QuadExpr()
    assert type(qe._linexpr) is LinExpr and lin_fields(qe._linexpr) == (0.0, [], [], None)
    assert (qe._qcoeffs, qe._qvars1, qe._qvars2) == ([], [], [])
    old = qe._linexpr
    for bad in (3.0, None, QuadExpr()):
        with pytest.raises(TypeError) as info:
            qe._linexpr = bad
        assert str(info.value) == f"Expected LinExpr, got {type(bad).__name__}"
    with pytest.raises(TypeError):
        del qe._linexpr
    assert qe._linexpr is old
    le = LinExpr(x)
    qe._linexpr = le
    assert qe.getLinExpr() is le
    for field in ("_qcoeffs", "_qvars1", "_qvars2"):
        with pytest.raises(TypeError) as info:
            setattr(qe, field, (1,))
        assert str(info.value) == "Expected list, got tuple"
        setattr(qe, field, None)
        assert getattr(qe, field) is None


def field_state(le):
    return [(f, list(f) if isinstance(f, list) else None)
            for f in (le._constant, le._coeffs, le._vars, le._pending)]


@pytest.mark.parametrize("field, bad, error", [
    ("_coeffs", None, TypeError),
    ("_vars", None, TypeError),
    ("_coeffs", [1.0, 2.0], ValueError),
])
def test_inconsistent_lists_raise(xy, field, bad, error):
    x, y = xy
    le = LinExpr(1.0, x)
    setattr(le, field, bad)
    before = field_state(le)
    for call in (le.size, lambda: le.getVar(0), lambda: le._mul(2.0), le._normalize,
                 lambda: le.add(y), lambda: le + y, lambda: le * y, lambda: LinExpr(y).add(le),
                 lambda: QuadExpr(le), lambda: repr(le)):
        with pytest.raises(error):
            call()
    assert field_state(le) == before


def test_non_numeric_coefficient_raises(xy):
    x, _ = xy
    le = LinExpr(1.0, x)
    le._coeffs[0] = "a"
    before = field_state(le)
    for call in (lambda: le.getCoeff(0), lambda: le._mul(2.0), le._normalize,
                 lambda: le * 2.0, lambda: LinExpr().add(le, 2.0)):
        with pytest.raises(TypeError):
            call()
    assert field_state(le) == before


# ---- LinExpr methods

def test_term_access(xy):
    x, y = xy
    le = LinExpr([2.0, -1.0], [x, y])
    le.addConstant(4)
    assert le.size() == 2 and le.getConstant() == 4.0
    assert (le.getVar(1), le.getCoeff(1)) == (y, -1.0)
    le._coeffs.append(7)  # the matrix module may store ints
    le._vars.append(x)
    assert le.getCoeff(2) == 7.0 and type(le.getCoeff(2)) is float
    for bad in (3, -1):
        with pytest.raises(IndexError):
            le.getVar(bad)
    with pytest.raises(TypeError):
        le.getCoeff(1.5)
    with pytest.raises(TypeError) as info:
        le.getVar()
    assert str(info.value) == "getVar() takes exactly 1 positional argument (0 given)"
    with pytest.raises(TypeError) as info:
        le.size(1)
    assert str(info.value) == "size() takes exactly 0 positional arguments (1 given)"


def test_add_forms(xy):
    x, y = xy
    le = LinExpr(1.0, x)
    le.add(2)
    le.add(y, 3.0)
    le.add(LinExpr([1.0], [x]), mult=-2)
    assert lin_fields(le) == (2.0, [1.0, 3.0, -2.0], [x, y, x], None)
    le.add(le)
    assert lin_fields(le) == (4.0, [1.0, 3.0, -2.0] * 2, [x, y, x] * 2, None)
    le.add(le, 0.5)
    assert le._coeffs[-6:] == [0.5, 1.5, -1.0] * 2 and le._constant == 6.0
    before = snapshot(le)
    for bad, error in ((QuadExpr(), TypeError), ("a", TypeError), (None, TypeError),
                       ([x], TypeError)):
        with pytest.raises(error):
            le.add(bad)
    with pytest.raises(TypeError):
        le.add(x, "a")
    assert snapshot(le) == before


def test_add_terms_and_clear(xy):
    x, y = xy
    le = LinExpr()
    le.addTerms(2.0, x)
    le.addTerms([1.0, 3.0], [y, x])
    le.addTerms(np.array([4.0]), np.array([y], dtype=object))
    assert lin_fields(le) == (0.0, [2.0, 1.0, 3.0, 4.0], [x, y, x, y], None)
    before = snapshot(le)
    with pytest.raises(ValueError):
        le.addTerms([1.0, 2.0], [x])
    with pytest.raises(TypeError):
        le.addTerms([1.0, 2.0], [x, 5])
    with pytest.raises(TypeError):
        le.addTerms(1.0, [x])
    assert snapshot(le) == before
    le._pending = LinExpr(y)
    le.clear()
    assert lin_fields(le) == (0.0, [], [], None)


def test_scale_and_normalize(xy):
    x, y = xy
    le = LinExpr([1.0, 2.0, -1.0, 3.0], [x, y, x, x])
    le.addConstant(1.0)
    le._mul(0.0)
    assert lin_fields(le) == (0.0, [0.0] * 4, [x, y, x, x], None)
    le = LinExpr([1.0, 2.0, -1.0, 3.0, -2.0], [x, y, x, x, y])
    le.addConstant(2.0)
    le._normalize()
    assert lin_fields(le) == (2.0, [3.0], [x], None)


def test_pending_is_folded(xy):
    x, y = xy
    inner = LinExpr(2.0, y)
    inner.addConstant(1.0)
    le = LinExpr(x)
    le._pending = inner
    shared = LinExpr(le)  # shares the pending object, as element assignment does
    assert shared._pending is inner
    assert le.size() == 2 and le._pending is None
    assert lin_fields(le) == (1.0, [1.0, 2.0], [x, y], None)
    assert lin_fields(inner) == (1.0, [2.0], [y], None)
    target = LinExpr()
    target.add(shared)
    assert lin_fields(target) == (1.0, [1.0, 2.0], [x, y], None)
    # A pending chain that loops ends; junk is refused and kept.
    a, b = LinExpr(x), LinExpr(y)
    a._pending, b._pending = b, a
    a._flatten()
    assert a._pending is None and b._pending is None
    a._pending = a
    a._flatten()
    bad = LinExpr(x)
    bad._pending = "junk"
    with pytest.raises(TypeError):
        bad._flatten()
    assert bad._pending == "junk"


# ---- QuadExpr methods

def test_quadexpr_construction_and_terms(xy):
    x, y = xy
    le = LinExpr(2.0, x)
    qe = QuadExpr(le)
    assert qe.getLinExpr() is not le and lin_fields(qe.getLinExpr()) == lin_fields(le)
    qe.addTerms(3.0, x, y)
    qe.addTerms([1.0, 2.0], [y, x], [y, x])
    assert qe.size() == 3
    assert (qe.getCoeff(2), qe.getVar1(2), qe.getVar2(2)) == (2.0, x, x)
    copy = QuadExpr(qe)
    for a, b in zip(quad_fields(copy), quad_fields(qe)):
        assert a is not b
    assert snapshot(copy)[3:] == snapshot(qe)[3:]
    assert snapshot(qe.copy())[3:] == snapshot(qe)[3:]
    assert lin_fields(QuadExpr(x).getLinExpr()) == (0.0, [1.0], [x], None)
    assert QuadExpr(4).getLinExpr()._constant == 4.0
    with pytest.raises(ValueError):
        qe.addTerms([1.0], [x], [x, y])
    with pytest.raises(TypeError):
        QuadExpr("a")
    with pytest.raises(IndexError):
        qe.getVar2(3)
    assert qe.size() == 3


def test_quadexpr_add_clear_scale_normalize(xy):
    x, y = xy
    qe = QuadExpr(LinExpr(1.0, x))
    qe.addTerms([2.0, 3.0], [x, y], [y, x])
    qe.add(qe)
    assert qe._qcoeffs == [2.0, 3.0, 2.0, 3.0] and qe._linexpr._coeffs == [1.0, 1.0]
    qe.add(LinExpr(2.0), -1.0)
    qe.add(y, 2.0)
    assert qe._linexpr._constant == -2.0 and qe._linexpr._vars == [x, x, y]
    other = QuadExpr()
    other.add(qe, 0.5)
    assert other._qcoeffs == [1.0, 1.5, 1.0, 1.5]
    qe._normalize()
    assert (qe._qcoeffs, qe._qvars1, qe._qvars2) == ([10.0], [x], [y])
    assert lin_fields(qe._linexpr) == (-2.0, [2.0, 2.0], [x, y], None)
    qe._mul(0.5)
    assert qe._qcoeffs == [5.0] and qe._linexpr._constant == -1.0
    lin = qe.getLinExpr()
    qe.clear()
    assert qe.getLinExpr() is lin and lin_fields(lin) == (0.0, [], [], None)
    assert qe.size() == 0 and qe._qvars1 == [] and qe._qvars2 == []
    with pytest.raises(TypeError):
        qe.add("a")


# ---- arithmetic

@pytest.fixture
def operands(xy):
    x, y = xy
    le = LinExpr(2.0, x)
    le.addConstant(1.0)  # 2x + 1
    qe = QuadExpr(y)
    qe.addTerms(1.0, x, y)  # xy + y
    nl = NLExpr(_ExprTree._from_sin(_ExprTree._from_var(x)))  # sin(x)
    return {"x": x, "y": y, "le": le, "qe": qe, "nl": nl, "np": np,
            "c0": LinExpr(3.0), "q0": QuadExpr(3.0)}


NUMBERS = {"x": X_VALUE, "y": Y_VALUE, "le": 2 * X_VALUE + 1, "qe": X_VALUE * Y_VALUE + Y_VALUE,
           "nl": math.sin(X_VALUE), "np": np, "c0": 3.0, "q0": 3.0}


@pytest.mark.parametrize("formula, result", [
    ("x + 1", LinExpr), ("1 + x", LinExpr), ("x + y", LinExpr), ("x - y", LinExpr),
    ("1 - x", LinExpr), ("-x", LinExpr), ("2 * x", LinExpr), ("x * 2", LinExpr),
    ("x / 4", LinExpr), ("x + x", LinExpr), ("le + le", LinExpr), ("le + x", LinExpr),
    ("x + le", LinExpr), ("le - 3", LinExpr), ("3 - le", LinExpr), ("le * 2", LinExpr),
    ("2.5 * le", LinExpr), ("le / 2", LinExpr), ("-le", LinExpr), ("c0 * x", LinExpr),
    ("x * np.float64(2)", LinExpr), ("np.int32(3) + x", LinExpr), ("True * x", LinExpr),
    ("x * y", QuadExpr), ("le * le", QuadExpr), ("le * x", QuadExpr), ("x * le", QuadExpr),
    ("x ** 2", QuadExpr), ("le ** 2", QuadExpr), ("q0 * x", QuadExpr),
    ("qe + le", QuadExpr), ("le + qe", QuadExpr), ("qe - x", QuadExpr), ("x - qe", QuadExpr),
    ("qe + 1", QuadExpr), ("1 + qe", QuadExpr), ("qe + qe", QuadExpr), ("qe * 2", QuadExpr),
    ("2 * qe", QuadExpr), ("-qe", QuadExpr), ("qe / 2", QuadExpr), ("-1.0 * qe", QuadExpr),
    ("qe * x", NLExpr), ("x * qe", NLExpr), ("qe * qe", NLExpr), ("qe ** 2", NLExpr),
    ("x * y * x", NLExpr), ("x / y", NLExpr), ("1 / x", NLExpr), ("le / x", NLExpr),
    ("x ** 3", NLExpr), ("x ** 0.5", NLExpr), ("2 ** x", NLExpr), ("x ** y", NLExpr),
    ("nl + 1", NLExpr), ("1 + nl", NLExpr), ("nl - x", NLExpr), ("x - nl", NLExpr),
    ("nl * le", NLExpr), ("qe * nl", NLExpr), ("nl / 2", NLExpr), ("2 / nl", NLExpr),
    ("nl ** 2", NLExpr), ("-nl", NLExpr), ("-1.0 * nl", NLExpr), ("nl + qe", NLExpr),
])
def test_arithmetic_table(operands, formula, result):
    before = {k: snapshot(v) for k, v in operands.items() if k != "np"}
    got = eval(formula, {}, operands)
    assert type(got) is result
    vals = {operands["x"]: X_VALUE, operands["y"]: Y_VALUE}
    assert value(got, vals) == pytest.approx(eval(formula, {}, NUMBERS))
    assert all(got is not v for v in operands.values())
    assert {k: snapshot(v) for k, v in operands.items() if k != "np"} == before


def test_powers_of_two_build_squares(operands):
    assert (operands["nl"] ** 2)._root._opcode == "square"
    assert (operands["qe"] ** 2.0)._root._opcode == "square"
    assert (operands["x"] ** 3)._root._opcode == "pow"
    assert (2 ** operands["x"])._root._opcode == "pow"


def test_division_by_zero(operands):
    for name in ("x", "le", "qe"):
        with pytest.raises(ZeroDivisionError):
            operands[name] / 0
    with pytest.raises(TypeError):
        pow(operands["x"], 2, 5)


def test_inplace_addition(operands):
    x, y, le, qe = (operands[k] for k in ("x", "y", "le", "qe"))
    acc = LinExpr()
    same = acc
    for term in (x, 2.0, le, le):
        acc += term
    assert acc is same
    assert lin_fields(acc) == (4.0, [1.0, 2.0, 2.0], [x, x, x], None)
    acc -= acc
    assert acc is same and value(acc, {x: X_VALUE}) == 0.0
    before = snapshot(le)
    wider = le
    wider += qe
    assert type(wider) is QuadExpr and snapshot(le) == before
    q = QuadExpr()
    q += qe
    q += x
    assert type(q) is QuadExpr and value(q, {x: 2.0, y: 3.0}) == 11.0
    nl = q
    nl += operands["nl"]
    assert type(nl) is NLExpr and type(q) is QuadExpr
    v = x
    v += 1
    assert type(v) is LinExpr and type(x) is Var


class MatrixLike:
    """Stands for a matrix operand: every reflected operator answers."""

    def __radd__(self, other): return "radd"
    def __rsub__(self, other): return "rsub"
    def __rmul__(self, other): return "rmul"
    def __rtruediv__(self, other): return "rtruediv"
    def __rpow__(self, other): return "rpow"
    def __le__(self, other): return "le"
    def __ge__(self, other): return "ge"
    def __eq__(self, other): return "eq"
    __hash__ = None


MatrixLike.__module__ = "zarvikpy._gridexpr"

REFLECTED = [("a + m", "radd"), ("a - m", "rsub"), ("a * m", "rmul"), ("a / m", "rtruediv"),
             ("a ** m", "rpow"), ("a <= m", "ge"), ("a >= m", "le"), ("a == m", "eq")]


@pytest.mark.parametrize("name", ["x", "le", "qe", "nl"])
@pytest.mark.parametrize("formula, expected", REFLECTED)
def test_matrix_operand_gets_the_reflected_operator(operands, name, formula, expected):
    a = operands[name]
    before = snapshot(a)
    assert eval(formula, {}, {"a": a, "m": MatrixLike()}) == expected
    if name in ("le", "qe"):
        assert a.__iadd__(MatrixLike()) is NotImplemented
    assert snapshot(a) == before


def test_real_matrix_classes_are_declined(operands):
    g = pytest.importorskip("zarvikpy._gridexpr")
    dunders = ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__",
               "__truediv__", "__rtruediv__", "__pow__", "__rpow__", "__le__", "__ge__",
               "__eq__"]
    for cls in (g.MVar, g.MLinExpr, g.MQuadExpr, g.MNLExpr):
        m = cls.__new__(cls)
        for name in ("x", "le", "qe", "nl"):
            for d in dunders:
                assert getattr(operands[name], d)(m) is NotImplemented, (cls, name, d)
        for name in ("le", "qe"):
            assert operands[name].__iadd__(m) is NotImplemented


@pytest.mark.parametrize("formula, lhs, sense, rhs", [
    ("x <= 1", "x", "<", 1), ("le >= x", "le", ">", "x"), ("qe == 3", "qe", "=", 3),
    ("1 <= x", "x", ">", 1), ("2 >= le", "le", "<", 2), ("nl <= y", "nl", "<", "y"),
    ("x == y", "x", "=", "y"),
])
def test_comparisons_make_temporary_constraints(operands, formula, lhs, sense, rhs):
    tc = eval(formula, {}, operands)
    try:
        from zarvikpy._pendcons import VavoVidozo
    except ModuleNotFoundError:
        VavoVidozo = core.VavoVidozo
    assert type(tc) is VavoVidozo
    assert tc._lhs is operands[lhs] and tc._sense == sense
    assert tc._rhs is (operands[rhs] if isinstance(rhs, str) else rhs)


def test_comparison_with_foreign_objects(operands):
    for name in ("x", "le", "qe", "nl"):
        assert (operands[name] == None) is False  # noqa: E711
        assert (operands[name] == "x") is False
        with pytest.raises(TypeError):
            operands[name] <= "x"
    assert hash(operands["x"]) == hash(operands["x"])
    for name in ("le", "qe", "nl"):
        with pytest.raises(TypeError):
            hash(operands[name])


def test_placeholder_temporary_constraint(xy):
    x, _ = xy
    tc = core.VavoVidozo(x, "<", 1.0)
    assert (tc._lhs, tc._sense, tc._rhs) == (x, "<", 1.0)
    assert repr(tc) == f"<zarvik.VavoVidozo: {x!r} <= 1.0>"


def test_numpy_sees_scalars(operands):
    for name in ("x", "le", "qe", "nl"):
        obj = operands[name]
        for attr in ("__len__", "__getitem__", "__iter__", "__array__"):
            assert not hasattr(type(obj), attr)
        arr = np.asarray(obj)
        assert arr.shape == () and arr.dtype == object and arr[()] is obj
        assert np.array([obj, obj], dtype=object).shape == (2,)
    assert np.asarray(_ExprTree._from_constant(1.0)).shape == ()
    prod = np.array([1.0, 2.0]) * operands["x"]
    assert prod.dtype == object and [type(p) for p in prod] == [LinExpr, LinExpr]
    assert [value(p, {operands["x"]: X_VALUE}) for p in prod] == [2.0, 4.0]


def test_text_forms(xy):
    x, y = xy
    assert repr(x) == "<zarvikpy.Var C0>"
    assert repr(2 * x - y + 1) == "<zarvikpy.LinExpr: 2.0 C0 - C1 + 1.0>"
    assert str(-x - 1) == "<zarvikpy.LinExpr: -C0 - 1.0>"
    assert repr(LinExpr()) == "<zarvikpy.LinExpr: 0.0>"
    assert repr(x * y + x * x + 3 * x) == "<zarvikpy.QuadExpr: 3.0 C0 + C0 * C1 + C0 ^ 2>"
    assert repr(NLExpr(_ExprTree._from_sin(_ExprTree._from_plus(
        _ExprTree._from_var(x), _ExprTree._from_constant(2))))) == \
        "<zarvikpy.NLExpr: sin(C0 + 2.0)>"
    assert str((x + 1) / y) == "<zarvikpy.NLExpr: (C0 + 1.0) / C1>"


def test_values_read_each_variable_x(monkeypatch, xy):
    bridge = pytest.importorskip("zarvikpy._attrbridge")
    x, y = xy
    solution = {x: 2.0, y: 3.0}

    def fake_getattr(obj, name):
        assert name == "X"
        return solution[obj]

    monkeypatch.setattr(bridge, "_getattr", fake_getattr)
    assert (2 * x + y - 1).getValue() == 6.0
    assert (x * y + x).getValue() == 8.0
    assert LinExpr(5).getValue() == 5.0


def test_linexpr_subclass(xy):
    x, _ = xy

    class Mine(LinExpr):
        pass

    m = Mine(2.0, x)
    m.note = "kept"
    assert lin_fields(m) == (0.0, [2.0], [x], None)
    assert type(m + 1) is LinExpr and type(m.copy()) is LinExpr
    assert type(QuadExpr(m)) is QuadExpr


# ---- elements

@pytest.mark.parametrize("cls, field, typeenum, prefix", [
    (Var, "_colno", 1, "C"), (Constr, "_rowno", 2, "R"), (QConstr, "_qconstrno", 4, "QC"),
    (GenConstr, "_genconstrno", 5, "GC"),
])
def test_element_contract(cls, field, typeenum, prefix):
    cm = CModel()
    e = cls(cm, 7)
    assert e._cmodel is cm and getattr(e, field) == 7 and e.__cindex__() == 7
    assert e._typename == cls.__name__ and e._typeenum == typeenum
    assert repr(e) == f"<zarvikpy.{cls.__name__} {prefix}7>"
    setattr(e, field, -1)
    assert e.__cindex__() == -1
    assert repr(e) == f"<zarvikpy.{cls.__name__} *Awaiting Model Update*>"
    setattr(e, field, -3)
    assert repr(e) == f"<zarvikpy.{cls.__name__} *Removed*>"
    with pytest.raises(AttributeError):
        e._other
    with pytest.raises(AttributeError):
        e._other = 1
    assert np.asarray(e).shape == ()


@pytest.mark.parametrize("value, stored", [
    (True, 1), (np.int64(-2), -2), (np.uint8(200), 200), (2 ** 40, 2 ** 40),
    (-(2 ** 63), -(2 ** 63)),
])
def test_element_index_takes_any_integer(value, stored):
    e = Constr(None, value)
    assert e._rowno == stored and type(e._rowno) is int and e.__cindex__() == stored
    e._rowno = 0
    e._rowno = value
    assert e._rowno == stored


@pytest.mark.parametrize("value, exc", [
    (2 ** 63, OverflowError), (1.0, TypeError), ("1", TypeError), (None, TypeError),
    (np.float64(1), TypeError),
])
def test_element_index_refuses_the_rest_and_stays(value, exc):
    with pytest.raises(exc):
        Var(None, value)
    v = Var(None, 3)
    with pytest.raises(exc):
        v._colno = value
    with pytest.raises(TypeError):
        del v._colno
    assert v._colno == 3


def test_element_layout_and_arguments():
    cm = CModel()
    v = Var(cmodel=cm, colno=4)
    assert v._cmodel is cm and v.__cindex__() == 4
    with pytest.raises(AttributeError):
        v._cmodel = object()
    with pytest.raises(TypeError, match=r"Var\(\) takes exactly 2 positional arguments"):
        Var(cm)
    with pytest.raises(TypeError, match="unexpected keyword argument 'rowno'"):
        Var(cm, rowno=1)
    # one model holder and one 64-bit index after the header, for any number of elements
    assert Var.__basicsize__ == object.__basicsize__ + 16
    assert Var.__module__ == "zarvikpy._core" and Var.__name__ == "Var"
    assert hash(v) == hash(v) and {v: 1}[v] == 1


@pytest.mark.parametrize("cls", [Var, Constr, QConstr, GenConstr])
@pytest.mark.parametrize("holder", [[], object(), 1, "m", CEnv()], ids=repr)
def test_element_takes_only_a_model_holder(cls, holder):
    with pytest.raises(TypeError, match="expected a CModel or None"):
        cls(holder, 0)


def test_elements_stay_out_of_the_collector_and_out_of_cycles(no_leak):
    # a holder that could refer back to its element would make an uncollectable cycle
    assert not gc.is_tracked(Var(CModel(), 0))

    def cycle():
        holder = []
        try:
            holder.append(Var(holder, 0))
        except TypeError:
            pass
    no_leak(cycle)


def test_element_subclasses_keep_their_own_attributes():
    class Shifted(Var):
        @property
        def _colno(self):
            return 10

    s = Shifted(None, 1)
    assert s._colno == 10 and s.__cindex__() == 1 and isinstance(s, Var)
    assert repr(s) == "<zarvikpy.Var C1>"


def test_elements_route_solver_attributes(monkeypatch):
    bridge = pytest.importorskip("zarvikpy._attrbridge")
    calls = []

    def fake_get(obj, name):
        calls.append(("get", obj, name))
        return "price" if name.endswith("Name") else 1.5

    def fake_set(obj, name, value):
        calls.append(("set", obj, name, value))

    monkeypatch.setattr(bridge, "_getattr", fake_get)
    monkeypatch.setattr(bridge, "_setattr", fake_set)
    v, c = Var(None, 0), Constr(None, 1)
    assert v.X == 1.5 and c.RHS == 1.5
    v.LB = 0
    assert calls == [("get", v, "X"), ("get", c, "RHS"), ("set", v, "LB", 0)]
    assert repr(v) == "<zarvikpy.Var price>"
    assert repr(GenConstr(None, 0)) == "<zarvikpy.GenConstr price>"


def test_constraints_have_no_arithmetic():
    c = Constr(None, 0)
    with pytest.raises(TypeError):
        c + 1
    with pytest.raises(TypeError):
        -c


# ---- expression trees

UNARY = ["uminus", "square", "sqrt", "exp", "log", "log2", "log10", "logistic", "sin", "cos",
         "tan"]
BINARY = ["minus", "multiply", "divide", "pow"]


def test_tree_builders(xy):
    x, _ = xy
    a, b = _ExprTree._from_var(x), _ExprTree._from_constant(2)
    assert (a._opcode, a._value, a._children) == ("var", x, ())
    assert (b._opcode, b._value, type(b._value)) == ("const", 2.0, float)
    for op in UNARY:
        node = getattr(_ExprTree, f"_from_{op}")(a)
        assert (node._opcode, node._children) == (op, (a,))
    for op in BINARY:
        node = getattr(_ExprTree, f"_from_{op}")(a, b)
        assert (node._opcode, node._children) == (op, (a, b))
    for trees in ((), (a,), (a, b, a)):
        node = _ExprTree._from_plus(*trees)
        assert (node._opcode, node._children) == ("plus", trees)
    assert tree_value(_ExprTree._from_plus(), {}) == 0.0
    with pytest.raises(TypeError):
        _ExprTree._from_var(1.0)
    with pytest.raises((TypeError, ValueError)):
        _ExprTree._from_constant("a")
    assert repr(_ExprTree._from_log(a)) == "<zarvikpy._ExprTree: log(C0)>"


def test_trees_of_expressions(xy):
    x, y = xy
    one = _ExprTree._from_linexpr(LinExpr(x))
    assert (one._opcode, one._value) == ("var", x)
    le = 2 * x + y + 4
    assert [str(t) for t in _ExprTree._linexpr_terms(le)] == ["2.0 * C0", "C1", "4.0"]
    whole = _ExprTree._from_linexpr(le)
    assert whole._opcode == "plus"
    assert [str(t) for t in whole._children] == ["2.0 * C0", "C1", "4.0"]
    qe = 3 * x * y + x + 1
    assert [str(t) for t in _ExprTree._quadexpr_terms(qe)] == ["3.0 * (C0 * C1)"]
    vals = {x: X_VALUE, y: Y_VALUE}
    assert tree_value(_ExprTree._from_quadexpr(qe), vals) == value(qe, vals)
    assert tree_value(_ExprTree._from_linexpr(LinExpr()), vals) == 0.0


def test_nlexpr_services(xy):
    x, y = xy
    coerce = NLExpr._coerce_to_exprtree
    nl = NLExpr._from_var(x)
    assert coerce(nl) is nl._root
    vals = {x: X_VALUE, y: Y_VALUE}
    for operand in (3, 2.5, np.float64(1.5), x, 2 * x + 1, x * y):
        assert tree_value(coerce(operand), vals) == pytest.approx(value(operand, vals))
    for junk in ("a", None, [1.0], np.array([1.0])):
        with pytest.raises(TypeError):
            coerce(junk)
    assert NLExpr._from_constant(2)._root._value == 2.0
    total = NLExpr._from_plus(nl, NLExpr._from_constant(1.0), x)
    assert tree_value(total._root, vals) == 2 * X_VALUE + 1
    assert NLExpr._from_plus()._root._children == ()
    copy = nl.copy()
    assert copy is not nl and copy._root is nl._root
    copy._root = _ExprTree._from_constant(0.0)
    assert nl._root._opcode == "var"
    assert isinstance(nl, GenExpr)


def test_builders_can_be_patched(monkeypatch, xy):
    x, _ = xy
    seen = []

    def fake_plus(*trees):
        seen.append(trees)
        return "patched"

    monkeypatch.setattr(_ExprTree, "_from_plus", staticmethod(fake_plus))
    nl = NLExpr._from_var(x)
    out = nl + 1
    assert out._root == "patched" and seen[0][0] is nl._root
    assert NLExpr._from_plus(nl)._root == "patched"


def test_genexpr_is_a_usable_base(xy):
    x, _ = xy

    class Grid(GenExpr):
        def __init__(self):
            self._nlearr = None

    g = Grid()
    assert g.__dict__ == {"_nlearr": None}
    tc = g <= 1.0
    assert tc._lhs is g and tc._sense == "<"


# ---- reference counts

def _leak_cases():
    x, y = Var(None, 0), Var(None, 1)
    le = LinExpr([1.0, 2.0], [x, y])
    qe = x * y + x
    nl = NLExpr._from_var(x)
    arr = np.array([1.0, 2.0])
    varr = np.array([x, y], dtype=object)

    def bad_store():
        try:
            le._coeffs = (1,)
        except TypeError:
            pass

    def bad_init():
        try:
            LinExpr([1.0], [x, y])
        except ValueError:
            pass

    def pending_cycle():
        e = LinExpr(x)
        e._pending = e

    def inplace():
        acc = LinExpr()
        acc += le
        acc += x
        acc -= 1

    return [
        ("construct", lambda: (LinExpr(), LinExpr(2.0, x), LinExpr(le), LinExpr(arr, varr))),
        ("copy", lambda: (le.copy(), qe.copy(), QuadExpr(qe), QuadExpr(le))),
        ("linear ops", lambda: (le + le, x + 1, 2 * le - x, -le, le / 2)),
        ("quad ops", lambda: (x * y, le * le, qe + le, -qe, x ** 2)),
        ("nl ops", lambda: (qe * x, nl + 1, x / y, nl ** 2)),
        ("methods", lambda: (le.size(), le.getVar(0), le.getCoeff(1), qe.getVar2(0),
                             le.copy()._normalize(), qe.copy()._normalize())),
        ("text", lambda: (repr(qe), repr(nl))),
        ("comparisons", lambda: (x <= 1, le >= qe)),
        ("refusals", lambda: (bad_store(), bad_init())),
        ("pending cycle", pending_cycle),
        ("in place", inplace),
    ]


LEAK_CASES = _leak_cases()


@pytest.mark.parametrize("name, fn", LEAK_CASES, ids=[c[0] for c in LEAK_CASES])
def test_no_leaks(no_leak, name, fn):
    no_leak(fn)


@pytest.mark.parametrize("link", [
    "n = LinExpr(); n._pending = e",
    "n = QuadExpr(); n._linexpr._pending = e",
    "n = NLExpr(e)",
])
def test_freeing_a_long_chain_of_expressions_does_not_exhaust_the_stack(link):
    """Each expression refers to the one made before it, a million deep."""
    from conftest import run_python
    proc = run_python(f"""
        from zarvikpy._core import LinExpr, QuadExpr, NLExpr
        e = None
        for _ in range(1_000_000):
            {link}
            e = n
        del e, n
        print("freed")
    """)
    assert proc.stdout.strip() == "freed"
