"""Python half of the core module: text forms of elements, expression trees and scalar arithmetic."""
from zarvikpy._core import (Constr, GenConstr, GenExpr, LinExpr, NLExpr, QConstr, QuadExpr, Var,
                            _ExprTree, _isscalar)

_MODULE = "zarvikpy._core"

# The constraint senses of the constants class, fixed by the platform.
_LESS_EQUAL = "<"
_GREATER_EQUAL = ">"
_EQUAL = "="


class VavoVidozo:
    """Temporary constraint, stored as left side, sense and right side until a model adds it."""

    def __init__(self, lhs, sense, rhs):
        self._lhs = lhs
        self._sense = sense
        self._rhs = rhs

    def __repr__(self):
        if self._sense == _LESS_EQUAL:
            op = " <= "
        elif self._sense == _GREATER_EQUAL:
            op = " >= "
        else:
            op = " == "
        return f"<zarvik.VavoVidozo: {self._lhs}{op}{self._rhs}>"


def _new_vavovidozo(lhs, sense, rhs):
    # The temporary-constraint module takes over once it is there.
    try:
        from zarvikpy._pendcons import VavoVidozo as make
    except ModuleNotFoundError as err:
        if err.name != "zarvikpy._pendcons":
            raise
        make = VavoVidozo
    return make(lhs, sense, rhs)


# ---- operand kinds

_NUM, _VAR, _LIN, _QUAD, _NL = 1, 2, 3, 4, 5


def _kind(x):
    """The kind of a scalar operand; 0 for anything the scalar classes leave to others."""
    t = type(x)
    if t is float or t is int:
        return _NUM
    if isinstance(x, Var):
        return _VAR
    if isinstance(x, LinExpr):
        return _LIN
    if isinstance(x, QuadExpr):
        return _QUAD
    if isinstance(x, NLExpr):
        return _NL
    return _NUM if _isscalar(x) else 0


def _tree(x):
    return NLExpr._coerce_to_exprtree(x)


def _degree(x, kind):
    if kind == _NUM:
        return 0
    if kind == _VAR:
        return 1
    if kind == _LIN:
        return 1 if x.size() else 0
    if x.size():
        return 2
    return 1 if x.getLinExpr().size() else 0


def _constant_of(x, kind):
    if kind == _NUM:
        return float(x)
    if kind == _LIN:
        return x.getConstant()
    return x.getLinExpr().getConstant()


def _linear(x, kind):
    if kind == _VAR:
        return LinExpr(x)
    return x if kind == _LIN else x.getLinExpr()


def _scaled(x, kind, c):
    if kind == _VAR:
        return LinExpr(c, x)
    r = x.copy()
    r._mul(c)
    return r


def _lin_product(a, b):
    """The QuadExpr a * b of two linear expressions."""
    a._flatten()
    b._flatten()
    ka, kb = a._constant, b._constant
    qc, q1, q2 = [], [], []
    for ca, va in zip(a._coeffs, a._vars):
        for cb, vb in zip(b._coeffs, b._vars):
            qc.append(float(ca) * float(cb))
            q1.append(va)
            q2.append(vb)
    q = QuadExpr()
    q._qcoeffs, q._qvars1, q._qvars2 = qc, q1, q2
    lin = q._linexpr
    if kb and a._coeffs:
        lin.addTerms([kb * float(c) for c in a._coeffs], a._vars)
    if ka:
        lin.add(b, ka)
    return q


# ---- operators shared by Var, LinExpr, QuadExpr and NLExpr

def _sum(a, b, sign):
    """a + sign * b as a new object."""
    ka, kb = _kind(a), _kind(b)
    if not ka or not kb:
        return NotImplemented
    if ka == _NL or kb == _NL:
        build = _ExprTree._from_plus if sign > 0 else _ExprTree._from_minus
        return NLExpr(build(_tree(a), _tree(b)))
    r = QuadExpr(a) if _QUAD in (ka, kb) else LinExpr(a)
    r.add(b, sign)
    return r


def _product(a, b):
    ka, kb = _kind(a), _kind(b)
    if not ka or not kb:
        return NotImplemented
    if ka == _NL or kb == _NL:
        return NLExpr(_ExprTree._from_multiply(_tree(a), _tree(b)))
    if kb == _NUM:
        return _scaled(a, ka, float(b))
    if ka == _NUM:
        return _scaled(b, kb, float(a))
    da, db = _degree(a, ka), _degree(b, kb)
    if da + db > 2:
        return NLExpr(_ExprTree._from_multiply(_tree(a), _tree(b)))
    if da and db:
        return _lin_product(_linear(a, ka), _linear(b, kb))
    r = _scaled(b, kb, _constant_of(a, ka)) if da == 0 else _scaled(a, ka, _constant_of(b, kb))
    # A product with a quadratic operand stays quadratic in type.
    if _QUAD in (ka, kb) and not isinstance(r, QuadExpr):
        r = QuadExpr(r)
    return r


def _quotient(a, b):
    ka, kb = _kind(a), _kind(b)
    if not ka or not kb:
        return NotImplemented
    if kb == _NUM and ka != _NL:
        d = float(b)
        if d == 0.0:
            raise ZeroDivisionError("float division by zero")
        return _scaled(a, ka, 1.0 / d)
    return NLExpr(_ExprTree._from_divide(_tree(a), _tree(b)))


def _power(a, b):
    ka, kb = _kind(a), _kind(b)
    if not ka or not kb:
        return NotImplemented
    if ka != _NUM and kb == _NUM and float(b) == 2.0:
        if ka != _NL and _degree(a, ka) <= 1:
            return _product(a, a)
        return NLExpr(_ExprTree._from_square(_tree(a)))
    return NLExpr(_ExprTree._from_pow(_tree(a), _tree(b)))


def _inplace(self, other, sign):
    # Linear terms join self; a result of a wider kind is a new object.
    k = _kind(other)
    if not k:
        return NotImplemented
    if k == _NL or (k == _QUAD and not isinstance(self, QuadExpr)):
        return _sum(self, other, sign)
    self.add(other, sign)
    return self


def _compare(a, sense, b):
    if not _kind(b):
        return NotImplemented
    return _new_vavovidozo(a, sense, b)


def _op_add(self, other):
    return _sum(self, other, 1.0)


def _op_radd(self, other):
    return _sum(other, self, 1.0)


def _op_sub(self, other):
    return _sum(self, other, -1.0)


def _op_rsub(self, other):
    return _sum(other, self, -1.0)


def _op_mul(self, other):
    return _product(self, other)


def _op_rmul(self, other):
    return _product(other, self)


def _op_truediv(self, other):
    return _quotient(self, other)


def _op_rtruediv(self, other):
    return _quotient(other, self)


def _op_pow(self, other):
    return _power(self, other)


def _op_rpow(self, other):
    return _power(other, self)


def _op_neg(self):
    k = _kind(self)
    if k == _NL:
        return NLExpr(_ExprTree._from_uminus(self._root))
    return _scaled(self, k, -1.0)


def _op_iadd(self, other):
    return _inplace(self, other, 1.0)


def _op_isub(self, other):
    return _inplace(self, other, -1.0)


def _op_le(self, other):
    return _compare(self, _LESS_EQUAL, other)


def _op_ge(self, other):
    return _compare(self, _GREATER_EQUAL, other)


def _op_eq(self, other):
    return _compare(self, _EQUAL, other)


_ARITHMETIC = {
    "__add__": _op_add, "__radd__": _op_radd, "__sub__": _op_sub, "__rsub__": _op_rsub,
    "__mul__": _op_mul, "__rmul__": _op_rmul, "__truediv__": _op_truediv,
    "__rtruediv__": _op_rtruediv, "__pow__": _op_pow, "__rpow__": _op_rpow, "__neg__": _op_neg,
}
_COMPARISONS = {"__le__": _op_le, "__ge__": _op_ge, "__eq__": _op_eq}


# ---- text forms

def _label(elem):
    """An element's name from the library, else its index (or its state while it has none)."""
    # Names live in the library: an element without a model, awaiting the update or removed
    # has none to read, and a text form must not fail for that.
    try:
        from zarvikpy._attrbridge import _getattr
        name = _getattr(elem, elem._nameattr)
    except Exception:
        name = None
    if isinstance(name, str) and name:
        return name
    try:
        index = elem.__cindex__()
    except AttributeError:
        return "?"
    if isinstance(index, int) and index == -1:
        return "*Awaiting Model Update*"
    if isinstance(index, int) and index < -1:
        return "*Removed*"
    return f"{elem._prefix}{index}"


def _varname(v):
    return _label(v) if isinstance(v, _ELEMENTS) else str(v)


def _terms_text(terms, constant):
    """Text of coefficient-times-text terms plus a constant: 2.0 x - y + 1.0."""
    parts = []
    for c, text in terms:
        c = float(c)
        parts.append(("-" if c < 0 else "+", text if abs(c) == 1.0 else f"{abs(c)!r} {text}"))
    constant = float(constant)
    if constant != 0.0 or not parts:
        parts.append(("-" if constant < 0 else "+", repr(abs(constant))))
    sign, body = parts[0]
    out = [("-" if sign == "-" else "") + body]
    out += [f" {s} {b}" for s, b in parts[1:]]
    return "".join(out)


def _linexpr_text(le):
    le._flatten()
    le.size()  # inconsistent term lists raise instead of printing a cut-off text
    return _terms_text([(c, _varname(v)) for c, v in zip(le._coeffs, le._vars)], le._constant)


def _quadexpr_text(qe):
    lin = qe.getLinExpr()
    lin._flatten()
    lin.size()
    qe.size()
    terms = [(c, _varname(v)) for c, v in zip(lin._coeffs, lin._vars)]
    for c, x, y in zip(qe._qcoeffs, qe._qvars1, qe._qvars2):
        terms.append((c, f"{_varname(x)} ^ 2" if x is y else f"{_varname(x)} * {_varname(y)}"))
    return _terms_text(terms, lin._constant)


def _linexpr_repr(self):
    return f"<zarvikpy.LinExpr: {_linexpr_text(self)}>"


def _quadexpr_repr(self):
    return f"<zarvikpy.QuadExpr: {_quadexpr_text(self)}>"


def _linexpr_value(self):
    """Value of the expression at the current solution (each variable's X)."""
    self._flatten()
    self.size()  # inconsistent term lists raise instead of giving a wrong sum
    total = self._constant
    for c, v in zip(self._coeffs, self._vars):
        total += float(c) * float(v.X)
    return float(total)


def _quadexpr_value(self):
    """Value of the expression at the current solution (each variable's X)."""
    self.size()
    total = self.getLinExpr().getValue()
    for c, x, y in zip(self._qcoeffs, self._qvars1, self._qvars2):
        total += float(c) * float(x.X) * float(y.X)
    return float(total)


# Var and LinExpr do their linear arithmetic in compiled code, which comes here for the rest.
_COMPILED = ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__",
             "__rtruediv__", "__neg__")
_POWERS = {k: v for k, v in _ARITHMETIC.items() if k not in _COMPILED}

for _cls, _members in ((LinExpr, {"__repr__": _linexpr_repr, "getValue": _linexpr_value,
                                  **_POWERS}),
                       (QuadExpr, {"__repr__": _quadexpr_repr, "getValue": _quadexpr_value,
                                   **_ARITHMETIC})):
    for _name, _fn in {**_COMPARISONS, **_members,
                       "__iadd__": _op_iadd, "__isub__": _op_isub}.items():
        setattr(_cls, _name, _fn)
    _cls.__str__ = _members["__repr__"]
    # Comparisons build constraints, so equal-looking expressions are not interchangeable keys.
    _cls.__hash__ = None
del _cls, _members, _name, _fn


# ---- model elements

_ELEMENTS = (Var, Constr, QConstr, GenConstr)


def _element_repr(self):
    return f"<zarvikpy.{self._typename} {_label(self)}>"


for _cls in _ELEMENTS:
    _cls.__repr__ = _element_repr
del _cls


# ---- expression trees

_VARIABLE = "var"
_CONSTANT = "const"
_INFIX = {"plus": " + ", "minus": " - ", "multiply": " * ", "divide": " / ", "pow": " ** "}


def _tree_text(node, nested=False):
    if not isinstance(node, _ExprTree):
        return str(node)
    op, kids = node._opcode, node._children
    if op == _VARIABLE:
        return _varname(node._value)
    if op == _CONSTANT:
        return repr(node._value)
    if op in _INFIX:
        if not kids:
            return "0.0"
        text = _INFIX[op].join(_tree_text(k, True) for k in kids)
        return f"({text})" if nested and len(kids) > 1 else text
    if op == "uminus":
        return "-" + "".join(_tree_text(k, True) for k in kids)
    return f"{op}({', '.join(_tree_text(k) for k in kids)})"


# _ExprTree, its builders and NLExpr are native (module _core); their text forms and the
# coercion of scalar operands are given here.

def _exprtree_repr(self):
    return f"<zarvikpy._ExprTree: {_tree_text(self)}>"


def _exprtree_str(self):
    return _tree_text(self)


def _nlexpr_repr(self):
    return f"<zarvikpy.NLExpr: {_tree_text(self._root)}>"


def _coerce_to_exprtree(expr):
    """One tree for a number, Var, LinExpr, QuadExpr or NLExpr (whose own tree it is)."""
    kind = _kind(expr)
    if kind == _NL:
        return expr._root
    if kind == _VAR:
        return _ExprTree._from_var(expr)
    if kind == _LIN:
        return _ExprTree._from_linexpr(expr)
    if kind == _QUAD:
        return _ExprTree._from_quadexpr(expr)
    if kind == _NUM:
        return _ExprTree._from_constant(float(expr))
    raise TypeError(f"cannot make a nonlinear expression of '{type(expr).__name__}'")


_ExprTree.__repr__ = _exprtree_repr
_ExprTree.__str__ = _exprtree_str
NLExpr.__repr__ = _nlexpr_repr
NLExpr._coerce_to_exprtree = staticmethod(_coerce_to_exprtree)


for _cls, _members in ((Var, {**_POWERS, **_COMPARISONS}),
                       (GenExpr, _COMPARISONS),
                       (NLExpr, _ARITHMETIC)):
    for _name, _fn in _members.items():
        setattr(_cls, _name, _fn)
for _cls in (_ExprTree, GenExpr, NLExpr, VavoVidozo):
    _cls.__module__ = _MODULE
# Variables stay usable as keys; expressions, whose == builds a constraint, are not keys.
GenExpr.__hash__ = None
del _cls, _members, _name, _fn
