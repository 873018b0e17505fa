"""Cells that the full-form kernels make are the core's own objects, filled through their fields:
every read, change, method and operator on such a cell gives what it gives on the same
expression made by the core's scalar operators."""

import pytest

from mlinexpr_support import LinExpr, model_with
from zarvikpy._core import QuadExpr


def describe(o):
    """Everything a user may see of a value (reading the fields makes the lists)."""
    if isinstance(o, LinExpr):
        return ("lin", repr(o._constant), [repr(c) for c in o._coeffs],
                [id(v) for v in o._vars], describe(o._pending))
    if isinstance(o, QuadExpr):
        return ("quad", describe(o._linexpr), [repr(c) for c in o._qcoeffs],
                [id(v) for v in o._qvars1], [id(v) for v in o._qvars2])
    if isinstance(o, (list, tuple)):
        return [describe(i) for i in o]
    if isinstance(o, (float, int, str)) or o is None:
        return repr(o)
    return id(o)


@pytest.fixture
def arrays():
    m, (x, y) = model_with((2, 2), (2, 2))
    var = y[1, 1].item()
    return m, x, y, var


def twin_cells(arrays, quad):
    """The same cell made by a kernel and by the core's scalar operators."""
    _, x, y, _ = arrays
    xv, yv = x[0, 1].item(), y[0, 1].item()
    if quad:
        made, scalar = (x * x + 2.0 * (y * y))._qearr[0, 1], xv * xv + 2.0 * (yv * yv)
    else:
        made, scalar = (2.0 * x - y + 1.5)._learr[0, 1], 2.0 * xv - yv + 1.5
    assert type(made) is type(scalar) and describe(made) == describe(scalar)
    return made, scalar


LIN_OPS = {
    "coeffs": lambda c, v: c._coeffs,
    "vars": lambda c, v: c._vars,
    "constant": lambda c, v: c._constant,
    "pending": lambda c, v: c._pending,
    "size": lambda c, v: c.size(),
    "getVar": lambda c, v: c.getVar(1),
    "getCoeff": lambda c, v: c.getCoeff(0),
    "getCoeff out of range": lambda c, v: c.getCoeff(2),
    "getConstant": lambda c, v: c.getConstant(),
    "copy": lambda c, v: c.copy(),
    "add var": lambda c, v: c.add(v, 2.5),
    "add itself": lambda c, v: c.add(c, -1.5),
    "add LinExpr": lambda c, v: c.add(LinExpr([1.0], [v]), 2.0),
    "add QuadExpr": lambda c, v: c.add(QuadExpr(v)),
    "addConstant": lambda c, v: c.addConstant(1.5),
    "addTerms": lambda c, v: c.addTerms([1.0, 2.0], [v, v]),
    "_mul": lambda c, v: c._mul(-3.0),
    "_normalize": lambda c, v: (c.add(c), c._normalize()),
    "_flatten": lambda c, v: c._flatten(),
    "clear": lambda c, v: c.clear(),
    "__init__": lambda c, v: c.__init__(),
    "set _coeffs": lambda c, v: setattr(c, "_coeffs", [7.0, 8.0]),
    "set _coeffs wrong type": lambda c, v: setattr(c, "_coeffs", (7.0, 8.0)),
    "set _vars": lambda c, v: setattr(c, "_vars", [v, v]),
    "set _pending": lambda c, v: setattr(c, "_pending", v),
    "LinExpr(cell)": lambda c, v: LinExpr(c),
    "QuadExpr(cell)": lambda c, v: QuadExpr(c),
    "sum": lambda c, v: c + c,
    "sum var": lambda c, v: v - c,
    "scaled": lambda c, v: 2.0 * c,
    "quotient": lambda c, v: c / 4.0,
    "negated": lambda c, v: -c,
    "product": lambda c, v: c * v,
    "str": lambda c, v: str(c),
}

QUAD_OPS = {
    "linexpr": lambda q, v: q._linexpr,
    "qcoeffs": lambda q, v: q._qcoeffs,
    "qvars1": lambda q, v: q._qvars1,
    "qvars2": lambda q, v: q._qvars2,
    "size": lambda q, v: q.size(),
    "getVar1": lambda q, v: q.getVar1(1),
    "getVar2": lambda q, v: q.getVar2(0),
    "getCoeff": lambda q, v: q.getCoeff(1),
    "getCoeff out of range": lambda q, v: q.getCoeff(-1),
    "getLinExpr": lambda q, v: q.getLinExpr(),
    "copy": lambda q, v: q.copy(),
    "add itself": lambda q, v: q.add(q, 2.0),
    "add LinExpr": lambda q, v: q.add(LinExpr([1.0], [v]), -1.0),
    "add var": lambda q, v: q.add(v, 3.0),
    "addConstant": lambda q, v: q.addConstant(2.0),
    "addTerms": lambda q, v: q.addTerms([1.0], [v], [v]),
    "_mul": lambda q, v: q._mul(2.0),
    # 0 * -1 is -0.0: the constant of an untouched linear part takes the sign
    "_mul negative": lambda q, v: q._mul(-1.0),
    "_mul nan": lambda q, v: q._mul(float("nan")),
    "_normalize": lambda q, v: (q.add(q), q._normalize()),
    "_flatten": lambda q, v: q._flatten(),
    "clear": lambda q, v: q.clear(),
    "__init__": lambda q, v: q.__init__(),
    "set _linexpr": lambda q, v: setattr(q, "_linexpr", LinExpr(2.0)),
    "set _linexpr wrong type": lambda q, v: setattr(q, "_linexpr", 2.0),
    "set _qcoeffs": lambda q, v: setattr(q, "_qcoeffs", [5.0, 6.0]),
    "set _qvars2": lambda q, v: setattr(q, "_qvars2", [v, v]),
    "QuadExpr(cell)": lambda q, v: QuadExpr(q),
    "sum": lambda q, v: q + q,
    "difference": lambda q, v: q - v,
    "scaled": lambda q, v: 3.0 * q,
    "negated": lambda q, v: -q,
    "str": lambda q, v: str(q),
}


def outcome(op, cell, var):
    try:
        return "returned", describe(op(cell, var))
    except Exception as exc:  # the same failure on both
        return "raised", type(exc).__name__, str(exc)


@pytest.mark.parametrize("quad, name", [(False, n) for n in LIN_OPS] +
                         [(True, n) for n in QUAD_OPS])
def test_kernel_cell_acts_as_the_cores_own(arrays, quad, name):
    op = (QUAD_OPS if quad else LIN_OPS)[name]
    made, scalar = twin_cells(arrays, quad)
    var = arrays[3]
    assert outcome(op, made, var) == outcome(op, scalar, var)
    assert describe(made) == describe(scalar)


@pytest.mark.parametrize("quad", [False, True])
def test_fields_hold_the_cells_own_lists(arrays, quad):
    cell, _ = twin_cells(arrays, quad)
    var = arrays[3]
    names = ["_qcoeffs", "_qvars1", "_qvars2", "_linexpr"] if quad else ["_coeffs", "_vars"]
    first = [getattr(cell, n) for n in names]
    assert all(getattr(cell, n) is f for n, f in zip(names, first))
    # no other cell shares them
    other, _ = twin_cells(arrays, quad)
    assert not any(getattr(other, n) is f for n, f in zip(names, first))
    if quad:
        first[0][1] = 9.0
        first[2].append(var)
        first[0].append(1.0)
        first[1].append(var)
        first[3].addConstant(4.0)
        assert (cell.getCoeff(1), cell.size(), cell.getVar2(2)) == (9.0, 3, var)
        assert cell.getLinExpr().getConstant() == 4.0
    else:
        first[0][0] = 9.0
        first[0].append(1.0)
        first[1].append(var)
        assert (cell.getCoeff(0), cell.size(), cell.getVar(2)) == (9.0, 3, var)


def test_kernel_cells_do_not_leak(arrays, no_leak):
    _, x, y, var = arrays

    def run():
        e = 2.0 * x - y  # new cells
        e += x  # grown in place
        q = x * y + y * y
        c, d = e._learr[0, 0], q._qearr[1, 1]
        s = c + c.copy()
        s.add(var, 2.0)
        d.copy()._mul(-1.0)
        c._coeffs, d._qvars1, d._linexpr
        e.sum(axis=0)
    no_leak(run, repeat=300, warmup=30)


@pytest.mark.parametrize("quad, add", [
    (False, lambda c, v: c.addTerms([1.0, 2.0], [v, v])),
    (False, lambda c, v: c.add(LinExpr([1.0, 2.0], [v, v]))),
    (True, lambda c, v: c.addTerms([1.0, 2.0], [v, v], [v, v])),
    (True, lambda c, v: c.add(c)),
], ids=["lin addTerms", "lin add", "quad addTerms", "quad add itself"])
def test_running_out_of_memory_while_adding_terms_leaves_the_lists_as_they_were(
        arrays, quad, add, short_of_memory):
    # the term lists that grew before the failing one are cut back without allocating
    var = arrays[3]
    for start in range(1, 80):
        cell, _ = twin_cells(arrays, quad)
        before = describe(cell)
        if not short_of_memory(lambda: add(cell, var), start):
            break
        assert describe(cell) == before, start


# New cells share their scaled coefficients: a statement of many scalings makes a float per
# distinct value, not one per term, whether its operand is named or not.
SCALINGS = {
    "reflected product": (lambda x, y: 0.5 * (x - 2.0 * y), lambda e, x: 0.5 * e),
    "quotient": (lambda x, y: (x - 2.0 * y) / 4.0, lambda e, x: e / 4.0),
    "product and difference": (lambda x, y: (x - 2.0 * y) * 3.0 - x, lambda e, x: e * 3.0 - x),
}


@pytest.mark.parametrize("name", list(SCALINGS))
def test_scaled_coefficients_are_shared_among_new_cells(name):
    m, (x, y) = model_with((8, 8), (8, 8))
    nested, named = SCALINGS[name]

    def floats(r):
        return len({id(c) for cell in r._learr.flat for c in cell._coeffs})
    e = x - 2.0 * y
    assert floats(nested(x, y)) == floats(named(e, x)) <= 3
