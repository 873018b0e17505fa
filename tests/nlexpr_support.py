"""Shared helpers of the nonlinear expression tests: trees read back and evaluated."""
import math

import numpy as np

from zarvikpy._core import NLExpr, _ExprTree
from zarvikpy._gridexpr import MNLExpr
from zarvikpy._model import Model

_BINARY = {"minus": lambda a, b: a - b, "multiply": lambda a, b: a * b,
           "divide": lambda a, b: a / b, "pow": lambda a, b: a ** b}
_UNARY = {"uminus": lambda a: -a, "square": lambda a: a * a, "sqrt": math.sqrt, "exp": math.exp,
          "log": math.log, "log2": math.log2, "log10": math.log10, "sin": math.sin,
          "cos": math.cos, "tan": math.tan, "logistic": lambda a: 1.0 / (1.0 + math.exp(-a))}


def evaluate(node, values):
    """The value of a tree; `values` maps id(Var) to the variable's value."""
    if isinstance(node, NLExpr):
        node = node._root
    assert isinstance(node, _ExprTree), node
    op, kids = node._opcode, node._children
    if op == "var":
        return values[id(node._value)]
    if op == "const":
        return node._value
    args = [evaluate(k, values) for k in kids]
    if op == "plus":
        return sum(args)
    if op in _BINARY:
        return _BINARY[op](*args)
    return _UNARY[op](*args)


def values_of(m, arr):
    """An MNLExpr's cells evaluated, as a float array of its shape."""
    return np.vectorize(lambda c: evaluate(c, m), otypes=[float])(arr._nlearr)


def model_vars(*shapes, seed=0):
    """A model with one MVar per shape and a value for every variable: (model, values, MVars)."""
    m = Model()
    xs = [m.addMVar(s) for s in shapes]
    rng = np.random.default_rng(seed)
    values = {}
    for x in xs:
        for v in x._vararr.ravel().tolist():
            values[id(v)] = float(rng.uniform(0.5, 2.0))
    return m, values, xs


def value(values, x):
    """The values of an MVar's variables as a float array of its shape."""
    return np.vectorize(lambda v: values[id(v)], otypes=[float])(x._vararr)


def roots(n):
    """The root trees of an MNLExpr's cells, as an object array of its shape."""
    return np.vectorize(lambda c: c._root, otypes=[object])(n._nlearr)


def consts(shape, start=1.0):
    """An MNLExpr of constant cells start, start + 1, ... in row-major order."""
    vals = np.arange(start, start + math.prod(shape)).reshape(shape)
    return MNLExpr._from_ndarray(vals)
